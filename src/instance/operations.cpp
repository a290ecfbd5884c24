// The instance's parameter, program, bypass and editor operations. Each tests its
// preconditions first; a refused operation makes no plug-in call and writes nothing.
#include "instance/instance.h"

#include "base/base.h"

#include <cstring>

/// Texts are received from the plug-in into buffers of this size.
static const int _TEXT_BUFFER_SIZE = 256;
/// Display texts are cut to 7 characters, program names to 23 (byte 7 or 23 ends them).
static const int _DISPLAY_TEXT_SIZE = 8;
static const int _PROGRAM_NAME_SIZE = 24;

static int _isOpen(_VstEffectInstance* instance) {
    return aeffectCheck(instance) && instance->isOpen;
}

// Parameter operations also need the plug-in's getParameter and setParameter: a plug-in
// that declares parameters without them gets no call, and the operation is refused.
static int _hasParameterCalls(_VstEffectInstance* instance) {
    return _isOpen(instance) &&
           QUORVST_CheckEffect(instance->effect, QUORVST_EFFECT_PARAMETERS) == RESULT_OK;
}

static int _isParameter(_VstEffectInstance* instance, int index) {
    return index >= 0 && index < instance->effect->numParams;
}

static VstIntPtr _dispatch(_VstEffectInstance* instance, int32_t opcode, int32_t index,
                           VstIntPtr value, void* ptr) {
    AEffect* effect = instance->effect;
    return effect->dispatcher(effect, opcode, index, value, ptr, 0.0f);
}

// The plug-in writes into a zeroed buffer of our own, so a text longer than the caller's
// buffer never reaches it; the caller gets the first size − 1 characters and a terminator.
static void _receiveText(_VstEffectInstance* instance, int32_t opcode, int32_t index, char* text,
                         int size) {
    char buffer[_TEXT_BUFFER_SIZE];
    memset(buffer, 0, sizeof buffer);
    _dispatch(instance, opcode, index, 0, buffer);
    memcpy(text, buffer, size);
    text[size - 1] = 0;
}

// Plain float comparison: -0 equals +0, and NaN equals nothing, so a NaN is always written.
// On x87 the answer arrives in an 80-bit register that may hold more than a float; the
// store through volatile rounds it to the float the plug-in reports.
static void _writeParameter(AEffect* effect, int index, float value) {
    volatile float reported = effect->getParameter(effect, index);
    float current = reported;
    if (!(current == value))
        effect->setParameter(effect, index, value);
}

int aeffectGetNumParams(_VstEffectInstance* instance) {
    return aeffectCheck(instance) ? instance->effect->numParams : 0;
}

int aeffectGetInitialDelay(_VstEffectInstance* instance) {
    return aeffectCheck(instance) ? instance->effect->initialDelay : 0;
}

int aeffectGetParameter(_VstEffectInstance* instance, int index, float* value) {
    if (!_hasParameterCalls(instance) || !_isParameter(instance, index))
        return 0;
    if (value)
        *value = instance->effect->getParameter(instance->effect, index);
    return 1;
}

int aeffectGetParameters(_VstEffectInstance* instance, float* values, int count) {
    if (!_hasParameterCalls(instance) || !values || count != instance->effect->numParams)
        return 0;
    for (int i = 0; i < count; ++i)
        values[i] = instance->effect->getParameter(instance->effect, i);
    return 1;
}

int aeffectSetParameter(_VstEffectInstance* instance, int index, float value) {
    if (!_hasParameterCalls(instance) || !_isParameter(instance, index))
        return 0;
    _writeParameter(instance->effect, index, value);
    return 1;
}

int aeffectSetParameters(_VstEffectInstance* instance, float* values, int count) {
    if (!_hasParameterCalls(instance) || !values || count != instance->effect->numParams)
        return 0;
    for (int i = 0; i < count; ++i)
        _writeParameter(instance->effect, i, values[i]);
    return 1;
}

int aeffectSetBypass(_VstEffectInstance* instance, int bypass) {
    if (!aeffectCheck(instance))
        return 0;
    return _dispatch(instance, effSetBypass, 0, bypass, nullptr) != 0 ? 1 : 0;
}

int aeffectGetCurrentDisplayValue(_VstEffectInstance* instance, int index, char* text, int size) {
    if (!_isOpen(instance) || !_isParameter(instance, index) || !text || size < _DISPLAY_TEXT_SIZE)
        return 0;
    _receiveText(instance, effGetParamDisplay, index, text, _DISPLAY_TEXT_SIZE);
    return 1;
}

int aeffectGetDisplayValue(_VstEffectInstance* instance, int index, float value, char* text,
                           int size) {
    if (!_hasParameterCalls(instance) || !_isParameter(instance, index) || !text ||
        size < _DISPLAY_TEXT_SIZE)
        return 0;
    // Plug-ins only display their current value: set it, read the text, put the old one back.
    AEffect* effect = instance->effect;
    float saved = effect->getParameter(effect, index);
    effect->setParameter(effect, index, value);
    _receiveText(instance, effGetParamDisplay, index, text, _DISPLAY_TEXT_SIZE);
    effect->setParameter(effect, index, saved);
    return 1;
}

int aeffectSetStringParameter(_VstEffectInstance* instance, int index, const char* text) {
    if (!_isOpen(instance) || !_isParameter(instance, index))
        return 0;
    return _dispatch(instance, effString2Parameter, index, 0, (void*)text) != 0 ? 1 : 0;
}

