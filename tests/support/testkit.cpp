// Test kit implementation: a started program's pipes drained by poll, so large outputs and
// inputs never deadlock, and a time limit so a hung program fails its test instead.
#include "testkit.h"

#include "base/base.h"
#include "client/client.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

// A test program feeds children's standard input itself: one that ends early must fail
// that write, not end the test program (the process starter leaves SIGPIPE alone).
static const bool _pipeIgnored = signal(SIGPIPE, SIG_IGN) != SIG_ERR;

// Monotonic time, so setting the system clock during a run cannot move a deadline. 12 s and
// 345678901 ns give 12345.
static long long _nowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

std::vector<std::string> programArgv(const std::vector<std::string>& args) {
    std::vector<std::string> argv;
    if (QUORVST_EMULATOR[0])
        argv.push_back(QUORVST_EMULATOR);
    argv.push_back(QUORVST_PROGRAM_PATH);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// When the program cannot be started, the result keeps its defaults: status -1, signal 0, timedOut
// false. A kill by signal also leaves status at -1 but sets signal, which tells the two apart.
RunResult runCommand(const std::vector<std::string>& argv, const std::string& input,
                     const std::vector<std::string>& env, bool emulate, int timeoutMs) {
    RunResult result;
    std::vector<std::string> args;
    if (emulate && QUORVST_EMULATOR[0])
        args.push_back(QUORVST_EMULATOR);
    args.insert(args.end(), argv.begin(), argv.end());

    QuorvstChild child;
    if (!quorvstSpawn(&child, args, env,
                      QUORVST_PIPE_INPUT | QUORVST_PIPE_OUTPUT | QUORVST_PIPE_ERROR))
        return result;
    pid_t pid = child.pid;
    int inFd = child.input;
    // A blocking write larger than the pipe's free space would wait for the child to read, while
    // the child may be waiting for its own full output pipe to be drained. Non-blocking, the write
    // takes what fits and `written` remembers where to go on.
    fcntl(inFd, F_SETFL, O_NONBLOCK);
    size_t written = 0;
    // With nothing to send, closing at once gives a child that reads standard input its end of
    // file.
    if (input.empty()) {
        close(inFd);
        inFd = -1;
    }
    int outFd = child.output, errFd = child.error;
    long long deadline = _nowMs() + timeoutMs;
    // Runs until both outputs reach end of file. Standard input is not part of the condition, so a
    // child that ends without reading all its input does not hold the loop up.
    while (outFd >= 0 || errFd >= 0) {
        struct pollfd fds[3];
        int n = 0;
        // Closed descriptors drop out of the array, so positions are worked out anew in each pass:
        // with input closed, output is at 0, error at 1 and inIdx stays -1.
        int inIdx = -1, outIdx = -1, errIdx = -1;
        if (inFd >= 0) {
            fds[n] = {inFd, POLLOUT, 0};
            inIdx = n++;
        }
        if (outFd >= 0) {
            fds[n] = {outFd, POLLIN, 0};
            outIdx = n++;
        }
        if (errFd >= 0) {
            fds[n] = {errFd, POLLIN, 0};
            errIdx = n++;
        }
        long long left = deadline - _nowMs();
        // The kill is followed by the waitpid below, which reaps the child and normally reports
        // SIGKILL in result.signal beside timedOut.
        if (left <= 0) {
            kill(pid, SIGKILL);
            result.timedOut = true;
            break;
        }
        // Waits a second at most before the deadline is looked at again: 2500 ms left waits 1000,
        // 300 left waits 300.
        int ready = poll(fds, n, (int)(left < 1000 ? left : 1000));
        // An interrupted poll leaves the revents at the 0 they were set to, so the pass does
        // nothing and the loop tries again.
        if (ready < 0 && errno != EINTR)
            break;
        // Tests for any event, not just POLLOUT: a child that closed its input shows up as
        // POLLERR, and the write then fails with EPIPE and closes our end.
        if (inIdx >= 0 && fds[inIdx].revents) {
            ssize_t w = write(inFd, input.data() + written, input.size() - written);
            if (w > 0)
                written += (size_t)w;
            // EAGAIN keeps the pipe open for the next pass. Any other error gives up the rest of
            // the input, but the outputs are still collected.
            if (w < 0 && errno != EAGAIN) {
                close(inFd);
                inFd = -1;
            } else if (written == input.size()) {
                close(inFd);
                inFd = -1;
            }
        }
        char buffer[65536];
        // POLLHUP counts too: reads return what is left in the pipe, then 0, which closes it.
        if (outIdx >= 0 && fds[outIdx].revents) {
            ssize_t r = read(outFd, buffer, sizeof buffer);
            if (r > 0)
                result.out.append(buffer, (size_t)r);
            else {
                close(outFd);
                outFd = -1;
            }
        }
        if (errIdx >= 0 && fds[errIdx].revents) {
            ssize_t r = read(errFd, buffer, sizeof buffer);
            if (r > 0)
                result.err.append(buffer, (size_t)r);
            else {
                close(errFd);
                errFd = -1;
            }
        }
    }
    // Comes before waitpid, so a child still reading standard input sees its end instead of
    // waiting for more.
    for (int fd : {inFd, outFd, errFd})
        if (fd >= 0)
            close(fd);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status))
        result.status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.signal = WTERMSIG(status);
    return result;
}

