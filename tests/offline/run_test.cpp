// The run action end to end on the fixture: whole streams in both formats, the call
// sequence, the parameter text and program, refusals, and a closed standard output.
#include "offline/offline.h"
#include "testkit.h"

#include "client/client.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

std::string floatBytes(const std::vector<float>& values) {
    return std::string((const char*)values.data(), values.size() * sizeof(float));
}

std::vector<float> floatsOf(const std::string& bytes) {
    std::vector<float> values(bytes.size() / sizeof(float));
    memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
    return values;
}

std::vector<int16_t> shortsOf(const std::string& bytes) {
    std::vector<int16_t> values(bytes.size() / sizeof(int16_t));
    memcpy(values.data(), bytes.data(), values.size() * sizeof(int16_t));
    return values;
}

// Stereo frames whose samples are all different and exact in float.
std::vector<float> stereoRamp(int frames) {
    std::vector<float> values(2 * (size_t)frames);
    for (size_t i = 0; i < values.size(); ++i)
        values[i] = (float)(i % 512) / 1024.0f - 0.25f;
    return values;
}

} // namespace

// 1124 frames: one full block and a final short block of 100 frames, then the trailing
// half frame is dropped.
TEST(Run, FloatStreamInBlocksWithTheWholeCallSequence) {
    FixtureLog log;
    std::vector<float> input = stereoRamp(1124);
    RunResult r = runQuorvst({fixturePath()}, floatBytes(input) + std::string(4, '\x7f'),
                             fixtureEnv("ins=2;outs=2", log));
    ASSERT_EQ(0, r.status) << r.err;
    std::vector<float> output = floatsOf(r.out);
    ASSERT_EQ(input.size(), output.size());
    for (size_t f = 0; f < 1124; f += 37) {
        EXPECT_FLOAT_EQ(input[2 * f] * 2.0f + 0.001f, output[2 * f]) << "frame " << f;
        EXPECT_FLOAT_EQ(input[2 * f + 1] * 3.0f + 0.002f, output[2 * f + 1]) << "frame " << f;
    }
    EXPECT_EQ("entry\n"
              "op=35 index=0 value=0 opt=0\n"
              "op=0 index=0 value=0 opt=0\n"
              "op=11 index=0 value=1024 opt=0\n"
              "op=10 index=0 value=0 opt=44100\n"
              "op=12 index=0 value=1 opt=0\n"
              "op=71 index=0 value=0 opt=0\n"
              "process 1024\n"
              "process 100\n"
              "op=72 index=0 value=0 opt=0\n"
              "op=12 index=0 value=0 opt=0\n"
              "op=1 index=0 value=0 opt=0\n",
              log.text());
}

// The fixture with no outputs passes 16-bit audio through the codec both ways unchanged;
// with outputs its samples are clamped into range.
TEST(Run, S16StreamThroughTheCodec) {
    std::vector<int16_t> input;
    for (int i = -32768; i < 32768; i += 3)
        input.push_back((int16_t)i);
    input.resize(input.size() / 3 * 3);
    std::string bytes((const char*)input.data(), input.size() * 2);
    FixtureLog log;
    RunResult pass =
        runQuorvst({"-f", "2", "-n", "3", fixturePath()}, bytes, fixtureEnv("outs=0", log));
    ASSERT_EQ(0, pass.status) << pass.err;
    EXPECT_TRUE(pass.out == bytes);

    // 0.5 and -0.5 become 1.001 and -0.999 on channel 0 (clamped to 32767, and -32735),
    // channel 1 gets 3 x plus 0.002: 0.25 -> 0.752 (24641), -0.25 -> -0.748 (-24510).
    std::vector<int16_t> pair = {16384, 8192, -16384, -8192};
    RunResult clamp = runQuorvst({"-f", "2", fixturePath()},
                                 std::string((const char*)pair.data(), 8), fixtureEnv("", log));
    ASSERT_EQ(0, clamp.status) << clamp.err;
    EXPECT_EQ((std::vector<int16_t>{32767, 24641, -32735, -24510}), shortsOf(clamp.out));
}

