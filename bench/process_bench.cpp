// quorvst-process against the pipelines it replaces, all measured in the same run on 60 s of
// stereo float audio at 48000 Hz (WAV in, WAV out, no tail on either side):
//   a   quorvst-process --plugin P in.wav out.wav
//   b   sox in.wav -t f32 - | quorvst64 -r P | sox -t f32 - out.wav
// per plug-in (3BandEQ, LSP compressor-stereo), printing a/b (target <= 1.25), and
//   c   quorvst-process with a chain of four plug-ins (pipelined, one thread per plug-in)
//   d   the same four plug-ins as four quorvst-process runs one after another
// printing d/c (target >= 1.5 on two cores) and the processor time of each (with their
// services'), which shows that both do the same work: ZamTube, a mono plug-in, runs as two
// instances on the stereo stream in c and in its own run in d alike; and
//   e   quorvst-process with a mono plug-in (ZamEQ2) on a 5.1 file: six instances at once
//   f   the same plug-in on each of the six channels as a mono file, six runs one after another
// printing f/e. Each figure is the fastest of several rounds,
// each round timing everything in turn, so other work on the machine weighs on all alike.
// Usage: process_bench [rounds]
#include "bench_kit.h"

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

static const int _RATE = 48000;
static const int _SECONDS = 60;

static bool _exists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

static void _put32(FILE* file, uint32_t value) {
    fwrite(&value, 4, 1, file);
}

static void _put16(FILE* file, uint16_t value) {
    fwrite(&value, 2, 1, file);
}

// A float WAV of tones with a little noise, so no plug-in runs on silence or denormals; its
// channels carry the signals first, first + 1, ... so that a mono file of signal k holds
// channel k of a wider one.
static bool _writeInput(const std::string& path, int channels, int first = 0) {
    FILE* file = fopen(path.c_str(), "wb");
    if (!file)
        return false;
    const uint32_t frames = (uint32_t)_RATE * _SECONDS;
    const uint32_t width = (uint32_t)channels;
    const uint32_t bytes = frames * width * 4;
    fwrite("RIFF", 1, 4, file);
    _put32(file, 4 + 26 + 12 + 8 + bytes);
    fwrite("WAVEfmt ", 1, 8, file);
    _put32(file, 18);
    _put16(file, 3); // IEEE float
    _put16(file, width);
    _put32(file, _RATE);
    _put32(file, _RATE * width * 4);
    _put16(file, width * 4);
    _put16(file, 32);
    _put16(file, 0);
    fwrite("fact", 1, 4, file);
    _put32(file, 4);
    _put32(file, frames);
    fwrite("data", 1, 4, file);
    _put32(file, bytes);
    static const float level[] = {0.5f, 0.4f, 0.45f, 0.35f, 0.3f, 0.25f};
    static const float step[] = {0.0627f, 0.0411f, 0.0533f, 0.0297f, 0.0713f, 0.0089f};
    std::vector<float> samples((size_t)_RATE * width);
    uint32_t seed = 1;
    for (int second = 0; second < _SECONDS; ++second) {
        for (int f = 0; f < _RATE; ++f) {
            seed = seed * 1664525u + 1013904223u;
            float noise = (float)(seed >> 8) / 16777216.0f - 0.5f;
            size_t at = (size_t)second * _RATE + (size_t)f;
            for (int c = 0; c < channels; ++c) {
                int k = (first + c) % 6;
                samples[(size_t)f * width + (size_t)c] =
                    level[k] * sinf(step[k] * (float)(at % 100000)) +
                    (k % 2 ? -0.01f : 0.01f) * noise;
            }
        }
        fwrite(samples.data(), 4, samples.size(), file);
    }
    return fclose(file) == 0;
}

// Runs argv with no input; its output, if any, is drained and dropped. The processor time
// of the command and everything it waited for goes to *cpu when asked.
static double _time(const std::vector<std::string>& argv, double* cpu = nullptr) {
    double before = benchCpu(true);
    double seconds = benchTimeCommand(argv, "/dev/null");
    if (cpu)
        *cpu = benchCpu(true) - before;
    return seconds;
}

static void _keepFastest(double* best, double seconds) {
    if (seconds >= 0 && (*best < 0 || seconds < *best))
        *best = seconds;
}

