// quorvst-process run as a process: lengths, latency compensation and tails with the
// copying fixture, settings reaching the plug-in, crashes and hangs, every bad argument,
// sound formats, and real plug-ins of both word sizes against the run action.
#include "process_kit.h"
#include "testkit.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <dirent.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

// Has to equal the default rate of Sound: _noise leaves the rate alone, and the format test
// expects this value in the outputs.
const int _Rate = 48000;

// A build folder next to this one. It may be absent, so tests that need its programs look for them
// first and skip without them.
std::string _i386Tree() {
    return std::string(QUORVST_BINARY_DIR) + "/../i386";
}

// Laid out like a root file system: the real plug-in test takes a 32-bit plug-in from its
// usr/lib/vst and puts its library folders on LD_LIBRARY_PATH.
std::string _i386Root() {
    return std::string(QUORVST_SOURCE_DIR) + "/third_party/i386/root";
}

using processkit::readSound;
using processkit::Sound;
using processkit::writeSound;

// Noise that never comes near silence, so every frame counts as loud for the tail.
Sound _noise(long long frames, int channels = 2, uint32_t seed = 7) {
    Sound sound;
    sound.channels = channels;
    sound.samples.resize((size_t)frames * channels);
    for (float& sample : sound.samples) {
        // u is in [0, 1), so each magnitude is between 0.05 and 0.45: far above the -90 dBFS limit
        // of about 0.0000316, and below full scale, so integer formats do not clip. The same seed
        // gives the same samples, which lets a test rebuild its input.
        seed = seed * 1664525u + 1013904223u;
        float u = (float)(seed >> 8) / 16777216.0f;
        sample = (seed & 1 ? 1.0f : -1.0f) * (0.05f + 0.4f * u);
    }
    return sound;
}

bool _sameBits(const std::vector<float>& a, const std::vector<float>& b) {
    // Bits are stricter than values: 0.0 and -0.0 differ here, while a NaN equals the same NaN.
    // The empty case is settled first because data() of an empty vector may be null, which memcmp
    // must not be given.
    return a.size() == b.size() &&
           (a.empty() || memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

// Processes that still carry the marker in their environment: anything a run left behind.
int _survivors(const std::string& marker) {
    int count = 0;
    DIR* proc = opendir("/proc");
    if (!proc)
        return 0;
    // The variable is inherited from parent to child, so a service is found even after the program
    // that started it has gone.
    std::string needle = "QVPROC_MARK=" + marker;
    while (dirent* entry = readdir(proc)) {
        // Only the folders of /proc named by a number are processes. The test program itself is
        // left out of the count.
        if (!isdigit((unsigned char)entry->d_name[0]) || atoi(entry->d_name) == getpid())
            continue;
        std::string environ = readFile(std::string("/proc/") + entry->d_name + "/environ");
        // Entries in environ are separated by NUL bytes. The needle has to end at one, or at the
        // end of the data, so that a marker "/tmp/a" does not match a process marked "/tmp/ab".
        if (environ.find(needle + '\0') != std::string::npos ||
            (environ.size() >= needle.size() &&
             environ.compare(environ.size() - needle.size(), needle.size(), needle) == 0))
            count++;
    }
    closedir(proc);
    return count;
}

// Children of this process (a subreaper) that a run left unreaped: reaped now and counted.
int _zombieChildren() {
    // Leaves processes that were just killed 0.3 s to end and be handed to this one. WNOHANG then
    // keeps the loop from blocking: waitpid gives 0 when the remaining children still run and -1
    // when there are none, and both end it.
    usleep(300 * 1000);
    int count = 0;
    while (waitpid(-1, nullptr, WNOHANG) > 0)
        count++;
    return count;
}

// Runs the program with the fixture plug-in configured through the environment, and checks what a
// run leaves behind. The folder's path doubles as the marker in QVPROC_MARK, so _survivors(dir)
// sees only processes of the same test, and strays() looks for files in that folder.
class ProcessTest : public processkit::ProcessFolderTest {
  protected:
    ProcessTest() : ProcessFolderTest("process") {}

    // Runs quorvst-process with the fixture configured; the programs of both trees on PATH.
    RunResult run(const std::vector<std::string>& args, const std::string& config = "",
                  std::vector<std::string> env = {}, int timeoutMs = 120000) {
        std::vector<std::string> argv{processkit::processPath()};
        argv.insert(argv.end(), args.begin(), args.end());
        RunResult result = runCommand(argv, "", environment(config, env), false, timeoutMs);
        // Checked here for each run, so the tests themselves need only look at the status and the
        // text. The failure is not fatal, and the caller still gets the result.
        EXPECT_FALSE(result.timedOut);
        return result;
    }

    std::vector<std::string> environment(const std::string& config,
                                         std::vector<std::string> env = {}) {
        const char* path = getenv("PATH");
        // This tree's programs come before the i386 tree's, and both before the caller's PATH, so
        // an installed copy of the same name is not picked up instead.
        env.push_back("PATH=" + std::string(QUORVST_BINARY_DIR) + "/src:" + _i386Tree() +
                      "/src:" + (path ? path : "/usr/bin:/bin"));
        env.push_back("QVFIX=" + config);
        env.push_back("QVFIX_LOG=" + log.path);
        // mkdtemp made dir unique, which makes the marker unique to this test too.
        env.push_back("QVPROC_MARK=" + dir);
        return env;
    }

    // Files in the test folder other than the ones named: a temporary output left behind.
    std::vector<std::string> strays(const std::vector<std::string>& expected) const {
        // Only surplus names are returned. An expected file that is missing goes unnoticed, so a
        // test may list out.wav whether or not the run wrote it.
        std::vector<std::string> found;
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            std::string name = entry.path().filename().string();
            bool known = false;
            for (const std::string& e : expected)
                known |= name == e;
            if (!known)
                found.push_back(name);
        }
        return found;
    }

    // Its path goes to the plug-in as QVFIX_LOG. Tests read the calls the plug-in received from
    // it, and clear it between cases when those calls must not mix.
    FixtureLog log;
};

// ---- lengths and latency ----

TEST_F(ProcessTest, WithoutTailTheOutputIsTheInputBitForBit) {
    // The lengths sit around the block size: nothing, one frame, one less than a block, a whole
    // block and one more. 48007 is 46 blocks of 1024 and 903 frames, 5000 is 312 blocks of 16 and
    // 8 frames, and 3000 does not fill its only block of 4096.
    struct Case {
        long long frames;
        int block;
    } cases[] = {{0, 1024},    {1, 1024},     {1023, 1024}, {1024, 1024},
                 {1025, 1024}, {48007, 1024}, {5000, 16},   {3000, 4096}};
    for (const Case& c : cases) {
        SCOPED_TRACE("frames " + std::to_string(c.frames) + ", block " + std::to_string(c.block));
        Sound in = _noise(c.frames);
        writeSound(file("in.wav"), in);
        RunResult r = run({"--plugin", fixturePath(), "--tail", "0", "--block",
                           std::to_string(c.block), file("in.wav"), file("out.wav")},
                          "audio=copy");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "") << "every service ends cleanly";
        Sound out = readSound(file("out.wav"));
        EXPECT_EQ(out.frames(), c.frames);
        EXPECT_EQ(out.format, in.format);
        // Covers the length as well, since vectors of different sizes are never equal.
        EXPECT_TRUE(_sameBits(out.samples, in.samples));
    }
}

