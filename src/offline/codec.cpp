// Sample stream codec: raw interleaved 32-bit float or 16-bit integer frames on a stream,
// interleaved 32-bit floats in memory.
#include "offline/offline.h"

#include "base/base.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

// 32767 / 32768, the float 0x3F7FFE00: 1.0 must map to 32767, not overflow to -32768.
static const float _S16_UPPER = 0.999969482421875f;
static const double _S16_SCALE_IN = 0.000030517578125;
static const float _S16_SCALE_OUT = 32768.0f;

// The 16-bit scratch lives on the heap: one block of many channels would not fit on the
// stack. It is allocated once for the largest block seen and reused afterwards.
static int16_t* _scratch = nullptr;
static size_t _scratchSamples = 0;

static int16_t* _scratchFor(size_t samples) {
    if (samples <= _scratchSamples)
        return _scratch;
    // Grown without keeping the old samples: a scratch area holds nothing between calls.
    int16_t* grown = (int16_t*)QUORVST_Allocate(samples, sizeof(int16_t));
    if (!grown)
        return nullptr;
    free(_scratch);
    _scratch = grown;
    _scratchSamples = samples;
    return _scratch;
}

int QUORVST_PrepareCodec(int channels, int frames) {
    if (channels < 1 || frames < 1)
        return 0;
    return _scratchFor((size_t)channels * (size_t)frames) ? 1 : 0;
}

void QUORVST_ReleaseCodec() {
    free(_scratch);
    _scratch = nullptr;
    _scratchSamples = 0;
}

// Reads up to bytes bytes, going on after a read interrupted by a signal, so that a frame
// is never split between two calls; stops at the end of the input or on an error.
static size_t _readBytes(FILE* stream, void* data, size_t bytes) {
    size_t total = 0;
    while (total < bytes) {
        total += fread((char*)data + total, 1, bytes - total, stream);
        if (total == bytes || feof(stream) || !ferror(stream) || errno != EINTR)
            break;
        clearerr(stream);
    }
    return total;
}

int QUORVST_ReadBuffer(FILE* stream, int format, float* buffer, int channels, int frames) {
    if (channels < 1 || frames < 1)
        return 0;
    size_t samples = (size_t)channels * (size_t)frames;
    if (format == 1) {
        size_t frameBytes = sizeof(float) * (size_t)channels;
        return (int)(_readBytes(stream, buffer, frameBytes * (size_t)frames) / frameBytes);
    }
    int16_t* scratch = _scratchFor(samples);
    if (!scratch)
        return 0;
    size_t frameBytes = sizeof(int16_t) * (size_t)channels;
    size_t read = _readBytes(stream, scratch, frameBytes * (size_t)frames) / frameBytes;
    size_t count = read * (size_t)channels;
    for (size_t i = 0; i < count; ++i)
        buffer[i] = (float)((double)scratch[i] * _S16_SCALE_IN);
    return (int)read;
}

int QUORVST_WriteBuffer(FILE* stream, int format, float* buffer, int channels, int frames) {
    if (channels < 1 || frames < 1)
        return 0;
    size_t samples = (size_t)channels * (size_t)frames;
    if (format == 1)
        return (int)fwrite(buffer, sizeof(float) * (size_t)channels, (size_t)frames, stream);
    int16_t* scratch = _scratchFor(samples);
    if (!scratch)
        return 0;
    for (size_t i = 0; i < samples; ++i) {
        float value = buffer[i];
        if (value > _S16_UPPER)
            value = _S16_UPPER;
        if (value < -1.0f)
            value = -1.0f;
        // A non-number survives both clamps and is written as 0, as the x86 truncation
        // gives; the explicit test keeps the conversion defined in C++.
        if (value != value)
            value = 0.0f;
        scratch[i] = (int16_t)(int32_t)(value * _S16_SCALE_OUT);
    }
    return (int)fwrite(scratch, sizeof(int16_t) * (size_t)channels, (size_t)frames, stream);
}
