// The command line: option grammar, ending options, usage text, the settings each option
// reaches, the parameter text of the run action, and the exit status of every outcome.
#include "testkit.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>

namespace {

// Compared as one whole string, so a changed space, tab or line break in the program's help fails
// the tests. Asked-for help is expected on stdout with status 0; the same text goes to stderr with
// status 2 when no path is given.
const char* const kUsage = "Use: quorvst [options] plugin_filename\n"
                           "     Options:\n"
                           "     -I,--id:       Set plugin id (default:0)\n"
                           "     -h,--help:     Show this help\n"
                           "     -i,--info:     Display VST plugin Info.\n"
                           "     -c,--check:    Check Plugin.\n"
                           "     -r,--run:      Process Audio (stdin --> stdout)\n"
                           "     -T level:\t\tSet trace level ([0] to FF)\n"
                           "     -s samplerate: Define audio sample rate (default: 44100hz)\n"
                           "     -n nchannels:  Define audio num channels (default: 2 ch)\n"
                           "     -f format:     Define audio format (1=float(default)/2=short)\n"
                           "     -p params:     Set parameters (ex: \"0 0.3 0.1..\")\n"
                           "     -P program:    Set program\n";

// "$P" in an argument stands for the fixture's path.
std::vector<std::string> withPlugin(const std::vector<std::string>& args,
                                    const std::string& plugin = fixturePath()) {
    std::vector<std::string> out;
    // Only an argument that is exactly "$P" is replaced; one that merely contains it passes
    // through unchanged. This lets the option tables hold plain literals.
    for (const std::string& a : args)
        out.push_back(a == "$P" ? plugin : a);
    return out;
}

// Two stereo frames of 32-bit float, or four of 16-bit.
const std::string kSixteenBytes(16, '\0');

} // namespace

TEST(Usage, HelpAndMissingPath) {
    // The letter after a single dash decides, and the rest of the word is ignored: "-help" and
    // "-hx" both act as -h.
    for (const char* help : {"-h", "--help", "-help", "-hx"}) {
        RunResult r = runQuorvst({help});
        EXPECT_EQ(0, r.status) << help;
        EXPECT_EQ(kUsage, r.out) << help;
        EXPECT_EQ("", r.err) << help;
    }
    RunResult none = runQuorvst({});
    EXPECT_EQ(2, none.status);
    EXPECT_EQ("", none.out);
    EXPECT_EQ(kUsage, none.err);

    // The version option prints its line but does not end the program. Parsing goes on, finds no
    // path, and the usual status 2 with the usage text on stderr follows.
    RunResult version = runQuorvst({"--version"});
    EXPECT_EQ(2, version.status);
    EXPECT_EQ("UNDEFINED\n", version.out);
    EXPECT_EQ(kUsage, version.err);

    // Only options: still no path.
    RunResult traced = runQuorvst({"-T", "2", "-i"});
    // Mask 2 adds the exit line, which comes after the usage text on the same stream. The -i
    // action is never reached, since the missing path is found first.
    EXPECT_EQ(2, traced.status);
    EXPECT_EQ(std::string(kUsage) + "Exiting with code 2! \n", traced.err);
}

TEST(Options, EndingOptionsActWhenReached) {
    // One log serves all rows. It must still be empty after the loop, which shows that no row got
    // as far as loading the plug-in, not even those that name it.
    FixtureLog log;
    const struct {
        std::vector<std::string> args;
        int status;
        // A null pointer here stands for the version line followed by the usage text. That string
        // is built at run time in the loop, so it can't be written as a literal in the table.
        const char* out;
        const char* err;
    } rows[] = {
        {{"--true"}, 1, "", ""},
        {{"--false"}, 0, "", ""},
        // Nothing after an ending option is read, nothing before it is acted on.
        {{"--true", "-x", "--help"}, 1, "", ""},
        {{"-e", "0", "$P", "--true"}, 1, "", ""},
        {{"$P", "-x", "--false", "-h"}, 0, "", "Ignoring arg -x!"},
        {{"--version", "-h", "--true"}, 0, nullptr, ""},
        {{"-h", "--true"}, 0, kUsage, ""},
    };
    for (const auto& row : rows) {
        RunResult r = runQuorvst(withPlugin(row.args), "", fixtureEnv("", log));
        EXPECT_EQ(row.status, r.status) << row.args[0];
        EXPECT_EQ(row.out ? row.out : std::string("UNDEFINED\n") + kUsage, r.out) << row.args[0];
        EXPECT_EQ(row.err, r.err) << row.args[0];
    }
    EXPECT_EQ("", log.text());
}

