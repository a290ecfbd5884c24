// The client's C interface over the C++ client: a handle that owns one service at a time,
// requests built and answers read by the shapes of the protocol table, and every failure a
// status with its message. An exchange that breaks leaves the service reaped, and every later
// call repeats that failure, so the stream is never read out of step.
#include "client/quorvst_client.h"

#include "client/client.h"
#include "service/protocol.h"

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {
// IDLE and FINISHED both allow a start, so one handle can serve several services one after the
// other. RUNNING turns to BROKEN when an exchange fails, and only quorvstClientFinish leads out of
// BROKEN, to FINISHED.
enum State { IDLE, RUNNING, BROKEN, FINISHED };
} // namespace

// The settings (server, options, env, starter, timeout) stay as they are when a service is
// finished, and the next start uses them again. The members from text on are storage for answers.
// Pointers given to the caller point into error, text and bytes, so a later call that changes one
// of these ends the life of the pointer.
struct QuorvstClient {
    std::vector<std::string> server;  ///< serving command given by hand, else empty
    std::vector<std::string> options; ///< before --fxinstance
    std::vector<std::string> env;     ///< "NAME=value" entries for the service
    int starter = 1;                  ///< pass --parent-pid
    double timeout = 0;               ///< seconds, 0 for none
    // Holds the process id, the two pipe ends, the wait status and the time-out in milliseconds. A
    // pid of 0 or less means that there is no process to signal or wait for.
    QuorvstRemote remote;
    State state = IDLE;
    // Stays 0 when the serving command was given by hand, as the plug-in is then not examined.
    int bits = 0;
    bool answered = false;         ///< an answer came: a later end is not a refusal
    // Set together with BROKEN, and read by _running only in that state.
    int brokenStatus = 0;          ///< what every call after a broken exchange returns
    std::string error;             ///< last failure
    std::string text;              ///< last text handed out
    std::string bytes;             ///< last bytes handed out
    std::vector<float> values;     ///< last vector answer
    std::vector<std::string> read; ///< strings of the last answer
    std::vector<int32_t> ints;     ///< int32 values of the last answer
    std::vector<float> floats;     ///< float values of the last answer
};

// Returns the status it was given, so that a caller can record the message and leave in one
// statement. Copying the message may throw, which _guard turns into QUORVST_CLIENT_INTERNAL.
static int _fail(QuorvstClient* c, int status, const std::string& message) {
    c->error = message;
    return status;
}

// Success also wipes the message of an earlier failure, so the error text belongs to the latest
// call that set or cleared it.
static int _ok(QuorvstClient* c) {
    c->error.clear();
    return QUORVST_CLIENT_OK;
}

// Runs body, turning an allocation failure into a status: nothing is thrown across the C calls.
template <typename Body> static int _guard(QuorvstClient* c, Body body) {
    // A null handle is caught here, before the body runs, so bodies may use the handle without a
    // test. No message can be stored for it; quorvstClientError has a fixed text for that case.
    if (!c)
        return QUORVST_CLIENT_USAGE;
    try {
        return body();
    } catch (...) {
        // Storing even this short message may need memory, hence the second try. clear() cannot
        // throw, so the status is returned in either case.
        try {
            c->error = "memory is short";
        } catch (...) {
            c->error.clear();
        }
        return QUORVST_CLIENT_INTERNAL;
    }
}

