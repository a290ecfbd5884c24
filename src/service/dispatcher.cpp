// Command dispatcher: the record of registered instance operations and the loop that serves
// one command at a time by the protocol table, answering "OK  " with the results or "FAIL".
#include "service/registry.h"
#include "service/transport.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

/// The sixteen operations of quorvstRegisterVSTCallbacks, in its order.
struct _VstOperations {
    quorvstOpVoid getNumParameters;
    quorvstOpVoid getInitialDelay;
    quorvstOpSetParameter setParameter;
    quorvstOpGetParameter getParameter;
    quorvstOpDisplay getDisplayParameter;
    quorvstOpVoid getNumPrograms;
    quorvstOpInt setProgram;
    quorvstOpIntOut getProgram;
    quorvstOpText getProgramName;
    quorvstOpInt setBypass;
    quorvstOpActivate activateEngine;
    quorvstOpVoid deactivateEngine;
    quorvstOpVoid startEngine;
    quorvstOpVoid stopEngine;
    quorvstOpProcess processAudio;
    quorvstOpVoid hasEditor;
};

/// The editor's operations, absent in the serve action.
struct _EditorOperations {
    quorvstOpSize getSize;
    quorvstOpWindow open;
    quorvstOpVoid idle;
    quorvstOpVoid close;
};

/// The operations of the extension rows, in the order of their registration.
struct _ExtensionOperations {
    quorvstOpProcessEvents processEvents;
    quorvstOpGetChunk getChunk;
    quorvstOpSetChunk setChunk;
    quorvstOpParameterInfo getParameterInfo;
    quorvstOpTransport setTransport;
};

/// Every registered operation in one record; null where none is registered.
struct _Operations {
    _VstOperations vst;
    _ExtensionOperations extensions;
    quorvstOpSetString setStringParameter;
    _EditorOperations editor;
    quorvstOpVoid engineBlockSize; ///< frames per channel of the active engine
    quorvstContextProc context;    ///< called after every command; 0 ends the loop
    void* contextData;             ///< handed to context
};

static _Operations _operations;

/// Wall-clock time in whole seconds and milliseconds.
struct _VstTickTime {
    int64_t time;    ///< seconds
    int32_t millitm; ///< milliseconds 0 .. 999
};

/// When the command being served began; feeds the elapsed-time trace.
static _VstTickTime __quorvstTickTime;

int quorvstRegisterVSTCallbacks(quorvstOpVoid getNumParameters, quorvstOpVoid getInitialDelay,
                                quorvstOpSetParameter setParameter,
                                quorvstOpGetParameter getParameter,
                                quorvstOpDisplay getDisplayParameter, quorvstOpVoid getNumPrograms,
                                quorvstOpInt setProgram, quorvstOpIntOut getProgram,
                                quorvstOpText getProgramName, quorvstOpInt setBypass,
                                quorvstOpActivate activateEngine, quorvstOpVoid deactivateEngine,
                                quorvstOpVoid startEngine, quorvstOpVoid stopEngine,
                                quorvstOpProcess processAudio, quorvstOpVoid hasEditor) {
    _operations.vst = {getNumParameters,    getInitialDelay, setParameter,   getParameter,
                       getDisplayParameter, getNumPrograms,  setProgram,     getProgram,
                       getProgramName,      setBypass,       activateEngine, deactivateEngine,
                       startEngine,         stopEngine,      processAudio,   hasEditor};
    return 1;
}

int quorvstRegisterVSTOptionalCallbacks(quorvstOpSetString setStringParameter) {
    _operations.setStringParameter = setStringParameter;
    return 1;
}

int quorvstRegisterVSTEditorCallbacks(quorvstOpSize getSize, quorvstOpWindow open,
                                      quorvstOpVoid idle, quorvstOpVoid close) {
    _operations.editor = {getSize, open, idle, close};
    return 1;
}

int quorvstRegisterEngineBlockSize(quorvstOpVoid blockSize) {
    _operations.engineBlockSize = blockSize;
    return 1;
}

int quorvstRegisterExtensionCallbacks(quorvstOpProcessEvents processEvents,
                                      quorvstOpGetChunk getChunk, quorvstOpSetChunk setChunk,
                                      quorvstOpParameterInfo getParameterInfo,
                                      quorvstOpTransport setTransport) {
    _operations.extensions = {processEvents, getChunk, setChunk, getParameterInfo, setTransport};
    return 1;
}