TEST(Options, UnknownOptions) {
    FixtureLog log;
    // Unknown short options are named on stderr without a newline; unknown long ones are
    // skipped silently; either way parsing goes on.
    RunResult r = runQuorvst(
        withPlugin({"-x", "-", "-5", "--id=7", "--bogus", "--", "-Xyz", "-e", "0", "$P", "-T2"}),
        "", fixtureEnv("call.open=2", log));
    // Status 8 is what the -e action ends with, so the options after "--" were still read: a bare
    // "--" does not end option parsing. The exit line comes from -T2, which stands after the path.
    EXPECT_EQ(8, r.status);
    // The messages run together because they carry no newline. "--id=7", "--bogus" and "--" leave
    // nothing between them, while a lone "-" is reported like an unknown short option.
    EXPECT_EQ("Ignoring arg -x!Ignoring arg -!Ignoring arg -5!Ignoring arg -Xyz!"
              "Exiting with code 8! \n",
              r.err);
    EXPECT_EQ("", r.out);
    // The host answers 0 when asked for the id, so the skipped "--id=7" did not set it.
    EXPECT_NE(std::string::npos, log.text().find("host op=2 index=0 value=0 -> 0\n"));
}

// The id can't be seen from outside, so the fixture is told to call host opcode 2 while it is
// being opened, and the logged answer is compared. Reading takes leading blanks and digits and
// stops at the first other character: " 12abc" gives 12, "abc" gives 0. A value option takes the
// next word even if it starts with a dash, so "--id -I" reads "-I" as the value, giving 0, and "-I
// -3" gives -3.
TEST(Options, PluginIdForms) {
    const struct {
        std::vector<std::string> args;
        const char* id;
    } rows[] = {
        {{}, "0"},
        {{"-I7"}, "7"},
        {{"-I", "7"}, "7"},
        {{"--id", "7"}, "7"},
        {{"--id=7"}, "0"},
        {{"-I", "-3"}, "-3"},
        {{"-I", " 12abc"}, "12"},
        {{"-Iabc"}, "0"},
        {{"-I7", "--id", "9"}, "9"},
        {{"--id", "-I"}, "0"},
        {{"-I", "2147483647"}, "2147483647"},
    };
    for (const auto& row : rows) {
        FixtureLog log;
        std::vector<std::string> args = row.args;
        // The action and the path go after the row's options. They also make sure that args[0],
        // used in the failure messages, exists for the row without options.
        args.insert(args.end(), {"-e", "0", fixturePath()});
        RunResult r = runQuorvst(args, "", fixtureEnv("call.open=2", log));
        EXPECT_EQ(8, r.status) << args[0];
        EXPECT_EQ(std::string("host op=2 index=0 value=0 -> ") + row.id + "\n",
                  log.startingWith({"host"}))
            << args[0];
    }
}

TEST(Options, ValueOptionWithoutValueIsIgnored) {
    // Each option is put last on the line, after the path, so that there is no next word for it to
    // take.
    for (const char* option : {"-I", "-P", "-T", "-f", "-n", "-p", "-s", "--id"}) {
        FixtureLog log;
        RunResult r = runQuorvst({"-e", "0", fixturePath(), option}, "",
                                 fixtureEnv("params=1;progs=3;call.open=2", log));
        EXPECT_EQ(8, r.status) << option;
        EXPECT_EQ("", r.err) << option;
        // The whole log is compared, not just the id line. It must match a run without the option:
        // entry, opcodes 35 and 0, and the default id 0.
        EXPECT_EQ("entry\nop=35 index=0 value=0 opt=0\nop=0 index=0 value=0 opt=0\n"
                  "host op=2 index=0 value=0 -> 0\n",
                  log.text())
            << option;
    }
    // -e without its value selects no action, so the default run action goes ahead.
    FixtureLog log;
    RunResult r = runQuorvst({fixturePath(), "-e"}, "", fixtureEnv("", log));
    EXPECT_EQ(0, r.status) << r.err;
    // Opcode 1 is the close call. The log of the -e 0 action above has none, so finding it here
    // shows that the run action was carried out to its end.
    EXPECT_NE(std::string::npos, log.text().find("op=1 index=0"));
}

