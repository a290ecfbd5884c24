// Command dispatcher: the registries of instance operations and the loop that serves one
// command at a time, answering "OK  " with the results or "FAIL".
#include "service/registry.h"
#include "service/transport.h"

#include <time.h>

#include <cstdlib>
#include <cstring>

static constexpr uint32_t _code(const char (&text)[5]) {
    return (uint32_t)(uint8_t)text[0] | (uint32_t)(uint8_t)text[1] << 8 |
           (uint32_t)(uint8_t)text[2] << 16 | (uint32_t)(uint8_t)text[3] << 24;
}

static constexpr uint32_t _OK = _code("OK  ");
static constexpr uint32_t _FAIL = _code("FAIL");

/// Capacity of the text buffers for display texts, program names and "ssp " texts.
static const int _TextCapacity = 256;

static quorvstOpVoid _getNumParameterCallback = nullptr;
static quorvstOpVoid _getInitialDelayCallback = nullptr;
static quorvstOpSetParameter _setParameterCallback = nullptr;
static quorvstOpGetParameter _getParameterCallback = nullptr;
static quorvstOpDisplay _getDisplayParameterCallback = nullptr;
static quorvstOpVoid _getNumProgramsCallback = nullptr;
static quorvstOpInt _setProgramCallback = nullptr;
static quorvstOpIntOut _getProgramCallback = nullptr;
static quorvstOpText _getProgramNameCallback = nullptr;
static quorvstOpInt _setBypassCallback = nullptr;
static quorvstOpActivate _activateEngineCallback = nullptr;
static quorvstOpVoid _deactivateEngineCallback = nullptr;
static quorvstOpVoid _startEngineCallback = nullptr;
static quorvstOpVoid _stopEngineCallback = nullptr;
static quorvstOpProcess _processAudioCallback = nullptr;
static quorvstOpVoid _hasEditor = nullptr;
static quorvstOpSetString _setStringParameterCallback = nullptr;
static quorvstOpSize _editorGetSize = nullptr;
static quorvstOpWindow _editorOpen = nullptr;
static quorvstOpVoid _editorIdle = nullptr;
static quorvstOpVoid _editorClose = nullptr;
static quorvstContextProc _procContextCallback = nullptr;
static void* _procContextData = nullptr;

/// Wall-clock time in whole seconds and milliseconds.
struct _VstTickTime {
    int64_t time;    ///< seconds
    int32_t millitm; ///< milliseconds 0 .. 999
};

/// When the command being served began; feeds the elapsed-time trace.
static _VstTickTime __quorvstTickTime;

/// Block size of the engine the loop activated, 0 while none is active: an audio block
/// longer than the engine's channel buffers is refused before its samples are held.
static int32_t _engineBlockSize = 0;

int quorvstRegisterVSTCallbacks(quorvstOpVoid getNumParameters, quorvstOpVoid getInitialDelay,
                                quorvstOpSetParameter setParameter,
                                quorvstOpGetParameter getParameter,
                                quorvstOpDisplay getDisplayParameter, quorvstOpVoid getNumPrograms,
                                quorvstOpInt setProgram, quorvstOpIntOut getProgram,
                                quorvstOpText getProgramName, quorvstOpInt setBypass,
                                quorvstOpActivate activateEngine, quorvstOpVoid deactivateEngine,
                                quorvstOpVoid startEngine, quorvstOpVoid stopEngine,
                                quorvstOpProcess processAudio, quorvstOpVoid hasEditor) {
    _getNumParameterCallback = getNumParameters;
    _getInitialDelayCallback = getInitialDelay;
    _setParameterCallback = setParameter;
    _getParameterCallback = getParameter;
    _getDisplayParameterCallback = getDisplayParameter;
    _getNumProgramsCallback = getNumPrograms;
    _setProgramCallback = setProgram;
    _getProgramCallback = getProgram;
    _getProgramNameCallback = getProgramName;
    _setBypassCallback = setBypass;
    _activateEngineCallback = activateEngine;
    _deactivateEngineCallback = deactivateEngine;
    _startEngineCallback = startEngine;
    _stopEngineCallback = stopEngine;
    _processAudioCallback = processAudio;
    _hasEditor = hasEditor;
    return 1;
}

int quorvstRegisterVSTOptionalCallbacks(quorvstOpSetString setStringParameter) {
    _setStringParameterCallback = setStringParameter;
    return 1;
}

int quorvstRegisterVSTEditorCallbacks(quorvstOpSize getSize, quorvstOpWindow open,
                                      quorvstOpVoid idle, quorvstOpVoid close) {
    _editorGetSize = getSize;
    _editorOpen = open;
    _editorIdle = idle;
    _editorClose = close;
    return 1;
}

