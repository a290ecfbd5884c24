// Run action throughput against its limits, all measured in the same run on 60 s of stereo
// float audio at 44100 Hz:
//   a   quorvst64 -r <plug-in> < stream > pipe (drained here)
//   a0  the same on an empty input (loading, opening and closing the plug-in)
//   b   cat < stream > pipe (the pipe's limit)
//   c   the plug-in's processReplacing on the same frames in-process, no I/O (its limit)
//   d   sox applying a gain to the same raw stream > pipe
// and prints, per plug-in, a' / (b + c) with a' = a - a0 (target <= 1.10) and a / d.
// Each figure is the fastest of several rounds, each round timing all five in turn, so
// other work on the machine weighs on all of them alike. Usage: run_bench [rounds] [plug-in ...]
#include "bench_kit.h"

#include "offline/offline.h"
#include "plugin/plugin.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

static const int _RATE = 44100;
static const int _SECONDS = 60;
static const int _CHANNELS = 2;
static const size_t _FRAMES = (size_t)_RATE * _SECONDS;

// A tone with a little noise, so no plug-in runs on silence or denormals.
static std::vector<float> _makeStream() {
    std::vector<float> samples(_FRAMES * _CHANNELS);
    uint32_t seed = 1;
    for (size_t f = 0; f < _FRAMES; ++f) {
        seed = seed * 1664525u + 1013904223u;
        float noise = (float)(seed >> 8) / 16777216.0f - 0.5f;
        samples[2 * f] = 0.5f * sinf(0.0627f * (float)(f % 100000)) + 0.01f * noise;
        samples[2 * f + 1] = 0.4f * sinf(0.0411f * (float)(f % 100000)) - 0.01f * noise;
    }
    return samples;
}

// An opened plug-in with the stream split into its input channels beforehand, so that the
// in-process loop times nothing but processReplacing.
struct InProcess {
    AEffect* effect = nullptr;
    std::vector<std::vector<float>> channels;
    std::vector<std::vector<float>> outBlocks;
    std::vector<float*> inputs, outputs;
};

static bool _openInProcess(const char* path, const std::vector<float>& stream, InProcess* p) {
    VstPluginMainProc entry = nullptr;
    int32_t category = 0;
    if (QUORVST_LoadPlugin(path, &entry) != 0 || QUORVST_OpenPlugin(entry, &p->effect, &category))
        return false;
    int32_t ins = p->effect->numInputs > 0 ? p->effect->numInputs : 0;
    int32_t outs = p->effect->numOutputs > 0 ? p->effect->numOutputs : 0;
    p->channels.assign(ins, std::vector<float>(_FRAMES, 0.0f));
    for (int32_t k = 0; k < ins && k < _CHANNELS; ++k)
        for (size_t f = 0; f < _FRAMES; ++f)
            p->channels[k][f] = stream[f * _CHANNELS + k];
    p->outBlocks.assign(outs, std::vector<float>(QUORVST_BLOCK_FRAMES));
    p->inputs.assign(ins + 1, nullptr);
    p->outputs.assign(outs + 1, nullptr);
    for (int32_t k = 0; k < outs; ++k)
        p->outputs[k] = p->outBlocks[k].data();
    return true;
}

// processReplacing on the whole stream in blocks of 1024 frames, as the run action calls it.
static double _timeInProcess(InProcess* p) {
    QUORVST_StartEngine(p->effect, QUORVST_BLOCK_FRAMES, (float)_RATE);
    double start = benchNow();
    for (size_t f = 0; f < _FRAMES; f += QUORVST_BLOCK_FRAMES) {
        int32_t frames = (int32_t)std::min<size_t>(QUORVST_BLOCK_FRAMES, _FRAMES - f);
        for (size_t k = 0; k < p->channels.size(); ++k)
            p->inputs[k] = p->channels[k].data() + f;
        p->effect->processReplacing(p->effect, p->inputs.data(), p->outputs.data(), frames);
    }
    double seconds = benchNow() - start;
    QUORVST_StopEngine(p->effect);
    return seconds;
}