TEST(Run, EmptyInputStartsAndStopsAndWritesNothing) {
    FixtureLog log;
    RunResult r = runQuorvst({"-T", "52", fixturePath()}, "", fixtureEnv("", log));
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_EQ("Opening Plugin " + fixturePath() +
                  " ... OK\n"
                  "Creating Effect Instance ... OK\n"
                  "Starting effect engine ... OK\n"
                  "Executing effect ... OK\n"
                  "Stoping effect engine ... OK\n"
                  "Unloading: Effect Closed / Library Released ... OK\n",
              r.err);
    EXPECT_TRUE(log.countStartingWith("process") == 0);
    EXPECT_TRUE(log.count("op=71 index=0 value=0 opt=0") > 0);
    EXPECT_TRUE(log.count("op=72 index=0 value=0 opt=0") > 0);
}

TEST(Run, SampleRateAndChannelsFollowTheOptions) {
    FixtureLog log;
    std::vector<float> input = {0.5f, 0.25f, 0.125f, 1.0f, 0.5f, 0.25f};
    RunResult r = runQuorvst({"-s", "48000", "-n", "3", fixturePath()}, floatBytes(input),
                             fixtureEnv("ins=1;outs=1", log));
    ASSERT_EQ(0, r.status) << r.err;
    std::vector<float> output = floatsOf(r.out);
    ASSERT_EQ(6u, output.size());
    EXPECT_FLOAT_EQ(1.001f, output[0]);
    EXPECT_FLOAT_EQ(2.001f, output[3]);
    EXPECT_EQ(0, memcmp(&input[1], &output[1], 8));
    EXPECT_EQ(0, memcmp(&input[4], &output[4], 8));
    EXPECT_TRUE(log.count("op=10 index=0 value=0 opt=48000") > 0);
}

TEST(Run, ParameterTextAndProgram) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string sets; // "set" and "op=2" lines of the log, joined
    };
    const std::string prog2 = "op=2 index=0 value=2 opt=0\n";
    const std::vector<Case> cases = {
        {{"-p", "0.5 0.25 0.125"}, 0, "set 0 0.5\nset 1 0.25\nset 2 0.125\n"},
        {{"-p", "0.5 0.25 0.125 9"}, 0, "set 0 0.5\nset 1 0.25\nset 2 0.125\n"},
        {{"-p", "0.5 0.25 0.125 "}, 0, "set 0 0.5\nset 1 0.25\nset 2 0.125\n"},
        {{"-p", "0.5 0.25"}, 6, "set 0 0.5\nset 1 0.25\n"},
        {{"-p", "0.5 x 0.125"}, 6, "set 0 0.5\n"},
        {{"-p", ""}, 6, ""},
        {{"-p", "-1 0.5 2"}, 0, "set 0 -1\nset 1 0.5\nset 2 2\n"},
        {{"-p", "0.5 0.25 0.125", "-P", "2"}, 0, "set 0 0.5\nset 1 0.25\nset 2 0.125\n"},
        {{"-P", "2"}, 0, prog2},
        {{"-P", "-1"}, 0, ""},
    };
    for (const Case& c : cases) {
        FixtureLog log;
        std::vector<std::string> args = c.args;
        args.push_back(fixturePath());
        RunResult r =
            runQuorvst(args, floatBytes({0.0f, 0.0f}), fixtureEnv("params=3;progs=3", log));
        std::string what = joinLines(c.args);
        EXPECT_EQ(c.status, r.status) << what << r.err;
        EXPECT_EQ(c.sets, log.startingWith({"set ", "op=2 "})) << what;
        // A refused text ends the program before any processing.
        EXPECT_EQ(c.status == 0, log.count("process 1") > 0) << what;
    }
}

// Parameter 0 offsets every output, so the value given reaches the audio; a program's
// values arrive the same way.
TEST(Run, ParameterAndProgramValuesReachTheAudio) {
    FixtureLog log;
    RunResult p = runQuorvst({"-p", "0.5", fixturePath()}, floatBytes({0.25f, 0.25f}),
                             fixtureEnv("params=1", log));
    ASSERT_EQ(0, p.status) << p.err;
    std::vector<float> out = floatsOf(p.out);
    ASSERT_EQ(2u, out.size());
    EXPECT_FLOAT_EQ(1.001f, out[0]);
    EXPECT_FLOAT_EQ(1.252f, out[1]);
    RunResult prog = runQuorvst({"-P", "1", fixturePath()}, floatBytes({0.25f, 0.25f}),
                                fixtureEnv("params=1;progs=2;prog.1.values=0.25", log));
    ASSERT_EQ(0, prog.status) << prog.err;
    out = floatsOf(prog.out);
    ASSERT_EQ(2u, out.size());
    EXPECT_FLOAT_EQ(0.751f, out[0]);
    EXPECT_FLOAT_EQ(1.002f, out[1]);
}

