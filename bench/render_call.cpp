// The baseline of python_bench.py: the render library's C call on audio in memory, as a C
// program makes it. Reads interleaved float frames from a raw file, then times one render
// (services started, the audio through quorvstRenderBuffer, or with "run" through
// quorvstRenderRun between the caller's own buffers, copied once each way) and prints its
// seconds.
#include "render/render.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {
struct Buffers {
    const float* input;
    float* output;
    long long frames, read = 0, written = 0;
    int channels;
};

long _read(void* data, float* samples, long frames) {
    Buffers* b = (Buffers*)data;
    long n = (long)std::min<long long>(frames, b->frames - b->read);
    memcpy(samples, b->input + b->read * b->channels, sizeof(float) * n * b->channels);
    b->read += n;
    return n;
}

int _write(void* data, const float* samples, long frames) {
    Buffers* b = (Buffers*)data;
    if (b->written + frames > b->frames)
        return -1;
    memcpy(b->output + b->written * b->channels, samples, sizeof(float) * frames * b->channels);
    b->written += frames;
    return 0;
}
} // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        fprintf(stderr, "usage: render_call buffer|run RAW CHANNELS RATE PLUGIN...\n");
        return 2;
    }
    const bool run = strcmp(argv[1], "run") == 0;
    FILE* file = fopen(argv[2], "rb");
    if (!file)
        return 3;
    const int channels = atoi(argv[3]), rate = atoi(argv[4]);
    std::vector<float> input;
    float chunk[4096];
    size_t got;
    while ((got = fread(chunk, sizeof(float), 4096, file)) > 0)
        input.insert(input.end(), chunk, chunk + got);
    fclose(file);
    const long long frames = (long long)input.size() / channels;

    // The output buffer is touched before the clock starts, as a long-running program's is.
    std::vector<float> kept(run ? input.size() : 0);
    Buffers buffers{input.data(), kept.data(), frames, 0, 0, channels};
    auto start = std::chrono::steady_clock::now();
    QuorvstRender* render = quorvstRenderNew();
    int status = quorvstRenderSetTail(render, 0, 1);
    for (int k = 5; k < argc && status == QUORVST_RENDER_OK; ++k)
        status = quorvstRenderAddPlugin(render, argv[k]);
    if (status == QUORVST_RENDER_OK)
        status = quorvstRenderStart(render, rate, channels);
    float* output = nullptr;
    long long outputFrames = 0;
    if (status == QUORVST_RENDER_OK && run) {
        status = quorvstRenderRun(render, _read, &buffers, _write, &buffers);
        outputFrames = buffers.written;
    } else if (status == QUORVST_RENDER_OK) {
        status = quorvstRenderBuffer(render, input.data(), frames, &output, &outputFrames);
    }
    // Ending the services is not timed: how long a plug-in takes to unload is its own.
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (status == QUORVST_RENDER_OK)
        status = quorvstRenderFinish(render);
    if (status != QUORVST_RENDER_OK)
        fprintf(stderr, "render_call: %s\n", quorvstRenderError(render));
    quorvstRenderFree(output);
    quorvstRenderDelete(render);
    if (status != QUORVST_RENDER_OK || outputFrames != frames)
        return 1;
    printf("%.6f\n", seconds);
    return 0;
}