// The rate is read as a floating-point number and cut to an integer: "9.6e4" gives 96000 and
// "44100.5" gives 44100. In "-s=48000" the equals sign belongs to the value, so the reading stops
// at once and gives 0.
TEST(Options, SampleRateForms) {
    const struct {
        std::vector<std::string> args;
        const char* rate;
    } rows[] = {
        {{}, "44100"},
        {{"-s48000"}, "48000"},
        {{"-s", "48000"}, "48000"},
        {{"-s=48000"}, "0"},
        {{"-s", "44100.5"}, "44100"},
        {{"-s", "9.6e4"}, "96000"},
        {{"-s", " 22050x"}, "22050"},
        {{"-s", "abc"}, "0"},
    };
    for (const auto& row : rows) {
        FixtureLog log;
        std::vector<std::string> args = row.args;
        args.insert(args.end(), {"-r", fixturePath()});
        RunResult r = runQuorvst(args, "", fixtureEnv("", log));
        // A rate read as 0 is refused before loading, and the message shows the reading.
        if (std::string(row.rate) == "0") {
            EXPECT_EQ(2, r.status) << args[0] << r.err;
            EXPECT_EQ("quorvst: sample rate 0 out of range (at least 6000)\n", r.err) << args[0];
            // An empty log means the library was not even entered, so the refusal comes before
            // loading.
            EXPECT_EQ("", log.text()) << args[0];
            continue;
        }
        EXPECT_EQ(0, r.status) << args[0] << r.err;
        // Opcode 10 carries the sample rate in its opt argument. The space in the prefix keeps
        // longer numbers such as 100 from matching, and comparing the whole result also demands
        // that the rate is sent exactly once.
        EXPECT_EQ(std::string("op=10 index=0 value=0 opt=") + row.rate + "\n",
                  log.startingWith({"op=10 "}))
            << args[0];
    }
}

TEST(Options, FormatAndChannelsShapeTheStream) {
    // Sixteen bytes are two stereo float frames, four stereo 16-bit frames, four mono floats.
    const struct {
        std::vector<std::string> args;
        // The count is 16 / (channels * bytes per sample): 16 / (2 * 4) = 2 for stereo float, 16 /
        // (2 * 2) = 4 for stereo 16-bit and 16 / (1 * 4) = 4 for mono float. Formats other than 1
        // and 2 fall back to float, and fractional channel counts are cut, so 2.5 is 2 and 1.9 is
        // 1.
        const char* frames;
    } rows[] = {
        {{}, "process 2\n"},
        {{"-f", "2"}, "process 4\n"},
        {{"-f2"}, "process 4\n"},
        {{"-f", "3"}, "process 2\n"},
        {{"-f", "0"}, "process 2\n"},
        {{"-f", "2", "-f", "1"}, "process 2\n"},
        {{"-n", "2.5"}, "process 2\n"},
        {{"-n", "1.9"}, "process 4\n"},
        {{"-n1"}, "process 4\n"},
    };
    for (const auto& row : rows) {
        FixtureLog log;
        std::vector<std::string> args = row.args;
        args.insert(args.end(), {"-r", fixturePath()});
        RunResult r = runQuorvst(args, kSixteenBytes, fixtureEnv("", log));
        EXPECT_EQ(0, r.status) << args[0] << r.err;
        // What comes out must have the size of what went in, whatever the sample format and
        // channel count.
        EXPECT_EQ(kSixteenBytes.size(), r.out.size()) << args[0];
        EXPECT_EQ(row.frames, log.startingWith({"process"})) << args[0];
    }
}