TEST(Run, SynthOrNoReplacingIsUnsupported) {
    const std::string flagsCases[] = {"flags=0x110", "flags=0", "flags=0x100"};
    for (const std::string& flags : flagsCases) {
        FixtureLog log;
        RunResult r = runQuorvst({"-T", "4", fixturePath()}, floatBytes({0.5f, 0.5f}),
                                 fixtureEnv(flags, log));
        EXPECT_EQ(7, r.status) << flags;
        EXPECT_EQ("FAIL\nReason: Unsupported Plugin\n", r.err) << flags;
        EXPECT_EQ("", r.out);
        EXPECT_FALSE(log.count("op=11 index=0 value=1024 opt=0") > 0) << flags;
    }
}

// An endless input into an output that the reader closes: the program must end, killed
// by SIGPIPE, or with a write failure when the signal is ignored.
TEST(Run, ClosedOutputEndsTheProgram) {
    std::string program = std::string(QUORVST_EMULATOR[0] ? QUORVST_EMULATOR " " : "") +
                          QUORVST_PROGRAM_PATH + " " + fixturePath();
    struct Case {
        std::string prelude;
        std::string status;
    };
    for (const Case& c : {Case{"", "status 141\n"}, Case{"trap '' PIPE; ", "status 9\n"}}) {
        std::string script = c.prelude + "(" + program +
                             " < /dev/zero; echo \"status $?\" >&2) | head -c 100000 > /dev/null";
        RunResult r = runCommand({"/bin/sh", "-c", script}, "", {"QVFIX="}, false, 60000);
        EXPECT_FALSE(r.timedOut) << script;
        EXPECT_EQ(c.status, r.err) << script;
    }
}

// A caller that writes one block and waits for its output before writing more gets it:
// the program never waits for more input than one block before answering.
// Whatever the block's size in bytes (a multiple of the output buffer or not), the output of
// each block leaves before the program waits for the next one.
TEST(Run, OneBlockInOneBlockOutWhileTheInputStaysOpen) {
    struct Case {
        const char* format;
        int channels;
    };
    for (Case c : {Case{"1", 2}, Case{"1", 1}, Case{"2", 1}, Case{"2", 2}, Case{"2", 3}}) {
        std::string what = std::string("-f ") + c.format + " -n " + std::to_string(c.channels);
        std::vector<std::string> args =
            programArgv({"-f", c.format, "-n", std::to_string(c.channels), fixturePath()});
        QuorvstChild child;
        ASSERT_EQ(1,
                  quorvstSpawn(&child, args, {"QVFIX="}, QUORVST_PIPE_INPUT | QUORVST_PIPE_OUTPUT));
        pid_t pid = child.pid;
        std::string block((size_t)1024 * c.channels * (c.format[0] == '1' ? 4 : 2), '\0');
        std::string received;
        for (int round = 0; round < 3; ++round) {
            ASSERT_EQ((ssize_t)block.size(), write(child.input, block.data(), block.size()));
            received.clear();
            while (received.size() < block.size()) {
                struct pollfd ready = {child.output, POLLIN, 0};
                if (poll(&ready, 1, 20000) <= 0)
                    break;
                char buffer[65536];
                ssize_t n = read(child.output, buffer, sizeof buffer);
                if (n <= 0)
                    break;
                received.append(buffer, (size_t)n);
            }
            EXPECT_EQ(block.size(), received.size()) << what << " round " << round;
            if (received.size() != block.size())
                break;
        }
        close(child.input);
        char rest;
        EXPECT_EQ(0, read(child.output, &rest, 1)) << what;
        close(child.output);
        int status = -1;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << what;
    }
}

