// The run action: standard input through the plug-in to standard output, several blocks per
// read and write when the input has them ready.
#include "base/base.h"
#include "offline/offline.h"

#include <sys/ioctl.h>

#include <cstdlib>

// Most blocks moved by one read and one write: 128 KB of stereo float.
static const int _CHUNK_BLOCKS = 16;

// Whole blocks that the input can deliver at once: at least one (waited for), more only
// when they are already there, so a caller that feeds one block and waits for its output
// is served as promptly as block by block.
static int _blocksWaiting(int channels, int format) {
    int waiting = 0;
    if (ioctl(fileno(stdin), FIONREAD, &waiting) != 0 || waiting <= 0)
        return 1;
    size_t blockBytes = (size_t)channels * QUORVST_BLOCK_FRAMES * (format == 1 ? 4 : 2);
    size_t blocks = (size_t)waiting / blockBytes;
    return blocks < 1 ? 1 : blocks > _CHUNK_BLOCKS ? _CHUNK_BLOCKS : (int)blocks;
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
    int count;
    // Several blocks move per read and write when the input has them ready; the plug-in
    // still sees blocks of 1024 frames, and a short one only at the end of the input.
    while ((count = QUORVST_ReadBuffer(stdin, format, frames, channels,
                                       QUORVST_BLOCK_FRAMES * _blocksWaiting(channels, format))) >
           0) {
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
