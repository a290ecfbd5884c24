// The front end's block engine: per-channel buffers for processReplacing, interleaved
// blocks in and out. The run loop and the check drive it.
#include "base/base.h"
#include "offline/offline.h"
#include "plugin/plugin.h"

#include <cstdint>
#include <cstring>

/// The engine while it runs: it runs while it holds its channel blocks.
struct _OfflineEngine {
    int32_t blockSize;  ///< capacity of every channel block, in frames; 0 while stopped
    float** inputs;     ///< one block per plug-in input at the start, null while stopped
    float** outputs;    ///< one block per plug-in output at the start, null while stopped
    int32_t numInputs;  ///< input count of the start: a plug-in may change its counts while
    int32_t numOutputs; ///< running, but only this many blocks exist
};

/// One engine at a time, process-wide.
static _OfflineEngine __Engine = {QUORVST_BLOCK_FRAMES, nullptr, nullptr, 0, 0};

static void _releaseBlocks() {
    QUORVST_FreeBlocks(__Engine.inputs, __Engine.numInputs);
    QUORVST_FreeBlocks(__Engine.outputs, __Engine.numOutputs);
    __Engine = {0, nullptr, nullptr, 0, 0};
}

int QUORVST_StartEngine(AEffect* effect, int blockSize, float sampleRate) {
    QUORVST_Trace(TRACE_ENGINE, "Starting effect engine ... ");
    effect->dispatcher(effect, effSetBlockSize, 0, blockSize, nullptr, 0.0f);
    effect->dispatcher(effect, effSetSampleRate, 0, 0, nullptr, sampleRate);
    effect->dispatcher(effect, effMainsChanged, 0, 1, nullptr, 0.0f);
    effect->dispatcher(effect, effStartProcess, 0, 0, nullptr, 0.0f);
    // A second start without a stop must not leak the first start's blocks.
    _releaseBlocks();
    int32_t numInputs = effect->numInputs > 0 ? effect->numInputs : 0;
    int32_t numOutputs = effect->numOutputs > 0 ? effect->numOutputs : 0;
    int32_t frames = blockSize > 0 ? blockSize : 0;
    float** inputs = QUORVST_AllocateBlocks(numInputs, frames);
    float** outputs = QUORVST_AllocateBlocks(numOutputs, frames);
    if (!inputs || !outputs) {
        QUORVST_FreeBlocks(inputs, numInputs);
        QUORVST_FreeBlocks(outputs, numOutputs);
        // Without its blocks the engine cannot run: the plug-in is switched off again.
        effect->dispatcher(effect, effStopProcess, 0, 0, nullptr, 0.0f);
        effect->dispatcher(effect, effMainsChanged, 0, 0, nullptr, 0.0f);
        return QUORVST_PrintResult(stderr, TRACE_ENGINE, RESULT_OUT_OF_MEMORY);
    }
    __Engine = {frames, inputs, outputs, numInputs, numOutputs};
    return QUORVST_PrintResult(stderr, TRACE_ENGINE, RESULT_OK);
}

int QUORVST_StopEngine(AEffect* effect) {
    QUORVST_Trace(TRACE_ENGINE, "Stoping effect engine ... ");
    effect->dispatcher(effect, effStopProcess, 0, 0, nullptr, 0.0f);
    effect->dispatcher(effect, effMainsChanged, 0, 0, nullptr, 0.0f);
    _releaseBlocks();
    return QUORVST_PrintResult(stderr, TRACE_ENGINE, RESULT_OK);
}

// The plug-in's counts are read at every block, but never beyond the blocks of the start.
static inline int32_t _smallest(int32_t a, int32_t b, int32_t c) {
    int32_t low = a < b ? a : b;
    low = low < c ? low : c;
    return low > 0 ? low : 0;
}

int QUORVST_ProcessBuffer(AEffect* effect, float* input, float* output, int channels, int frames) {
    if (!__Engine.inputs || frames > __Engine.blockSize || frames < 1 || channels < 1 ||
        !effect->processReplacing)
        return 0;
    int32_t fed = _smallest(channels, effect->numInputs, __Engine.numInputs);
    int32_t taken = _smallest(channels, effect->numOutputs, __Engine.numOutputs);
    QUORVST_Deinterleave(__Engine.inputs, fed, input, channels, frames);
    for (int32_t k = fed; k < __Engine.numInputs; ++k)
        memset(__Engine.inputs[k], 0, sizeof(float) * (size_t)frames);
    for (int32_t k = 0; k < taken; ++k)
        memset(__Engine.outputs[k], 0, sizeof(float) * (size_t)frames);
    effect->processReplacing(effect, __Engine.inputs, __Engine.outputs, frames);
    QUORVST_Interleave(output, __Engine.outputs, taken, channels, frames);
    return frames;
}

int QUORVST_ProcessEngineBlocks(AEffect* effect, int count) {
    if (!__Engine.inputs || !effect->processReplacing)
        return 0;
    for (int i = 0; i < count; ++i)
        effect->processReplacing(effect, __Engine.inputs, __Engine.outputs, __Engine.blockSize);
    return 1;
}
