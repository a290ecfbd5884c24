// Command dispatcher contract: the registries of instance operations the command loop calls,
// and the loop itself. The loop hands the instance pointer to every operation without
// looking inside it; values move through the transport (service/transport.h), commands and
// limits are those of the protocol table (service/protocol.h).
#pragma once

#include "plugin/plugin.h"
#include "service/protocol.h"

#include <cstdint>

struct _VstEffectInstance;

/// Operation without arguments: a count, a flag or 1/0.
typedef int (*quorvstOpVoid)(_VstEffectInstance* instance);
/// Operation with one int: 1/0.
typedef int (*quorvstOpInt)(_VstEffectInstance* instance, int value);
/// Reads parameter index into *value: 1/0.
typedef int (*quorvstOpGetParameter)(_VstEffectInstance* instance, int index, float* value);
/// Sets parameter index to value: 1/0.
typedef int (*quorvstOpSetParameter)(_VstEffectInstance* instance, int index, float value);
/// Writes the display text of parameter index into text of size bytes: 1/0.
typedef int (*quorvstOpDisplay)(_VstEffectInstance* instance, int index, char* text, int size);
/// Stores an int through its pointer (program index): 1/0.
typedef int (*quorvstOpIntOut)(_VstEffectInstance* instance, int* value);
/// Writes a text (program name) of size bytes: 1/0.
typedef int (*quorvstOpText)(_VstEffectInstance* instance, char* text, int size);
/// Activates the engine with block size and sample rate: 1/0.
typedef int (*quorvstOpActivate)(_VstEffectInstance* instance, int blockSize, int sampleRate);
/// Processes frames of channels interleaved samples: 1/0.
typedef int (*quorvstOpProcess)(_VstEffectInstance* instance, float* input, float* output,
                                int channels, int frames);
/// Sets parameter index from a text: 1/0.
typedef int (*quorvstOpSetString)(_VstEffectInstance* instance, int index, const char* text);
/// Stores the editor's width and height: 1/0.
typedef int (*quorvstOpSize)(_VstEffectInstance* instance, int* width, int* height);
/// Opens the editor in the host's window: 1/0.
typedef int (*quorvstOpWindow)(_VstEffectInstance* instance, void* window);
/// Processes an audio block as quorvstOpProcess with count events delivered just before: 1/0.
typedef int (*quorvstOpProcessEvents)(_VstEffectInstance* instance, const QuorvstMidiEvent* events,
                                      int count, float* input, float* output, int channels,
                                      int frames);
/// Answers the chunk of a form (0 bank, 1 program): its address and size: 1/0.
typedef int (*quorvstOpGetChunk)(_VstEffectInstance* instance, int form, const void** data,
                                 int64_t* size);
/// Hands a chunk of a form to the plug-in: 1/0.
typedef int (*quorvstOpSetChunk)(_VstEffectInstance* instance, int form, const void* data,
                                 int32_t size);
/// Reads a parameter's texts and properties: 1/0.
typedef int (*quorvstOpParameterInfo)(_VstEffectInstance* instance, int index,
                                      QuorvstParameterInfo* info);
/// Sets tempo, time signature and play state: 1/0.
typedef int (*quorvstOpTransport)(_VstEffectInstance* instance, double tempo, int numerator,
                                  int denominator, int playing);
/// Called after every command with (context data, instance); 0 ends the loop.
typedef int (*quorvstContextProc)(void* data, _VstEffectInstance* instance);
/// printf-style trace function.
typedef void (*quorvstTraceProc)(const char* format, ...);

/// Stores the sixteen operations in this order (nulls included); returns 1.
int quorvstRegisterVSTCallbacks(quorvstOpVoid getNumParameters,       ///< needed to start
                                quorvstOpVoid getInitialDelay,        ///< "dlay"
                                quorvstOpSetParameter setParameter,   ///< needed to start
                                quorvstOpGetParameter getParameter,   ///< needed to start
                                quorvstOpDisplay getDisplayParameter, ///< needed to start
                                quorvstOpVoid getNumPrograms,         ///< needed to start
                                quorvstOpInt setProgram,              ///< needed to start
                                quorvstOpIntOut getProgram,           ///< needed to start
                                quorvstOpText getProgramName,         ///< needed to start
                                quorvstOpInt setBypass,               ///< "byps"
                                quorvstOpActivate activateEngine,     ///< "ateg"
                                quorvstOpVoid deactivateEngine,       ///< "dteg"
                                quorvstOpVoid startEngine,            ///< needed to start
                                quorvstOpVoid stopEngine,             ///< needed to start
                                quorvstOpProcess processAudio,        ///< needed to start
                                quorvstOpVoid hasEditor);             ///< needed to start
/// Stores the set-string-parameter operation; returns 1.
int quorvstRegisterVSTOptionalCallbacks(quorvstOpSetString setStringParameter);
/// Stores the four editor operations; returns 1.
int quorvstRegisterVSTEditorCallbacks(quorvstOpSize getSize, quorvstOpWindow open,
                                      quorvstOpVoid idle, quorvstOpVoid close);
/// Stores the query of the active engine's block size (frames per channel, 0 while none is
/// active); without one an "aud " block is bounded by the protocol's limits alone. Returns 1.
int quorvstRegisterEngineBlockSize(quorvstOpVoid blockSize);
/// Stores the operations of the extension rows (nulls included: such a row then fails);
/// returns 1.
int quorvstRegisterExtensionCallbacks(quorvstOpProcessEvents processEvents,    ///< "audm"
                                      quorvstOpGetChunk getChunk,              ///< "gchk"
                                      quorvstOpSetChunk setChunk,              ///< "schk"
                                      quorvstOpParameterInfo getParameterInfo, ///< "pinf"
                                      quorvstOpTransport setTransport);        ///< "trns"
/// Stores the per-command context callback and its data; returns 1.
int quorvstRegisterProcessContext(void* data, quorvstContextProc callback);

/// Serves commands until "exit", end of input or the context callback: 1; 0 if it cannot start
/// or an answer could not be written (the loop ends at the first such answer).
int quorvstProcessHostMessages(void* device, _VstEffectInstance* instance, quorvstTraceProc trace);
