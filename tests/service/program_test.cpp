// The serve action through the real program on the fixture plug-in: every command's answer
// bytes, the end of the input, notifications, traces and the end of the process.
#include "client/client.h"
#include "testkit.h"
#include "wire.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

namespace {

const char* const kConfig = "params=3;progs=2;value=0.25;param.1.value=0.5;prog.1.name=Second;"
                            "prog.1.values=0.1,0.2,0.3;delay=17";

RunResult serve(const std::string& input, const std::string& config, const FixtureLog& log,
                const std::vector<std::string>& options = {}) {
    std::vector<std::string> args = options;
    args.push_back("--fxinstance");
    args.push_back(fixturePath());
    return runQuorvst(args, input, fixtureEnv(config, log));
}

// The fixture's audio: output k = input k * (k + 2) + parameter 0 + 0.001 * (k + 1).
std::vector<float> fixtureAudio(const std::vector<float>& in, int channels, float p0) {
    std::vector<float> out(in);
    int frames = (int)in.size() / channels;
    for (int k = 0; k < channels && k < 2; ++k)
        for (int i = 0; i < frames; ++i)
            out[i * channels + k] =
                in[i * channels + k] * (float)(k + 2) + (p0 + 0.001f * (float)(k + 1));
    return out;
}

} // namespace

// Reads size bytes from the service; a guard against a service that stopped answering turns
// a hang into a failure (it is no time limit on the service).
static int _readGuarded(QuorvstRemote* remote, void* data, size_t size) {
    char* at = (char*)data;
    while (size > 0) {
        struct pollfd ready = {remote->fromService, POLLIN, 0};
        if (poll(&ready, 1, 20000) != 1)
            return 0;
        ssize_t done = read(remote->fromService, at, size);
        if (done <= 0)
            return 0;
        at += done;
        size -= (size_t)done;
    }
    return 1;
}

namespace {

// Starts this build's program serving the fixture with pipes to it.
void startServe(QuorvstRemote* remote, const std::string& config, const FixtureLog& log,
                const std::vector<std::string>& front = {}) {
    std::vector<std::string> argv = front;
    std::vector<std::string> program = programArgv({"--fxinstance", fixturePath()});
    argv.insert(argv.end(), program.begin(), program.end());
    ASSERT_EQ(1, quorvstRemoteStart(remote, argv, fixtureEnv(config, log)));
}

// Writes request whole, then reads an answer of size bytes.
std::string roundTrip(QuorvstRemote* remote, const std::string& request, size_t size) {
    std::string answer(size, '\0');
    if (!quorvstRemoteWrite(remote, request.data(), request.size()) ||
        !_readGuarded(remote, &answer[0], size))
        return "(no answer)";
    return answer;
}

} // namespace

