// Describing and checking one plug-in in its own quorvst64/quorvst32 process, with a
// time-out: a plug-in that crashes or hangs ends only that process. The description
// document gives the fields of the list.
#include "scan.h"

#include "client/client.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace qs {

// These words are stored in state and check and go unchanged into the JSON and XML output, so
// altering one changes what readers of those see.
const char* const STATE_OK = "ok";
const char* const STATE_NO_PLUGIN = "not-a-plugin";
const char* const STATE_FAILED = "failed";
const char* const STATE_CRASHED = "crashed";
const char* const STATE_TIMED_OUT = "timed-out";
const char* const STATE_NOT_CHECKED = "not-checked";

// The running children, for a signal handler that must end them all.
static const int _MaxChildren = 256;
// A slot of 0 is free. Atomics are used instead of a mutex because a signal handler reads the
// slots, and it could interrupt a thread that holds the lock and then wait forever.
static std::atomic<pid_t> _children[_MaxChildren];

static void _track(pid_t pid, bool add) {
    for (auto& slot : _children) {
        // Set anew for each slot, because a failed compare_exchange_strong overwrites it with the
        // value it found. Adding swaps 0 for the pid, removing swaps the pid for 0.
        pid_t expected = add ? 0 : pid;
        if (slot.compare_exchange_strong(expected, add ? pid : 0))
            return;
    }
}

// Runs inside the signal handler, so it is limited to atomic loads and kill.
void killChildren() {
    for (auto& slot : _children) {
        pid_t pid = slot.load();
        // The test for a positive number matters: kill with pid 0 would signal the scanner's own
        // process group.
        if (pid > 0)
            kill(pid, SIGKILL);
    }
}

// The monotonic clock keeps a deadline right when the system's time is set during a run. 5 s and
// 250000000 ns give 5250.
static long long _nowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

namespace {
/// How one child run ended.
struct Outcome {
    std::string out, err;  ///< its standard output and error
    bool started = false;  ///< the process could be started
    bool timedOut = false; ///< killed after the time-out
    // Stays -1 unless the child ended by itself, so it cannot be mistaken for success, which is 0.
    int status = -1;       ///< exit status, -1 when killed
    int signal = 0;        ///< the signal that ended it
};
} // namespace

