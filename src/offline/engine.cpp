// The front end's block engine: per-channel buffers for processReplacing, interleaved
// blocks in and out, and the run loop from standard input to standard output.
#include "base/base.h"
#include "offline/offline.h"

#include <sys/ioctl.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

float** __inputBuffers = nullptr;
float** __outputBuffers = nullptr;
static int32_t __EngineBlockSize = QUORVST_BLOCK_FRAMES;
static uint8_t __EngineStatus = 0;
// Channel counts of the start: a plug-in may change its counts while running, but only
// this many blocks exist.
static int32_t __EngineInputs = 0;
static int32_t __EngineOutputs = 0;

// Most blocks moved by one read and one write: 128 KB of stereo float.
static const int _CHUNK_BLOCKS = 16;

// Even without channels the array exists: plug-ins get a real (empty) array, never null,
// and some treat null channel arrays as "nothing to process" and leave their outputs alone.
static float** _allocateBlocks(int32_t count, int32_t blockSize) {
    float** blocks = (float**)calloc(count > 0 ? (size_t)count : 1, sizeof(float*));
    for (int32_t k = 0; blocks && k < count; ++k)
        blocks[k] = (float*)calloc((size_t)blockSize, sizeof(float));
    return blocks;
}

static void _freeBlocks(float*** blocks, int32_t count) {
    if (!*blocks)
        return;
    for (int32_t k = 0; k < count; ++k)
        free((*blocks)[k]);
    free(*blocks);
    *blocks = nullptr;
}

int QUORVST_StartEngine(AEffect* effect, int blockSize, float sampleRate) {
    QUORVST_Trace(TRACE_ENGINE, "Starting effect engine ... ");
    effect->dispatcher(effect, effSetBlockSize, 0, blockSize, nullptr, 0.0f);
    effect->dispatcher(effect, effSetSampleRate, 0, 0, nullptr, sampleRate);
    effect->dispatcher(effect, effMainsChanged, 0, 1, nullptr, 0.0f);
    effect->dispatcher(effect, effStartProcess, 0, 0, nullptr, 0.0f);
    // A second start without a stop must not leak the first start's blocks.
    _freeBlocks(&__inputBuffers, __EngineInputs);
    _freeBlocks(&__outputBuffers, __EngineOutputs);
    __EngineInputs = effect->numInputs > 0 ? effect->numInputs : 0;
    __EngineOutputs = effect->numOutputs > 0 ? effect->numOutputs : 0;
    int32_t frames = blockSize > 0 ? blockSize : 0;
    __inputBuffers = _allocateBlocks(__EngineInputs, frames);
    __outputBuffers = _allocateBlocks(__EngineOutputs, frames);
    __EngineBlockSize = frames;
    __EngineStatus = 1;
    return QUORVST_PrintResult(stderr, TRACE_ENGINE, RESULT_OK);
}

int QUORVST_StopEngine(AEffect* effect) {
    QUORVST_Trace(TRACE_ENGINE, "Stoping effect engine ... ");
    effect->dispatcher(effect, effStopProcess, 0, 0, nullptr, 0.0f);
    effect->dispatcher(effect, effMainsChanged, 0, 0, nullptr, 0.0f);
    _freeBlocks(&__inputBuffers, __EngineInputs);
    _freeBlocks(&__outputBuffers, __EngineOutputs);
    __EngineInputs = 0;
    __EngineOutputs = 0;
    __EngineBlockSize = 0;
    __EngineStatus = 0;
    return QUORVST_PrintResult(stderr, TRACE_ENGINE, RESULT_OK);
}

// The plug-in's counts are read at every block, but never beyond the blocks of the start.
static inline int32_t _smallest(int32_t a, int32_t b, int32_t c) {
    int32_t low = a < b ? a : b;
    low = low < c ? low : c;
    return low > 0 ? low : 0;
}

// Samples move as bit patterns: an x87 load and store would quieten signalling NaNs.
typedef uint32_t __attribute__((may_alias)) _SampleBits;

// Channel k of an interleaved block into a channel block; stereo pairs go in one pass.
static void _deinterleave(float* const* blocks, int32_t count, const float* interleaved,
                          int channels, int frames) {
    const _SampleBits* __restrict from = (const _SampleBits*)interleaved;
    int32_t k = 0;
    if (channels == 2 && count == 2) {
        _SampleBits* __restrict left = (_SampleBits*)blocks[0];
        _SampleBits* __restrict right = (_SampleBits*)blocks[1];
        int32_t f = 0;
#ifdef __SSE2__
        // Shuffles move bits and never touch a value, so any pattern passes unchanged.
        for (; f + 4 <= frames; f += 4) {
            __m128 low = _mm_loadu_ps(interleaved + 2 * f);
            __m128 high = _mm_loadu_ps(interleaved + 2 * f + 4);
            _mm_storeu_ps(blocks[0] + f, _mm_shuffle_ps(low, high, _MM_SHUFFLE(2, 0, 2, 0)));
            _mm_storeu_ps(blocks[1] + f, _mm_shuffle_ps(low, high, _MM_SHUFFLE(3, 1, 3, 1)));
        }
#endif
        for (; f < frames; ++f) {
            left[f] = from[2 * f];
            right[f] = from[2 * f + 1];
        }
        k = 2;
    }
    for (; k < count; ++k) {
        _SampleBits* to = (_SampleBits*)blocks[k];
        for (int32_t f = 0; f < frames; ++f)
            to[f] = from[(size_t)f * channels + k];
    }
}

