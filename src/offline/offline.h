// Offline processing contract: sample stream codec, block engine, run loop and check.
#pragma once

#include "plugin/plugin.h"

#include <cstdio>

/// Frames per block of the run loop and the check.
const int QUORVST_BLOCK_FRAMES = 1024;
/// Largest channel count the run action accepts (-n).
const int QUORVST_MAX_CHANNELS = 1024;
/// Most parameters the check accepts.
const int QUORVST_CHECK_MAX_PARAMS = 0x4000;

/// Reads up to frames whole frames of format (1 float, else 16-bit) into buffer.
int QUORVST_ReadBuffer(FILE* stream, int format, float* buffer, int channels, int frames);
/// Writes frames frames of buffer in format; returns the frames the stream took.
int QUORVST_WriteBuffer(FILE* stream, int format, float* buffer, int channels, int frames);
/// Allocates the 16-bit scratch area for blocks of channels x frames: 1, or 0 on failure.
int QUORVST_PrepareCodec(int channels, int frames);
/// Frees the 16-bit scratch area.
void QUORVST_ReleaseCodec();

/// Prepares the plug-in for processing and allocates the channel buffers: 0, or 10 when
/// they cannot be allocated (the plug-in is then stopped again and the engine stays stopped).
int QUORVST_StartEngine(AEffect* effect, int blockSize, float sampleRate);
/// Stops processing and releases the channel buffers: 0.
int QUORVST_StopEngine(AEffect* effect);
/// Processes one interleaved block (input and output may be the same); frames done or 0.
int QUORVST_ProcessBuffer(AEffect* effect, float* input, float* output, int channels, int frames);
/// Runs count whole blocks through the plug-in on the engine's own channel buffers, as they
/// are (fresh input blocks hold silence): 1, or 0 when the engine is stopped.
int QUORVST_ProcessEngineBlocks(AEffect* effect, int count);

/// What the front end hands the run action.
struct QuorvstRunSettings {
    int32_t sampleRate; ///< Hz
    int32_t channels;   ///< interleaved channels of both streams, 1 .. QUORVST_MAX_CHANNELS
    int32_t format;     ///< 1 float, 2 16-bit
};

/// Refuses, before anything is loaded, a sample rate below QUORVST_MIN_SAMPLE_RATE and, when
/// withChannels (the run action), a channel count outside 1 .. QUORVST_MAX_CHANNELS: 0, or 2
/// with one line on standard error.
int QUORVST_CheckRunSettings(const QuorvstRunSettings* settings, int withChannels);
/// The run action: standard input through the plug-in to standard output; result code 0,
/// 9 (output refused), 10 (buffers cannot be allocated) or 11 (input read error; the frames
/// read before it are processed and written).
int QUORVST_RunPlugin(AEffect* effect, const QuorvstRunSettings* settings);
/// The check action at sampleRate; result code 0, 5, 7, 10 or 16.
int QUORVST_CheckPlugin(AEffect* effect, int32_t sampleRate);
/// One check pass with the given parameter values: 0, or 10 when the engine cannot start.
int QUORVST_TestWithParam(AEffect* effect, int sampleRate, float* values);