// Runs argv with standard input at its end, collecting both outputs, for at most seconds.
static Outcome _run(const std::vector<std::string>& argv, double seconds) {
    Outcome outcome;
    QuorvstChild child;
    // On this path started stays false, and _failed reads errno for the reason, so nothing that
    // changes errno should come in between.
    if (!quorvstSpawn(&child, argv, {},
                      QUORVST_PIPE_INPUT | QUORVST_PIPE_OUTPUT | QUORVST_PIPE_ERROR))
        return outcome;
    outcome.started = true;
    _track(child.pid, true);
    // Closing our end at once makes a child that reads its standard input see the end of it
    // instead of waiting.
    close(child.input);
    long long deadline = _nowMs() + (long long)(seconds * 1000);
    int fds[2] = {child.output, child.error};
    std::string* into[2] = {&outcome.out, &outcome.err};
    int status = 0;
    bool reaped = false;
    // Both pipes have to be read together: if one were emptied first, a child filling the other
    // would block on it. A closed pipe is marked -1, which poll ignores.
    while (fds[0] >= 0 || fds[1] >= 0) {
        long long left = deadline - _nowMs();
        if (left <= 0) {
            outcome.timedOut = true;
            break;
        }
        struct pollfd polled[2];
        for (int k = 0; k < 2; ++k)
            polled[k] = {fds[k], POLLIN, 0};
        // Waits a second at most, even if more time is left, so that the test below for a child
        // that has already ended is reached regularly while the pipes are silent.
        int ready = poll(polled, 2, (int)(left < 1000 ? left : 1000));
        // An interrupted poll is not an error: ready is -1, the reading loop is skipped and the
        // time left is worked out again.
        if (ready < 0 && errno != EINTR)
            break;
        // A process the plug-in started may hold the pipes open after the program ended.
        if (ready == 0 && waitpid(child.pid, &status, WNOHANG) == child.pid) {
            // The child has been waited for here, and the flag keeps the later waitpid from
            // waiting for it a second time.
            reaped = true;
            for (int k = 0; k < 2; ++k) {
                struct pollfd pending = {fds[k], POLLIN, 0};
                char chunk[65536];
                ssize_t n = 1;
                // Collects what still lies in the pipes. The poll has a time-out of 0, so this
                // does not wait for a surviving process that holds the write end open.
                while (fds[k] >= 0 && n > 0 && poll(&pending, 1, 0) == 1 &&
                       (pending.revents & POLLIN))
                    if ((n = read(fds[k], chunk, sizeof chunk)) > 0)
                        into[k]->append(chunk, (size_t)n);
            }
            break;
        }
        for (int k = 0; k < 2 && ready > 0; ++k) {
            // A hang-up without data must be read too, as only the read that returns 0 closes the
            // descriptor and lets the outer loop end.
            if (fds[k] < 0 || !(polled[k].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char chunk[65536];
            ssize_t n = read(fds[k], chunk, sizeof chunk);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                close(fds[k]);
                fds[k] = -1;
            } else if (into[k]->size() < (64u << 20)) {
                // Once a stream holds 64 MiB, further bytes are read but dropped; if they were
                // left in the pipe, the child would block on writing. The size is tested before
                // appending, so the text can exceed the limit by less than one chunk.
                into[k]->append(chunk, (size_t)n);
            }
        }
    }
    for (int fd : fds)
        if (fd >= 0)
            close(fd);
    if (outcome.timedOut)
        kill(child.pid, SIGKILL);
    // Repeats the wait when a signal interrupts it. After a time-out this collects the child just
    // killed, so that no zombie remains.
    while (!reaped && waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Once the child is reaped the system may give its number to another process, so the number
    // must not stay in the table.
    _track(child.pid, false);
    // A timed-out child died from our own SIGKILL; its signal is left at 0 so that it is not
    // reported as a crash.
    if (WIFEXITED(status))
        outcome.status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status) && !outcome.timedOut)
        outcome.signal = WTERMSIG(status);
    return outcome;
}

// What the program's exit statuses mean for a plug-in.
static std::string _statusText(int status) {
    switch (status) {
    case 3:
        return "the file is gone";
    case 4:
        return "it cannot be loaded";
    case 5:
        return "its entry point gives no usable effect";
    case 7:
        return "it cannot process replacing";
    case 9:
        return "its document could not be written";
    case 10:
        return "its buffers cannot be allocated";
    case 15:
        return "its magic number is not VstP";
    case 16:
        return "it has more than 16384 parameters";
    default:
        return "status " + std::to_string(status);
    }
}

// The "Loader: ..." reason the program traces under bit 256, or "".
static std::string _loaderReason(const std::string& err) {
    size_t at = err.find("Loader: ");
    if (at == std::string::npos)
        return "";
    size_t end = err.find('\n', at);
    // The 8 is the length of "Loader: ". A line "Loader: no entry point" gives "no entry point";
    // without a line end the rest of the text is taken.
    return err.substr(at + 8, end == std::string::npos ? std::string::npos : end - at - 8);
}

// Sets state and reason from a run that did not end with 0: true when it did not.
static bool _failed(const Outcome& outcome, const std::string& what, double seconds,
                    std::string* state, std::string* reason) {
    if (!outcome.started) {
        *state = STATE_FAILED;
        *reason = "cannot start " + what + ": " + strerror(errno);
    } else if (outcome.timedOut) {
        *state = STATE_TIMED_OUT;
        *reason = what + " did not end within " + std::to_string((int)seconds) + " s";
    } else if (outcome.signal) {
        *state = STATE_CRASHED;
        *reason = what + " was killed by signal " + std::to_string(outcome.signal) + " (" +
                  strsignal(outcome.signal) + ")";
    } else if (outcome.status != 0) {
        // Reached only after start, time-out and signal have been ruled out. That order is needed
        // because those cases normally leave status at -1, which would pass here as an ordinary
        // failure.
        std::string loader = _loaderReason(outcome.err);
        *state = STATE_FAILED;
        *reason = _statusText(outcome.status) + " (" + what + " ended with " +
                  std::to_string(outcome.status) + ")" + (loader.empty() ? "" : ": " + loader);
    } else {
        return false;
    }
    return true;
}

