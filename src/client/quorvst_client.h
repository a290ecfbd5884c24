/* Protocol client library: starts a quorvst64/quorvst32 --fxinstance service for one plug-in
 * and speaks its command protocol, for a program (an audio editor) that drives the plug-in
 * itself: raw requests and answers, the common commands as calls, and the commands in their
 * text form. A C interface: an opaque handle, int statuses, no exceptions across it. Strings
 * and bytes it hands out stay valid until the next call on the same handle; a handle is used
 * by one thread at a time. It installs no signal handler and changes no process-wide setting
 * (a write to a service that has ended fails instead of raising SIGPIPE). */
#ifndef QUORVST_CLIENT_H
#define QUORVST_CLIENT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Statuses of every call. */
enum {
    QUORVST_CLIENT_OK = 0,    /* done; the service answered "OK  " */
    QUORVST_CLIENT_FAIL = 1,  /* the service answered "FAIL" */
    QUORVST_CLIENT_USAGE = 2, /* a bad argument, a call out of order, a text that is no command */
    QUORVST_CLIENT_PLUGIN =
        3, /* the plug-in cannot be served (no file, no serving program, refused) */
    QUORVST_CLIENT_START = 4,   /* the serving program or a pipe to it cannot be started */
    QUORVST_CLIENT_DIED = 5,    /* the service ended or broke the protocol */
    QUORVST_CLIENT_TIMEOUT = 6, /* the service took longer than the time-out (it was killed) */
    QUORVST_CLIENT_INTERNAL = 7 /* memory was short */
};

/* A short text for a status ("the service ended or broke the protocol"). */
const char* quorvstClientStatusText(int status);

typedef struct QuorvstClient QuorvstClient;

/* Called for every "CDAT" notification (an editor's resize request) met before an answer. */
typedef void (*QuorvstClientNotify)(void* data, int32_t type, int32_t width, int32_t height);

/* One MIDI message of a block: its frame in the block and its bytes. */
typedef struct QuorvstClientEvent {
    int32_t offset;
    int32_t size;
    const unsigned char* bytes;
} QuorvstClientEvent;

/* A new handle without a service; null only when memory is short. */
QuorvstClient* quorvstClientNew(void);
/* Kills and reaps a service still running (call quorvstClientFinish first for an orderly
 * end) and frees the handle. */
void quorvstClientDelete(QuorvstClient* client);

/* The one-line description of the last failure ("" after success). */
const char* quorvstClientError(const QuorvstClient* client);

/* Settings before quorvstClientStart. The command that serves instead of the one chosen by
 * the plug-in's word size ([qemu-i386] quorvstNN next to this program or on PATH); count 0
 * chooses again. */
int quorvstClientSetServer(QuorvstClient* client, const char* const* argv, int count);
/* An option of the serving program before --fxinstance ("-T", "1"; "--id", "1234"). */
int quorvstClientAddOption(QuorvstClient* client, const char* option);
/* An environment entry "NAME=value" for the service, beside the inherited ones. */
int quorvstClientAddEnvironment(QuorvstClient* client, const char* entry);
/* Whether the service is told this process is its starter ("--parent-pid" and this
 * process's id; it then ends when this process is gone) [1]. */
int quorvstClientSetStarter(QuorvstClient* client, int on);
/* Longest wait in seconds for each read or write of the service to make progress; one that
 * waits longer kills it (QUORVST_CLIENT_TIMEOUT) [0: no limit]. May change at any time. */
int quorvstClientSetTimeout(QuorvstClient* client, double seconds);
/* The observer of "CDAT" notifications (null: none; they are counted all the same). */
void quorvstClientSetNotify(QuorvstClient* client, QuorvstClientNotify notify, void* data);

/* Starts the service for the plug-in (file or bundle). A plug-in the service refuses to
 * load shows at the first exchange (QUORVST_CLIENT_PLUGIN). */
int quorvstClientStart(QuorvstClient* client, const char* plugin);
/* The service's process id, or -1; the plug-in's word size (32, 64), 0 when not known. */
int quorvstClientPid(const QuorvstClient* client);
int quorvstClientBits(const QuorvstClient* client);
/* "CDAT" notifications met so far. */
int quorvstClientNotifications(const QuorvstClient* client);
/* Ends the service: "exit", then its input closed and the process reaped. Its exit status
 * (-1 when a signal ended it) and the signal (0 if none) go where non-null. */
int quorvstClientFinish(QuorvstClient* client, int* exitStatus, int* signal);

