// Effect instance lifecycle and the host callback of hosted plug-ins: creation opens the
// plug-in and fills the operation table, destruction closes it, and __HostCallback answers
// the plug-in's questions to its host.
#include "instance/instance.h"

#include "base/base.h"
#include "instance/engine.h"

#include <cstdlib>
#include <cstring>

/// Host version answered to audioMasterVersion.
static const VstIntPtr _HostVersion = 2400;
/// Vendor and product names answered to plug-ins of an instance.
static const char _HostVendor[] = "Sondreval Team";
static const char _HostProduct[] = "Sondreval";
/// The host writes at most this many bytes of a vendor or product name.
static const size_t _HostStringLimit = 64;
/// Process level answered once the instance exists: offline rendering.
static const VstIntPtr _ProcessLevelOffline = 2;

/// One capability a plug-in may ask about, and the answer.
struct _CanDo {
    const char* text;
    VstIntPtr answer;
};

static const _CanDo _CanDoTable[] = {
    {"sendVstEvents", 0},
    {"sendVstMidiEvent", 0},
    {"sendVstTimeInfo", 1},
    {"receiveVstEvents", 1},
    {"receiveVstMidiEvent", 0},
    {"receiveVstTimeInfo", 0},
    {"reportConnectionChanges", 0},
    {"acceptIOChanges", 0},
    {"sizeWindow", 1},
    {"asyncProcessing", 0},
    {"offline", 1},
    {"supplyIdle", 1},
    {"supportShell", 0},
    {"openFileSelector", 0},
    {"editFile", 0},
    {"closeFileSelector", 0},
};

static int __DefaultHostCallback(void*, _VstEffectMessage*) {
    return 0;
}

static VstIntPtr _canDo(const char* text) {
    if (!text)
        return 0;
    for (const _CanDo& entry : _CanDoTable)
        if (strcmp(entry.text, text) == 0)
            return entry.answer;
    fprintf(stderr, "Unknown can do: %s\n", text);
    return 0;
}

static VstIntPtr _copyHostString(void* ptr, const char* text) {
    // Plug-ins pass buffers of at least 64 bytes; a null one gets no answer.
    if (!ptr)
        return 0;
    size_t length = strlen(text) + 1;
    memcpy(ptr, text, length < _HostStringLimit ? length : _HostStringLimit);
    return 1;
}

// Plug-ins see this host only through here: questions that need no instance are answered
// at once; the others find their instance through resvd1, which creation sets only after
// effOpen, so calls from the entry function or effOpen find none and get 0.
static VstIntPtr __HostCallback(AEffect* effect, int32_t opcode, int32_t index, VstIntPtr value,
                                void* ptr, float) {
    switch (opcode) {
    case audioMasterAutomate:
    case audioMasterUpdateDisplay:
        return 0;
    case audioMasterVersion:
        return _HostVersion;
    case audioMasterCurrentId:
        return QUORVST_CurrentPluginId;
    case audioMasterGetVendorString:
        return _copyHostString(ptr, _HostVendor);
    case audioMasterGetProductString:
        return _copyHostString(ptr, _HostProduct);
    case audioMasterGetVendorVersion:
        return 1;
    case audioMasterCanDo:
        return _canDo((const char*)ptr);
    default:
        break;
    }
    _VstEffectInstance* instance = effect ? (_VstEffectInstance*)effect->resvd1 : nullptr;
    if (!instance) {
        printCallbackOpCode(opcode);
        return 0;
    }
    switch (opcode) {
    case audioMasterIdle:
    case audioMasterBeginEdit:
    case audioMasterEndEdit:
        // Editors that report edits get idle time straight away, before the answer.
        if (instance->isOpen)
            effect->dispatcher(effect, effEditIdle, 0, 0, nullptr, 0.0f);
        return 1;
    case audioMasterNeedIdle:
        if (instance->isOpen)
            effect->dispatcher(effect, effIdle, 0, 0, nullptr, 0.0f);
        return 0;
    case audioMasterGetTime:
        return (VstIntPtr)aeffectGetTime(instance);
    case audioMasterSizeWindow: {
        _VstEffectMessage message = {0, instance, index, (int32_t)value};
        return instance->hostCallback(instance->userData, &message);
    }
    case audioMasterGetCurrentProcessLevel:
        return _ProcessLevelOffline;
    default:
        printCallbackOpCode(opcode);
        return 0;
    }
}