int quorvstRegisterProcessContext(void* data, quorvstContextProc callback) {
    _operations.contextData = data;
    _operations.context = callback;
    return 1;
}

static void _tickTime(_VstTickTime* tick) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    tick->time = (int64_t)now.tv_sec;
    tick->millitm = (int32_t)(now.tv_nsec / 1000000);
}

// Milliseconds since the time stamp, in 32-bit arithmetic on the seconds' low 32 bits
// (wrapping rather than overflowing).
static int32_t _elapsedMs(const _VstTickTime* start, const _VstTickTime* now) {
    uint32_t seconds = (uint32_t)now->time - (uint32_t)start->time;
    uint32_t ms = seconds * 1000u + (uint32_t)now->millitm - (uint32_t)start->millitm;
    return (int32_t)ms;
}

/// A command's values besides its code, by the letters of its shape (service/protocol.h);
/// each letter takes the next value of its kind.
struct _Values {
    int32_t ints[12];                             ///< the i values in order
    float reals[4];                               ///< the f values in order
    uint64_t handle;                              ///< the u value
    char texts[6][QUORVST_SERVICE_TEXT_CAPACITY]; ///< the s values, zero-terminated
    const float* vector;                          ///< the v values
    int32_t count;                                ///< how many v values
    const void* bytes;                            ///< the b value's bytes
    int32_t size;                                 ///< how many b bytes
};

/// One block of an "audb" request: where its events and samples lie in the session's stores.
struct _RunBlock {
    int32_t event;    ///< index of its first event
    int32_t count;    ///< its events
    int32_t channels; ///< interleaved channels
    int32_t frames;   ///< frames per channel
    int64_t at;       ///< index of its first sample in the kept buffer
};

/// The loop's state: where it reads and writes, what it serves, the command in hand, and
/// the sample buffer kept from command to command.
struct _Session {
    void* stream;
    _VstEffectInstance* instance;
    quorvstTraceProc trace;
    _Values request; ///< arguments read by the request shape (v and a are the command's own)
    _Values answer;  ///< results written by the answer shape after "OK  "
    float* buffer;   ///< parameter vectors and audio blocks
    size_t capacity; ///< floats the buffer holds
    QuorvstMidiEvent* events;  ///< the events of an "audm" block, kept and grown
    int32_t eventCapacity;     ///< events the array holds
    uint8_t* eventBytes;       ///< their messages, one after the other, kept and grown
    int32_t eventByteCapacity; ///< bytes the message buffer holds
    _RunBlock run[QUORVST_SERVICE_MAX_BLOCK_RUN]; ///< the blocks of an "audb" request
};

/// A command's result: answer "FAIL" as a failure, answer "OK  " and the answer values, or
/// answer "FAIL" as a served command (the answer itself is the command's result).
enum { _FAILED = 0, _SERVED = 1, _REFUSED = 2 };

static void _trace(quorvstTraceProc trace, const char* text) {
    if (trace)
        trace(text);
}

static int _inRange(int32_t index, int count) {
    return index >= 0 && index < count;
}

// The buffer holds at least count floats (one more, so a count of 0 still has storage);
// kept and grown, so ordinary requests allocate nothing.
static float* _samples(_Session* session, int64_t count) {
    size_t want = (size_t)count + 1;
    if (want > session->capacity) {
        float* grown = (float*)realloc(session->buffer, want * sizeof(float));
        if (!grown)
            return nullptr;
        session->buffer = grown;
        session->capacity = want;
    }
    return session->buffer;
}

// A text answer read into the answer's text buffer, which is always terminated.
static int _text(int shown, _Session* session) {
    session->answer.texts[0][QUORVST_SERVICE_TEXT_CAPACITY - 1] = 0;
    return shown != 0;
}

static int _chck(_Session*) {
    return _SERVED;
}

static int _npar(_Session* s) {
    s->answer.ints[0] = _operations.vst.getNumParameters(s->instance);
    return _SERVED;
}

static int _dlay(_Session* s) {
    if (!_operations.vst.getInitialDelay)
        return _FAILED;
    s->answer.ints[0] = _operations.vst.getInitialDelay(s->instance);
    return _SERVED;
}

