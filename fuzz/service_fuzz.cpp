// Fuzz target for the command loop: every input is a command stream served to a fresh
// fixture instance over an in-memory transport, as the serve action registers it (recursive
// IO lock, "CDAT" notifications on the same stream). The first byte picks how many bytes
// one read delivers, whether the trace function runs and whether blocks are taken where
// they lie and large answers leave by a gathered write.
#include "instance/instance.h"
#include "service/registry.h"
#include "service/service.h"
#include "service/transport.h"

#include <sys/uio.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" AEffect* VSTPluginMain(audioMasterCallback host);

static const uint8_t* _input = nullptr;
static size_t _size = 0;
static size_t _position = 0;
static int _chunk = 1;
static uint32_t _checksum = 0;

static int _read(void*, void* destination, int size) {
    size_t left = _size - _position;
    size_t take = (size_t)size < left ? (size_t)size : left;
    if (_chunk > 0 && take > (size_t)_chunk)
        take = (size_t)_chunk;
    memcpy(destination, _input + _position, take);
    _position += take;
    return (int)take;
}

// A block lies in the input as far as one read would have delivered it.
static const void* _view(void*, int size, int alignment) {
    size_t left = _size - _position;
    const uint8_t* at = _input + _position;
    if (size < 0 || (size_t)size > left || (_chunk > 0 && size > _chunk) ||
        (uintptr_t)at % (uintptr_t)alignment != 0)
        return nullptr;
    _position += (size_t)size;
    return at;
}

// Reads every byte written, so the sanitizers see an answer built from bad memory.
static int _write(void*, const void* source, int size) {
    const uint8_t* bytes = (const uint8_t*)source;
    for (int i = 0; i < size; ++i)
        _checksum = _checksum * 31 + bytes[i];
    return size;
}

static int _writeVector(void* stream, const struct iovec* parts, int count) {
    int written = 0;
    for (int i = 0; i < count; ++i)
        written += _write(stream, parts[i].iov_base, (int)parts[i].iov_len);
    return written;
}

static void _trace(const char* format, ...) {
    char line[512];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("QVFIX",
           "params=4;progs=3;value=0.5;param.1.kind=db;param.2.kind=long;flags=0x31;"
           "rect=0,0,10,20;bypass=1;prog.1.name=Second;prog.1.values=0.1,0.2,0.3,0.4;"
           "call.op2=15/640/480;call.op71=15/1/2;call.process=7;chunk.bytes=100;"
           "param.0.plabel=Input%20gain;param.0.pcategory=Dynamics",
           1);
    unsetenv("QVFIX_LOG");
    quorvstRegisterIOCallbacks(nullptr, _read, _write, nullptr, nullptr, nullptr);
    quorvstRegisterIOLockCallback(QUORVST_MutexInitRecursive(), QUORVST_MutexLock,
                                  QUORVST_MutexUnlock);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    _chunk = data[0] & 7; // 0: whole requests at once
    int traced = data[0] & 0x80;
    int inPlace = data[0] & 0x40;
    quorvstRegisterIOViewCallback(inPlace ? _view : nullptr);
    quorvstRegisterIOWriteVectorCallback(inPlace ? _writeVector : nullptr);
    // The stream's bytes start aligned as a read-ahead buffer's do, so blocks can lie in it.
    uint8_t* stream = (uint8_t*)malloc(size);
    if (!stream)
        abort();
    memcpy(stream, data + 1, size - 1);
    _input = stream;
    _size = size - 1;
    _position = 0;
    _VstEffectInstance* instance =
        aeffectCreateEffect(quorvstHostCallback, nullptr, VSTPluginMain, 0);
    if (!instance)
        abort();
    quorvstRegisterEffectInstance(instance);
    if (!quorvstProcessHostMessages(nullptr, instance, traced ? _trace : nullptr))
        abort();
    // Destruction leaves an active engine to the end of the process; here it would leak.
    if (instance->engine)
        instance->deactivateEngine(instance);
    instance->destroyEffect(instance);
    free(stream);
    return 0;
}