TEST_F(ProcessTest, ReportedDelayIsCompensatedExactlyOrKeptWithTheOption) {
    struct Case {
        const char* config;
        // The total over the chain in frames, which is what the raw stream is shifted by: 300 +
        // 1000 = 1300 for the two fixtures.
        long long delay;
        int block;
    } cases[] = {
        {"delay=1", 1, 1024},
        {"delay=700", 700, 1024},
        {"delay=1024", 1024, 1024},
        {"delay=3000", 3000, 1024},
        {"delay=100", 100, 64},
        // Longer than the input and than a hand-over between threads.
        {"delay=20000", 20000, 4096},
        // Two plug-ins: the delays add up.
        {"delay@fixture.so=300;delay@fixture_main.so=1000", 1300, 1024},
        // Reported only from the first processed block on: learnt while the audio runs.
        {"delay=700;delay.late=1", 700, 1024},
        {"delay=20000;delay.late=1", 20000, 4096},
        {"delay=3000;delay.late=1", 3000, 16},
        {"delay@fixture.so=300;delay@fixture_main.so=1000;delay.late@fixture_main.so=1", 1300,
         1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        Sound in = _noise(10000);
        writeSound(file("in.wav"), in);
        std::string config = std::string("audio=copy;") + c.config;
        std::vector<std::string> chain{"--plugin", fixturePath()};
        // A key with @ addresses one fixture by its file name, so only those cases need the second
        // plug-in. A key without it reaches each plug-in of the chain.
        if (std::string(c.config).find('@') != std::string::npos)
            chain = {"--plugin", fixturePath(), "--plugin", fixturePath("fixture_main.so")};
        std::vector<std::string> args = chain;
        args.insert(args.end(), {"--tail", "0", "--block", std::to_string(c.block), file("in.wav"),
                                 file("out.wav")});
        RunResult r = run(args, config);
        ASSERT_EQ(r.status, 0) << r.err;
        // The output has the full input length although --tail is 0, so the frames held back by
        // the delay must still be fetched after the input ends.
        EXPECT_TRUE(_sameBits(readSound(file("out.wav")).samples, in.samples));

        // end() - 2 is the place just before the two file names, so the option joins the others
        // and input and output stay last.
        args.insert(args.end() - 2, "--no-latency-compensation");
        r = run(args, config);
        ASSERT_EQ(r.status, 0) << r.err;
        // The raw stream: the input shifted by the delay, cut at the input's length.
        std::vector<float> raw(in.samples.size(), 0.0f);
        // Two samples per frame: a delay of 700 leaves 1400 zeros before the first input sample.
        // With 20000 frames of delay on 10000 of input the loop does not run, and the expected
        // output is all silence.
        for (size_t i = (size_t)c.delay * 2; i < raw.size(); ++i)
            raw[i] = in.samples[i - (size_t)c.delay * 2];
        EXPECT_TRUE(_sameBits(readSound(file("out.wav")).samples, raw));
    }
}

// ---- the tail ----

// Index of the last frame with a sample at or above -90 dBFS, or -1.
long long _lastLoud(const Sound& sound) {
    // Searching from the end costs no more than the trailing silence. The limit is 10^(-90/20),
    // about 0.0000316. Written as !(x < limit) it also counts a NaN as loud, because each
    // comparison with a NaN is false.
    for (long long f = sound.frames() - 1; f >= 0; --f)
        for (int c = 0; c < sound.channels; ++c)
            if (!(std::fabs(sound.samples[(size_t)(f * sound.channels + c)]) < 3.16227766e-5f))
                return f;
    return -1;
}

TEST_F(ProcessTest, TailEndsAtItsLastSoundAfterAWindowOfSilenceOrAtTheCap) {
    const long long late = 72000; // 1.5 s: an echo later than the default window
    struct Case {
        const char* name;
        const char* config;
        std::vector<std::string> options;
        long long frames;    // of the input
        long long silentEnd; // frames of silence at the end of the input
        long long expected;  // output frames, or -1: ends at its last loud frame, after the input
    } cases[] = {
        {"a copy adds nothing", "", {}, 20000, 0, 20000},
        {"an empty input gives an empty output", "", {}, 0, 0, 0},
        {"the input's own silence is kept", "", {}, 20000, 6000, 20000},
        {"decaying tail", "decay=0.999", {}, 20000, 0, -1},
        {"decaying tail behind a delay", "decay=0.999;delay=500", {}, 20000, 0, -1},
        {"an echo after more than the window of silence is lost",
         "delay=72000",
         {"--no-latency-compensation"},
         20000,
         0,
         20000},
        {"a longer window keeps it",
         "delay=72000",
         {"--no-latency-compensation", "--tail-window", "2"},
         20000,
         0,
         20000 + late},
        {"tail 0", "decay=0.999", {"--tail", "0"}, 20000, 0, 20000},
    };
    // The two echo cases differ only in the window. The echo starts 72000 frames in, after 1.5 s
    // of silence: the default window has ended the output by then, while 2 s, or 96000 frames,
    // reaches it, and the output is 20000 + 72000 = 92000 frames.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sound in = _noise(c.frames);
        // Two samples per frame are cleared at the end. With silentEnd 0 the range is empty and
        // the noise stays whole.
        std::fill(in.samples.end() - c.silentEnd * 2, in.samples.end(), 0.0f);
        writeSound(file("in.wav"), in);
        std::vector<std::string> args{"--plugin", fixturePath()};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), {file("in.wav"), file("out.wav")});
        RunResult r = run(args, std::string("audio=copy;") + c.config);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "") << "every service ends cleanly";
        Sound out = readSound(file("out.wav"));
        if (c.expected >= 0) {
            EXPECT_EQ(out.frames(), c.expected);
        } else {
            // At 0.999 per frame a fall of 90 dB takes about 10350 frames, so a tail worth keeping
            // is well over 4800. The next check then asks that it stop exactly on a loud frame,
            // with no silence written after it.
            EXPECT_GT(out.frames(), c.frames + 4800);
            EXPECT_EQ(_lastLoud(out), out.frames() - 1);
        }
        // An empty config marks the plain copies. Their samples have to match too, including the
        // silent 6000 frames at the end of one input, which must not be trimmed as if they were
        // tail.
        if (c.config[0] == 0) {
            EXPECT_TRUE(_sameBits(out.samples, in.samples));
        }
    }
}