static void _interleave(float* interleaved, float* const* blocks, int32_t count, int channels,
                        int frames) {
    _SampleBits* __restrict to = (_SampleBits*)interleaved;
    int32_t k = 0;
    if (channels == 2 && count == 2) {
        const _SampleBits* __restrict left = (const _SampleBits*)blocks[0];
        const _SampleBits* __restrict right = (const _SampleBits*)blocks[1];
        int32_t f = 0;
#ifdef __SSE2__
        for (; f + 4 <= frames; f += 4) {
            __m128 l = _mm_loadu_ps(blocks[0] + f);
            __m128 r = _mm_loadu_ps(blocks[1] + f);
            _mm_storeu_ps(interleaved + 2 * f, _mm_unpacklo_ps(l, r));
            _mm_storeu_ps(interleaved + 2 * f + 4, _mm_unpackhi_ps(l, r));
        }
#endif
        for (; f < frames; ++f) {
            to[2 * f] = left[f];
            to[2 * f + 1] = right[f];
        }
        k = 2;
    }
    for (; k < count; ++k) {
        const _SampleBits* from = (const _SampleBits*)blocks[k];
        for (int32_t f = 0; f < frames; ++f)
            to[(size_t)f * channels + k] = from[f];
    }
}

int QUORVST_ProcessBuffer(AEffect* effect, float* input, float* output, int channels, int frames) {
    if (!__EngineStatus || frames > __EngineBlockSize || frames < 1 || channels < 1 ||
        !effect->processReplacing)
        return 0;
    int32_t fed = _smallest(channels, effect->numInputs, __EngineInputs);
    int32_t taken = _smallest(channels, effect->numOutputs, __EngineOutputs);
    _deinterleave(__inputBuffers, fed, input, channels, frames);
    for (int32_t k = fed; k < __EngineInputs; ++k)
        memset(__inputBuffers[k], 0, sizeof(float) * (size_t)frames);
    for (int32_t k = 0; k < taken; ++k)
        memset(__outputBuffers[k], 0, sizeof(float) * (size_t)frames);
    effect->processReplacing(effect, __inputBuffers, __outputBuffers, frames);
    _interleave(output, __outputBuffers, taken, channels, frames);
    return frames;
}

// Whole blocks that the input can deliver at once: at least one (waited for), more only
// when they are already there, so a caller that feeds one block and waits for its output
// is served as promptly as block by block.
static int _blocksWaiting(int channels, int format) {
    int waiting = 0;
    if (ioctl(fileno(stdin), FIONREAD, &waiting) != 0 || waiting <= 0)
        return 1;
    size_t blockBytes = (size_t)channels * QUORVST_BLOCK_FRAMES * (format == 1 ? 4 : 2);
    size_t blocks = (size_t)waiting / blockBytes;
    return blocks < 1 ? 1 : blocks > _CHUNK_BLOCKS ? _CHUNK_BLOCKS : (int)blocks;
}

int QUORVST_RunPlugin(AEffect* effect, const QuorvstRunSettings* settings) {
    int32_t channels = settings->channels;
    int32_t format = settings->format;
    const int chunk = QUORVST_BLOCK_FRAMES * _CHUNK_BLOCKS;
    QUORVST_StartEngine(effect, QUORVST_BLOCK_FRAMES, (float)settings->sampleRate);
    float* frames = (float*)calloc((size_t)channels * chunk, sizeof(float));
    QUORVST_PrepareCodec(channels, chunk);
    QUORVST_Trace(TRACE_RUN, "Executing effect ... ");
    int result = frames ? RESULT_OK : RESULT_OUTPUT_FAILED;
    int count;
    // Several blocks move per read and write when the input has them ready; the plug-in
    // still sees blocks of 1024 frames, and a short one only at the end of the input.
    while (frames && (count = QUORVST_ReadBuffer(stdin, format, frames, channels,
                                                 QUORVST_BLOCK_FRAMES *
                                                     _blocksWaiting(channels, format))) > 0) {
        int done = 0;
        for (int at = 0; at < count; at += QUORVST_BLOCK_FRAMES) {
            int block = count - at < QUORVST_BLOCK_FRAMES ? count - at : QUORVST_BLOCK_FRAMES;
            float* first = frames + (size_t)at * channels;
            done += QUORVST_ProcessBuffer(effect, first, first, channels, block);
        }
        // A closed or full output ends the run: reading on would only discard audio, and
        // an endless input would never end.
        if (QUORVST_WriteBuffer(stdout, format, frames, channels, done) != done) {
            result = RESULT_OUTPUT_FAILED;
            break;
        }
    }
    if (fflush(stdout) != 0)
        result = RESULT_OUTPUT_FAILED;
    free(frames);
    QUORVST_ReleaseCodec();
    QUORVST_PrintResult(stderr, TRACE_RUN, result);
    QUORVST_StopEngine(effect);
    return result;
}
