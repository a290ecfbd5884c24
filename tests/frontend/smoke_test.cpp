// First end-to-end check of the kit: the program loads and opens the fixture.
#include "testkit.h"

#include <gtest/gtest.h>

TEST(Smoke, HandleActionOpensAndStops) {
    FixtureLog log;
    RunResult r = runQuorvst({"-e", "0", fixturePath()}, "", fixtureEnv("", log));
    EXPECT_EQ(8, r.status) << r.err;
    EXPECT_EQ("entry\nop=35 index=0 value=0 opt=0\nop=0 index=0 value=0 opt=0\n", log.text());
}