TEST(Options, ChannelCountOutOfRangeStopsTheRunActionBeforeLoading) {
    // Fractions are cut before the range is checked, so "0.9" becomes 0 and is refused, as is
    // "abc", which also reads as 0. "1025" is one past the upper bound, and "1e10" is larger than
    // a 32-bit integer can hold.
    for (const char* channels : {"0", "-1", "0.9", "1025", "abc", "1e10"}) {
        FixtureLog log;
        // No action is named, so these go through the default run action.
        RunResult r = runQuorvst({"-n", channels, fixturePath()}, "", fixtureEnv("", log));
        EXPECT_EQ(2, r.status) << channels;
        EXPECT_EQ("", r.out) << channels;
        // One line on stderr naming the bound.
        EXPECT_NE(std::string::npos, r.err.find("channel count")) << r.err;
        EXPECT_NE(std::string::npos, r.err.find("1024")) << r.err;
        // Counting newlines keeps the refusal to a single line, without usage text or trace around
        // it.
        EXPECT_EQ(1, (int)std::count(r.err.begin(), r.err.end(), '\n')) << r.err;
        EXPECT_EQ("", log.text()) << channels;
    }
    // The bound itself is accepted; other actions never look at the count.
    FixtureLog log;
    EXPECT_EQ(0, runQuorvst({"-n", "1024", fixturePath()}, "", fixtureEnv("", log)).status);
    // Status 8 is the normal end of the -e action and not a refusal, which would be 2. The check
    // action below likewise ends with 0.
    EXPECT_EQ(8, runQuorvst({"-n", "0", "-e", "0", fixturePath()}, "", fixtureEnv("", log)).status);
    EXPECT_EQ(0, runQuorvst({"-n", "0", "-c", fixturePath()}, "", fixtureEnv("", log)).status);
}

// Rates no plug-in can run at: the run and check actions refuse them with one line before
// the plug-in is loaded; the other actions never look at the rate.
TEST(Options, SampleRateBelow6000StopsTheRunAndCheckActionsBeforeLoading) {
    // Rows without an action option use the default run action. 5999 and 6000 sit on either side
    // of the bound, and "6000.9" is accepted because it is cut to 6000. The rate in the message is
    // the value as read, so "-s=48000" is reported as 0.
    struct Row {
        std::vector<std::string> args;
        int status;
        const char* err; // the whole standard error
    } rows[] = {
        {{"-r", "-s", "5999"}, 2, "quorvst: sample rate 5999 out of range (at least 6000)\n"},
        {{"-c", "-s=48000"}, 2, "quorvst: sample rate 0 out of range (at least 6000)\n"},
        {{"-s", "1"}, 2, "quorvst: sample rate 1 out of range (at least 6000)\n"},
        {{"-c", "-s", "-44100"}, 2, "quorvst: sample rate -44100 out of range (at least 6000)\n"},
        // The channel count is named first when both are out of range.
        {{"-r", "-n", "0", "-s", "1"}, 2, "quorvst: channel count 0 out of range (1 to 1024)\n"},
        {{"-r", "-s", "6000"}, 0, ""},
        {{"-c", "-s", "6000.9"}, 0, ""},
        {{"-e", "0", "-s", "1"}, 8, ""},
        {{"-i", "-s", "1"}, 0, ""},
    };
    for (const Row& row : rows) {
        FixtureLog log;
        std::vector<std::string> args = row.args;
        args.push_back(fixturePath());
        RunResult r = runQuorvst(args, "", fixtureEnv("", log));
        std::string what = joinLines(row.args);
        EXPECT_EQ(row.status, r.status) << what << r.err;
        EXPECT_EQ(row.err, r.err) << what;
        // Checks both directions at once: a row with status 2 must leave the log empty, and any
        // other row must have reached the plug-in.
        EXPECT_EQ(row.status != 2, log.text() != "") << what << ": loaded only when accepted";
    }
}

