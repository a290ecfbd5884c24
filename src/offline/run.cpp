// The run action: standard input through the plug-in to standard output, several blocks per
// read and write when the input has them ready.
#include "base/base.h"
#include "offline/offline.h"

#include <sys/ioctl.h>

#include <cstdlib>

// Most blocks moved by one read and one write: 128 KB of stereo float.
static const int _CHUNK_BLOCKS = 16;

// Bytes the input holds ready (0 when it cannot tell).
static size_t _bytesWaiting() {
    int waiting = 0;
    if (ioctl(fileno(stdin), FIONREAD, &waiting) != 0 || waiting <= 0)
        return 0;
    return (size_t)waiting;
}

int QUORVST_CheckRunSettings(const QuorvstRunSettings* settings, int withChannels) {
    if (withChannels && (settings->channels < 1 || settings->channels > QUORVST_MAX_CHANNELS)) {
        fprintf(stderr, "quorvst: channel count %d out of range (1 to %d)\n", settings->channels,
                QUORVST_MAX_CHANNELS);
        return RESULT_SETTING_OUT_OF_RANGE;
    }
    if (settings->sampleRate < QUORVST_MIN_SAMPLE_RATE) {
        fprintf(stderr, "quorvst: sample rate %d out of range (at least %d)\n",
                settings->sampleRate, QUORVST_MIN_SAMPLE_RATE);
        return RESULT_SETTING_OUT_OF_RANGE;
    }
    return RESULT_OK;
}

int QUORVST_RunPlugin(AEffect* effect, const QuorvstRunSettings* settings) {
    int32_t channels = settings->channels;
    int32_t format = settings->format;
    const int chunk = QUORVST_BLOCK_FRAMES * _CHUNK_BLOCKS;
    int result = QUORVST_StartEngine(effect, QUORVST_BLOCK_FRAMES, (float)settings->sampleRate);
    if (result != RESULT_OK)
        return result;
    float* frames = (float*)QUORVST_Allocate((size_t)channels * chunk, sizeof(float));
    if (!frames || !QUORVST_PrepareCodec(channels, chunk)) {
        free(frames);
        QUORVST_ReleaseCodec();
        QUORVST_StopEngine(effect);
        return RESULT_OUT_OF_MEMORY;
    }
    QUORVST_Trace(TRACE_RUN, "Executing effect ... ");
    size_t blockBytes = (size_t)channels * QUORVST_BLOCK_FRAMES * (format == 1 ? 4 : 2);
    for (;;) {
        // Several blocks move per read and write when the input has them ready; the plug-in
        // still sees blocks of 1024 frames, and a short one only at the end of the input.
        size_t ready = _bytesWaiting() / blockBytes;
        // Before a read that may wait for the caller, everything processed goes out: a caller
        // that writes one block and waits for its output is never kept waiting.
        if (ready == 0 && fflush(stdout) != 0) {
            result = RESULT_OUTPUT_FAILED;
            break;
        }
        int blocks = ready < 1 ? 1 : ready > _CHUNK_BLOCKS ? _CHUNK_BLOCKS : (int)ready;
        int count =
            QUORVST_ReadBuffer(stdin, format, frames, channels, QUORVST_BLOCK_FRAMES * blocks);
        if (count <= 0) {
            // The frames read before a read error went out; the run still failed.
            if (ferror(stdin))
                result = RESULT_INPUT_FAILED;
            break;
        }
        int done = 0;
        for (int at = 0; at < count; at += QUORVST_BLOCK_FRAMES) {
            int block = count - at < QUORVST_BLOCK_FRAMES ? count - at : QUORVST_BLOCK_FRAMES;
            float* first = frames + (size_t)at * channels;
            done += QUORVST_ProcessBuffer(effect, first, first, channels, block);
        }
        // A closed or full output ends the run: reading on would only discard audio, and
        // an endless input would never end.
        if (QUORVST_WriteBuffer(stdout, format, frames, channels, done) != done) {
            result = RESULT_OUTPUT_FAILED;
            break;
        }
    }
    if (fflush(stdout) != 0)
        result = RESULT_OUTPUT_FAILED;
    free(frames);
    QUORVST_ReleaseCodec();
    QUORVST_PrintResult(stderr, TRACE_RUN, result);
    QUORVST_StopEngine(effect);
    return result;
}
