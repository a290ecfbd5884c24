// quorvst-process and its files: the conversion into integer samples (clip count, dither),
// output types that hold the input or are refused, cut-short inputs, replacing an existing
// output (mode, owner, symbolic links, --no-clobber), and "-" for standard input and output.
#include "process_kit.h"
#include "testkit.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

namespace {

// The path comes from the build folder and is not checked here: the plug-in may not have been
// built, so a test that uses it has to look for the file first and skip itself.
std::string _gainPlugin() {
    return std::string(QUORVST_BINARY_DIR) + "/examples/quorvst-example-gain.so";
}

using processkit::readSound;
using processkit::Sound;
using processkit::writeSound;

// Repeatable noise: the same seed gives the same samples, so two runs can be compared byte for
// byte. The seed steps as a 32-bit generator that wraps on overflow; its upper 24 bits, which a
// float holds exactly, are scaled to -1 up to just below 1 and then by level. At the default level
// the peak stays near 0.45, far enough from full scale that dither cannot cause clipping. Rate and
// format stay as Sound sets them; callers change them afterwards.
Sound _filesNoise(long long frames, float level = 0.45f, int channels = 2, uint32_t seed = 11) {
    Sound sound;
    sound.channels = channels;
    // Interleaved samples, so the size is frames times channels; the cast comes first so that the
    // product is formed in size_t.
    sound.samples.resize((size_t)frames * channels);
    for (float& sample : sound.samples) {
        seed = seed * 1664525u + 1013904223u;
        sample = level * (2.0f * (float)(seed >> 8) / 16777216.0f - 1.0f);
    }
    return sound;
}

// Runs the program as a child process on files in a test folder. The first plug-in copies its
// input, so with no other plug-in in the chain a difference between input and output comes from
// reading, converting or writing the files, which is what the tests compare.
class FilesTest : public processkit::ProcessFolderTest {
  protected:
    FilesTest() : ProcessFolderTest("files") {}

    // quorvst-process with the copying fixture first in the chain, then args.
    RunResult run(std::vector<std::string> args, const std::string& input = "",
                  const std::string& config = "audio=copy") {
        // The caller's args hold the options and both file names in command-line order; input
        // becomes the child's standard input.
        std::vector<std::string> argv = command(args);
        RunResult result = runCommand(argv, input, environment(config), false, 120000);
        // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function
        // returning a RunResult cannot do. The caller still gets the result and checks its status.
        EXPECT_FALSE(result.timedOut);
        return result;
    }

    // Shared by run() and shell(), so that both start the same chain. The tests compare frame
    // counts and samples one to one with the input, hence a tail of 0. A further --plugin in args
    // lands behind the copying one.
    std::vector<std::string> command(const std::vector<std::string>& args) const {
        std::vector<std::string> argv{processkit::processPath(), "--plugin", fixturePath(),
                                      "--tail", "0"};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }

    // The log goes into the fixture's environment so that a test can tell from its text whether a
    // plug-in was started. TMPDIR is the test folder itself: a temporary file left there shows up
    // in names().
    std::vector<std::string> environment(const std::string& config = "audio=copy") const {
        std::vector<std::string> env = fixtureEnv(config, log);
        env.push_back(processkit::pathEnv());
        env.push_back("TMPDIR=" + dir);
        // The sanitizer build's leak check would count what libsndfile leaves of a refused
        // MP3 encoder.
        env.push_back("LSAN_OPTIONS=suppressions=" + std::string(QUORVST_SOURCE_DIR) +
                      "/tests/process/lsan.supp:print_suppressions=0");
        return env;
    }

    // The same run through the shell, with what script adds around the command.
    RunResult shell(const std::vector<std::string>& args, const std::string& before,
                    const std::string& after) {
        // Each argument is put in single quotes with a space before it, so before needs no space
        // at its end. An argument that contains a single quote itself would break the line.
        std::string line = before;
        for (const std::string& arg : command(args))
            line += " '" + arg + "'";
        // Standard input is empty here; a script that needs one redirects it in after.
        RunResult result =
            runCommand({"/bin/sh", "-c", line + after}, "", environment(), false, 120000);
        EXPECT_FALSE(result.timedOut);
        return result;
    }

