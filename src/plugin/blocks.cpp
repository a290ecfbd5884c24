// The channel blocks of processReplacing and the copies between them and interleaved
// frames. Every copy moves bit patterns: no sample is ever loaded as a number, so a
// signalling NaN or a denormal passes unchanged in both builds.
#include "base/base.h"
#include "plugin/plugin.h"

#include <cstdlib>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

// Allocates and frees sets of per-channel sample blocks, and copies samples between such a set and
// a frame-interleaved buffer. Both copy directions work alike: the widest channel group that fits
// goes first, with a vector helper moving four frames per step and returning the first frame it
// left, from which a scalar loop finishes. Nothing is shared between calls, so the caller keeps
// the block array and its count together. The copies check no bounds: count must not exceed
// channels, and every block needs room for the given frames.
float** QUORVST_AllocateBlocks(int32_t count, int32_t frames) {
    int32_t channels = count > 0 ? count : 0;
    // At least one pointer is requested even for zero channels, so a null result means failure and
    // nothing else; the engine start relies on that to report out of memory.
    float** blocks = (float**)QUORVST_Allocate(channels > 0 ? (size_t)channels : 1, sizeof(float*));
    if (!blocks)
        return nullptr;
    for (int32_t k = 0; k < channels; ++k) {
        blocks[k] = (float*)QUORVST_Allocate(frames > 0 ? (size_t)frames : 1, sizeof(float));
        if (!blocks[k]) {
            // Only the k blocks before the failed one exist, so k rather than the full count is
            // handed on; the caller gets null and has nothing to release.
            QUORVST_FreeBlocks(blocks, k);
            return nullptr;
        }
    }
    return blocks;
}

// The count must be the one the blocks were allocated with: a smaller one leaks blocks, a larger
// one reads past the pointer array. A null array is accepted, so a half-failed start can pass both
// of its arrays.
void QUORVST_FreeBlocks(float** blocks, int32_t count) {
    if (!blocks)
        return;
    for (int32_t k = 0; k < count; ++k)
        free(blocks[k]);
    free(blocks);
}

// Shuffles and unaligned moves only move bits; they never round or quieten a value.
#ifdef __SSE2__
static int32_t _deinterleaveStereo(float* left, float* right, const float* from, int frames) {
    // Returns the number of frames done, a multiple of four: 10 frames give 8, and the caller
    // copies frames 8 and 9.
    int32_t f = 0;
    for (; f + 4 <= frames; f += 4) {
        __m128 low = _mm_loadu_ps(from + 2 * f);
        __m128 high = _mm_loadu_ps(from + 2 * f + 4);
        // With low = L0 R0 L1 R1 and high = L2 R2 L3 R3, elements 0 and 2 of both give L0 L1 L2
        // L3; elements 1 and 3 below give the right channel.
        _mm_storeu_ps(left + f, _mm_shuffle_ps(low, high, _MM_SHUFFLE(2, 0, 2, 0)));
        _mm_storeu_ps(right + f, _mm_shuffle_ps(low, high, _MM_SHUFFLE(3, 1, 3, 1)));
    }
    return f;
}

static int32_t _interleaveStereo(float* to, const float* left, const float* right, int frames) {
    int32_t f = 0;
    for (; f + 4 <= frames; f += 4) {
        __m128 l = _mm_loadu_ps(left + f);
        __m128 r = _mm_loadu_ps(right + f);
        // The low halves pair up as L0 R0 L1 R1, the high halves as L2 R2 L3 R3, which is already
        // frame order.
        _mm_storeu_ps(to + 2 * f, _mm_unpacklo_ps(l, r));
        _mm_storeu_ps(to + 2 * f + 4, _mm_unpackhi_ps(l, r));
    }
    return f;
}

