// The subset of the VST 2.4 plug-in interface this program relies on, declared from
// the published layout. Plug-ins are compiled code: field order and widths are the ABI.
#pragma once

#include <cstdint>

/// Pointer-sized signed integer: 64-bit in quorvst64, 32-bit in quorvst32.
typedef intptr_t VstIntPtr;

struct AEffect;

/// Host callback: (effect, opcode, index, value, ptr, opt) -> answer.
typedef VstIntPtr (*audioMasterCallback)(AEffect* effect, int32_t opcode, int32_t index,
                                         VstIntPtr value, void* ptr, float opt);
/// Plug-in dispatcher, same arguments as the host callback.
typedef VstIntPtr (*AEffectDispatcherProc)(AEffect* effect, int32_t opcode, int32_t index,
                                           VstIntPtr value, void* ptr, float opt);
/// Audio callback: per-channel input and output blocks, frame count.
typedef void (*AEffectProcessProc)(AEffect* effect, float** inputs, float** outputs,
                                   int32_t sampleFrames);
/// Double-precision audio callback (declared for layout only).
typedef void (*AEffectProcessDoubleProc)(AEffect* effect, double** inputs, double** outputs,
                                         int32_t sampleFrames);
/// Parameter write: index, normalised value 0..1.
typedef void (*AEffectSetParameterProc)(AEffect* effect, int32_t index, float parameter);
/// Parameter read: index -> normalised value 0..1.
typedef float (*AEffectGetParameterProc)(AEffect* effect, int32_t index);

/// Plug-in entry function: host callback -> effect, or null.
typedef AEffect* (*VstPluginMainProc)(audioMasterCallback host);

/// The effect record every VST 2 plug-in hands to its host.
struct AEffect {
    int32_t magic;                                   ///< kEffectMagic
    AEffectDispatcherProc dispatcher;                ///< opcode entry of the plug-in
    AEffectProcessProc process;                      ///< accumulating process (deprecated)
    AEffectSetParameterProc setParameter;            ///< parameter write
    AEffectGetParameterProc getParameter;            ///< parameter read
    int32_t numPrograms;                             ///< number of programs
    int32_t numParams;                               ///< number of parameters
    int32_t numInputs;                               ///< audio inputs
    int32_t numOutputs;                              ///< audio outputs
    int32_t flags;                                   ///< effFlags... bits
    VstIntPtr resvd1;                                ///< reserved for the host
    VstIntPtr resvd2;                                ///< reserved for the host
    int32_t initialDelay;                            ///< latency in frames
    int32_t realQualities;                           ///< unused
    int32_t offQualities;                            ///< unused
    float ioRatio;                                   ///< unused
    void* object;                                    ///< plug-in's own object
    void* user;                                      ///< user pointer
    int32_t uniqueID;                                ///< registered id
    int32_t version;                                 ///< plug-in version
    AEffectProcessProc processReplacing;             ///< replacing process
    AEffectProcessDoubleProc processDoubleReplacing; ///< double-precision process
    char future[56];                                 ///< reserved
};

/// The characters "VstP" read as a big-endian 32-bit constant.
const int32_t kEffectMagic = 0x56737450;

/// AEffect flags.
enum {
    effFlagsHasEditor = 1 << 0,           ///< has a GUI editor
    effFlagsCanReplacing = 1 << 4,        ///< processReplacing is valid
    effFlagsProgramChunks = 1 << 5,       ///< program data as chunks
    effFlagsIsSynth = 1 << 8,             ///< instrument
    effFlagsNoSoundInStop = 1 << 9,       ///< silent when stopped
    effFlagsCanDoubleReplacing = 1 << 12, ///< processDoubleReplacing is valid
};

