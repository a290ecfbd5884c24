// Program entry: options into settings, then load, open, act, unload, exit.
#include "base/base.h"
#include "describe/describe.h"
#include "offline/offline.h"
#include "plugin/plugin.h"
#include "service/service.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

enum {
    ACTION_RUN = 0,
    ACTION_INFO = 1,
    ACTION_CHECK = 2,
    ACTION_HANDLE = 3,
    ACTION_FXINSTANCE = 4,
};

static int32_t __Action = ACTION_RUN;
static const char* __PluginFilename = nullptr;
static const char* __ParamValuesString = nullptr;
static int32_t __ProgramIndex = -1;
static void* __Handle = nullptr;
// The process id our own tools name as the starter of a service; 0 when not given.
static long __StarterProcessId = 0;
// -s, -n and -f as given; checked and handed to the run and check actions.
static QuorvstRunSettings __RunSettings = {44100, 2, 1};

static void _showHelp(FILE* stream) {
    fprintf(stream, "Use: quorvst [options] plugin_filename\n");
    fprintf(stream, "     Options:\n");
    fprintf(stream, "     -I,--id:       Set plugin id (default:0)\n");
    fprintf(stream, "     -h,--help:     Show this help\n");
    fprintf(stream, "     -i,--info:     Display VST plugin Info.\n");
    fprintf(stream, "     -c,--check:    Check Plugin.\n");
    fprintf(stream, "     -r,--run:      Process Audio (stdin --> stdout)\n");
    fprintf(stream, "     -T level:\t\tSet trace level ([0] to FF)\n");
    fprintf(stream, "     -s samplerate: Define audio sample rate (default: 44100hz)\n");
    fprintf(stream, "     -n nchannels:  Define audio num channels (default: 2 ch)\n");
    fprintf(stream, "     -f format:     Define audio format (1=float(default)/2=short)\n");
    fprintf(stream, "     -p params:     Set parameters (ex: \"0 0.3 0.1..\")\n");
    fprintf(stream, "     -P program:    Set program\n");
}

// Decimal integer, leniently: white space, sign, digits up to the first other character.
static int32_t _readInteger(const char* text) {
    long long value = strtoll(text, nullptr, 10);
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return (int32_t)value;
}

// A real number truncated toward zero; out-of-range and non-numbers saturate or give 0.
static int32_t _readRealTruncated(const char* text) {
    double value = strtod(text, nullptr);
    if (std::isnan(value))
        return 0;
    if (value >= (double)INT_MAX)
        return INT_MAX;
    if (value <= (double)INT_MIN)
        return INT_MIN;
    return (int32_t)value;
}

static void _applyShortOption(char letter, const char* value) {
    switch (letter) {
    case 'I':
        QUORVST_CurrentPluginId = _readInteger(value);
        break;
    case 'P':
        __ProgramIndex = _readInteger(value);
        break;
    case 'T':
        QUORVST_TraceLevel = _readInteger(value);
        break;
    case 'e':
        if (sscanf(value, "%p", &__Handle) != 1)
            __Handle = nullptr;
        __Action = ACTION_HANDLE;
        break;
    case 'f':
        __RunSettings.format = _readInteger(value);
        break;
    case 'n':
        __RunSettings.channels = _readRealTruncated(value);
        break;
    case 'p':
        __ParamValuesString = value;
        break;
    case 's':
        __RunSettings.sampleRate = _readRealTruncated(value);
        break;
    }
}

static bool _isValueOption(char letter) {
    return letter && strchr("IPTefnps", letter) != nullptr;
}

// Returns the index of the last argument consumed.
static int _parseArgument(int argc, char** argv, int i) {
    const char* arg = argv[i];
    if (arg[0] != '-') {
        __PluginFilename = arg;
        return i;
    }
    if (arg[1] == '-') {
        const char* name = arg + 2;
        if (strcmp(name, "help") == 0) {
            _showHelp(stdout);
            exit(0);
        } else if (strcmp(name, "info") == 0) {
            __Action = ACTION_INFO;
        } else if (strcmp(name, "run") == 0) {
            __Action = ACTION_RUN;
        } else if (strcmp(name, "check") == 0) {
            __Action = ACTION_CHECK;
        } else if (strcmp(name, "true") == 0) {
            exit(1);
        } else if (strcmp(name, "false") == 0) {
            exit(0);
        } else if (strcmp(name, "id") == 0) {
            if (i + 1 < argc)
                QUORVST_CurrentPluginId = _readInteger(argv[++i]);
        } else if (strcmp(name, "parent-pid") == 0) {
            if (i + 1 < argc)
                __StarterProcessId = _readInteger(argv[++i]);
        } else if (strcmp(name, "fxinstance") == 0) {
            __Action = ACTION_FXINSTANCE;
        } else if (strcmp(name, "version") == 0) {
            printf("UNDEFINED\n");
        }
        return i;
    }
    char letter = arg[1];
    if (_isValueOption(letter)) {
        // A value option without a value (the last argument) is ignored.
        if (arg[2] != 0)
            _applyShortOption(letter, arg + 2);
        else if (i + 1 < argc)
            _applyShortOption(letter, argv[++i]);
        return i;
    }
    switch (letter) {
    case 'c':
        __Action = ACTION_CHECK;
        break;
    case 'h':
        _showHelp(stdout);
        exit(0);
    case 'i':
        __Action = ACTION_INFO;
        break;
    case 'r':
        __Action = ACTION_RUN;
        break;
    default:
        fprintf(stderr, "Ignoring arg %s!", arg);
        break;
    }
    return i;
}