TEST(Options, TraceMaskIsDecimal) {
    // The two lines written under the loading bit, 32. The -e action ends without unloading, so no
    // third line follows.
    const std::string loading =
        "Opening Plugin " + fixturePath() + " ... OK\nCreating Effect Instance ... OK\n";
    // The mask is a sum of bits: 34 is 32 + 2, so the loading lines are followed by the exit line.
    // Reading is decimal and stops at the first character that doesn't fit, so "FF" and "0x20"
    // both give 0 and nothing is traced. A later -T replaces the earlier mask instead of adding to
    // it: 255 then 0 is silent.
    const struct {
        std::vector<std::string> args;
        std::string err;
    } rows[] = {
        {{"-T", "32"}, loading},
        {{"-T32"}, loading},
        {{"-T", "FF"}, ""},
        {{"-T", "0x20"}, ""},
        {{"-T", "34"}, loading + "Exiting with code 8! \n"},
        {{"-T", "255", "-T", "0"}, ""},
    };
    for (const auto& row : rows) {
        FixtureLog log;
        std::vector<std::string> args = row.args;
        args.insert(args.end(), {"-e", "0", fixturePath()});
        RunResult r = runQuorvst(args, "", fixtureEnv("", log));
        EXPECT_EQ(8, r.status);
        EXPECT_EQ(row.err, r.err) << args[0] << " " << args[1];
    }
}

// Three observations tell the four actions apart: status 8 for -e, a document for info, processed
// blocks for check, and none of these for run. The long words with one dash count as their first
// letter, so "-info" is -i. In these rows the value given to -e makes no difference: "0x1F", "zzz"
// and "0" all end with 8.
TEST(Options, ActionSelectionLastWins) {
    const struct {
        std::vector<std::string> args;
        int status;
        bool document; ///< a description on stdout
        bool checked;  ///< the check's silent blocks went through the plug-in
    } rows[] = {
        {{"-i", "-e", "0"}, 8, false, false},    {{"-e", "0", "-i"}, 0, true, false},
        {{"-e", "0", "--info"}, 0, true, false}, {{"-e", "0", "-info"}, 0, true, false},
        {{"-e", "0", "-c"}, 0, false, true},     {{"-e", "0", "--check"}, 0, false, true},
        {{"-e", "0", "-check"}, 0, false, true}, {{"-e", "0", "-r"}, 0, false, false},
        {{"-c", "--run"}, 0, false, false},      {{"-c", "-run"}, 0, false, false},
        {{"-e0x1F"}, 8, false, false},           {{"-e", "zzz"}, 8, false, false},
    };
    for (const auto& row : rows) {
        FixtureLog log;
        std::vector<std::string> args = row.args;
        args.push_back(fixturePath());
        RunResult r = runQuorvst(args, "", fixtureEnv("params=1", log));
        // For the row with the single word "-e0x1F", args[1] is the path appended above, so the
        // index is valid in all rows.
        std::string name = args[0] + " " + args[1];
        EXPECT_EQ(row.status, r.status) << name << r.err;
        EXPECT_EQ(row.document, r.out.find("<QUORVST>") == 0) << name;
        // The run action gets an empty stdin here and so processes no block. Process lines in the
        // log can therefore only come from the check.
        EXPECT_EQ(row.checked, log.text().find("process ") != std::string::npos) << name;
    }
}

TEST(Options, LaterPathReplacesEarlier) {
    FixtureLog log;
    // Status 8 instead of 3 shows that the first path is never tried: only the last one is loaded.
    // The second call swaps the two paths and gets 3, file not found.
    EXPECT_EQ(8,
              runQuorvst({"/no/such/plugin.so", "-e", "0", fixturePath()}, "", fixtureEnv("", log))
                  .status);
    EXPECT_EQ(3,
              runQuorvst({fixturePath(), "-e", "0", "/no/such/plugin.so"}, "", fixtureEnv("", log))
                  .status);
}

