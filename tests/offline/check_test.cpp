// The check action on the fixture: one pass compared whole, programs in order, the
// parameter limit, refusals, and the trace lines.
#include "base/base.h"
#include "offline/offline.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Log of one pass without parameters: block size 1024 (op=11), sample rate 44100 (op=10), mains on
// (op=12), start of processing (op=71), three blocks, stop (op=72), mains off. The tests compare
// it as text, so another order or number of blocks fails them.
const char* const _pass = "op=11 index=0 value=1024 opt=0\n"
                          "op=10 index=0 value=0 opt=44100\n"
                          "op=12 index=0 value=1 opt=0\n"
                          "op=71 index=0 value=0 opt=0\n"
                          "process 1024\n"
                          "process 1024\n"
                          "process 1024\n"
                          "op=72 index=0 value=0 opt=0\n"
                          "op=12 index=0 value=0 opt=0\n";

} // namespace

TEST(Check, OnePassComparedWhole) {
    FixtureLog log;
    RunResult r = runQuorvst({"-c", fixturePath()}, "",
                             fixtureEnv("params=2;param.0.value=0.25;param.1.value=0.75", log));
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("", r.out);
    // The category (op=35) is asked before the plug-in is opened (op=0). Both parameters are read
    // before the first one is written, and the writes come before the pass.
    EXPECT_EQ(std::string("entry\n"
                          "op=35 index=0 value=0 opt=0\n"
                          "op=0 index=0 value=0 opt=0\n"
                          "get 0\n"
                          "get 1\n"
                          "set 0 0.25\n"
                          "set 1 0.75\n") +
                  _pass + "op=1 index=0 value=0 opt=0\n",
              log.text());
}

TEST(Check, NoParametersAndNoProgramsIsOnePass) {
    // A negative count must act like zero: no get or set line and a single pass.
    for (const char* config : {"params=0", "params=-3"}) {
        FixtureLog log;
        RunResult r = runQuorvst({"-c", "-s", "48000", fixturePath()}, "", fixtureEnv(config, log));
        EXPECT_EQ(0, r.status) << config << r.err;
        std::string pass = _pass;
        // The 9 characters of "opt=44100" are swapped in a copy, so _pass stays as it is for the
        // other tests. If _pass lost that text, find would return npos and replace would throw.
        pass.replace(pass.find("opt=44100"), 9, "opt=48000");
        EXPECT_EQ("entry\nop=35 index=0 value=0 opt=0\nop=0 index=0 value=0 opt=0\n" + pass +
                      "op=1 index=0 value=0 opt=0\n",
                  log.text())
            << config;
    }
}

// Three programs: selected 0, 1, 2 in order, each pass sets that program's values, and
// nothing selects another program before the plug-in is closed.
TEST(Check, ProgramsInOrderAndLeftOnTheLast) {
    FixtureLog log;
    RunResult r = runQuorvst({"-c", "-T", "1", fixturePath()}, "",
                             fixtureEnv("params=1;progs=3;value=0.5;prog.0.values=0.125;"
                                        "prog.1.values=0.25;prog.2.values=0.375",
                                        log),
                             120000);
    EXPECT_EQ(0, r.status) << r.err;
    // Three programs give four passes, because the pass with the default parameters comes first.
    EXPECT_EQ("Preparing to check effect ... OK\n"
              "Checking effect with default params ... OK\n"
              "Checking effect with params from program 0 ... OK\n"
              "Checking effect with params from program 1 ... OK\n"
              "Checking effect with params from program 2 ... OK\n",
              r.err);
    EXPECT_EQ("op=2 index=0 value=0 opt=0\n"
              "op=2 index=0 value=1 opt=0\n"
              "op=2 index=0 value=2 opt=0\n",
              log.startingWith({"op=2 "}));
    // The default pass writes 0.5, then each program pass writes its own value. All four are exact
    // binary fractions, so their text has no rounding in it.
    EXPECT_EQ("set 0 0.5\nset 0 0.125\nset 0 0.25\nset 0 0.375\n", log.startingWith({"set "}));
    std::vector<std::string> lines = log.lines();
    // Stops here on a short log, where size() - 2 would wrap around.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ("op=12 index=0 value=0 opt=0", lines[lines.size() - 2]);
    EXPECT_EQ("op=1 index=0 value=0 opt=0", lines.back());
}

