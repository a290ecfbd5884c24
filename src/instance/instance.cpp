// Effect instance lifecycle and the host callback of hosted plug-ins: creation opens the
// plug-in and fills the operation table, destruction closes it, and __HostCallback answers
// the plug-in's questions to its host.
#include "instance/instance.h"

#include "base/base.h"

#include <cstdlib>

/// Host version answered to audioMasterVersion.
static const VstIntPtr _HOST_VERSION = 2400;
/// Vendor and product names answered to plug-ins of an instance.
static const char _HOST_VENDOR[] = "Sondreval Team";
static const char _HOST_PRODUCT[] = "Sondreval";
/// Process level answered once the instance exists: offline rendering.
static const VstIntPtr _PROCESS_LEVEL_OFFLINE = 2;

// An instance renders offline, hosts no shell and sends no events.
static const QuorvstCanDo _CAN_DO_TABLE[] = {
    {"sendVstEvents", 0},
    {"sendVstMidiEvent", 0},
    {"offline", 1},
    {"supportShell", 0},
};

static int __DefaultHostCallback(void*, _VstEffectMessage*) {
    return 0;
}

// Unlike the front end's host, this one names every unknown capability, traced or not.
static void _unknownCanDo(const char* text) {
    fprintf(stderr, "Unknown can do: %s\n", text);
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
        return _HOST_VERSION;
    case audioMasterCurrentId:
        return QUORVST_CurrentPluginId;
    case audioMasterGetVendorString:
        return QUORVST_CopyHostString(ptr, _HOST_VENDOR);
    case audioMasterGetProductString:
        return QUORVST_CopyHostString(ptr, _HOST_PRODUCT);
    case audioMasterGetVendorVersion:
        return 1;
    case audioMasterCanDo:
        return QUORVST_AnswerCanDo(_CAN_DO_TABLE, sizeof _CAN_DO_TABLE / sizeof *_CAN_DO_TABLE,
                                   (const char*)ptr, _unknownCanDo);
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
        return _PROCESS_LEVEL_OFFLINE;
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
    _VstEffectInstance* instance =
        (_VstEffectInstance*)QUORVST_Allocate(1, sizeof(_VstEffectInstance));
    if (!instance)
        return nullptr;
    instance->hostCallback = hostCallback ? hostCallback : __DefaultHostCallback;
    instance->userData = userData;
    instance->effect = entry(__HostCallback);
    instance->engine = nullptr;
    instance->isOpen = 1;
    // An effect that cannot be called (none, a wrong magic, no dispatcher) is never opened,
    // and nothing is left behind: the service then fails to start.
    if (!aeffectCheck(instance)) {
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
    instance->processEvents = aeffectProcessEvents;
    instance->getChunk = aeffectGetChunk;
    instance->setChunk = aeffectSetChunk;
    instance->getParameterInfo = aeffectGetParameterInfo;
    instance->setTransport = aeffectSetTransport;
    return instance;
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