// Four channels from k on, four frames at a time: a 4 x 4 transpose per step.
static int32_t _deinterleaveFour(float* const* blocks, int32_t k, const float* from, int channels,
                                 int frames) {
    int32_t f = 0;
    for (; f + 4 <= frames; f += 4) {
        // Each load takes four neighbouring channels of one frame, and channels is the stride to
        // the next frame. It stays inside the frame only while k + 4 <= channels.
        const float* at = from + (size_t)f * channels + k;
        __m128 r0 = _mm_loadu_ps(at);
        __m128 r1 = _mm_loadu_ps(at + channels);
        __m128 r2 = _mm_loadu_ps(at + 2 * channels);
        __m128 r3 = _mm_loadu_ps(at + 3 * channels);
        // Before this, r0 holds channels k to k + 3 of frame f; afterwards it holds channel k of
        // frames f to f + 3.
        _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
        _mm_storeu_ps(blocks[k] + f, r0);
        _mm_storeu_ps(blocks[k + 1] + f, r1);
        _mm_storeu_ps(blocks[k + 2] + f, r2);
        _mm_storeu_ps(blocks[k + 3] + f, r3);
    }
    return f;
}

static int32_t _interleaveFour(float* to, float* const* blocks, int32_t k, int channels,
                               int frames) {
    int32_t f = 0;
    for (; f + 4 <= frames; f += 4) {
        __m128 r0 = _mm_loadu_ps(blocks[k] + f);
        __m128 r1 = _mm_loadu_ps(blocks[k + 1] + f);
        __m128 r2 = _mm_loadu_ps(blocks[k + 2] + f);
        __m128 r3 = _mm_loadu_ps(blocks[k + 3] + f);
        _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
        float* at = to + (size_t)f * channels + k;
        // Four samples are stored per frame, so with k + 4 > channels the store would run into the
        // next frame's first channels.
        _mm_storeu_ps(at, r0);
        _mm_storeu_ps(at + channels, r1);
        _mm_storeu_ps(at + 2 * channels, r2);
        _mm_storeu_ps(at + 3 * channels, r3);
    }
    return f;
}
// Two channels from k on, four frames at a time: each frame's pair is one 8-byte move.
static int32_t _deinterleavePair(float* const* blocks, int32_t k, const float* from, int channels,
                                 int frames) {
    int32_t f = 0;
    for (; f + 4 <= frames; f += 4) {
        const float* at = from + (size_t)f * channels + k;
        // Two frames share a register: the pair of frame f fills the lower half and that of f + 1
        // the upper. The zeroed register only supplies a defined start value, and both halves are
        // overwritten.
        __m128 low = _mm_loadh_pi(_mm_loadl_pi(_mm_setzero_ps(), (const __m64*)at),
                                  (const __m64*)(at + channels));
        __m128 high =
            _mm_loadh_pi(_mm_loadl_pi(_mm_setzero_ps(), (const __m64*)(at + 2 * channels)),
                         (const __m64*)(at + 3 * channels));
        _mm_storeu_ps(blocks[k] + f, _mm_shuffle_ps(low, high, _MM_SHUFFLE(2, 0, 2, 0)));
        _mm_storeu_ps(blocks[k + 1] + f, _mm_shuffle_ps(low, high, _MM_SHUFFLE(3, 1, 3, 1)));
    }
    return f;
}

static int32_t _interleavePair(float* to, float* const* blocks, int32_t k, int channels,
                               int frames) {
    int32_t f = 0;
    for (; f + 4 <= frames; f += 4) {
        __m128 l = _mm_loadu_ps(blocks[k] + f);
        __m128 r = _mm_loadu_ps(blocks[k + 1] + f);
        __m128 low = _mm_unpacklo_ps(l, r);
        __m128 high = _mm_unpackhi_ps(l, r);
        float* at = to + (size_t)f * channels + k;
        // Only 8 bytes go out per frame, so channels beside the pair keep their contents.
        _mm_storel_pi((__m64*)at, low);
        _mm_storeh_pi((__m64*)(at + channels), low);
        _mm_storel_pi((__m64*)(at + 2 * channels), high);
        _mm_storeh_pi((__m64*)(at + 3 * channels), high);
    }
    return f;
}
#else
// Without SSE2 the helpers report zero frames done, so the callers' scalar loops start at frame 0
// and copy everything.
static int32_t _deinterleaveStereo(float*, float*, const float*, int) {
    return 0;
}
static int32_t _interleaveStereo(float*, const float*, const float*, int) {
    return 0;
}
static int32_t _deinterleaveFour(float* const*, int32_t, const float*, int, int) {
    return 0;
}
static int32_t _interleaveFour(float*, float* const*, int32_t, int, int) {
    return 0;
}
static int32_t _deinterleavePair(float* const*, int32_t, const float*, int, int) {
    return 0;
}
static int32_t _interleavePair(float*, float* const*, int32_t, int, int) {
    return 0;
}
#endif

