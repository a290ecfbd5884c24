// Describe action (-i) on the real plug-ins with the most parameters, against the time the
// plug-in itself spends answering the same calls.
//
// For each plug-in, in one run:
//   Program   the whole program, quorvst64 -i plugin > /dev/null (load, probes, unload)
//   Describe  the effect document written in-process to /dev/null (probes and formatting)
//   Calls     the very calls the document made, recorded once and replayed straight into
//             the plug-in (set, get, display, names, programs): the plug-in's own share
// and at the end the describe action's own overhead, Describe - Calls, against the calls and
// against the whole program run.
#include "describe/describe.h"
#include "plugin/plugin.h"

#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace {

const char* const kPlugins[] = {
    "/usr/lib/vst/lsp-plugins/sc-mb-dyna-processor-ms.so", // 1005 parameters
    "/usr/lib/vst/lsp-plugins/art-delay-stereo.so",        // 597
    "/usr/lib/vst/lsp-plugins/para-equalizer-x32-ms.so",   // 593
    "/usr/lib/vst/ZamGEQ31-vst.so",                        // another maker's code
};

/// One call the describe action made to the plug-in.
struct Call {
    enum Kind { Dispatch, Set, Get } kind;
    int32_t opcode;
    int32_t index;
    VstIntPtr value;
    bool hasPtr;
    float opt;
};

// The real effect behind the recording proxy, and what the proxy saw.
AEffect* g_real = nullptr;
std::vector<Call> g_calls;

VstIntPtr recordDispatch(AEffect*, int32_t opcode, int32_t index, VstIntPtr value, void* ptr,
                         float opt) {
    g_calls.push_back({Call::Dispatch, opcode, index, value, ptr != nullptr, opt});
    return g_real->dispatcher(g_real, opcode, index, value, ptr, opt);
}

void recordSet(AEffect*, int32_t index, float value) {
    g_calls.push_back({Call::Set, 0, index, 0, false, value});
    g_real->setParameter(g_real, index, value);
}

float recordGet(AEffect*, int32_t index) {
    g_calls.push_back({Call::Get, 0, index, 0, false, 0.0f});
    return g_real->getParameter(g_real, index);
}

struct Opened {
    AEffect* effect = nullptr;
    std::vector<Call> calls;
};

// Opens each plug-in once for the whole run (the loader keeps one module per process, so
// plug-ins stay loaded) and records the calls of one document.
std::map<std::string, Opened>& opened() {
    static std::map<std::string, Opened> all;
    return all;
}

Opened* open(const std::string& path) {
    auto found = opened().find(path);
    if (found != opened().end())
        return found->second.effect ? &found->second : nullptr;
    Opened& entry = opened()[path];
    VstPluginMainProc main = nullptr;
    int32_t category = 0;
    if (QUORVST_LoadPlugin(path.c_str(), &main) != 0 ||
        QUORVST_OpenPlugin(main, &entry.effect, &category) != 0)
        return nullptr;
    AEffect proxy = *entry.effect;
    proxy.dispatcher = recordDispatch;
    proxy.setParameter = recordSet;
    proxy.getParameter = recordGet;
    g_real = entry.effect;
    g_calls.clear();
    FILE* sink = fopen("/dev/null", "w");
    QUORVST_CreateEffectXML(&proxy, sink, path.c_str());
    fclose(sink);
    entry.calls = g_calls;
    return &entry;
}

void replay(AEffect* effect, const std::vector<Call>& calls) {
    char text[256];
    for (const Call& call : calls) {
        switch (call.kind) {
        case Call::Dispatch:
            memset(text, 0, 8);
            effect->dispatcher(effect, call.opcode, call.index, call.value,
                               call.hasPtr ? text : nullptr, call.opt);
            break;
        case Call::Set:
            effect->setParameter(effect, call.index, call.opt);
            break;
        case Call::Get:
            benchmark::DoNotOptimize(effect->getParameter(effect, call.index));
            break;
        }
    }
}

