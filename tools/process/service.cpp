// One serve-action process per plug-in, spoken to through the protocol client. A watchdog
// thread kills a process whose answer is overdue, so a blocked read or write returns and
// the run can end with the time-out named; a signal handler ends every child on SIGINT.
#include "process.h"

#include "service/protocol.h"

#include "client/client.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

namespace qp {

// Appends the value's four bytes in the machine's own byte order, so both ends of the pipe must
// agree on it.
void put(std::string* bytes, int32_t value) {
    bytes->append((const char*)&value, 4);
}

void putFloat(std::string* bytes, float value) {
    bytes->append((const char*)&value, 4);
}

// Length first, then the characters without a terminator: "abc" becomes 4 + 3 = 7 bytes.
// readString() takes text apart the same way.
void putString(std::string* bytes, const std::string& text) {
    put(bytes, (int32_t)text.size());
    bytes->append(text);
}

// The steady clock does not jump when the system time is set, so a clock change cannot trip or
// delay a time-out.
long long nowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// ---- children and the temporary output, for the signal handler ----

static const int _MaxChildren = 256;
// A slot holding 0 is free. The slots are atomic because the signal handler may read them in the
// middle of an update, where taking a lock could deadlock.
static std::atomic<pid_t> _children[_MaxChildren];
// A plain array, so the handler can pass the path to unlink() without touching a std::string that
// may be half changed.
static char _temporary[4096];
static std::atomic<bool> _temporarySet{false};

void trackChild(pid_t pid, bool add) {
    for (auto& slot : _children) {
        // Set afresh for each slot, since a failed exchange overwrites it with the slot's content.
        // Adding swaps 0 for the pid, removing swaps the pid for 0.
        pid_t expected = add ? 0 : pid;
        if (slot.compare_exchange_strong(expected, add ? pid : 0))
            return;
    }
}

void trackTemporary(const std::string& path) {
    // Cleared before the copy and set after it, so a signal arriving in between finds no path
    // rather than a mixture of two. A path must fit with its terminator: 4095 characters at most.
    _temporarySet = false;
    if (path.empty() || path.size() >= sizeof _temporary)
        return;
    memcpy(_temporary, path.c_str(), path.size() + 1);
    _temporarySet = true;
}

// Restricted to calls that are allowed inside a signal handler: kill, unlink and _exit. The exit
// status follows the shell's convention, so SIGINT (2) gives 130.
static void _onSignal(int signo) {
    for (auto& slot : _children) {
        pid_t pid = slot.load();
        if (pid > 0)
            ::kill(pid, SIGKILL);
    }
    if (_temporarySet)
        unlink(_temporary);
    _exit(128 + signo);
}

void installSignalHandlers() {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = _onSignal;
    sigemptyset(&action.sa_mask);
    // A signal ignored when we started (nohup, a background job) stays ignored.
    for (int signo : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction previous;
        if (sigaction(signo, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN)
            continue;
        sigaction(signo, &action, nullptr);
    }
}

// ---- watchdog ----

namespace {
struct Watchdog {
    std::mutex lock;
    std::condition_variable wake;
    std::vector<Service*> services;
    std::thread thread;
    bool stop = false;

    // The thread starts with the first service. After halt() it is no longer joinable, so a later
    // add() clears stop and starts a new one.
    void add(Service* service) {
        std::lock_guard<std::mutex> guard(lock);
        services.push_back(service);
        if (!thread.joinable()) {
            stop = false;
            thread = std::thread([this] { loop(); });
        }
    }
    // Takes the lock that loop() holds while it checks, so once this returns the watchdog no
    // longer touches the service and it may be destroyed.
    void remove(Service* service) {
        std::lock_guard<std::mutex> guard(lock);
        for (size_t i = 0; i < services.size(); ++i)
            if (services[i] == service)
                services.erase(services.begin() + (long)i);
    }
    void loop() {
        std::unique_lock<std::mutex> guard(lock);
        while (!stop) {
            // Gives up the lock while waiting, which lets add() and remove() in. An overdue answer
            // is noticed about 50 ms late at worst, and an early wake-up merely checks sooner.
            wake.wait_for(guard, std::chrono::milliseconds(50));
            long long now = nowMs();
            for (Service* service : services)
                service->check(now);
        }
    }
    void halt() {
        {
            // The lock is released before the join, because the loop needs it to wake up, see stop
            // and return.
            std::lock_guard<std::mutex> guard(lock);
            stop = true;
        }
        wake.notify_all();
        if (thread.joinable())
            thread.join();
    }
};
Watchdog& _watchdog() {
    static Watchdog* watchdog = new Watchdog; // never destroyed: exit may come from anywhere
    return *watchdog;
}
} // namespace

void stopWatchdog() {
    _watchdog().halt();
}

// ---- Service ----

Service::Service(std::string who, std::string path, Launcher launcher, double timeout)
    : who_(std::move(who)), path_(std::move(path)), launcher_(std::move(launcher)),
      timeoutMs_((long long)(timeout * 1000)) {}

// Leaves the watchdog first, so no check can run on a half-destroyed object. The kill comes before
// reap(), which would otherwise wait for a process that has no reason to end.
Service::~Service() {
    _watchdog().remove(this);
    kill();
    reap();
    if (to_ >= 0)
        close(to_);
    if (from_ >= 0)
        close(from_);
}

// kill and reap exclude each other, so a reaped process id is never signalled.
static std::mutex& _pidLock() {
    static std::mutex lock;
    return lock;
}

static std::string _seconds(double seconds) {
    char text[32];
    snprintf(text, sizeof text, "%g", seconds);
    return text;
}

void Service::start() {
    std::vector<std::string> argv = launcher_.prefix;
    argv.push_back("--fxinstance");
    argv.push_back(path_);
    QuorvstRemote remote;
    if (!quorvstRemoteStart(&remote, argv))
        throw Failure(STATUS_INTERNAL, who_ + ": cannot start " + argv[0] + ": " + strerror(errno));
    {
        // Released before the watchdog's add() below. The watchdog takes its own lock and then
        // this one through check() and kill(), so holding both in the opposite order could
        // deadlock.
        std::lock_guard<std::mutex> guard(_pidLock());
        pid_ = remote.pid;
        to_ = remote.toService;
        from_ = remote.fromService;
        reaped_ = false;
    }
    trackChild(pid_, true);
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

// Each answer restarts the clock for the requests still queued. With two outstanding, the second
// gets the full time-out from the moment the first is answered. The count stays at zero if
// broken() has already cleared it.
void Service::disarm() {
    progress_ = nowMs();
    if (busy_.load() > 0)
        busy_--;
}

// Runs on the watchdog's thread. With a time-out of 10 s, 10000 ms without progress still passes
// and 10001 does not.
void Service::check(long long now) {
    if (busy_.load() > 0 && now - progress_.load() > timeoutMs_ && !timedOut_) {
        // Set before the kill, so the thread whose blocked read then fails finds it in broken()
        // and reports a time-out instead of a dead process.
        timedOut_ = true;
        kill();
    }
}

// Returns true for OK, after which the caller reads whatever values belong to the answer, and
// false for FAIL. Anything else throws through broken(), which also resets the busy count that
// arm() raised.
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
    // The length comes from another process, so it is checked before it sizes the string: 0 to
    // 65536 bytes.
    if (!readRaw(&length, 4) || length < 0 || length > (1 << 16))
        throw broken("a broken text answer");
    std::string text((size_t)length, '\0');
    if (length > 0 && !readRaw(&text[0], (size_t)length))
        throw broken("a short answer");
    return text;
}

// The service sends its own count first. It must equal the caller's, since values has room for
// exactly that many floats.
void Service::readVector(float* values, int32_t count) {
    int32_t got = 0;
    if (!readRaw(&got, 4) || got != count)
        throw broken("an answer of the wrong size");
    if (count > 0 && !readRaw(values, (size_t)count * 4))
        throw broken("a short answer");
}

// Sends the signal without waiting; reap() collects the process afterwards.
void Service::kill() {
    std::lock_guard<std::mutex> guard(_pidLock());
    if (pid_ > 0 && !reaped_)
        ::kill(pid_, SIGKILL);
}

// Blocks until the process has ended and describes how, for use in messages. Once the status is
// stored, later calls answer from it without waiting again.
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
        trackChild(pid, false);
    }
    if (WIFSIGNALED(waitStatus_))
        return "was killed by signal " + std::to_string(WTERMSIG(waitStatus_)) + " (" +
               strsignal(WTERMSIG(waitStatus_)) + ")";
    return "ended with status " + std::to_string(WEXITSTATUS(waitStatus_));
}

