// quorvst-process: renders an audio file through a chain of plug-ins, each served by its own
// quorvst64/quorvst32 --fxinstance process. This header is what the program's files share:
// the settings from the command line, the exit statuses, and the pieces each file provides.
#pragma once

#include <sndfile.h>
#include <sys/types.h>

#include <atomic>
#include <mutex>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace qp {

/// Exit statuses (the table of --help and the README).
enum Status {
    STATUS_OK = 0,       ///< the output was written (also --help, --list)
    STATUS_INTERNAL = 1, ///< the system refused a thread, pipe or process
    STATUS_USAGE = 2,    ///< bad command line
    STATUS_INPUT = 3,    ///< the input cannot be read
    STATUS_OUTPUT = 4,   ///< the output cannot be written
    STATUS_PLUGIN = 5,   ///< a plug-in cannot be served
    STATUS_SETTING = 6,  ///< a parameter or program the plug-in does not take
    STATUS_DIED = 7,     ///< a plug-in's process died or failed a block while processing
    STATUS_TIMEOUT = 8,  ///< a plug-in did not answer within the time-out
    STATUS_NO_AUDIO = 9, ///< an instrument, or a plug-in without audio inputs or outputs
};

/// An error that ends the run: its status and its one-line message (without the prefix).
struct Failure : std::runtime_error {
    Failure(int status, const std::string& message) : std::runtime_error(message), status(status) {}
    int status; ///< exit status
};

/// One --param (or --text) as given on the command line.
struct ParamSetting {
    std::string option;   ///< "--param" or "--text", for messages
    std::string argument; ///< the option's whole value, for messages
    std::string key;      ///< index or name
    bool byIndex = false; ///< key is a number
    int index = -1;       ///< the index (after name lookup for names)
    bool isText = false;  ///< goes through the string-parameter command
    float value = 0;      ///< normalised value when not text
    std::string text;     ///< the text when isText
};

/// One --plugin and the settings that follow it.
struct PluginSetting {
    std::string path;                 ///< plug-in file or bundle
    std::vector<ParamSetting> params; ///< applied in order, after the program
    int program = -1;                 ///< --program, or -1
    std::vector<int> channels;        ///< --channels: processed, from 0, in order; empty: all
    std::vector<int> sidechain;       ///< --sidechain: fed to the sidechain inputs; empty: copies
};

/// Everything the command line says.
struct Settings {
    std::vector<PluginSetting> plugins; ///< the chain, in order
    std::string input, output;          ///< files
    std::string list;                   ///< --list PATH
    PluginSetting listed;               ///< --channels and --sidechain given with --list
    std::string bits;                   ///< "", "16", "24", "32" or "float"
    double tail = 10;                   ///< seconds of tail at most
    bool compensate = true;             ///< latency compensation
    int block = 4096;                   ///< frames per audio block
    double timeout = 10;                ///< seconds a plug-in may take for one answer
    bool quiet = false;                 ///< no progress
    bool help = false;                  ///< --help
};

// options.cpp
/// Parses argv; throws Failure(STATUS_USAGE) naming the bad argument.
Settings parseOptions(int argc, char** argv);
/// The --help text.
const char* helpText();

// plugins.cpp
/// How to start the serve action for one plug-in.
struct Launcher {
    int bits = 64;                   ///< word size of the plug-in
    std::vector<std::string> prefix; ///< [qemu-i386] quorvstNN
};
/// The launcher for the plug-in at path; throws Failure(STATUS_PLUGIN) with the reason.
Launcher launcherFor(const std::string& path);
/// Names of parameters and programs, and the channel counts, from the plug-in's description
/// document.
struct PluginNames {
    std::vector<std::string> params;   ///< by index
    std::vector<std::string> labels;   ///< units, by index
    std::vector<std::string> programs; ///< by index
    bool hasIo = false;                ///< the three values below were in the document
    int inputs = 0, outputs = 0;       ///< numInputs, numOutputs
    int flags = 0;                     ///< the effect's flags (effFlagsIsSynth and others)
};
/// Runs the describe action on the plug-in (time limit in seconds); throws Failure. Without
/// `names` only the document's head is read (channel counts and flags): the action is ended
/// there, before it selects every program and probes every parameter.
PluginNames describePlugin(const Launcher& launcher, const std::string& path, double seconds,
                           const std::string& who, bool names = true);
/// Resolves named parameters of one plug-in to indexes; throws Failure(STATUS_SETTING).
void resolveNames(PluginSetting* plugin, const PluginNames& names, const std::string& who);