    // Every name under the test folder, recursively, sorted.
    std::vector<std::string> names() const {
        std::vector<std::string> found;
        // Folders and links are listed under their own names, and links to folders are not
        // followed. A dangling link therefore counts as a name too.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
            found.push_back(entry.path().lexically_relative(dir).string());
        // The iteration order is unspecified; the tests compare whole lists, so it has to be fixed
        // here.
        std::sort(found.begin(), found.end());
        return found;
    }

    // Shared by the runs of one test: clear it before a run whose log text is to be checked alone.
    FixtureLog log;
};

// ---- integer samples: clip count and dither ----

TEST_F(FilesTest, IntegerOutputsRoundClipAtFullScaleAndCountTheClippedSamples) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // width is the number behind bits, used for the arithmetic below; clipped is the count the
    // warning has to name.
    struct Case {
        const char* output;
        const char* bits;
        int format;
        int width;
        int clipped;
    } cases[] = {
        {"out.wav", "16", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 16, 3},
        {"out.flac", "24", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 24, 3},
        {"out.wav", "8", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 8, 3},
        {"out.aiff", "8", SF_FORMAT_AIFF | SF_FORMAT_PCM_S8, 8, 3},
        // 1.0 is as near as float comes to 32-bit full scale: not counted.
        {"out.w64", "32", SF_FORMAT_W64 | SF_FORMAT_PCM_32, 32, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.output) + " --bits " + c.bits);
        // One integer step as a float, 2 to the power 1 - width: for 16 bits 1/32768.
        const float step = std::ldexp(1.0f, 1 - c.width);
        // The shift is done in 64 bits because 1 << 31 does not fit an int when width is 32. For
        // 16 bits this gives 32767 and -32768; low is formed from high so that the 32-bit minimum
        // is reached without overflow.
        const int high = (int)((1LL << (c.width - 1)) - 1), low = -high - 1;
        // What 0.5 becomes: 0.5 times 2 to the power width - 1, so 16384 for 16 bits.
        const int half = 1 << (c.width - 2);
        // Rounding either way of half a step, the largest value, both full scales, beyond
        // them (clipped: 1.0, 1.5, -1.5), then inf and a NaN, which the chain sets to 0 (the
        // copying fixture's decay line carries the NaN into the last sample too) and reports
        // as such, never as full scale (an even count: AIFF pads an odd 8-bit chunk, and
        // libsndfile reads the pad).
        Sound in;
        // One channel, so that the position in the list is the position in the output.
        in.channels = 1;
        in.samples = {0,    0.4f * step, 0.6f * step, -0.6f * step, 0.5f, -0.5f, 1 - step,
                      1.0f, -1.0f,       1.5f,        -1.5f,        inf,  nan,   -0.4f * step};
        // Matches in.samples place by place. At 16 bits 1.0 would be 32768 and is held to 32767,
        // which counts as clipped, while -1.0 is exactly -32768 and does not. At 32 bits 1 - step
        // rounds to 1.0 as a float and still ends at high.
        std::vector<int> expected{0, 0, 1, -1, half, -half, high, high, low, high, low, 0, 0, 0};
        writeSound(file("in.wav"), in);
        // Float into integers would be dithered otherwise, and the expected values hold for plain
        // rounding alone.
        RunResult r = run({"--no-dither", "--bits", c.bits, file("in.wav"), file(c.output)});
        ASSERT_EQ(r.status, 0) << r.err;
        // The whole error output is compared, so an additional line, a missing one or a changed
        // order of the two warnings fails too.
        EXPECT_EQ(r.err, "quorvst-process: warning: " + std::to_string(c.clipped) +
                             " samples clipped at full scale in " + file(c.output) + " (" +
                             std::to_string(c.width) +
                             "-bit); lower the level or write --bits float\n"
                             "quorvst-process: not numbers (NaN or infinite), set to 0: 3 samples "
                             "from plug-in 1 (" +
                             fixturePath() + ")\n");
        std::vector<int> out;
        EXPECT_EQ(readSound(file(c.output), &out, c.width).format, c.format);
        EXPECT_EQ(out, expected);
    }
    // Float holds what is beyond full scale: nothing is clipped; only the non-numbers are said.
    RunResult r = run({"--bits", "float", file("in.wav"), file("out.wav")});
    // in.wav is still the one written by the last case above, with its values beyond full scale.
    ASSERT_EQ(r.status, 0) << r.err;
    // A search and not a comparison with "": the warning about the three non-numbers is still
    // expected in this output.
    EXPECT_EQ(r.err.find("clipped"), std::string::npos) << r.err;
}

