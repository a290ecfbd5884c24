// The front end's block engine: per-channel buffers for processReplacing, interleaved
// blocks in and out, and the run loop from standard input to standard output.
#include "frontend/frontend.h"
#include "offline/offline.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

float** __inputBuffers = nullptr;
float** __outputBuffers = nullptr;
static int32_t __EngineBlockSize = QUORVST_BLOCK_FRAMES;
static uint8_t __EngineStatus = 0;
// Channel counts of the start: a plug-in may change its counts while running, but only
// this many blocks exist.
static int32_t __EngineInputs = 0;
static int32_t __EngineOutputs = 0;

static float** _allocateBlocks(int32_t count, int32_t blockSize) {
    if (count <= 0)
        return nullptr;
    float** blocks = (float**)calloc((size_t)count, sizeof(float*));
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
static inline void _copySample(float* to, const float* from) {
    memcpy(to, from, sizeof(float));
}

int QUORVST_ProcessBuffer(AEffect* effect, float* input, float* output, int channels, int frames) {
    if (!__EngineStatus || frames > __EngineBlockSize || frames < 1 || channels < 1)
        return 0;
    int32_t fed = _smallest(channels, effect->numInputs, __EngineInputs);
    int32_t taken = _smallest(channels, effect->numOutputs, __EngineOutputs);
    for (int32_t k = 0; k < fed; ++k) {
        float* block = __inputBuffers[k];
        for (int32_t f = 0; f < frames; ++f)
            _copySample(&block[f], &input[(size_t)f * channels + k]);
    }
    for (int32_t k = fed; k < __EngineInputs; ++k)
        memset(__inputBuffers[k], 0, sizeof(float) * (size_t)frames);
    for (int32_t k = 0; k < taken; ++k)
        memset(__outputBuffers[k], 0, sizeof(float) * (size_t)frames);
    effect->processReplacing(effect, __inputBuffers, __outputBuffers, frames);
    for (int32_t k = 0; k < taken; ++k) {
        const float* block = __outputBuffers[k];
        for (int32_t f = 0; f < frames; ++f)
            _copySample(&output[(size_t)f * channels + k], &block[f]);
    }
    return frames;
}

int QUORVST_RunPlugin(AEffect* effect) {
    int32_t channels = __AudioNumChannels;
    if (channels < 1)
        return RESULT_INVALID_PLUGIN_FILENAME;
    QUORVST_StartEngine(effect, QUORVST_BLOCK_FRAMES, (float)__AudioSampleRate);
    float* block = (float*)calloc((size_t)channels * QUORVST_BLOCK_FRAMES, sizeof(float));
    QUORVST_PrepareCodec(channels, QUORVST_BLOCK_FRAMES);
    QUORVST_Trace(TRACE_RUN, "Executing effect ... ");
    int result = block ? RESULT_OK : RESULT_OUTPUT_FAILED;
    int frames;
    while (block && (frames = QUORVST_ReadBuffer(stdin, __AudioFormat, block, channels,
                                                 QUORVST_BLOCK_FRAMES)) > 0) {
        int done = QUORVST_ProcessBuffer(effect, block, block, channels, frames);
        // A closed or full output ends the run: reading on would only discard audio, and
        // an endless input would never end.
        if (QUORVST_WriteBuffer(stdout, __AudioFormat, block, channels, done) != done) {
            result = RESULT_OUTPUT_FAILED;
            break;
        }
    }
    if (fflush(stdout) != 0)
        result = RESULT_OUTPUT_FAILED;
    free(block);
    QUORVST_ReleaseCodec();
    QUORVST_PrintResult(stderr, TRACE_RUN, result);
    QUORVST_StopEngine(effect);
    return result;
}
