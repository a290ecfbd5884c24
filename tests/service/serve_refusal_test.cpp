// The serve action on plug-ins the front end would refuse: one that cannot be called ends
// the service with 14 before effOpen, one without its parameter calls answers "FAIL" to the
// commands that need them and serves the rest.
#include "testkit.h"
#include "wire.h"

#include <gtest/gtest.h>

namespace {

// Feeds a prepared byte stream to the service over a test plug-in whose config string takes away a
// part the service needs, then checks the exit status, the bytes answered and the plug-in's own
// log of calls. The log is what shows that a refusal came before the plug-in was called.
RunResult serveRefused(const std::string& input, const std::string& config, const FixtureLog& log) {
    return runQuorvst({"--fxinstance", fixturePath()}, input, fixtureEnv(config, log));
}

} // namespace

TEST(ServeRefusal, AnEffectThatCannotBeCalledEndsTheServiceWith14) {
    for (const char* config : {"null=1", "magic=0", "magic=0x50747356", "nodispatcher=1"}) {
        FixtureLog log;
        RunResult r = serveRefused(Wire().code("npar").code("exit").bytes, config, log);
        EXPECT_EQ(14, r.status) << config << r.err;
        EXPECT_EQ(0, r.signal) << config;
        EXPECT_EQ("", r.out) << config;
        EXPECT_EQ("entry\n", log.text()) << config << ": never opened";
    }
}

TEST(ServeRefusal, MissingParameterCallsAnswerFail) {
    // The refused commands carry their operands too; these have to be consumed, or the next code
    // would be read from the wrong place.
    const std::string request = Wire()
                                    .code("get ")
                                    .i32(0)
                                    .code("set ")
                                    .i32(0)
                                    .f32(0.5f)
                                    .code("gets")
                                    .code("dspv")
                                    .i32(0)
                                    .f32(0.5f)
                                    .code("dspl")
                                    .i32(0)
                                    .code("npar")
                                    .code("exit")
                                    .bytes;
    // Four refusals answer get, set, gets and dspv; then dspl gives the text "0", npar gives 2 and
    // exit gives a bare OK.
    const std::string answer =
        Wire().fail().fail().fail().fail().ok().str("0").ok().i32(2).ok().bytes;
    // One missing call is enough to refuse all four: "get " fails even when only the setter is
    // absent.
    for (const char* config : {"params=2;nogetparameter=1", "params=2;nosetparameter=1",
                               "params=2;nogetparameter=1;nosetparameter=1"}) {
        FixtureLog log;
        RunResult r = serveRefused(request, config, log);
        EXPECT_EQ(0, r.status) << config << r.err;
        EXPECT_EQ(0, r.signal) << config;
        EXPECT_EQ(answer, r.out) << config;
        // Zero calls in the log also covers the getter or setter that the plug-in still has.
        EXPECT_EQ(0, log.countStartingWith("get ") + log.countStartingWith("set ")) << config;
    }
}