TEST(Check, EngineTraceLinesInsideEachPass) {
    RunResult r = runQuorvst({"-c", "-T", "17", fixturePath()}, "", {"QVFIX=progs=2"});
    EXPECT_EQ(0, r.status) << r.err;
    // The pass prints its opening text without a line end, so the engine lines follow on the same
    // line and the closing OK stands on a line of its own.
    const std::string engine = "Starting effect engine ... OK\nStoping effect engine ... OK\n";
    EXPECT_EQ("Preparing to check effect ... OK\n"
              "Checking effect with default params ... " +
                  engine + "OK\nChecking effect with params from program 0 ... " + engine +
                  "OK\nChecking effect with params from program 1 ... " + engine + "OK\n",
              r.err);
}

TEST(Check, ParameterLimit) {
    // The limit case runs without a call log: 16384 reads and writes are logged slowly.
    RunResult at = runQuorvst({"-c", "-T", "3", fixturePath()}, "", {"QVFIX=params=16384"});
    EXPECT_EQ(0, at.status) << at.err;
    FixtureLog log;
    RunResult over =
        runQuorvst({"-c", "-T", "3", fixturePath()}, "", fixtureEnv("params=16385", log));
    EXPECT_EQ(16, over.status);
    // Preparation still reports OK at 16385 parameters; the refusal comes after it, but before the
    // first parameter is read or a block size is set.
    EXPECT_EQ("Preparing to check effect ... OK\nExiting with code 16! \n", over.err);
    EXPECT_TRUE(log.countStartingWith("get") == 0);
    EXPECT_TRUE(log.countStartingWith("op=11 ") == 0);
}

TEST(Check, SynthOrNoReplacingIsRefusedBeforeAnyCall) {
    // 0x100 is the synth flag and 0x10 the replacing flag, so 0x110 shows that being a synth is
    // enough for a refusal, and 0 that lacking replacing is.
    for (const char* flags : {"flags=0x110", "flags=0", "flags=0x100", "noprocess=1"}) {
        FixtureLog log;
        RunResult r = runQuorvst({"-c", "-T", "1", fixturePath()}, "",
                                 fixtureEnv(std::string(flags) + ";params=2;progs=2", log));
        EXPECT_EQ(7, r.status) << flags;
        EXPECT_EQ("Preparing to check effect ... FAIL\nReason: Unsupported Plugin\n", r.err)
            << flags;
        // Compared whole, so a refused plug-in gets no call after op=0.
        EXPECT_EQ("entry\nop=35 index=0 value=0 opt=0\nop=0 index=0 value=0 opt=0\n", log.text())
            << flags;
    }
}

TEST(Check, MissingEffectOrWrongMagicIsInvalid) {
    // This test calls the check in its own process, so the trace level is a global shared with
    // later tests and has to be put back.
    int32_t trace = QUORVST_TraceLevel;
    QUORVST_TraceLevel = 0;
    EXPECT_EQ(RESULT_INVALID_PLUGIN, QUORVST_CheckPlugin(nullptr, 44100));
    AEffect effect = {};
    effect.magic = 0x12345678;
    // With the replacing flag set, the wrong magic is what is left to refuse.
    effect.flags = effFlagsCanReplacing;
    EXPECT_EQ(RESULT_INVALID_PLUGIN, QUORVST_CheckPlugin(&effect, 44100));
    // Reached even after a failed check above, because EXPECT does not leave the function as
    // ASSERT would.
    QUORVST_TraceLevel = trace;
}

TEST(Check, ShellPlugInSkipsTheCheck) {
    FixtureLog log;
    // Category 10 is the VST 2 shell category. The run succeeds, yet no block size is set, so no
    // pass has begun.
    RunResult r = runQuorvst({"-c", fixturePath()}, "", fixtureEnv("category=10", log));
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_TRUE(log.countStartingWith("op=11 ") == 0);
}