TEST_F(ProcessTest, ATailOfSecondsIsWrittenToItsLastLoudFrame) {
    // A tail that falls by a factor per frame for about four seconds: many blocks after the
    // input, each of which must be heard before more silence is sent. Where it ends follows
    // from the fixture's own recursion (a few frames of slack for other float rounding).
    const long long frames = 20000, delay = 3000;
    // Has to stay the same factor as in the config string below, or the predicted end says nothing
    // about the plug-in. At this rate a fall of 90 dB takes about 207000 frames, or 4.3 s.
    const float decay = (float)0.99995;
    Sound in = _noise(frames);
    float last[2] = {0.0f, 0.0f};
    long long loudEnd = 0;
    // Repeats the plug-in's recursion and moves loudEnd along with each loud frame. The loop stops
    // once 96000 frames, 2 s, have passed without one, so loudEnd is the number of frames up to
    // and including the last loud one.
    for (long long f = 0; f < loudEnd + 96000 || f < frames; ++f)
        for (int c = 0; c < 2; ++c) {
            float x = f < frames ? in.samples[(size_t)(f * 2 + c)] : 0.0f;
            last[c] = x * 1.0f + decay * last[c];
            if (!(std::fabs(last[c]) < 3.16227766e-5f))
                loudEnd = f + 1;
        }
    // Guards the test itself: the tail must run for more than 150000 frames, about 3.1 s, or it
    // would not span many blocks.
    ASSERT_GT(loudEnd, frames + 150000);
    writeSound(file("in.wav"), in);
    struct Case {
        const char* name;
        std::vector<std::string> options;
        long long expected;
    } cases[] = {
        {"blocks of 4096", {}, loudEnd},
        {"blocks of 1000", {"--block", "1000"}, loudEnd},
        {"behind a delay it drops", {}, loudEnd},
        {"behind a delay it keeps", {"--no-latency-compensation"}, loudEnd + delay},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"--plugin", fixturePath()};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), {file("in.wav"), file("out.wav")});
        std::string config = "audio=copy;decay=0.99995";
        // The name decides the setup: both cases with "delay" in theirs get the 3000 frames.
        // Renaming a case can therefore change what it tests.
        if (strstr(c.name, "delay"))
            config += ";delay=" + std::to_string(delay);
        RunResult r = run(args, config);
        ASSERT_EQ(r.status, 0) << r.err;
        Sound out = readSound(file("out.wav"));
        // With compensation the first 3000 frames are dropped and the end stays at loudEnd. With
        // the delay kept, everything, the last loud frame included, comes 3000 frames later.
        EXPECT_NEAR((double)out.frames(), (double)c.expected, 64.0);
        EXPECT_EQ(_lastLoud(out), out.frames() - 1);
    }
}

TEST_F(ProcessTest, TheCapCutsASoundingTailWithAFadeAndSaysSo) {
    // 480 frames are 10 ms at 48 kHz, the length of the fade at the cut.
    const long long frames = 20000, fade = 480;
    writeSound(file("in.wav"), _noise(frames));
    RunResult r =
        run({"--plugin", fixturePath(), "--tail", "0.25", file("in.wav"), file("out.wav")},
            "audio=copy;decay=0.99999");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("the tail still sounded when --tail 0.25 cut it"), std::string::npos)
        << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    Sound out = readSound(file("out.wav"));
    // 0.25 s at 48 kHz is 12000 frames, counted from the end of the input.
    ASSERT_EQ(out.frames(), frames + 12000);
    // The last frame is silent, the one before the fade still at the tail's level.
    const long long end = out.frames() - 1;
    for (int c = 0; c < 2; ++c) {
        EXPECT_EQ(out.samples[(size_t)(end * 2 + c)], 0.0f);
        // At 0.99999 per frame the tail loses only about 0.5 % over the 480 frames, so it is as
        // good as level there. Halfway through a straight fade the sample must then be half of the
        // one before it, and 5 % of slack covers the decay.
        float before = std::fabs(out.samples[(size_t)((end - fade) * 2 + c)]);
        float middle = std::fabs(out.samples[(size_t)((end - fade / 2) * 2 + c)]);
        EXPECT_NEAR(middle, before / 2, before * 0.05f);
    }
}

