// Command dispatcher: the record of registered instance operations and the loop that serves
// one command at a time by the protocol table, answering "OK  " with the results or "FAIL".
#include "service/registry.h"
#include "service/transport.h"

#include <time.h>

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

/// Every registered operation in one record; null where none is registered.
struct _Operations {
    _VstOperations vst;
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

/// A command's values besides its code, by the letters of its shape (service/protocol.h).
struct _Values {
    int32_t ints[2];                          ///< the i values in order
    float real;                               ///< the f value
    uint64_t handle;                          ///< the u value
    char text[QUORVST_SERVICE_TEXT_CAPACITY]; ///< the s value, zero-terminated
    const float* vector;                      ///< the v values
    int32_t count;                            ///< how many v values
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
    session->answer.text[QUORVST_SERVICE_TEXT_CAPACITY - 1] = 0;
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
           _operations.vst.getParameter(s->instance, index, &s->answer.real);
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
           _operations.vst.setParameter(s->instance, index, s->request.real);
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
    memset(s->answer.text, 0, sizeof s->answer.text);
    return _text(_operations.vst.getDisplayParameter(s->instance, index, s->answer.text,
                                                     QUORVST_SERVICE_TEXT_CAPACITY),
                 s);
}

static int _dspv(_Session* s) {
    int32_t index = s->request.ints[0];
    float saved;
    if (!_inRange(index, _operations.vst.getNumParameters(s->instance)) ||
        !_operations.vst.getParameter(s->instance, index, &saved) ||
        !_operations.vst.setParameter(s->instance, index, s->request.real))
        return _FAILED;
    memset(s->answer.text, 0, sizeof s->answer.text);
    int shown = _text(_operations.vst.getDisplayParameter(s->instance, index, s->answer.text,
                                                          QUORVST_SERVICE_TEXT_CAPACITY),
                      s);
    // Restored even when the text could not be read: a failed query changes nothing.
    int restored = _operations.vst.setParameter(s->instance, index, saved);
    return shown && restored;
}

static int _ssp(_Session* s) {
    return _operations.setStringParameter &&
           _operations.setStringParameter(s->instance, s->request.ints[0], s->request.text);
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
    memset(s->answer.text, 0, sizeof s->answer.text);
    return _text(
        _operations.vst.getProgramName(s->instance, s->answer.text, QUORVST_SERVICE_TEXT_CAPACITY),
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

static int _aud(_Session* s) {
    int32_t channels, frames;
    if (!quorvstRecvIntValue(s->stream, &channels) || !quorvstRecvIntValue(s->stream, &frames))
        return _FAILED;
    int64_t samples = (int64_t)channels * (int64_t)frames;
    int held = channels >= 1 && channels <= QUORVST_SERVICE_MAX_CHANNELS && frames >= 0 &&
               frames <= _blockLimit(s) && samples <= QUORVST_SERVICE_MAX_SAMPLES;
    float* block = held ? _samples(s, samples) : nullptr;
    if (!block) {
        quorvstDiscardFloatVector(s->stream);
        if (s->trace)
            s->trace("Fail to read %d samples!\n", (int32_t)(uint32_t)(uint64_t)samples);
        return _FAILED;
    }
    // A block that has arrived whole is processed from where it lies, into the kept buffer.
    const float* input = block;
    if (!quorvstRecvFloatVectorAt(s->stream, block, (int32_t)samples, &input)) {
        if (s->trace)
            s->trace("Fail to read %d samples!\n", (int32_t)samples);
        return _FAILED;
    }
    if (!_operations.vst.processAudio(s->instance, (float*)input, block, channels, frames))
        return _FAILED;
    if (s->trace)
        s->trace("Processed %d Samples in %d channels!\n", frames, channels);
    s->answer.vector = block;
    s->answer.count = (int32_t)samples;
    return _SERVED;
}

/// How the loop serves one command of the protocol table.
struct _Row {
    uint32_t code;
    int (*serve)(_Session* session); ///< null for "exit", which the loop itself serves
};

/// The dispatcher's half of the protocol table, row for row.
static constexpr _Row _rows[] = {
    {quorvstCode("chck"), _chck}, {quorvstCode("npar"), _npar},   {quorvstCode("dlay"), _dlay},
    {quorvstCode("get "), _get},  {quorvstCode("gets"), _gets},   {quorvstCode("set "), _set},
    {quorvstCode("sets"), _sets}, {quorvstCode("dspl"), _dspl},   {quorvstCode("dspv"), _dspv},
    {quorvstCode("ssp "), _ssp},  {quorvstCode("nprg"), _nprg},   {quorvstCode("sprg"), _sprg},
    {quorvstCode("gprg"), _gprg}, {quorvstCode("prgn"), _prgn},   {quorvstCode("canE"), _canE},
    {quorvstCode("edtS"), _edtS}, {quorvstCode("edtO"), _edtO},   {quorvstCode("edtI"), _edtI},
    {quorvstCode("edtC"), _edtC}, {quorvstCode("byps"), _byps},   {quorvstCode("ateg"), _ateg},
    {quorvstCode("dteg"), _dteg}, {quorvstCode("steg"), _steg},   {quorvstCode("speg"), _speg},
    {quorvstCode("aud "), _aud},  {quorvstCode("exit"), nullptr},
};

static constexpr int _rowsFollowTheProtocol() {
    if (sizeof _rows / sizeof _rows[0] != (size_t)QUORVST_COMMAND_COUNT)
        return 0;
    for (int i = 0; i < QUORVST_COMMAND_COUNT; ++i)
        if (_rows[i].code != QUORVST_COMMANDS[i].code)
            return 0;
    return 1;
}
static_assert(_rowsFollowTheProtocol(), "one dispatcher row per protocol command, in order");

// Reads the arguments the request shape names, up to a vector or block the command reads
// itself; every argument is read before any is checked, so a refusal leaves the input in step.
static int _readRequest(_Session* s, const char* shape) {
    _Values& r = s->request;
    int ints = 0;
    for (const char* kind = shape; *kind; ++kind) {
        int done;
        switch (*kind) {
        case 'i':
            done = quorvstRecvIntValue(s->stream, &r.ints[ints++]);
            break;
        case 'f':
            done = quorvstRecvFloatValue(s->stream, &r.real);
            break;
        case 'u':
            done = quorvstRecvUWord64Value(s->stream, &r.handle);
            break;
        case 's':
            done = quorvstRecvString(s->stream, r.text, QUORVST_SERVICE_TEXT_CAPACITY);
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
    int ints = 0;
    for (const char* kind = shape; *kind; ++kind) {
        int done = 0;
        switch (*kind) {
        case 'i':
            done = quorvstSendIntValue(s->stream, a.ints[ints++]);
            break;
        case 'f':
            done = quorvstSendFloatValue(s->stream, a.real);
            break;
        case 's':
            done = quorvstSendString(s->stream, a.text);
            break;
        case 'v':
            done = quorvstSendFloatVector(s->stream, a.vector, a.count);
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
    const QuorvstCommand& command = QUORVST_COMMANDS[index];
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