/// Dispatcher opcodes (host -> plug-in).
enum {
    effOpen = 0,                ///< returns 0
    effClose = 1,               ///< returns 0
    effSetProgram = 2,          ///< value = program
    effGetProgram = 3,          ///< returns program
    effSetProgramName = 4,      ///< ptr: IN char[24]
    effGetProgramName = 5,      ///< ptr: OUT char[24]
    effGetParamLabel = 6,       ///< index, ptr: OUT char[8]
    effGetParamDisplay = 7,     ///< index, ptr: OUT char[8]
    effGetParamName = 8,        ///< index, ptr: OUT char[8]
    effGetVu = 9,               ///< unused
    effSetSampleRate = 10,      ///< opt = rate
    effSetBlockSize = 11,       ///< value = frames
    effMainsChanged = 12,       ///< value = 1 on, 0 off
    effEditGetRect = 13,        ///< ptr: OUT ERect**, returns non-zero on success
    effEditOpen = 14,           ///< ptr: parent window, returns non-zero on success
    effEditClose = 15,          ///< editor closes
    effEditIdle = 19,           ///< editor idle time
    effString2Parameter = 27,   ///< index, ptr: IN text, returns non-zero on success
    effGetPlugCategory = 35,    ///< returns category (kPlugCateg...)
    effSetBypass = 44,          ///< value = 1 or 0, returns non-zero if supported
    effGetEffectName = 45,      ///< ptr: OUT char[32]
    effGetVendorString = 47,    ///< ptr: OUT char[64]
    effGetProductString = 48,   ///< ptr: OUT char[64]
    effGetVendorVersion = 49,   ///< returns version
    effCanDo = 51,              ///< ptr: IN text
    effIdle = 53,               ///< idle time for the plug-in
    effGetVstVersion = 58,      ///< returns the plug-in's VST version (2400)
    effShellGetNextPlugin = 70, ///< ptr: OUT char[64] name, returns next id, 0 at the end
    effStartProcess = 71,       ///< processing starts
    effStopProcess = 72,        ///< processing stops
};

/// Host callback opcodes (plug-in -> host).
enum {
    audioMasterAutomate = 0,                ///< index, opt = new value
    audioMasterVersion = 1,                 ///< returns host VST version
    audioMasterCurrentId = 2,               ///< returns id for shell loading
    audioMasterIdle = 3,                    ///< plug-in idles
    audioMasterPinConnected = 4,            ///< deprecated
    audioMasterWantMidi = 6,                ///< deprecated
    audioMasterGetTime = 7,                 ///< returns VstTimeInfo*
    audioMasterProcessEvents = 8,           ///< ptr: VstEvents*
    audioMasterIOChanged = 13,              ///< numInputs/numOutputs changed
    audioMasterNeedIdle = 14,               ///< deprecated
    audioMasterSizeWindow = 15,             ///< index = width, value = height
    audioMasterGetSampleRate = 16,          ///< returns rate
    audioMasterGetBlockSize = 17,           ///< returns frames
    audioMasterGetCurrentProcessLevel = 23, ///< returns level
    audioMasterGetVendorString = 32,        ///< ptr: OUT char[64]
    audioMasterGetProductString = 33,       ///< ptr: OUT char[64]
    audioMasterGetVendorVersion = 34,       ///< returns version
    audioMasterVendorSpecific = 35,         ///< vendor extension
    audioMasterCanDo = 37,                  ///< ptr: IN text, returns 1 or 0
    audioMasterUpdateDisplay = 42,          ///< something changed, update displays
    audioMasterBeginEdit = 43,              ///< index = parameter
    audioMasterEndEdit = 44,                ///< index = parameter
};

/// Plug-in categories answered to effGetPlugCategory.
enum {
    kPlugCategUnknown = 0,
    kPlugCategEffect = 1,
    kPlugCategSynth = 2,
    kPlugCategShell = 10,
    kPlugCategGenerator = 11,
};

/// Editor rectangle answered to effEditGetRect.
struct ERect {
    int16_t top;    ///< top edge
    int16_t left;   ///< left edge
    int16_t bottom; ///< bottom edge
    int16_t right;  ///< right edge
};

/// Time information answered to audioMasterGetTime.
struct VstTimeInfo {
    double samplePos;           ///< current position in frames
    double sampleRate;          ///< current sample rate
    double nanoSeconds;         ///< system time
    double ppqPos;              ///< musical position in quarter notes
    double tempo;               ///< beats per minute
    double barStartPos;         ///< last bar start in quarter notes
    double cycleStartPos;       ///< loop start in quarter notes
    double cycleEndPos;         ///< loop end in quarter notes
    int32_t timeSigNumerator;   ///< time signature
    int32_t timeSigDenominator; ///< time signature
    int32_t smpteOffset;        ///< SMPTE offset
    int32_t smpteFrameRate;     ///< SMPTE frame rate
    int32_t samplesToNextClock; ///< MIDI clock resolution
    int32_t flags;              ///< kVstTransport... / kVst...Valid bits
};

