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

/// One MIDI message for a block: its frame offset and its bytes (owned by the caller).
struct QuorvstMidiEvent {
    int32_t offset;      ///< frame of the block it belongs to, 0 .. frames - 1
    int32_t size;        ///< bytes in data
    const uint8_t* data; ///< the message: a status byte and its data bytes, or F0 ... F7
};

/// 1 when data holds one whole MIDI message of size bytes: a channel or system common or
/// real-time message of its status byte's length (1 to 3 bytes, data bytes below 0x80), or a
/// system-exclusive message F0 ... F7 of at most maxSysex bytes; else 0.
int QUORVST_CheckMidiMessage(const uint8_t* data, int32_t size, int32_t maxSysex);

/// What a host learns of one parameter: its texts, each read into 256 bytes and cut at the
/// first zero, and its properties where the plug-in answers them.
struct QuorvstParameterInfo {
    char name[256];                    ///< full name (effGetParamName)
    char label[256];                   ///< unit label (effGetParamLabel)
    char display[256];                 ///< display text of the current value
    int32_t hasProperties;             ///< 1 when effGetParameterProperties answered
    VstParameterProperties properties; ///< zero unless answered
    char propertyLabel[65];            ///< properties.label, cut at its first zero
    char shortLabel[9];                ///< properties.shortLabel, cut likewise
    char categoryLabel[25];            ///< properties.categoryLabel, cut likewise
};
