// Effect instance contract: the instance record with its operation table, the engine
// record and the notification message. The service works through these operations
// only and never touches the AEffect.
#pragma once

#include "plugin/vst2.h"

struct _VstEffectInstance;

/// Notification handed to an instance's hostCallback.
struct _VstEffectMessage {
    int32_t type;                 ///< 0: the plug-in asks for a new editor window size
    _VstEffectInstance* instance; ///< the instance whose plug-in asked
    int32_t index;                ///< new width
    int32_t value;                ///< new height (cut to 32 bits)
};

/// Notification callback: (userData, message) -> answer to the plug-in.
typedef int (*_VstEffectHostCallback)(void* userData, _VstEffectMessage* message);

/// Engine state while processing is active.
struct _VstEffectEngine {
    int32_t blockSize;    ///< capacity of every channel buffer, in frames
    int32_t sampleRate;   ///< activation sample rate in Hz
    float** inputs;       ///< one block per plug-in input at activation
    float** outputs;      ///< one block per plug-in output at activation
    VstTimeInfo timeInfo; ///< handed to the plug-in for audioMasterGetTime
    int32_t numInputs;    ///< input count at activation; the only count ever used
    int32_t numOutputs;   ///< output count at activation; the only count ever used
};

typedef int (*_VstOpVoid)(_VstEffectInstance* instance);
typedef int (*_VstOpGetParameter)(_VstEffectInstance* instance, int index, float* value);
typedef int (*_VstOpGetParameters)(_VstEffectInstance* instance, float* values, int count);
typedef int (*_VstOpSetParameter)(_VstEffectInstance* instance, int index, float value);
typedef int (*_VstOpSetParameters)(_VstEffectInstance* instance, float* values, int count);
typedef int (*_VstOpInt)(_VstEffectInstance* instance, int value);
typedef int (*_VstOpCurrentDisplay)(_VstEffectInstance* instance, int index, char* text, int size);
typedef int (*_VstOpDisplay)(_VstEffectInstance* instance, int index, float value, char* text,
                             int size);
typedef int (*_VstOpSetString)(_VstEffectInstance* instance, int index, const char* text);
typedef int (*_VstOpIntOut)(_VstEffectInstance* instance, int* value);
typedef int (*_VstOpText)(_VstEffectInstance* instance, char* text, int size);
typedef int (*_VstOpSize)(_VstEffectInstance* instance, int* width, int* height);
typedef int (*_VstOpWindow)(_VstEffectInstance* instance, void* window);
typedef int (*_VstOpActivate)(_VstEffectInstance* instance, int blockSize, int sampleRate);
typedef int (*_VstOpProcess)(_VstEffectInstance* instance, float* input, float* output,
                             int channels, int frames);

/// One opened plug-in with its operation table; fields in this order are the contract.
struct _VstEffectInstance {
    _VstOpVoid check;                            ///< aeffectCheck
    _VstOpVoid getNumParams;                     ///< aeffectGetNumParams
    _VstOpVoid getInitialDelay;                  ///< aeffectGetInitialDelay
    _VstOpGetParameter getParameter;             ///< aeffectGetParameter
    _VstOpGetParameters getParameters;           ///< aeffectGetParameters
    _VstOpSetParameter setParameter;             ///< aeffectSetParameter
    _VstOpSetParameters setParameters;           ///< aeffectSetParameters
    _VstOpInt setBypass;                         ///< aeffectSetBypass
    _VstOpCurrentDisplay getCurrentDisplayValue; ///< aeffectGetCurrentDisplayValue
    _VstOpDisplay getDisplayValue;               ///< aeffectGetDisplayValue
    _VstOpSetString setStringParameter;          ///< aeffectSetStringParameter
    _VstOpVoid getNumPrograms;                   ///< aeffectGetNumPrograms
    _VstOpInt setProgram;                        ///< aeffectSetProgram
    _VstOpIntOut getProgram;                     ///< aeffectGetProgram
    _VstOpText getProgramName;                   ///< aeffectGetProgramName
    _VstOpVoid canEdit;                          ///< aeffectCanEdit
    _VstOpSize editorGetSize;                    ///< aeffectEditorGetSize
    _VstOpWindow editorOpen;                     ///< aeffectEditorOpen
    _VstOpVoid editorIdle;                       ///< aeffectEditorIdle
    _VstOpVoid editorClose;                      ///< aeffectEditorClose
    _VstOpActivate activateEngine;               ///< aeffectActivateEngine
    _VstOpVoid startEngine;                      ///< aeffectStartEngine
    _VstOpProcess processAudio;                  ///< aeffectProcessAudio
    _VstOpVoid stopEngine;                       ///< aeffectStopEngine
    _VstOpVoid deactivateEngine;                 ///< aeffectDeactivateEngine
    _VstOpVoid destroyEffect;                    ///< aeffectDestroyEffect
    _VstOpVoid releaseEffect;                    ///< aeffectDestroyEffect as well
    _VstEffectHostCallback hostCallback;         ///< creator's notification callback
    void* userData;                              ///< handed back to hostCallback
    AEffect* effect;                             ///< the opened plug-in
    _VstEffectEngine* engine;                    ///< null while the engine is inactive
    int32_t isOpen;                              ///< 1 from creation on
};

/// Creates an instance: opens the plug-in from its entry function; null on failure.
_VstEffectInstance* aeffectCreateEffect(_VstEffectHostCallback hostCallback, void* userData,
                                        VstPluginMainProc entry, int pluginId);
/// The engine's time record when the instance is valid and active, else null.
VstTimeInfo* aeffectGetTime(_VstEffectInstance* instance);

int aeffectCheck(_VstEffectInstance* instance);
int aeffectGetNumParams(_VstEffectInstance* instance);
int aeffectGetInitialDelay(_VstEffectInstance* instance);
int aeffectGetParameter(_VstEffectInstance* instance, int index, float* value);
int aeffectGetParameters(_VstEffectInstance* instance, float* values, int count);
int aeffectSetParameter(_VstEffectInstance* instance, int index, float value);
int aeffectSetParameters(_VstEffectInstance* instance, float* values, int count);
int aeffectSetBypass(_VstEffectInstance* instance, int bypass);
int aeffectGetCurrentDisplayValue(_VstEffectInstance* instance, int index, char* text, int size);
int aeffectGetDisplayValue(_VstEffectInstance* instance, int index, float value, char* text,
                           int size);
int aeffectSetStringParameter(_VstEffectInstance* instance, int index, const char* text);
int aeffectGetNumPrograms(_VstEffectInstance* instance);
int aeffectSetProgram(_VstEffectInstance* instance, int program);
int aeffectGetProgram(_VstEffectInstance* instance, int* program);
int aeffectGetProgramName(_VstEffectInstance* instance, char* name, int size);
int aeffectCanEdit(_VstEffectInstance* instance);
int aeffectEditorGetSize(_VstEffectInstance* instance, int* width, int* height);
int aeffectEditorOpen(_VstEffectInstance* instance, void* window);
int aeffectEditorIdle(_VstEffectInstance* instance);
int aeffectEditorClose(_VstEffectInstance* instance);
int aeffectActivateEngine(_VstEffectInstance* instance, int blockSize, int sampleRate);
int aeffectStartEngine(_VstEffectInstance* instance);
int aeffectProcessAudio(_VstEffectInstance* instance, float* input, float* output, int channels,
                        int frames);
int aeffectStopEngine(_VstEffectInstance* instance);
int aeffectDeactivateEngine(_VstEffectInstance* instance);
int aeffectDestroyEffect(_VstEffectInstance* instance);