static int _get(_Session* s) {
    int32_t index = s->request.ints[0];
    return _inRange(index, _operations.vst.getNumParameters(s->instance)) &&
           _operations.vst.getParameter(s->instance, index, &s->answer.reals[0]);
}

static int _gets(_Session* s) {
    int count = _operations.vst.getNumParameters(s->instance);
    if (count < 0 || count > QUORVST_SERVICE_MAX_PARAMETERS)
        return _FAILED;
    float* values = _samples(s, count);
    if (!values)
        return _FAILED;
    for (int i = 0; i < count; ++i)
        if (!_operations.vst.getParameter(s->instance, i, &values[i]))
            return _FAILED;
    s->answer.vector = values;
    s->answer.count = count;
    return _SERVED;
}

static int _set(_Session* s) {
    int32_t index = s->request.ints[0];
    return _inRange(index, _operations.vst.getNumParameters(s->instance)) &&
           _operations.vst.setParameter(s->instance, index, s->request.reals[0]);
}

static int _sets(_Session* s) {
    int count = _operations.vst.getNumParameters(s->instance);
    float* values =
        count >= 0 && count <= QUORVST_SERVICE_MAX_PARAMETERS ? _samples(s, count) : nullptr;
    if (!values) {
        quorvstDiscardFloatVector(s->stream);
        return _FAILED;
    }
    if (!quorvstRecvFloatVector(s->stream, values, count))
        return _FAILED;
    // Plug-ins refuse single values silently; the vector as a whole is applied.
    for (int i = 0; i < count; ++i)
        _operations.vst.setParameter(s->instance, i, values[i]);
    return _SERVED;
}

static int _dspl(_Session* s) {
    int32_t index = s->request.ints[0];
    if (!_inRange(index, _operations.vst.getNumParameters(s->instance)))
        return _FAILED;
    memset(s->answer.texts[0], 0, sizeof s->answer.texts[0]);
    return _text(_operations.vst.getDisplayParameter(s->instance, index, s->answer.texts[0],
                                                     QUORVST_SERVICE_TEXT_CAPACITY),
                 s);
}

static int _dspv(_Session* s) {
    int32_t index = s->request.ints[0];
    float saved;
    if (!_inRange(index, _operations.vst.getNumParameters(s->instance)) ||
        !_operations.vst.getParameter(s->instance, index, &saved) ||
        !_operations.vst.setParameter(s->instance, index, s->request.reals[0]))
        return _FAILED;
    memset(s->answer.texts[0], 0, sizeof s->answer.texts[0]);
    int shown = _text(_operations.vst.getDisplayParameter(s->instance, index, s->answer.texts[0],
                                                          QUORVST_SERVICE_TEXT_CAPACITY),
                      s);
    // Restored even when the text could not be read: a failed query changes nothing.
    int restored = _operations.vst.setParameter(s->instance, index, saved);
    return shown && restored;
}

static int _ssp(_Session* s) {
    return _operations.setStringParameter &&
           _operations.setStringParameter(s->instance, s->request.ints[0], s->request.texts[0]);
}

static int _nprg(_Session* s) {
    s->answer.ints[0] = _operations.vst.getNumPrograms(s->instance);
    return _SERVED;
}

static int _sprg(_Session* s) {
    int32_t index = s->request.ints[0];
    return _inRange(index, _operations.vst.getNumPrograms(s->instance)) &&
           _operations.vst.setProgram(s->instance, index);
}

static int _gprg(_Session* s) {
    int program = 0;
    int done = _operations.vst.getProgram(s->instance, &program);
    s->answer.ints[0] = program;
    return done != 0;
}

static int _prgn(_Session* s) {
    memset(s->answer.texts[0], 0, sizeof s->answer.texts[0]);
    return _text(_operations.vst.getProgramName(s->instance, s->answer.texts[0],
                                                QUORVST_SERVICE_TEXT_CAPACITY),
                 s);
}

static int _canE(_Session* s) {
    int hasEditor = _operations.vst.hasEditor(s->instance);
    int usable = hasEditor && _operations.editor.open && _operations.editor.getSize &&
                 _operations.editor.close;
    return usable ? _SERVED : _REFUSED;
}

