// The check action: silence through the plug-in with its default parameter values and
// with each program's values; a plug-in passes when it survives every call.
#include "base/base.h"
#include "offline/offline.h"
#include "plugin/plugin.h"

#include <cstdlib>

static const int _CHECK_BLOCKS = 3;

static void _readParameters(AEffect* effect, int32_t count, float* values) {
    for (int32_t j = 0; j < count; ++j)
        values[j] = effect->getParameter(effect, j);
}

// The parameter count of the allocation bounds every pass, in case a program change
// makes the plug-in report more parameters than the values array holds.
static int32_t _paramCount(AEffect* effect, int32_t allocated) {
    return effect->numParams < allocated ? (effect->numParams > 0 ? effect->numParams : 0)
                                         : allocated;
}

// The fresh input blocks of the engine hold silence; the output is not looked at.
static int _testWithParam(AEffect* effect, int sampleRate, float* values, int32_t count) {
    for (int32_t j = 0; j < count; ++j)
        effect->setParameter(effect, j, values[j]);
    int result = QUORVST_StartEngine(effect, QUORVST_BLOCK_FRAMES, (float)sampleRate);
    if (result != RESULT_OK)
        return result;
    QUORVST_ProcessEngineBlocks(effect, _CHECK_BLOCKS);
    QUORVST_StopEngine(effect);
    return RESULT_OK;
}

int QUORVST_TestWithParam(AEffect* effect, int sampleRate, float* values) {
    return _testWithParam(effect, sampleRate, values, effect->numParams);
}

static int _checkPlugin(AEffect* effect, int32_t sampleRate) {
    QUORVST_Trace(TRACE_CHECK, "Preparing to check effect ... ");
    if (QUORVST_CheckEffect(effect, QUORVST_EFFECT_CALLABLE) != RESULT_OK)
        return QUORVST_PrintResult(stderr, TRACE_CHECK, RESULT_INVALID_PLUGIN);
    if (QUORVST_CheckEffect(effect, QUORVST_EFFECT_PROCESSING) != RESULT_OK)
        return QUORVST_PrintResult(stderr, TRACE_CHECK, RESULT_UNSUPPORTED_PLUGIN);
    QUORVST_PrintResult(stderr, TRACE_CHECK, RESULT_OK);
    if (effect->numParams > QUORVST_CHECK_MAX_PARAMS)
        return QUORVST_PrintResult(stderr, TRACE_CHECK, RESULT_TOO_MANY_PARAMETERS);
    int32_t count = effect->numParams > 0 ? effect->numParams : 0;
    // One spare entry keeps the allocation real for a plug-in without parameters.
    float* values = (float*)QUORVST_Allocate((size_t)count + 1, sizeof(float));
    if (!values)
        return RESULT_OUT_OF_MEMORY;
    QUORVST_Trace(TRACE_CHECK, "Checking effect with default params ... ");
    _readParameters(effect, count, values);
    int result =
        QUORVST_PrintResult(stderr, TRACE_CHECK, _testWithParam(effect, sampleRate, values, count));
    for (int32_t p = 0; result == RESULT_OK && p < effect->numPrograms; ++p) {
        QUORVST_Trace(TRACE_CHECK, "Checking effect with params from program %d ... ", p);
        effect->dispatcher(effect, effSetProgram, 0, p, nullptr, 0.0f);
        int32_t current = _paramCount(effect, count);
        _readParameters(effect, current, values);
        result = QUORVST_PrintResult(stderr, TRACE_CHECK,
                                     _testWithParam(effect, sampleRate, values, current));
    }
    free(values);
    return result;
}

int QUORVST_CheckPlugin(AEffect* effect, int32_t sampleRate) {
    return _checkPlugin(effect, sampleRate);
}
