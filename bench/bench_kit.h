// What the whole-command benchmarks share: a monotonic clock and a timed command run.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

/// Monotonic seconds.
inline double benchNow() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

/// Processor seconds (user and system) of this process, or with children of the children
/// reaped so far (a program and the services it waited for).
inline double benchCpu(bool children) {
    struct rusage usage;
    getrusage(children ? RUSAGE_CHILDREN : RUSAGE_SELF, &usage);
    return (double)(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           (double)(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

/// Runs argv (looked up on PATH) with standard input from inputPath and standard error on
/// /dev/null, draining standard output here; its seconds, or -1 when it fails. The bytes of
/// standard output go to *outBytes when asked.
inline double benchTimeCommand(const std::vector<std::string>& argv, const char* inputPath,
                               size_t* outBytes = nullptr) {
    int out[2];
    if (pipe(out) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, inputPath, O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, out[1]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    double start = benchNow();
    pid_t pid;
    int failed = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (failed) {
        close(out[0]);
        return -1;
    }
    static char buffer[1 << 16];
    size_t total = 0;
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0)
        total += (size_t)n;
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    double seconds = benchNow() - start;
    if (outBytes)
        *outBytes = total;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}