static int _edtS(_Session* s) {
    int width = 0, height = 0;
    if (!_operations.editor.getSize || !_operations.editor.getSize(s->instance, &width, &height))
        return _FAILED;
    s->answer.ints[0] = width;
    s->answer.ints[1] = height;
    return _SERVED;
}

static int _edtO(_Session* s) {
    uint64_t window = s->request.handle;
    return window != 0 && _operations.editor.open &&
           _operations.editor.open(s->instance, (void*)(uintptr_t)window);
}

static int _edtI(_Session* s) {
    return _operations.editor.idle && _operations.editor.idle(s->instance);
}

static int _edtC(_Session* s) {
    return _operations.editor.close && _operations.editor.close(s->instance);
}

static int _byps(_Session* s) {
    return _operations.vst.setBypass && _operations.vst.setBypass(s->instance, s->request.ints[0]);
}

// The engine allocates the block size in frames for every plug-in channel.
static int _ateg(_Session* s) {
    int32_t blockSize = s->request.ints[0], sampleRate = s->request.ints[1];
    return _operations.vst.activateEngine && blockSize <= QUORVST_SERVICE_MAX_BLOCK_SIZE &&
           _operations.vst.activateEngine(s->instance, blockSize, sampleRate);
}

static int _dteg(_Session* s) {
    return _operations.vst.deactivateEngine && _operations.vst.deactivateEngine(s->instance);
}

static int _steg(_Session* s) {
    return _operations.vst.startEngine(s->instance) != 0;
}

static int _speg(_Session* s) {
    return _operations.vst.stopEngine(s->instance) != 0;
}

// Frames the active engine holds per channel; an audio block longer than that is refused
// before its samples are held.
static int32_t _blockLimit(_Session* s) {
    if (!_operations.engineBlockSize)
        return QUORVST_SERVICE_MAX_BLOCK_SIZE;
    return _operations.engineBlockSize(s->instance);
}

// Reads an audio block ("a") into *input: where it lies, or the kept buffer. A block that
// is not held (held 0, beyond the bounds) is read and dropped within the discard bound.
static int _receiveBlock(_Session* s, int held, int32_t* channels, int32_t* frames,
                         const float** input) {
    if (!quorvstRecvIntValue(s->stream, channels) || !quorvstRecvIntValue(s->stream, frames))
        return 0;
    int64_t samples = (int64_t)*channels * (int64_t)*frames;
    held = held && *channels >= 1 && *channels <= QUORVST_SERVICE_MAX_CHANNELS && *frames >= 0 &&
           *frames <= _blockLimit(s) && samples <= QUORVST_SERVICE_MAX_SAMPLES;
    float* block = held ? _samples(s, samples) : nullptr;
    if (!block) {
        quorvstDiscardFloatVector(s->stream);
        if (s->trace)
            s->trace("Fail to read %d samples!\n", (int32_t)(uint32_t)(uint64_t)samples);
        return 0;
    }
    // A block that has arrived whole is processed from where it lies, into the kept buffer.
    *input = block;
    if (!quorvstRecvFloatVectorAt(s->stream, block, (int32_t)samples, input)) {
        if (s->trace)
            s->trace("Fail to read %d samples!\n", (int32_t)samples);
        return 0;
    }
    return 1;
}

// The processed block in the kept buffer is the answer.
static int _answerBlock(_Session* s, int32_t channels, int32_t frames) {
    if (s->trace)
        s->trace("Processed %d Samples in %d channels!\n", frames, channels);
    s->answer.vector = s->buffer;
    s->answer.count = channels * frames;
    return _SERVED;
}

static int _aud(_Session* s) {
    int32_t channels, frames;
    const float* input = nullptr;
    if (!_receiveBlock(s, 1, &channels, &frames, &input))
        return _FAILED;
    if (!_operations.vst.processAudio(s->instance, (float*)input, s->buffer, channels, frames))
        return _FAILED;
    return _answerBlock(s, channels, frames);
}

// Storage for count events and size message bytes, kept from block to block.
static int _eventRoom(_Session* s, int32_t count, int32_t size) {
    if (count > s->eventCapacity) {
        void* grown = realloc(s->events, sizeof(QuorvstMidiEvent) * (size_t)count);
        if (!grown)
            return 0;
        s->events = (QuorvstMidiEvent*)grown;
        s->eventCapacity = count;
    }
    if (size > s->eventByteCapacity) {
        void* grown = realloc(s->eventBytes, (size_t)size);
        if (!grown)
            return 0;
        s->eventBytes = (uint8_t*)grown;
        s->eventByteCapacity = size;
    }
    return 1;
}