bool exists(const char* path) {
    struct stat status;
    return stat(path, &status) == 0;
}

std::map<std::string, double> g_seconds; // mean seconds per iteration, by benchmark name

void remember(benchmark::State& state, const std::string& name, double seconds) {
    // The best repetition: other work on the machine only ever adds time.
    if (state.iterations() == 0)
        return;
    double mean = seconds / state.iterations();
    auto found = g_seconds.find(name);
    if (found == g_seconds.end() || mean < found->second)
        g_seconds[name] = mean;
}

void BM_Program(benchmark::State& state, const char* path) {
    if (!exists(path)) {
        state.SkipWithError("plug-in not installed");
        return;
    }
    double total = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        char* argv[] = {(char*)QUORVST_PROGRAM_PATH, (char*)"-i", (char*)path, nullptr};
        pid_t pid;
        int status = -1;
        if (posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ) == 0)
            waitpid(pid, &status, 0);
        posix_spawn_file_actions_destroy(&actions);
        if (status != 0)
            state.SkipWithError("quorvst64 -i failed");
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        total += seconds;
    }
    remember(state, std::string("Program ") + path, total);
}

void BM_Describe(benchmark::State& state, const char* path) {
    Opened* plugin = exists(path) ? open(path) : nullptr;
    if (!plugin) {
        state.SkipWithError("plug-in not installed or not opened");
        return;
    }
    FILE* sink = fopen("/dev/null", "w");
    double total = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        QUORVST_CreateEffectXML(plugin->effect, sink, path);
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        total += seconds;
    }
    fclose(sink);
    state.counters["calls"] = (double)plugin->calls.size();
    remember(state, std::string("Describe ") + path, total);
}

void BM_Calls(benchmark::State& state, const char* path) {
    Opened* plugin = exists(path) ? open(path) : nullptr;
    if (!plugin) {
        state.SkipWithError("plug-in not installed or not opened");
        return;
    }
    double total = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        replay(plugin->effect, plugin->calls);
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        total += seconds;
    }
    state.counters["calls"] = (double)plugin->calls.size();
    remember(state, std::string("Calls ") + path, total);
}

} // namespace

int main(int argc, char** argv) {
    for (const char* path : kPlugins) {
        std::string base = strrchr(path, '/') + 1;
        benchmark::RegisterBenchmark(("Program/" + base).c_str(), BM_Program, path)
            ->Unit(benchmark::kMillisecond)
            ->UseManualTime()
            ->Repetitions(5)
            ->ReportAggregatesOnly(true);
        benchmark::RegisterBenchmark(("Describe/" + base).c_str(), BM_Describe, path)
            ->Unit(benchmark::kMillisecond)
            ->UseManualTime()
            ->Repetitions(5)
            ->ReportAggregatesOnly(true);
        benchmark::RegisterBenchmark(("Calls/" + base).c_str(), BM_Calls, path)
            ->Unit(benchmark::kMillisecond)
            ->UseManualTime()
            ->Repetitions(5)
            ->ReportAggregatesOnly(true);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    printf("\nDescribe action's own share (Describe - Calls) / Calls, per plug-in:\n");
    for (const char* path : kPlugins) {
        auto describe = g_seconds.find(std::string("Describe ") + path);
        auto calls = g_seconds.find(std::string("Calls ") + path);
        if (describe == g_seconds.end() || calls == g_seconds.end() || calls->second <= 0)
            continue;
        auto program = g_seconds.find(std::string("Program ") + path);
        double own = describe->second - calls->second;
        printf("  %-32s describe %7.3f ms  plug-in calls %7.3f ms  own %6.3f ms = %5.1f%% of "
               "the calls",
               strrchr(path, '/') + 1, describe->second * 1e3, calls->second * 1e3, own * 1e3,
               100.0 * own / calls->second);
        if (program != g_seconds.end() && program->second > 0)
            printf(", %4.1f%% of the whole -i run (%.1f ms)", 100.0 * own / program->second,
                   program->second * 1e3);
        printf("\n");
    }
    return 0;
}