// service.cpp
/// One serve-action process and its pipes, with a time-out for the answer being awaited.
class Service {
  public:
    Service(std::string who, std::string path, Launcher launcher, double timeout);
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    /// Starts the process; throws Failure.
    void start();
    /// Sends one request (all its bytes in one write) and reads the answer code: true for
    /// "OK  ", false for "FAIL"; throws Failure when the process is gone or breaks the protocol.
    /// The values of an "OK  " answer follow with the read functions.
    bool request(const std::string& bytes);
    /// Read answer values after "OK  "; throw Failure like request.
    int32_t readInt();
    std::string readString();
    /// Reads a float vector answer of exactly count values into values.
    void readVector(float* values, int32_t count);
    /// Writes raw request bytes / reads an answer code (past any "CDAT") / reads raw answer
    /// bytes; false on failure. The caller arms and disarms the time-out around its wait.
    bool writeRaw(const void* data, size_t size);
    bool answerCode(uint32_t* code);
    bool readRaw(void* data, size_t size);
    /// Says "exit" and waits for the process (bounded by the deadline); its exit status.
    int finish();
    /// Kills the process (SIGKILL) if it runs; safe from any thread until it is reaped.
    void kill();
    /// Reaps the process after kill() or after it died; describes how it ended.
    std::string reap();
    /// The failure to report for a broken exchange: status and message.
    Failure broken(const std::string& what);

    void arm();    ///< one more wait for an answer (the clock starts with the first)
    void disarm(); ///< one answer came: the clock starts again
    /// Called by the watchdog: kills the process when an answer is awaited and none came
    /// for the time-out.
    void check(long long nowMs);

    const std::string& who() const { return who_; }

  private:
    std::string who_, path_;
    Launcher launcher_;
    long long timeoutMs_;
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    bool reaped_ = false;
    int waitStatus_ = 0;
    std::atomic<int> busy_{0};
    std::atomic<long long> progress_{0};
    std::mutex brokenLock_;
    std::atomic<bool> timedOut_{false};
};

/// What an exit status of quorvst64/quorvst32 says about a plug-in it refused, or null.
const char* refusalText(int status);
/// Appends a little-endian int32 / float32 / string to request bytes.
void put(std::string* bytes, int32_t value);
void putFloat(std::string* bytes, float value);
void putString(std::string* bytes, const std::string& text);
/// Monotonic milliseconds.
long long nowMs();

/// Registers a process id the signal handler kills on SIGINT/SIGTERM/SIGHUP (0 removes).
void trackChild(pid_t pid, bool add);
/// Registers the temporary output the signal handler removes ("" for none).
void trackTemporary(const std::string& path);
/// Installs the handlers for SIGINT, SIGTERM and SIGHUP.
void installSignalHandlers();
/// Stops the thread that enforces the services' deadlines (before they are reaped).
void stopWatchdog();

// audio.cpp
/// The input file opened for reading.
struct Input {
    SNDFILE* file = nullptr; ///< libsndfile handle
    SF_INFO info{};          ///< rate, channels, frames, format
};
/// Opens the input; throws Failure(STATUS_INPUT).
Input openInput(const std::string& path);
/// The output format (major | sub) for path and --bits given the input's format; throws
/// Failure(STATUS_USAGE) when the type is unknown or cannot hold the sample format.
int outputFormat(const std::string& path, const std::string& bits, const SF_INFO& input);
/// The output being written to a temporary file beside its target.
struct Output {
    std::string target, temporary; ///< final and temporary names
    SNDFILE* file = nullptr;       ///< open on the temporary file
};
/// Fails early (STATUS_OUTPUT) when the output's folder cannot take a new file.
void checkOutputFolder(const std::string& path);
/// Creates the temporary output; throws Failure(STATUS_OUTPUT).
Output createOutput(const std::string& path, int format, int rate, int channels);
/// Closes and renames the output into place; throws Failure(STATUS_OUTPUT).
void commitOutput(Output* output);
/// Closes and removes the temporary output (any failure path).
void discardOutput(Output* output);

// chain.cpp
/// What the chain run needs besides the services.
struct ChainRun {
    Input* input;         ///< the source (read from its start)
    Output* output;       ///< the destination
    int channels, rate;   ///< of both files
    int block;            ///< frames per block
    int chunk;            ///< blocks handed between threads at once
    long long delay;      ///< frames to drop at the start (0 without compensation)
    long long tailFrames; ///< most frames after the input's length
    bool progress;        ///< progress on standard error
};
/// Runs the audio through the started and configured services; throws Failure.
void runChain(const ChainRun& run, std::vector<Service*>& services);

} // namespace qp