// Reads an event list ("e") to its end, storing it after `first` events and `base` message
// bytes already held: 1 with the events held (*size their bytes), 0 when they were refused
// (too many, a message too long, too many bytes) and dropped in step, -1 when the list cannot
// be read or runs past the discard bound, so the stream is out of step. The messages get their
// addresses from _pointEvents once the store no longer moves.
static int _receiveEvents(_Session* s, int32_t first, int32_t base, int32_t* count, int32_t* size) {
    if (!quorvstRecvIntValue(s->stream, count))
        return -1;
    if (*count < 0 || (int64_t)*count * 8 > QUORVST_SERVICE_MAX_DISCARD)
        return -1;
    int held = *count <= QUORVST_SERVICE_MAX_EVENTS &&
               (int64_t)first + *count <= QUORVST_SERVICE_MAX_RUN_EVENTS &&
               _eventRoom(s, first + *count, 0);
    int64_t read = 0;
    int32_t bytes = 0;
    for (int32_t i = 0; i < *count; ++i) {
        int32_t head[2];
        if (!quorvstRecvIntValue(s->stream, &head[0]) || !quorvstRecvIntValue(s->stream, &head[1]))
            return -1;
        read += 8 + (int64_t)head[1];
        if (head[1] < 0 || read > QUORVST_SERVICE_MAX_DISCARD)
            return -1;
        held = held && head[1] <= QUORVST_SERVICE_MAX_SYSEX &&
               bytes + head[1] <= QUORVST_SERVICE_MAX_EVENT_BYTES &&
               (int64_t)base + bytes + head[1] <= QUORVST_SERVICE_MAX_RUN_EVENT_BYTES &&
               _eventRoom(s, first + *count, base + bytes + head[1]);
        if (!held) {
            if (!quorvstSkipBytes(s->stream, head[1]))
                return -1;
            continue;
        }
        if (!quorvstRecvBytes(s->stream, s->eventBytes + base + bytes, head[1]))
            return -1;
        s->events[first + i] = {head[0], head[1], nullptr};
        bytes += head[1];
    }
    *size = bytes;
    return held;
}

// The first count held events' messages lie one after the other from the buffer's start.
static void _pointEvents(_Session* s, int32_t count) {
    for (int32_t i = 0, at = 0; i < count; at += s->events[i++].size)
        s->events[i].data = s->eventBytes + at;
}

// Offsets inside the block and whole messages; nothing reaches the plug-in before this.
static int _eventsFit(const QuorvstMidiEvent* events, int32_t count, int32_t frames) {
    for (int32_t i = 0; i < count; ++i)
        if (events[i].offset < 0 || events[i].offset >= frames ||
            !QUORVST_CheckMidiMessage(events[i].data, events[i].size, QUORVST_SERVICE_MAX_SYSEX))
            return 0;
    return 1;
}

static int _audm(_Session* s) {
    int32_t count = 0, size = 0, channels, frames;
    int held = _receiveEvents(s, 0, 0, &count, &size);
    if (held < 0)
        return _FAILED;
    if (held)
        _pointEvents(s, count);
    const float* input = nullptr;
    if (!_receiveBlock(s, held, &channels, &frames, &input))
        return _FAILED;
    // Checked once the block says how long it is.
    if (!_eventsFit(s->events, count, frames))
        return _FAILED;
    if (!_operations.extensions.processEvents ||
        !_operations.extensions.processEvents(s->instance, s->events, count, (float*)input,
                                              s->buffer, channels, frames))
        return _FAILED;
    return _answerBlock(s, channels, frames);
}

