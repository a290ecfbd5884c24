// Inside the render library: the failure that ends a run, the launcher that finds the
// serving program, one service process, and the pipelined chain. Not part of its interface.
#pragma once

#include "render/render.h"

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace render {

enum Status {
    STATUS_OK = QUORVST_RENDER_OK,
    STATUS_INTERNAL = QUORVST_RENDER_INTERNAL,
    STATUS_USAGE = QUORVST_RENDER_USAGE,
    STATUS_INPUT = QUORVST_RENDER_INPUT,
    STATUS_OUTPUT = QUORVST_RENDER_OUTPUT,
    STATUS_PLUGIN = QUORVST_RENDER_PLUGIN,
    STATUS_SETTING = QUORVST_RENDER_SETTING,
    STATUS_DIED = QUORVST_RENDER_DIED,
    STATUS_TIMEOUT = QUORVST_RENDER_TIMEOUT,
    STATUS_NO_AUDIO = QUORVST_RENDER_NO_AUDIO,
};

/// An error that ends the run: its status, its one-line message and the plug-in it came from.
struct Failure : std::runtime_error {
    Failure(int status, const std::string& message, int plugin = -1)
        : std::runtime_error(message), status(status), plugin(plugin) {}
    int status; ///< status of the call
    int plugin; ///< index in the chain, or -1
};

/// "1 program", "2 programs".
std::string counted(long long count, const char* noun);

// preset.cpp: preset files of VST 2 plug-ins, program files (.fxp) and bank files (.fxb),
// each of parameter values or of the plug-in's own chunk; big-endian records of our own
// reading (no packaged library reads them).
/// One program of a parameter bank, or the program of a program file.
struct PresetProgram {
    std::string name;          ///< up to 27 bytes
    std::vector<float> values; ///< one per parameter
};

/// The content of a preset file.
struct Preset {
    bool bank = false;                   ///< .fxb: every program; else .fxp: one
    bool chunk = false;                  ///< the plug-in's chunk instead of parameter values
    int32_t pluginId = 0;                ///< the plug-in's unique id (fxID)
    int32_t pluginVersion = 0;           ///< the plug-in's version (fxVersion)
    int32_t programCount = 0;            ///< a bank's programs (chunk banks say it too)
    int32_t currentProgram = 0;          ///< a version 2 bank's current program, else 0
    std::vector<PresetProgram> programs; ///< the program of an .fxp, the programs of a bank
    std::string data;                    ///< the chunk
};

/// Reads a preset file's bytes; false with the reason in *why (truncated, not a preset,
/// sizes that do not agree).
bool readPreset(const std::string& bytes, Preset* preset, std::string* why);
/// The bytes of a preset file (program name cut to 27 bytes, version 1 program records,
/// version 2 banks).
std::string writePreset(const Preset& preset);

// launcher.cpp
/// How to start the serve action for one plug-in.
struct Launcher {
    int bits = 64;                    ///< word size of the plug-in
    std::vector<std::string> prefix;  ///< [qemu-i386] quorvstNN
    std::vector<std::string> options; ///< after the program: the plug-in id
};
/// The launcher for the plug-in at path; throws Failure(STATUS_PLUGIN) with the reason.
Launcher launcherFor(const std::string& path);
/// Names of parameters and programs from the plug-in's description document.
struct PluginNames {
    std::vector<std::string> params;   ///< by index
    std::vector<std::string> labels;   ///< units, by index
    std::vector<std::string> programs; ///< by index
    bool hasIo = false;                ///< the three values below were in the document
    int inputs = 0, outputs = 0;       ///< numInputs, numOutputs
    int flags = 0;                     ///< the effect's flags (effFlagsIsSynth and others)
    std::string effect, vendor;        ///< effect name and vendor string
    bool instrument = false;           ///< a synthesizer (flag or category)
    int32_t uniqueId = 0;              ///< the plug-in's id, as preset files name it
    int32_t version = 0;               ///< the plug-in's version
};
/// Observer of started (true) and reaped (false) processes.
using ChildObserver = std::function<void(pid_t, bool)>;
/// Runs the describe action on the plug-in (time limit in seconds); throws Failure.
/// Without `names` only the document's head is read (channel counts and flags): the action is
/// ended there, before it selects every program and probes every parameter.
PluginNames describePlugin(const Launcher& launcher, const std::string& path, double seconds,
                           const std::string& who, const ChildObserver& observe, bool names = true);

// units.cpp: parameters by their full names and values in the plug-in's own units.
/// What the plug-in tells of one parameter ("pinf"), or the description document's cut
/// name and label where its service does not answer that.
struct ParameterInfo {
    std::string name;          ///< full name
    std::string label;         ///< unit label
    std::string display;       ///< display text of the current value
    std::string propertyLabel; ///< label of its properties, "" where it gives none
    int32_t flags = 0;         ///< kVstParameter... bits of its properties
    int32_t minInteger = 0, maxInteger = 0;
    int index = -1; ///< for messages
};
/// A number at the front of a text and the rest after it: "+3.0 dB", "-inf", "320ms",
/// "2,5 s" (a decimal comma where there is no point). False when the text starts otherwise.
struct UnitNumber {
    double value = 0;
    int decimals = 0; ///< digits after the decimal separator
    std::string unit; ///< what follows the number, trimmed
};
bool parseUnitNumber(const std::string& text, UnitNumber* number);
/// Index of the parameter called key: full names, then property labels, then the
/// description document's names; in each, exact before ignoring case. -1 for none; throws
/// Failure(STATUS_SETTING) for several.
int matchParameter(const std::vector<ParameterInfo>& infos, const std::vector<std::string>& names,
                   const std::string& key, const std::string& who);
/// The parameter's display text at a normalised value (it may stay at that value).
using DisplayAt = std::function<std::string(float)>;
/// The normalised value whose display text reads text: a word among the texts of the
/// parameter's range, a number (with its unit) within the display's precision, by bisection
/// where the display is monotonic. Throws Failure(STATUS_SETTING) naming what it reads.
float valueForText(const DisplayAt& display, const ParameterInfo& info, const std::string& text,
                   const std::string& who);

// service.cpp
/// One serve-action process and its pipes, with a time-out for the answer being awaited.
/// Its standard error is kept (the last 64 KiB) by a drain thread of the library.
class Service {
  public:
    Service(std::string who, std::string path, Launcher launcher, double timeout,
            ChildObserver observe);
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    /// Starts the process; throws Failure.
    void start();
    /// Sends one request (all its bytes in one write) and reads the answer code: true for
    /// "OK  ", false for "FAIL"; throws Failure when the process is gone or breaks the protocol.
    bool request(const std::string& bytes);
    /// Read answer values after "OK  "; throw Failure like request.
    int32_t readInt();
    std::string readString();
    /// Reads a bytes answer (int32 length, bytes) of at most limit bytes.
    std::string readBytes(int32_t limit);
    /// Reads a float vector answer of exactly count values into values.
    void readVector(float* values, int32_t count);
    /// Raw transfers; false on failure. The caller arms and disarms the time-out.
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
    /// Called by the watchdog: kills the process when an answer is overdue.
    void check(long long nowMs);

    const std::string& who() const { return who_; }
    /// Names the service anew in messages (before any request).
    void rename(std::string who) { who_ = std::move(who); }
    int bits() const { return launcher_.bits; }
    /// What the process wrote to standard error so far.
    std::string log() const;
    /// Adds a line of our own to the log (warnings about this service).
    void note(const std::string& line);

  private:
    std::string who_, path_;
    Launcher launcher_;
    long long timeoutMs_;
    ChildObserver observe_;
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    bool reaped_ = false;
    int waitStatus_ = 0;
    std::atomic<bool> answered_{false};
    std::atomic<int> busy_{0};
    std::atomic<long long> progress_{0};
    std::mutex brokenLock_;
    std::atomic<bool> timedOut_{false};

  public:
    struct ErrorLog; ///< shared with the thread that drains standard error

  private:
    std::shared_ptr<ErrorLog> errors_;
};

/// Appends a little-endian int32 / float32 / string to request bytes.
void put(std::string* bytes, int32_t value);
void putFloat(std::string* bytes, float value);
void putString(std::string* bytes, const std::string& text);
/// Monotonic milliseconds.
long long nowMs();

// midi.cpp
/// One MIDI message of a file at its time.
struct MidiEvent {
    double seconds;
    std::vector<unsigned char> bytes;
};
/// A tempo or time signature change of a MIDI file.
struct MidiTempo {
    double seconds;
    double bpm;
    int numerator, denominator;
};
/// A transport change on its frame of the stream.
struct TimedTempo {
    long long frame;
    double bpm;
    int numerator, denominator;
};
/// What a MIDI file plays: its messages in time order (notes held at the end released at
/// its last event), its end, and its first tempo and time signature.
struct MidiSong {
    std::vector<MidiEvent> events;
    double endSeconds = 0;
    double bpm = 120;
    int numerator = 4, denominator = 4;
    std::vector<MidiTempo> tempos; ///< changes after the start, in time order
    bool tempoMap = false;         ///< a file's: its tempo wins over the one given
};
/// Reads a Standard MIDI File of type 0 or 1; false with the reason in *why.
bool readMidi(const std::string& path, MidiSong* song, std::string* why);
/// Messages given by a caller: count messages, message k of sizes[k] bytes taken in turn
/// from data, at seconds[k]. Each must be what a file would play (one channel message of its
/// length, or one whole system-exclusive message) at a finite time of 0 or more; false with
/// the reason in *why. Notes are left as the caller ends them.
bool midiFromList(const double* seconds, const unsigned char* data, const int* sizes, int count,
                  MidiSong* song, std::string* why);
/// A message on its frame of the stream.
struct TimedEvent {
    long long frame;
    std::vector<unsigned char> bytes;
};

// chain.cpp
/// One service of a stage and how its channels meet the stream.
struct Route {
    int sendChannels = 0;     ///< channels of each block sent
    std::vector<int> inputs;  ///< per sent channel: stream channel or -1 (silence)
    std::vector<int> outputs; ///< per answered channel: stream channel written or -1
};
/// One plug-in of the chain: its services (one per route) and counts.
struct Stage {
    std::vector<Service*> services;
    std::vector<Route> routes;
    int channelsIn = 0, channelsOut = 0;
    int index = 0;                                         ///< in the chain
    std::vector<std::atomic<long long>>* delays = nullptr; ///< per service, updated late
    std::atomic<long long>* nonFinite = nullptr;           ///< samples set to 0
    /// Per output channel: the input channel copied there (delayed as the stage delays its
    /// services' channels), or -1; empty when no channel passes.
    std::vector<int> passes;
    const std::vector<TimedEvent>* events = nullptr; ///< played into it, by frame
    const std::vector<TimedTempo>* tempos = nullptr; ///< transport changes, by frame
    bool identity() const;                           ///< one service, channel k to k
    /// An instrument that hears nothing of the stream: one service, its outputs in order.
    bool source() const;
};
/// Several blocks in flight, each an "aud " request: its 16-byte header, then its samples,
/// at a fixed stride. Only the last block of a chunk can be short, so the requests lie back
/// to back and go out in one write; each answer is read back into its block's samples.
struct Block {
    std::vector<float> data;     ///< per block: 4 header words, then frames x channels samples
    std::vector<int> frames;     ///< frames of each block
    std::vector<int> transports; ///< per block: "trns" requests sent just before it
    std::vector<int> runs;       ///< with events, per block: blocks of the "audb" it starts, else 0
    size_t stride = 0;           ///< floats from one block to the next
    int channels = 0;            ///< interleaved channels of each block
    long long inputTotal = -1;   ///< the input's length once the reader has met its end
    bool end = false;            ///< no more chunks
    bool askDelay = false;       ///< a "dlay" request follows the chunk's blocks
    float* request(size_t i) { return data.data() + i * stride; }
    float* samples(size_t i) { return request(i) + 4; }
    // Shapes the chunk for count blocks of up to block frames of channels.
    void shape(int block, int channelCount, size_t count) {
        channels = channelCount;
        stride = 4 + (size_t)block * channels;
        data.resize(stride * count);
    }
    /// Writes block i's "aud " header for blockFrames frames.
    void header(size_t i, int blockFrames);
};

/// Chunks and the writer's buffer kept from one run to the next: a batch of files then
/// does not zero and fault fresh memory in for every file.
struct Spares {
    std::mutex lock;
    std::vector<std::shared_ptr<Block>> blocks;
    std::vector<float> pending;
};
/// What the chain run needs besides the stages.
struct ChainRun {
    QuorvstRenderReader reader;
    void* readerData;
    QuorvstRenderWriter writer;
    void* writerData;
    int rate;
    int block;                       ///< frames per block
    int chunk;                       ///< blocks handed between threads at once
    bool compensate;                 ///< drop the chain's delay from the front
    long long tailFrames;            ///< most frames after the input's length
    long long windowFrames;          ///< silence that ends the tail
    std::atomic<long long>* written; ///< frames given to the writer
    bool* tailCut;                   ///< set when the cap cut a sounding tail
    Spares* spares = nullptr;        ///< kept across runs, or none
};
/// Runs the audio through the started and configured stages; throws Failure.
void runChain(const ChainRun& run, std::vector<Stage>& stages);

} // namespace render