TEST(ServeCommands, AnswersTable) {
    const float three[] = {0.7f, 0.8f, 0.9f};
    const float initial[] = {0.25f, 0.5f, 0.25f};
    std::string longText(256, 'Q');
    struct Case {
        const char* name;
        std::string request;
        std::string answer;
        std::string extraConfig = "";
    } cases[] = {
        {"chck", Wire().code("chck").bytes, Wire().ok().bytes},
        {"npar", Wire().code("npar").bytes, Wire().ok().i32(3).bytes},
        {"dlay", Wire().code("dlay").bytes, Wire().ok().i32(17).bytes},
        {"get first and last", Wire().code("get ").i32(0).code("get ").i32(2).bytes,
         Wire().ok().f32(0.25f).ok().f32(0.25f).bytes},
        {"get -1 and count", Wire().code("get ").i32(-1).code("get ").i32(3).bytes,
         Wire().fail().fail().bytes},
        {"gets", Wire().code("gets").bytes, Wire().ok().floats(initial, 3).bytes},
        {"set", Wire().code("set ").i32(2).f32(0.75f).code("get ").i32(2).bytes,
         Wire().ok().ok().f32(0.75f).bytes},
        {"set out of range", Wire().code("set ").i32(3).f32(1).code("set ").i32(-1).f32(1).bytes,
         Wire().fail().fail().bytes},
        {"sets", Wire().code("sets").floats(three, 3).code("gets").bytes,
         Wire().ok().ok().floats(three, 3).bytes},
        // The values of a vector with the wrong count are read and dropped.
        {"sets wrong count", Wire().code("sets").floats(three, 2).code("chck").bytes,
         Wire().fail().ok().bytes},
        {"dspl", Wire().code("dspl").i32(1).bytes, Wire().ok().str("0.5").bytes},
        {"dspl out of range", Wire().code("dspl").i32(3).code("dspl").i32(-1).bytes,
         Wire().fail().fail().bytes},
        {"dspv", Wire().code("dspv").i32(0).f32(0.125f).code("get ").i32(0).bytes,
         Wire().ok().str("0.125").ok().f32(0.25f).bytes},
        {"dspv out of range", Wire().code("dspv").i32(3).f32(0.5f).bytes, Wire().fail().bytes},
        {"ssp", Wire().code("ssp ").i32(1).str("abc").bytes, Wire().ok().bytes},
        {"ssp refused", Wire().code("ssp ").i32(1).str("abc").bytes, Wire().fail().bytes,
         "str2param=0"},
        {"ssp out of range", Wire().code("ssp ").i32(3).str("abc").bytes, Wire().fail().bytes},
        // The refused text is read and dropped: the next code is served as sent.
        {"ssp too long", Wire().code("ssp ").i32(0).str(longText).code("chck").bytes,
         Wire().fail().ok().bytes},
        {"nprg", Wire().code("nprg").bytes, Wire().ok().i32(2).bytes},
        {"sprg gprg prgn",
         Wire().code("sprg").i32(1).code("gprg").code("prgn").code("get ").i32(2).bytes,
         Wire().ok().ok().i32(1).ok().str("Second").ok().f32(0.3f).bytes},
        {"sprg out of range", Wire().code("sprg").i32(2).code("sprg").i32(-1).code("gprg").bytes,
         Wire().fail().fail().ok().i32(0).bytes},
        {"canE with editor", Wire().code("canE").bytes, Wire().fail().bytes, "flags=0x11"},
        {"editor commands",
         Wire()
             .code("edtS")
             .code("edtO")
             .u64(0)
             .code("edtO")
             .u64(7)
             .code("edtI")
             .code("edtC")
             .bytes,
         Wire().fail().fail().fail().fail().fail().bytes, "flags=0x11;rect=0,0,100,200"},
        {"byps accepted", Wire().code("byps").i32(1).bytes, Wire().ok().bytes, "bypass=1"},
        {"byps refused", Wire().code("byps").i32(1).bytes, Wire().fail().bytes},
        {"engine before activation", Wire().code("steg").code("speg").code("dteg").bytes,
         Wire().fail().fail().fail().bytes},
        {"engine cycle",
         Wire()
             .code("ateg")
             .i32(512)
             .i32(5999)
             .code("ateg")
             .i32(512)
             .i32(6000)
             .code("ateg")
             .i32(512)
             .i32(6000)
             .code("steg")
             .code("speg")
             .code("dteg")
             .code("dteg")
             .bytes,
         Wire().fail().ok().fail().ok().ok().ok().fail().bytes},
        {"unknown code", Wire().code("what").code("chck").bytes, Wire().fail().ok().bytes},
        {"exit", Wire().code("exit").code("chck").bytes, Wire().ok().bytes},
    };
    for (const Case& c : cases) {
        FixtureLog log;
        std::string config = std::string(kConfig) + ";" + c.extraConfig;
        RunResult r = serve(c.request, config, log);
        EXPECT_EQ(c.answer, r.out) << c.name;
        EXPECT_EQ(0, r.status) << c.name << "\n" << r.err;
        EXPECT_EQ("", r.err) << c.name;
    }
}

TEST(ServeCommands, PluginCallsOfProbeAndEditor) {
    FixtureLog log;
    serve(Wire().code("dspv").i32(0).f32(0.125f).bytes, kConfig, log);
    // Saved, probed, read and put back (each write first reads the value it replaces).
    EXPECT_EQ("get 0\nget 0\nset 0 0.125\nop=7 index=0 value=0 opt=0\nget 0\nset 0 0.25\n",
              log.startingWith({"get", "set", "op=7 "}));

    FixtureLog editorLog;
    RunResult r = serve(Wire().code("canE").code("edtO").u64(7).code("edtS").bytes,
                        "flags=0x11;rect=0,0,100,200", editorLog, {"-T", "128"});
    EXPECT_EQ(Wire().fail().fail().fail().bytes, r.out);
    EXPECT_EQ("", editorLog.startingWith({"op=13 ", "op=14 "}));
    // "canE" answered FAIL is a served command; only the two editor commands failed.
    size_t failures = 0;
    for (size_t at = 0;
         (at = r.err.find("Failed to execute last command", at)) != std::string::npos; ++at)
        failures++;
    EXPECT_EQ(2u, failures) << r.err;
}

TEST(ServeCommands, PluginWithoutParameters) {
    FixtureLog log;
    RunResult r = serve(Wire()
                            .code("npar")
                            .code("gets")
                            .code("get ")
                            .i32(0)
                            .code("set ")
                            .i32(0)
                            .f32(1)
                            .code("dspl")
                            .i32(0)
                            .code("dspv")
                            .i32(0)
                            .f32(1)
                            .code("sets")
                            .i32(0)
                            .code("get ")
                            .i32(-1)
                            .bytes,
                        "params=0", log);
    EXPECT_EQ(Wire().ok().i32(0).ok().i32(0).fail().fail().fail().fail().ok().fail().bytes, r.out);
}