RunResult runQuorvst(const std::vector<std::string>& args, const std::string& input,
                     const std::vector<std::string>& env, int timeoutMs) {
    // The emulator is left to runCommand (emulate is true); starting from programArgv would put it
    // in twice.
    std::vector<std::string> argv{QUORVST_PROGRAM_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return runCommand(argv, input, env, true, timeoutMs);
}

std::string fixturePath(const std::string& name) {
    return std::string(QUORVST_FIXTURE_DIR) + "/" + name;
}

FixtureLog::FixtureLog() {
    // mkstemp creates the file and writes its name over the X's, so pattern holds the real path
    // afterwards.
    char pattern[] = "/tmp/quorvst-log-XXXXXX";
    int fd = mkstemp(pattern);
    if (fd >= 0)
        close(fd);
    path = pattern;
}

FixtureLog::~FixtureLog() {
    unlink(path.c_str());
}

std::string FixtureLog::text() const {
    return readFile(path);
}

std::vector<std::string> FixtureLog::lines() const {
    std::vector<std::string> out;
    std::istringstream in(text());
    std::string line;
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}

void FixtureLog::clear() const {
    // Truncated in place, not removed, so a process that has the log open goes on with the same
    // file.
    int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
    if (fd >= 0)
        close(fd);
}

std::string FixtureLog::startingWith(const std::vector<std::string>& prefixes) const {
    std::string out;
    for (const std::string& line : lines())
        for (const std::string& prefix : prefixes)
            if (line.compare(0, prefix.size(), prefix) == 0) {
                out += line + "\n";
                // Stops at the first match, so a line is added once even if several prefixes fit:
                // "abc" with "a" and "ab".
                break;
            }
    return out;
}

int FixtureLog::countStartingWith(const std::string& prefix) const {
    int found = 0;
    for (const std::string& line : lines())
        found += line.compare(0, prefix.size(), prefix) == 0;
    return found;
}

int FixtureLog::count(const std::string& line) const {
    int found = 0;
    for (const std::string& each : lines())
        found += each == line;
    return found;
}

std::vector<std::string> fixtureEnv(const std::string& config, const FixtureLog& log) {
    return {"QVFIX=" + config, "QVFIX_LOG=" + log.path};
}

void setFixtureConfig(const std::string& config, const FixtureLog& log) {
    setenv("QVFIX", config.c_str(), 1);
    setenv("QVFIX_LOG", log.path.c_str(), 1);
}

VstPluginMainProc loadFixtureEntry(const std::string& name) {
    // The handle is never closed, which keeps the returned entry point valid. Loading the same
    // file again yields the library already in memory, with its static data as it was left.
    void* handle = dlopen(fixturePath(name).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        return nullptr;
    return (VstPluginMainProc)dlsym(handle, "VSTPluginMain");
}

std::string joinLines(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& line : lines)
        out += line + "\n";
    return out;
}

bool pathExists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string realPluginRoot() {
    if (QUORVST_BITS == 32)
        return std::string(QUORVST_SOURCE_DIR) + "/third_party/i386/root";
    return "";
}

std::string realPluginDir() {
    return realPluginRoot() + "/usr/lib/vst";
}

std::vector<std::string> realPluginFiles(const std::string& dir, const std::string& suffix,
                                         bool (*keep)(const std::string& name)) {
    std::vector<std::string> out;
    DIR* d = opendir(dir.c_str());
    if (!d)
        return out;
    while (struct dirent* entry = readdir(d)) {
        std::string name = entry->d_name;
        // The name must be longer than the suffix: a file called just ".so" is passed over, and
        // the subtraction cannot wrap.
        bool suffixed = name.size() > suffix.size() &&
                        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
        // A given keep replaces the exclusion of the LSP core library, it does not add to it.
        if (suffixed && (keep ? keep(name) : name.rfind("lsp-plugins-vst2-", 0) != 0))
            out.push_back(dir + "/" + name);
    }
    closedir(d);
    // readdir promises no order; sorting makes runs repeatable.
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> dragonflyAndIemPlugins() {
    std::vector<std::string> plugins = realPluginFiles("/usr/lib/lxvst");
    std::vector<std::string> iem =
        realPluginFiles("/usr/lib/x86_64-linux-gnu/iem-plugin-suite/vst");
    if (plugins.empty() || iem.empty())
        return {};
    plugins.insert(plugins.end(), iem.begin(), iem.end());
    return plugins;
}

std::vector<std::string> realPluginEnv() {
    std::vector<std::string> env{"ASAN_OPTIONS=detect_leaks=0"};
    if (QUORVST_BITS == 32) {
        std::string root = realPluginRoot();
        env.push_back("LD_LIBRARY_PATH=" + root + "/usr/lib/i386-linux-gnu:" + root +
                      "/lib/i386-linux-gnu");
    }
    return env;
}

int FailingAllocation::asked = 0;
static int _failAt = -1;

static void* _failingAllocate(size_t count, size_t size) {
    // The index is compared before it is raised: with _failAt 2, calls 0 and 1 succeed, the third
    // returns null and later ones succeed. A negative _failAt only counts.
    return FailingAllocation::asked++ == _failAt ? nullptr : calloc(count, size);
}

FailingAllocation::FailingAllocation(int failAt) {
    asked = 0;
    _failAt = failAt;
    QUORVST_AllocationHook = _failingAllocate;
}

FailingAllocation::~FailingAllocation() {
    // Clears the hook instead of restoring an earlier one, so these objects must not overlap. The
    // count in `asked` stays readable until the next construction.
    QUORVST_AllocationHook = nullptr;
}