int quorvstRegisterProcessContext(void* data, quorvstContextProc callback) {
    _procContextData = data;
    _procContextCallback = callback;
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

static int _inRange(int32_t index, int count) {
    return index >= 0 && index < count;
}

static int _answerOk(void* stream) {
    return quorvstSendCommand(stream, _OK);
}

// The count is asked before "OK  " goes out: a notification the plug-in raises meanwhile
// must come ahead of the answer, never between its code and its value.
static int _answerCount(void* stream, int count) {
    return _answerOk(stream) && quorvstSendIntValue(stream, count);
}

// Reads a vector count and, when it matches expected, discards the values: a request the
// service will not hold still leaves the input at the next code.
static void _discardVector(void* stream, int64_t expected) {
    int32_t count;
    if (!quorvstRecvIntValue(stream, &count))
        return;
    if (count >= 0 && count == expected)
        quorvstSkipBytes(stream, (int64_t)count * (int64_t)sizeof(float));
}

static int _executeGetParameters(void* stream, _VstEffectInstance* instance) {
    int count = _getNumParameterCallback(instance);
    if (count < 0 || count > QUORVST_SERVICE_MAX_PARAMETERS)
        return 0;
    float* values = (float*)malloc(((size_t)count + 1) * sizeof(float));
    if (!values)
        return 0;
    int ok = 1;
    for (int i = 0; ok && i < count; ++i)
        ok = _getParameterCallback(instance, i, &values[i]) != 0;
    ok = ok && _answerOk(stream) && quorvstSendFloatVector(stream, values, count);
    free(values);
    return ok;
}

static int _executeSetParameters(void* stream, _VstEffectInstance* instance) {
    int count = _getNumParameterCallback(instance);
    if (count < 0 || count > QUORVST_SERVICE_MAX_PARAMETERS) {
        _discardVector(stream, count);
        return 0;
    }
    float* values = (float*)malloc(((size_t)count + 1) * sizeof(float));
    if (!values) {
        _discardVector(stream, count);
        return 0;
    }
    int ok = quorvstRecvFloatVector(stream, values, count);
    if (ok) {
        // Plug-ins refuse single values silently; the vector as a whole is applied.
        for (int i = 0; i < count; ++i)
            _setParameterCallback(instance, i, values[i]);
        ok = _answerOk(stream);
    }
    free(values);
    return ok;
}

static int _executeProcessAudioCommand(void* stream, _VstEffectInstance* instance,
                                       quorvstTraceProc trace) {
    int32_t channels, frames;
    if (!quorvstRecvIntValue(stream, &channels) || !quorvstRecvIntValue(stream, &frames))
        return 0;
    int64_t samples = (int64_t)channels * (int64_t)frames;
    int held = channels >= 1 && channels <= QUORVST_SERVICE_MAX_CHANNELS && frames >= 0 &&
               frames <= _engineBlockSize && samples <= QUORVST_SERVICE_MAX_SAMPLES;
    float* block = held ? (float*)malloc(((size_t)samples + 1) * sizeof(float)) : nullptr;
    if (!block) {
        _discardVector(stream, samples);
        if (trace)
            trace("Fail to read %d samples!\n", (int32_t)(uint32_t)(uint64_t)samples);
        return 0;
    }
    int ok = quorvstRecvFloatVector(stream, block, (int32_t)samples);
    if (!ok) {
        if (trace)
            trace("Fail to read %d samples!\n", (int32_t)samples);
    } else {
        ok = _processAudioCallback(instance, block, block, channels, frames) != 0;
        if (ok && trace)
            trace("Processed %d Samples in %d channels!\n", frames, channels);
        ok = ok && _answerOk(stream) && quorvstSendFloatVector(stream, block, (int32_t)samples);
    }
    free(block);
    return ok;
}

static int _executeActivateEngineCommand(void* stream, _VstEffectInstance* instance) {
    int32_t blockSize, sampleRate;
    if (!quorvstRecvIntValue(stream, &blockSize) || !quorvstRecvIntValue(stream, &sampleRate))
        return 0;
    // The engine allocates blockSize frames for every plug-in channel.
    if (!_activateEngineCallback || blockSize > QUORVST_SERVICE_MAX_BLOCK_SIZE)
        return 0;
    if (!_activateEngineCallback(instance, blockSize, sampleRate))
        return 0;
    _engineBlockSize = blockSize > 0 ? blockSize : 0;
    return _answerOk(stream);
}

static int _executeDeactivateEngineCommand(void* stream, _VstEffectInstance* instance) {
    if (!_deactivateEngineCallback || !_deactivateEngineCallback(instance))
        return 0;
    _engineBlockSize = 0;
    return _answerOk(stream);
}

static void _trace(quorvstTraceProc trace, const char* text) {
    if (trace)
        trace(text);
}

static int _executeDisplayValue(void* stream, _VstEffectInstance* instance) {
    int32_t index;
    float probe;
    if (!quorvstRecvIntValue(stream, &index) || !quorvstRecvFloatValue(stream, &probe))
        return 0;
    if (!_inRange(index, _getNumParameterCallback(instance)))
        return 0;
    float saved;
    if (!_getParameterCallback(instance, index, &saved))
        return 0;
    if (!_setParameterCallback(instance, index, probe))
        return 0;
    char text[_TextCapacity];
    memset(text, 0, sizeof text);
    int shown = _getDisplayParameterCallback(instance, index, text, _TextCapacity);
    text[_TextCapacity - 1] = 0;
    // Restored even when the text could not be read: a failed query changes nothing.
    int restored = _setParameterCallback(instance, index, saved);
    return shown && restored && _answerOk(stream) && quorvstSendString(stream, text);
}

// Serves one command whose code has been read; 0 makes the loop answer "FAIL".
static int _serve(void* stream, _VstEffectInstance* instance, uint32_t code,
                  quorvstTraceProc trace) {
    int32_t index;
    float value;
    char text[_TextCapacity];
    switch (code) {
    case _code("chck"):
        _trace(trace, "Executing Command Check\n");
        return _answerOk(stream);
    case _code("npar"):
        _trace(trace, "Executing Command GetNumParams\n");
        return _answerCount(stream, _getNumParameterCallback(instance));
    case _code("dlay"):
        _trace(trace, "Executing Command GetInitialDelay\n");
        return _getInitialDelayCallback && _answerCount(stream, _getInitialDelayCallback(instance));
    case _code("get "):
        _trace(trace, "Executing Command GetParameter\n");
        if (!quorvstRecvIntValue(stream, &index) ||
            !_inRange(index, _getNumParameterCallback(instance)) ||
            !_getParameterCallback(instance, index, &value))
            return 0;
        return _answerOk(stream) && quorvstSendFloatValue(stream, value);
    case _code("gets"):
        _trace(trace, "Executing Command GetParameters\n");
        return _executeGetParameters(stream, instance);
    case _code("set "):
        _trace(trace, "Executing Command SetParameter\n");
        if (!quorvstRecvIntValue(stream, &index) || !quorvstRecvFloatValue(stream, &value))
            return 0;
        return _inRange(index, _getNumParameterCallback(instance)) &&
               _setParameterCallback(instance, index, value) && _answerOk(stream);
    case _code("sets"):
        _trace(trace, "Executing Command SetParameters\n");
        return _executeSetParameters(stream, instance);
    case _code("dspl"):
        _trace(trace, "Executing Command GetCurrrentDisplayParameter\n");
        if (!quorvstRecvIntValue(stream, &index) ||
            !_inRange(index, _getNumParameterCallback(instance)))
            return 0;
        memset(text, 0, sizeof text);
        if (!_getDisplayParameterCallback(instance, index, text, _TextCapacity))
            return 0;
        text[_TextCapacity - 1] = 0;
        return _answerOk(stream) && quorvstSendString(stream, text);
    case _code("dspv"):
        _trace(trace, "Executing Command GetDisplayParameter\n");
        return _executeDisplayValue(stream, instance);
    case _code("ssp "):
        if (!quorvstRecvIntValue(stream, &index) || !quorvstRecvString(stream, text, _TextCapacity))
            return 0;
        return _setStringParameterCallback && _setStringParameterCallback(instance, index, text) &&
               _answerOk(stream);
    case _code("nprg"):
        _trace(trace, "Executing Command GetNumPrograms\n");
        return _answerCount(stream, _getNumProgramsCallback(instance));
    case _code("sprg"):
        _trace(trace, "Executing Command SetProgram\n");
        if (!quorvstRecvIntValue(stream, &index))
            return 0;
        return _inRange(index, _getNumProgramsCallback(instance)) &&
               _setProgramCallback(instance, index) && _answerOk(stream);
    case _code("gprg"): {
        _trace(trace, "Executing Command GetProgram\n");
        int program = 0;
        return _getProgramCallback(instance, &program) && _answerOk(stream) &&
               quorvstSendIntValue(stream, program);
    }
    case _code("prgn"):
        _trace(trace, "Executing Command GetProgramName\n");
        memset(text, 0, sizeof text);
        if (!_getProgramNameCallback(instance, text, _TextCapacity))
            return 0;
        text[_TextCapacity - 1] = 0;
        return _answerOk(stream) && quorvstSendString(stream, text);
    case _code("canE"): {
        _trace(trace, "Executing Command EditorSupported\n");
        // Either answer is a served command; only a failed write counts as a failure.
        int hasEditor = _hasEditor(instance);
        int usable = hasEditor && _editorOpen && _editorGetSize && _editorClose;
        return quorvstSendCommand(stream, usable ? _OK : _FAIL);
    }
    case _code("edtS"): {
        _trace(trace, "Executing Command EditorGetSize\n");
        int width = 0, height = 0;
        return _editorGetSize && _editorGetSize(instance, &width, &height) && _answerOk(stream) &&
               quorvstSendIntValue(stream, width) && quorvstSendIntValue(stream, height);
    }
    case _code("edtO"): {
        _trace(trace, "Executing Command EditorOpen\n");
        uint64_t window;
        if (!quorvstRecvUWord64Value(stream, &window) || window == 0 || !_editorOpen)
            return 0;
        return _editorOpen(instance, (void*)(uintptr_t)window) && _answerOk(stream);
    }
    case _code("edtI"):
        _trace(trace, "Executing Command EditorIdle\n");
        return _editorIdle && _editorIdle(instance) && _answerOk(stream);
    case _code("edtC"):
        _trace(trace, "Executing Command EditorClose\n");
        return _editorClose && _editorClose(instance) && _answerOk(stream);
    case _code("byps"):
        _trace(trace, "Executing Command SetBypass\n");
        if (!quorvstRecvIntValue(stream, &index))
            return 0;
        return _setBypassCallback && _setBypassCallback(instance, index) && _answerOk(stream);
    case _code("ateg"):
        _trace(trace, "Executing Command ActivateEngine\n");
        return _executeActivateEngineCommand(stream, instance);
    case _code("dteg"):
        return _executeDeactivateEngineCommand(stream, instance);
    case _code("steg"):
        _trace(trace, "Executing Command StartEngine\n");
        return _startEngineCallback(instance) && _answerOk(stream);
    case _code("speg"):
        _trace(trace, "Executing Command StopEngine\n");
        return _stopEngineCallback(instance) && _answerOk(stream);
    case _code("aud "):
        _trace(trace, "Executing Command ProcessAudio\n");
        return _executeProcessAudioCommand(stream, instance, trace);
    default:
        _trace(trace, "Invalid Command\n");
        return 0;
    }
}

static int _canStart() {
    return _getNumParameterCallback && _setParameterCallback && _getParameterCallback &&
           _getDisplayParameterCallback && _getNumProgramsCallback && _setProgramCallback &&
           _getProgramCallback && _getProgramNameCallback && _startEngineCallback &&
           _stopEngineCallback && _processAudioCallback && _hasEditor;
}

int quorvstProcessHostMessages(void* device, _VstEffectInstance* instance, quorvstTraceProc trace) {
    if (!_canStart())
        return 0;
    _trace(trace, "Opening IO Device\n");
    void* stream = nullptr;
    if (!quorvstOpenIO(device, &stream))
        return 0;
    _engineBlockSize = 0;
    int exitRequested = 0;
    for (;;) {
        uint32_t code;
        if (!quorvstRecvCommand(stream, &code))
            break;
        if (code == _code("exit")) {
            exitRequested = 1;
            break;
        }
        _tickTime(&__quorvstTickTime);
        quorvstBeginBlockIO();
        if (!_serve(stream, instance, code, trace)) {
            quorvstSendCommand(stream, _FAIL);
            _trace(trace, "Failed to execute last command\n");
        }
        quorvstEndBlockIO();
        if (_procContextCallback && !_procContextCallback(_procContextData, instance))
            break;
        if (trace) {
            _VstTickTime now;
            _tickTime(&now);
            trace("Waiting for new command (last proc time = %d ms)...\n",
                  _elapsedMs(&__quorvstTickTime, &now));
        }
    }
    if (exitRequested) {
        // Under the lock all the same, so a notification from a plug-in thread stays whole.
        quorvstBeginBlockIO();
        quorvstSendCommand(stream, _OK);
        quorvstEndBlockIO();
        _trace(trace, "Exit command exucuted!\n");
    }
    _trace(trace, "Closing IO Device\n");
    quorvstCloseIO(stream);
    return 1;
}
