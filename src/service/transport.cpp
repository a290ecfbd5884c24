// Service transport: stream and lock registries, value encodings and mutex utilities.
// Receives read exactly their bytes. Sends made while the IO lock is held are gathered and
// leave in one write when its outermost holder releases it, so an answer or a notification
// is one write whatever its values; a send outside the lock is one write of its own. A large
// payload under the lock leaves at once with the message before it in one gathered write.
#include "service/transport.h"

#include "service/protocol.h"

#include <pthread.h>
#include <sys/uio.h>

#include <climits>
#include <cstdlib>
#include <cstring>

static quorvstOpenProc _openCallback = nullptr;
static quorvstReadProc _readCallback = nullptr;
static quorvstWriteProc _writeCallback = nullptr;
static quorvstCloseProc _closeCallback = nullptr;
static quorvstCloseProc _terminateCallback = nullptr;
static quorvstDataAvailableProc _dataAvailableCallback = nullptr;
static quorvstWriteVectorProc _writeVectorCallback = nullptr;
static quorvstViewProc _viewCallback = nullptr;

static void* _lock = nullptr;
static quorvstLockProc _lockCallback = nullptr;
static quorvstLockProc _unlockCallback = nullptr;

/// Smallest payload that leaves by a gathered write instead of being copied into the message.
static const int64_t _DirectPayload = 8192;

/// Largest chunk quorvstSkipBytes reads at once; it lives on the stack.
static const int _SkipChunk = 4096;

/// The message being gathered under the IO lock; only its holder touches it. The buffer is
/// kept and grown, so ordinary messages allocate nothing.
struct _Gather {
    int depth;        ///< how often the holder has taken the lock
    void* stream;     ///< where the message goes
    char* bytes;      ///< the message so far
    size_t size;      ///< bytes gathered
    size_t capacity;  ///< bytes the buffer holds
    int outputFailed; ///< a write did not take every byte
};

static _Gather _gather;

int quorvstRegisterIOCallbacks(quorvstOpenProc open, quorvstReadProc read, quorvstWriteProc write,
                               quorvstDataAvailableProc dataAvailable, quorvstCloseProc close,
                               quorvstCloseProc terminate) {
    _openCallback = open;
    _readCallback = read;
    _writeCallback = write;
    _dataAvailableCallback = dataAvailable;
    _closeCallback = close;
    _terminateCallback = terminate;
    return 1;
}

int quorvstRegisterIOWriteVectorCallback(quorvstWriteVectorProc writeVector) {
    _writeVectorCallback = writeVector;
    return 1;
}

int quorvstRegisterIOViewCallback(quorvstViewProc view) {
    _viewCallback = view;
    return 1;
}

int quorvstRegisterIOLockCallback(void* lock, quorvstLockProc lockProc,
                                  quorvstLockProc unlockProc) {
    _lock = lock;
    _lockCallback = lockProc;
    _unlockCallback = unlockProc;
    return 1;
}

int quorvstOpenIO(void* device, void** stream) {
    *stream = nullptr;
    _gather.outputFailed = 0;
    if (!_openCallback)
        return device == nullptr;
    if (!device || !_readCallback || !_writeCallback || !_closeCallback)
        return 0;
    void* handle = _openCallback(device);
    if (!handle)
        return 0;
    *stream = handle;
    return 1;
}

static int _closeWith(quorvstCloseProc operation, void* stream) {
    if (!operation)
        return stream == nullptr;
    if (!stream)
        return 0;
    return operation(stream);
}

int quorvstCloseIO(void* stream) {
    return _closeWith(_closeCallback, stream);
}

int quorvsTerminateIO(void* stream) {
    return _closeWith(_terminateCallback, stream);
}

// Reads exactly size bytes: a short read is continued at the position reached, and end of
// input or an error stops it. Sizes beyond one read operation's int are read in turns.
static int _recvExact(void* stream, void* destination, int64_t size) {
    if (!_readCallback || size < 0)
        return 0;
    char* at = (char*)destination;
    int64_t done = 0;
    while (done < size) {
        int64_t left = size - done;
        int ask = left > INT_MAX ? INT_MAX : (int)left;
        int got = _readCallback(stream, at + done, ask);
        if (got <= 0 || got > ask)
            return 0;
        done += got;
    }
    return 1;
}

// One write that must take every byte; a partial write is not continued.
static int _writeExact(void* stream, const void* source, int64_t size) {
    if (!_writeCallback || size < 0 || size > INT_MAX)
        return 0;
    if (_writeCallback(stream, source, (int)size) == (int)size)
        return 1;
    _gather.outputFailed = 1;
    return 0;
}

