// Service transport contract: the registry of stream operations and of the IO lock, the
// little-endian value encodings the protocol carries, and the mutex utilities. What is sent
// under the IO lock leaves in one write when the lock is released.
// Every function returns 1 for success and 0 for failure unless said otherwise.
#pragma once

#include <cstddef>
#include <cstdint>

struct iovec;

/// Opens a device: device -> stream handle, null on failure.
typedef void* (*quorvstOpenProc)(void* device);
/// Reads up to size bytes: > 0 bytes read, 0 at end of input, negative on error.
typedef int (*quorvstReadProc)(void* stream, void* destination, int size);
/// Writes size bytes: bytes written, negative on error.
typedef int (*quorvstWriteProc)(void* stream, const void* source, int size);
/// Writes the parts in order as one message: bytes written, negative on error.
typedef int (*quorvstWriteVectorProc)(void* stream, const struct iovec* parts, int count);
/// The next size bytes of the input, taken, when they have all arrived at an address that is
/// a multiple of alignment; null, with nothing taken, otherwise.
typedef const void* (*quorvstViewProc)(void* stream, int size, int alignment);
/// Bytes that can be read now without waiting (0 or more).
typedef int (*quorvstDataAvailableProc)(void* stream);
/// Closes or terminates a stream; int result.
typedef int (*quorvstCloseProc)(void* stream);
/// Takes or releases a lock object; 1 on success.
typedef int (*quorvstLockProc)(void* lock);

/// Stores the six stream operations (nulls included); returns 1.
int quorvstRegisterIOCallbacks(quorvstOpenProc open, quorvstReadProc read, quorvstWriteProc write,
                               quorvstDataAvailableProc dataAvailable, quorvstCloseProc close,
                               quorvstCloseProc terminate);
/// Stores the optional gathered write (null: none). With one, a large payload sent under the
/// IO lock is not copied: it leaves at once, together with what was gathered before it, in
/// one gathered write (an answer's block is its last value, so the answer stays one write).
/// Returns 1.
int quorvstRegisterIOWriteVectorCallback(quorvstWriteVectorProc writeVector);
/// Stores the optional input view (null: none). With one, a vector that has arrived whole is
/// used where it lies instead of being copied. Returns 1.
int quorvstRegisterIOViewCallback(quorvstViewProc view);
/// Stores the IO lock; it is in force only when all three are non-null. Returns 1.
int quorvstRegisterIOLockCallback(void* lock, quorvstLockProc lockProc, quorvstLockProc unlockProc);

/// Opens the device through the open operation; *stream is set (null without one). A new
/// stream starts with no failed output.
int quorvstOpenIO(void* device, void** stream);
/// Closes the stream through the close operation.
int quorvstCloseIO(void* stream);
/// Terminates the stream through the terminate operation.
int quorvsTerminateIO(void* stream);
/// Reads and discards whatever the data-available operation reports pending.
int quorvstFlushInput(void* stream);

/// Takes the IO lock when one is registered (1 otherwise); sends gather from here on.
int quorvstBeginBlockIO();
/// Releases the IO lock when one is registered (1 otherwise); the outermost release first
/// writes what was sent since the outermost take, in one write.
int quorvstEndBlockIO();
/// 1 once a write has failed or fallen short: nobody receives the answers any more.
int quorvstOutputFailed();

/// Sends a four-character code (4 bytes).
int quorvstSendCommand(void* stream, uint32_t code);
/// Receives a four-character code, continuing short reads.
int quorvstRecvCommand(void* stream, uint32_t* code);
/// Receives a code only when 4 bytes are reported available; fails without reading otherwise.
int quorvstPeekCommand(void* stream, uint32_t* code);
/// Sends an int32.
int quorvstSendIntValue(void* stream, int32_t value);
/// Receives an int32.
int quorvstRecvIntValue(void* stream, int32_t* value);
/// Sends a float32.
int quorvstSendFloatValue(void* stream, float value);
/// Receives a float32.
int quorvstRecvFloatValue(void* stream, float* value);
/// Sends a uint64.
int quorvstSendUWord64Value(void* stream, uint64_t value);
/// Receives a uint64.
int quorvstRecvUWord64Value(void* stream, uint64_t* value);
/// Sends an int32 count and then count float32 values (nothing more for 0).
int quorvstSendFloatVector(void* stream, const float* values, int32_t count);
/// Receives a vector whose count must equal expected (>= 0); the values of a wrong count
/// are read and dropped when they are within the protocol's discard bound.
int quorvstRecvFloatVector(void* stream, float* values, int32_t expected);
/// As quorvstRecvFloatVector, but *values points to the values: where they lie in the input
/// when they have arrived whole (valid until the next receive), else to buffer, which holds
/// a copy.
int quorvstRecvFloatVectorAt(void* stream, float* buffer, int32_t expected, const float** values);
/// Reads a vector the service refuses, dropping its values within the discard bound: 0.
int quorvstDiscardFloatVector(void* stream);
/// Receives count float32 values without a count in front.
int quorvstRecvFloats(void* stream, float* values, int32_t count);
/// Reads and discards size bytes in small chunks, so an oversized request stays in step.
int quorvstSkipBytes(void* stream, int64_t size);
/// Sends an int32 length and then size bytes (nothing more for 0); a large one is not
/// copied, as a vector's values.
int quorvstSendBytes(void* stream, const void* data, int32_t size);
/// Receives size bytes without a length in front.
int quorvstRecvBytes(void* stream, void* data, int64_t size);
/// Sends a zero-terminated text as int32 length and bytes (no terminator).
int quorvstSendString(void* stream, const char* text);
/// Receives a string into buffer; length must be 0 .. capacity-1, else it fails, its bytes
/// read and dropped when they are within the protocol's discard bound.
int quorvstRecvString(void* stream, char* buffer, int32_t capacity);

/// Allocates and initialises a default pthread mutex; null on failure.
void* QUORVST_MutexInit();
/// Allocates and initialises a recursive pthread mutex (the IO lock); null on failure.
void* QUORVST_MutexInitRecursive();
/// Locks; 0 for a null mutex or a failed lock.
int QUORVST_MutexLock(void* mutex);
/// Unlocks; 0 for a null mutex or a failed unlock.
int QUORVST_MutexUnlock(void* mutex);
/// Destroys and frees; 0 for null, -errno when destruction fails (storage kept), else 1.
int QUORVST_MutexDestroy(void* mutex);
