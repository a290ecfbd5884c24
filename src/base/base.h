// Ground floor: the result codes, the trace bits and printers, and the process-wide plug-in
// id. Every other folder may include this; it includes nothing of the project.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

/// Result codes; the first non-zero one becomes the exit status.
enum {
    RESULT_OK = 0,                      ///< success
    RESULT_INVALID_PLUGIN_FILENAME = 2, ///< no plug-in path given
    RESULT_SETTING_OUT_OF_RANGE = 2,    ///< run: channel count, run or check: sample rate refused
    RESULT_PLUGIN_FILE_NOT_FOUND = 3,   ///< path does not exist
    RESULT_ERROR_LOADING_PLUGIN = 4,    ///< module cannot be loaded or has no entry point
    RESULT_INVALID_PLUGIN = 5,          ///< no effect, or effect refused
    RESULT_WRONG_PARAM_NUMBER = 6,      ///< run: parameter text short or not a number
    RESULT_UNSUPPORTED_PLUGIN = 7,      ///< cannot process replacing, or a synth
    RESULT_HANDLE_ACTION = 8,           ///< -e on a non-shell plug-in
    RESULT_OUTPUT_FAILED = 9,           ///< run: standard output refuses the processed audio
    RESULT_OUT_OF_MEMORY = 10,          ///< run or check: the engine's buffers cannot be allocated
    RESULT_INPUT_FAILED = 11,           ///< run: standard input cannot be read (not its end)
    RESULT_PARENT_GONE = 13,            ///< serve: the parent process has gone
    RESULT_FXINSTANCE_FAILED = 14,      ///< instance or service loop failed to start
    RESULT_INCORRECT_MAGIC_NUMBER = 15, ///< magic is not "VstP"
    RESULT_TOO_MANY_PARAMETERS = 16,    ///< check: more than 16384 parameters
    RESULT_SHELL_PLUGIN = 18,           ///< run or -e on a shell plug-in
};

/// Trace mask bits of QUORVST_TraceLevel.
enum {
    TRACE_CHECK = 0x01,           ///< check progress
    TRACE_EXIT = 0x02,            ///< exit line of main
    TRACE_RUN = 0x04,             ///< run action progress
    TRACE_HOST_CALLBACK = 0x08,   ///< front-end host callback notes
    TRACE_ENGINE = 0x10,          ///< block engine start and stop
    TRACE_LOADING = 0x20,         ///< loading, opening, unloading
    TRACE_SERVICE = 0x40,         ///< service start and end
    TRACE_SERVICE_VERBOSE = 0x80, ///< service per-command lines
    TRACE_LOADER_REASON = 0x100,  ///< why a module failed to load (dlerror text)
};

/// Global trace mask, set by -T.
extern int32_t QUORVST_TraceLevel;
/// Plug-in id answered to audioMasterCurrentId, set by -I/--id and by instance creation.
extern int32_t QUORVST_CurrentPluginId;

/// Completes a trace line with "OK" or "FAIL" and a reason when mask is traced; returns code.
int QUORVST_PrintResult(FILE* stream, int32_t mask, int code);
/// Writes the name line of a host-callback opcode to standard error.
void printCallbackOpCode(int32_t opcode);
/// Writes a trace fragment to standard error when mask is traced.
void QUORVST_Trace(int32_t mask, const char* format, ...) __attribute__((format(printf, 2, 3)));

/// Formatted output in the "C" locale, whatever locale a plug-in chose for the process: our
/// numbers always carry a decimal point. The plug-in's own formatting keeps its locale.
int QUORVST_PrintC(FILE* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));
/// QUORVST_PrintC with an argument list.
int QUORVST_VPrintC(FILE* stream, const char* format, va_list args);
/// Formatted input from text in the "C" locale (see QUORVST_PrintC).
int QUORVST_ScanC(const char* text, const char* format, ...) __attribute__((format(scanf, 2, 3)));

/// Zero-filled allocation of count items of size bytes, or null. The engines and the effect
/// instance allocate through here, so a test can make an allocation fail.
void* QUORVST_Allocate(size_t count, size_t size);
/// Test seam: when set, QUORVST_Allocate returns its answer instead of calloc's.
extern void* (*QUORVST_AllocationHook)(size_t count, size_t size);