// The message so far and a large payload after it in one gathered write, which must take
// every byte; the message starts afresh behind it.
static int _writeWithPayload(void* stream, const void* source, int64_t size) {
    struct iovec parts[2] = {{_gather.bytes, _gather.size}, {(void*)source, (size_t)size}};
    int skip = _gather.size == 0;
    int64_t total = (int64_t)_gather.size + size;
    _gather.size = 0;
    if (total <= INT_MAX && _writeVectorCallback(stream, parts + skip, 2 - skip) == (int)total)
        return 1;
    _gather.outputFailed = 1;
    return 0;
}

// Under the lock the bytes join the message; they are written when the lock is released.
static int _sendExact(void* stream, const void* source, int64_t size) {
    if (_gather.depth == 0)
        return _writeExact(stream, source, size);
    if (_writeVectorCallback && size >= _DirectPayload)
        return _writeWithPayload(stream, source, size);
    if (!_writeCallback || size < 0 || size > INT_MAX || _gather.size + (size_t)size > INT_MAX)
        return 0;
    size_t want = _gather.size + (size_t)size;
    if (want > _gather.capacity) {
        size_t capacity = _gather.capacity ? _gather.capacity : 4096;
        while (capacity < want)
            capacity *= 2;
        char* grown = (char*)realloc(_gather.bytes, capacity);
        if (!grown)
            return 0;
        _gather.bytes = grown;
        _gather.capacity = capacity;
    }
    memcpy(_gather.bytes + _gather.size, source, (size_t)size);
    _gather.size = want;
    _gather.stream = stream;
    return 1;
}

int quorvstOutputFailed() {
    return _gather.outputFailed;
}

int quorvstFlushInput(void* stream) {
    if (!_dataAvailableCallback)
        return 0;
    int pending;
    while ((pending = _dataAvailableCallback(stream)) > 0) {
        char* scratch = (char*)calloc((size_t)pending, 1);
        if (!scratch)
            return 0;
        _recvExact(stream, scratch, pending);
        free(scratch);
    }
    return 1;
}

int quorvstBeginBlockIO() {
    int locked = 1;
    if (_lock && _lockCallback && _unlockCallback)
        locked = _lockCallback(_lock);
    _gather.depth++;
    return locked;
}

int quorvstEndBlockIO() {
    if (_gather.depth > 0 && --_gather.depth == 0 && _gather.size > 0) {
        _writeExact(_gather.stream, _gather.bytes, (int64_t)_gather.size);
        _gather.size = 0;
    }
    if (_lock && _lockCallback && _unlockCallback)
        return _unlockCallback(_lock);
    return 1;
}

int quorvstSendCommand(void* stream, uint32_t code) {
    return _sendExact(stream, &code, sizeof code);
}

int quorvstRecvCommand(void* stream, uint32_t* code) {
    return _recvExact(stream, code, sizeof *code);
}

int quorvstPeekCommand(void* stream, uint32_t* code) {
    if (!_dataAvailableCallback || _dataAvailableCallback(stream) < 4)
        return 0;
    return quorvstRecvCommand(stream, code);
}

int quorvstSendIntValue(void* stream, int32_t value) {
    return _sendExact(stream, &value, sizeof value);
}

int quorvstRecvIntValue(void* stream, int32_t* value) {
    return _recvExact(stream, value, sizeof *value);
}

int quorvstSendFloatValue(void* stream, float value) {
    return _sendExact(stream, &value, sizeof value);
}

int quorvstRecvFloatValue(void* stream, float* value) {
    return _recvExact(stream, value, sizeof *value);
}

int quorvstSendUWord64Value(void* stream, uint64_t value) {
    return _sendExact(stream, &value, sizeof value);
}

int quorvstRecvUWord64Value(void* stream, uint64_t* value) {
    return _recvExact(stream, value, sizeof *value);
}

int quorvstSendFloatVector(void* stream, const float* values, int32_t count) {
    if (count < 0 || !quorvstSendIntValue(stream, count))
        return 0;
    if (count == 0)
        return 1;
    return _sendExact(stream, values, (int64_t)count * (int64_t)sizeof(float));
}

// A refused payload within the bound is read and dropped, so the next code is read where
// the sender put it; beyond the bound it fails at once.
static int _discard(void* stream, int64_t size) {
    if (size >= 0 && size <= QUORVST_SERVICE_MAX_DISCARD)
        quorvstSkipBytes(stream, size);
    return 0;
}