// Reads one audio block of an "audb" request into the kept buffer from sample `at` on:
// 1 held, 0 refused and dropped in step (by the "aud " rule), -1 out of step.
static int _receiveRunBlock(_Session* s, int held, _RunBlock* block) {
    int32_t count;
    if (!quorvstRecvIntValue(s->stream, &block->channels) ||
        !quorvstRecvIntValue(s->stream, &block->frames) || !quorvstRecvIntValue(s->stream, &count))
        return -1;
    int64_t samples = (int64_t)block->channels * (int64_t)block->frames;
    held = held && block->channels >= 1 && block->channels <= QUORVST_SERVICE_MAX_CHANNELS &&
           block->frames >= 0 && block->frames <= _blockLimit(s) && count == samples &&
           block->at + samples <= QUORVST_SERVICE_MAX_SAMPLES;
    float* buffer = held ? _samples(s, block->at + samples) : nullptr;
    if (!buffer) {
        if (s->trace)
            s->trace("Fail to read %d samples!\n", (int32_t)(uint32_t)(uint64_t)samples);
        if (count < 0 || (int64_t)count * 4 > QUORVST_SERVICE_MAX_DISCARD)
            return -1;
        return quorvstSkipBytes(s->stream, (int64_t)count * 4) ? 0 : -1;
    }
    if (!quorvstRecvFloats(s->stream, buffer + block->at, count)) {
        if (s->trace)
            s->trace("Fail to read %d samples!\n", count);
        return -1;
    }
    return 1;
}

// K blocks read whole and checked before the first reaches the plug-in, then processed in
// place one after the other, each exactly as an "audm" request would be.
static int _audb(_Session* s) {
    int32_t blocks;
    if (!quorvstRecvIntValue(s->stream, &blocks) || blocks < 1 ||
        blocks > QUORVST_SERVICE_MAX_BLOCK_RUN)
        return _FAILED;
    int held = 1;
    int32_t events = 0, bytes = 0;
    int64_t samples = 0;
    for (int32_t k = 0; k < blocks; ++k) {
        _RunBlock* block = &s->run[k];
        int32_t size = 0;
        int got = _receiveEvents(s, events, bytes, &block->count, &size);
        if (got < 0)
            return _FAILED;
        held = held && got;
        block->event = events;
        if (held) {
            events += block->count;
            bytes += size;
        }
        block->at = samples;
        got = _receiveRunBlock(s, held, block);
        if (got < 0)
            return _FAILED;
        held = held && got;
        if (held)
            samples += (int64_t)block->channels * block->frames;
    }
    if (!held)
        return _FAILED;
    _pointEvents(s, events);
    for (int32_t k = 0; k < blocks; ++k)
        if (!_eventsFit(s->events + s->run[k].event, s->run[k].count, s->run[k].frames))
            return _FAILED;
    if (!_operations.extensions.processEvents)
        return _FAILED;
    // What the plug-in can refuse (no engine, no processReplacing) holds for every block
    // alike, so a refusal comes at the first block, before any was delivered.
    for (int32_t k = 0; k < blocks; ++k) {
        const _RunBlock& block = s->run[k];
        float* at = s->buffer + block.at;
        if (!_operations.extensions.processEvents(s->instance, s->events + block.event, block.count,
                                                  at, at, block.channels, block.frames))
            return _FAILED;
        if (s->trace)
            s->trace("Processed %d Samples in %d channels!\n", block.frames, block.channels);
    }
    s->answer.vector = s->buffer;
    s->answer.count = (int32_t)samples;
    return _SERVED;
}

static int _gchk(_Session* s) {
    const void* data = nullptr;
    int64_t size = 0;
    if (!_operations.extensions.getChunk ||
        !_operations.extensions.getChunk(s->instance, s->request.ints[0], &data, &size) ||
        size > QUORVST_SERVICE_MAX_CHUNK)
        return _FAILED;
    s->answer.bytes = data;
    s->answer.size = (int32_t)size;
    return _SERVED;
}

// The chunk is read whole before the plug-in is asked, so a refusal leaves the stream in
// step up to the row's limit; it is held only for the command.
static int _schk(_Session* s) {
    int32_t size;
    if (!quorvstRecvIntValue(s->stream, &size) || size < 0 || size > QUORVST_SERVICE_MAX_CHUNK)
        return _FAILED;
    void* chunk = _operations.extensions.setChunk && size > 0 ? malloc((size_t)size) : nullptr;
    if (!chunk) {
        quorvstSkipBytes(s->stream, size);
        return _FAILED;
    }
    int done = quorvstRecvBytes(s->stream, chunk, size) &&
               _operations.extensions.setChunk(s->instance, s->request.ints[0], chunk, size);
    free(chunk);
    return done != 0;
}

