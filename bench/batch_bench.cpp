// Batches of quorvst-process: 100 files of 3 s (stereo float WAV, 44.1 kHz) through one
// plug-in as (a) 100 separate runs and (b) one batch, and the batch with --jobs 1 (c) and
// --jobs 2 (d). Prints a/b (target at least 5) and c/d (target at least 1.6). Each figure is
// the fastest of the rounds, taken in turns so load on the machine weighs on all alike.
// usage: batch_bench [ROUNDS] [PLUGIN]   (default 3 rounds, the example plug-in)
#include "bench_kit.h"

#include <sndfile.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

const int _Files = 100;
const int _Rate = 44100;

bool _writeFile(const std::string& path, uint32_t seed) {
    SF_INFO info{};
    info.samplerate = _Rate;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file)
        return false;
    std::vector<float> samples((size_t)3 * _Rate * 2);
    for (float& sample : samples) {
        seed = seed * 1664525u + 1013904223u;
        sample = 0.2f * ((float)(seed >> 8) / 16777216.0f - 0.5f);
    }
    bool ok = sf_writef_float(file, samples.data(), 3 * _Rate) == 3 * _Rate;
    sf_close(file);
    return ok;
}

} // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 3;
    std::string build = QUORVST_BINARY_DIR;
    std::string plugin = argc > 2 ? argv[2] : build + "/examples/quorvst-example-gain.so";
    std::string process = build + "/tools/quorvst-process";
    // The services are this tree's quorvst64.
    setenv("PATH", (build + "/src:" + getenv("PATH")).c_str(), 1);
    char pattern[] = "/tmp/quorvst-batch-bench-XXXXXX";
    if (!mkdtemp(pattern))
        return 1;
    std::string dir = pattern;
    std::vector<std::string> inputs;
    for (int i = 0; i < _Files; ++i) {
        inputs.push_back(dir + "/in" + std::to_string(i) + ".wav");
        if (!_writeFile(inputs.back(), (uint32_t)i + 1)) {
            fprintf(stderr, "cannot write %s\n", inputs.back().c_str());
            return 1;
        }
    }
    std::filesystem::create_directory(dir + "/out");
    auto batch = [&](const char* jobs) {
        std::vector<std::string> args = {process,  "-q", "--plugin",     plugin,
                                         "--jobs", jobs, "--output-dir", dir + "/out"};
        args.insert(args.end(), inputs.begin(), inputs.end());
        return benchTimeCommand(args, "/dev/null");
    };
    auto separate = [&]() {
        double total = 0;
        for (const std::string& input : inputs) {
            double t = benchTimeCommand(
                {process, "-q", "--plugin", plugin, input, dir + "/out/single.wav"}, "/dev/null");
            if (t < 0)
                return -1.0;
            total += t;
        }
        return total;
    };
    double a = 1e9, b = 1e9, c = 1e9, d = 1e9;
    for (int round = 0; round < rounds; ++round) {
        double ta = separate(), tb = batch("1"), td = batch("2");
        if (ta < 0 || tb < 0 || td < 0) {
            fprintf(stderr, "a run failed\n");
            return 1;
        }
        a = std::min(a, ta);
        b = std::min(b, tb);
        d = std::min(d, td);
        fprintf(stderr, "round %d: separate %.2f s, batch %.2f s, --jobs 2 %.2f s\n", round + 1, ta,
                tb, td);
    }
    c = b;
    printf("%d files of 3 s through %s\n", _Files, plugin.c_str());
    printf("(a) %d separate runs     %8.2f s\n", _Files, a);
    printf("(b) one batch, --jobs 1  %8.2f s\n", b);
    printf("(d) one batch, --jobs 2  %8.2f s\n", d);
    printf("a/b = %.2f (target at least 5)\n", a / b);
    printf("c/d = %.2f with c = b (target at least 1.6)\n", c / d);
    std::filesystem::remove_all(dir);
    return 0;
}