// Maps exit statuses of the service process to reasons; nullptr makes broken() report a process
// that died instead of a refused plug-in.
const char* refusalText(int status) {
    switch (status) {
    case 3:
        return "the plug-in path does not exist";
    case 4:
        return "the plug-in cannot be loaded (a missing library, no entry point, or another "
               "word size)";
    case 5:
        return "the plug-in's entry point gives no usable effect";
    case 14:
        return "the plug-in instance cannot be created";
    case 15:
        return "the effect's magic number is wrong";
    default:
        return nullptr;
    }
}

Failure Service::broken(const std::string& what) {
    // The sending and the receiving thread of a stage may both meet the broken pipe.
    std::lock_guard<std::mutex> once(brokenLock_);
    // Nothing is awaited any more, so the watchdog must not count the examination below as an
    // overdue answer.
    busy_ = 0;
    if (timedOut_)
        return Failure(STATUS_TIMEOUT, who_ + " did not answer within " +
                                           _seconds(timeoutMs_ / 1000.0) + " s (killed)");
    // A process that is still running after a broken exchange is ended, then examined.
    // The end of its output comes a moment before a dying process can be reaped.
    bool wasRunning = true;
    // Polls for up to about 2 s (199 pauses of 10 ms). The lock is taken after each pause, not
    // across it, so kill() is not held up.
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
            trackChild(pid_, false);
            wasRunning = false;
        }
    }
    if (wasRunning)
        kill();
    std::string how = reap();
    // Asked again because the watchdog may have run out of patience while this thread was on its
    // way here.
    if (timedOut_)
        return Failure(STATUS_TIMEOUT, who_ + " did not answer within " +
                                           _seconds(timeoutMs_ / 1000.0) + " s (killed)");
    if (wasRunning)
        return Failure(STATUS_DIED, who_ + ": " + what + " from a running service (killed)");
    // A normal exit with a known status means the plug-in was refused: status 3 becomes
    // STATUS_PLUGIN with "the plug-in path does not exist". Other endings fall through to
    // STATUS_DIED.
    if (WIFEXITED(waitStatus_)) {
        const char* reason = refusalText(WEXITSTATUS(waitStatus_));
        if (reason)
            return Failure(STATUS_PLUGIN,
                           who_ + ": " + reason + " (" + launcher_.prefix.back() + " " + how + ")");
    }
    return Failure(STATUS_DIED, who_ + ": its process " + how);
}

// Asks the service to exit and returns its exit status, or -1 if it was not running, ended by a
// signal or timed out. Whether the request was answered is not judged; the exit status decides.
int Service::finish() {
    if (pid_ <= 0 || reaped_)
        return -1;
    std::string bytes;
    put(&bytes, (int32_t)QUORVST_EXIT);
    // Stays armed until after reap(), so a process that answers but does not end is still killed
    // by the watchdog and the wait returns.
    arm();
    uint32_t answer = 0;
    bool said = writeRaw(bytes.data(), bytes.size()) && answerCode(&answer);
    (void)said;
    close(to_);
    close(from_);
    // Marks the descriptors as closed, so the destructor does not close numbers that may by then
    // belong to another file.
    to_ = from_ = -1;
    reap();
    disarm();
    return WIFEXITED(waitStatus_) && !timedOut_ ? WEXITSTATUS(waitStatus_) : -1;
}

} // namespace qp