/// Dispatcher opcodes for events, chunks and parameter properties (host -> plug-in).
enum {
    effGetChunk = 23,               ///< index 0 bank, 1 program; ptr: OUT void**, returns size
    effSetChunk = 24,               ///< index 0 bank, 1 program; value = size, ptr: IN data
    effProcessEvents = 25,          ///< ptr: IN VstEvents*, valid until processReplacing returns
    effGetParameterProperties = 56, ///< index, ptr: OUT VstParameterProperties*, 1 if answered
};

/// VstTimeInfo flags.
enum {
    kVstTransportChanged = 1 << 0, ///< play state or position changed
    kVstTransportPlaying = 1 << 1, ///< transport is playing
    kVstPpqPosValid = 1 << 9,      ///< ppqPos holds the position
    kVstTempoValid = 1 << 10,      ///< tempo holds the tempo
    kVstBarsValid = 1 << 11,       ///< barStartPos holds the last bar start
    kVstTimeSigValid = 1 << 13,    ///< timeSigNumerator and timeSigDenominator hold the meter
};

/// Event types of VstEvent.type.
enum {
    kVstMidiType = 1,  ///< VstMidiEvent
    kVstSysExType = 6, ///< VstMidiSysexEvent
};

/// Common head of every event; the records below start with the same fields.
struct VstEvent {
    int32_t type;        ///< kVstMidiType or kVstSysExType
    int32_t byteSize;    ///< size of the record after these two fields
    int32_t deltaFrames; ///< frame offset into the coming block
    int32_t flags;       ///< event flags
    char data[16];       ///< type-dependent
};

/// A MIDI message of 1 to 3 bytes.
struct VstMidiEvent {
    int32_t type;         ///< kVstMidiType
    int32_t byteSize;     ///< sizeof(VstMidiEvent)
    int32_t deltaFrames;  ///< frame offset into the coming block
    int32_t flags;        ///< 1: played live
    int32_t noteLength;   ///< frames, 0 when unknown
    int32_t noteOffset;   ///< frames into the note, 0
    char midiData[4];     ///< the message, zero-padded
    char detune;          ///< cents, 0
    char noteOffVelocity; ///< 0
    char reserved1;       ///< 0
    char reserved2;       ///< 0
};

/// A system-exclusive message, F0 through F7.
struct VstMidiSysexEvent {
    int32_t type;        ///< kVstSysExType
    int32_t byteSize;    ///< sizeof(VstMidiSysexEvent)
    int32_t deltaFrames; ///< frame offset into the coming block
    int32_t flags;       ///< 0
    int32_t dumpBytes;   ///< bytes at sysexDump
    VstIntPtr resvd1;    ///< 0
    char* sysexDump;     ///< the message
    VstIntPtr resvd2;    ///< 0
};

/// The events handed to effProcessEvents; events holds numEvents pointers (declared with 2).
struct VstEvents {
    int32_t numEvents;   ///< pointers in events
    VstIntPtr reserved;  ///< 0
    VstEvent* events[2]; ///< numEvents entries in the host's allocation
};

/// VstParameterProperties flags.
enum {
    kVstParameterIsSwitch = 1 << 0,                ///< two states
    kVstParameterUsesIntegerMinMax = 1 << 1,       ///< minInteger and maxInteger valid
    kVstParameterUsesFloatStep = 1 << 2,           ///< the three float steps valid
    kVstParameterUsesIntStep = 1 << 3,             ///< the integer steps valid
    kVstParameterSupportsDisplayIndex = 1 << 4,    ///< displayIndex valid
    kVstParameterSupportsDisplayCategory = 1 << 5, ///< category fields valid
    kVstParameterCanRamp = 1 << 6,                 ///< may be ramped
};

/// What effGetParameterProperties fills in.
struct VstParameterProperties {
    float stepFloat;                 ///< float step
    float smallStepFloat;            ///< small float step
    float largeStepFloat;            ///< large float step
    char label[64];                  ///< long name of the parameter
    int32_t flags;                   ///< kVstParameter... bits
    int32_t minInteger;              ///< integer minimum
    int32_t maxInteger;              ///< integer maximum
    int32_t stepInteger;             ///< integer step
    int32_t largeStepInteger;        ///< large integer step
    char shortLabel[8];              ///< short name
    int16_t displayIndex;            ///< place in a display
    int16_t category;                ///< 1-based category, 0 for none
    int16_t numParametersInCategory; ///< parameters in that category
    int16_t reserved;                ///< 0
    char categoryLabel[24];          ///< category name
    char future[16];                 ///< reserved
};
