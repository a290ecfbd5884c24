// Protocol client: starts a service process and speaks the command protocol to it, either
// with raw values or with commands in a plain text form ("get 0", "set 0 0.5", "aud 2 512"),
// and the one helper that starts child processes with pipes to their standard streams.
// Used by quorvst-remote, the benchmarks and the tests; never linked into the served program.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

/// Standard streams of a started child that get a pipe to this process (bits).
enum {
    QUORVST_PIPE_INPUT = 1,  ///< the child's standard input
    QUORVST_PIPE_OUTPUT = 2, ///< its standard output
    QUORVST_PIPE_ERROR = 4,  ///< its standard error
};

/// A started child and this process's ends of the pipes to it (-1 where none was asked).
struct QuorvstChild {
    pid_t pid = -1;  ///< the child process
    int input = -1;  ///< writes to its standard input
    int output = -1; ///< reads its standard output
    int error = -1;  ///< reads its standard error
};

/// Starts argv[0] with argv and the inherited environment plus env entries "NAME=value",
/// piping the streams in `pipes`. No process-wide setting changes: writes to a child that
/// ended fail through quorvstRemoteWrite instead of raising SIGPIPE. argv[0] is looked up as
/// a shell does: a name with a slash as it is, else in the folders of PATH. 1 on success; 0
/// with errno set when no pipe or process was had or the program could not be started
/// (ENOENT: not found; EACCES, ENOEXEC and others: found but not run), the child reaped.
int quorvstSpawn(QuorvstChild* child, const std::vector<std::string>& argv,
                 const std::vector<std::string>& env, int pipes);
/// Whether the kernel runs the program itself, not only through an emulator: 1 when it
/// started with --false and exited with 0 (an exec the kernel refuses ends the child with 127).
int quorvstRunsNatively(const std::string& program);
/// The executable file `name`: next to this process's program first (when besideUs), then in
/// the folders of PATH; "" when absent.
std::string quorvstFindProgram(const std::string& name, bool besideUs);
/// 32 or 64: the ELF class of the plug-in's binary (a bundle's by the loader's rules); 0 with
/// the reason in *why ("PATH: No such file or directory", "FILE: not an ELF shared object").
int quorvstPluginBits(const std::string& path, std::string* why);
/// The command that serves plug-ins of that word size: [qemu-i386] quorvstNN, the program next
/// to this process's program or on PATH, the emulator where the kernel cannot run it. Looked
/// up once per word size; empty with the reason in *why.
std::vector<std::string> quorvstServingCommand(int bits, std::string* why);
/// What an exit status of quorvst64/quorvst32 says about a plug-in it refused, or null.
const char* quorvstRefusalText(int status);
/// Starts a copy of this process that closes every descriptor but its piped standard
/// streams, runs body(data) and exits with its result. 1 on success.
int quorvstSpawnFunction(QuorvstChild* child, int (*body)(void* data), void* data, int pipes);

/// Called for every "CDAT" notification met while an answer is awaited.
typedef void (*quorvstNotifyProc)(void* data, int32_t type, int32_t width, int32_t height);

/// One running service and the pipes to it.
struct QuorvstRemote {
    pid_t pid = -1;                       ///< the service process
    int toService = -1;                   ///< its standard input
    int fromService = -1;                 ///< its standard output
    int notifications = 0;                ///< "CDAT" messages met so far
    quorvstNotifyProc onNotify = nullptr; ///< optional notification observer
    void* notifyData = nullptr;           ///< handed to onNotify
    int waitStatus = 0;                   ///< the service's wait status once finished
    /// Longest wait in milliseconds for each read or write to make progress, 0 for none; one
    /// that waits longer fails with errno ETIMEDOUT.
    int timeoutMs = 0;
};

/// The option that names this process as the starter of a service, "--parent-pid" and this
/// process's id: the service then ends with 13 when this process is gone, also when it was
/// gone before the service began.
std::vector<std::string> quorvstStarterOption();

/// Starts argv as quorvstSpawn does (errno tells why not); env entries "NAME=value" are
/// added. A serve command line gets quorvstStarterOption() in front of its "--fxinstance"
/// unless starter is 0. 1 on success.
int quorvstRemoteStart(QuorvstRemote* remote, const std::vector<std::string>& argv,
                       const std::vector<std::string>& env = {}, int starter = 1);
/// Writes all bytes to the service; 1 on success. SIGPIPE is blocked in the calling thread
/// for the write, and one it raised is consumed, so a service that ended only fails it.
int quorvstRemoteWrite(QuorvstRemote* remote, const void* data, size_t size);
/// Reads exactly size bytes from the service; 1 on success, 0 at end or error.
int quorvstRemoteRead(QuorvstRemote* remote, void* data, size_t size);
/// Reads the next answer code, consuming any "CDAT" notifications before it; 1 on success.
int quorvstRemoteAnswer(QuorvstRemote* remote, uint32_t* code);
/// Closes the service's input, waits for it and returns its exit status (-1 if killed; the
/// whole wait status is kept in waitStatus).
int quorvstRemoteFinish(QuorvstRemote* remote);

/// Generates an interleaved test block: a sine per channel, phase-shifted by channel.
std::vector<float> quorvstRemoteTestBlock(int channels, int frames);

/// Encodes one command given as text into its request bytes: 1, or 0 with the reason in *why
/// when the text is not a command.
int quorvstRemoteRequest(const std::string& text, std::string* bytes, std::string* why);
/// Performs one command given as text and describes its answer as text in *answer
/// ("OK 0.5", "OK \"-6.0 dB\"", "FAIL"). 1 for "OK", 0 for "FAIL", -1 when the text is not
/// a command (nothing sent), -2 when the service is gone or its answer is broken (*answer
/// then tells why). With values non-null, a vector answer ("gets", "aud") is stored there;
/// with bytes non-null, a bytes answer ("gchk"). The extension rows' text forms:
/// "audm CHANNELS FRAMES OFFSET:HEX..." (events as hex bytes, "0:903c64"), "audb BLOCKS
/// CHANNELS FRAMES OFFSET:HEX..." (offsets from the first block's start), "schk FORM FILE"
/// (the file's bytes), "gchk FORM [FILE]" (the chunk saved to FILE), "pinf I",
/// "trns BPM NUMERATOR DENOMINATOR PLAYING".
int quorvstRemoteCommand(QuorvstRemote* remote, const std::string& text, std::string* answer,
                         std::vector<float>* values = nullptr, std::string* bytes = nullptr);
