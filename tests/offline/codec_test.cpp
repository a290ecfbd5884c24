// Sample stream codec: conversion tables in both directions, bit-exact float streams,
// partial frames, interrupted and failing reads, and a scratch area that is not on the stack.
#include "offline/offline.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

// A stream holding bytes, rewound for reading.
FILE* streamOf(const std::string& bytes) {
    // The temporary file vanishes when the caller closes the stream.
    FILE* stream = tmpfile();
    fwrite(bytes.data(), 1, bytes.size(), stream);
    // A stream open for both directions needs repositioning between a write and a read; this also
    // puts the reader at the first byte.
    rewind(stream);
    return stream;
}

// Reads from the start whatever the position was, and leaves the stream open at its end for the
// caller to close.
std::string contentsOf(FILE* stream) {
    fflush(stream);
    rewind(stream);
    std::string out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, stream)) > 0)
        out.append(buffer, n);
    return out;
}

template <typename T> std::string bytesOf(const std::vector<T>& values) {
    return std::string((const char*)values.data(), values.size() * sizeof(T));
}

// Comparing bits tells -0.0 from 0.0 and lets a NaN equal itself, which comparing floats does not.
// memcpy avoids reading the float through a pointer of another type.
uint32_t bitsOf(float value) {
    uint32_t bits;
    memcpy(&bits, &value, sizeof bits);
    return bits;
}

float floatOf(uint32_t bits) {
    float value;
    memcpy(&value, &bits, sizeof value);
    return value;
}

// Format 2 is the 16-bit one. With one channel a frame is one sample, so the frame count is the
// vector's size.
std::vector<int16_t> writeS16(std::vector<float> samples) {
    FILE* stream = tmpfile();
    int frames = (int)samples.size();
    EXPECT_EQ(frames, QUORVST_WriteBuffer(stream, 2, samples.data(), 1, frames));
    std::string bytes = contentsOf(stream);
    fclose(stream);
    std::vector<int16_t> out(bytes.size() / 2);
    memcpy(out.data(), bytes.data(), out.size() * 2);
    return out;
}

} // namespace

TEST(Codec, S16ReadsAsSampleTimesTwoToTheMinus15) {
    const std::vector<int16_t> in = {-32768, 32767, 1, -1, 0, 16384, -16384, 12345};
    const std::vector<float> expected = {
        -1.0f, 0.999969482421875f, 0.000030517578125f, -0.000030517578125f, 0.0f, 0.5f,
        -0.5f, 12345.0f / 32768.0f};
    FILE* stream = streamOf(bytesOf(in));
    // 99 lies outside the range of converted samples, so one that was never written would show.
    std::vector<float> out(in.size(), 99.0f);
    // Eight samples in two channels make 4 frames; the stream ends long before the 1024 asked for.
    ASSERT_EQ(4, QUORVST_ReadBuffer(stream, 2, out.data(), 2, 1024));
    fclose(stream);
    for (size_t i = 0; i < in.size(); ++i)
        EXPECT_EQ(bitsOf(expected[i]), bitsOf(out[i])) << "sample " << in[i];
}

TEST(Codec, S16WriteClampsAndTruncatesTowardZero) {
    const float inf = std::numeric_limits<float>::infinity();
    // Scaled by 32768, 0.00004 is about 1.31 and gives 1, while 0.0000305 is about 0.9994 and
    // gives 0. -0.99999 is about -32767.67 and gives -32767, where rounding would give -32768. NaN
    // has to become 0 by a rule of its own, since converting it to an integer is undefined in C++.
    const std::vector<float> in = {1.0f,       1.5f,       -1.0f,
                                   -2.0f,      0.5f,       -0.5f,
                                   0.00004f,   -0.00004f,  NAN,
                                   inf,        -inf,       0.999969482421875f,
                                   0.99998f,   -0.0f,      floatOf(0x3F7FFE01),
                                   -0.99999f,  1e30f,      -1e30f,
                                   0.0000305f, -0.0000305f};
    const std::vector<int16_t> expected = {32767, 32767,  -32768, -32768, 16384, -16384, 1,
                                           -1,    0,      32767,  -32768, 32767, 32767,  0,
                                           32767, -32767, 32767,  -32768, 0,     0};
    std::vector<float> samples = in;
    EXPECT_EQ(expected, writeS16(samples));
    // The engine's block is left as it was.
    for (size_t i = 0; i < in.size(); ++i)
        EXPECT_EQ(bitsOf(in[i]), bitsOf(samples[i]));
}

