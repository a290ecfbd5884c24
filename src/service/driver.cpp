// Service driver: wraps the plug-in in an effect instance, serves the command loop on
// standard input and output, and passes window size requests on as "CDAT" notifications.
#include "service/service.h"

#include "base/base.h"
#include "instance/instance.h"
#include "service/registry.h"
#include "service/transport.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

/// The process that started the service; when it is gone, nobody reads the answers.
static pid_t _parentProcessId = 0;
/// How long a notice of the parent's end waits for this process to be re-parented.
static const int _REPARENT_WAIT_MS = 200;

// A parent that ends re-parents this process to init or to a subreaper, so any change of
// the parent id means the host is gone.
static int _parentGone() {
    return getppid() != _parentProcessId;
}

void quorvstRecordParent() {
    _parentProcessId = getppid();
}

// Whether a process runs: one that has ended and waits to be collected by its parent does not.
static int _processRuns(pid_t pid) {
    if (kill(pid, 0) != 0 && errno == ESRCH)
        return 0;
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
    FILE* file = fopen(path, "r");
    if (!file)
        return errno != ENOENT;
    char line[512];
    size_t size = fread(line, 1, sizeof line - 1, file);
    fclose(file);
    line[size] = 0;
    // The state follows the command name, which may hold blanks and parentheses itself.
    const char* name = strrchr(line, ')');
    return !name || (name[1] == ' ' && name[2] != 'Z' && name[2] != 'X');
}

int quorvstRecordStarter(long starter) {
    if (_parentProcessId == 0)
        quorvstRecordParent();
    if ((long)_parentProcessId == starter)
        return !_parentGone();
    // Another parent from the first instruction on: the starter had ended and this process
    // was adopted, or a wrapper that forks stands between, which stays the parent.
    return _processRuns((pid_t)starter);
}

// A real-time signal of our own: no one sends it on purpose, so its notice means nothing
// else, and no standard signal changes what it does.
static int _parentSignal() {
    return SIGRTMIN + 8;
}

// The kernel sends the notice when the thread that started us ends: the whole host, or only
// one of its threads, which is no reason to stop. The new parent may show a moment after the
// notice (under the i386 emulator at least), so it is looked for a little while.
static void _onParentNotice(int) {
    const struct timespec step = {0, 1000000};
    for (int waited = 0; waited <= _REPARENT_WAIT_MS; ++waited) {
        // At once: exit handlers would tear down library state that plug-in threads still
        // use, and nobody reads what a flush would write.
        if (_parentGone())
            _exit(RESULT_PARENT_GONE);
        nanosleep(&step, nullptr);
    }
}

// The kernel tells us when the parent ends, whatever the service is doing then: waiting for
// input, taking input that keeps arriving or blocked in a write nobody reads.
static void _watchParent() {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = _onParentNotice;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(_parentSignal(), &action, nullptr);
    prctl(PR_SET_PDEATHSIG, _parentSignal());
    // A parent that ended before the notice was asked for sends none.
    if (_parentGone())
        _exit(RESULT_PARENT_GONE);
}

/// Most parts one gathered write of ours carries.
static const int _WRITE_PARTS = 4;

/// Bytes read from a pipe or socket ahead of the receives that take them.
struct _ReadAhead {
    int enabled;                   ///< standard input is a pipe or a socket
    int start;                     ///< first byte not yet handed out
    int end;                       ///< end of the bytes read
    alignas(16) char bytes[65536]; ///< one read's worth
};

static _ReadAhead _ahead;

// Only a pipe or a socket is read ahead: from a file, whoever shares it after "exit" must
// find its offset right behind the "exit" code.
static void _chooseReadAhead(int input) {
    struct stat info;
    _ahead.enabled = fstat(input, &info) == 0 && (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode));
    _ahead.start = _ahead.end = 0;
}

// Serves a receive from the bytes read ahead; when none are left, one read waits for and
// fetches whatever has arrived (a request that came whole is then one read). A signal
// caught by a handler the plug-in installed interrupts the read, which is no failure.
static int _readFromStdinCallback(void*, void* destination, int size) {
    if (!destination)
        return 0;
    int input = fileno(stdin);
    for (;;) {
        if (_ahead.start < _ahead.end) {
            int take = _ahead.end - _ahead.start < size ? _ahead.end - _ahead.start : size;
            memcpy(destination, _ahead.bytes + _ahead.start, (size_t)take);
            _ahead.start += take;
            return take;
        }
        // A receive as large as the buffer goes straight to its destination.
        int direct = !_ahead.enabled || size >= (int)sizeof _ahead.bytes;
        ssize_t got = direct ? read(input, destination, (size_t)size)
                             : read(input, _ahead.bytes, sizeof _ahead.bytes);
        if (got < 0 && errno == EINTR)
            continue;
        if (direct || got <= 0)
            return (int)got;
        _ahead.start = 0;
        _ahead.end = (int)got;
    }
}

// A value that has arrived whole is used where it lies; only read-ahead bytes qualify.
static const void* _viewStdinCallback(void*, int size, int alignment) {
    const char* at = _ahead.bytes + _ahead.start;
    if (size < 0 || alignment < 1 || _ahead.end - _ahead.start < size ||
        (uintptr_t)at % (uintptr_t)alignment != 0)
        return nullptr;
    _ahead.start += size;
    return at;
}

