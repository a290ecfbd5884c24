// Transport: the exact bytes of every encoding, short reads, end of input, refused payloads
// read and dropped, the open/close tables, the lock brackets and the mutexes.
#include "wire.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

// Runs the transport functions against a stream in memory: useMemoryStream loads the input and
// resets the record, g_memory keeps the output and the number of writes and can cut reads and
// writes short, and memoryRest shows what is still unread. Most checks pair a result with that
// remainder, since a receive that fails must still leave the stream at a known place. The
// callbacks registered with the transport are global, so tests that add a lock, a view or a
// gathered write take it away again at the end.
static std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // Unsigned, because a byte such as 0xfe in a signed char would be negative and index in front
    // of the digit table.
    for (unsigned char c : bytes) {
        if (!out.empty())
            out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

TEST(TransportWire, SendEncodings) {
    struct Case {
        const char* name;
        // A plain function pointer, so the lambdas in the table must not capture anything.
        int (*send)();
        const char* bytes;
    };
    // Static storage lets the lambdas use the array without capturing it.
    static const float three[] = {1.0f, -2.0f, 0.5f};
    static const float* values = three;
    // Values leave with the lowest byte first: 0x20746567 goes out as 67 65 74 20, and -2 as fe ff
    // ff ff.
    const Case cases[] = {
        {"code", [] { return quorvstSendCommand(nullptr, 0x20746567); }, "67 65 74 20"},
        {"int", [] { return quorvstSendIntValue(nullptr, -2); }, "fe ff ff ff"},
        {"float", [] { return quorvstSendFloatValue(nullptr, 1.0f); }, "00 00 80 3f"},
        {"uint64", [] { return quorvstSendUWord64Value(nullptr, 0x0102030405060708ull); },
         "08 07 06 05 04 03 02 01"},
        {"vector", [] { return quorvstSendFloatVector(nullptr, values, 3); },
         "03 00 00 00 00 00 80 3f 00 00 00 c0 00 00 00 3f"},
        {"empty vector", [] { return quorvstSendFloatVector(nullptr, values, 0); }, "00 00 00 00"},
        {"abc", [] { return quorvstSendString(nullptr, "abc"); }, "03 00 00 00 61 62 63"},
        {"empty string", [] { return quorvstSendString(nullptr, ""); }, "00 00 00 00"},
    };
    for (const Case& c : cases) {
        useMemoryStream("");
        EXPECT_EQ(1, c.send()) << c.name;
        EXPECT_EQ(c.bytes, hex(g_memory.output)) << c.name;
    }
    // One write per fixed value; a vector or a string is count/length, then the data.
    useMemoryStream("");
    quorvstSendFloatVector(nullptr, values, 3);
    quorvstSendString(nullptr, "abc");
    quorvstSendUWord64Value(nullptr, 1);
    // Two writes for the vector, two for the string and one for the 64-bit value.
    EXPECT_EQ(5, g_memory.writes);
}

// Under the IO lock the values of a message gather; the outermost release writes them in one
// write, in order, a message nested inside (a notification during an answer) in its place.
TEST(TransportWire, MessagesUnderTheLockLeaveInOneWrite) {
    static const float three[] = {1.0f, -2.0f, 0.5f};
    useMemoryStream("");
    quorvstBeginBlockIO();
    quorvstSendCommand(nullptr, QUORVST_OK);
    // A second hold by the same thread, as when a notification is sent in the middle of an answer.
    quorvstBeginBlockIO();
    quorvstSendCommand(nullptr, QUORVST_CDAT);
    quorvstSendIntValue(nullptr, 0);
    quorvstSendIntValue(nullptr, 640);
    quorvstSendIntValue(nullptr, 480);
    quorvstEndBlockIO();
    quorvstSendFloatVector(nullptr, three, 3);
    quorvstSendString(nullptr, "abc");
    // The inner release has already run, so a count of zero shows that it did not send anything by
    // itself.
    EXPECT_EQ(0, g_memory.writes);
    quorvstEndBlockIO();
    EXPECT_EQ(1, g_memory.writes);
    EXPECT_EQ(Wire().ok().cdat(0, 640, 480).floats(three, 3).str("abc").bytes, g_memory.output);
    EXPECT_EQ(0, quorvstOutputFailed());

    // A message the write does not take whole fails the output; a new stream starts afresh.
    useMemoryStream("");
    // The gathered message is 8 bytes, a code and an integer, and the stream takes only 3 of them.
    g_memory.writeLimit = 3;
    quorvstBeginBlockIO();
    quorvstSendCommand(nullptr, QUORVST_OK);
    quorvstSendIntValue(nullptr, 7);
    quorvstEndBlockIO();
    // One write and no more: the remaining 5 bytes are not tried again.
    EXPECT_EQ(1, g_memory.writes);
    EXPECT_EQ(1, quorvstOutputFailed());
    void* stream = nullptr;
    // Opening a stream is what clears the failure left by the short write.
    EXPECT_EQ(1, quorvstOpenIO(nullptr, &stream));
    EXPECT_EQ(0, quorvstOutputFailed());
}

// With a gathered write registered, a large payload under the lock is not copied: it leaves
// with the message before it in one gathered write, and what follows in the same hold leaves
// at the release; the bytes and their order are the same as when everything is copied.
TEST(TransportWire, LargePayloadLeavesInOneGatheredWrite) {
    // The payloads are 16 and 16384 bytes, to fall on either side of the size from which data is
    // no longer copied.
    std::vector<float> small(4, 0.5f), large(4096, -0.25f);
    struct Case {
        const char* name;
        const std::vector<float>* values;
        bool gathered;
        // For the large gathered case, the first write carries the code, the count and the
        // samples, and the second carries the integer 9 at the release.
        int writes;
    } cases[] = {
        {"small, copied", &small, true, 1},
        {"large, gathered", &large, true, 2},
        {"large, no gathered write registered", &large, false, 1},
    };
    for (const Case& c : cases) {
        useMemoryStream("");
        // The last case registers nothing and expects a single write, so it counts on
        // useMemoryStream to drop the callback that the case before it registered.
        if (c.gathered)
            quorvstRegisterIOWriteVectorCallback(memoryWriteVector);
        quorvstBeginBlockIO();
        quorvstSendCommand(nullptr, QUORVST_OK);
        quorvstSendFloatVector(nullptr, c.values->data(), (int32_t)c.values->size());
        quorvstSendIntValue(nullptr, 9);
        quorvstEndBlockIO();
        EXPECT_EQ(c.writes, g_memory.writes) << c.name;
        EXPECT_EQ(Wire().ok().floats(c.values->data(), (int)c.values->size()).i32(9).bytes,
                  g_memory.output)
            << c.name;
        EXPECT_EQ(0, quorvstOutputFailed()) << c.name;
    }

    // A gathered write that falls short fails the output.
    useMemoryStream("");
    quorvstRegisterIOWriteVectorCallback(memoryWriteVector);
    // The gathered write would be 4 + 4 + 16384 bytes, so a limit of 100 stops it inside the
    // samples.
    g_memory.writeLimit = 100;
    quorvstBeginBlockIO();
    quorvstSendCommand(nullptr, QUORVST_OK);
    // The large payload is written during this call and not at the release, so the short write
    // already shows in its result.
    EXPECT_EQ(0, quorvstSendFloatVector(nullptr, large.data(), (int32_t)large.size()));
    quorvstEndBlockIO();
    EXPECT_EQ(1, quorvstOutputFailed());
    // The registration outlives the test, so it is removed before other tests send.
    quorvstRegisterIOWriteVectorCallback(nullptr);
}

// A vector that has arrived whole is used where it lies; split, misaligned, refused or
// without a view it is copied into the buffer. The values are the same either way.
TEST(TransportWire, VectorThatArrivedWholeIsUsedWhereItLies) {
    const float sent[] = {0.5f, -1.0f, 2.0f};
    struct Case {
        const char* name;
        bool view;
        // Most bytes one read may deliver; 5 splits the 16-byte vector, whose count alone takes 4.
        int chunk;
        size_t misalign; ///< bytes in front of the vector
        // The count the caller insists on; 2 against the 3 that were sent is refused.
        int32_t expected;
        // True when the returned pointer should lead into the stream's own storage and not to the
        // caller's buffer.
        bool lies;
        int result;
    } cases[] = {
        {"whole", true, 1 << 20, 0, 3, true, 1},        {"split", true, 5, 0, 3, false, 1},
        {"misaligned", true, 1 << 20, 1, 3, false, 1},  {"no view", false, 1 << 20, 0, 3, false, 1},
        {"wrong count", true, 1 << 20, 0, 2, false, 0},
    };
    for (const Case& c : cases) {
        // The stream's own bytes start aligned; a misaligned vector sits behind skipped bytes.
        useMemoryStream(std::string(c.misalign, 'x') + Wire().floats(sent, 3).bytes + "next");
        g_memory.chunk = c.chunk;
        if (c.view)
            quorvstRegisterIOViewCallback(memoryView);
        // Moves the read position past the filler. With one byte skipped, the floats start at
        // offset 5 behind their count, which is not a multiple of 4.
        ASSERT_EQ(1, quorvstSkipBytes(nullptr, (int64_t)c.misalign)) << c.name;
        float buffer[3] = {0, 0, 0};
        const float* values = nullptr;
        EXPECT_EQ(c.result, quorvstRecvFloatVectorAt(nullptr, buffer, c.expected, &values))
            << c.name;
        if (c.result) {
            EXPECT_EQ(c.lies, values != buffer) << c.name;
            // Compares through the returned pointer, because buffer need not hold the values when
            // they are used in place.
            EXPECT_EQ(0, memcmp(values, sent, sizeof sent)) << c.name;
        }
        // The vector is consumed in every case, even when it is refused or was never copied.
        EXPECT_EQ("next", memoryRest()) << c.name;
    }
    quorvstRegisterIOViewCallback(nullptr);
}

TEST(TransportWire, PartialWriteFailsAndIsNotContinued) {
    useMemoryStream("");
    // Each value here begins with a 4-byte write, of which only 2 bytes are taken. A sender that
    // tried to send the remainder would push the write count above 2.
    g_memory.writeLimit = 2;
    EXPECT_EQ(0, quorvstSendIntValue(nullptr, 7));
    EXPECT_EQ(0, quorvstSendString(nullptr, "abc"));
    EXPECT_EQ(2, g_memory.writes); // the string stopped after its short length write
}

// Every value arrives whole whatever the read operation delivers per call.
TEST(TransportWire, ReceivesAcrossChunkSizes) {
    const float vector[] = {0.25f, -1.5f};
    std::string input = Wire()
                            .code("get ")
                            .i32(-123456)
                            .f32(3.5f)
                            .u64(0xfedcba9876543210ull)
                            .floats(vector, 2)
                            .floats(vector, 0)
                            .str("hello")
                            .str("")
                            .bytes;
    // The small sizes cut the 4-byte and 8-byte values at different places, for example 3 + 1 for
    // the first code at chunk 3; the last size delivers everything at once.
    for (int chunk : {1, 2, 3, 5, 1 << 20}) {
        useMemoryStream(input);
        g_memory.chunk = chunk;
        uint32_t code = 0;
        int32_t number = 0;
        float real = 0;
        uint64_t wide = 0;
        float got[2] = {0, 0};
        // Filled with x so that a missing terminator shows: "hello" would then be followed by more
        // letters.
        char text[16] = "xxxxxxxxxx";
        ASSERT_EQ(1, quorvstRecvCommand(nullptr, &code)) << chunk;
        EXPECT_EQ(0x20746567u, code);
        ASSERT_EQ(1, quorvstRecvIntValue(nullptr, &number));
        EXPECT_EQ(-123456, number);
        ASSERT_EQ(1, quorvstRecvFloatValue(nullptr, &real));
        EXPECT_EQ(3.5f, real);
        ASSERT_EQ(1, quorvstRecvUWord64Value(nullptr, &wide));
        EXPECT_EQ(0xfedcba9876543210ull, wide);
        ASSERT_EQ(1, quorvstRecvFloatVector(nullptr, got, 2));
        EXPECT_EQ(0.25f, got[0]);
        EXPECT_EQ(-1.5f, got[1]);
        // A vector of no elements still has its 4-byte count on the wire, which this call must
        // consume for the string after it to be read correctly.
        ASSERT_EQ(1, quorvstRecvFloatVector(nullptr, got, 0));
        ASSERT_EQ(1, quorvstRecvString(nullptr, text, sizeof text));
        EXPECT_STREQ("hello", text);
        ASSERT_EQ(1, quorvstRecvString(nullptr, text, sizeof text));
        EXPECT_STREQ("", text);
        EXPECT_EQ("", memoryRest());
    }
}

TEST(TransportWire, EndOfInputOrErrorInsideValueFails) {
    // Runs each case twice: the data stops with a plain end of input (0), then with a read error
    // (1).
    for (int error : {0, 1}) {
        useMemoryStream("ge");
        g_memory.readError = error;
        uint32_t code = 0;
        EXPECT_EQ(0, quorvstRecvCommand(nullptr, &code));
        // The length is given explicitly; the value needs 8 bytes and only 5 are there.
        useMemoryStream(std::string("\x01\x02\x03\x04\x05", 5));
        g_memory.readError = error;
        uint64_t wide = 0;
        EXPECT_EQ(0, quorvstRecvUWord64Value(nullptr, &wide));
        // The length promises 3 characters and only 2 follow.
        useMemoryStream(Wire().i32(3).raw("ab", 2).bytes);
        g_memory.readError = error;
        char text[8];
        EXPECT_EQ(0, quorvstRecvString(nullptr, text, sizeof text));
        // Even a vector expected to be empty fails here, because its count cannot be read.
        useMemoryStream("");
        g_memory.readError = error;
        float values[1];
        EXPECT_EQ(0, quorvstRecvFloatVector(nullptr, values, 0));
    }
}

// A refused string or vector is read and dropped when its length is within the discard
// bound, so the next code is where the sender put it; a negative or larger one is not read.
TEST(TransportWire, RefusedPayloadsKeepTheStreamInStep) {
    char buffer[256];
    // The longest text that fits: 255 characters and the terminator fill the 256 bytes. One more
    // character is refused in the first case below.
    useMemoryStream(Wire().str(std::string(255, 'x')).code("next").bytes);
    ASSERT_EQ(1, quorvstRecvString(nullptr, buffer, sizeof buffer));
    EXPECT_EQ(std::string(255, 'x'), buffer);
    EXPECT_EQ("next", memoryRest());

    const float two[] = {1.0f, 2.0f};
    float got[4];
    // Counted in bytes, so a vector reaches it at bound / 4 floats.
    const int64_t bound = QUORVST_SERVICE_MAX_DISCARD;
    struct Case {
        const char* name;
        std::string input;
        int (*receive)(char* buffer, float* values);
        // What must be unread after the refusal. The inputs beyond the bound or with a negative
        // length carry no payload, so "next" remains only if nothing after the length was read.
        std::string rest;
    } cases[] = {
        {"string of the capacity", Wire().str(std::string(256, 'y')).code("next").bytes,
         [](char* b, float*) { return quorvstRecvString(nullptr, b, 256); }, "next"},
        {"string at the bound",
         Wire()
             .i32((int32_t)bound)
             .raw(std::string((size_t)bound, 'z').data(), (size_t)bound)
             .code("next")
             .bytes,
         [](char* b, float*) { return quorvstRecvString(nullptr, b, 256); }, "next"},
        {"string beyond the bound", Wire().i32((int32_t)bound + 1).code("next").bytes,
         [](char* b, float*) { return quorvstRecvString(nullptr, b, 256); }, "next"},
        {"negative length", Wire().i32(-1).code("next").bytes,
         [](char* b, float*) { return quorvstRecvString(nullptr, b, 256); }, "next"},
        {"vector count below", Wire().floats(two, 2).code("next").bytes,
         [](char*, float* v) { return quorvstRecvFloatVector(nullptr, v, 3); }, "next"},
        {"vector count above", Wire().floats(two, 2).code("next").bytes,
         [](char*, float* v) { return quorvstRecvFloatVector(nullptr, v, 1); }, "next"},
        {"vector beyond the bound", Wire().i32((int32_t)(bound / 4) + 1).code("next").bytes,
         [](char*, float* v) { return quorvstRecvFloatVector(nullptr, v, 1); }, "next"},
        {"negative count", Wire().i32(-2).code("next").bytes,
         [](char*, float* v) { return quorvstRecvFloatVector(nullptr, v, 2); }, "next"},
        {"refused vector", Wire().floats(two, 2).code("next").bytes,
         [](char*, float*) { return quorvstDiscardFloatVector(nullptr); }, "next"},
        // A negative expected count is rejected before anything is read.
        {"negative expected", Wire().i32(-2).code("next").bytes,
         [](char*, float* v) { return quorvstRecvFloatVector(nullptr, v, -2); },
         Wire().i32(-2).code("next").bytes},
    };
    for (const Case& c : cases) {
        useMemoryStream(c.input);
        EXPECT_EQ(0, c.receive(buffer, got)) << c.name;
        EXPECT_EQ(c.rest, memoryRest()) << c.name;
    }

    // A count of zero is accepted when zero is expected; it is not treated like a wrong count.
    useMemoryStream(Wire().i32(0).code("next").bytes);
    EXPECT_EQ(1, quorvstRecvFloatVector(nullptr, got, 0));
    EXPECT_EQ("next", memoryRest());
}

TEST(TransportWire, SkipAndPeekAndFlush) {
    useMemoryStream(std::string(10000, 'z') + "next");
    // At 333 bytes per read, the 10000 bytes take at least 31 reads, so the skip has to loop.
    g_memory.chunk = 333;
    EXPECT_EQ(1, quorvstSkipBytes(nullptr, 10000));
    EXPECT_EQ("next", memoryRest());
    EXPECT_EQ(0, quorvstSkipBytes(nullptr, 5)); // only 4 bytes left

    uint32_t code = 0;
    useMemoryStream("abc");
    // Three bytes are not enough for a code; the peek fails and leaves them unread.
    EXPECT_EQ(0, quorvstPeekCommand(nullptr, &code));
    EXPECT_EQ("abc", memoryRest());
    useMemoryStream("abcd");
    EXPECT_EQ(1, quorvstPeekCommand(nullptr, &code));
    // The first byte, 'a' (0x61), becomes the lowest byte of the code.
    EXPECT_EQ(0x64636261u, code);

    useMemoryStream("pending bytes");
    EXPECT_EQ(1, quorvstFlushInput(nullptr));
    EXPECT_EQ("", memoryRest());
    // With only read and write registered, flush and peek both answer 0 and take nothing from the
    // input.
    quorvstRegisterIOCallbacks(nullptr, memoryRead, memoryWrite, nullptr, nullptr, nullptr);
    // The input is set by hand so that the registration just made stays in place.
    g_memory.input = "left";
    g_memory.position = 0;
    EXPECT_EQ(0, quorvstFlushInput(nullptr));
    EXPECT_EQ(0, quorvstPeekCommand(nullptr, &code));
    EXPECT_EQ("left", memoryRest());
}

// The operations below return their counter plus a fixed offset, so one result shows both that the
// value is passed through unchanged and how often the operation ran: a first close gives 41, a
// first terminate 51.
static int g_opened = 0;
static int g_closed = 0;
static int g_terminated = 0;
static void* _open(void* device) {
    g_opened++;
    // Device 2 plays the one that cannot be opened; any other device serves as its own stream.
    return device == (void*)2 ? nullptr : device;
}
static int _close(void*) {
    return ++g_closed + 40;
}
static int _terminate(void*) {
    return ++g_terminated + 50;
}

TEST(TransportOpenClose, Tables) {
    void* const device = (void*)1;
    // Starts as a non-null marker, so that a null afterwards proves the call wrote to it.
    void* stream = (void*)9;
    // No open operation.
    quorvstRegisterIOCallbacks(nullptr, memoryRead, memoryWrite, nullptr, nullptr, nullptr);
    EXPECT_EQ(1, quorvstOpenIO(nullptr, &stream));
    EXPECT_EQ(nullptr, stream);
    stream = (void*)9;
    // Without an open operation only the null device can be opened; a real one is refused, and the
    // stream is still set to null.
    EXPECT_EQ(0, quorvstOpenIO(device, &stream));
    EXPECT_EQ(nullptr, stream);
    EXPECT_EQ(1, quorvstCloseIO(nullptr));
    EXPECT_EQ(0, quorvstCloseIO(device));
    EXPECT_EQ(1, quorvsTerminateIO(nullptr));
    EXPECT_EQ(0, quorvsTerminateIO(device));

    // Open present but close missing, or the read or write operation missing.
    g_opened = 0;
    quorvstRegisterIOCallbacks(_open, memoryRead, memoryWrite, nullptr, nullptr, nullptr);
    EXPECT_EQ(0, quorvstOpenIO(device, &stream));
    quorvstRegisterIOCallbacks(_open, nullptr, memoryWrite, nullptr, _close, nullptr);
    EXPECT_EQ(0, quorvstOpenIO(device, &stream));
    quorvstRegisterIOCallbacks(_open, memoryRead, nullptr, nullptr, _close, nullptr);
    EXPECT_EQ(0, quorvstOpenIO(device, &stream));
    // An incomplete set of operations is noticed before the open operation is called, so no device
    // is left open without a way to close it.
    EXPECT_EQ(0, g_opened);

    quorvstRegisterIOCallbacks(_open, memoryRead, memoryWrite, nullptr, _close, _terminate);
    // Once an open operation is registered, the rule for the null device turns round and it is
    // refused.
    EXPECT_EQ(0, quorvstOpenIO(nullptr, &stream));
    EXPECT_EQ(0, quorvstOpenIO((void*)2, &stream)); // the open operation answers null
    EXPECT_EQ(nullptr, stream);
    EXPECT_EQ(1, quorvstOpenIO(device, &stream));
    EXPECT_EQ(device, stream);
    // Devices 2 and 1 reached the open operation; the null device was turned away before it.
    EXPECT_EQ(2, g_opened);

    g_closed = g_terminated = 0;
    EXPECT_EQ(0, quorvstCloseIO(nullptr));
    EXPECT_EQ(0, quorvsTerminateIO(nullptr));
    // Null streams are refused without calling either operation.
    EXPECT_EQ(0, g_closed + g_terminated);
    EXPECT_EQ(41, quorvstCloseIO(device));
    EXPECT_EQ(51, quorvsTerminateIO(device));
}

static int g_locks = 0;
static int g_unlocks = 0;
static int _lockOp(void*) {
    return ++g_locks + 10;
}
static int _unlockOp(void*) {
    return ++g_unlocks + 20;
}

TEST(TransportLock, BracketsOnlyWithAllThreeEntries) {
    int object = 0;
    struct Case {
        void* lock;
        quorvstLockProc lockProc, unlockProc;
    } partial[] = {{nullptr, _lockOp, _unlockOp},
                   {&object, nullptr, _unlockOp},
                   {&object, _lockOp, nullptr},
                   {nullptr, nullptr, nullptr}};
    g_locks = g_unlocks = 0;
    // Each of the first three rows lacks one entry and the last lacks all; the brackets must still
    // report success while calling neither operation.
    for (const Case& c : partial) {
        quorvstRegisterIOLockCallback(c.lock, c.lockProc, c.unlockProc);
        EXPECT_EQ(1, quorvstBeginBlockIO());
        EXPECT_EQ(1, quorvstEndBlockIO());
    }
    EXPECT_EQ(0, g_locks + g_unlocks);
    quorvstRegisterIOLockCallback(&object, _lockOp, _unlockOp);
    // The lock operation's own result comes back: first call, 1 + 10.
    EXPECT_EQ(11, quorvstBeginBlockIO());
    EXPECT_EQ(21, quorvstEndBlockIO());
    // The registered lock is a local of this test, so it must be withdrawn before the test returns
    // and the pointer goes stale.
    quorvstRegisterIOLockCallback(nullptr, nullptr, nullptr);
}

TEST(TransportMutex, Utilities) {
    EXPECT_EQ(0, QUORVST_MutexLock(nullptr));
    EXPECT_EQ(0, QUORVST_MutexUnlock(nullptr));
    EXPECT_EQ(0, QUORVST_MutexDestroy(nullptr));

    void* plain = QUORVST_MutexInit();
    ASSERT_NE(nullptr, plain);
    EXPECT_EQ(1, QUORVST_MutexLock(plain));
    EXPECT_EQ(1, QUORVST_MutexUnlock(plain));
    EXPECT_EQ(1, QUORVST_MutexDestroy(plain));

    // The IO lock: the thread that holds it takes it again.
    void* recursive = QUORVST_MutexInitRecursive();
    ASSERT_NE(nullptr, recursive);
    EXPECT_EQ(1, QUORVST_MutexLock(recursive));
    // This second lock by the same thread must return at once; a plain mutex could block here for
    // good.
    EXPECT_EQ(1, QUORVST_MutexLock(recursive));
    EXPECT_EQ(1, QUORVST_MutexUnlock(recursive));
    EXPECT_EQ(1, QUORVST_MutexUnlock(recursive));
    // Two locks were paired with two unlocks, so the third must report failure.
    EXPECT_EQ(0, QUORVST_MutexUnlock(recursive)); // not held any more
    EXPECT_EQ(1, QUORVST_MutexDestroy(recursive));
}
