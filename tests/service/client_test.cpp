// Protocol client: texts that are not commands are refused before anything is sent.
#include "client/client.h"

#include <gtest/gtest.h>

TEST(RemoteText, ArgumentsOutsideTheirRangeAreNoCommand) {
    QuorvstRemote remote; // no service: a request that got this far would fail to be written
    for (const char* text : {"get 1e20", "sprg -3e9", "ateg 1e10 44100", "aud 1e12 0", "aud 2 1e10",
                             "get", "set 0", "chck now", "what 1"}) {
        std::string answer;
        EXPECT_EQ(-1, quorvstRemoteCommand(&remote, text, &answer)) << text << ": " << answer;
    }
}
