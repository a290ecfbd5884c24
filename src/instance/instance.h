// Effect instance contract: the instance record with its operation table, the engine
// record and the notification message. The service works through these operations
// only and never touches the AEffect.
#pragma once

#include "plugin/plugin.h"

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
    int32_t blockSize;     ///< capacity of every channel buffer, in frames
    int32_t sampleRate;    ///< activation sample rate in Hz
    float** inputs;        ///< one block per plug-in input at activation
    float** outputs;       ///< one block per plug-in output at activation
    VstTimeInfo timeInfo;  ///< handed to the plug-in for audioMasterGetTime
    int32_t numInputs;     ///< input count at activation; the only count ever used
    int32_t numOutputs;    ///< output count at activation; the only count ever used
    void* eventStore;      ///< records and pointer list of the last events, grown, or null
    int32_t eventCapacity; ///< events eventStore holds
};

/// Tempo, meter and play state a host gave the instance; kept across activations.
struct _VstTransport {
    double tempo;        ///< beats per minute
    int32_t numerator;   ///< time signature numerator
    int32_t denominator; ///< time signature denominator
    int32_t playing;     ///< 1 while the position moves
    int32_t isSet;       ///< 0 until a host sets it: the time record then stays as it was
};

/// Operation with no further argument.
typedef int (*_VstOpVoid)(_VstEffectInstance* instance);
/// Reads one parameter into value.
typedef int (*_VstOpGetParameter)(_VstEffectInstance* instance, int index, float* value);
/// Reads all count parameters into values.
typedef int (*_VstOpGetParameters)(_VstEffectInstance* instance, float* values, int count);
/// Writes one parameter.
typedef int (*_VstOpSetParameter)(_VstEffectInstance* instance, int index, float value);
/// Writes all count parameters from values.
typedef int (*_VstOpSetParameters)(_VstEffectInstance* instance, float* values, int count);
/// Operation with one int argument.
typedef int (*_VstOpInt)(_VstEffectInstance* instance, int value);
/// Display text of a parameter's current value.
typedef int (*_VstOpCurrentDisplay)(_VstEffectInstance* instance, int index, char* text, int size);
/// Display text of a parameter at a given value.
typedef int (*_VstOpDisplay)(_VstEffectInstance* instance, int index, float value, char* text,
                             int size);
/// Sets a parameter from its text.
typedef int (*_VstOpSetString)(_VstEffectInstance* instance, int index, const char* text);
/// Answers one int through value.
typedef int (*_VstOpIntOut)(_VstEffectInstance* instance, int* value);
/// Answers a text into a buffer of size bytes.
typedef int (*_VstOpText)(_VstEffectInstance* instance, char* text, int size);
/// Answers a width and a height.
typedef int (*_VstOpSize)(_VstEffectInstance* instance, int* width, int* height);
/// Operation on a native window.
typedef int (*_VstOpWindow)(_VstEffectInstance* instance, void* window);
/// Prepares the engine for a block size and sample rate.
typedef int (*_VstOpActivate)(_VstEffectInstance* instance, int blockSize, int sampleRate);
/// Runs one interleaved block.
typedef int (*_VstOpProcess)(_VstEffectInstance* instance, float* input, float* output,
                             int channels, int frames);
/// Runs one interleaved block with its events delivered just before it.
typedef int (*_VstOpProcessEvents)(_VstEffectInstance* instance, const QuorvstMidiEvent* events,
                                   int count, float* input, float* output, int channels,
                                   int frames);
/// Answers the plug-in's chunk of a form (0 bank, 1 program): its address and size.
typedef int (*_VstOpGetChunk)(_VstEffectInstance* instance, int form, const void** data,
                              int64_t* size);
/// Hands the plug-in a chunk of a form.
typedef int (*_VstOpSetChunk)(_VstEffectInstance* instance, int form, const void* data,
                              int32_t size);
/// Reads a parameter's texts and properties.
typedef int (*_VstOpParameterInfo)(_VstEffectInstance* instance, int index,
                                   QuorvstParameterInfo* info);
/// Sets tempo, time signature and play state.
typedef int (*_VstOpTransport)(_VstEffectInstance* instance, double tempo, int numerator,
                               int denominator, int playing);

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
    // Operations beyond the fields above, which keep their order.
    _VstOpProcessEvents processEvents;    ///< aeffectProcessEvents
    _VstOpGetChunk getChunk;              ///< aeffectGetChunk
    _VstOpSetChunk setChunk;              ///< aeffectSetChunk
    _VstOpParameterInfo getParameterInfo; ///< aeffectGetParameterInfo
    _VstOpTransport setTransport;         ///< aeffectSetTransport
    _VstTransport transport;              ///< applied at every activation once set
};

/// Creates an instance: opens the plug-in from its entry function; null on failure.
_VstEffectInstance* aeffectCreateEffect(_VstEffectHostCallback hostCallback, void* userData,
                                        VstPluginMainProc entry, int pluginId);
/// The engine's time record when the instance is valid and active, else null.
VstTimeInfo* aeffectGetTime(_VstEffectInstance* instance);