// ---- reading the description document ----

static std::string _unescape(const std::string& text) {
    static const std::pair<const char*, char> entities[] = {
        {"&quot;", '"'}, {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&apos;", '\''}};
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        bool replaced = false;
        for (const auto& entity : entities) {
            size_t length = strlen(entity.first);
            if (text[i] == '&' && text.compare(i, length, entity.first) == 0) {
                out += entity.second;
                // One less than the entity's length, because the loop's own step adds the last
                // character.
                i += length - 1;
                replaced = true;
                break;
            }
        }
        if (!replaced)
            out += text[i];
    }
    return out;
}

// Text of the first element tag after from, or "" (found false).
static std::string _element(const std::string& doc, const std::string& tag, bool* found = nullptr) {
    // Matches the bare tag only; an element with attributes is not found by this. The text runs to
    // the first closing tag after it.
    std::string open = "<" + tag + ">", close = "</" + tag + ">";
    size_t at = doc.find(open);
    size_t end = at == std::string::npos ? at : doc.find(close, at);
    if (found)
        *found = end != std::string::npos;
    if (end == std::string::npos)
        return "";
    at += open.size();
    return _unescape(doc.substr(at, end - at));
}

// A missing or empty element gives 0, as strtol finds no digits.
static int _number(const std::string& doc, const std::string& tag) {
    return (int)strtol(_element(doc, tag).c_str(), nullptr, 10);
}

static size_t _count(const std::string& doc, const std::string& text) {
    size_t n = 0;
    for (size_t at = doc.find(text); at != std::string::npos; at = doc.find(text, at + 1))
        ++n;
    return n;
}

// Fills the list's fields from an effect document.
static void _readEffect(const std::string& doc, Plugin* plugin) {
    plugin->document = doc;
    plugin->vendor = _element(doc, "VendorString");
    plugin->product = _element(doc, "ProductString");
    plugin->name = _element(doc, "EffectName");
    if (plugin->name.empty())
        plugin->name = plugin->product;
    plugin->category = _element(doc, "Category");
    plugin->flags = _number(doc, "Flags");
    plugin->version = _number(doc, "Version");
    plugin->uniqueId = _number(doc, "UniqueID");
    plugin->inputs = _number(doc, "NumInputs");
    plugin->outputs = _number(doc, "NumOutputs");
    plugin->params = _number(doc, "NumParams");
    // The document lists programs only for a plug-in with parameters.
    plugin->programs = (int)_count(doc, "\t\t<Program name=");
    // Bit 8, value 256, is the VST 2 flag for an instrument: flags of 273 (256 + 17) have it set.
    // The category is accepted as a second sign.
    plugin->instrument = (plugin->flags & (1 << 8)) != 0 || plugin->category == "synth";
}

// The sub-plug-ins of a shell document: "<VSTPlugin id="N" name="..."/>" lines.
static std::vector<Plugin> _readShell(const std::string& doc) {
    std::vector<Plugin> out;
    const std::string open = "<VSTPlugin id=\"";
    for (size_t at = doc.find(open); at != std::string::npos; at = doc.find(open, at + 1)) {
        Plugin sub;
        // strtol stops at the closing quote, so the rest of the line does no harm.
        sub.id = (int32_t)strtol(doc.c_str() + at + open.size(), nullptr, 10);
        size_t name = doc.find(" name=\"", at);
        size_t line = doc.find('\n', at);
        // Looks backwards from the line's end for the closing mark. If this line has no name
        // attribute, the search above may have hit a later line; then end lies before name and the
        // name stays empty.
        size_t end = line == std::string::npos ? doc.rfind("\"/>") : doc.rfind("\"/>", line);
        if (name != std::string::npos && end != std::string::npos && end > name && end < line)
            sub.name = _unescape(doc.substr(name + 7, end - name - 7));
        // Id 0 is skipped because elsewhere it means the file itself: _command would leave out
        // --id and the shell would be described again.
        if (sub.id != 0)
            out.push_back(sub);
    }
    return out;
}

static double _seconds(const Entry& entry, double timeout) {
    // The emulator runs a plug-in several times slower.
    return describerEmulated(entry.bits) ? timeout * 4 : timeout;
}

// The command for action ("-i", "-c") on the plug-in; empty with the reason set when there
// is no program to run it.
static std::vector<std::string> _command(const Entry& entry, int32_t id, const char* action,
                                         size_t* prefix, std::string* why) {
    std::vector<std::string> argv = describerCommand(entry.bits, why);
    *prefix = argv.size();
    if (argv.empty())
        return argv;
    // The trace bits 256 make the program write the "Loader: " line that _loaderReason looks for.
    for (const char* arg : {"-T", "256", action})
        argv.push_back(arg);
    if (id != 0) {
        argv.push_back("--id");
        argv.push_back(std::to_string(id));
    }
    argv.push_back(entry.path);
    return argv;
}

// "quorvst64 -i" (the program behind the emulator, if any) for messages.
static std::string _name(const std::vector<std::string>& argv, size_t prefix, const char* action) {
    // Needs a prefix of at least 1, so callers return on an empty command before asking for the
    // name.
    const std::string& program = argv[prefix - 1];
    return program.substr(program.rfind('/') + 1) + " " + action;
}

// Results come in one of three forms: a failure in plugin's state and reason, a shell with its
// document and sub-plug-ins, or an effect with its fields filled. shell is only ever set to true,
// so the caller must start it at false.
void describePlugin(const Entry& entry, int32_t id, double timeout, Plugin* plugin, bool* shell,
                    std::string* shellDocument, std::vector<Plugin>* subplugins) {
    std::string why;
    size_t prefix = 0;
    std::vector<std::string> argv = _command(entry, id, "-i", &prefix, &why);
    plugin->id = id;
    if (argv.empty()) {
        plugin->state = STATE_FAILED;
        plugin->reason = why;
        return;
    }
    // The lengthened limit goes to _failed as well, so that the message names the time actually
    // allowed.
    double seconds = _seconds(entry, timeout);
    Outcome outcome = _run(argv, seconds);
    if (_failed(outcome, _name(argv, prefix, "-i"), seconds, &plugin->state, &plugin->reason)) {
        // The program ran properly but the library has no VST 2 entry point. That is a settled
        // answer and not a failure, so --retry leaves it alone.
        if (outcome.status == 4 && _loaderReason(outcome.err).rfind("no entry point", 0) == 0) {
            plugin->state = STATE_NO_PLUGIN;
            plugin->reason = "a shared object without a VST 2 entry point";
        }
        return;
    }
    const std::string& doc = outcome.out;
    // An exit status of 0 is not enough: output without the closing tag was cut short, and its
    // fields would silently read as empty or 0.
    if (doc.find("<QUORVST>") == std::string::npos || doc.find("</QUORVST>") == std::string::npos) {
        plugin->state = STATE_FAILED;
        plugin->reason = "no whole description document";
        return;
    }
    // Only the whole file may count as a shell. A sub-plug-in that reports the same category is
    // read as an effect, which keeps the queue from growing without end.
    if (id == 0 && _element(doc, "Category") == "shell") {
        *shell = true;
        *shellDocument = doc;
        *subplugins = _readShell(doc);
        plugin->state = STATE_OK;
        return;
    }
    plugin->state = STATE_OK;
    plugin->reason.clear();
    _readEffect(doc, plugin);
}

// Writes only check and checkReason, so a plug-in that fails its check keeps the state "ok" and
// its description. It relies on instrument and id from an earlier describePlugin or from the
// cache.
void checkPlugin(const Entry& entry, Plugin* plugin, double timeout) {
    plugin->checkReason.clear();
    if (plugin->instrument) {
        plugin->check = STATE_NOT_CHECKED;
        plugin->checkReason = "an instrument: the check runs effects only";
        return;
    }
    std::string why;
    size_t prefix = 0;
    std::vector<std::string> argv = _command(entry, plugin->id, "-c", &prefix, &why);
    if (argv.empty()) {
        plugin->check = STATE_FAILED;
        plugin->checkReason = why;
        return;
    }
    double seconds = _seconds(entry, timeout);
    Outcome outcome = _run(argv, seconds);
    if (!_failed(outcome, _name(argv, prefix, "-c"), seconds, &plugin->check, &plugin->checkReason))
        plugin->check = STATE_OK;
}

} // namespace qs