// Renders each input twice with the same options, compares the two files byte for byte, and then
// measures how far the first one's samples lie from the input in output steps. Dither shows as
// samples that left their nearest step; plain rounding leaves none.
TEST_F(FilesTest, DitherOnlyWhereBitsAreReducedAndTheSameOnEveryRun) {
    // noDither adds the option to the command line; dithered is what the output has to show.
    struct Case {
        int input;
        const char* bits;
        bool noDither;
        bool dithered;
    } cases[] = {
        {SF_FORMAT_WAV | SF_FORMAT_FLOAT, "16", false, true},
        {SF_FORMAT_WAV | SF_FORMAT_FLOAT, "16", true, false},
        {SF_FORMAT_WAV | SF_FORMAT_PCM_24, "16", false, true},
        {SF_FORMAT_WAV | SF_FORMAT_PCM_32, "16", false, true},
        {SF_FORMAT_OGG | SF_FORMAT_VORBIS, "16", false, true},
        {SF_FORMAT_WAV | SF_FORMAT_FLOAT, "24", false, true},
        {SF_FORMAT_WAV | SF_FORMAT_PCM_16, "8", false, true},
        // No reduction: plain rounding, so unchanged samples come back bit for bit.
        {SF_FORMAT_WAV | SF_FORMAT_PCM_16, "16", false, false},
        {SF_FORMAT_WAV | SF_FORMAT_PCM_24, "24", false, false},
        {SF_FORMAT_WAV | SF_FORMAT_PCM_16, "24", false, false},
        {SF_FORMAT_WAV | SF_FORMAT_FLOAT, "32", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("input " + std::to_string(c.input) + " --bits " + c.bits +
                     (c.noDither ? " --no-dither" : ""));
        Sound in = _filesNoise(6000);
        in.format = c.input;
        std::string input =
            file((c.input & SF_FORMAT_TYPEMASK) == SF_FORMAT_OGG ? "in.ogg" : "in.wav");
        writeSound(input, in);
        // Read back instead of taken from in: storing as 16 or 24 bits or as Vorbis has already
        // changed the samples, and the program sees the stored ones.
        Sound held = readSound(input);
        std::vector<std::string> args{"--bits", c.bits, input};
        if (c.noDither)
            args.insert(args.begin(), "--no-dither");
        // The output name goes on the end for one run and comes off again, so the two command
        // lines differ in that name alone.
        for (const char* output : {"a.wav", "b.wav"}) {
            args.push_back(file(output));
            RunResult r = run(args);
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
            args.pop_back();
        }
        // Holds only if the dither noise starts from the same state in each run, not from a clock
        // or a random seed.
        EXPECT_EQ(readFile(file("a.wav")), readFile(file("b.wav"))) << "identical runs differ";
        int width = atoi(c.bits);
        std::vector<int> out;
        readSound(file("a.wav"), &out, width);
        ASSERT_EQ(out.size(), held.samples.size());
        // Output steps per unit of sample value, 32768 for 16 bits. worst collects the largest
        // distance from the exact value, in steps.
        double scale = std::ldexp(1.0, width - 1), worst = 0;
        size_t moved = 0;
        for (size_t i = 0; i < out.size(); ++i) {
            // In double the product keeps its fraction. If exact is 100.4 and the output 101, the
            // nearest step was 100: the sample counts as moved and lies 0.6 away.
            double exact = held.samples[i] * scale;
            moved += out[i] != (int)std::nearbyint(exact);
            worst = std::max(worst, std::fabs(out[i] - exact));
        }
        if (c.dithered) {
            // Triangular noise of a step either way: many samples leave the nearest step,
            // none goes further than the next one.
            EXPECT_GT(moved, out.size() / 5);
            // One step of noise at most, plus half a step from the rounding after it.
            EXPECT_LE(worst, 1.5);
        } else {
            EXPECT_EQ(moved, 0u);
        }
        // The input may be in.ogg or in.wav; the outputs stay and are replaced by the next case.
        std::filesystem::remove(input);
    }
}

TEST_F(FilesTest, PlusTwentyFourDecibelsIntoSixteenBitsClipsAndIsCounted) {
    if (access(_gainPlugin().c_str(), R_OK) != 0)
        GTEST_SKIP() << "the example gain plug-in is not built";
    // +24 dB is a factor of about 15.8, so samples above about 0.063 in size go beyond full scale.
    // With noise spread evenly up to 0.5 that is roughly seven in eight.
    Sound in = _filesNoise(20000, 0.5f);
    in.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    writeSound(file("in.wav"), in);
    // Comes behind the copying plug-in in the chain, since command() puts that one first.
    std::vector<std::string> gain{"--plugin", _gainPlugin(), "--param", "Gain=1"};
    auto args = [&](std::vector<std::string> more) {
        more.insert(more.begin(), gain.begin(), gain.end());
        return more;
    };
    // The float run gives the amplified samples unclipped; the expected 16-bit values and the clip
    // count are worked out from it.
    RunResult r = run(args({"--bits", "float", file("in.wav"), file("float.wav")}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    Sound loud = readSound(file("float.wav"));
    long long beyond = 0;
    std::vector<int> expected;
    for (float sample : loud.samples) {
        // Rounds first and compares afterwards: 0.99999 gives 32767.67, rounds to 32768 and counts
        // as clipped. 1.5 gives 49152, is counted and held to 32767; -1.0 gives -32768 and is not
        // counted.
        double q = std::nearbyint(sample * 32768.0);
        beyond += q > 32767 || q < -32768;
        expected.push_back((int)std::min(32767.0, std::max(-32768.0, q)));
    }
    // Without this a gain that had no effect would leave nothing to clip, and the comparison below
    // would show little.
    ASSERT_GT(beyond, (long long)loud.samples.size() / 2) << "+24 dB should clip most samples";

    // The 16-bit input keeps 16 bits: no dither, only the clip and its count.
    r = run(args({file("in.wav"), file("out.wav")}));
    ASSERT_EQ(r.status, 0) << r.err;
    // The count was taken from the float file of another run, so the program's own counting is
    // checked independently.
    EXPECT_EQ(r.err, "quorvst-process: warning: " + std::to_string(beyond) +
                         " samples clipped at full scale in " + file("out.wav") +
                         " (16-bit); lower the level or write --bits float\n");
    std::vector<int> out;
    EXPECT_EQ(readSound(file("out.wav"), &out, 16).format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    EXPECT_EQ(out, expected);
}

// ---- types ----

TEST_F(FilesTest, OutputTypesHoldTheInputOrAreRefusedBeforeAnyPluginStarts) {
    // The successful cases also show that --type decides over the name: out.wav can hold FLAC, and
    // out needs no extension. Float input into FLAC comes out as 24 bits, as FLAC has no float
    // samples.
    struct Case {
        int input;
        int rate, channels;
        std::vector<std::string> args; // before the output
        const char* output;
        int status;
        int format;          // when 0
        const char* message; // when not 0
    } cases[] = {
        // A codec is not carried into another type: MP3 into WAV gives float.
        {SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III,
         48000,
         2,
         {},
         "out.wav",
         0,
         SF_FORMAT_WAV | SF_FORMAT_FLOAT,
         ""},
        {SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III,
         44100,
         1,
         {"--bits", "16"},
         "out.wav",
         0,
         SF_FORMAT_WAV | SF_FORMAT_PCM_16,
         ""},
        {SF_FORMAT_WAV | SF_FORMAT_PCM_16,
         44100,
         2,
         {},
         "out.mp3",
         0,
         SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III,
         ""},
        {SF_FORMAT_WAV | SF_FORMAT_PCM_16,
         48000,
         6,
         {},
         "out.opus",
         0,
         SF_FORMAT_OGG | SF_FORMAT_OPUS,
         ""},
        {SF_FORMAT_WAV | SF_FORMAT_FLOAT,
         48000,
         2,
         {"--type", "flac"},
         "out.wav",
         0,
         SF_FORMAT_FLAC | SF_FORMAT_PCM_24,
         ""},
        {SF_FORMAT_WAV | SF_FORMAT_PCM_24,
         48000,
         2,
         {"--type", "w64"},
         "out",
         0,
         SF_FORMAT_W64 | SF_FORMAT_PCM_24,
         ""},
        {SF_FORMAT_WAV | SF_FORMAT_PCM_16,
         44100,
         2,
         {},
         "out.opus",
         2,
         0,
         "out.opus: .opus cannot hold 2 channels at 44100 Hz (Opus only supports sample rates "
         "of 8000, 12000, 16000, 24000, and 48000)"},
        {SF_FORMAT_WAV | SF_FORMAT_PCM_16,
         96000,
         2,
         {},
         "out.mp3",
         2,
         0,
         "out.mp3: .mp3 cannot hold 2 channels at 96000 Hz (MPEG-1/2/2.5 only supports"},
        {SF_FORMAT_WAV | SF_FORMAT_PCM_16,
         48000,
         6,
         {},
         "out.mp3",
         2,
         0,
         "out.mp3: .mp3 cannot hold 6 channels at 48000 Hz; resampling and remixing are not "
         "done here"},
        {SF_FORMAT_WAV | SF_FORMAT_PCM_16,
         48000,
         2,
         {"--bits", "16"},
         "out.opus",
         2,
         0,
         "--bits 16: .opus files cannot hold that sample format"},
        {SF_FORMAT_WAV | SF_FORMAT_PCM_16,
         48000,
         2,
         {"--type", "xyz"},
         "out.wav",
         2,
         0,
         "--type xyz: unknown output type .xyz"},
        {SF_FORMAT_WAV | SF_FORMAT_PCM_16,
         48000,
         2,
         {"--type", ".wav"},
         "out.wav",
         2,
         0,
         "--type .wav: expected an extension"},
    };
    for (const Case& c : cases) {
        std::string input = (c.input & SF_FORMAT_TYPEMASK) == SF_FORMAT_MPEG ? "in.mp3" : "in.wav";
        SCOPED_TRACE(input + " at " + std::to_string(c.rate) + " Hz, " +
                     std::to_string(c.channels) + " channels into " + c.output);
        // A quarter of a second at the case's own rate, 12000 frames at 48000 Hz.
        Sound in = _filesNoise(c.rate / 4, 0.45f, c.channels);
        in.rate = c.rate;
        in.format = c.input;
        writeSound(file(input), in);
        // Drops what the previous case's run logged, so that an empty text below means this run
        // started nothing.
        log.clear();
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {file(input), file(c.output)});
        RunResult r = run(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status == 0) {
            EXPECT_EQ(r.err, "");
            Sound out = readSound(file(c.output));
            EXPECT_EQ(out.format, c.format);
            EXPECT_EQ(out.rate, c.rate);
            EXPECT_EQ(out.channels, c.channels);
            // Compared with the input as it reads back, not with rate / 4: an encoded file such as
            // MP3 may decode to another length than was put in.
            EXPECT_EQ(out.frames(), readSound(file(input)).frames());
        } else {
            // Messages about an option begin with the option itself; the others begin with the
            // output's path, so the test folder goes in front: "out.mp3: ..." becomes the full
            // path followed by the same text.
            std::string start = c.message[0] == '-' ? c.message : dir + "/" + c.message;
            // Only the beginning is compared, because some expected messages stop before the
            // library's own explanation ends.
            EXPECT_EQ(r.err.rfind("quorvst-process: " + start, 0), 0u) << r.err;
            // A refusal is a single line, with no second error or warning after it.
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
            EXPECT_EQ(log.text(), "") << "a plug-in was started";
            // Neither an output nor a temporary file may exist after a refusal.
            EXPECT_EQ(names(), std::vector<std::string>{input});
        }
        // Empties the folder, since names() is expected to hold nothing but the next case's input.
        std::filesystem::remove_all(dir);
        std::filesystem::create_directory(dir);
    }
}

// Frames that can be read from the file (a header may promise more).
std::vector<float> _readable(const std::string& path) {
    // libsndfile wants the format field to be zero when a file is opened for reading.
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    // Sized before the result of the open is checked; after a failed open the channel count can
    // still be 0, hence the lower bound of 1.
    std::vector<float> samples, block(4096 * (size_t)std::max(info.channels, 1));
    if (!file)
        return samples;
    // The call counts frames, so got is multiplied by the channels to find the end of the samples.
    // It returns 0 where the data ends or the decoder stops, whatever length the header gave.
    while (sf_count_t got = sf_readf_float(file, block.data(), 4096))
        samples.insert(samples.end(), block.begin(), block.begin() + got * info.channels);
    sf_close(file);
    return samples;
}

TEST_F(FilesTest, AnInputCutShortIsWarnedAndRenderedAsFarAsItGoes) {
    // For the WAV, 2000 frames of 2 channels at 2 bytes are 8000 bytes; 1000 fewer leave 7000, or
    // 1750 frames. AIFF counts 8 bytes more, for the two fields ahead of the samples in its SSND
    // chunk.
    struct Case {
        int format;
        const char* name;
        long long frames;
        int cut;             // bytes cut from the end; -1: the sizes made a pipe's placeholder
        const char* warning; // after the file's name, "%" standing for the frames left
    } cases[] = {
        {SF_FORMAT_WAV | SF_FORMAT_PCM_16, "in.wav", 2000, 1000,
         " is cut short: its data chunk claims 8000 bytes, 7000 are there; the % frames present "
         "are rendered\n"},
        {SF_FORMAT_AIFF | SF_FORMAT_PCM_16, "in.aiff", 2000, 1000,
         " is cut short: its SSND chunk claims 8008 bytes, 7008 are there; the % frames present "
         "are rendered\n"},
        // FLAC's header holds the length; its decoder runs dry without an error.
        {SF_FORMAT_FLAC | SF_FORMAT_PCM_16, "in.flac", 100000, 100000,
         ": the header promises 100000 frames, only % could be read\n"},
        // Written to a pipe: the sizes are a placeholder, nothing is missing.
        {SF_FORMAT_WAV | SF_FORMAT_PCM_16, "streamed.wav", 2000, -1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sound in = _filesNoise(c.frames);
        in.format = c.format;
        writeSound(file(c.name), in);
        std::string bytes = readFile(file(c.name));
        if (c.cut > 0) {
            bytes.resize(bytes.size() - (size_t)c.cut);
        } else {
            // The RIFF size sits at byte 4, and the data chunk's size follows directly after its
            // four-letter name. Both become the largest 32-bit value, as a writer leaves them when
            // it cannot seek back.
            bytes.replace(4, 4, "\xff\xff\xff\xff");
            bytes.replace(bytes.find("data") + 4, 4, "\xff\xff\xff\xff");
        }
        FILE* f = fopen(file(c.name).c_str(), "wb");
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
        // What libsndfile can still read from the damaged file is the measure for both the frame
        // count in the warning and the rendered samples.
        std::vector<float> held = _readable(file(c.name));
        // Otherwise an unreadable file would compare as equal to an empty output.
        ASSERT_GT(held.size(), 0u);
        RunResult r = run({file(c.name), file("out.wav")});
        ASSERT_EQ(r.status, 0) << r.err;
        std::string warning = c.warning;
        // held counts samples of two channels, so half of it is the number of frames, 1750 for the
        // shortened WAV.
        if (warning.find('%') != std::string::npos)
            warning.replace(warning.find('%'), 1, std::to_string(held.size() / 2));
        EXPECT_EQ(r.err, c.warning[0] ? "quorvst-process: warning: " + file(c.name) + warning : "");
        EXPECT_EQ(readSound(file("out.wav")).samples, held);
    }
}

// ---- replacing the output ----

TEST_F(FilesTest, AnExistingOutputIsReplacedWithItsModeOwnerAndLinksKept) {
    Sound in = _filesNoise(3000);
    in.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    writeSound(file("in.wav"), in);
    std::string old = "old contents";
    // Giving a file to another owner needs root, so the owner is set and checked only then.
    bool root = geteuid() == 0;
    // A link's target that starts with "@" is absolute, with "@" standing for the test folder;
    // others are relative to the folder the link is in. output and target differ where the path
    // given is a link.
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> links; // link, what it points to
        const char* output;                                     // the path given
        const char* target;                                     // the file written
        bool exists;                                            // the target is there before
        mode_t mode;                                            // its mode before
    } cases[] = {
        {"a plain file", {}, "out.wav", "out.wav", true, 0640},
        {"a link into another folder",
         {{"links/out.wav", "../real/out.wav"}},
         "links/out.wav",
         "real/out.wav",
         true,
         0600},
        {"a chain of links, absolute then relative",
         {{"a.wav", "@/links/b.wav"}, {"links/b.wav", "../real/c.wav"}},
         "a.wav",
         "real/c.wav",
         true,
         0604},
        {"a dangling link",
         {{"links/out.wav", "../real/new.wav"}},
         "links/out.wav",
         "real/new.wav",
         false,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::create_directories(file("links"));
        std::filesystem::create_directories(file("real"));
        std::string target = file(c.target);
        if (c.exists) {
            FILE* f = fopen(target.c_str(), "w");
            fputs(old.c_str(), f);
            fclose(f);
            // Set explicitly, because the mode fopen gives depends on the umask.
            chmod(target.c_str(), c.mode);
            if (root) {
                ASSERT_EQ(chown(target.c_str(), 4321, 4322), 0);
            }
        }
        for (const auto& link : c.links) {
            // "@/links/b.wav" becomes the test folder's path plus "/links/b.wav"; "../real/c.wav"
            // stays as it is and is resolved from links.
            std::string to = link.second[0] == '@' ? dir + link.second.substr(1) : link.second;
            ASSERT_EQ(symlink(to.c_str(), file(link.first).c_str()), 0);
        }
        // Taken once links and target are in place; both runs below are measured against this
        // list.
        std::vector<std::string> before = names();

        // Refused as it is there (a dangling link too), and left as it was.
        RunResult r = run({"--no-clobber", file("in.wav"), file(c.output)});
        // The message names the path that was given, even where that is a link to another file.
        EXPECT_EQ(r.status, 10) << r.err;
        EXPECT_EQ(r.err, "quorvst-process: " + file(c.output) + ": exists (--no-clobber)\n");
        EXPECT_EQ(names(), before);
        if (c.exists) {
            EXPECT_EQ(readFile(target), old);
        }

        r = run({file("in.wav"), file(c.output)});
        ASSERT_EQ(r.status, 0) << r.err;
        // With an existing target the names stay the same. Through the dangling link one is added,
        // real/new.wav, and the list is sorted again to match names().
        EXPECT_EQ(names(), c.exists ? before : [&] {
            std::vector<std::string> after = before;
            after.push_back(c.target);
            std::sort(after.begin(), after.end());
            return after;
        }()) << "links stay links, no temporary file is left";
        // Read by the target's own path, which shows that the samples went to the file behind the
        // link.
        EXPECT_EQ(readSound(target).samples, readSound(file("in.wav")).samples);
        struct stat st;
        ASSERT_EQ(stat(target.c_str(), &st), 0);
        // The umask can only be read by setting it, so it is set to 0 and put back at once.
        mode_t umaskNow = umask(0);
        umask(umaskNow);
        // The mask drops the file type bits. A replaced file keeps its mode, such as 0604; a new
        // one gets what an ordinary creation gives, 0644 under a umask of 022.
        EXPECT_EQ(st.st_mode & 07777, c.exists ? c.mode : 0666 & ~umaskNow);
        if (root && c.exists) {
            EXPECT_EQ(st.st_uid, 4321u);
            EXPECT_EQ(st.st_gid, 4322u);
        }
        std::filesystem::remove_all(file("links"));
        std::filesystem::remove_all(file("real"));
        // Links outside the links folder, such as a.wav, have to go one by one. For those already
        // gone with the folder, remove() just returns false.
        for (const auto& link : c.links)
            std::filesystem::remove(file(link.first));
        std::filesystem::remove(file("out.wav"));
    }
    // Without an output there, --no-clobber writes it.
    RunResult r = run({"--no-clobber", file("in.wav"), file("new.wav")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readSound(file("new.wav")).samples, readSound(file("in.wav")).samples);
}

// ---- standard input and output ----

TEST_F(FilesTest, DashReadsStandardInputAndWritesStandardOutputAndPipesAreWrittenInto) {
    Sound in = _filesNoise(5000);
    in.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    writeSound(file("in.wav"), in);
    std::string bytes = readFile(file("in.wav"));
    std::vector<float> held = readSound(file("in.wav")).samples;
    // "@" marks a name in the test folder; other arguments, "-" among them, are passed as they
    // are.
    struct Case {
        std::vector<std::string> args;
        bool pipeIn;
        int status;
        int format;          // of the output, when 0
        const char* message; // else
    } cases[] = {
        {{"-", "@out.wav"}, true, 0, SF_FORMAT_WAV | SF_FORMAT_PCM_16, ""},
        {{"@in.wav", "--type", "wav", "-"}, false, 0, SF_FORMAT_WAV | SF_FORMAT_PCM_16, ""},
        {{"--type", "flac", "-", "-"}, true, 0, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, ""},
        {{"@in.wav", "-"}, false, 2, 0, "-: standard output needs --type"},
        {{"--type", "wav", "-", "-"}, false, 3, 0, "standard input: "},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args;
        std::string shown;
        for (const std::string& a : c.args) {
            args.push_back(a[0] == '@' ? file(a.substr(1)) : a);
            shown += a + " ";
        }
        SCOPED_TRACE(shown);
        // Without pipeIn the child gets text that is no sound file. The case that names in.wav
        // must succeed regardless, and the one that reads "-" must fail with status 3.
        RunResult r = run(args, c.pipeIn ? bytes : "not a sound file");
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status == 0) {
            EXPECT_EQ(r.err, "");
            std::string written = file("out.wav");
            // Sound sent to standard output is saved to a file first, so that both kinds of output
            // are read back in the same way.
            if (c.args.back() == "-") {
                FILE* f = fopen(written.c_str(), "w");
                fwrite(r.out.data(), 1, r.out.size(), f);
                fclose(f);
            } else {
                // With a named output nothing may appear on standard output.
                EXPECT_EQ(r.out, "");
            }
            Sound out = readSound(written);
            EXPECT_EQ(out.format, c.format);
            EXPECT_EQ(out.samples, held);
            std::filesystem::remove(written);
        } else {
            EXPECT_EQ(r.err.rfind("quorvst-process: " + std::string(c.message), 0), 0u) << r.err;
            // A failed run must not send part of a file to whatever reads its standard output.
            EXPECT_EQ(r.out, "");
        }
        EXPECT_EQ(names(), std::vector<std::string>{"in.wav"}) << "a temporary file is left";
    }

    // A regular file on standard input is read in place; a named pipe as OUTPUT is written
    // into, not replaced (a device such as /dev/null alike).
    ASSERT_EQ(mkfifo(file("pipe").c_str(), 0600), 0);
    // The reader starts first and in the background, because opening a named pipe for writing
    // waits for a reader. The program's status is kept before wait, which would replace it; wait
    // lets cat finish got.wav before the test reads it. If the program did not open the pipe, cat
    // would hang until the run's time limit.
    RunResult r = shell({"--type", "wav", "-", file("pipe")},
                        "cat '" + file("pipe") + "' > '" + file("got.wav") + "' &",
                        " < '" + file("in.wav") + "'; status=$?; wait; exit $status");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    struct stat st;
    // lstat looks at the name itself, so a link put in the pipe's place would be noticed as well.
    ASSERT_EQ(lstat(file("pipe").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(readSound(file("got.wav")).samples, held);
}

} // namespace