// Standard input that cannot be read (a directory, a closed descriptor) is a failed run (11),
// not an empty one; the sample rate is checked before the plug-in is loaded.
TEST(Run, UnreadableInputFails) {
    const std::string emulator = QUORVST_EMULATOR[0] ? QUORVST_EMULATOR " " : "";
    const std::string program = emulator + QUORVST_PROGRAM_PATH + " -r " + fixturePath();
    struct Case {
        const char* redirect;
        int status;
    };
    for (Case c : {Case{"< /", 11}, Case{"<&-", 11}, Case{"< /dev/null", 0}}) {
        FixtureLog log;
        RunResult r = runCommand({"/bin/sh", "-c", "exec " + program + " " + c.redirect}, "",
                                 fixtureEnv("", log));
        EXPECT_EQ(c.status, r.status) << c.redirect << r.err;
        EXPECT_EQ("", r.out) << c.redirect;
        EXPECT_EQ(1, log.count("op=72 index=0 value=0 opt=0")) << c.redirect << ": engine stopped";
    }
}

// However the input arrives (a file, where many blocks are ready at once, or a pipe fed in
// pieces that split frames and blocks), the plug-in sees blocks of 1024 frames and one
// short block only at the end, and every whole frame comes back processed in its place.
TEST(Run, BlocksStayWholeWhateverTheInputDelivers) {
    struct Case {
        int format;
        int channels;
        int frames;
    };
    const std::string emulator = QUORVST_EMULATOR[0] ? QUORVST_EMULATOR " " : "";
    const std::string program = emulator + QUORVST_PROGRAM_PATH;
    for (Case c : {Case{1, 2, 40 * 1024 + 77}, Case{2, 1, 37 * 1024}, Case{1, 3, 21 * 1024 + 1},
                   Case{2, 2, 18 * 1024 + 1023}}) {
        std::vector<float> samples((size_t)c.channels * c.frames);
        std::vector<int16_t> shorts(samples.size());
        for (size_t i = 0; i < samples.size(); ++i) {
            shorts[i] = (int16_t)((i * 37) % 8192 - 4096);
            samples[i] = (float)shorts[i] / 32768.0f;
        }
        std::string input = c.format == 1
                                ? floatBytes(samples)
                                : std::string((const char*)shorts.data(), shorts.size() * 2);
        size_t sampleBytes = c.format == 1 ? 4 : 2;
        input += std::string(sampleBytes * c.channels - 1, '\x01'); // a stray partial frame
        char inputPath[] = "/tmp/quorvst-run-XXXXXX";
        int fd = mkstemp(inputPath);
        ASSERT_GE(fd, 0);
        ASSERT_EQ((ssize_t)input.size(), write(fd, input.data(), input.size()));
        close(fd);
        std::string options = " -f " + std::to_string(c.format) + " -n " +
                              std::to_string(c.channels) + " " + fixturePath();
        std::string config =
            "ins=" + std::to_string(c.channels) + ";outs=" + std::to_string(c.channels);
        std::vector<std::string> expectedLog(c.frames / 1024, "process 1024");
        if (c.frames % 1024)
            expectedLog.push_back("process " + std::to_string(c.frames % 1024));
        for (const std::string& feed :
             {std::string("exec ") + program + options + " < " + inputPath,
              std::string("dd if=") + inputPath + " bs=997 status=none | " + program + options}) {
            FixtureLog log;
            std::vector<std::string> env = fixtureEnv(config, log);
            RunResult r = runCommand({"/bin/sh", "-c", feed}, "", env);
            ASSERT_EQ(0, r.status) << feed << r.err;
            EXPECT_EQ(joinLines(expectedLog), log.startingWith({"process"})) << feed;
            ASSERT_EQ(samples.size() * sampleBytes, r.out.size()) << feed;
            // Output k is input k times (k + 2) plus 0.001 (k + 1), clamped for 16 bits.
            for (size_t i = 0; i < samples.size(); i += 101) {
                int k = (int)(i % c.channels);
                float value = samples[i] * (float)(k + 2) + 0.001f * (float)(k + 1);
                if (c.format == 1) {
                    EXPECT_FLOAT_EQ(value, floatsOf(r.out.substr(i * 4, 4))[0])
                        << feed << ", sample " << i;
                } else {
                    int16_t got = shortsOf(r.out.substr(i * 2, 2))[0];
                    EXPECT_NEAR(value * 32768.0f, (float)got, 1.0f) << feed << ", sample " << i;
                }
            }
        }
        unlink(inputPath);
    }
}
