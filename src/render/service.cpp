// One serve-action process per plug-in, spoken to through the protocol client. A watchdog
// thread kills a process whose answer is overdue, so a blocked read or write returns and
// the run can end with the time-out named. Each process's standard error is drained by a
// thread of its own into a bounded log, so a chatty plug-in never blocks on a full pipe.
#include "render/engine.h"

#include "service/protocol.h"

#include "client/client.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

namespace render {

void put(std::string* bytes, int32_t value) {
    bytes->append((const char*)&value, 4);
}

void putFloat(std::string* bytes, float value) {
    bytes->append((const char*)&value, 4);
}

void putString(std::string* bytes, const std::string& text) {
    put(bytes, (int32_t)text.size());
    bytes->append(text);
}

std::string counted(long long count, const char* noun) {
    return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

long long nowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// ---- watchdog ----

namespace {
struct Watchdog {
    std::mutex lock;
    std::condition_variable wake;
    std::vector<Service*> services;
    std::thread thread;
    bool stop = false;

    void add(Service* service) {
        std::lock_guard<std::mutex> guard(lock);
        services.push_back(service);
        if (!thread.joinable()) {
            stop = false;
            thread = std::thread([this] { loop(); });
        }
    }
    void remove(Service* service) {
        std::lock_guard<std::mutex> guard(lock);
        for (size_t i = 0; i < services.size(); ++i)
            if (services[i] == service)
                services.erase(services.begin() + (long)i);
    }
    void loop() {
        std::unique_lock<std::mutex> guard(lock);
        while (!stop) {
            wake.wait_for(guard, std::chrono::milliseconds(50));
            long long now = nowMs();
            for (Service* service : services)
                service->check(now);
        }
    }
    void halt() {
        {
            std::lock_guard<std::mutex> guard(lock);
            stop = true;
        }
        wake.notify_all();
        if (thread.joinable())
            thread.join();
    }
};
// Made when the library is loaded, before any thread of ours runs: a child forked while
// another thread was making them would wait forever for a first use half done.
Watchdog* g_watchdog = new Watchdog; // never destroyed: exit may come from anywhere
std::mutex* g_pidLock = new std::mutex;
alignas(Watchdog) unsigned char g_childWatchdog[sizeof(Watchdog)];
alignas(std::mutex) unsigned char g_childPidLock[sizeof(std::mutex)];
// A forked child has none of the parent's threads, and a lock one of them held stays held:
// the child gets a watchdog and a lock of its own, made in place (it must not allocate).
void _forkedChild() {
    g_watchdog = new (g_childWatchdog) Watchdog;
    g_pidLock = new (g_childPidLock) std::mutex;
}
const int g_atfork = pthread_atfork(nullptr, nullptr, _forkedChild);
Watchdog& _watchdog() {
    return *g_watchdog;
}
} // namespace

// ---- Service ----

// The last bytes a service wrote to standard error; shared with the thread that drains
// the pipe, which may outlive the service when a grandchild keeps the pipe open.
struct Service::ErrorLog {
    static const size_t Keep = 64 * 1024;
    std::mutex lock;
    std::condition_variable ended;
    std::string text;
    bool closed = false;
    void add(const char* data, size_t size) {
        std::lock_guard<std::mutex> guard(lock);
        text.append(data, size);
        if (text.size() > Keep)
            text.erase(0, text.size() - Keep);
    }
};

static void _drain(std::shared_ptr<Service::ErrorLog> log, int fd) {
    char chunk[4096];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        log->add(chunk, (size_t)n);
    }
    close(fd);
    std::lock_guard<std::mutex> guard(log->lock);
    log->closed = true;
    log->ended.notify_all();
}

Service::Service(std::string who, std::string path, Launcher launcher, double timeout,
                 ChildObserver observe)
    : who_(std::move(who)), path_(std::move(path)), launcher_(std::move(launcher)),
      timeoutMs_((long long)(timeout * 1000)), observe_(std::move(observe)),
      errors_(std::make_shared<ErrorLog>()) {}

Service::~Service() {
    _watchdog().remove(this);
    kill();
    reap();
    if (to_ >= 0)
        close(to_);
    if (from_ >= 0)
        close(from_);
}

std::string Service::log() const {
    std::unique_lock<std::mutex> guard(errors_->lock);
    // An ended process's last words are still in the pipe for a moment.
    if (reaped_)
        errors_->ended.wait_for(guard, std::chrono::milliseconds(500),
                                [&] { return errors_->closed; });
    return errors_->text;
}

void Service::note(const std::string& line) {
    errors_->add(line.data(), line.size());
    errors_->add("\n", 1);
}

// kill and reap exclude each other, so a reaped process id is never signalled.
static std::mutex& _pidLock() {
    return *g_pidLock;
}

static std::string _seconds(double seconds) {
    char text[32];
    snprintf(text, sizeof text, "%g", seconds);
    return text;
}

// Pipe room asked for: two chunks of stereo blocks, and far below what the pipes of one
// unprivileged user may hold together (64 MiB by default).
static const int _PIPE_BYTES = 1 << 18;

void Service::start() {
    std::vector<std::string> argv = launcher_.prefix;
    argv.insert(argv.end(), launcher_.options.begin(), launcher_.options.end());
    argv.push_back("--fxinstance");
    argv.push_back(path_);
    QuorvstChild child;
    if (!quorvstSpawn(&child, argv, {},
                      QUORVST_PIPE_INPUT | QUORVST_PIPE_OUTPUT | QUORVST_PIPE_ERROR))
        throw Failure(STATUS_INTERNAL, who_ + ": cannot start " + argv[0] + ": " + strerror(errno));
    {
        std::lock_guard<std::mutex> guard(_pidLock());
        pid_ = child.pid;
        to_ = child.input;
        from_ = child.output;
        reaped_ = false;
    }
    // Room for a chunk of blocks each way: the service then reads the next request and
    // writes its answer without waiting for us, so neither side wakes the other per block.
    for (int end : {to_, from_})
        (void)fcntl(end, F_SETPIPE_SZ, _PIPE_BYTES);
    if (observe_)
        observe_(pid_, true);
    try {
        std::thread(_drain, errors_, child.error).detach();
    } catch (const std::system_error&) {
        close(child.error);
    }
    _watchdog().add(this);
}

static QuorvstRemote _remote(pid_t pid, int to, int from) {
    QuorvstRemote remote;
    remote.pid = pid;
    remote.toService = to;
    remote.fromService = from;
    return remote;
}

bool Service::writeRaw(const void* data, size_t size) {
    QuorvstRemote remote = _remote(pid_, to_, from_);
    return quorvstRemoteWrite(&remote, data, size) == 1;
}

bool Service::readRaw(void* data, size_t size) {
    QuorvstRemote remote = _remote(pid_, to_, from_);
    return quorvstRemoteRead(&remote, data, size) == 1;
}

bool Service::answerCode(uint32_t* answer) {
    QuorvstRemote remote = _remote(pid_, to_, from_);
    return quorvstRemoteAnswer(&remote, answer) == 1;
}

void Service::arm() {
    // The clock starts when the first request goes out; later ones queue behind it.
    if (busy_.load() == 0)
        progress_ = nowMs();
    busy_++;
}

void Service::disarm() {
    answered_ = true;
    progress_ = nowMs();
    if (busy_.load() > 0)
        busy_--;
}

void Service::check(long long now) {
    if (busy_.load() > 0 && now - progress_.load() > timeoutMs_ && !timedOut_) {
        timedOut_ = true;
        kill();
    }
}

bool Service::request(const std::string& bytes) {
    arm();
    uint32_t answer = 0;
    if (!writeRaw(bytes.data(), bytes.size()))
        throw broken("the request could not be written");
    if (!answerCode(&answer))
        throw broken("no answer");
    // The service writes each answer whole: its values are already on their way.
    disarm();
    if (answer == QUORVST_FAIL)
        return false;
    if (answer != QUORVST_OK)
        throw broken("an answer that is neither OK nor FAIL");
    return true;
}

int32_t Service::readInt() {
    int32_t value = 0;
    if (!readRaw(&value, 4))
        throw broken("a short answer");
    return value;
}

std::string Service::readString() {
    int32_t length = 0;
    if (!readRaw(&length, 4) || length < 0 || length > (1 << 16))
        throw broken("a broken text answer");
    std::string text((size_t)length, '\0');
    if (length > 0 && !readRaw(&text[0], (size_t)length))
        throw broken("a short answer");
    return text;
}

std::string Service::readBytes(int32_t limit) {
    int32_t length = 0;
    if (!readRaw(&length, 4) || length < 0 || length > limit)
        throw broken("a broken bytes answer");
    std::string bytes((size_t)length, '\0');
    if (length > 0 && !readRaw(&bytes[0], (size_t)length))
        throw broken("a short answer");
    return bytes;
}

void Service::readVector(float* values, int32_t count) {
    int32_t got = 0;
    if (!readRaw(&got, 4) || got != count)
        throw broken("an answer of the wrong size");
    if (count > 0 && !readRaw(values, (size_t)count * 4))
        throw broken("a short answer");
}

void Service::kill() {
    std::lock_guard<std::mutex> guard(_pidLock());
    if (pid_ > 0 && !reaped_)
        ::kill(pid_, SIGKILL);
}

std::string Service::reap() {
    pid_t pid;
    {
        std::lock_guard<std::mutex> guard(_pidLock());
        if (pid_ <= 0)
            return "not started";
        pid = pid_;
    }
    bool reaped;
    {
        std::lock_guard<std::mutex> guard(_pidLock());
        reaped = reaped_;
    }
    if (!reaped) {
        // Without the lock: waiting may take as long as the process needs to end.
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        std::lock_guard<std::mutex> guard(_pidLock());
        waitStatus_ = status;
        reaped_ = true;
        if (observe_)
            observe_(pid, false);
    }
    if (WIFSIGNALED(waitStatus_))
        return "was killed by signal " + std::to_string(WTERMSIG(waitStatus_)) + " (" +
               strsignal(WTERMSIG(waitStatus_)) + ")";
    return "ended with status " + std::to_string(WEXITSTATUS(waitStatus_));
}

Failure Service::broken(const std::string& what) {
    // The sending and the receiving thread of a stage may both meet the broken pipe.
    std::lock_guard<std::mutex> once(brokenLock_);
    busy_ = 0;
    if (timedOut_)
        return Failure(STATUS_TIMEOUT, who_ + " did not answer within " +
                                           _seconds(timeoutMs_ / 1000.0) + " s (killed)");
    // A process that is still running after a broken exchange is ended, then examined.
    // The end of its output comes a moment before a dying process can be reaped.
    bool wasRunning = true;
    for (int k = 0; k < 200 && wasRunning; ++k) {
        if (k > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::lock_guard<std::mutex> guard(_pidLock());
        int status = 0;
        if (pid_ <= 0 || reaped_) {
            wasRunning = false;
        } else if (waitpid(pid_, &status, WNOHANG) == pid_) {
            waitStatus_ = status;
            reaped_ = true;
            if (observe_)
                observe_(pid_, false);
            wasRunning = false;
        }
    }
    if (wasRunning)
        kill();
    std::string how = reap();
    if (timedOut_)
        return Failure(STATUS_TIMEOUT, who_ + " did not answer within " +
                                           _seconds(timeoutMs_ / 1000.0) + " s (killed)");
    if (wasRunning)
        return Failure(STATUS_DIED, who_ + ": " + what + " from a running service (killed)");
    if (answered_)
        return Failure(STATUS_DIED, who_ + ": its process ended mid-run: it " + how);
    // The refusals of the serve action come before its first answer; an exit status later
    // is the plug-in's own and says nothing about loading it.
    if (WIFEXITED(waitStatus_) && !answered_) {
        const char* reason = quorvstRefusalText(WEXITSTATUS(waitStatus_));
        if (reason)
            return Failure(STATUS_PLUGIN,
                           who_ + ": " + reason + " (" + launcher_.prefix.back() + " " + how + ")");
    }
    return Failure(STATUS_DIED, who_ + ": its process " + how);
}

int Service::finish() {
    if (pid_ <= 0 || reaped_)
        return -1;
    std::string bytes;
    put(&bytes, (int32_t)QUORVST_EXIT);
    arm();
    uint32_t answer = 0;
    bool said = writeRaw(bytes.data(), bytes.size()) && answerCode(&answer);
    (void)said;
    close(to_);
    close(from_);
    to_ = from_ = -1;
    reap();
    disarm();
    return WIFEXITED(waitStatus_) && !timedOut_ ? WEXITSTATUS(waitStatus_) : -1;
}

} // namespace render
