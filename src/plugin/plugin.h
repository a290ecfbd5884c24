// Plug-in access contract: loading a module, finding its entry point, opening, closing and
// unloading the effect for the front end's actions, and what every host of ours (the front
// end and the effect instance) does the same way with an effect: the checks before it is
// used, capability answers, identity strings and the per-channel blocks of processReplacing.
#pragma once

#include "plugin/vst2.h"

#include <cstddef>

/// 1 when path is not null and the file system can report its status, else 0.
int QUORVST_FileExists(const char* path);

/// Loads the module named by path and finds its entry point: 0, 3 or 4.
int QUORVST_LoadPlugin(const char* path, VstPluginMainProc* entry);
/// Calls the entry point with the front end's host callback, checks the effect, asks the
/// category and opens non-shell effects: 0, 5 or 15.
int QUORVST_OpenPlugin(VstPluginMainProc entry, AEffect** effect, int32_t* category);
/// Closes the effect (when there is one) and unloads the module: 0.
int QUORVST_UnloadPlugin(AEffect* effect);

/// Lowest sample rate a plug-in is prepared for: every action refuses a lower one.
const int32_t QUORVST_MIN_SAMPLE_RATE = 6000;

/// Samples are copied as bit patterns: an x87 load and store would quieten signalling NaNs.
typedef uint32_t __attribute__((may_alias)) QuorvstSampleBits;

/// What QUORVST_CheckEffect asks of an effect, as bits.
enum {
    QUORVST_EFFECT_CALLABLE = 0x1,   ///< magic "VstP" and a dispatcher
    QUORVST_EFFECT_PARAMETERS = 0x2, ///< getParameter and setParameter when it declares any
    QUORVST_EFFECT_PROCESSING = 0x4, ///< replacing flag, processReplacing, not a synthesizer
};

/// Checks what needs asks of effect: 0, 5 (no effect, no dispatcher, no parameter calls),
/// 15 (wrong magic) or 7 (cannot process replacing), tested in that order.
int QUORVST_CheckEffect(const AEffect* effect, int needs);

/// One capability a plug-in may ask its host about, and the host's answer.
struct QuorvstCanDo {
    const char* text;
    VstIntPtr answer;
};

/// The answer to text of the host's own count rows, else of the rows both hosts share; 0 for
/// a null or unknown text, and an unknown text is handed to unknown first.
VstIntPtr QUORVST_AnswerCanDo(const QuorvstCanDo* rows, size_t count, const char* text,
                              void (*unknown)(const char* text));
/// Copies a host identity text (with its zero, at most 64 bytes) into the plug-in's buffer:
/// 1, or 0 for a null buffer.
VstIntPtr QUORVST_CopyHostString(void* buffer, const char* text);

/// Allocates count zero-filled blocks of frames floats; an array even for no channels (some
/// plug-ins take a null array for "nothing to process"); null when any allocation fails.
float** QUORVST_AllocateBlocks(int32_t count, int32_t frames);
/// Frees blocks made by QUORVST_AllocateBlocks for count channels; null is ignored.
void QUORVST_FreeBlocks(float** blocks, int32_t count);
/// Copies channels 0 .. count-1 of frames interleaved frames of channels samples each into
/// blocks[0 .. count-1]; count is at most channels.
void QUORVST_Deinterleave(float* const* blocks, int32_t count, const float* interleaved,
                          int channels, int frames);
/// Copies blocks[0 .. count-1] into channels 0 .. count-1 of interleaved frames; the other
/// channels of interleaved are left as they are.
void QUORVST_Interleave(float* interleaved, float* const* blocks, int32_t count, int channels,
                        int frames);