TEST(ServeCommands, AudioBlocks) {
    std::vector<float> block{0.5f, -0.5f, 0.25f, -0.25f, 1.0f, -1.0f, 0.0f, 0.125f};
    FixtureLog log;
    RunResult r = serve(Wire()
                            .code("aud ") // before activation
                            .i32(2)
                            .i32(4)
                            .floats(block.data(), 8)
                            .code("ateg")
                            .i32(4)
                            .i32(48000)
                            .code("aud ")
                            .i32(2)
                            .i32(4)
                            .floats(block.data(), 8)
                            .code("aud ") // more frames than the activated block size
                            .i32(1)
                            .i32(5)
                            .floats(block.data(), 5)
                            .code("aud ") // the count differs: its values are dropped
                            .i32(2)
                            .i32(1)
                            .floats(block.data(), 1)
                            .code("chck")
                            .bytes,
                        "params=1;value=0.5", log, {"-T", "128"});
    std::vector<float> expected = fixtureAudio(block, 2, 0.5f);
    std::string head = Wire().fail().ok().ok().i32(8).bytes;
    std::string tail = Wire().fail().fail().ok().bytes;
    ASSERT_EQ(head.size() + 32 + tail.size(), r.out.size());
    EXPECT_EQ(head, r.out.substr(0, head.size()));
    EXPECT_EQ(tail, r.out.substr(head.size() + 32));
    // Within rounding: the 32-bit build's plug-in computes with wider intermediates.
    float got[8];
    memcpy(got, r.out.data() + head.size(), sizeof got);
    for (int i = 0; i < 8; ++i)
        EXPECT_NEAR(expected[i], got[i], 1e-6) << i;
    EXPECT_EQ("process 4\n", log.startingWith({"process"}));
    EXPECT_NE(std::string::npos, r.err.find("Processed 4 Samples in 2 channels!\n"));
    EXPECT_NE(std::string::npos, r.err.find("Fail to read 2 samples!\n"));
}

TEST(ServeEnd, EndOfInputAndExit) {
    struct Case {
        const char* name;
        std::string request;
        std::string answer;
    } cases[] = {
        {"exit first", Wire().code("exit").bytes, Wire().ok().bytes},
        {"nothing at all", "", ""},
        {"between commands", Wire().code("chck").bytes, Wire().ok().bytes},
        {"inside a code", Wire().code("chck").raw("ge", 2).bytes, Wire().ok().bytes},
        {"inside arguments", Wire().code("set ").i32(0).raw("\x01", 1).bytes, Wire().fail().bytes},
        {"inside a vector", Wire().code("sets").i32(3).f32(1).bytes, Wire().fail().bytes},
    };
    for (const Case& c : cases) {
        FixtureLog log;
        RunResult r = serve(c.request, kConfig, log);
        EXPECT_EQ(c.answer, r.out) << c.name;
        EXPECT_EQ(0, r.status) << c.name;
        // The instance is destroyed: the plug-in is closed last.
        std::vector<std::string> calls = log.lines();
        ASSERT_FALSE(calls.empty()) << c.name;
        EXPECT_EQ("op=1 index=0 value=0 opt=0", calls.back()) << c.name;
    }
}