static int _pinf(_Session* s) {
    int32_t index = s->request.ints[0];
    QuorvstParameterInfo info;
    if (!_operations.extensions.getParameterInfo ||
        !_inRange(index, _operations.vst.getNumParameters(s->instance)) ||
        !_operations.extensions.getParameterInfo(s->instance, index, &info))
        return _FAILED;
    _Values& a = s->answer;
    const VstParameterProperties& p = info.properties;
    const char* texts[6] = {info.name,          info.label,      info.display,
                            info.propertyLabel, info.shortLabel, info.categoryLabel};
    for (int i = 0; i < 6; ++i)
        snprintf(a.texts[i], sizeof a.texts[i], "%s", texts[i]);
    const int32_t ints[9] = {info.hasProperties, p.flags,       p.minInteger,
                             p.maxInteger,       p.stepInteger, p.largeStepInteger,
                             p.displayIndex,     p.category,    p.numParametersInCategory};
    memcpy(a.ints, ints, sizeof ints);
    a.reals[0] = p.stepFloat;
    a.reals[1] = p.smallStepFloat;
    a.reals[2] = p.largeStepFloat;
    return _SERVED;
}

static int _trns(_Session* s) {
    const _Values& r = s->request;
    return _operations.extensions.setTransport &&
           _operations.extensions.setTransport(s->instance, r.reals[0], r.ints[0], r.ints[1],
                                               r.ints[2]);
}

/// How the loop serves one command of the protocol table./// How the loop serves one command of the
/// protocol table.
struct _Row {
    uint32_t code;
    int (*serve)(_Session* session); ///< null for "exit", which the loop itself serves
};

/// The dispatcher's half of the protocol table, row for row.
static constexpr _Row _rows[] = {
    {quorvstCode("chck"), _chck},
    {quorvstCode("npar"), _npar},
    {quorvstCode("dlay"), _dlay},
    {quorvstCode("get "), _get},
    {quorvstCode("gets"), _gets},
    {quorvstCode("set "), _set},
    {quorvstCode("sets"), _sets},
    {quorvstCode("dspl"), _dspl},
    {quorvstCode("dspv"), _dspv},
    {quorvstCode("ssp "), _ssp},
    {quorvstCode("nprg"), _nprg},
    {quorvstCode("sprg"), _sprg},
    {quorvstCode("gprg"), _gprg},
    {quorvstCode("prgn"), _prgn},
    {quorvstCode("canE"), _canE},
    {quorvstCode("edtS"), _edtS},
    {quorvstCode("edtO"), _edtO},
    {quorvstCode("edtI"), _edtI},
    {quorvstCode("edtC"), _edtC},
    {quorvstCode("byps"), _byps},
    {quorvstCode("ateg"), _ateg},
    {quorvstCode("dteg"), _dteg},
    {quorvstCode("steg"), _steg},
    {quorvstCode("speg"), _speg},
    {quorvstCode("aud "), _aud},
    {quorvstCode("exit"), nullptr},
    // Extensions, in the order of their section of the table.
    {quorvstCode("audm"), _audm},
    {quorvstCode("gchk"), _gchk},
    {quorvstCode("schk"), _schk},
    {quorvstCode("pinf"), _pinf},
    {quorvstCode("trns"), _trns},
    {quorvstCode("audb"), _audb},
};

static constexpr int _rowsFollowTheProtocol() {
    if (sizeof _rows / sizeof _rows[0] != (size_t)QUORVST_ROW_COUNT)
        return 0;
    for (int i = 0; i < QUORVST_ROW_COUNT; ++i)
        if (_rows[i].code != quorvstRow(i).code)
            return 0;
    return 1;
}
static_assert(_rowsFollowTheProtocol(), "one dispatcher row per protocol command, in order");

// Reads the arguments the request shape names, up to a vector or block the command reads
// itself; every argument is read before any is checked, so a refusal leaves the input in step.
static int _readRequest(_Session* s, const char* shape) {
    _Values& r = s->request;
    int ints = 0, reals = 0;
    for (const char* kind = shape; *kind; ++kind) {
        int done;
        switch (*kind) {
        case 'i':
            done = quorvstRecvIntValue(s->stream, &r.ints[ints++]);
            break;
        case 'f':
            done = quorvstRecvFloatValue(s->stream, &r.reals[reals++]);
            break;
        case 'u':
            done = quorvstRecvUWord64Value(s->stream, &r.handle);
            break;
        case 's':
            done = quorvstRecvString(s->stream, r.texts[0], QUORVST_SERVICE_TEXT_CAPACITY);
            break;
        default:
            return 1;
        }
        if (!done)
            return 0;
    }
    return 1;
}