TEST(Codec, S16RoundTripOfEverySample) {
    std::vector<int16_t> all(65536);
    // Covers each 16-bit value once. The trip is exact because a float's 24-bit significand holds
    // any 16-bit sample divided by 32768.
    for (int i = 0; i < 65536; ++i)
        all[i] = (int16_t)(i - 32768);
    FILE* stream = streamOf(bytesOf(all));
    std::vector<float> samples(all.size());
    ASSERT_EQ(32768, QUORVST_ReadBuffer(stream, 2, samples.data(), 2, 32768));
    fclose(stream);
    FILE* out = tmpfile();
    ASSERT_EQ(32768, QUORVST_WriteBuffer(out, 2, samples.data(), 2, 32768));
    EXPECT_TRUE(contentsOf(out) == bytesOf(all));
    fclose(out);
}

TEST(Codec, FloatPassesEveryBitPatternBothWays) {
    // Holds both zeros, infinities, subnormals and NaNs. 0x7F800001 and 0xFFBFFFFF are signalling
    // NaNs, which an x87 load turns into quiet ones, so samples must be moved as bytes and not as
    // float values.
    const std::vector<uint32_t> patterns = {0x00000000, 0x80000000, 0x3F800000, 0xBF800000,
                                            0x40000000, 0x7F800000, 0xFF800000, 0x7FC00000,
                                            0x7F800001, 0xFFBFFFFF, 0x00000001, 0x807FFFFF,
                                            0x7F7FFFFF, 0x12345678, 0xDEADBEEF, 0x3F7FFE01};
    FILE* stream = streamOf(bytesOf(patterns));
    std::vector<float> samples(patterns.size());
    ASSERT_EQ(4, QUORVST_ReadBuffer(stream, 1, samples.data(), 4, 1024));
    fclose(stream);
    // memcmp, because a NaN is unequal to itself as a float.
    EXPECT_EQ(0, memcmp(patterns.data(), samples.data(), patterns.size() * 4));
    FILE* out = tmpfile();
    ASSERT_EQ(4, QUORVST_WriteBuffer(out, 1, samples.data(), 4, 4));
    EXPECT_TRUE(contentsOf(out) == bytesOf(patterns));
    fclose(out);
}

TEST(Codec, TrailingPartialFrameIsConsumedAndDropped) {
    struct Case {
        int format;
        size_t bytes;
        int frames;
    };
    // Two channels: 8-byte float frames, 4-byte 16-bit frames.
    for (Case c : {Case{1, 20, 2}, Case{1, 7, 0}, Case{2, 10, 2}, Case{2, 3, 0}}) {
        std::string input(c.bytes, '\x01');
        FILE* stream = streamOf(input);
        std::vector<float> samples(2 * 1024);
        EXPECT_EQ(c.frames, QUORVST_ReadBuffer(stream, c.format, samples.data(), 2, 1024))
            << "format " << c.format << ", " << c.bytes << " bytes";
        // The tail is taken from the stream too: 20 bytes give two 8-byte frames, and the 4 left
        // over are read and dropped. The next read therefore returns 0 instead of starting inside
        // a frame.
        EXPECT_EQ((long)c.bytes, ftell(stream));
        EXPECT_EQ(0, QUORVST_ReadBuffer(stream, c.format, samples.data(), 2, 1024));
        fclose(stream);
    }
}

namespace {

// A stream that hands out its bytes a few at a time, is interrupted by a signal once,
// and can fail with an I/O error after a given number of bytes.
struct Trickle {
    std::string bytes;
    size_t position = 0;
    // Less than a 4-byte float or a 16-bit stereo frame, so reads end in the middle of samples and
    // frames.
    size_t chunk = 3;
    // SIZE_MAX means no interruption; trickleRead sets it back to that once it has fired.
    size_t interruptAt = SIZE_MAX;
    // Unlike interruptAt this is not reset, so each further read fails as well.
    size_t failAt = SIZE_MAX;
};

ssize_t trickleRead(void* cookie, char* buffer, size_t size) {
    Trickle* t = (Trickle*)cookie;
    // Compared with >= because a read of 3 bytes can step over the exact offset: with interruptAt
    // 13, the position can go from 12 to 15.
    if (t->position >= t->interruptAt) {
        t->interruptAt = SIZE_MAX;
        errno = EINTR;
        return -1;
    }
    if (t->position >= t->failAt) {
        errno = EIO;
        return -1;
    }
    // Once all bytes are handed out this is 0, which stdio takes as end of file.
    size_t n = std::min({size, t->chunk, t->bytes.size() - t->position});
    // Cuts the last good read so that exactly failAt bytes arrive: with 10 and chunks of 3, that
    // is 3, 3, 3 and 1.
    if (t->failAt != SIZE_MAX)
        n = std::min(n, t->failAt - t->position);
    memcpy(buffer, t->bytes.data() + t->position, n);
    t->position += n;
    return (ssize_t)n;
}

FILE* trickleStream(Trickle* t) {
    // There is no close function, so the Trickle stays the caller's and must outlive the stream.
    cookie_io_functions_t io = {trickleRead, nullptr, nullptr, nullptr};
    FILE* stream = fopencookie(t, "r", io);
    // Without a buffer, the short reads and errors reach the codec's reads directly. It must be
    // set before the first read.
    setvbuf(stream, nullptr, _IONBF, 0);
    return stream;
}

} // namespace

