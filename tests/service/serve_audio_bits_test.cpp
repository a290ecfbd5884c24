// The serve action's "aud " blocks keep every bit of every sample in both programs:
// signalling NaNs, subnormals and negative zero come back as they were sent.
#include "testkit.h"
#include "wire.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(ServeAudioBits, SamplesPassBitForBit) {
    const uint32_t patterns[] = {0x7F800001u, 0xFF800001u, 0x7FA00000u, 0x7FC00001u,
                                 0x00000001u, 0x80000000u, 0x7F800000u, 0x3F800000u};
    const int frames = 4, channels = 2;
    float block[frames * channels];
    memcpy(block, patterns, sizeof block);
    FixtureLog log;
    RunResult r = runQuorvst({"--fxinstance", fixturePath()},
                             Wire()
                                 .code("ateg")
                                 .i32(frames)
                                 .i32(48000)
                                 .code("aud ")
                                 .i32(channels)
                                 .i32(frames)
                                 .floats(block, frames * channels)
                                 .bytes,
                             fixtureEnv("audio=bits", log));
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(Wire().ok().ok().floats(block, frames * channels).bytes, r.out);
}