// "OK  " and the values the answer shape names.
static int _writeAnswer(_Session* s, const char* shape) {
    const _Values& a = s->answer;
    if (!quorvstSendCommand(s->stream, QUORVST_OK))
        return 0;
    int ints = 0, reals = 0, texts = 0;
    for (const char* kind = shape; *kind; ++kind) {
        int done = 0;
        switch (*kind) {
        case 'i':
            done = quorvstSendIntValue(s->stream, a.ints[ints++]);
            break;
        case 'f':
            done = quorvstSendFloatValue(s->stream, a.reals[reals++]);
            break;
        case 's':
            done = quorvstSendString(s->stream, a.texts[texts++]);
            break;
        case 'v':
            done = quorvstSendFloatVector(s->stream, a.vector, a.count);
            break;
        case 'b':
            done = quorvstSendBytes(s->stream, a.bytes, a.size);
            break;
        }
        if (!done)
            return 0;
    }
    return 1;
}

// Serves one command whose code has been read; 0 makes the loop answer "FAIL". The values
// of an answer are asked before "OK  " goes out: a notification the plug-in raises meanwhile
// comes ahead of the answer, never inside it.
static int _serve(_Session* s, uint32_t code) {
    int index = quorvstCommandIndex(code);
    if (index < 0 || !_rows[index].serve) {
        _trace(s->trace, "Invalid Command\n");
        return 0;
    }
    const QuorvstCommand& command = quorvstRow(index);
    if (command.trace)
        _trace(s->trace, command.trace);
    if (!_readRequest(s, command.request))
        return 0;
    int result = _rows[index].serve(s);
    if (result == _REFUSED)
        return quorvstSendCommand(s->stream, QUORVST_FAIL);
    return result == _SERVED && _writeAnswer(s, command.answer);
}

static int _canStart() {
    const _VstOperations& o = _operations.vst;
    return o.getNumParameters && o.setParameter && o.getParameter && o.getDisplayParameter &&
           o.getNumPrograms && o.setProgram && o.getProgram && o.getProgramName && o.startEngine &&
           o.stopEngine && o.processAudio && o.hasEditor;
}

int quorvstProcessHostMessages(void* device, _VstEffectInstance* instance, quorvstTraceProc trace) {
    if (!_canStart())
        return 0;
    _trace(trace, "Opening IO Device\n");
    void* stream = nullptr;
    if (!quorvstOpenIO(device, &stream))
        return 0;
    _Session session;
    memset(&session, 0, sizeof session);
    session.stream = stream;
    session.instance = instance;
    session.trace = trace;
    int exitRequested = 0;
    for (;;) {
        uint32_t code;
        if (!quorvstRecvCommand(stream, &code))
            break;
        if (code == QUORVST_EXIT) {
            exitRequested = 1;
            break;
        }
        _tickTime(&__quorvstTickTime);
        quorvstBeginBlockIO();
        if (!_serve(&session, code)) {
            quorvstSendCommand(stream, QUORVST_FAIL);
            _trace(trace, "Failed to execute last command\n");
        }
        quorvstEndBlockIO();
        // Nobody receives the answers any more: the session ends as a failure.
        if (quorvstOutputFailed())
            break;
        if (_operations.context && !_operations.context(_operations.contextData, instance))
            break;
        if (trace) {
            _VstTickTime now;
            _tickTime(&now);
            trace("Waiting for new command (last proc time = %d ms)...\n",
                  _elapsedMs(&__quorvstTickTime, &now));
        }
    }
    free(session.buffer);
    free(session.events);
    free(session.eventBytes);
    if (exitRequested) {
        // Under the lock all the same, so a notification from a plug-in thread stays whole.
        quorvstBeginBlockIO();
        quorvstSendCommand(stream, QUORVST_OK);
        quorvstEndBlockIO();
        _trace(trace, "Exit command exucuted!\n");
    }
    _trace(trace, "Closing IO Device\n");
    quorvstCloseIO(stream);
    return !quorvstOutputFailed();
}