// Values are handed over one by one as they are read, so a text that runs out or breaks off has
// already changed the first parameters when status 6 is returned: "0.1 x 0.3" sets parameter 0 and
// stops at the x. Surplus words are ignored, and a plug-in without parameters accepts any of the
// texts tried here. Values are passed on without limiting them to 0..1, as -2 and 7 show. In
// "0,25" reading stops at the comma and gives 0, even after the plug-in has switched the locale.
TEST(ParameterText, ValuesReachParametersInOrder) {
    const struct {
        const char* config;
        std::vector<std::string> args;
        int status;
        const char* calls;
    } rows[] = {
        {"params=3", {"-p", "0.1 0.2 0.3"}, 0, "set 0 0.1\nset 1 0.2\nset 2 0.3\n"},
        {"params=3", {"-p", "0.1 0.2"}, 6, "set 0 0.1\nset 1 0.2\n"},
        {"params=3", {"-p", "0.1 0.2 0.3 0.4"}, 0, "set 0 0.1\nset 1 0.2\nset 2 0.3\n"},
        {"params=3", {"-p", "0.1 x 0.3"}, 6, "set 0 0.1\n"},
        {"params=3", {"-p", "0.1 0.2 0.3 "}, 0, "set 0 0.1\nset 1 0.2\nset 2 0.3\n"},
        // Only the space character separates: the tab belongs to the word it follows.
        {"params=3", {"-p", " 0.1  0.2\t0.3 0.4"}, 0, "set 0 0.1\nset 1 0.2\nset 2 0.4\n"},
        {"params=3", {"-p", "1e-1 -2 7"}, 0, "set 0 0.1\nset 1 -2\nset 2 7\n"},
        {"params=2", {"-p", "-1 0.5"}, 0, "set 0 -1\nset 1 0.5\n"},
        {"params=2", {"-p-1 0.5"}, 0, "set 0 -1\nset 1 0.5\n"},
        {"params=1", {"-p", ""}, 6, ""},
        {"params=0", {"-p", ""}, 0, ""},
        {"params=0", {"-p", "junk"}, 0, ""},
        // The parameter text wins over the program; without it the program is selected.
        {"params=1;progs=3", {"-p", "0.5", "-P", "2"}, 0, "set 0 0.5\n"},
        {"params=1;progs=3", {"-P", "2"}, 0, "op=2 index=0 value=2 opt=0\n"},
        {"params=1;progs=3", {"-P2"}, 0, "op=2 index=0 value=2 opt=0\n"},
        {"params=1;progs=3", {"-P", "0"}, 0, "op=2 index=0 value=0 opt=0\n"},
        {"params=1;progs=3", {"-P", "-1"}, 0, ""},
        {"params=1;progs=3", {}, 0, ""},
        // A plug-in that sets a decimal-comma locale does not change how the text is read;
        // it logs the values it receives in its own locale.
        {"params=3;locale=de_DE.UTF-8",
         {"-p", "0.25 -1e-1 0.5"},
         0,
         "set 0 0,25\nset 1 -0,1\nset 2 0,5\n"},
        {"params=2;locale=de_DE.UTF-8", {"-p", "0,25 0.5"}, 0, "set 0 0\nset 1 0,5\n"},
    };
    for (const auto& row : rows) {
        FixtureLog log;
        std::vector<std::string> args = row.args;
        args.insert(args.end(), {"-r", fixturePath()});
        RunResult r = runQuorvst(args, "", fixtureEnv(row.config, log));
        std::string name = std::string(row.config) + " " + (args.size() > 1 ? args[1] : "");
        EXPECT_EQ(row.status, r.status) << name << r.err;
        // Parameter and program calls are filtered together, so a row fails if both are made when
        // only one should be. Opcode 2 selects the program; the space after it keeps opcodes 20 to
        // 29 out.
        EXPECT_EQ(row.calls, log.startingWith({"set ", "op=2 "})) << name;
    }
}