TEST_F(ProcessTest, NonNumbersAreZeroedCountedAndNeverReachTheNextPlugin) {
    const long long frames = 10000;
    Sound in = _noise(frames);
    writeSound(file("in.wav"), in);
    for (const char* bits : {"float", "16"}) {
        SCOPED_TRACE(bits);
        // The first plug-in writes NaN, +inf and -inf at the start of its second block
        // (undithered, so the zeroed frames stay exactly 0 in 16 bits).
        RunResult r =
            run({"--plugin", fixturePath(), "--plugin", fixturePath("fixture_main.so"), "--block",
                 "1024", "--bits", bits, "--no-dither", file("in.wav"), file("out.wav")},
                "audio=copy;nan.block@fixture.so=2");
        ASSERT_EQ(r.status, 0) << r.err;
        // Three bad frames of two channels make 6 samples. The single line names plug-in 1 alone,
        // so the second one was handed zeros and gave no such values itself.
        EXPECT_NE(r.err.find("quorvst-process: not numbers (NaN or infinite), set to 0: 6 samples "
                             "from plug-in 1 ("),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        Sound out = readSound(file("out.wav"));
        ASSERT_EQ(out.frames(), frames) << "no tail held open";
        for (long long f = 0; f < frames; ++f)
            for (int c = 0; c < 2; ++c) {
                // The second block starts at frame 1024, so frames 1024 to 1026 are the three that
                // were replaced. Elsewhere two 16-bit steps of difference are allowed, which
                // covers the rounding of the 16-bit output and is ample for the float one.
                float got = out.samples[(size_t)(f * 2 + c)];
                if (f >= 1024 && f < 1027)
                    ASSERT_EQ(got, 0.0f) << "frame " << f;
                else
                    ASSERT_NEAR(got, in.samples[(size_t)(f * 2 + c)], 2.0 / 32768) << "frame " << f;
            }
    }
}

TEST_F(ProcessTest, ServicesMessagesShowOnlyForAFailedPluginOrWithVerbose) {
    writeSound(file("in.wav"), _noise(5000));
    // Makes each fixture write a line to its standard error, so the runs below differ only in
    // whether that line is passed on.
    const std::string config = "audio=copy;stderr.text=a note from the plug-in";
    RunResult r =
        run({"--quiet", "--plugin", fixturePath(), file("in.wav"), file("out.wav")}, config);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    r = run({"--verbose", "--plugin", fixturePath(), file("in.wav"), file("out.wav")}, config);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("a note from the plug-in\n"), std::string::npos) << r.err;
    // A plug-in that ends its process after answering: not a plug-in that cannot be loaded.
    r = run({"--quiet", "--plugin", fixturePath(), "--plugin", fixturePath("fixture_main.so"),
             "--block", "256", file("in.wav"), file("out.wav")},
            config + ";exit.block@fixture_main.so=2");
    // A plug-in whose process ends by itself gets the same status as one that crashes. Its own
    // message must follow the error here in spite of --quiet.
    EXPECT_EQ(r.status, 7) << r.err;
    // rfind with position 0 can only match at the very start, so this is a test for a prefix.
    EXPECT_EQ(r.err.rfind("quorvst-process: plug-in 2 of 2 (", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("ended mid-run: it ended with status 3"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\na note from the plug-in\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("does not exist"), std::string::npos) << r.err;
    // out.wav is allowed because the two good runs above wrote it. A temporary file of the failed
    // run would still show up.
    EXPECT_EQ(strays({"in.wav", "out.wav"}), std::vector<std::string>());
    EXPECT_EQ(_survivors(dir), 0);
    // Listing a missing plug-in names the path, not an option it was not given with.
    r = run({"--list", file("missing.so")});
    EXPECT_EQ(r.status, 5) << r.err;
    // Compared whole, so no option name and no second line can slip in.
    EXPECT_EQ(r.err, "quorvst-process: " + file("missing.so") + ": No such file or directory\n");
}

// ---- settings ----

TEST_F(ProcessTest, ProgramThenParametersByIndexNameAndTextReachThePlugin) {
    writeSound(file("in.wav"), _noise(2048));
    // Covers each way to address a parameter: by index, by a name in other letter case ("gain" for
    // "Gain") and by text. Parameter 2 is set twice, first by text and then by value, so the order
    // on the command line shows in the log.
    RunResult r = run({"--plugin", fixturePath(), "--program", "2", "--param", "0=0.25", "--param",
                       "gain=0.75", "--text", "Mode=wide", "--param", "2=0.5", "--tail", "0",
                       "--block", "1024", file("in.wav"), file("out.wav")},
                      "audio=copy;params=3;progs=4;param.1.name=Gain;param.2.name=Mode;log.pid=1");
    ASSERT_EQ(r.status, 0) << r.err;
    // The description is read while the service starts: the service's lines are those of the
    // process that processed audio.
    std::string pid;
    // log.pid=1 puts the process id in front of each line. The id is kept with the space after it,
    // so that 12 does not also match lines of process 123, and the last process that handled audio
    // wins.
    for (const std::string& line : log.lines())
        if (line.find(" process ") != std::string::npos)
            pid = line.substr(0, line.find(' ') + 1);
    std::vector<std::string> lines;
    // The check for an empty id matters: an empty prefix matches each line, and with no audio
    // processed the whole log would be taken.
    for (const std::string& line : log.lines())
        if (!pid.empty() && line.rfind(pid, 0) == 0)
            lines.push_back(line.substr(pid.size()));
    std::vector<std::string> settings;
    int processed = 0;
    for (const std::string& line : lines) {
        // op=2 is the call that --program leads to and op=27 the one for --text, as the expected
        // list below shows. Other calls the host makes are passed over.
        if (line.rfind("op=2 ", 0) == 0 || line.rfind("set ", 0) == 0 ||
            line.rfind("op=27 ", 0) == 0)
            settings.push_back(line);
        if (line.rfind("process ", 0) == 0) {
            // All five must be there before the first block, or that block would be rendered with
            // the wrong sound.
            EXPECT_EQ(settings.size(), 5u) << "a block came before the settings";
            processed++;
        }
    }
    EXPECT_EQ(joinLines(settings), "op=2 index=0 value=2 opt=0\n"
                                   "set 0 0.25\n"
                                   "set 1 0.75\n"
                                   "op=27 index=2 value=0 opt=0\n"
                                   "set 2 0.5\n");
    // 2048 frames in blocks of 1024 are two blocks, and --tail 0 asks for no more.
    EXPECT_EQ(processed, 2);
}

TEST_F(ProcessTest, ListShowsFullNamesValuesDisplaysUnitsLabelsAndPrograms) {
    // Spaces in the fixture's names are written as %20. Parameter 0 has no value set and is listed
    // with 0, and program 0 is marked as the current one.
    RunResult r = run({"--list", fixturePath()},
                      "params=2;param.0.name=Drive%20amount;param.0.plabel=Drv;param.1.name=Tone;"
                      "param.1.label=dB;param.1.value=0.75;progs=2;prog.0.name=Soft;"
                      "prog.1.name=Loud;name=Fuzz;vendor=Makers");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("64-bit, 2 parameters, 2 programs, delay 0 frames\n"
                         "Plug-in: Fuzz by Makers, an effect\n"),
              std::string::npos)
        << r.out;
    // The full name, not the description document's cut one, and the property label.
    EXPECT_NE(r.out.find("     0  Drive amount             0          0  (label \"Drv\")\n"),
              std::string::npos)
        << r.out;
    // The value and the unit are looked for separately, which leaves the display text between them
    // open.
    EXPECT_NE(r.out.find("     1  Tone                     0.75"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" dB\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("     0  Soft  (current)\n     1  Loud\n"), std::string::npos) << r.out;
    EXPECT_EQ(_survivors(dir), 0);
}

TEST_F(ProcessTest, ListShowsTheChannelPlanOnAFileWithTheMappingGiven) {
    Sound in = _noise(100, 3);
    writeSound(file("in.wav"), in);
    // Channels 3 and 1 feed the two main inputs in that order, and the results go back to 3 and 1.
    // Channel 2 only feeds the sidechain, so it reaches the output unprocessed. With 3 inputs and
    // 2 outputs the third input counts as the sidechain.
    RunResult r =
        run({"--list", fixturePath(), "--channels", "3,1", "--sidechain", "2", file("in.wav")},
            "ins=3;outs=2");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Audio: 3 inputs (2 main, 1 sidechain), 2 outputs\n"
                         "Channels on " +
                         file("in.wav") +
                         ":\n"
                         "  3 channels in, 3 out, 1 instance\n"
                         "    instance 1: main 3 1, sidechain 2 -> 3 1\n"
                         "    unprocessed, passed through: 2\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(_survivors(dir), 0);
}

// ---- failures ----

TEST_F(ProcessTest, CrashOrHangEndsTheRunWithItsStatusAndNoOutput) {
    struct Case {
        const char* config;
        const char* timeout;
        // 7 stands for a plug-in whose process ended, 8 for one that gave no answer within
        // --timeout.
        int status;
        // Each of these must occur in the error, which may only be one line long. Together they
        // name the plug-in at fault by its place in the chain and tell what happened to it.
        std::vector<std::string> message;
    } cases[] = {
        {"crash.block@fixture_main.so=3", "10", 7, {"plug-in 2 of 2", "signal 11"}},
        {"crash.block@fixture.so=1", "10", 7, {"plug-in 1 of 2", "signal 11"}},
        {"hang.block@fixture_main.so=2", "1", 8, {"plug-in 2 of 2", "within 1 s"}},
        {"hang.block@fixture.so=5", "0.5", 8, {"plug-in 1 of 2", "within 0.5 s"}},
        // Still loading the plug-in when its first answer is due: the first service loads it
        // while the description is read, the second instance of a mono plug-in on stereo
        // starts only then.
        {"load.sleepms=3000;ins=1;outs=1",
         "0.5",
         8,
         {"plug-in 1 of 2", "instance 2", "within 0.5 s"}},
    };
    writeSound(file("in.wav"), _noise(20000));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        RunResult r = run({"--plugin", fixturePath(), "--plugin", fixturePath("fixture_main.so"),
                           "--timeout", c.timeout, file("in.wav"), file("out.wav")},
                          std::string("audio=copy;") + c.config);
        EXPECT_EQ(r.status, c.status) << r.err;
        for (const std::string& text : c.message)
            EXPECT_NE(r.err.find(text), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        // Only the input may remain: neither out.wav nor a partly written temporary file.
        EXPECT_EQ(strays({"in.wav"}), std::vector<std::string>());
        EXPECT_EQ(_survivors(dir), 0);
    }
}

TEST_F(ProcessTest, InterruptionEndsEveryServiceAndLeavesNoFile) {
    writeSound(file("in.wav"), _noise(20000));
    // Single quotes keep each path one word for the shell. The text must not contain a single
    // quote itself.
    auto quote = [](const std::string& text) { return "'" + text + "'"; };
    // The second plug-in hangs, so the run is in the middle of the audio when it is told.
    std::string start = quote(processkit::processPath()) + " --timeout 60 --plugin " +
                        quote(fixturePath()) + " --plugin " +
                        quote(fixturePath("fixture_main.so")) + " " + quote(file("in.wav")) + " " +
                        quote(file("out.wav")) + " & pid=$!; sleep 1; ";
    struct Case {
        const char* name;
        std::string script;
        // The value wait gives in the shell for a child ended by a signal is 128 plus its number:
        // 143 for SIGTERM and 129 for SIGHUP.
        int status;
    } cases[] = {
        {"SIGTERM", start + "kill -TERM $pid; wait $pid", 128 + 15},
        {"SIGHUP", start + "kill -HUP $pid; wait $pid", 128 + 1},
        // Started with SIGHUP ignored (nohup): it stays ignored, SIGTERM still ends the run.
        {"SIGHUP ignored",
         "trap '' HUP; " + start + "kill -HUP $pid; sleep 0.5; kill -TERM $pid; wait $pid",
         128 + 15},
    };
    // Services the interrupted run left unreaped come to this process, which can see them.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    // In the sanitizer build the leak checker's own helper processes would be counted too.
    std::vector<std::string> env = environment("audio=copy;hang.block@fixture_main.so=3");
    env.push_back("ASAN_OPTIONS=detect_leaks=0");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The limit of 30 s is below the --timeout 60 in the script, so the hung plug-in's own
        // timeout cannot be what ends the run. It has to be the signal.
        RunResult r = runCommand({"/bin/sh", "-c", c.script}, "", env, false, 30000);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(strays({"in.wav"}), std::vector<std::string>());
        EXPECT_EQ(_survivors(dir), 0);
        // Comes after the search for survivors, since this call reaps what it counts.
        EXPECT_EQ(_zombieChildren(), 0) << "a service was killed but not reaped";
    }
    // The setting belongs to the whole test program, so it is taken back before other tests run in
    // it.
    prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST_F(ProcessTest, BadArgumentsGetOneLineTheirStatusAndNoOutput) {
    writeSound(file("in.wav"), _noise(1000));
    // A file that exists but holds neither sound nor a library, so it serves both as a bad input
    // and as a bad plug-in.
    std::string text = file("text.txt");
    {
        FILE* f = fopen(text.c_str(), "w");
        fputs("not sound\n", f);
        fclose(f);
    }
    std::string in = file("in.wav"), out = file("out.wav"), fx = fixturePath();
    // NONE demands an empty plug-in log, so the fixture was not even loaded. DESCRIBED allows
    // calls but no op=12. SERVED adds no demand of its own. In all three no block of audio may be
    // processed.
    enum Started { NONE, DESCRIBED, SERVED };
    struct Case {
        std::vector<std::string> args;
        // As the cases show: 2 for the command line and channel choices, 3 for the input, 4 for
        // the output's folder, 5 for a plug-in that cannot be loaded, 6 for a program or parameter
        // it does not accept, and 9 for one without audio inputs or outputs.
        int status;
        std::string message;
        Started started; // how far the run may get before it refuses
        const char* config;
    } cases[] = {
        {{"--plugin", fx, file("missing.wav"), out}, 3, "missing.wav: No such file", NONE, ""},
        {{"--plugin", fx, text, out}, 3, "text.txt", NONE, ""},
        {{"--plugin", fx, in, file("out.xyz")}, 2, "unknown output type .xyz", NONE, ""},
        {{"--plugin", fx, in, file("out")}, 2, "no extension", NONE, ""},
        {{"--plugin", fx, "--bits", "24", in, file("out.ogg")}, 2, "--bits 24", NONE, ""},
        {{"--plugin", fx, "--bits", "12", in, out}, 2, "--bits 12", NONE, ""},
        // A bare number beyond 0 to 1 is a value in units, which the display does not reach.
        {{"--plugin", fx, "--param", "0=1.5", in, out},
         6,
         "--param 0=1.5: plug-in 1 of 1 (" + fx +
             "): parameter 0 \"P0\" reads from \"0\" to "
             "\"1\", not \"1.5\"",
         SERVED,
         "params=1"},
        {{"--plugin", fx, "--param", "0=-0.1", in, out},
         6,
         "--param 0=-0.1: plug-in 1 of 1 (" + fx +
             "): parameter 0 \"P0\" reads from \"0\" to "
             "\"1\", not \"-0.1\"",
         SERVED,
         "params=1"},
        {{"--plugin", fx, "--param", "novalue", in, out}, 2, "--param novalue", NONE, ""},
        {{"--param", "0=0.5", "--plugin", fx, in, out}, 2, "before any --plugin", NONE, ""},
        {{"--plugin", fx, "--program", "x", in, out}, 2, "--program x", NONE, ""},
        {{"--plugin", fx, "--tail", "-1", in, out}, 2, "--tail -1", NONE, ""},
        {{"--plugin", fx, "--timeout", "0", in, out}, 2, "--timeout 0", NONE, ""},
        {{"--plugin", fx, "--block", "8", in, out}, 2, "--block 8", NONE, ""},
        {{"--plugin", fx, "--frobnicate", in, out}, 2, "--frobnicate: unknown option", NONE, ""},
        {{"--plugin", fx, in}, 2, "missing OUTPUT", NONE, ""},
        {{"--plugin", fx, "--tail"}, 2, "--tail: missing value", NONE, ""},
        {{"--plugin", fx, in, file("nofolder/out.wav")}, 4, "nofolder", NONE, ""},
        {{"--plugin", file("missing.so"), in, out}, 5, "missing.so", NONE, ""},
        {{"--plugin", text, in, out}, 5, "not an ELF", NONE, ""},
        {{"--plugin", fixturePath("fixture_noentry.so"), in, out},
         5,
         "cannot be loaded",
         SERVED,
         ""},
        {{"--plugin", fx, "--param", "Nope=0.5", in, out},
         6,
         "no parameter named \"Nope\"",
         DESCRIBED,
         "params=2"},
        {{"--plugin", fx, "--param", "P1=0.5", "--param", "p0=0.5", "--param", "Twin=0.1", in, out},
         6,
         "several parameters named \"Twin\"",
         DESCRIBED,
         "params=4;param.2.name=Twin;param.3.name=Twin"},
        {{"--plugin", fx, "--channels", "0", in, out},
         2,
         "--channels 0: \"0\" is not a channel",
         NONE,
         ""},
        {{"--plugin", fx, "--sidechain", "2-1", in, out}, 2, "--sidechain 2-1", NONE, ""},
        {{"--channels", "1", "--plugin", fx, in, out}, 2, "before any --plugin", NONE, ""},
        // Refusals that need the plug-in's channel counts: before any service starts.
        {{"--plugin", fx, "--channels", "2,3", in, out},
         2,
         "--channels: channel 3 is not there; the stream has 2 channels",
         DESCRIBED,
         ""},
        {{"--plugin", fx, "--sidechain", "1", in, out},
         2,
         "--sidechain: the plug-in has no sidechain inputs (2 inputs, 2 outputs)",
         DESCRIBED,
         ""},
        {{"--plugin", fx, in, out},
         9,
         "is an instrument (no audio inputs)",
         DESCRIBED,
         "ins=0;outs=2;flags=0x110"},
        {{"--plugin", fx, in, out}, 9, "has no audio inputs", DESCRIBED, "ins=0"},
        {{"--plugin", fx, in, out}, 9, "has no audio outputs", DESCRIBED, "outs=0"},
        {{"--plugin", fx, "--param", "7=0.5", in, out}, 6, "--param 7=0.5", SERVED, "params=3"},
        {{"--plugin", fx, "--program", "4", in, out}, 6, "--program 4", SERVED, "progs=4"},
        {{"--plugin", fx, "--program", "1", in, out}, 6, "has 1 program\n", SERVED, "progs=1"},
        {{"--plugin", fx, "--param", "0=loud", in, out},
         6,
         "--param 0=loud: plug-in 1 of 1 (" + fx +
             "): parameter 0 \"P0\" has no value that "
             "reads \"loud\"",
         SERVED,
         "params=1;str2param=0"},
    };
    for (const Case& c : cases) {
        std::string joined;
        for (const std::string& a : c.args)
            joined += a + " ";
        SCOPED_TRACE(joined);
        // The log grows from run to run. Without this, the calls of an earlier case would count
        // against one that must not reach the plug-in.
        log.clear();
        RunResult r = run(c.args, c.config);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.err.rfind("quorvst-process: ", 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        // The output must not exist after any refusal, however late it came. The two input files
        // were made by the test.
        EXPECT_EQ(strays({"in.wav", "text.txt"}), std::vector<std::string>());
        EXPECT_EQ(_survivors(dir), 0);
        std::string calls = log.text();
        if (c.started == NONE) {
            EXPECT_EQ(calls, "");
        }
        if (c.started == DESCRIBED) {
            EXPECT_EQ(calls.find("op=12 "), std::string::npos) << "a service started its engine";
        }
        EXPECT_EQ(calls.find("process "), std::string::npos);
    }
}

// ---- formats ----

TEST_F(ProcessTest, FormatsRoundTripThroughACopyingPlugin) {
    struct Case {
        int input;          // input format
        const char* output; // output file name
        // When empty, the option is left out and the output takes its sample size from the input,
        // as the expected formats show.
        const char* bits;   // --bits, or ""
        int expected;       // output format
    } cases[] = {
        {SF_FORMAT_WAV | SF_FORMAT_PCM_16, "out.wav", "", SF_FORMAT_WAV | SF_FORMAT_PCM_16},
        {SF_FORMAT_WAV | SF_FORMAT_PCM_24, "out.wav", "", SF_FORMAT_WAV | SF_FORMAT_PCM_24},
        {SF_FORMAT_WAV | SF_FORMAT_FLOAT, "out.wav", "", SF_FORMAT_WAV | SF_FORMAT_FLOAT},
        {SF_FORMAT_WAV | SF_FORMAT_PCM_16, "out.flac", "", SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
        {SF_FORMAT_WAV | SF_FORMAT_PCM_24, "out.flac", "", SF_FORMAT_FLAC | SF_FORMAT_PCM_24},
        {SF_FORMAT_WAV | SF_FORMAT_PCM_24, "out.aiff", "", SF_FORMAT_AIFF | SF_FORMAT_PCM_24},
        {SF_FORMAT_FLAC | SF_FORMAT_PCM_16, "out.wav", "", SF_FORMAT_WAV | SF_FORMAT_PCM_16},
        {SF_FORMAT_AIFF | SF_FORMAT_PCM_16, "out.aif", "", SF_FORMAT_AIFF | SF_FORMAT_PCM_16},
        {SF_FORMAT_WAV | SF_FORMAT_PCM_16, "out.wav", "float", SF_FORMAT_WAV | SF_FORMAT_FLOAT},
        {SF_FORMAT_WAV | SF_FORMAT_PCM_16, "out.wav", "24", SF_FORMAT_WAV | SF_FORMAT_PCM_24},
        {SF_FORMAT_WAV | SF_FORMAT_PCM_16, "out.flac", "24", SF_FORMAT_FLAC | SF_FORMAT_PCM_24},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.output) + " " + c.bits + " from " + std::to_string(c.input));
        Sound in = _noise(9000, 2);
        in.format = c.input;
        // The format value holds container and sample type together, and the mask keeps the
        // container. The input's extension is chosen to agree with it.
        std::string inName = (c.input & SF_FORMAT_TYPEMASK) == SF_FORMAT_FLAC   ? "in.flac"
                             : (c.input & SF_FORMAT_TYPEMASK) == SF_FORMAT_AIFF ? "in.aiff"
                                                                                : "in.wav";
        // Writing rounds the noise to 16 or 24 bits in most cases. That is why the final check
        // compares with this file read back and not with in.samples.
        writeSound(file(inName), in);
        std::vector<std::string> args{"--plugin", fixturePath(), "--tail", "0"};
        if (c.bits[0])
            args.insert(args.end(), {"--bits", c.bits});
        args.insert(args.end(), {file(inName), file(c.output)});
        RunResult r = run(args, "audio=copy");
        ASSERT_EQ(r.status, 0) << r.err;
        Sound out = readSound(file(c.output));
        EXPECT_EQ(out.format, c.expected);
        EXPECT_EQ(out.rate, _Rate);
        EXPECT_EQ(out.channels, 2);
        // Every sample comes back as the input held it.
        EXPECT_TRUE(_sameBits(out.samples, readSound(file(inName)).samples));
        // Later cases use the same names again, so both files go before the next one and cannot be
        // mistaken for its results.
        std::filesystem::remove(file(c.output));
        std::filesystem::remove(file(inName));
    }
}

TEST_F(ProcessTest, OggVorbisIsWrittenAndReadWithTheInputsLength) {
    Sound in = _noise(30000);
    writeSound(file("in.wav"), in);
    RunResult r = run({"--plugin", fixturePath(), "--tail", "0", file("in.wav"), file("out.ogg")},
                      "audio=copy");
    ASSERT_EQ(r.status, 0) << r.err;
    // Vorbis is lossy, so the samples are not compared with the noise here, only the format and
    // the exact length. The decoded samples become the reference for the way back to WAV.
    Sound ogg = readSound(file("out.ogg"));
    EXPECT_EQ(ogg.format, SF_FORMAT_OGG | SF_FORMAT_VORBIS);
    EXPECT_EQ(ogg.frames(), in.frames());

    // Back to WAV: Vorbis has no sample size, so the output is float, and a copy is exact.
    r = run({"--plugin", fixturePath(), "--tail", "0", file("out.ogg"), file("back.wav")},
            "audio=copy");
    ASSERT_EQ(r.status, 0) << r.err;
    Sound back = readSound(file("back.wav"));
    EXPECT_EQ(back.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    EXPECT_TRUE(_sameBits(back.samples, ogg.samples));
}

// ---- word sizes and real plug-ins ----

TEST_F(ProcessTest, BundlesInBothLayoutsAreServed) {
    Sound in = _noise(3000);
    writeSound(file("in.wav"), in);
    for (const char* bundle : {"Fixture.vst", "FixtureLinux.vst"}) {
        SCOPED_TRACE(bundle);
        // The path of the bundle itself is given, not that of the library in it. The 10 frames of
        // delay have to be removed for the samples to match.
        RunResult r =
            run({"--plugin", fixturePath(bundle), "--tail", "0", file("in.wav"), file("out.wav")},
                "audio=copy;delay=10");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(_sameBits(readSound(file("out.wav")).samples, in.samples));
    }
}

TEST_F(ProcessTest, MixedWordSizesEachGetTheirOwnProgram) {
    std::string fixture32 = _i386Tree() + "/fixtures/fixture.so";
    // Both are needed: the 32-bit plug-in, and the program of the same word size that hosts it.
    if (!pathExists(fixture32) || !pathExists(_i386Tree() + "/src/quorvst32"))
        GTEST_SKIP() << "the i386 tree (quorvst32 and its fixture) is not built";
    Sound in = _noise(5000);
    writeSound(file("in.wav"), in);
    std::vector<std::string> args{
        "--plugin", fixturePath(), "--plugin", fixture32,      "--tail",
        "0",        "--param",     "0=0.5",    file("in.wav"), file("out.wav")};
    // The config names no file, so both plug-ins delay by 100 frames, and 200 have to be removed
    // in all. The parameter belongs to the second, 32-bit one because it follows that --plugin.
    RunResult r = run(args, "audio=copy;delay=100;params=1");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(_sameBits(readSound(file("out.wav")).samples, in.samples));

    // Removed so that the last check of this test can tell whether the failing run wrote an
    // output.
    std::filesystem::remove(file("out.wav"));
    r = run(args, "audio=copy;params=1;crash.block=2");
    EXPECT_EQ(r.status, 7) << r.err;
    // Both fixtures are told to crash in their second block, but the audio reaches the first one
    // earlier, so that is the one to be named.
    EXPECT_NE(r.err.find("plug-in 1 of 2"), std::string::npos) << r.err;
    EXPECT_EQ(_survivors(dir), 0);
    EXPECT_EQ(strays({"in.wav"}), std::vector<std::string>());
}

// Runs the run action on raw interleaved floats; the output stream.
std::string _runAction(const std::vector<std::string>& argv, const std::string& input,
                       const std::vector<std::string>& env) {
    RunResult r = runCommand(argv, input, env, false, 300000);
    // A failure is noted but does not stop the caller, which still gets whatever was written.
    // Callers therefore check the size before they copy from it.
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

TEST_F(ProcessTest, RealPluginsOfBothWordSizesMatchTheRunActionChain) {
    const std::string plugin64 = "/usr/lib/vst/CycleShifter-vst.so";
    const std::string plugin32 = _i386Root() + "/usr/lib/vst/3BandEQ-vst.so";
    const std::string quorvst32 = _i386Tree() + "/src/quorvst32";
    const std::string qemu = "/usr/bin/qemu-i386";
    // Each of the four is needed: the two plug-ins, the 32-bit host and the emulator that runs it
    // for the reference chain.
    for (const std::string& needed : {plugin64, plugin32, quorvst32, qemu})
        if (!pathExists(needed))
            GTEST_SKIP() << needed << " is absent";
    const std::string root = _i386Root();
    std::vector<std::string> env = realPluginEnv();
    // The 32-bit programs find their shared libraries here.
    env.push_back("LD_LIBRARY_PATH=" + root + "/usr/lib/i386-linux-gnu:" + root +
                  "/lib/i386-linux-gnu");
    // 22127 frames are 21 blocks of 1024 and 623 more, so the last block is not full.
    Sound in = _noise(22050 + 77);
    in.rate = 44100;
    in.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    writeSound(file("in.wav"), in);
    // Writing rounded the noise to 16 bits. The reference has to start from the rounded samples,
    // because those are what quorvst-process reads.
    Sound held = readSound(file("in.wav"));

    // The same chain block by block through the run action of each program; the mono
    // CycleShifter runs once per channel.
    std::string raw((const char*)held.samples.data(), held.samples.size() * sizeof(float));
    std::vector<float> mixed(held.samples.size());
    for (int c = 0; c < 2; ++c) {
        std::vector<float> channel;
        // Picks one channel out of the interleaved stream: samples 0, 2, 4 for the first and 1, 3,
        // 5 for the second.
        for (size_t i = (size_t)c; i < held.samples.size(); i += 2)
            channel.push_back(held.samples[i]);
        std::string done =
            _runAction({std::string(QUORVST_BINARY_DIR) + "/src/quorvst64", "-r", "-n", "1", "-s",
                        "44100", "-p", "0.3 0.8", plugin64},
                       std::string((const char*)channel.data(), channel.size() * 4), env);
        // Has to hold before the copy below, which writes done.size() bytes into channel.
        ASSERT_EQ(done.size(), channel.size() * 4);
        memcpy(channel.data(), done.data(), done.size());
        // Puts the channel back into its interleaved places, so that mixed is a stereo stream
        // again after both rounds and can feed the stereo plug-in.
        for (size_t f = 0; f < channel.size(); ++f)
            mixed[f * 2 + (size_t)c] = channel[f];
    }
    std::string mid((const char*)mixed.data(), mixed.size() * sizeof(float));
    std::string end =
        _runAction({qemu, quorvst32, "-r", "-n", "2", "-s", "44100", plugin32}, mid, env);
    ASSERT_EQ(end.size(), raw.size());
    std::vector<float> expected(held.samples.size());
    memcpy(expected.data(), end.data(), end.size());

    for (const char* output : {"out.flac", "out.wav"}) {
        SCOPED_TRACE(output);
        // The same chain in one run: 0.3 and 0.8 are the values the reference got through -p, here
        // addressed by parameter name.
        std::vector<std::string> args{
            "--plugin", plugin64, "--param", "New Cycl=0.3", "--param", "input vo=0.8", "--plugin",
            plugin32,   "--tail", "0",       "--block",      "1024"};
        // Without this the WAV would take over the 16 bits of the input, and its tight tolerance
        // could not be met.
        if (std::string(output) == "out.wav")
            args.insert(args.end(), {"--bits", "float"});
        args.insert(args.end(), {file("in.wav"), file(output)});
        RunResult r = run(args, "", env, 300000);
        ASSERT_EQ(r.status, 0) << r.err;
        Sound out = readSound(file(output));
        EXPECT_EQ(out.format, std::string(output) == "out.wav" ? SF_FORMAT_WAV | SF_FORMAT_FLOAT
                                                               : SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
        ASSERT_EQ(out.samples.size(), expected.size());
        // The serve and run actions may part in the last bit of a plug-in's arithmetic; the
        // FLAC holds 16 bits.
        double tolerance = std::string(output) == "out.wav" ? 1e-6 : 0.5 / 32768 + 1e-6;
        // The largest single difference decides, so one wrong sample is enough to fail. For the
        // FLAC half a 16-bit step, about 0.0000153, is allowed for rounding.
        double worst = 0;
        for (size_t i = 0; i < expected.size(); ++i)
            worst = std::max(worst, (double)std::fabs(out.samples[i] - expected[i]));
        EXPECT_LE(worst, tolerance);
    }
    EXPECT_EQ(_survivors(dir), 0);
}

// The lag (0 to most) at which out best matches a stretch of in's first channel.
long long _lag(const Sound& in, const Sound& out, long long most) {
    // in needs at least 24096 frames. The stretch starts well into the sound, so whatever a
    // plug-in does in its first moments does not count.
    const long long from = 20000, length = 4096;
    long long best = -1;
    double bestScore = -1;
    // The second condition keeps the shifted stretch inside out. If out is too short even for lag
    // 0, the result is -1.
    for (long long lag = 0; lag <= most && from + lag + length <= out.frames(); ++lag) {
        double score = 0;
        for (long long f = from; f < from + length; ++f)
            score += (double)in.samples[(size_t)(f * in.channels)] *
                     out.samples[(size_t)((f + lag) * out.channels)];
        // The size of the sum counts, not its sign, so a plug-in that inverts the signal is
        // measured as well. On equal scores the smaller lag stays.
        if (std::fabs(score) > bestScore) {
            bestScore = std::fabs(score);
            best = lag;
        }
    }
    return best;
}

TEST_F(ProcessTest, RealPluginsThatReportTheirDelayLateLineUpExactly) {
    struct Case {
        const char* plugin;
        std::vector<std::string> params;
        long long delay; // at 48 kHz, known only once the plug-in has processed a block
    } cases[] = {
        {"/usr/lib/vst/lsp-plugins/limiter-stereo.so", {}, 240},
        {"/usr/lib/vst/ZaMaximX2-vst.so", {}, 480},
        // mode 0.5: FIR
        {"/usr/lib/vst/lsp-plugins/para-equalizer-x16-stereo.so", {"--param", "mode=0.5"}, 6144},
    };
    // Quiet noise: no limiter acts on it, so each plug-in is a delay and a gain.
    Sound in = _noise(48000);
    // Brings the magnitudes from 0.05 to 0.45 down to 0.0025 to 0.0225.
    for (float& sample : in.samples)
        sample *= 0.05f;
    writeSound(file("in.wav"), in);
    int tried = 0;
    std::string verbose;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.plugin);
        if (!pathExists(c.plugin))
            continue;
        tried++;
        std::vector<std::string> args{"--plugin", c.plugin};
        args.insert(args.end(), c.params.begin(), c.params.end());
        args.insert(args.end(), {"--tail", "0", file("in.wav"), file("out.wav")});
        RunResult r = run(args, "", realPluginEnv());
        ASSERT_EQ(r.status, 0) << r.err;
        // Whatever the services wrote (LSP's lines for host calls) stays behind a good run.
        EXPECT_EQ(r.err, "");
        Sound out = readSound(file("out.wav"));
        ASSERT_EQ(out.frames(), in.frames());
        // Lags up to 8192 are tried, more than the largest delay in the table, so a delay left in
        // or only partly removed would show up as another lag.
        EXPECT_EQ(_lag(in, out, 8192), 0);
        args.insert(args.end() - 2, "--no-latency-compensation");
        r = run(args, "", realPluginEnv());
        ASSERT_EQ(r.status, 0) << r.err;
        // The same audio without compensation must lie exactly the plug-in's delay behind. This
        // also shows that the lag of 0 above was the work of the compensation and not a plug-in
        // without delay.
        EXPECT_EQ(_lag(in, readSound(file("out.wav")), 8192), c.delay);
        // This third run is made for its messages. Its audio is not looked at again.
        args.insert(args.begin(), "--verbose");
        r = run(args, "", realPluginEnv());
        EXPECT_EQ(r.status, 0) << r.err;
        verbose += r.err;
    }
    // At least one of them talks, and --verbose shows it.
    EXPECT_NE(verbose, "");
    if (tried == 0)
        GTEST_SKIP() << "none of the plug-ins is installed";
}

TEST_F(ProcessTest, ARealDelaysEchoLaterThan100msIsKept) {
    const std::string plugin = "/usr/lib/vst/ZamDelay-vst.so";
    if (!pathExists(plugin))
        GTEST_SKIP() << plugin << " is absent";
    // 100 ms of noise, one echo 320 ms later (Time runs from 1 to 8000 ms), no feedback.
    const long long frames = 4800, echo = 15360;
    // 0.03988 of the way from 1 to 8000 ms is 1 + 0.03988 × 7999 = 320 ms, or 15360 frames. After
    // 100 ms of noise that leaves about 220 ms of silence, which the default window has to
    // outlast.
    writeSound(file("in.wav"), _noise(frames));
    RunResult r = run({"--plugin", plugin, "--param", "Time=0.03988", "--param", "Feedback=0",
                       file("in.wav"), file("out.wav")},
                      "", realPluginEnv());
    ASSERT_EQ(r.status, 0) << r.err;
    Sound out = readSound(file("out.wav"));
    // The echo should end at 15360 + 4800 = 20160 frames. The result may be 200 frames shorter,
    // where the end of the echo is too quiet, or up to 100 ms longer.
    EXPECT_GE(out.frames(), echo + frames - 200);
    EXPECT_LE(out.frames(), echo + frames + 4800);
    EXPECT_EQ(_lastLoud(out), out.frames() - 1) << "no silence written after the echo";
}

TEST_F(ProcessTest, ARealReverbsTailIsWholeWhateverTheWindowThatEndsIt) {
    const std::string plugin = "/usr/lib/lxvst/DragonflyHallReverb-vst.so";
    if (!pathExists(plugin))
        GTEST_SKIP() << plugin << " is absent";
    // 0.2 s of noise: the hall sounds on for more than a second, several blocks of tail that
    // are sent only as the tail heard so far asks. A longer window must not find more of it.
    const long long frames = 9600;
    writeSound(file("in.wav"), _noise(frames));
    std::vector<float> first;
    for (const char* window : {"1", "4"}) {
        SCOPED_TRACE(std::string("--tail-window ") + window);
        // The cap of 30 s is set far out so that the window of silence, not the cap, ends the
        // tail.
        RunResult r = run({"--plugin", plugin, "--tail", "30", "--tail-window", window,
                           file("in.wav"), file("out.wav")},
                          "", realPluginEnv());
        ASSERT_EQ(r.status, 0) << r.err;
        Sound out = readSound(file("out.wav"));
        // Asks for more than a second of tail after the 9600 frames of input. A shorter one would
        // not need the repeated requests this test is about.
        EXPECT_GT(out.frames(), frames + 48000);
        EXPECT_EQ(_lastLoud(out), out.frames() - 1);
        // The first round stores its samples and the second is held against them, bit for bit and
        // in length. A window of 4 s must neither add frames nor change any.
        if (first.empty())
            first = out.samples;
        else
            EXPECT_TRUE(_sameBits(out.samples, first));
    }
}

} // namespace
