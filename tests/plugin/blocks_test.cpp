// Copies between interleaved frames and channel blocks: every channel count the fast paths
// take apart (pairs, groups of four, the rest) and frame counts around their steps, with
// bit patterns no float arithmetic would leave unchanged.
#include "plugin/plugin.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// A distinct pattern per sample, signalling NaNs and denormals among them.
uint32_t pattern(int frame, int channel) {
    static const uint32_t specials[] = {0x7f800001u, 0xff800123u, 0x00000001u, 0x80000000u};
    uint32_t n = (uint32_t)(frame * 64 + channel);
    return n % 5 == 0 ? specials[n / 5 % 4] : 0x3f800000u + n;
}

struct Shape {
    int channels;
    int count;
};

TEST(Blocks, CopyEachSampleBitForBitWhateverTheShape) {
    const Shape shapes[] = {{1, 1}, {2, 1}, {2, 2}, {3, 3}, {4, 4},   {5, 5}, {6, 4},
                            {8, 8}, {8, 5}, {8, 2}, {9, 8}, {12, 12}, {16, 7}};
    for (const Shape& shape : shapes)
        for (int frames : {0, 1, 3, 4, 5, 7, 8, 64, 67}) {
            SCOPED_TRACE(testing::Message() << shape.channels << " channels, " << shape.count
                                            << " taken, " << frames << " frames");
            std::vector<uint32_t> interleaved((size_t)shape.channels * frames);
            for (int f = 0; f < frames; ++f)
                for (int c = 0; c < shape.channels; ++c)
                    interleaved[(size_t)f * shape.channels + c] = pattern(f, c);
            float** blocks = QUORVST_AllocateBlocks(shape.count, frames);
            ASSERT_NE(blocks, nullptr);
            QUORVST_Deinterleave(blocks, shape.count, (const float*)interleaved.data(),
                                 shape.channels, frames);
            for (int c = 0; c < shape.count; ++c)
                for (int f = 0; f < frames; ++f) {
                    uint32_t got;
                    memcpy(&got, &blocks[c][f], sizeof got);
                    ASSERT_EQ(got, pattern(f, c)) << "channel " << c << " frame " << f;
                }

            // Back into frames whose untaken channels hold a marker that must stay.
            std::vector<uint32_t> out(interleaved.size(), 0xdeadbeefu);
            QUORVST_Interleave((float*)out.data(), blocks, shape.count, shape.channels, frames);
            for (int f = 0; f < frames; ++f)
                for (int c = 0; c < shape.channels; ++c)
                    ASSERT_EQ(out[(size_t)f * shape.channels + c],
                              c < shape.count ? pattern(f, c) : 0xdeadbeefu)
                        << "channel " << c << " frame " << f;
            QUORVST_FreeBlocks(blocks, shape.count);
        }
}

} // namespace