// A write the plug-in's signal handler interrupts returns early; the rest follows, so an
// answer is never left cut off in the middle.
static int _writeToStdoutCallback(void*, const void* source, int size) {
    if (!source)
        return 0;
    const char* at = (const char*)source;
    int done = 0;
    while (done < size) {
        ssize_t wrote = write(fileno(stdout), at + done, (size_t)(size - done));
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return done > 0 ? done : (int)wrote;
        done += (int)wrote;
    }
    return done;
}

// The same for a message in parts: the parts a write has taken are stepped over.
static int _writeVectorToStdoutCallback(void*, const struct iovec* parts, int count) {
    struct iovec left[_WRITE_PARTS];
    if (!parts || count < 0 || count > _WRITE_PARTS)
        return -1;
    memcpy(left, parts, sizeof(struct iovec) * (size_t)count);
    struct iovec* at = left;
    int done = 0;
    while (count > 0) {
        ssize_t wrote = writev(fileno(stdout), at, count);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return done > 0 ? done : (int)wrote;
        done += (int)wrote;
        size_t taken = (size_t)wrote;
        for (; count > 0 && taken >= at->iov_len; ++at, --count)
            taken -= at->iov_len;
        if (count > 0) {
            at->iov_base = (char*)at->iov_base + taken;
            at->iov_len -= taken;
        }
    }
    return done;
}

static void _verboseCallback(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
}

int quorvstHostCallback(void*, _VstEffectMessage* message) {
    if (!message)
        return 0;
    // The IO lock is recursive: a request raised inside a command is written ahead of its
    // answer, one raised on a plug-in thread waits until the answer is whole.
    quorvstBeginBlockIO();
    quorvstSendCommand(nullptr, QUORVST_CDAT);
    quorvstSendIntValue(nullptr, message->type);
    quorvstSendIntValue(nullptr, message->index);
    quorvstSendIntValue(nullptr, message->value);
    quorvstEndBlockIO();
    return 1;
}

// The engine's own record is the one place that knows the block size it was activated with.
static int _engineBlockSize(_VstEffectInstance* instance) {
    return instance->engine ? instance->engine->blockSize : 0;
}

int quorvstRegisterEffectInstance(_VstEffectInstance* instance) {
    quorvstRegisterVSTCallbacks(
        instance->getNumParams, instance->getInitialDelay, instance->setParameter,
        instance->getParameter, instance->getCurrentDisplayValue, instance->getNumPrograms,
        instance->setProgram, instance->getProgram, instance->getProgramName, instance->setBypass,
        instance->activateEngine, instance->deactivateEngine, instance->startEngine,
        instance->stopEngine, instance->processAudio, instance->canEdit);
    quorvstRegisterEngineBlockSize(_engineBlockSize);
    quorvstRegisterExtensionCallbacks(instance->processEvents, instance->getChunk,
                                      instance->setChunk, instance->getParameterInfo,
                                      instance->setTransport);
    return quorvstRegisterVSTOptionalCallbacks(instance->setStringParameter);
}

int quorvstExecuteFxInstance(VstPluginMainProc entry) {
    // The front end records the parent at process start; a caller that did not gets it now.
    if (_parentProcessId == 0)
        quorvstRecordParent();
    _watchParent();
    // In place before the instance exists: a plug-in thread started while the plug-in opens
    // may ask for a window size at once, and its notification must reach the host whole.
    _chooseReadAhead(fileno(stdin));
    quorvstRegisterIOCallbacks(nullptr, _readFromStdinCallback, _writeToStdoutCallback, nullptr,
                               nullptr, nullptr);
    quorvstRegisterIOWriteVectorCallback(_writeVectorToStdoutCallback);
    quorvstRegisterIOViewCallback(_viewStdinCallback);
    // Never destroyed: a plug-in thread may still send a notification while the process ends.
    void* ioLock = QUORVST_MutexInitRecursive();
    quorvstRegisterIOLockCallback(ioLock, QUORVST_MutexLock, QUORVST_MutexUnlock);
    _VstEffectInstance* instance =
        aeffectCreateEffect(quorvstHostCallback, nullptr, entry, QUORVST_CurrentPluginId);
    if (!instance)
        return RESULT_FXINSTANCE_FAILED;
    quorvstRegisterEffectInstance(instance);
    QUORVST_Trace(TRACE_SERVICE, "Preparing to process messages ... \n");
    quorvstTraceProc trace =
        (QUORVST_TraceLevel & TRACE_SERVICE_VERBOSE) ? _verboseCallback : nullptr;
    int served = quorvstProcessHostMessages(nullptr, instance, trace);
    instance->destroyEffect(instance);
    if (served) {
        QUORVST_Trace(TRACE_SERVICE, "Process messages finished OK!\n");
        return RESULT_OK;
    }
    QUORVST_Trace(TRACE_SERVICE, "Process messages finish with errors!\n");
    return RESULT_FXINSTANCE_FAILED;
}