// Setting each descriptor to -1 makes a second call harmless. Without it, the same number could be
// closed again after the process had reused it for another file.
static void _closePipes(QuorvstClient* c) {
    for (int* fd : {&c->remote.toService, &c->remote.fromService}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
}

// Waits for the service to end, at most waitMs (negative: as long as it takes). A service
// reaped elsewhere (a caller's own SIGCHLD handler) counts as ended, its status unknown.
static bool _reap(QuorvstClient* c, int waitMs) {
    // An earlier reap has left waitStatus in place, and it must stay, because quorvstClientFinish
    // reports it later.
    if (c->remote.pid <= 0)
        return true;
    // waited adds up the pauses and does not measure the clock: a limit of 2000 gives about 200
    // polls with 10 ms between them. A negative limit uses the blocking form of waitpid, which
    // does not return 0, so the comparison with waitMs is not reached.
    for (int waited = 0;;) {
        int status = 0;
        pid_t got = waitpid(c->remote.pid, &status, waitMs < 0 ? 0 : WNOHANG);
        if (got < 0 && errno == EINTR)
            continue;
        if (got != 0) {
            // Any error other than EINTR also ends the wait. The status is then stored as 0, which
            // decodes as a normal exit with status 0.
            c->remote.waitStatus = got == c->remote.pid ? status : 0;
            c->remote.pid = -1;
            return true;
        }
        if (waited >= waitMs)
            return false;
        struct timespec pause = {0, 10 * 1000 * 1000};
        nanosleep(&pause, nullptr);
        waited += 10;
    }
}

// Kills the service if it has not been reaped: a reaped id may belong to another process.
static void _kill(QuorvstClient* c) {
    // The test also keeps the -1 of a reaped service away from kill(), where that value addresses
    // every process the caller may signal.
    if (c->remote.pid > 0)
        kill(c->remote.pid, SIGKILL);
}

// Gives the second half of a sentence, to follow "the service" or "it". An exit with 3 becomes
// "exited with status 3"; a death by SIGKILL names signal 9 and its description.
static std::string _how(int waitStatus) {
    if (WIFSIGNALED(waitStatus))
        return "was killed by signal " + std::to_string(WTERMSIG(waitStatus)) + " (" +
               strsignal(WTERMSIG(waitStatus)) + ")";
    return "exited with status " + std::to_string(WEXITSTATUS(waitStatus));
}

static std::string _seconds(double seconds) {
    char text[32];
    snprintf(text, sizeof text, "%g", seconds);
    return text;
}

// A transfer failed: the service timed out (then it is killed), ended, or closed its pipes.
// It is reaped in every case, and the handle answers every later call with the outcome.
static int _gone(QuorvstClient* c) {
    // errno has to be read first, since the waiting below makes system calls that may change it.
    // Callers set it to 0 before a transfer, so that a time-out left over from earlier work is not
    // taken for this one.
    bool timedOut = errno == ETIMEDOUT;
    c->state = BROKEN;
    // A service that closed its pipes is ending; one that does not end soon is ended.
    if (timedOut || !_reap(c, 2000)) {
        // The kill must come before the wait without limit, which could otherwise last as long as
        // the service chooses to live.
        _kill(c);
        _reap(c, -1);
        // The status is stored before the message is built. If building the message runs out of
        // memory, this call returns QUORVST_CLIENT_INTERNAL, but later calls still repeat the true
        // outcome.
        c->brokenStatus = timedOut ? QUORVST_CLIENT_TIMEOUT : QUORVST_CLIENT_DIED;
        return _fail(c, c->brokenStatus,
                     timedOut ? "the service did not answer within " + _seconds(c->timeout) +
                                    " s (killed)"
                              : "the service closed its pipes but did not end (killed)");
    }
    int status = c->remote.waitStatus;
    // The refusals come before the first answer; a later exit status is the plug-in's own.
    const char* refusal =
        WIFEXITED(status) && !c->answered ? quorvstRefusalText(WEXITSTATUS(status)) : nullptr;
    // The same exit status can mean two things. With a refusal text and no answer so far it gives
    // QUORVST_CLIENT_PLUGIN; once an answer has come it gives QUORVST_CLIENT_DIED.
    c->brokenStatus = refusal ? QUORVST_CLIENT_PLUGIN : QUORVST_CLIENT_DIED;
    if (refusal)
        return _fail(c, c->brokenStatus,
                     std::string(refusal) + " (the service " + _how(status) + ")");
    return _fail(c, c->brokenStatus, "the service ended: it " + _how(status));
}

// The service answered what the protocol does not allow: it is ended, as the stream is lost.
static int _violation(QuorvstClient* c, const std::string& what) {
    // Unlike _gone, this grants no time to end: the service may be alive and waiting for the next
    // request, so it is killed at once and then reaped.
    c->state = BROKEN;
    _kill(c);
    _reap(c, -1);
    c->brokenStatus = QUORVST_CLIENT_DIED;
    return _fail(c, c->brokenStatus, "broken answer: " + what + " (the service was killed)");
}

// OK when the handle has a service to talk to, else the status that says why not.
static int _running(QuorvstClient* c) {
    switch (c->state) {
    case RUNNING:
        return QUORVST_CLIENT_OK;
    case BROKEN:
        // Only the status is returned. The message is left alone, so the text of the failure that
        // broke the exchange can still be read if no other call has replaced it.
        return c->brokenStatus;
    case IDLE:
        return _fail(c, QUORVST_CLIENT_USAGE, "no service was started");
    default:
        return _fail(c, QUORVST_CLIENT_USAGE, "the service was finished");
    }
}

// ---- request values, little-endian as the host stores them ----

static void _put(std::string* bytes, const void* data, size_t size) {
    // The test lets callers pass a null pointer along with a size of 0, as for an empty block or
    // chunk.
    if (size > 0)
        bytes->append((const char*)data, size);
}

// Appends four bytes: the value 3 becomes 3, 0, 0, 0. Counts, indices and lengths in the requests
// all go through here.
static void _int(std::string* bytes, int32_t value) {
    _put(bytes, &value, 4);
}

static void _float(std::string* bytes, float value) {
    _put(bytes, &value, 4);
}

// Reads the answer values of the command's row into the handle; OK or a failure status.
static int _readAnswer(QuorvstClient* c, const QuorvstCommand& row) {
    // Only these three lists start empty for each answer. values and bytes are replaced when the
    // row has a 'v' or a 'b', and otherwise keep what they held.
    c->read.clear();
    c->ints.clear();
    c->floats.clear();
    // Each letter of row.answer stands for one value, in the order in which it arrives: 'f' a
    // float, 'i' an int32, 's' a text, 'v' a vector of floats, 'b' a run of bytes. Every value
    // must be consumed, or the next answer would be read from the middle of this one.
    for (const char* kind = row.answer; *kind; ++kind) {
        errno = 0;
        int32_t head = 0;
        if (*kind == 'f') {
            float value = 0;
            if (!quorvstRemoteRead(&c->remote, &value, 4))
                return _gone(c);
            c->floats.push_back(value);
            continue;
        }
        // For 'i' these four bytes are the value itself. For 's', 'v' and 'b' they are a length,
        // and the content follows.
        if (!quorvstRemoteRead(&c->remote, &head, 4))
            return _gone(c);
        if (*kind == 'i') {
            c->ints.push_back(head);
        } else if (*kind == 's') {
            // The length is checked before it is used as a size, because a negative one would
            // become a huge size_t. The capacity itself is already too long for a text, while the
            // limits for vectors and chunks below are themselves allowed.
            if (head < 0 || head >= QUORVST_SERVICE_TEXT_CAPACITY)
                return _violation(c, "a text of " + std::to_string(head) + " bytes");
            std::string text((size_t)head, '\0');
            if (head > 0 && !quorvstRemoteRead(&c->remote, &text[0], (size_t)head))
                return _gone(c);
            c->read.push_back(text);
        } else if (*kind == 'v') {
            if (head < 0 || head > QUORVST_SERVICE_MAX_SAMPLES)
                return _violation(c, "a vector of " + std::to_string(head) + " values");
            c->values.resize((size_t)head);
            // head counts floats, not bytes: a head of 3 is followed by 12 bytes.
            if (head > 0 && !quorvstRemoteRead(&c->remote, c->values.data(), (size_t)head * 4))
                return _gone(c);
        } else if (*kind == 'b') {
            if (head < 0 || head > QUORVST_SERVICE_MAX_CHUNK)
                return _violation(c, "a chunk of " + std::to_string(head) + " bytes");
            c->bytes.assign((size_t)head, '\0');
            if (head > 0 && !quorvstRemoteRead(&c->remote, &c->bytes[0], (size_t)head))
                return _gone(c);
        }
    }
    return _ok(c);
}

// Sends the command named with its request values (args) and reads its answer.
static int _call(QuorvstClient* c, const char (&name)[5], const std::string& args = "") {
    // With no usable service nothing is sent, and the reason comes back as the status.
    int status = _running(c);
    if (status != QUORVST_CLIENT_OK)
        return status;
    // The name has exactly four characters, which is why short ones carry a space, as in "get ".
    // It must have a row in the protocol table, because the result is dereferenced directly. The
    // row supplies both the code to send and the shape of the answer.
    const QuorvstCommand& row = *quorvstFindCommand(quorvstCode(name));
    std::string request;
    // The code comes first, then the arguments. A "set " request is thus 12 bytes: 4 for the code,
    // 4 for the index and 4 for the value.
    _int(&request, (int32_t)row.code);
    request += args;
    // The whole request in one write: the service reads it in one go.
    errno = 0;
    if (!quorvstRemoteWrite(&c->remote, request.data(), request.size()))
        return _gone(c);
    uint32_t code = 0;
    if (!quorvstRemoteAnswer(&c->remote, &code))
        return _gone(c);
    // Set before the code is judged, because FAIL is an answer too: it shows that the service got
    // past the stage where it refuses a plug-in.
    c->answered = true;
    // No values are read after FAIL, and the state stays RUNNING, so the next command can follow
    // at once.
    if (code == QUORVST_FAIL)
        return _fail(c, QUORVST_CLIENT_FAIL,
                     std::string("the service answered FAIL to \"") + row.name + "\"");
    if (code != QUORVST_OK)
        return _violation(c, "an answer code that is neither OK nor FAIL");
    return _readAnswer(c, row);
}

// The request values of an audio block; false when the service could not take it whole.
static bool _block(std::string* args, const float* input, int channels, int frames) {
    // The product is formed in 64 bits, so that large arguments cannot overflow before the
    // comparison. Nothing is appended when the block is turned down. Zero frames are allowed, even
    // with a null input.
    if (channels < 1 || channels > QUORVST_SERVICE_MAX_CHANNELS || frames < 0 ||
        (long long)channels * frames > QUORVST_SERVICE_MAX_SAMPLES || (!input && frames > 0))
        return false;
    // The values are counted over all channels. Two channels of 512 frames send 2, 512 and 1024,
    // followed by 4096 bytes of samples.
    int32_t count = channels * frames;
    _int(args, channels);
    _int(args, frames);
    _int(args, count);
    _put(args, input, (size_t)count * 4);
    return true;
}

// Copies the last vector answer into output: USAGE when it holds more than capacity.
static int _copyValues(QuorvstClient* c, float* output, int capacity, int* count) {
    // The whole answer has been read from the pipe by now, so a lack of room here costs only the
    // copy and the service goes on running.
    int n = (int)c->values.size();
    if (count)
        *count = n;
    // What fits is copied even when the call then fails. With 10 values and a capacity of 8,
    // output receives 8, count is 10 and the status is QUORVST_CLIENT_USAGE. A negative capacity
    // copies nothing.
    int copied = n < capacity ? n : capacity;
    if (copied > 0 && output)
        memcpy(output, c->values.data(), (size_t)copied * 4);
    if (n > capacity)
        return _fail(c, QUORVST_CLIENT_USAGE,
                     "the answer has " + std::to_string(n) + " values, room for " +
                         std::to_string(capacity < 0 ? 0 : capacity));
    return QUORVST_CLIENT_OK;
}

// ---- the calls ----

extern "C" {

const char* quorvstClientStatusText(int status) {
    switch (status) {
    case QUORVST_CLIENT_OK:
        return "done";
    case QUORVST_CLIENT_FAIL:
        return "the service answered FAIL";
    case QUORVST_CLIENT_USAGE:
        return "a bad argument or a call out of order";
    case QUORVST_CLIENT_PLUGIN:
        return "the plug-in cannot be served";
    case QUORVST_CLIENT_START:
        return "the serving program cannot be started";
    case QUORVST_CLIENT_DIED:
        return "the service ended or broke the protocol";
    case QUORVST_CLIENT_TIMEOUT:
        return "the service did not answer in time";
    case QUORVST_CLIENT_INTERNAL:
        return "memory is short";
    default:
        return "unknown status";
    }
}

QuorvstClient* quorvstClientNew(void) {
    // The nothrow form gives null when memory is short, where plain new would throw through the C
    // interface.
    return new (std::nothrow) QuorvstClient();
}

void quorvstClientDelete(QuorvstClient* client) {
    if (!client)
        return;
    // The order matters: the kill makes sure that the unlimited wait ends. The service is not
    // asked to exit here; quorvstClientFinish does that, and after it only the memory is left to
    // release.
    _kill(client);
    _reap(client, -1);
    _closePipes(client);
    delete client;
}

const char* quorvstClientError(const QuorvstClient* client) {
    // Never null. The pointer is into the handle's own string, so copy the text if it must outlive
    // the next call or the handle.
    return client ? client->error.c_str() : "no client (null handle)";
}

int quorvstClientSetServer(QuorvstClient* client, const char* const* argv, int count) {
    return _guard(client, [&] {
        if (count < 0 || (count > 0 && !argv))
            return _fail(client, QUORVST_CLIENT_USAGE, "no serving command");
        // The words are collected in a local list first, so a bad word leaves the earlier command
        // untouched. A count of 0 stores an empty command, which makes the next start choose one
        // by the plug-in's bits.
        std::vector<std::string> server;
        for (int k = 0; k < count; ++k) {
            if (!argv[k] || !*argv[k])
                return _fail(client, QUORVST_CLIENT_USAGE, "an empty word in the serving command");
            server.push_back(argv[k]);
        }
        client->server = server;
        return _ok(client);
    });
}

int quorvstClientAddOption(QuorvstClient* client, const char* option) {
    return _guard(client, [&] {
        if (!option)
            return _fail(client, QUORVST_CLIENT_USAGE, "a null option");
        // Options add up over the life of the handle and go to each service started later, in the
        // order they were added.
        client->options.push_back(option);
        return _ok(client);
    });
}

int quorvstClientAddEnvironment(QuorvstClient* client, const char* entry) {
    return _guard(client, [&] {
        // The name must not be empty but the value may be: "A=" is accepted, while "A" and "=1"
        // are refused.
        if (!entry || !strchr(entry, '=') || *entry == '=')
            return _fail(client, QUORVST_CLIENT_USAGE, "not an entry NAME=value");
        client->env.push_back(entry);
        return _ok(client);
    });
}

int quorvstClientSetStarter(QuorvstClient* client, int on) {
    return _guard(client, [&] {
        client->starter = on != 0;
        return _ok(client);
    });
}

int quorvstClientSetTimeout(QuorvstClient* client, double seconds) {
    return _guard(client, [&] {
        // Written as a negated comparison so that NaN is refused as well, since every comparison
        // with NaN is false.
        if (!(seconds >= 0))
            return _fail(client, QUORVST_CLIENT_USAGE, "a time-out below 0");
        client->timeout = seconds;
        // Rounding up keeps a tiny time-out from becoming 0, which stands for none: 0.0004 s gives
        // 1 ms. The cap comes before the cast because converting a double beyond the range of int
        // is undefined; 3000000 s would be 3000000000 ms and is cut to INT_MAX.
        double ms = ceil(seconds * 1000);
        client->remote.timeoutMs = ms > INT_MAX ? INT_MAX : (int)ms;
        return _ok(client);
    });
}

void quorvstClientSetNotify(QuorvstClient* client, QuorvstClientNotify notify, void* data) {
    if (!client)
        return;
    // Nothing is allocated here, so no guard is needed, and the stored error message is left as it
    // was.
    client->remote.onNotify = notify;
    client->remote.notifyData = data;
}

int quorvstClientStart(QuorvstClient* client, const char* plugin) {
    return _guard(client, [&] {
        // A broken service counts as running here although its process has been reaped: its pipes
        // are still open and its exit status has not been collected by quorvstClientFinish.
        if (client->state == RUNNING || client->state == BROKEN)
            return _fail(client, QUORVST_CLIENT_USAGE, "a service runs already: finish it first");
        if (!plugin || !*plugin)
            return _fail(client, QUORVST_CLIENT_USAGE, "no plug-in");
        // Works on a copy, so the words added for this start do not pile up in the stored command.
        std::vector<std::string> argv = client->server;
        client->bits = 0;
        if (argv.empty()) {
            std::string why;
            client->bits = quorvstPluginBits(plugin, &why);
            if (!client->bits)
                return _fail(client, QUORVST_CLIENT_PLUGIN, why);
            argv = quorvstServingCommand(client->bits, &why);
            if (argv.empty())
                return _fail(client, QUORVST_CLIENT_PLUGIN, std::string(plugin) + ": " + why);
        }
        // The plug-in comes last. A command "srv" with the option "-x" and the plug-in P becomes:
        // srv -x --fxinstance P.
        argv.insert(argv.end(), client->options.begin(), client->options.end());
        argv.push_back("--fxinstance");
        argv.push_back(plugin);
        if (!quorvstRemoteStart(&client->remote, argv, client->env, client->starter))
            return _fail(client, QUORVST_CLIENT_START,
                         "cannot start " + argv[0] + ": " + strerror(errno));
        // Reached once the program has been started, which does not yet mean that the plug-in was
        // accepted. A refusal shows at the first exchange, where _gone finds that the service has
        // exited. For that, answered must be false again after an earlier service.
        client->state = RUNNING;
        client->answered = false;
        return _ok(client);
    });
}

int quorvstClientPid(const QuorvstClient* client) {
    // Gives -1 once the service has been reaped, also when a failed exchange did so before
    // quorvstClientFinish was called.
    return client ? (int)client->remote.pid : -1;
}

int quorvstClientBits(const QuorvstClient* client) {
    return client ? client->bits : 0;
}

int quorvstClientNotifications(const QuorvstClient* client) {
    return client ? client->remote.notifications : 0;
}

int quorvstClientFinish(QuorvstClient* client, int* exitStatus, int* signal) {
    return _guard(client, [&] {
        // There is nothing to finish in these two states, and _running supplies the matching usage
        // message.
        if (client->state == IDLE || client->state == FINISHED)
            return _running(client);
        if (client->state == RUNNING) {
            int32_t code = (int32_t)QUORVST_EXIT;
            uint32_t answer = 0;
            errno = 0;
            // A service that is gone already or answers otherwise is reaped all the same.
            if (!quorvstRemoteWrite(&client->remote, &code, 4) ||
                !quorvstRemoteAnswer(&client->remote, &answer)) {
                // Only a time-out calls for a kill. After any other failure, closing the pipes and
                // waiting is left to bring the end.
                if (errno == ETIMEDOUT)
                    _kill(client);
            }
            // Closed before the wait, so that a service still reading its input meets the end of
            // the stream instead of waiting for more while this side waits for it.
            _closePipes(client);
            _reap(client, -1);
        }
        // Needed for the BROKEN case, where the service was reaped but the pipes stayed open.
        // After the branch above it finds -1 in both and does nothing.
        _closePipes(client);
        client->state = FINISHED;
        int status = client->remote.waitStatus;
        // The two results exclude each other: an exit with 3 gives 3 and signal 0, a death by
        // SIGKILL gives -1 and signal 9. Either pointer may be null.
        if (exitStatus)
            *exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (signal)
            *signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        return _ok(client);
    });
}

int quorvstClientWrite(QuorvstClient* client, const void* data, size_t size) {
    // Sends raw bytes without looking at them. The caller has to complete the request and read its
    // whole answer before using a call that names a command, as both share one stream.
    return _guard(client, [&] {
        int status = _running(client);
        if (status != QUORVST_CLIENT_OK)
            return status;
        if (!data && size > 0)
            return _fail(client, QUORVST_CLIENT_USAGE, "no data");
        errno = 0;
        return quorvstRemoteWrite(&client->remote, data, size) ? _ok(client) : _gone(client);
    });
}

int quorvstClientRead(QuorvstClient* client, void* data, size_t size) {
    return _guard(client, [&] {
        int status = _running(client);
        if (status != QUORVST_CLIENT_OK)
            return status;
        if (!data && size > 0)
            return _fail(client, QUORVST_CLIENT_USAGE, "no room");
        errno = 0;
        if (!quorvstRemoteRead(&client->remote, data, size))
            return _gone(client);
        // Bytes from the service count as an answer, so a later exit is no longer taken for a
        // refusal of the plug-in.
        client->answered = true;
        return _ok(client);
    });
}

int quorvstClientAnswer(QuorvstClient* client, uint32_t* code) {
    return _guard(client, [&] {
        int status = _running(client);
        if (status != QUORVST_CLIENT_OK)
            return status;
        if (!code)
            return _fail(client, QUORVST_CLIENT_USAGE, "no room for the code");
        errno = 0;
        // The code is handed over without being judged: a FAIL from the service still gives
        // QUORVST_CLIENT_OK here, with the FAIL in *code. Values that follow the code are left for
        // quorvstClientRead.
        if (!quorvstRemoteAnswer(&client->remote, code))
            return _gone(client);
        client->answered = true;
        return _ok(client);
    });
}

int quorvstClientRequest(QuorvstClient* client, const char* text, const void** bytes,
                         size_t* size) {
    return _guard(client, [&] {
        std::string why;
        if (!text || !bytes || !size)
            return _fail(client, QUORVST_CLIENT_USAGE, "no text or no room for the request");
        // Only builds the request, so no running service is needed. The result lies in the same
        // buffer as a chunk from quorvstClientGetChunk, and each of the two overwrites the other.
        if (!quorvstRemoteRequest(text, &client->bytes, &why))
            return _fail(client, QUORVST_CLIENT_USAGE, why);
        *bytes = client->bytes.data();
        *size = client->bytes.size();
        return _ok(client);
    });
}

int quorvstClientPerform(QuorvstClient* client, const char* text, const char** answer) {
    return _guard(client, [&] {
        if (!text || !answer)
            return _fail(client, QUORVST_CLIENT_USAGE, "no text or no room for the answer");
        int status = _running(client);
        if (status != QUORVST_CLIENT_OK)
            return status;
        errno = 0;
        int done = quorvstRemoteCommand(&client->remote, text, &client->text);
        // The value -2 covers both a lost transfer and a malformed answer, and only the text tells
        // them apart, so the literal must match the one quorvstRemoteCommand stores. The malformed
        // case is tested first because the service may still be alive then, and _gone would give
        // it up to two seconds to end.
        if (done == -2 && client->text == "broken answer")
            return _violation(client, "to \"" + std::string(text) + "\"");
        if (done == -2)
            return _gone(client);
        // Here text holds the reason the command was turned down. It is reported as a usage error,
        // and the service is kept.
        if (done == -1)
            return _fail(client, QUORVST_CLIENT_USAGE, client->text);
        client->answered = true;
        *answer = client->text.c_str();
        // The answer pointer is set before this test, so the caller gets the text along with a
        // FAIL status too.
        if (done == 0)
            return _fail(client, QUORVST_CLIENT_FAIL,
                         "the service answered FAIL to \"" + std::string(text) + "\"");
        return _ok(client);
    });
}

int quorvstClientCheck(QuorvstClient* client) {
    return _guard(client, [&] { return _call(client, "chck"); });
}

// The calls that answer one int32.
static int _intCall(QuorvstClient* c, const char (&name)[5], int* out) {
    return _guard(c, [&] {
        if (!out)
            return _fail(c, QUORVST_CLIENT_USAGE, "no room for the answer");
        int status = _call(c, name);
        // Taking the first int32 relies on the command's row having an 'i' in its answer. On any
        // other status *out keeps its old value.
        if (status == QUORVST_CLIENT_OK)
            *out = c->ints[0];
        return status;
    });
}

int quorvstClientParameterCount(QuorvstClient* client, int* count) {
    return _intCall(client, "npar", count);
}

int quorvstClientDelay(QuorvstClient* client, int* frames) {
    return _intCall(client, "dlay", frames);
}

int quorvstClientGetParameter(QuorvstClient* client, int index, float* value) {
    return _guard(client, [&] {
        if (!value)
            return _fail(client, QUORVST_CLIENT_USAGE, "no room for the value");
        std::string args;
        _int(&args, index);
        int status = _call(client, "get ", args);
        if (status == QUORVST_CLIENT_OK)
            *value = client->floats[0];
        return status;
    });
}

int quorvstClientGetParameters(QuorvstClient* client, float* values, int capacity, int* count) {
    return _guard(client, [&] {
        // A null values is accepted with a capacity of 0, which serves to ask for the size: count
        // is filled in, and the status is QUORVST_CLIENT_USAGE if there are any values.
        if (!count || (capacity > 0 && !values))
            return _fail(client, QUORVST_CLIENT_USAGE, "no room for the values");
        int status = _call(client, "gets");
        return status == QUORVST_CLIENT_OK ? _copyValues(client, values, capacity, count) : status;
    });
}

int quorvstClientSetParameter(QuorvstClient* client, int index, float value) {
    return _guard(client, [&] {
        std::string args;
        _int(&args, index);
        _float(&args, value);
        return _call(client, "set ", args);
    });
}

int quorvstClientSetParameters(QuorvstClient* client, const float* values, int count) {
    return _guard(client, [&] {
        // The range is checked before count is turned into a byte size, where a negative number
        // would become enormous. Three values make 16 bytes of arguments: the count and 12 bytes
        // of floats.
        if (count < 0 || count > QUORVST_SERVICE_MAX_PARAMETERS || (count > 0 && !values))
            return _fail(client, QUORVST_CLIENT_USAGE,
                         "a count of values outside 0 to " +
                             std::to_string(QUORVST_SERVICE_MAX_PARAMETERS));
        std::string args;
        _int(&args, count);
        _put(&args, values, (size_t)count * 4);
        return _call(client, "sets", args);
    });
}

// The calls that answer one string, handed out until the next call.
static int _textCall(QuorvstClient* c, const char (&name)[5], const std::string& args,
                     const char** out, size_t which = 0) {
    return _guard(c, [&] {
        if (!out)
            return _fail(c, QUORVST_CLIENT_USAGE, "no room for the text");
        int status = _call(c, name, args);
        if (status == QUORVST_CLIENT_OK) {
            // Copied out of read because every answer clears that list. There is one such buffer
            // per handle, so fetching a label replaces the name fetched just before: copy the
            // first text before asking for the second.
            c->text = c->read[which];
            *out = c->text.c_str();
        }
        return status;
    });
}

static std::string _index(int index) {
    std::string args;
    _int(&args, index);
    return args;
}

int quorvstClientParameterDisplay(QuorvstClient* client, int index, const char** text) {
    return _textCall(client, "dspl", _index(index), text);
}

int quorvstClientParameterDisplayOf(QuorvstClient* client, int index, float value,
                                    const char** text) {
    std::string args = _index(index);
    _float(&args, value);
    return _textCall(client, "dspv", args, text);
}

int quorvstClientSetParameterText(QuorvstClient* client, int index, const char* text) {
    return _guard(client, [&] {
        size_t length = text ? strlen(text) : 0;
        // The bound is the one _readAnswer applies to texts coming back, and a text of exactly the
        // capacity is refused. It also keeps the cast of the length to int32 below in range.
        if (!text || length >= (size_t)QUORVST_SERVICE_TEXT_CAPACITY)
            return _fail(client, QUORVST_CLIENT_USAGE,
                         "no text, or one of " + std::to_string(QUORVST_SERVICE_TEXT_CAPACITY) +
                             " bytes or more");
        std::string args = _index(index);
        _int(&args, (int32_t)length);
        // The bytes go without a closing zero, as the length before them marks the end: "abc" is
        // sent as 3 and three bytes.
        args += text;
        return _call(client, "ssp ", args);
    });
}

int quorvstClientParameterName(QuorvstClient* client, int index, const char** name) {
    return _textCall(client, "pinf", _index(index), name, 0);
}

int quorvstClientParameterLabel(QuorvstClient* client, int index, const char** label) {
    // Name and label are the first and second text of the same answer, so that row must hold two
    // texts. Asking for both costs two exchanges.
    return _textCall(client, "pinf", _index(index), label, 1);
}

int quorvstClientProgramCount(QuorvstClient* client, int* count) {
    return _intCall(client, "nprg", count);
}

int quorvstClientSetProgram(QuorvstClient* client, int program) {
    return _guard(client, [&] { return _call(client, "sprg", _index(program)); });
}

int quorvstClientCurrentProgram(QuorvstClient* client, int* program) {
    return _intCall(client, "gprg", program);
}

int quorvstClientProgramName(QuorvstClient* client, const char** name) {
    return _textCall(client, "prgn", "", name);
}

int quorvstClientSetBypass(QuorvstClient* client, int on) {
    // Any value other than 0 is sent as 1.
    return _guard(client, [&] { return _call(client, "byps", _index(on != 0)); });
}

int quorvstClientActivate(QuorvstClient* client, int blockSize, int rate) {
    return _guard(client, [&] {
        std::string args = _index(blockSize);
        _int(&args, rate);
        return _call(client, "ateg", args);
    });
}

int quorvstClientDeactivate(QuorvstClient* client) {
    return _guard(client, [&] { return _call(client, "dteg"); });
}

int quorvstClientStartEngine(QuorvstClient* client) {
    return _guard(client, [&] { return _call(client, "steg"); });
}

int quorvstClientStopEngine(QuorvstClient* client) {
    return _guard(client, [&] { return _call(client, "speg"); });
}

int quorvstClientProcess(QuorvstClient* client, const float* input, int channels, int frames,
                         float* output, int capacity, int* count) {
    // A null list with a count of 0 selects the plain "aud " command.
    return quorvstClientProcessEvents(client, nullptr, 0, input, channels, frames, output, capacity,
                                      count);
}

int quorvstClientProcessEvents(QuorvstClient* client, const QuorvstClientEvent* events,
                               int eventCount, const float* input, int channels, int frames,
                               float* output, int capacity, int* count) {
    return _guard(client, [&] {
        // The arguments are checked before _call looks at the state, so a bad block is reported as
        // such even when no service runs.
        if (!count || (capacity > 0 && !output))
            return _fail(client, QUORVST_CLIENT_USAGE, "no room for the block");
        // Only what the service reads whole is sent: a list or block it stops reading
        // would leave the rest of the request to be taken for commands.
        std::string args;
        // A list that is given but empty still takes the "audm" path and sends a count of 0. A
        // null list with a count other than 0 enters here too and is refused.
        if (events || eventCount) {
            long long total = 0;
            if (eventCount < 0 || eventCount > QUORVST_SERVICE_MAX_EVENTS || !events)
                return _fail(client, QUORVST_CLIENT_USAGE,
                             "an event count outside 0 to " +
                                 std::to_string(QUORVST_SERVICE_MAX_EVENTS));
            _int(&args, eventCount);
            for (int k = 0; k < eventCount; ++k) {
                const QuorvstClientEvent& e = events[k];
                // The sum is kept in 64 bits and checked after each event, so it stops growing at
                // the first one over the limit. The limit applies to the bytes of all events
                // together, not to a single event.
                total += e.size;
                if (e.size < 0 || (e.size > 0 && !e.bytes) ||
                    total > QUORVST_SERVICE_MAX_EVENT_BYTES)
                    return _fail(client, QUORVST_CLIENT_USAGE,
                                 "event " + std::to_string(k) + " has no bytes, or too many");
                // Each event is sent as offset, size and bytes. Two events of 3 bytes take 26
                // bytes with the count: 4 + 11 + 11.
                _int(&args, e.offset);
                _int(&args, e.size);
                _put(&args, e.bytes, (size_t)e.size);
            }
        }
        if (!_block(&args, input, channels, frames))
            return _fail(client, QUORVST_CLIENT_USAGE,
                         "a block of 1 to " + std::to_string(QUORVST_SERVICE_MAX_CHANNELS) +
                             " channels and at most " +
                             std::to_string(QUORVST_SERVICE_MAX_SAMPLES) + " samples");
        int status =
            events || eventCount ? _call(client, "audm", args) : _call(client, "aud ", args);
        // When output is too small the service has already processed the block, so sending it
        // again would process it a second time. count tells how much room is needed.
        return status == QUORVST_CLIENT_OK ? _copyValues(client, output, capacity, count) : status;
    });
}

int quorvstClientEditorSupported(QuorvstClient* client) {
    return _guard(client, [&] { return _call(client, "canE"); });
}

int quorvstClientEditorSize(QuorvstClient* client, int* width, int* height) {
    return _guard(client, [&] {
        if (!width || !height)
            return _fail(client, QUORVST_CLIENT_USAGE, "no room for the size");
        int status = _call(client, "edtS");
        if (status == QUORVST_CLIENT_OK) {
            *width = client->ints[0];
            *height = client->ints[1];
        }
        return status;
    });
}

int quorvstClientEditorOpen(QuorvstClient* client, uint64_t window) {
    return _guard(client, [&] {
        std::string args;
        // The window is the one request value here sent as eight bytes, since an int32 could not
        // hold every uint64_t.
        _put(&args, &window, 8);
        return _call(client, "edtO", args);
    });
}

int quorvstClientEditorIdle(QuorvstClient* client) {
    return _guard(client, [&] { return _call(client, "edtI"); });
}

int quorvstClientEditorClose(QuorvstClient* client) {
    return _guard(client, [&] { return _call(client, "edtC"); });
}

int quorvstClientGetChunk(QuorvstClient* client, int form, const void** data, size_t* size) {
    return _guard(client, [&] {
        if (!data || !size)
            return _fail(client, QUORVST_CLIENT_USAGE, "no room for the chunk");
        // The data stays in the handle, and the caller gets a pointer to it and must not free it.
        // It holds until bytes is next changed, by another chunk or by quorvstClientRequest.
        int status = _call(client, "gchk", _index(form));
        if (status == QUORVST_CLIENT_OK) {
            *data = client->bytes.data();
            *size = client->bytes.size();
        }
        return status;
    });
}

int quorvstClientSetChunk(QuorvstClient* client, int form, const void* data, size_t size) {
    return _guard(client, [&] {
        // An empty chunk may come with a null pointer. The upper bound is checked while size is
        // still a size_t, before the cast to int32 could cut it.
        if ((!data && size > 0) || size > (size_t)QUORVST_SERVICE_MAX_CHUNK)
            return _fail(client, QUORVST_CLIENT_USAGE,
                         "no chunk, or one beyond " + std::to_string(QUORVST_SERVICE_MAX_CHUNK) +
                             " bytes");
        std::string args = _index(form);
        _int(&args, (int32_t)size);
        _put(&args, data, size);
        return _call(client, "schk", args);
    });
}

int quorvstClientSetTransport(QuorvstClient* client, float bpm, int numerator, int denominator,
                              int playing) {
    return _guard(client, [&] {
        std::string args;
        _float(&args, bpm);
        _int(&args, numerator);
        _int(&args, denominator);
        // Sent as given, not reduced to 0 or 1 as quorvstClientSetBypass does with its switch.
        _int(&args, playing);
        return _call(client, "trns", args);
    });
}

} // extern "C"
