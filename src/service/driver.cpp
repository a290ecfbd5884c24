// Service driver: wraps the plug-in in an effect instance, serves the command loop on
// standard input and output, and passes window size requests on as "CDAT" notifications.
#include "service/service.h"

#include "base/base.h"
#include "instance/instance.h"
#include "service/registry.h"
#include "service/transport.h"

#include <pthread.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

/// The process that started the service; when it is gone, nobody reads the answers.
static pid_t _parentProcessId = 0;
/// How often the watchdog looks for the parent, in microseconds.
static const useconds_t _WatchdogPeriodUs = 500000;

// A parent that ends re-parents this process to init or to a subreaper, so any change of
// the parent id means the host is gone.
static int _parentGone() {
    return getppid() != _parentProcessId;
}

void quorvstRecordParent() {
    _parentProcessId = getppid();
}

// Input that keeps arriving from a stuck writer, a write nobody reads or a plug-in that never
// returns would each keep the read loop from looking; this thread looks whatever they do.
static void* _watchParent(void*) {
    for (;;) {
        usleep(_WatchdogPeriodUs);
        if (_parentGone())
            _exit(RESULT_PARENT_GONE);
    }
    return nullptr;
}

// Signals stay with the plug-in's threads and ours: the watchdog never runs a handler.
static void _startWatchdog() {
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    pthread_t thread;
    if (pthread_create(&thread, nullptr, _watchParent, nullptr) == 0)
        pthread_detach(thread);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

/// Bytes read from a pipe or socket ahead of the receives that take them.
struct _ReadAhead {
    int enabled;       ///< standard input is a pipe or a socket
    int start;         ///< first byte not yet handed out
    int end;           ///< end of the bytes read
    char bytes[65536]; ///< one read's worth
};

static _ReadAhead _ahead;

// Only a pipe or a socket is read ahead: from a file, whoever shares it after "exit" must
// find its offset right behind the "exit" code.
static void _chooseReadAhead(int input) {
    struct stat info;
    _ahead.enabled = fstat(input, &info) == 0 && (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode));
    _ahead.start = _ahead.end = 0;
}

// Waits until input is readable, looking for the parent every second. A read that blocks
// while a plug-in's signal handler runs has lost its wake-up under the i386 emulator, so
// the wait stays in front of every read. A signal caught by a handler the plug-in installed
// interrupts the wait (select is never restarted), which is no failure of the input.
static int _waitForInput(int input) {
    for (;;) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(input, &readable);
        struct timeval wait = {1, 0};
        int ready = select(input + 1, &readable, nullptr, nullptr, &wait);
        if (ready > 0)
            return 1;
        if (ready < 0 && errno != EINTR)
            return 0;
        // At once: exit handlers would tear down library state that plug-in threads
        // still use, and nobody reads what a flush would write.
        if (_parentGone())
            _exit(RESULT_PARENT_GONE);
    }
}

// Serves a receive from the bytes read ahead; when none are left, one wait and one read
// fetch whatever has arrived (a request that came whole is then one wait and one read).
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
        if (!_waitForInput(input))
            return -1;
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
    return quorvstRegisterVSTOptionalCallbacks(instance->setStringParameter);
}

int quorvstExecuteFxInstance(VstPluginMainProc entry) {
    // The front end records the parent at process start; a caller that did not gets it now.
    if (_parentProcessId == 0)
        quorvstRecordParent();
    if (_parentGone())
        _exit(RESULT_PARENT_GONE);
    _startWatchdog();
    // In place before the instance exists: a plug-in thread started while the plug-in opens
    // may ask for a window size at once, and its notification must reach the host whole.
    _chooseReadAhead(fileno(stdin));
    quorvstRegisterIOCallbacks(nullptr, _readFromStdinCallback, _writeToStdoutCallback, nullptr,
                               nullptr, nullptr);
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