TEST(Codec, InterruptedReadKeepsFramesWholeAndAligned) {
    std::vector<float> values(2 * 50);
    for (size_t i = 0; i < values.size(); ++i)
        values[i] = (float)i;
    Trickle t;
    t.bytes = bytesOf(values);
    t.interruptAt = 13; // inside the second frame
    FILE* stream = trickleStream(&t);
    std::vector<float> out(2 * 1024);
    // 100 floats in two channels are 50 frames. The codec has to go on from the byte where the
    // signal struck; dropping or repeating the part already read would shift every later sample.
    ASSERT_EQ(50, QUORVST_ReadBuffer(stream, 1, out.data(), 2, 1024));
    fclose(stream);
    for (size_t i = 0; i < values.size(); ++i)
        EXPECT_EQ(values[i], out[i]);
}

TEST(Codec, ReadErrorKeepsTheWholeFramesBeforeIt) {
    std::vector<int16_t> values = {1, 2, 3, 4, 5, 6, 7, 8};
    Trickle t;
    t.bytes = bytesOf(values);
    t.failAt = 10; // two whole stereo frames and half of the third
    FILE* stream = trickleStream(&t);
    std::vector<float> out(2 * 1024, 99.0f);
    // An I/O error shows only as a short count: 10 bytes hold two 4-byte frames, and the 2 bytes
    // of the third are not returned.
    ASSERT_EQ(2, QUORVST_ReadBuffer(stream, 2, out.data(), 2, 1024));
    fclose(stream);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ((float)(i + 1) / 32768.0f, out[i]);
}

namespace {

// Carries the arguments into the thread and the frame count back out; the test reads frames only
// after the join.
struct WideRead {
    FILE* stream;
    std::vector<float>* samples;
    int frames;
};

void* wideRead(void* arg) {
    WideRead* w = (WideRead*)arg;
    w->frames = QUORVST_ReadBuffer(w->stream, 2, w->samples->data(), QUORVST_MAX_CHANNELS,
                                   QUORVST_BLOCK_FRAMES);
    return nullptr;
}

} // namespace

// A block of the widest stream would need 2 MB of 16-bit scratch: it must not be taken
// from a thread stack of 256 KB.
TEST(Codec, WideS16BlockNeedsNoLargeStack) {
    const size_t samples = (size_t)QUORVST_MAX_CHANNELS * QUORVST_BLOCK_FRAMES;
    std::vector<int16_t> in(samples);
    // The cast keeps the low 16 bits, so the values run through the sample range again and again.
    for (size_t i = 0; i < samples; ++i)
        in[i] = (int16_t)(i * 7);
    FILE* stream = streamOf(bytesOf(in));
    std::vector<float> out(samples);
    // -1 is no frame count, so a thread that never stored its result would be noticed.
    WideRead w = {stream, &out, -1};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // The size counts only for threads created with this attribute afterwards.
    pthread_attr_setstacksize(&attr, 256 * 1024);
    pthread_t thread;
    ASSERT_EQ(0, pthread_create(&thread, &attr, wideRead, &w));
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    fclose(stream);
    ASSERT_EQ(QUORVST_BLOCK_FRAMES, w.frames);
    // The last sample shows that the conversion reached the end of the block.
    EXPECT_EQ((float)in[samples - 1] / 32768.0f, out[samples - 1]);
    // Called after the join, when the reading thread is done with the codec.
    QUORVST_ReleaseCodec();
}