int main(int argc, char** argv) {
    int rounds = argc > 1 ? atoi(argv[1]) : 5;
    if (rounds < 1)
        rounds = 1;
    const std::string binary = QUORVST_BINARY_DIR;
    const std::string process = binary + "/tools/quorvst-process";
    const std::string quorvst64 = QUORVST_PROGRAM_PATH;
    if (!_exists(process) || !_exists("/usr/bin/sox")) {
        printf("skip: needs %s and sox\n", process.c_str());
        return 0;
    }
    // quorvst-process finds the tree's quorvst64 on PATH.
    std::string path = binary + "/src:" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
    setenv("PATH", path.c_str(), 1);

    char pattern[] = "/tmp/quorvst-process-bench-XXXXXX";
    if (!mkdtemp(pattern))
        return 1;
    const std::string dir = pattern;
    const std::string in = dir + "/in.wav";
    if (!_writeInput(in, 2)) {
        printf("cannot write %s\n", in.c_str());
        return 1;
    }
    const std::string mono = "/usr/lib/vst/ZamEQ2-vst.so";
    const std::string surround = dir + "/in51.wav";
    std::vector<std::string> channelFiles;
    if (_exists(mono)) {
        bool written = _writeInput(surround, 6);
        for (int k = 0; k < 6 && written; ++k) {
            channelFiles.push_back(dir + "/in51-" + std::to_string(k) + ".wav");
            written = _writeInput(channelFiles.back(), 1, k);
        }
        if (!written) {
            printf("cannot write the 5.1 input in %s\n", dir.c_str());
            return 1;
        }
    }

    std::vector<std::string> singles;
    for (const char* p :
         {"/usr/lib/vst/3BandEQ-vst.so", "/usr/lib/vst/lsp-plugins/compressor-stereo.so"})
        if (_exists(p))
            singles.push_back(p);
    std::vector<std::string> chain;
    for (const char* p :
         {"/usr/lib/vst/ZamTube-vst.so", "/usr/lib/vst/lsp-plugins/graph-equalizer-x32-stereo.so",
          "/usr/lib/vst/MVerb-vst.so", "/usr/lib/vst/lsp-plugins/compressor-stereo.so"})
        if (_exists(p))
            chain.push_back(p);

    std::vector<double> a(singles.size(), -1), b(singles.size(), -1);
    double c = -1, d = -1, e = -1, f = -1, cpuC = -1, cpuD = -1, cpu = 0;
    const std::string rate = std::to_string(_RATE);
    for (int round = 0; round < rounds; ++round) {
        for (size_t i = 0; i < singles.size(); ++i) {
            _keepFastest(&a[i], _time({process, "-q", "--tail", "0", "--plugin", singles[i], in,
                                       dir + "/a.wav"}));
            std::string pipeline = "sox " + in + " -t f32 - | " + quorvst64 + " -r -n 2 -s " +
                                   rate + " " + singles[i] + " | sox -t f32 -c 2 -r " + rate +
                                   " - " + dir + "/b.wav";
            _keepFastest(&b[i], _time({"/bin/bash", "-c", "set -o pipefail; " + pipeline}));
        }
        if (chain.size() == 4) {
            std::vector<std::string> argv{process, "-q", "--tail", "0"};
            for (const std::string& p : chain)
                argv.insert(argv.end(), {"--plugin", p});
            argv.insert(argv.end(), {in, dir + "/c.wav"});
            _keepFastest(&c, _time(argv, &cpu));
            _keepFastest(&cpuC, cpu);
            std::string steps, from = in;
            for (size_t k = 0; k < chain.size(); ++k) {
                std::string to = dir + "/d" + std::to_string(k) + ".wav";
                steps += (k ? " && " : "") + process + " -q --tail 0 --plugin " + chain[k] + " " +
                         from + " " + to;
                from = to;
            }
            _keepFastest(&d, _time({"/bin/sh", "-c", steps}, &cpu));
            _keepFastest(&cpuD, cpu);
        }
        if (!channelFiles.empty()) {
            _keepFastest(&e, _time({process, "-q", "--tail", "0", "--plugin", mono, surround,
                                    dir + "/e.wav"}));
            std::string steps;
            for (size_t k = 0; k < channelFiles.size(); ++k)
                steps += (k ? " && " : "") + process + " -q --tail 0 --plugin " + mono + " " +
                         channelFiles[k] + " " + dir + "/f" + std::to_string(k) + ".wav";
            _keepFastest(&f, _time({"/bin/sh", "-c", steps}));
        }
    }

    printf("60 s stereo float WAV at %d Hz, fastest of %d rounds\n", _RATE, rounds);
    for (size_t i = 0; i < singles.size(); ++i) {
        printf("%s\n  a quorvst-process  %.3f s\n  b sox|quorvst64|sox %.3f s\n",
               singles[i].c_str(), a[i], b[i]);
        if (a[i] > 0 && b[i] > 0)
            printf("  a/b = %.2f (target <= 1.25)\n", a[i] / b[i]);
    }
    if (c > 0 && d > 0) {
        printf("chain of four:");
        for (const std::string& p : chain)
            printf(" %s", p.c_str());
        printf("\n  c pipelined %.3f s (processor %.3f s)\n  d one after another %.3f s "
               "(processor %.3f s)\n  d/c = %.2f (target >= 1.5)\n",
               c, cpuC, d, cpuD, d / c);
    } else {
        printf("chain of four: skipped (plug-ins missing or a run failed)\n");
    }
    if (e > 0 && f > 0)
        printf("%s on 60 s of 5.1\n  e six instances in one run %.3f s\n  f six mono runs one "
               "after another %.3f s\n  f/e = %.2f\n",
               mono.c_str(), e, f, f / e);
    else
        printf("mono plug-in on 5.1: skipped (%s missing or a run failed)\n", mono.c_str());
    std::string clean = "rm -rf " + dir;
    return system(clean.c_str()) == 0 ? 0 : 1;
}
