// The instance engine: activation with its channel buffers, start and stop, audio blocks
// spread over the plug-in's channels, deactivation, and the time record plug-ins read.
#include "instance/instance.h"

#include "base/base.h"

#include <cstdlib>
#include <cstring>

/// Block size of the on-off cycle that precedes the requested size at activation.
static const VstIntPtr _WARM_UP_BLOCK_SIZE = 11025;

static int _isActive(_VstEffectInstance* instance) {
    return aeffectCheck(instance) && instance->isOpen && instance->engine;
}

static void _dispatch(_VstEffectInstance* instance, int32_t opcode, VstIntPtr value, float opt) {
    AEffect* effect = instance->effect;
    effect->dispatcher(effect, opcode, 0, value, nullptr, opt);
}

void aeffectReleaseEngine(_VstEffectEngine* engine) {
    if (!engine)
        return;
    QUORVST_FreeBlocks(engine->inputs, engine->numInputs);
    QUORVST_FreeBlocks(engine->outputs, engine->numOutputs);
    free(engine);
}

int aeffectActivateEngine(_VstEffectInstance* instance, int blockSize, int sampleRate) {
    if (!aeffectCheck(instance) || sampleRate < QUORVST_MIN_SAMPLE_RATE || blockSize < 1 ||
        !instance->isOpen || instance->engine)
        return 0;
    _dispatch(instance, effSetSampleRate, 0, (float)sampleRate);
    _dispatch(instance, effSetBlockSize, _WARM_UP_BLOCK_SIZE, 0.0f);
    _dispatch(instance, effMainsChanged, 1, 0.0f);
    _dispatch(instance, effMainsChanged, 0, 0.0f);
    _dispatch(instance, effSetBlockSize, blockSize, 0.0f);
    _dispatch(instance, effMainsChanged, 1, 0.0f);

    _VstEffectEngine* engine = (_VstEffectEngine*)QUORVST_Allocate(1, sizeof(_VstEffectEngine));
    if (engine) {
        // The counts of activation size the buffers; every block and the release use them,
        // so a plug-in that changes its counts later cannot make the engine step outside them.
        engine->numInputs = instance->effect->numInputs > 0 ? instance->effect->numInputs : 0;
        engine->numOutputs = instance->effect->numOutputs > 0 ? instance->effect->numOutputs : 0;
        engine->inputs = QUORVST_AllocateBlocks(engine->numInputs, blockSize);
        engine->outputs = QUORVST_AllocateBlocks(engine->numOutputs, blockSize);
    }
    if (!engine || !engine->inputs || !engine->outputs) {
        // Without its buffers the engine cannot run: the plug-in is switched off again.
        aeffectReleaseEngine(engine);
        _dispatch(instance, effMainsChanged, 0, 0.0f);
        return 0;
    }
    engine->blockSize = blockSize;
    engine->sampleRate = sampleRate;
    engine->timeInfo.sampleRate = sampleRate;
    instance->engine = engine;
    return 1;
}

int aeffectStartEngine(_VstEffectInstance* instance) {
    if (!_isActive(instance))
        return 0;
    _dispatch(instance, effStartProcess, 0, 0.0f);
    return 1;
}

int aeffectStopEngine(_VstEffectInstance* instance) {
    if (!_isActive(instance))
        return 0;
    _dispatch(instance, effStopProcess, 0, 0.0f);
    return 1;
}

int aeffectProcessAudio(_VstEffectInstance* instance, float* input, float* output, int channels,
                        int frames) {
    if (!_isActive(instance))
        return 0;
    _VstEffectEngine* engine = instance->engine;
    AEffect* effect = instance->effect;
    // The channel buffers hold blockSize frames; anything else would step outside them.
    if (frames < 0 || frames > engine->blockSize || channels < 1 || !effect->processReplacing)
        return 0;
    int32_t numInputs = engine->numInputs;
    int32_t numOutputs = engine->numOutputs;
    int32_t nIn = numInputs < channels ? numInputs : channels;
    int32_t nOut = numOutputs < channels ? numOutputs : channels;

    // Everything is copied in before the plug-in runs, so input and output may share memory.
    if (input && nIn > 0) {
        QUORVST_Deinterleave(engine->inputs, nIn, input, channels, frames);
        // Inputs beyond the caller's channels repeat its last one: mono feeds every input.
        for (int32_t j = nIn; j < numInputs; ++j)
            memcpy(engine->inputs[j], engine->inputs[nIn - 1], sizeof(float) * (size_t)frames);
    } else {
        for (int32_t j = 0; j < numInputs; ++j)
            memset(engine->inputs[j], 0, sizeof(float) * (size_t)frames);
    }
    effect->processReplacing(effect, engine->inputs, engine->outputs, frames);
    if (output) {
        // Channels the plug-in has no output for carry the input, in one buffer or in two.
        if (input && input != output && nOut < channels)
            memmove(output, input, sizeof(float) * (size_t)channels * (size_t)frames);
        if (nOut > 0)
            QUORVST_Interleave(output, engine->outputs, nOut, channels, frames);
    }
    engine->timeInfo.samplePos += frames;
    return 1;
}

int aeffectDeactivateEngine(_VstEffectInstance* instance) {
    if (!_isActive(instance))
        return 0;
    _dispatch(instance, effMainsChanged, 0, 0.0f);
    aeffectReleaseEngine(instance->engine);
    instance->engine = nullptr;
    return 1;
}

VstTimeInfo* aeffectGetTime(_VstEffectInstance* instance) {
    if (!aeffectCheck(instance) || !instance->engine)
        return nullptr;
    return &instance->engine->timeInfo;
}