int quorvstRecvFloatVector(void* stream, float* values, int32_t expected) {
    int32_t count;
    if (expected < 0 || !quorvstRecvIntValue(stream, &count))
        return 0;
    if (count != expected)
        return _discard(stream, (int64_t)count * (int64_t)sizeof(float));
    return quorvstRecvFloats(stream, values, count);
}

int quorvstRecvFloatVectorAt(void* stream, float* buffer, int32_t expected, const float** values) {
    int32_t count;
    *values = buffer;
    if (expected < 0 || !quorvstRecvIntValue(stream, &count))
        return 0;
    if (count != expected)
        return _discard(stream, (int64_t)count * (int64_t)sizeof(float));
    const void* lying = _viewCallback && count > 0 && count <= INT_MAX / (int32_t)sizeof(float)
                            ? _viewCallback(stream, count * (int)sizeof(float), alignof(float))
                            : nullptr;
    if (lying) {
        *values = (const float*)lying;
        return 1;
    }
    return quorvstRecvFloats(stream, buffer, count);
}

int quorvstDiscardFloatVector(void* stream) {
    int32_t count;
    if (quorvstRecvIntValue(stream, &count))
        _discard(stream, (int64_t)count * (int64_t)sizeof(float));
    return 0;
}

int quorvstRecvFloats(void* stream, float* values, int32_t count) {
    if (count < 0)
        return 0;
    return _recvExact(stream, values, (int64_t)count * (int64_t)sizeof(float));
}

int quorvstSkipBytes(void* stream, int64_t size) {
    if (size < 0)
        return 0;
    char chunk[_SkipChunk];
    while (size > 0) {
        int part = size > _SkipChunk ? _SkipChunk : (int)size;
        if (!_recvExact(stream, chunk, part))
            return 0;
        size -= part;
    }
    return 1;
}

int quorvstSendBytes(void* stream, const void* data, int32_t size) {
    if (size < 0 || !quorvstSendIntValue(stream, size))
        return 0;
    return size == 0 || _sendExact(stream, data, size);
}

int quorvstRecvBytes(void* stream, void* data, int64_t size) {
    return _recvExact(stream, data, size);
}

int quorvstSendString(void* stream, const char* text) {
    size_t length = strlen(text);
    if (length > INT32_MAX || !quorvstSendIntValue(stream, (int32_t)length))
        return 0;
    if (length == 0)
        return 1;
    return _sendExact(stream, text, (int64_t)length);
}

int quorvstRecvString(void* stream, char* buffer, int32_t capacity) {
    int32_t length;
    if (!quorvstRecvIntValue(stream, &length))
        return 0;
    // A negative length would index before the buffer; it fails without reading further.
    if (length < 0 || length >= capacity)
        return _discard(stream, length);
    if (length > 0 && !_recvExact(stream, buffer, length))
        return 0;
    buffer[length] = 0;
    return 1;
}

static void* _mutexInit(int kind) {
    pthread_mutex_t* mutex = (pthread_mutex_t*)calloc(1, sizeof(pthread_mutex_t));
    if (!mutex)
        return nullptr;
    int failed;
    if (kind == PTHREAD_MUTEX_DEFAULT) {
        failed = pthread_mutex_init(mutex, nullptr);
    } else {
        pthread_mutexattr_t attributes;
        failed = pthread_mutexattr_init(&attributes);
        if (!failed) {
            failed = pthread_mutexattr_settype(&attributes, kind) ||
                     pthread_mutex_init(mutex, &attributes);
            pthread_mutexattr_destroy(&attributes);
        }
    }
    if (failed) {
        free(mutex);
        return nullptr;
    }
    return mutex;
}

void* QUORVST_MutexInit() {
    return _mutexInit(PTHREAD_MUTEX_DEFAULT);
}

void* QUORVST_MutexInitRecursive() {
    return _mutexInit(PTHREAD_MUTEX_RECURSIVE);
}

int QUORVST_MutexLock(void* mutex) {
    if (!mutex)
        return 0;
    return pthread_mutex_lock((pthread_mutex_t*)mutex) == 0;
}

int QUORVST_MutexUnlock(void* mutex) {
    if (!mutex)
        return 0;
    return pthread_mutex_unlock((pthread_mutex_t*)mutex) == 0;
}

int QUORVST_MutexDestroy(void* mutex) {
    if (!mutex)
        return 0;
    // pthread functions return their error number instead of setting errno.
    int error = pthread_mutex_destroy((pthread_mutex_t*)mutex);
    if (error)
        return -error;
    free(mutex);
    return 1;
}