void QUORVST_Deinterleave(float* const* blocks, int32_t count, const float* interleaved,
                          int channels, int frames) {
    const QuorvstSampleBits* from = (const QuorvstSampleBits*)interleaved;
    int32_t k = 0;
    // Both counts must be 2: the dense pair layout needs a two-channel stream, and one used
    // channel of a stereo stream takes the single-channel loop at the end.
    if (channels == 2 && count == 2) {
        QuorvstSampleBits* __restrict left = (QuorvstSampleBits*)blocks[0];
        QuorvstSampleBits* __restrict right = (QuorvstSampleBits*)blocks[1];
        for (int32_t f = _deinterleaveStereo(blocks[0], blocks[1], interleaved, frames); f < frames;
             ++f) {
            left[f] = from[2 * f];
            right[f] = from[2 * f + 1];
        }
        return;
    }
    // Groups shrink from four to two to one, with k carried along: a count of 7 goes as channels 0
    // to 3, then 4 and 5, then 6.
    for (; k + 4 <= count; k += 4) {
        for (int32_t f = _deinterleaveFour(blocks, k, interleaved, channels, frames); f < frames;
             ++f)
            for (int32_t j = k; j < k + 4; ++j)
                ((QuorvstSampleBits*)blocks[j])[f] = from[(size_t)f * channels + j];
    }
    for (; k + 2 <= count; k += 2) {
        for (int32_t f = _deinterleavePair(blocks, k, interleaved, channels, frames); f < frames;
             ++f)
            for (int32_t j = k; j < k + 2; ++j)
                ((QuorvstSampleBits*)blocks[j])[f] = from[(size_t)f * channels + j];
    }
    for (; k < count; ++k) {
        QuorvstSampleBits* to = (QuorvstSampleBits*)blocks[k];
        for (int32_t f = 0; f < frames; ++f)
            to[f] = from[(size_t)f * channels + k];
    }
}

// Channels from count up are not written. When the engine processes in place, they therefore still
// hold the input samples, as with a one-output plug-in on a stereo stream.
void QUORVST_Interleave(float* interleaved, float* const* blocks, int32_t count, int channels,
                        int frames) {
    QuorvstSampleBits* to = (QuorvstSampleBits*)interleaved;
    int32_t k = 0;
    if (channels == 2 && count == 2) {
        const QuorvstSampleBits* __restrict left = (const QuorvstSampleBits*)blocks[0];
        const QuorvstSampleBits* __restrict right = (const QuorvstSampleBits*)blocks[1];
        for (int32_t f = _interleaveStereo(interleaved, blocks[0], blocks[1], frames); f < frames;
             ++f) {
            to[2 * f] = left[f];
            to[2 * f + 1] = right[f];
        }
        return;
    }
    for (; k + 4 <= count; k += 4) {
        // The scalar loop resumes at the returned frame: for 1023 frames the helper does 1020 and
        // the last three are copied one by one.
        for (int32_t f = _interleaveFour(interleaved, blocks, k, channels, frames); f < frames; ++f)
            for (int32_t j = k; j < k + 4; ++j)
                to[(size_t)f * channels + j] = ((const QuorvstSampleBits*)blocks[j])[f];
    }
    for (; k + 2 <= count; k += 2) {
        for (int32_t f = _interleavePair(interleaved, blocks, k, channels, frames); f < frames; ++f)
            for (int32_t j = k; j < k + 2; ++j)
                to[(size_t)f * channels + j] = ((const QuorvstSampleBits*)blocks[j])[f];
    }
    for (; k < count; ++k) {
        const QuorvstSampleBits* from = (const QuorvstSampleBits*)blocks[k];
        for (int32_t f = 0; f < frames; ++f)
            to[(size_t)f * channels + k] = from[f];
    }
}
