// What every host of ours does the same way with an effect: the checks before a call is
// made, capability answers and identity strings.
#include "plugin/plugin.h"

#include "base/base.h"

#include <cstring>

/// A plug-in gives at least this many bytes for a vendor or product name.
static const size_t _HOST_STRING_LIMIT = 64;

int QUORVST_CheckEffect(const AEffect* effect, int needs) {
    if (!effect)
        return RESULT_INVALID_PLUGIN;
    if ((needs & QUORVST_EFFECT_CALLABLE) && effect->magic != kEffectMagic)
        return RESULT_INCORRECT_MAGIC_NUMBER;
    // Every use of an effect goes through its dispatcher.
    if ((needs & QUORVST_EFFECT_CALLABLE) && !effect->dispatcher)
        return RESULT_INVALID_PLUGIN;
    if ((needs & QUORVST_EFFECT_PARAMETERS) && effect->numParams > 0 &&
        (!effect->getParameter || !effect->setParameter))
        return RESULT_INVALID_PLUGIN;
    // The replacing flag without processReplacing cannot process either: calling it would
    // crash the host, not the plug-in.
    if ((needs & QUORVST_EFFECT_PROCESSING) &&
        (!(effect->flags & effFlagsCanReplacing) || (effect->flags & effFlagsIsSynth) ||
         !effect->processReplacing))
        return RESULT_UNSUPPORTED_PLUGIN;
    return RESULT_OK;
}

// The capabilities both hosts answer alike; each host adds the rows in which they differ.
static const QuorvstCanDo _SHARED_CAN_DO[] = {
    {"sendVstTimeInfo", 1},
    {"receiveVstEvents", 1},
    {"receiveVstMidiEvent", 0},
    {"receiveVstTimeInfo", 0},
    {"reportConnectionChanges", 0},
    {"acceptIOChanges", 0},
    {"sizeWindow", 1},
    {"asyncProcessing", 0},
    {"supplyIdle", 1},
    {"openFileSelector", 0},
    {"editFile", 0},
    {"closeFileSelector", 0},
};

static const QuorvstCanDo* _findCanDo(const QuorvstCanDo* rows, size_t count, const char* text) {
    for (size_t i = 0; i < count; ++i)
        if (strcmp(rows[i].text, text) == 0)
            return &rows[i];
    return nullptr;
}

VstIntPtr QUORVST_AnswerCanDo(const QuorvstCanDo* rows, size_t count, const char* text,
                              void (*unknown)(const char* text)) {
    if (!text)
        return 0;
    const QuorvstCanDo* found = _findCanDo(rows, count, text);
    if (!found)
        found = _findCanDo(_SHARED_CAN_DO, sizeof _SHARED_CAN_DO / sizeof *_SHARED_CAN_DO, text);
    if (found)
        return found->answer;
    unknown(text);
    return 0;
}

// Only the text and its zero are written, so a plug-in's smaller buffer is not overrun by
// padding.
VstIntPtr QUORVST_CopyHostString(void* buffer, const char* text) {
    if (!buffer)
        return 0;
    size_t length = strlen(text) + 1;
    memcpy(buffer, text, length < _HOST_STRING_LIMIT ? length : _HOST_STRING_LIMIT);
    return 1;
}