_VstEffectInstance* aeffectCreateEffect(_VstEffectHostCallback hostCallback, void* userData,
                                        VstPluginMainProc entry, int pluginId) {
    if (!entry)
        return nullptr;
    // A shell plug-in's entry function asks audioMasterCurrentId which sub-plug-in to make.
    QUORVST_CurrentPluginId = pluginId;
    _VstEffectInstance* instance = (_VstEffectInstance*)calloc(1, sizeof(_VstEffectInstance));
    instance->hostCallback = hostCallback ? hostCallback : __DefaultHostCallback;
    instance->userData = userData;
    instance->effect = entry(__HostCallback);
    instance->engine = nullptr;
    instance->isOpen = 1;
    if (!instance->effect) {
        free(instance);
        return nullptr;
    }
    AEffect* effect = instance->effect;
    effect->dispatcher(effect, effOpen, 0, 0, nullptr, 0.0f);
    effect->resvd1 = (VstIntPtr)instance;

    instance->check = aeffectCheck;
    instance->getNumParams = aeffectGetNumParams;
    instance->getInitialDelay = aeffectGetInitialDelay;
    instance->getParameter = aeffectGetParameter;
    instance->getParameters = aeffectGetParameters;
    instance->setParameter = aeffectSetParameter;
    instance->setParameters = aeffectSetParameters;
    instance->setBypass = aeffectSetBypass;
    instance->getCurrentDisplayValue = aeffectGetCurrentDisplayValue;
    instance->getDisplayValue = aeffectGetDisplayValue;
    instance->setStringParameter = aeffectSetStringParameter;
    instance->getNumPrograms = aeffectGetNumPrograms;
    instance->setProgram = aeffectSetProgram;
    instance->getProgram = aeffectGetProgram;
    instance->getProgramName = aeffectGetProgramName;
    instance->canEdit = aeffectCanEdit;
    instance->editorGetSize = aeffectEditorGetSize;
    instance->editorOpen = aeffectEditorOpen;
    instance->editorIdle = aeffectEditorIdle;
    instance->editorClose = aeffectEditorClose;
    instance->activateEngine = aeffectActivateEngine;
    instance->startEngine = aeffectStartEngine;
    instance->processAudio = aeffectProcessAudio;
    instance->stopEngine = aeffectStopEngine;
    instance->deactivateEngine = aeffectDeactivateEngine;
    instance->destroyEffect = aeffectDestroyEffect;
    instance->releaseEffect = aeffectDestroyEffect;
    return instance;
}

int aeffectCheck(_VstEffectInstance* instance) {
    return instance && instance->effect && instance->effect->magic == kEffectMagic ? 1 : 0;
}

int aeffectDestroyEffect(_VstEffectInstance* instance) {
    if (!aeffectCheck(instance))
        return 0;
    AEffect* effect = instance->effect;
    _VstEffectEngine* engine = instance->engine;
    // An active engine is only stopped: the editor destroys the instance as the last step,
    // and the plug-in must not be switched off on the way out.
    if (engine && instance->isOpen)
        effect->dispatcher(effect, effStopProcess, 0, 0, nullptr, 0.0f);
    effect->dispatcher(effect, effClose, 0, 0, nullptr, 0.0f);
    // The closed plug-in no longer holds the channel buffers, so they can go with the record.
    aeffectReleaseEngine(engine);
    free(instance);
    return 1;
}
