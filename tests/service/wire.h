// Helpers of the service tests: a byte builder for requests and answers, and an in-memory
// stream registered as the transport.
#pragma once

#include "service/protocol.h"
#include "service/transport.h"

#include <sys/uio.h>

#include <cstdint>
#include <cstring>
#include <string>

/// Builds protocol bytes: codes, little-endian values, vectors and strings.
struct Wire {
    std::string bytes;
    Wire& code(const char* text) {
        bytes.append(text, 4);
        return *this;
    }
    Wire& code(uint32_t value) { return raw(&value, 4); }
    Wire& i32(int32_t value) { return raw(&value, 4); }
    Wire& f32(float value) { return raw(&value, 4); }
    Wire& u64(uint64_t value) { return raw(&value, 8); }
    Wire& floats(const float* values, int32_t count) {
        i32(count);
        return raw(values, (size_t)count * 4);
    }
    Wire& str(const std::string& text) {
        i32((int32_t)text.size());
        bytes += text;
        return *this;
    }
    Wire& raw(const void* data, size_t size) {
        bytes.append((const char*)data, size);
        return *this;
    }
    Wire& ok() { return code(QUORVST_OK); }
    Wire& fail() { return code(QUORVST_FAIL); }
    Wire& cdat(int32_t type, int32_t width, int32_t height) {
        return code(QUORVST_CDAT).i32(type).i32(width).i32(height);
    }
};

/// The in-memory stream: input handed out in chunks, output collected.
struct MemoryStream {
    std::string input;
    size_t position = 0;
    int chunk = 1 << 30; ///< largest read answered at once
    int readError = 0;   ///< answer -1 once the input is used up instead of 0
    std::string output;
    int writeLimit = 1 << 30; ///< a write takes at most this many bytes
    int reads = 0;
    int writes = 0;
};

inline MemoryStream g_memory;

inline int memoryRead(void*, void* destination, int size) {
    g_memory.reads++;
    size_t left = g_memory.input.size() - g_memory.position;
    if (left == 0)
        return g_memory.readError ? -1 : 0;
    size_t take = (size_t)size;
    if (take > left)
        take = left;
    if (take > (size_t)g_memory.chunk)
        take = (size_t)g_memory.chunk;
    memcpy(destination, g_memory.input.data() + g_memory.position, take);
    g_memory.position += take;
    return (int)take;
}

inline int memoryWrite(void*, const void* source, int size) {
    g_memory.writes++;
    int take = size < g_memory.writeLimit ? size : g_memory.writeLimit;
    g_memory.output.append((const char*)source, (size_t)take);
    return take;
}

// A gathered write counts as one write and takes at most writeLimit bytes in all.
inline int memoryWriteVector(void*, const struct iovec* parts, int count) {
    g_memory.writes++;
    int taken = 0;
    for (int i = 0; i < count; ++i) {
        int size = (int)parts[i].iov_len;
        int take = size < g_memory.writeLimit - taken ? size : g_memory.writeLimit - taken;
        g_memory.output.append((const char*)parts[i].iov_base, (size_t)take);
        taken += take;
    }
    return taken;
}

// What has arrived is at most one chunk: a view is given only within it, at its alignment.
inline const void* memoryView(void*, int size, int alignment) {
    const char* at = g_memory.input.data() + g_memory.position;
    if (size < 0 || (size_t)size > g_memory.input.size() - g_memory.position ||
        size > g_memory.chunk || (uintptr_t)at % (uintptr_t)alignment != 0)
        return nullptr;
    g_memory.position += (size_t)size;
    return at;
}

inline int memoryAvailable(void*) {
    return (int)(g_memory.input.size() - g_memory.position);
}

/// Resets the in-memory stream to input and registers it (no open, close or lock).
inline void useMemoryStream(const std::string& input) {
    g_memory = MemoryStream();
    g_memory.input = input;
    quorvstRegisterIOCallbacks(nullptr, memoryRead, memoryWrite, memoryAvailable, nullptr, nullptr);
    quorvstRegisterIOWriteVectorCallback(nullptr);
    quorvstRegisterIOViewCallback(nullptr);
    quorvstRegisterIOLockCallback(nullptr, nullptr, nullptr);
}

/// What remains unread of the in-memory input.
inline std::string memoryRest() {
    return g_memory.input.substr(g_memory.position);
}