TEST(ServeEnd, InstanceThatCannotBeCreated) {
    FixtureLog log;
    RunResult r = serve(Wire().code("chck").bytes, "null=1", log, {"-T", "192"});
    EXPECT_EQ(14, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_EQ("", r.err);
}

// Answers nobody can receive end the session at the first one, as a failure of the service.
TEST(ServeEnd, OutputThatTakesNoAnswerEndsWithFailure) {
    std::string program = std::string(QUORVST_EMULATOR[0] ? QUORVST_EMULATOR " " : "") +
                          QUORVST_PROGRAM_PATH + " -T 64 --fxinstance " + fixturePath();
    for (const char* output : {">/dev/full", ">&-"}) {
        FixtureLog log;
        RunResult r = runCommand({"/bin/sh", "-c", program + " " + output},
                                 Wire().code("chck").code("npar").code("exit").bytes,
                                 fixtureEnv(kConfig, log));
        EXPECT_EQ(14, r.status) << output;
        EXPECT_EQ("Preparing to process messages ... \nProcess messages finish with errors!\n",
                  r.err)
            << output;
        // The plug-in was closed: the instance was destroyed on the way out.
        EXPECT_EQ("op=1 index=0 value=0 opt=0", log.lines().back()) << output;
    }
}

TEST(ServeTrace, TextsOfEachBit) {
    std::string request = Wire().code("chck").code("get ").i32(9).code("exit").bytes;
    FixtureLog log;
    RunResult quiet = serve(request, kConfig, log);
    EXPECT_EQ("", quiet.err);
    RunResult service = serve(request, kConfig, log, {"-T", "64"});
    EXPECT_EQ("Preparing to process messages ... \nProcess messages finished OK!\n", service.err);
    RunResult verbose = serve(request, kConfig, log, {"-T", "128"});
    std::string err = verbose.err;
    for (size_t at; (at = err.find("time = ")) != std::string::npos;)
        err.replace(at, err.find(" ms)", at) - at, "time ~");
    EXPECT_EQ("Opening IO Device\n"
              "Executing Command Check\n"
              "Waiting for new command (last proc time ~ ms)...\n"
              "Executing Command GetParameter\n"
              "Failed to execute last command\n"
              "Waiting for new command (last proc time ~ ms)...\n"
              "Exit command exucuted!\n"
              "Closing IO Device\n",
              err);
    EXPECT_EQ(Wire().ok().fail().ok().bytes, verbose.out);
}

// The instance's host callback names the calls it does not handle whatever the mask; the
// front end's notes of the same calls appear only under bit 8.
TEST(ServeTrace, UnhandledHostCallsWhateverTheMask) {
    const std::string config = std::string(kConfig) + ";call.op2=6/0/0,37/0/0/fancyThing";
    for (const char* mask : {"0", "8"}) {
        FixtureLog log;
        RunResult r =
            serve(Wire().code("sprg").i32(1).code("exit").bytes, config, log, {"-T", mask});
        EXPECT_EQ(0, r.status) << mask;
        EXPECT_EQ("audioMasterWantMidi\nUnknown can do: fancyThing\n", r.err) << mask;
    }
    const std::string openCalls = "call.open=6/0/0,37/0/0/fancyThing";
    FixtureLog log;
    RunResult quiet = runQuorvst({"-e", "0", fixturePath()}, "", fixtureEnv(openCalls, log));
    EXPECT_EQ(8, quiet.status);
    EXPECT_EQ("", quiet.err);
    RunResult noted =
        runQuorvst({"-T", "8", "-e", "0", fixturePath()}, "", fixtureEnv(openCalls, log));
    EXPECT_EQ("HostCallback Unsupported opcode: 6 / audioMasterWantMidi\n"
              "HostCallback Unsupported can do: fancyThing\n",
              noted.err);
}

TEST(ServeNotify, WindowSizeAheadOfTheAnswer) {
    FixtureLog log;
    RunResult r = serve(Wire().code("sprg").i32(1).code("chck").bytes,
                        std::string(kConfig) + ";call.op2=15/640/480", log);
    EXPECT_EQ(Wire().cdat(0, 640, 480).ok().ok().bytes, r.out);
    EXPECT_EQ("host op=15 index=640 value=480 -> 1\n", log.startingWith({"host"}));
}

// Notifications raised on a plug-in thread while commands stream through: each one whole,
// between answers, and every answer whole.
TEST(ServeNotify, PluginThreadNeverSplitsAnAnswer) {
    const int commands = 3000;
    Wire request;
    for (int i = 0; i < commands; ++i)
        request.code("get ").i32(0);
    request.code("exit");
    FixtureLog log;
    RunResult r = serve(request.bytes,
                        "params=1;value=0.5;thread.calls=15/640/480;thread.count=200;"
                        "thread.delayus=50",
                        log);
    ASSERT_EQ(0, r.status);
    const std::string cdat = Wire().cdat(0, 640, 480).bytes;
    const std::string answer = Wire().ok().f32(0.5f).bytes;
    int notes = 0, answers = 0;
    size_t at = 0;
    while (at < r.out.size()) {
        if (r.out.compare(at, 16, cdat) == 0) {
            notes++;
            at += 16;
        } else if (answers < commands && r.out.compare(at, 8, answer) == 0) {
            answers++;
            at += 8;
        } else if (answers == commands && r.out.compare(at, 4, "OK  ") == 0) {
            answers++;
            at += 4;
        } else {
            FAIL() << "broken message at byte " << at;
        }
    }
    EXPECT_EQ(commands + 1, answers);
    // The calls made before the instance existed were answered 0 and sent nothing.
    EXPECT_EQ(log.count("host op=15 index=640 value=480 -> 1"), notes);
    EXPECT_GT(notes, 0);
}

/// What the middle process starts: the service, on the middle's own standard streams.
struct _Middle {
    std::vector<std::string> argv;
    std::vector<std::string> env;
};

// The editor in these tests: starts the service, tells its id on standard output ahead of
// any answer, and waits to be killed.
static int _middleProcess(void* data) {
    const _Middle* middle = (const _Middle*)data;
    QuorvstChild service;
    if (!quorvstSpawn(&service, middle->argv, middle->env, 0))
        return 127;
    if (write(1, &service.pid, sizeof service.pid) != (ssize_t)sizeof service.pid)
        return 127;
    pause();
    return 0;
}

// The editor that started the service dies while the pipe to the service stays open
// elsewhere: the service notices the change of parent and ends with 13 at once, whatever it
// is doing, while a plug-in thread still calls the host (no exit handler may pull its data
// away): idle, served input that keeps arriving, blocked in a write nobody reads, or still
// loading the plug-in when the editor died.
TEST(ServeEnd, ParentGoneEndsTheServiceWhateverItDoes) {
    // As a subreaper the test inherits the orphaned service and sees its exit status. The
    // emulator of the 32-bit build refuses it; there the test sees the service end only.
    bool reaper = prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
    const std::string threads = "thread.calls=1;thread.count=1000000000;thread.delayus=100";
    const int frames = 1 << 18; // an answer of 1 MB, far more than the pipe holds
    enum { Idle, InputArrives, BlockedInWrite, Loading };
    struct Case {
        const char* name;
        int what;
        std::string config;
    } cases[] = {
        {"idle", Idle, threads},
        {"input keeps arriving", InputArrives, threads},
        {"blocked in a write", BlockedInWrite, threads + ";params=1;ins=1;outs=1"},
        {"parent gone while loading", Loading, "load.sleepms=1500"},
    };
    for (const Case& c : cases) {
        FixtureLog log;
        _Middle middle;
        middle.argv = programArgv({"--fxinstance", fixturePath()});
        middle.env = fixtureEnv(c.config, log);
        QuorvstChild child;
        ASSERT_EQ(
            1, quorvstSpawnFunction(&child, _middleProcess, &middle,
                                    QUORVST_PIPE_INPUT | QUORVST_PIPE_OUTPUT | QUORVST_PIPE_ERROR));
        QuorvstRemote remote;
        remote.toService = child.input;
        remote.fromService = child.output;
        pid_t service = 0;
        ASSERT_EQ(1, _readGuarded(&remote, &service, sizeof service)) << c.name;

        std::string ok = Wire().ok().bytes, check = Wire().code("chck").bytes;
        if (c.what == Loading) {
            // The service has started (and recorded its parent) once the library loads.
            for (int i = 0; i < 400 && log.text().find("load") == std::string::npos; ++i)
                usleep(5000);
        } else {
            // The service answers, so it serves.
            EXPECT_EQ(ok, roundTrip(&remote, check, 4)) << c.name;
        }
        if (c.what == BlockedInWrite) {
            std::vector<float> block((size_t)frames, 0.0f);
            std::string audio =
                Wire().code("ateg").i32(frames).i32(44100).code("aud ").i32(1).i32(frames).bytes +
                Wire().floats(block.data(), frames).bytes;
            ASSERT_EQ(1, quorvstRemoteWrite(&remote, audio.data(), audio.size())) << c.name;
        }
        kill(child.pid, SIGKILL);
        waitpid(child.pid, nullptr, 0);
        int status = 0;
        pid_t done = 0;
        // Not a time limit on the service, only a guard so a hung service fails the test.
        for (int i = 0; i < 600 && done == 0; ++i) {
            if (c.what == InputArrives)
                roundTrip(&remote, check, 4);
            if (reaper) {
                done = waitpid(service, &status, WNOHANG);
            } else {
                // The end of the service's standard error: it has ended.
                struct pollfd ended = {child.error, POLLIN, 0};
                char byte;
                if (poll(&ended, 1, 0) == 1 && read(child.error, &byte, 1) == 0)
                    done = service;
            }
            if (done == 0)
                usleep(c.what == InputArrives ? 20000 : 50000);
        }
        if (done == 0) {
            kill(service, SIGKILL);
            if (reaper)
                waitpid(service, &status, 0);
        }
        std::string err;
        char buffer[4096];
        for (ssize_t n; (n = read(child.error, buffer, sizeof buffer)) > 0;)
            err.append(buffer, (size_t)n);
        for (int fd : {child.input, child.output, child.error})
            close(fd);
        EXPECT_NE(0, done) << c.name << ": the service kept running after its parent died";
        EXPECT_EQ("", err) << c.name;
        if (reaper && done) {
            ASSERT_TRUE(WIFEXITED(status)) << c.name;
            EXPECT_EQ(13, WEXITSTATUS(status)) << c.name;
        }
    }
    if (reaper)
        prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// The kernel tells the service when the thread that started it ends. Only the end of the
// whole host ends the service: an editor that starts it from a worker thread keeps using it
// after that thread is gone.
TEST(ServeEnd, StarterThreadEndingLeavesTheServiceServing) {
    std::vector<std::string> argv = programArgv({"--fxinstance", fixturePath()});
    FixtureLog log;
    QuorvstRemote remote;
    std::string get = Wire().code("get ").i32(0).bytes, answer = Wire().ok().f32(0.5f).bytes;
    // The thread ends once the service answers, so it ends while the service serves.
    std::string first;
    std::thread starter([&] {
        if (quorvstRemoteStart(&remote, argv, fixtureEnv("params=1;value=0.5", log)))
            first = roundTrip(&remote, get, 8);
    });
    starter.join();
    ASSERT_EQ(answer, first);
    usleep(300000);
    EXPECT_EQ(answer, roundTrip(&remote, get, 8));
    EXPECT_EQ(Wire().ok().bytes, roundTrip(&remote, Wire().code("exit").bytes, 4));
    EXPECT_EQ(0, quorvstRemoteFinish(&remote));
}

/// What the client starter in the next test starts: the service, through the wrapper.
struct _ClientStarter {
    std::vector<std::string> argv;
    std::vector<std::string> env;
};

// Our client's starter: starts the service, sends it a first block and waits to be killed.
static int _clientStarterProcess(void* data) {
    const _ClientStarter* starter = (const _ClientStarter*)data;
    QuorvstRemote remote;
    if (!quorvstRemoteStart(&remote, starter->argv, starter->env))
        return 127;
    std::vector<float> block(128, 0.0f);
    std::string requests = Wire().code("ateg").i32(64).i32(44100).code("steg").bytes +
                           Wire().code("aud ").i32(2).i32(64).floats(block.data(), 128).bytes;
    quorvstRemoteWrite(&remote, requests.data(), requests.size());
    pause();
    return 0;
}

// Reads one line from fd, guarded against a writer that never ends it.
static std::string _readLine(int fd) {
    std::string line;
    char byte = 0;
    while (byte != '\n') {
        struct pollfd ready = {fd, POLLIN, 0};
        if (poll(&ready, 1, 20000) != 1 || read(fd, &byte, 1) != 1)
            return line;
        line += byte;
    }
    return line;
}

// Our starters, the client's process starter and quorvst-remote, name themselves to the
// service. A starter gone before the service's first instruction (the wrapper holds the
// service back until then) ends it with 13 at once, and one gone later, while the plug-in
// hangs in its first block, too. Without the name the first would serve on.
TEST(ServeEnd, OurStartersGoneAtStartOrLaterEndTheService) {
    // As a subreaper the test inherits the orphaned service and sees its exit status; the
    // emulator of the 32-bit build refuses it, and there the end of standard error tells.
    bool reaper = prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
    char scratch[] = "/tmp/quorvst-starter-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(scratch));
    const std::string wrapper = std::string(scratch) + "/hold-back";
    {
        FILE* script = fopen(wrapper.c_str(), "w");
        ASSERT_NE(nullptr, script);
        fputs("#!/bin/sh\n"
              "echo $$ >&2\n"
              "if [ -n \"$QVTEST_AT_START\" ]; then\n"
              "  while kill -0 $PPID 2>/dev/null; do sleep 0.05; done\n"
              "fi\n"
              "exec $QVTEST_UNDER \"$@\"\n",
              script);
        fclose(script);
        chmod(wrapper.c_str(), 0755);
    }
    for (bool tool : {false, true}) {
        for (bool atStart : {true, false}) {
            std::string name = std::string(tool ? "quorvst-remote" : "client starter") +
                               (atStart ? " gone at start" : " gone later");
            FixtureLog log;
            std::vector<std::string> env = fixtureEnv("hang.block=1", log);
            if (atStart)
                env.push_back("QVTEST_AT_START=1");
            QuorvstChild child;
            _ClientStarter starter;
            if (tool) {
                env.push_back(std::string("QVTEST_UNDER=") + QUORVST_EMULATOR);
                std::vector<std::string> argv = {QUORVST_REMOTE_PATH,
                                                 "-T",
                                                 "2",
                                                 "-e",
                                                 wrapper,
                                                 "-p",
                                                 QUORVST_PROGRAM_PATH,
                                                 fixturePath(),
                                                 "ateg 64 44100",
                                                 "steg",
                                                 "aud 2 64"};
                if (QUORVST_EMULATOR[0])
                    argv.insert(argv.begin(), QUORVST_EMULATOR);
                ASSERT_EQ(1,
                          quorvstSpawn(&child, argv, env, QUORVST_PIPE_OUTPUT | QUORVST_PIPE_ERROR))
                    << name;
            } else {
                starter.argv = {wrapper};
                for (const std::string& arg :
                     programArgv({"-T", "2", "--fxinstance", fixturePath()}))
                    starter.argv.push_back(arg);
                starter.env = env;
                ASSERT_EQ(1, quorvstSpawnFunction(&child, _clientStarterProcess, &starter,
                                                  QUORVST_PIPE_OUTPUT | QUORVST_PIPE_ERROR))
                    << name;
            }
            pid_t service = (pid_t)atoi(_readLine(child.error).c_str());
            ASSERT_GT(service, 0) << name;
            if (!atStart) {
                // The service serves, hanging in the plug-in's first block.
                for (int i = 0; i < 600 && log.count("process 64") == 0; ++i)
                    usleep(50000);
                EXPECT_EQ(1, log.count("process 64")) << name;
            }
            kill(child.pid, SIGKILL);
            waitpid(child.pid, nullptr, 0);
            int status = 0;
            pid_t done = 0;
            std::string err;
            // Not a time limit on the service, only a guard so a hung service fails the test.
            for (int i = 0; i < 600 && done == 0; ++i) {
                struct pollfd ready = {child.error, POLLIN, 0};
                char buffer[256];
                ssize_t got =
                    poll(&ready, 1, 0) == 1 ? read(child.error, buffer, sizeof buffer) : -1;
                if (got > 0)
                    err.append(buffer, (size_t)got);
                if (reaper)
                    done = waitpid(service, &status, WNOHANG);
                else if (got == 0)
                    done = service;
                if (done == 0 && got <= 0)
                    usleep(50000);
            }
            if (done == 0) {
                kill(service, SIGKILL);
                if (reaper)
                    waitpid(service, &status, 0);
            }
            close(child.output);
            close(child.error);
            EXPECT_NE(0, done) << name << ": the service kept running after its starter died";
            if (atStart) {
                EXPECT_NE(std::string::npos, err.find("Exiting with code 13! ")) << name << err;
            }
            if (reaper && done) {
                ASSERT_TRUE(WIFEXITED(status)) << name;
                EXPECT_EQ(13, WEXITSTATUS(status)) << name;
            }
        }
    }
    if (reaper)
        prctl(PR_SET_CHILD_SUBREAPER, 0);
    unlink(wrapper.c_str());
    rmdir(scratch);
}

// A plug-in that catches a signal (no SA_RESTART) makes waits and writes return early: the
// service waits again, continues a write it had begun, and stays in step with its host.
TEST(ServeEnd, SignalCaughtByThePluginInterruptsNothing) {
    std::vector<std::string> argv = programArgv({"--fxinstance", fixturePath()});
    FixtureLog log;
    QuorvstRemote remote;
    ASSERT_EQ(1, quorvstRemoteStart(&remote, argv,
                                    fixtureEnv("params=1;value=0.5;ins=1;outs=1;signal.handler=" +
                                                   std::to_string(SIGUSR1),
                                               log)));
    auto signals = [&](int count) {
        for (int i = 0; i < count; ++i) {
            kill(remote.pid, SIGUSR1);
            usleep(10000);
        }
    };
    auto answer = [&](const std::string& expected) {
        std::string got(expected.size(), '\0');
        EXPECT_EQ(1, _readGuarded(&remote, &got[0], got.size()));
        EXPECT_EQ(expected, got);
    };
    std::string check = Wire().code("chck").bytes;
    ASSERT_EQ(1, quorvstRemoteWrite(&remote, check.data(), 4));
    answer(Wire().ok().bytes); // the handler is in place from here on

    // While a code is awaited, and inside an argument.
    signals(5);
    std::string get = Wire().code("get ").i32(0).bytes;
    ASSERT_EQ(1, quorvstRemoteWrite(&remote, get.data(), 6));
    signals(5);
    ASSERT_EQ(1, quorvstRemoteWrite(&remote, get.data() + 6, 2));
    answer(Wire().ok().f32(0.5f).bytes);

    // An answer far larger than the pipe, interrupted while the host does not read.
    const int frames = 1 << 18;
    std::vector<float> block((size_t)frames, 0.0f);
    std::string audio =
        Wire().code("ateg").i32(frames).i32(44100).code("aud ").i32(1).i32(frames).bytes;
    audio += Wire().floats(block.data(), frames).bytes;
    ASSERT_EQ(1, quorvstRemoteWrite(&remote, audio.data(), audio.size()));
    signals(30);
    answer(Wire().ok().ok().i32(frames).bytes);
    std::vector<float> processed((size_t)frames);
    EXPECT_EQ(1, _readGuarded(&remote, processed.data(), processed.size() * 4));
    ASSERT_EQ(1, quorvstRemoteWrite(&remote, check.data(), 4));
    answer(Wire().ok().bytes);
    EXPECT_EQ(0, quorvstRemoteFinish(&remote));
}

// However the pipe delivers the requests, split inside a value at any byte or several in one
// read, the answers are the same bytes.
TEST(ServeStream, RequestsSplitAtEveryByteOrJoined) {
    FixtureLog log;
    QuorvstRemote remote;
    startServe(&remote, "params=2;value=0.5;prog.0.name=First", log);
    const float block[] = {0.5f, -0.5f, 0.25f, -0.25f, 1.0f, -1.0f, 0.0f, 0.125f};
    ASSERT_EQ(Wire().ok().bytes,
              roundTrip(&remote, Wire().code("ateg").i32(4).i32(44100).bytes, 4));
    std::string requests = Wire()
                               .code("aud ")
                               .i32(2)
                               .i32(4)
                               .floats(block, 8)
                               .code("get ")
                               .i32(1)
                               .code("prgn")
                               .code("get ")
                               .i32(2)
                               .bytes;
    const size_t size = 8 + 32 + 8 + 4 + 4 + 5 + 4;
    std::string whole = roundTrip(&remote, requests, size);
    ASSERT_EQ(Wire().ok().i32(8).bytes, whole.substr(0, 8));
    ASSERT_EQ(Wire().ok().f32(0.5f).ok().str("First").fail().bytes, whole.substr(40));
    for (size_t split = 1; split < requests.size(); ++split) {
        ASSERT_EQ(1, quorvstRemoteWrite(&remote, requests.data(), split));
        usleep(1000); // most often the service has read the first part alone by now
        EXPECT_EQ(whole, roundTrip(&remote, requests.substr(split), size)) << "split at " << split;
    }
    std::string five;
    for (int i = 0; i < 5; ++i)
        five += requests;
    std::string answers;
    for (int i = 0; i < 5; ++i)
        answers += whole;
    EXPECT_EQ(answers, roundTrip(&remote, five, 5 * size));
    ASSERT_EQ(Wire().ok().bytes, roundTrip(&remote, Wire().code("exit").bytes, 4));
    EXPECT_EQ(0, quorvstRemoteFinish(&remote));
}

// A block is processed where it lies in the read-ahead when it arrived whole and aligned,
// else from a copy: the answers are the same, and the channel a mono plug-in has no output
// for carries the input either way.
TEST(ServeStream, BlocksUsedWhereTheyLieOrCopiedAnswerAlike) {
    FixtureLog log;
    QuorvstRemote remote;
    startServe(&remote, "params=1;ins=1;outs=1", log);
    ASSERT_EQ(Wire().ok().bytes,
              roundTrip(&remote, Wire().code("ateg").i32(64).i32(44100).bytes, 4));
    std::vector<float> block(2 * 64);
    for (size_t k = 0; k < block.size(); ++k)
        block[k] = (float)k / 128.0f - 0.5f;
    std::string aud = Wire().code("aud ").i32(2).i32(64).floats(block.data(), 128).bytes;
    const size_t size = 8 + 128 * 4;
    std::string whole = roundTrip(&remote, aud, size);
    ASSERT_EQ(size, whole.size());
    std::vector<float> out(128);
    memcpy(out.data(), whole.data() + 8, 128 * 4);
    for (size_t k = 1; k < out.size(); k += 2)
        ASSERT_EQ(block[k], out[k]) << "frame " << k / 2;

    // Behind a string of odd length the block lies misaligned in the read-ahead.
    std::string ssp = Wire().code("ssp ").i32(0).str("abc").bytes;
    std::string sspAnswer = roundTrip(&remote, ssp, 4);
    ASSERT_EQ(4u, sspAnswer.size());
    EXPECT_EQ(sspAnswer + whole, roundTrip(&remote, ssp + aud, 4 + size));
    // Split inside the block: the rest arrives in a read of its own.
    ASSERT_EQ(1, quorvstRemoteWrite(&remote, aud.data(), 100));
    usleep(1000);
    EXPECT_EQ(whole, roundTrip(&remote, aud.substr(100), size));
    ASSERT_EQ(Wire().ok().bytes, roundTrip(&remote, Wire().code("exit").bytes, 4));
    EXPECT_EQ(0, quorvstRemoteFinish(&remote));
}

// A caller that shares a file with the service finds the offset right behind "exit".
TEST(ServeStream, FileInputLeavesTheOffsetBehindExit) {
    char path[] = "/tmp/quorvst-serve-input-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_LE(0, fd);
    std::string input = Wire().code("chck").code("get ").i32(0).code("exit").bytes + "the rest";
    ASSERT_EQ((ssize_t)input.size(), write(fd, input.data(), input.size()));
    close(fd);
    std::string program = std::string(QUORVST_EMULATOR[0] ? QUORVST_EMULATOR " " : "") +
                          QUORVST_PROGRAM_PATH + " --fxinstance " + fixturePath();
    FixtureLog log;
    RunResult r = runCommand({"/bin/sh", "-c", "{ " + program + "; cat; } < " + path}, "",
                             fixtureEnv("params=1;value=0.5", log));
    unlink(path);
    EXPECT_EQ(Wire().ok().ok().f32(0.5f).ok().bytes + "the rest", r.out);
    EXPECT_EQ(0, r.status) << r.err;
}

// A request written whole costs the service one read (which is its wait) and one write, a
// gathered one for a large block: counted with strace on standard input and output (x86-64
// only; the emulator's own calls would count).
TEST(ServeStream, OneReadOneWritePerRoundTrip) {
    if (QUORVST_EMULATOR[0] || access("/usr/bin/strace", X_OK) != 0)
        GTEST_SKIP() << "needs strace and a native build";
    char trace[] = "/tmp/quorvst-serve-strace-XXXXXX";
    int fd = mkstemp(trace);
    ASSERT_LE(0, fd);
    close(fd);
    FixtureLog log;
    QuorvstRemote remote;
    startServe(&remote, "params=1;ins=2;outs=2", log,
               // LeakSanitizer cannot run under ptrace; the sanitizer build's service skips it.
               {"/usr/bin/env", "ASAN_OPTIONS=detect_leaks=0", "/usr/bin/strace", "-f", "-qq", "-e",
                "trace=read,write,writev,select,pselect6,poll,ppoll", "-o", trace});
    const int trips = 50;
    ASSERT_EQ(Wire().ok().bytes,
              roundTrip(&remote, Wire().code("ateg").i32(4096).i32(44100).bytes, 4));
    for (int frames : {512, 4096}) {
        std::vector<float> block((size_t)2 * frames, 0.25f);
        std::string aud =
            Wire().code("aud ").i32(2).i32(frames).floats(block.data(), 2 * frames).bytes;
        for (int i = 0; i < trips; ++i)
            ASSERT_EQ(8 + 8u * frames, roundTrip(&remote, aud, 8 + 8 * frames).size());
    }
    ASSERT_EQ(Wire().ok().bytes, roundTrip(&remote, Wire().code("exit").bytes, 4));
    EXPECT_EQ(0, quorvstRemoteFinish(&remote));
    int waits = 0, reads = 0, writes = 0, gathered = 0;
    std::istringstream lines(readFile(trace));
    for (std::string line; std::getline(lines, line);) {
        size_t call = line.find_first_not_of("0123456789 ");
        std::string rest = call == std::string::npos ? "" : line.substr(call);
        waits += rest.rfind("select(", 0) == 0 || rest.rfind("pselect6(", 0) == 0 ||
                 rest.rfind("poll(", 0) == 0 || rest.rfind("ppoll(", 0) == 0;
        reads += rest.rfind("read(0,", 0) == 0;
        writes += rest.rfind("write(1,", 0) == 0;
        gathered += rest.rfind("writev(1,", 0) == 0;
    }
    unlink(trace);
    // "ateg" and "exit" are round trips as well; no wait comes in front of a read.
    EXPECT_EQ(0, waits);
    EXPECT_EQ(2 * trips + 2, reads);
    EXPECT_EQ(trips + 2, writes);
    EXPECT_EQ(trips, gathered);
}
