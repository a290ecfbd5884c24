// quorvst-scan on every installed plug-in of the default folders: a cold scan (empty cache)
// with --jobs 2 against --jobs 1 (target at least 1.6), and a rescan with nothing changed
// (target at most 100 ms), against the program's own start (--version) as the floor. Rounds
// alternate the runs so that load on the machine weighs on all figures alike. The CPU time
// of each cold scan is printed too: where the kernel shares the processors between sessions
// (autogroup), a busy machine gives the scan one share however many jobs it runs, and the
// wall-clock ratio cannot show the parallelism; a folder of fixture copies that each take
// 250 ms to load, which waits rather than computes, shows it alone.
// usage: scan_bench [ROUNDS (default 2)] [RESCANS (default 20)]
#include "bench_kit.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

static std::string _scan() {
    return std::string(QUORVST_BINARY_DIR) + "/tools/quorvst-scan";
}

// CPU seconds of the waited-for children so far.
static double _childCpu() {
    struct rusage usage;
    getrusage(RUSAGE_CHILDREN, &usage);
    return (double)usage.ru_utime.tv_sec + usage.ru_utime.tv_usec * 1e-6 +
           (double)usage.ru_stime.tv_sec + usage.ru_stime.tv_usec * 1e-6;
}

static double _median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? -1 : values[values.size() / 2];
}

int main(int argc, char** argv) {
    int rounds = argc > 1 ? atoi(argv[1]) : 2;
    int rescans = argc > 2 ? atoi(argv[2]) : 20;
    if (rounds < 1 || rescans < 1) {
        fprintf(stderr, "usage: scan_bench [ROUNDS] [RESCANS]\n");
        return 2;
    }
    char pattern[] = "/tmp/quorvst-scan-bench-XXXXXX";
    std::string scratch = mkdtemp(pattern);
    std::string cache = scratch + "/cache";
    // The default folders only, this tree's quorvst64 and quorvst32, a cache of our own.
    const char* path = getenv("PATH");
    setenv("PATH",
           (std::string(QUORVST_BINARY_DIR) + "/src:" + QUORVST_BINARY_DIR +
            "/../i386/src:" + (path ? path : "/usr/bin:/bin"))
               .c_str(),
           1);
    setenv("XDG_CACHE_HOME", cache.c_str(), 1);
    setenv("HOME", scratch.c_str(), 1);
    unsetenv("VST_PATH");
    unsetenv("LXVST_PATH");

    std::vector<double> cold1, cold2, warm, start;
    size_t listed = 0;
    for (int round = 0; round < rounds; ++round) {
        for (int jobs : {2, 1}) {
            fs::remove_all(cache);
            double cpu = _childCpu();
            double seconds = benchTimeCommand({_scan(), "--json", "--jobs", std::to_string(jobs)},
                                              "/dev/null", &listed);
            cpu = _childCpu() - cpu;
            if (seconds < 0) {
                fprintf(stderr, "scan_bench: quorvst-scan --jobs %d failed\n", jobs);
                return 1;
            }
            (jobs == 2 ? cold2 : cold1).push_back(seconds);
            printf("round %d: cold scan --jobs %d: %.2f s (%.2f s CPU)\n", round + 1, jobs, seconds,
                   cpu);
            fflush(stdout);
        }
    }
    for (int k = 0; k < rescans; ++k) {
        warm.push_back(benchTimeCommand({_scan(), "--json"}, "/dev/null"));
        start.push_back(benchTimeCommand({_scan(), "--version"}, "/dev/null"));
    }
    // The scan's own parallelism: fixture copies that wait while they load.
    std::string fixture = std::string(QUORVST_BINARY_DIR) + "/fixtures/fixture.so";
    std::vector<double> slow1, slow2;
    if (fs::exists(fixture)) {
        fs::create_directories(scratch + "/slow");
        for (int k = 0; k < 8; ++k)
            fs::copy_file(fixture, scratch + "/slow/f" + std::to_string(k) + ".so");
        setenv("QVFIX", "load.sleepms=250", 1);
        for (int round = 0; round < rounds; ++round) {
            for (int jobs : {2, 1}) {
                fs::remove_all(cache);
                (jobs == 2 ? slow2 : slow1)
                    .push_back(benchTimeCommand(
                        {_scan(), "--jobs", std::to_string(jobs), scratch + "/slow"}, "/dev/null"));
            }
        }
        unsetenv("QVFIX");
    }
    fs::remove_all(scratch);
    double c1 = _median(cold1), c2 = _median(cold2), w = _median(warm), s = _median(start);
    printf("JSON list: %zu bytes\n", listed);
    printf("cold scan, median of %d: --jobs 1 %.2f s, --jobs 2 %.2f s: speed-up %.2f "
           "(target at least 1.6)\n",
           rounds, c1, c2, c1 / c2);
    printf("rescan with nothing changed, median of %d: %.1f ms (target at most 100 ms); "
           "program start alone (--version) %.1f ms, rescan/start %.1f\n",
           rescans, w * 1000, s * 1000, w / s);
    if (!slow1.empty())
        printf("8 fixture copies that each wait 250 ms while loading, median of %d: --jobs 1 "
               "%.2f s, --jobs 2 %.2f s: speed-up %.2f\n",
               rounds, _median(slow1), _median(slow2), _median(slow1) / _median(slow2));
    return 0;
}
