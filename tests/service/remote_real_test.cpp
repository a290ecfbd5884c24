// Real Debian plug-ins driven through the serve action by the protocol client: every
// parameter read, set and displayed, every program chosen, an engine cycle with audio.
#include "client/client.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <cstdlib>

namespace {

// Runs a service process with an installed plug-in loaded and talks to it in text commands through
// quorvstRemoteStart, quorvstRemoteCommand and quorvstRemoteFinish. A session must go in order:
// the counts are asked for first because the loops run up to them, and the audio blocks need the
// engine set up and started before them. The second test mixes refused requests with good ones and
// compares answers to show that the stream has not slipped. A plug-in that is not installed skips
// its test instead of failing it.
class RemoteReal : public ::testing::TestWithParam<const char*> {};

// The integer after "OK " of an answer.
int count(const std::string& answer) {
    // Steps over the three characters of "OK ", so "OK 12" gives 12. The answer must be at least
    // that long, so callers assert success first.
    return atoi(answer.c_str() + 3);
}

} // namespace

TEST_P(RemoteReal, FullSession) {
    std::string path = realPluginRoot() + "/usr/lib/vst/" + GetParam();
    struct stat info;
    if (stat(path.c_str(), &info) != 0)
        GTEST_SKIP() << path << " is not installed";
    std::vector<std::string> argv = programArgv({"--fxinstance", path});
    QuorvstRemote remote;
    ASSERT_EQ(1, quorvstRemoteStart(&remote, argv, realPluginEnv()));

    std::string answer;
    // A failure is recorded here and returned as a bool, since gtest's ASSERT macros cannot be
    // used in a function that returns a value; the caller's ASSERT_TRUE then ends the test.
    auto ok = [&](const std::string& command) {
        int result = quorvstRemoteCommand(&remote, command, &answer);
        EXPECT_EQ(1, result) << command << " -> " << answer;
        return result == 1;
    };
    ASSERT_TRUE(ok("npar"));
    int params = count(answer);
    EXPECT_GT(params, 0);
    for (int i = 0; i < params; ++i) {
        std::string index = std::to_string(i);
        ASSERT_TRUE(ok("get " + index));
        ASSERT_TRUE(ok("set " + index + " 0.5"));
        ASSERT_TRUE(ok("dspl " + index));
        ASSERT_TRUE(ok("dspv " + index + " 0.25"));
    }
    // Valid indices end at params - 1, so this one is just past the end: it must be refused with
    // 0, and the session must go on.
    ASSERT_EQ(0, quorvstRemoteCommand(&remote, "get " + std::to_string(params), &answer));
    ASSERT_TRUE(ok("gets"));
    ASSERT_TRUE(ok("nprg"));
    int programs = count(answer);
    for (int p = 0; p < programs; ++p) {
        ASSERT_TRUE(ok("sprg " + std::to_string(p)));
        ASSERT_TRUE(ok("gprg"));
        EXPECT_EQ("OK " + std::to_string(p), answer);
        ASSERT_TRUE(ok("prgn"));
    }
    ASSERT_TRUE(ok("ateg 512 48000"));
    ASSERT_TRUE(ok("steg"));
    for (int block = 0; block < 100; ++block) {
        std::vector<float> values;
        ASSERT_EQ(1, quorvstRemoteCommand(&remote, "aud 2 512", &answer, &values)) << answer;
        // Two channels of 512 frames make 1024 samples.
        ASSERT_EQ(1024u, values.size());
        for (float v : values)
            ASSERT_TRUE(std::isfinite(v)) << "block " << block;
    }
    ASSERT_TRUE(ok("speg"));
    ASSERT_TRUE(ok("dteg"));
    ASSERT_TRUE(ok("exit"));
    EXPECT_EQ(0, quorvstRemoteFinish(&remote));
}

INSTANTIATE_TEST_SUITE_P(Dpf, RemoteReal,
                         ::testing::Values("3BandEQ-vst.so", "PingPongPan-vst.so",
                                           "MaGigaverb-vst.so"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             std::string name = info.param;
                             // gtest allows only letters, digits and underscores in a test name,
                             // so the dash and what follows are cut: "3BandEQ-vst.so" becomes
                             // "3BandEQ".
                             return name.substr(0, name.find('-'));
                         });

// Requests the service refuses (a vector of the wrong length, a text too long) leave the
// stream in step: the commands after them are served as sent.
TEST(RemoteRealRefused, StreamStaysInStep) {
    std::string path = realPluginRoot() + "/usr/lib/vst/3BandEQ-vst.so";
    struct stat info;
    if (stat(path.c_str(), &info) != 0)
        GTEST_SKIP() << path << " is not installed";
    std::vector<std::string> argv = programArgv({"--fxinstance", path});
    QuorvstRemote remote;
    ASSERT_EQ(1, quorvstRemoteStart(&remote, argv, realPluginEnv()));
    std::string answer;
    ASSERT_EQ(1, quorvstRemoteCommand(&remote, "npar", &answer));
    // Kept as a copy because every later command overwrites answer.
    std::string params = answer;
    for (const std::string& refused :
         {std::string("sets 0.1 0.2 0.3"), "ssp 0 " + std::string(300, '5'), std::string("sets")}) {
        EXPECT_EQ(0, quorvstRemoteCommand(&remote, refused, &answer)) << refused;
        EXPECT_EQ(1, quorvstRemoteCommand(&remote, "npar", &answer)) << refused;
        EXPECT_EQ(params, answer) << refused;
    }
    EXPECT_EQ(1, quorvstRemoteCommand(&remote, "exit", &answer));
    EXPECT_EQ(0, quorvstRemoteFinish(&remote));
}