int aeffectGetNumPrograms(_VstEffectInstance* instance) {
    return aeffectCheck(instance) ? instance->effect->numPrograms : 0;
}

int aeffectSetProgram(_VstEffectInstance* instance, int program) {
    if (!_isOpen(instance) || program < 0 || program >= instance->effect->numPrograms)
        return 0;
    _dispatch(instance, effSetProgram, 0, program, nullptr);
    return 1;
}

int aeffectGetProgram(_VstEffectInstance* instance, int* program) {
    if (!_isOpen(instance))
        return 0;
    if (program)
        *program = (int)(int32_t)_dispatch(instance, effGetProgram, 0, 0, nullptr);
    return 1;
}

int aeffectGetProgramName(_VstEffectInstance* instance, char* name, int size) {
    if (!_isOpen(instance) || !name || size < _PROGRAM_NAME_SIZE)
        return 0;
    _receiveText(instance, effGetProgramName, 0, name, _PROGRAM_NAME_SIZE);
    return 1;
}

int aeffectCanEdit(_VstEffectInstance* instance) {
    if (!aeffectCheck(instance))
        return 0;
    return (instance->effect->flags & effFlagsHasEditor) ? 1 : 0;
}

int aeffectEditorGetSize(_VstEffectInstance* instance, int* width, int* height) {
    if (!aeffectCheck(instance))
        return 0;
    if (width)
        *width = 0;
    if (height)
        *height = 0;
    if (!instance->isOpen)
        return 0;
    // Preset, so a plug-in that claims success without giving a rectangle is caught.
    ERect* rect = nullptr;
    if (_dispatch(instance, effEditGetRect, 0, 0, &rect) == 0 || !rect)
        return 0;
    if (width)
        *width = (int)rect->right - (int)rect->left;
    if (height)
        *height = (int)rect->bottom - (int)rect->top;
    return 1;
}

int aeffectEditorOpen(_VstEffectInstance* instance, void* window) {
    if (!aeffectCheck(instance))
        return 0;
    return _dispatch(instance, effEditOpen, 0, 0, window) != 0 ? 1 : 0;
}

int aeffectEditorIdle(_VstEffectInstance* instance) {
    if (!aeffectCheck(instance))
        return 0;
    _dispatch(instance, effEditIdle, 0, 0, nullptr);
    return 1;
}

int aeffectEditorClose(_VstEffectInstance* instance) {
    if (!aeffectCheck(instance))
        return 0;
    _dispatch(instance, effEditClose, 0, 0, nullptr);
    return 1;
}

// Texts past the interface's 8 bytes are read whole: the plug-in writes into a zeroed buffer
// of 256 bytes, which is cut at its first zero (the last byte always ends it).
static void _receiveWholeText(_VstEffectInstance* instance, int32_t opcode, int32_t index,
                              char* text) {
    memset(text, 0, _TEXT_BUFFER_SIZE);
    _dispatch(instance, opcode, index, 0, text);
    text[_TEXT_BUFFER_SIZE - 1] = 0;
}

// A fixed text field of the properties, which some plug-ins fill to its end, as a text.
static void _fieldText(char* text, const char* field, size_t size) {
    memcpy(text, field, size);
    text[size] = 0;
}

int aeffectGetParameterInfo(_VstEffectInstance* instance, int index, QuorvstParameterInfo* info) {
    if (!_isOpen(instance) || !_isParameter(instance, index) || !info)
        return 0;
    _receiveWholeText(instance, effGetParamName, index, info->name);
    _receiveWholeText(instance, effGetParamLabel, index, info->label);
    _receiveWholeText(instance, effGetParamDisplay, index, info->display);
    // Room past the record: a plug-in built against another layout may write beyond it.
    union {
        VstParameterProperties properties;
        char room[1024];
    } answer;
    memset(&answer, 0, sizeof answer);
    info->hasProperties =
        _dispatch(instance, effGetParameterProperties, index, 0, &answer.properties) != 0;
    memset(&info->properties, 0, sizeof info->properties);
    if (info->hasProperties)
        info->properties = answer.properties;
    const VstParameterProperties& p = info->properties;
    _fieldText(info->propertyLabel, p.label, sizeof p.label);
    _fieldText(info->shortLabel, p.shortLabel, sizeof p.shortLabel);
    _fieldText(info->categoryLabel, p.categoryLabel, sizeof p.categoryLabel);
    return 1;
}

// Chunks are the plug-in's own format: only plug-ins that flag them are asked, in the two
// forms the interface knows (0 the whole bank, 1 the current program).
static int _usesChunks(_VstEffectInstance* instance, int form) {
    return _isOpen(instance) && (instance->effect->flags & effFlagsProgramChunks) &&
           (form == 0 || form == 1);
}

int aeffectGetChunk(_VstEffectInstance* instance, int form, const void** data, int64_t* size) {
    if (!_usesChunks(instance, form) || !data || !size)
        return 0;
    void* chunk = nullptr;
    VstIntPtr bytes = _dispatch(instance, effGetChunk, form, 0, &chunk);
    if (bytes <= 0 || !chunk)
        return 0;
    *data = chunk;
    *size = (int64_t)bytes;
    return 1;
}

int aeffectSetChunk(_VstEffectInstance* instance, int form, const void* data, int32_t size) {
    if (!_usesChunks(instance, form) || !data || size <= 0)
        return 0;
    _dispatch(instance, effSetChunk, form, size, (void*)data);
    return 1;
}