TEST(Outcomes, ExitStatusAndTraceOfEachOutcome) {
    // A writable array is needed because mkstemp puts the real name in place of the X characters.
    // The file exists but is no library, so it must give status 4 and not the 3 of a missing file.
    char textFile[] = "/tmp/quorvst-text-XXXXXX";
    int fd = mkstemp(textFile);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(5, write(fd, "text\n", 5));
    close(fd);
    // "$P" is replaced by the row's plug-in path in the loop, since the path differs between rows.
    const std::string open = "Opening Plugin $P ... ";
    const std::string created = open + "OK\nCreating Effect Instance ... ";
    // Expected only in the rows that end with status 0. The other outcomes stop without this line.
    const std::string unload = "Unloading: Effect Closed / Library Released ... OK\n";
    // Statuses 6, 8 and 18 write no FAIL text of their own; only the exit line tells them apart in
    // the trace. With category 10 the status is 18 for both -e and -r, yet the check action
    // accepts the same plug-in and ends with 0.
    const struct {
        std::vector<std::string> args;
        std::string plugin;
        const char* config;
        int status;
        std::string err; ///< traced with -T 38 (exit, run, loading)
    } rows[] = {
        {{"-e", "0"}, "/no/such/plugin.so", "", 3, open + "FAIL\nReason: Plugin File Not Found\n"},
        {{"-e", "0"}, QUORVST_FIXTURE_DIR, "", 4, open + "FAIL\nReason: Error loading Plugin\n"},
        {{"-e", "0"}, textFile, "", 4, open + "FAIL\nReason: Error loading Plugin\n"},
        {{"-e", "0"},
         fixturePath("fixture_noentry.so"),
         "",
         4,
         open + "FAIL\nReason: Error loading Plugin\n"},
        {{"-e", "0"}, fixturePath(), "null=1", 5, created + "FAIL\nReason: Invalid Plugin\n"},
        {{"-e", "0"},
         fixturePath(),
         "magic=0x56737451",
         15,
         created + "FAIL\nReason: Incorrect Magic Number\n"},
        {{"-e", "0"}, fixturePath(), "", 8, created + "OK\n"},
        {{"-e", "0"}, fixturePath(), "category=10", 18, created + "OK\n"},
        {{"-r"}, fixturePath(), "category=10", 18, created + "OK\n"},
        {{"-r", "-p", "0.5"}, fixturePath(), "params=2", 6, created + "OK\n"},
        {{"-r"}, fixturePath(), "flags=0", 7, created + "OK\nFAIL\nReason: Unsupported Plugin\n"},
        {{"-r"},
         fixturePath(),
         "noprocess=1",
         7,
         created + "OK\nFAIL\nReason: Unsupported Plugin\n"},
        {{"-r"},
         fixturePath(),
         "flags=0x110",
         7,
         created + "OK\nFAIL\nReason: Unsupported Plugin\n"},
        {{"-c"}, fixturePath(), "category=10", 0, created + "OK\n" + unload},
        {{"-r"}, fixturePath(), "", 0, created + "OK\nExecuting effect ... OK\n" + unload},
    };
    for (const auto& row : rows) {
        FixtureLog log;
        std::vector<std::string> args = row.args;
        // The order matters: the mask option must stand directly before the path, because the
        // second half of the loop removes exactly those two words by their distance from the end.
        args.insert(args.end(), {"-T", "38", row.plugin});
        RunResult r = runQuorvst(args, "", fixtureEnv(row.config, log));
        std::string err = row.err;
        // Each expected text has to contain "$P". Without it find gives npos and replace throws
        // std::out_of_range.
        err.replace(err.find("$P"), 2, row.plugin);
        err += "Exiting with code " + std::to_string(row.status) + "! \n";
        EXPECT_EQ(row.status, r.status) << row.plugin << " " << row.config;
        EXPECT_EQ(err, r.err) << row.plugin << " " << row.config;
        // The program must end by itself and not be killed by a signal, even with the broken
        // plug-ins.
        EXPECT_EQ(0, r.signal);
        // Without a trace mask the same outcomes are silent.
        args.erase(args.end() - 3, args.end() - 1);
        // Erasing the range from end - 3 up to end - 1 took out "-T" and "38" and kept the path,
        // so this repeats the same command with the trace off.
        RunResult quiet = runQuorvst(args, "", fixtureEnv(row.config, log));
        EXPECT_EQ(row.status, quiet.status) << row.plugin << " " << row.config;
        EXPECT_EQ("", quiet.err) << row.plugin << " " << row.config;
    }
    unlink(textFile);
}

TEST(Outcomes, FullTraceOfARun) {
    FixtureLog log;
    // Mask 54 is 38 + 16. The extra bit brings in the two lines about starting and stopping the
    // engine, which the runs traced with 38 above don't show.
    RunResult r = runQuorvst({"-T", "54", "-r", fixturePath()}, kSixteenBytes, fixtureEnv("", log));
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("Opening Plugin " + fixturePath() +
                  " ... OK\n"
                  "Creating Effect Instance ... OK\n"
                  "Starting effect engine ... OK\n"
                  "Executing effect ... OK\n"
                  "Stoping effect engine ... OK\n"
                  "Unloading: Effect Closed / Library Released ... OK\n"
                  "Exiting with code 0! \n",
              r.err);
}