static bool _exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// One timed run of a command; -1 when it fails or gives the wrong byte count.
static double _timeOnce(const std::vector<std::string>& argv, const char* input,
                        size_t expectBytes) {
    size_t bytes = 0;
    double t = benchTimeCommand(argv, input, &bytes);
    if (t < 0 || bytes != expectBytes) {
        fprintf(stderr, "run_bench: %s failed (%zu bytes)\n", argv[0].c_str(), bytes);
        return -1;
    }
    return t;
}

int main(int argc, char** argv) {
    int runs = argc > 1 ? atoi(argv[1]) : 7;
    if (runs < 1)
        runs = 1;
    std::vector<std::string> plugins;
    for (int i = 2; i < argc; ++i)
        plugins.push_back(argv[i]);
    if (plugins.empty())
        plugins = {std::string(QUORVST_BINARY_DIR) + "/examples/quorvst-example-gain.so",
                   "/usr/lib/vst/3BandEQ-vst.so", "/usr/lib/vst/lsp-plugins/compressor-stereo.so"};

    char streamPath[] = "/tmp/quorvst-bench-XXXXXX";
    int fd = mkstemp(streamPath);
    if (fd < 0)
        return 1;
    std::vector<float> stream = _makeStream();
    size_t bytes = stream.size() * sizeof(float);
    if (write(fd, stream.data(), bytes) != (ssize_t)bytes) {
        unlink(streamPath);
        return 1;
    }
    close(fd);

    printf("stream: %d s, %d channels, 32-bit float, %d Hz (%zu bytes)\n", _SECONDS, _CHANNELS,
           _RATE, bytes);
    printf("each figure: the fastest of %d rounds; a round times a, a0, b, c and d in turn\n",
           runs);
    const std::vector<std::string> cat = {"cat"};
    const std::vector<std::string> sox = {
        "sox",      "-t", "raw", "-r", "44100", "-e", "floating-point", "-b", "32", "-c", "2",
        streamPath, "-t", "raw", "-",  "vol",   "0.5"};
    int status = 0;
    for (const std::string& plugin : plugins) {
        printf("\n%s\n", plugin.c_str());
        InProcess p;
        if (!_exists(plugin) || !_openInProcess(plugin.c_str(), stream, &p)) {
            printf("   absent or not loadable, skipped\n");
            continue;
        }
        const std::vector<std::string> run = {QUORVST_PROGRAM_PATH, "-r", plugin};
        double best[5] = {1e9, 1e9, 1e9, 1e9, 1e9}; // a, a0, b, c, d
        bool failed = false;
        for (int round = 0; round < runs && !failed; ++round) {
            double t[5] = {_timeOnce(run, streamPath, bytes), _timeOnce(run, "/dev/null", 0),
                           _timeOnce(cat, streamPath, bytes), _timeInProcess(&p),
                           _timeOnce(sox, streamPath, bytes)};
            for (int i = 0; i < 5; ++i) {
                failed = failed || t[i] < 0;
                best[i] = std::min(best[i], t[i]);
            }
        }
        QUORVST_UnloadPlugin(p.effect);
        if (failed) {
            printf("   failed to measure\n");
            status = 1;
            continue;
        }
        double a = best[0], a0 = best[1], b = best[2], c = best[3], d = best[4];
        double ratio = (a - a0) / (b + c);
        printf("   a  quorvst64 -r       %8.4f s\n", a);
        printf("   a0 empty input        %8.4f s\n", a0);
        printf("   b  cat                %8.4f s\n", b);
        printf("   c  processReplacing   %8.4f s\n", c);
        printf("   d  sox vol 0.5        %8.4f s\n", d);
        printf("   a'/(b+c) = %.3f %s   a/d = %.3f\n", ratio,
               ratio <= 1.10 ? "(target <= 1.10 met)" : "(target <= 1.10 missed)", a / d);
    }
    unlink(streamPath);
    return status;
}