/// 1 when the instance and its effect are valid (magic "VstP", a dispatcher).
inline int aeffectCheck(_VstEffectInstance* instance) {
    return instance && QUORVST_CheckEffect(instance->effect, QUORVST_EFFECT_CALLABLE) == 0 ? 1 : 0;
}
/// The plug-in's parameter count, 0 when not valid.
int aeffectGetNumParams(_VstEffectInstance* instance);
/// The plug-in's latency in frames, 0 when not valid.
int aeffectGetInitialDelay(_VstEffectInstance* instance);
/// Reads parameter index into value (no call when value is null).
int aeffectGetParameter(_VstEffectInstance* instance, int index, float* value);
/// Reads every parameter; count must equal the parameter count.
int aeffectGetParameters(_VstEffectInstance* instance, float* values, int count);
/// Writes parameter index unless the plug-in already reports value.
int aeffectSetParameter(_VstEffectInstance* instance, int index, float value);
/// Writes every parameter that differs; count must equal the parameter count.
int aeffectSetParameters(_VstEffectInstance* instance, float* values, int count);
/// Asks the plug-in to bypass; 1 when it agrees.
int aeffectSetBypass(_VstEffectInstance* instance, int bypass);
/// Display text (at most 7 characters) of parameter index; size at least 8.
int aeffectGetCurrentDisplayValue(_VstEffectInstance* instance, int index, char* text, int size);
/// Display text of parameter index at value; the old value is restored.
int aeffectGetDisplayValue(_VstEffectInstance* instance, int index, float value, char* text,
                           int size);
/// Sets parameter index from text; 1 when the plug-in accepts it.
int aeffectSetStringParameter(_VstEffectInstance* instance, int index, const char* text);
/// The plug-in's program count, 0 when not valid.
int aeffectGetNumPrograms(_VstEffectInstance* instance);
/// Selects a program.
int aeffectSetProgram(_VstEffectInstance* instance, int program);
/// Answers the current program (no call when program is null).
int aeffectGetProgram(_VstEffectInstance* instance, int* program);
/// Current program name (at most 23 characters); size at least 24.
int aeffectGetProgramName(_VstEffectInstance* instance, char* name, int size);
/// 1 when the plug-in has an editor.
int aeffectCanEdit(_VstEffectInstance* instance);
/// Editor width and height (cleared first); 1 when the plug-in gives a rectangle.
int aeffectEditorGetSize(_VstEffectInstance* instance, int* width, int* height);
/// Opens the editor in window; 1 when the plug-in agrees.
int aeffectEditorOpen(_VstEffectInstance* instance, void* window);
/// Gives the editor idle time.
int aeffectEditorIdle(_VstEffectInstance* instance);
/// Closes the editor.
int aeffectEditorClose(_VstEffectInstance* instance);
/// Switches the plug-in on for blockSize and sampleRate (at least 6000) and makes the engine.
int aeffectActivateEngine(_VstEffectInstance* instance, int blockSize, int sampleRate);
/// Tells the active plug-in that processing starts.
int aeffectStartEngine(_VstEffectInstance* instance);
/// Runs frames (at most blockSize) of interleaved audio through the active plug-in; input and
/// output may be one buffer. Channels beyond the plug-in's outputs carry the input.
int aeffectProcessAudio(_VstEffectInstance* instance, float* input, float* output, int channels,
                        int frames);
/// Tells the active plug-in that processing stops.
int aeffectStopEngine(_VstEffectInstance* instance);
/// As aeffectProcessAudio, with count events (offsets 0 .. frames - 1, whole messages of at
/// most 65536 bytes each) stable-sorted by offset and handed to effProcessEvents just before
/// the block; they stay valid until processReplacing returns. None are sent for count 0.
int aeffectProcessEvents(_VstEffectInstance* instance, const QuorvstMidiEvent* events, int count,
                         float* input, float* output, int channels, int frames);
/// The plug-in's chunk of form 0 (bank) or 1 (program), for a plug-in that flags program
/// chunks: its address (owned by the plug-in until its next call) and size above 0.
int aeffectGetChunk(_VstEffectInstance* instance, int form, const void** data, int64_t* size);
/// Hands size bytes (above 0) to a plug-in that flags program chunks, as form 0 or 1.
int aeffectSetChunk(_VstEffectInstance* instance, int form, const void* data, int32_t size);
/// Full name, label and display text of parameter index, and its properties when answered.
int aeffectGetParameterInfo(_VstEffectInstance* instance, int index, QuorvstParameterInfo* info);
/// Keeps tempo (above 0, at most 999), time signature (numerator 1 .. 64, denominator a power
/// of two 1 .. 64) and play state (0/1) for every activation, and applies them to an active
/// engine at once; from then on audioMasterGetTime carries ppqPos, tempo, bar and meter.
int aeffectSetTransport(_VstEffectInstance* instance, double tempo, int numerator, int denominator,
                        int playing);
/// Switches the plug-in off and releases the engine.
int aeffectDeactivateEngine(_VstEffectInstance* instance);
/// Stops an active engine, closes the plug-in and releases the instance.
int aeffectDestroyEffect(_VstEffectInstance* instance);
/// Releases an engine record and its channel buffers (counts of activation); null is ignored.
void aeffectReleaseEngine(_VstEffectEngine* engine);