/* Raw exchange: whole bytes to and from the service, and the next answer code (the four
 * bytes "OK  " or "FAIL" as a little-endian number) after any "CDAT" notifications. */
int quorvstClientWrite(QuorvstClient* client, const void* data, size_t size);
int quorvstClientRead(QuorvstClient* client, void* data, size_t size);
int quorvstClientAnswer(QuorvstClient* client, uint32_t* code);

/* Text form: the request bytes of a command given as text ("set 0 0.5", "aud 2 512"); and a
 * command performed, its answer described as text ("OK 0.5", "OK \"-6.0 dB\"", "FAIL"). */
int quorvstClientRequest(QuorvstClient* client, const char* text, const void** bytes, size_t* size);
int quorvstClientPerform(QuorvstClient* client, const char* text, const char** answer);

/* The commands. "chck", "npar", "dlay". */
int quorvstClientCheck(QuorvstClient* client);
int quorvstClientParameterCount(QuorvstClient* client, int* count);
int quorvstClientDelay(QuorvstClient* client, int* frames);
/* Parameters: "get ", "gets" (count values, at most capacity copied: more is USAGE), "set ",
 * "sets", "dspl" (the current value's text), "dspv" (a value's text), "ssp " (a value from
 * a text), and from "pinf" the name and the label. */
int quorvstClientGetParameter(QuorvstClient* client, int index, float* value);
int quorvstClientGetParameters(QuorvstClient* client, float* values, int capacity, int* count);
int quorvstClientSetParameter(QuorvstClient* client, int index, float value);
int quorvstClientSetParameters(QuorvstClient* client, const float* values, int count);
int quorvstClientParameterDisplay(QuorvstClient* client, int index, const char** text);
int quorvstClientParameterDisplayOf(QuorvstClient* client, int index, float value,
                                    const char** text);
int quorvstClientSetParameterText(QuorvstClient* client, int index, const char* text);
int quorvstClientParameterName(QuorvstClient* client, int index, const char** name);
int quorvstClientParameterLabel(QuorvstClient* client, int index, const char** label);
/* Programs: "nprg", "sprg", "gprg", "prgn" (the current program's name). */
int quorvstClientProgramCount(QuorvstClient* client, int* count);
int quorvstClientSetProgram(QuorvstClient* client, int program);
int quorvstClientCurrentProgram(QuorvstClient* client, int* program);
int quorvstClientProgramName(QuorvstClient* client, const char** name);
/* The engine: "byps", "ateg", "dteg", "steg", "speg". */
int quorvstClientSetBypass(QuorvstClient* client, int on);
int quorvstClientActivate(QuorvstClient* client, int blockSize, int rate);
int quorvstClientDeactivate(QuorvstClient* client);
int quorvstClientStartEngine(QuorvstClient* client);
int quorvstClientStopEngine(QuorvstClient* client);
/* "aud ": frames frames of channels interleaved channels in; the answer's samples (output
 * channels x frames, interleaved) into output, at most capacity (more is USAGE), their
 * number in *count. "audm": the same with MIDI events delivered before the block (no
 * event list at all: "aud "). */
int quorvstClientProcess(QuorvstClient* client, const float* input, int channels, int frames,
                         float* output, int capacity, int* count);
int quorvstClientProcessEvents(QuorvstClient* client, const QuorvstClientEvent* events,
                               int eventCount, const float* input, int channels, int frames,
                               float* output, int capacity, int* count);
/* The editor: "canE" (OK or FAIL), "edtS", "edtO" (a window handle), "edtI", "edtC". */
int quorvstClientEditorSupported(QuorvstClient* client);
int quorvstClientEditorSize(QuorvstClient* client, int* width, int* height);
int quorvstClientEditorOpen(QuorvstClient* client, uint64_t window);
int quorvstClientEditorIdle(QuorvstClient* client);
int quorvstClientEditorClose(QuorvstClient* client);
/* The plug-in's chunk, form 0 bank or 1 program: "gchk", "schk". */
int quorvstClientGetChunk(QuorvstClient* client, int form, const void** data, size_t* size);
int quorvstClientSetChunk(QuorvstClient* client, int form, const void* data, size_t size);
/* "trns": tempo, time signature and whether the transport plays. */
int quorvstClientSetTransport(QuorvstClient* client, float bpm, int numerator, int denominator,
                              int playing);

#ifdef __cplusplus
}
#endif

#endif