// Sets parameter j to the j-th number of the text; 6 when the text runs short.
static int _applyParameterText(AEffect* effect, const char* text) {
    const char* scan = text;
    for (int32_t j = 0; j < effect->numParams; ++j) {
        if (*scan == 0)
            return RESULT_WRONG_PARAM_NUMBER;
        float value;
        int used = 0;
        if (QUORVST_ScanC(scan, "%f%n", &value, &used) != 1)
            return RESULT_WRONG_PARAM_NUMBER;
        // The next number starts at the space after this one, never at the same place again.
        const char* space = strchr(scan + used, ' ');
        scan = space ? space : scan + strlen(scan);
        effect->setParameter(effect, j, value);
    }
    return RESULT_OK;
}

static int _runAction(AEffect* effect, int32_t category) {
    if (category == kPlugCategShell)
        return RESULT_SHELL_PLUGIN;
    if (__ParamValuesString) {
        int applied = _applyParameterText(effect, __ParamValuesString);
        if (applied != RESULT_OK)
            return applied;
    } else if (__ProgramIndex >= 0) {
        effect->dispatcher(effect, effSetProgram, 0, __ProgramIndex, nullptr, 0.0f);
    }
    int result = QUORVST_CheckEffect(effect, QUORVST_EFFECT_PROCESSING);
    if (result != RESULT_OK)
        return QUORVST_PrintResult(stderr, TRACE_RUN, result);
    return QUORVST_RunPlugin(effect, &__RunSettings);
}

static int _act(AEffect* effect, int32_t category) {
    switch (__Action) {
    case ACTION_INFO:
        if (category == kPlugCategShell)
            return QUORVST_CreateShellXML(effect, stdout, __PluginFilename);
        return QUORVST_CreateEffectXML(effect, stdout, __PluginFilename);
    case ACTION_CHECK:
        return category == kPlugCategShell ? RESULT_OK
                                           : QUORVST_CheckPlugin(effect, __RunSettings.sampleRate);
    case ACTION_HANDLE:
        return category == kPlugCategShell ? RESULT_SHELL_PLUGIN : RESULT_HANDLE_ACTION;
    default:
        return _runAction(effect, category);
    }
}

static int _run() {
    if (__RunSettings.format != 1 && __RunSettings.format != 2)
        __RunSettings.format = 1;
    if (!__PluginFilename) {
        _showHelp(stderr);
        return RESULT_INVALID_PLUGIN_FILENAME;
    }
    int result = RESULT_OK;
    if (__Action == ACTION_RUN || __Action == ACTION_CHECK)
        result = QUORVST_CheckRunSettings(&__RunSettings, __Action == ACTION_RUN);
    if (result != RESULT_OK)
        return result;
    // A starter gone before this process began left it with an adoptive parent that would
    // not end the service; only a starter named by its id can tell.
    if (__Action == ACTION_FXINSTANCE && __StarterProcessId > 0 &&
        !quorvstRecordStarter(__StarterProcessId))
        return RESULT_PARENT_GONE;
    VstPluginMainProc entry = nullptr;
    result = QUORVST_LoadPlugin(__PluginFilename, &entry);
    if (result != RESULT_OK)
        return result;
    if (__Action == ACTION_FXINSTANCE)
        return quorvstExecuteFxInstance(entry);
    AEffect* effect = nullptr;
    int32_t category = 0;
    result = QUORVST_OpenPlugin(entry, &effect, &category);
    if (result != RESULT_OK)
        return result;
    result = _act(effect, category);
    if (result != RESULT_OK)
        return result;
    return QUORVST_UnloadPlugin(effect);
}

// A standard stream the caller closed keeps its number, held by /dev/null opened the other way
// round: our writes to standard output (reads from standard input) still fail as on a closed
// descriptor, and no file opened later (the plug-in's, or its settings) takes the number and
// receives a document or audio meant for the caller.
static void _holdClosedStandardStreams() {
    static const int modes[3] = {O_WRONLY, O_RDONLY, O_RDONLY};
    for (int fd = 0; fd < 3; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        int held = open("/dev/null", modes[fd]);
        if (held >= 0 && held != fd)
            close(held);
    }
}

int main(int argc, char** argv) {
    quorvstRecordParent();
    _holdClosedStandardStreams();
    for (int i = 1; i < argc; ++i)
        i = _parseArgument(argc, argv, i);
    int result = _run();
    QUORVST_Trace(TRACE_EXIT, "Exiting with code %d! \n", result);
    if (result != RESULT_OK) {
        // The plug-in is still open and may run threads of its own. Running the libraries'
        // exit handlers now would tear down code those threads still execute (some plug-ins
        // unload their core library from a destructor), so the process ends without them.
        fflush(stdout);
        fflush(stderr);
        _exit(result);
    }
    return result;
}
