// quorvst-process: checks every argument, hands the chain to the render library, reads and
// writes the files, shows progress and what the plug-ins' processes said. Any failure ends
// every service and removes the temporary file before the message and the status.
#include "process.h"

#include "service/protocol.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

using namespace qp;

// ---- children and the temporary output, for the signal handler ----

static const int _MaxChildren = 256;
// A slot holds the pid of a running service, or 0 when it is free. Static storage starts as zeros,
// so the table begins empty.
static std::atomic<pid_t> _children[_MaxChildren];
// One temporary output per job of a batch; each job's thread writes only its own slot.
static const int _MaxJobs = 64;
// Plain character arrays, because the signal handler reads them and may not allocate memory or
// touch a string object that a thread is changing.
static char _temporary[_MaxJobs][4096];
static std::atomic<bool> _temporarySet[_MaxJobs];
// The calling thread's index into the two tables above. It stays 0 in a single run, and each
// worker of a batch sets its own before it renders.
static thread_local int _slot = 0;

// The render library calls this when a service starts (started is nonzero) or ends. A start swaps
// the first 0 for the pid, an end swaps the pid back to 0. The compare-and-exchange keeps two jobs
// that start services at once from claiming the same slot.
static void _trackChild(void*, int pid, int started) {
    for (auto& slot : _children) {
        // Set afresh on each pass, because a failed exchange overwrites it with the value it found
        // in the slot.
        pid_t expected = started ? 0 : pid;
        if (slot.compare_exchange_strong(expected, started ? pid : 0))
            return;
    }
}

// Names the file the signal handler has to remove for this thread's job. An empty path just clears
// the slot, so nothing is unlinked for it.
void qp::trackTemporary(const std::string& path) {
    // The flag drops before the path is copied and rises after it, so a signal that lands in
    // between finds no half-written path to unlink.
    _temporarySet[_slot] = false;
    // The path and its closing zero must fit the slot, so the longest one taken has 4095 bytes.
    if (path.empty() || path.size() >= sizeof _temporary[_slot])
        return;
    memcpy(_temporary[_slot], path.c_str(), path.size() + 1);
    _temporarySet[_slot] = true;
}

// Kills every service, then reaps each, so none is left behind as a zombie (kill and
// waitpid are async-signal-safe); a service already reaped by the library is simply gone.
// The files a batch finished are in place; only those being written are removed.
static void _onSignal(int signo) {
    // SIGKILL goes to all recorded services before the first wait, so they die side by side and no
    // wait below blocks on one that still runs.
    for (auto& slot : _children) {
        pid_t pid = slot.load();
        // Free slots must be skipped: kill with pid 0 would signal this program's whole process
        // group.
        if (pid > 0)
            kill(pid, SIGKILL);
    }
    for (auto& slot : _children) {
        pid_t pid = slot.load();
        // The wait is repeated only when a signal interrupted it. Another error, such as a child
        // that is already reaped, ends the loop.
        if (pid > 0)
            while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
    }
    for (int job = 0; job < _MaxJobs; ++job)
        if (_temporarySet[job])
            unlink(_temporary[job]);
    // _exit skips destructors and stdio flushing, which are not allowed in a signal handler.
    // SIGINT is signal 2, so the status is then 130.
    _exit(128 + signo);
}

static void _installSignalHandlers() {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = _onSignal;
    // Blocks other signals while the handler runs, so a second Ctrl-C or a SIGTERM cannot enter it
    // again halfway through on the same thread.
    sigfillset(&action.sa_mask);
    // A signal ignored when we started (nohup, a background job) stays ignored.
    for (int signo : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction previous;
        // With a null new action, sigaction only reports the present one and changes nothing.
        if (sigaction(signo, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN)
            continue;
        sigaction(signo, &action, nullptr);
    }
}

namespace {

using RenderPtr = std::unique_ptr<QuorvstRender, void (*)(QuorvstRender*)>;

// In a batch, messages about one file start with its name; the last failure's text is kept
// for the summary.
thread_local std::string _tag;
// Thread-local like the tag, so jobs that fail at the same time do not mix their texts.
thread_local std::string _reason;
thread_local bool _wholeBatch = false; ///< the failure is the chain's, not the file's

// Makes a render handle with the settings that do not depend on a plug-in. The smart pointer
// deletes the handle on every way out, also when a later step throws.
RenderPtr _newRender(const Settings& settings) {
    RenderPtr render(quorvstRenderNew(), quorvstRenderDelete);
    if (!render)
        throw Failure(STATUS_INTERNAL, "out of memory");
    // Set before the caller adds a plug-in, so that the services started for it are reported to
    // _trackChild and the signal handler can end them.
    quorvstRenderSetChildObserver(render.get(), _trackChild, nullptr);
    quorvstRenderSetTimeout(render.get(), settings.timeout);
    return render;
}

// What a plug-in's processes wrote, shown as it came (the last 64 KiB of each).
void _showLog(QuorvstRender* render, int plugin) {
    const char* log = quorvstRenderLog(render, plugin);
    if (!*log)
        return;
    // Written with fputs, not as a format string, since a plug-in's text may contain percent
    // signs.
    fputs(log, stderr);
    // The early return above guarantees at least one character here. The added line break keeps
    // the next message from running on in the same line.
    if (log[strlen(log) - 1] != '\n')
        fputc('\n', stderr);
}

// The library's failure as this program's: the message, then what the failed plug-in said.
Failure _failure(QuorvstRender* render, int status, const std::string& prefix = "") {
    int plugin = quorvstRenderFailedPlugin(render);
    // Kept for the batch summary, without the file's tag, because the summary prints the file name
    // itself.
    _reason = prefix + quorvstRenderError(render);
    fprintf(stderr, "quorvst-process: %s%s\n", _tag.c_str(), _reason.c_str());
    // A negative index means that no single plug-in is to blame, so there is no log to show.
    if (plugin >= 0)
        _showLog(render, plugin);
    // The empty text tells main and the batch worker that the message is already printed. They
    // then take just the status from it.
    return Failure(status, "");
}

// Adds a plain "s" unless the count is 1: "1 input", "0 inputs", "2 inputs". It suits only nouns
// that form their plural that way.
std::string _counted(long long count, const char* noun) {
    return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

void _setChannels(QuorvstRender* render, int plugin, const PluginSetting& setting) {
    quorvstRenderSetChannels(render, plugin, setting.channels.data(), (int)setting.channels.size(),
                             setting.sidechain.data(), (int)setting.sidechain.size());
}

// The inputs and outputs, what the synth flag means for this plug-in, and its plan on mono,
// stereo and 5.1 (or on the input's channels).
void _listChannels(const Settings& settings, QuorvstRender* render, int inputChannels) {
    int inputs = 0, outputs = 0, synth = 0;
    if (quorvstRenderPluginIo(render, 0, &inputs, &outputs, &synth) != STATUS_OK) {
        printf("Audio: not given by its description document\n");
        return;
    }
    // The main inputs are the smaller of the two counts. With 4 inputs and 2 outputs the line
    // reads "Audio: 4 inputs (2 main, 2 sidechain), 2 outputs". An instrument without inputs has
    // main 0 and gets no bracket.
    int main = std::min(inputs, outputs);
    std::string line = "Audio: " + _counted(inputs, "input");
    if (inputs > main && main > 0)
        line +=
            " (" + std::to_string(main) + " main, " + std::to_string(inputs - main) + " sidechain)";
    line += ", " + _counted(outputs, "output");
    if (synth)
        line += inputs > 0 ? "; instrument flag, but it takes audio: run as an effect"
                           : "; an instrument: it plays the notes of --midi";
    printf("%s\n", line.c_str());
    // Without inputs or outputs there is no channel plan to print, so the listing stops here but
    // goes on with the parameters in _list.
    if (inputs <= 0 || outputs <= 0) {
        printf("Channels: none; in a chain it is refused (status %d)\n", STATUS_NO_AUDIO);
        return;
    }
    // Mono, stereo and 5.1 as channel counts; a given INPUT replaces them with its own count.
    std::vector<int> widths{1, 2, 6};
    if (inputChannels > 0) {
        printf("Channels on %s:\n", settings.input.c_str());
        widths = {inputChannels};
    } else {
        printf("Channels on mono, stereo and 5.1:\n");
    }
    for (int channels : widths)
        fputs(quorvstRenderChannelPlan(render, 0, channels, "  "), stdout);
}

// Prints what a plug-in offers. It is loaded as plug-in 0 of a chain of its own, so every query
// below uses index 0.
int _list(const Settings& settings) {
    const std::string& path = settings.list;
    int inputChannels = 0;
    // Opened before any service starts, so an unreadable file fails early. Only the channel count
    // is needed, hence the immediate close.
    if (!settings.input.empty()) {
        Input input = openInput(settings.input);
        inputChannels = input.info.channels;
        sf_close(input.file);
    }
    RenderPtr owner = _newRender(settings);
    QuorvstRender* render = owner.get();
    quorvstRenderSetNaming(render, 0);
    int status = quorvstRenderAddPlugin(render, path.c_str());
    // The channel lists belong to plug-in 0, which exists only once the add has succeeded.
    if (status == STATUS_OK)
        _setChannels(render, 0, settings.listed);
    if (status == STATUS_OK)
        status = quorvstRenderStart(render, 0, 0);
    // Each query runs only if the one before it worked, and -1 is passed down the chain. If the
    // parameter count fails, programs and delay are -1 too and no further request is made.
    int count = status == STATUS_OK ? quorvstRenderParameterCount(render, 0) : -1;
    int programs = count >= 0 ? quorvstRenderProgramCount(render, 0) : -1;
    long long delay = programs >= 0 ? quorvstRenderPluginDelay(render, 0) : -1;
    // A negative result while the status is still OK means that the plug-in failed to answer, so
    // it is turned into a failure here.
    if (status == STATUS_OK && (count < 0 || programs < 0 || delay < 0))
        status = STATUS_PLUGIN;
    // The names come from the description document, which a broken plug-in may not give.
    if (status == STATUS_OK && count > 0 && !*quorvstRenderParameterName(render, 0, 0) &&
        *quorvstRenderError(render))
        status = STATUS_PLUGIN;
    if (status != STATUS_OK)
        throw _failure(render, status);
    int current = quorvstRenderCurrentProgram(render, 0);
    printf("%s: %d-bit, %s, %s, delay %s\n", path.c_str(), quorvstRenderPluginBits(render, 0),
           _counted(count, "parameter").c_str(), _counted(programs, "program").c_str(),
           _counted(delay, "frame").c_str());
    std::string name = quorvstRenderPluginName(render, 0);
    std::string vendor = quorvstRenderPluginVendor(render, 0);
    int instrument = quorvstRenderPluginIsInstrument(render, 0);
    // Empty name and vendor still give a readable line, such as "Plug-in: (no name), an effect".
    printf("Plug-in: %s%s%s, %s\n", name.empty() ? "(no name)" : name.c_str(),
           vendor.empty() ? "" : " by ", vendor.c_str(),
           instrument > 0 ? "an instrument" : "an effect");
    _listChannels(settings, render, inputChannels);
    printf("Parameters (index, full name, value, display, unit, property label):\n");
    for (int i = 0; i < count; ++i) {
        float value = quorvstRenderParameterValue(render, 0, i);
        // Full texts where the service tells them, else the description document's.
        std::string full = quorvstRenderParameterFullName(render, 0, i);
        std::string display = quorvstRenderParameterDisplay(render, 0, i);
        std::string unit = quorvstRenderParameterUnit(render, 0, i);
        std::string property = quorvstRenderParameterPropertyLabel(render, 0, i);
        char row[1024];
        // Fixed columns keep the table aligned. A row longer than the buffer is cut at 1023
        // characters, not overrun.
        snprintf(row, sizeof row, "%6d  %-24s %-10g %-16s %s", i, full.c_str(), value,
                 display.c_str(), unit.c_str());
        std::string line = row;
        // An empty unit or display text leaves the column padding at the end of the row, which is
        // trimmed before the label is added.
        while (!line.empty() && line.back() == ' ')
            line.pop_back();
        // The label is shown only where it tells more than the full name. It is added to the
        // string, so the row buffer's limit does not cut it.
        if (!property.empty() && property != full)
            line += "  (label \"" + property + "\")";
        printf("%s\n", line.c_str());
    }
    printf("Programs (index, name):\n");
    for (int i = 0; i < programs; ++i)
        printf("%6d  %s%s\n", i, quorvstRenderProgramName(render, 0, i),
               i == current ? "  (current)" : "");
    // Flushed before the log goes to standard error, so the listing comes first when both streams
    // end up in one place.
    fflush(stdout);
    // The result is not looked at: the listing is already printed, and a plug-in that closes badly
    // does not change the status.
    quorvstRenderFinish(render);
    if (settings.verbose)
        _showLog(render, 0);
    return STATUS_OK;
}

// The steady clock only moves forward, so a change of the system time cannot upset the progress
// line or the batch time.
long long _nowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// One status line on standard error, redrawn in place with a carriage return. Frames count what
// was written, and expected is the length of the input or of the MIDI file.
class Progress {
  public:
    Progress(bool enabled, int rate, long long expected)
        : enabled_(enabled), rate_(rate), expected_(expected), start_(_nowMs()) {}
    void show(long long frames, bool force = false) {
        if (!enabled_)
            return;
        long long now = _nowMs();
        // At most four redraws a second, since show is called for every block written. The forced
        // call at the end gets through so that the final figures appear.
        if (!force && now - last_ < 250)
            return;
        last_ = now;
        double elapsed = (now - start_) / 1000.0;
        double seconds = (double)frames / rate_;
        // With a rate of 48000, 240000 frames are 5 s of sound; after 2 s of work that shows as
        // 2.5x. The test avoids a division by zero in the first millisecond.
        double speed = elapsed > 0 ? seconds / elapsed : 0;
        char line[160];
        // Frames beyond the expected length are the tail. With 480000 expected at 48000 Hz, 504000
        // written shows "100% + tail 0.5 s", while 240000 shows 50%.
        if (expected_ >= 0 && frames > expected_)
            snprintf(line, sizeof line, "\rquorvst-process: 100%% + tail %.1f s, %d:%02d, %.1fx ",
                     (double)(frames - expected_) / rate_, (int)elapsed / 60, (int)elapsed % 60,
                     speed);
        else
            snprintf(line, sizeof line, "\rquorvst-process: %3d%%, %d:%02d, %.1fx real time ",
                     expected_ > 0 ? (int)(100 * frames / expected_) : 0, (int)elapsed / 60,
                     (int)elapsed % 60, speed);
        fputs(line, stderr);
        shown_ = true;
    }
    void end() {
        // Moves off the progress line, but only if one was drawn; otherwise a quiet run would
        // print an empty line.
        if (shown_)
            fputs("\n", stderr);
    }

  private:
    bool enabled_, shown_ = false;
    int rate_;
    long long expected_, start_, last_ = 0;
};

// What _read and _write need, passed through the library as an untyped pointer. The pointers are
// borrowed from _renderFile, whose objects must outlive the render call.
struct Files {
    Input* input = nullptr;
    Output* output = nullptr;
    Progress* progress = nullptr;
    long long written = 0;
    // These tell _renderFile that a file, not a plug-in, stopped the run, so that it can report
    // the file's own reason.
    bool inputFailed = false, outputFailed = false;
    std::string inputError; ///< why reading failed
};

// The library's source of samples. It returns the frames that readFrames gave, or -1 to stop the
// run.
long _read(void* data, float* samples, long frames) {
    Files* files = (Files*)data;
    // No exception may cross the library: a failed read is handed back as -1 with its reason.
    try {
        return (long)readFrames(files->input, samples, frames);
    } catch (const Failure& failure) {
        files->inputFailed = true;
        files->inputError = failure.what();
        return -1;
    }
}

int _write(void* data, const float* samples, long frames) {
    Files* files = (Files*)data;
    // A short write counts as a failure, as on a full disk. The reason is fetched later from the
    // output file in _renderFile.
    if (writeFrames(files->output, samples, frames) != frames) {
        files->outputFailed = true;
        return -1;
    }
    files->written += frames;
    files->progress->show(files->written);
    return 0;
}

/// The services of one job: kept from one file of a batch to the next.
struct Job {
    // Null until the first file builds the chain, and null again after a failed build or start.
    // _renderFile takes null as the sign to build.
    RenderPtr render{nullptr, quorvstRenderDelete};
    // Indexed by plug-in, then by the setting number that the library gives for a failure. This
    // turns such a number back into the option as the user typed it.
    std::vector<std::vector<std::string>> labels; ///< each plug-in's options, as counted
    bool batch = false;                           ///< no progress line per file
};

// Each plug-in's options in the order the library counts its setting calls.
void _build(const Settings& settings, Job* job) {
    job->render = _newRender(settings);
    // A job builds again after a failed start, so labels of the previous attempt must go or the
    // indices would no longer match.
    job->labels.clear();
    QuorvstRender* render = job->render.get();
    quorvstRenderSetBlock(render, settings.block);
    quorvstRenderSetCompensation(render, settings.compensate);
    quorvstRenderSetTail(render, settings.tail, settings.tailWindow);
    // The MIDI file is read whole before any plug-in runs.
    if (!settings.midi.empty()) {
        int status = quorvstRenderSetMidiFile(render, settings.midi.c_str());
        if (status != STATUS_OK)
            throw _failure(render, status, "--midi ");
    }
    // Either option switches the transport on, and the missing parts get defaults: --tempo 90
    // alone gives 90 in 4/4, --time-signature 3/4 alone gives 120 in 3/4.
    if (settings.tempo > 0 || settings.numerator > 0) {
        int status = quorvstRenderSetTransport(render, settings.tempo > 0 ? settings.tempo : 120,
                                               settings.numerator > 0 ? settings.numerator : 4,
                                               settings.denominator > 0 ? settings.denominator : 4);
        if (status != STATUS_OK)
            throw _failure(render, status, "--tempo ");
    }
    for (size_t k = 0; k < settings.plugins.size(); ++k) {
        const PluginSetting& plugin = settings.plugins[k];
        int status = quorvstRenderAddPlugin(render, plugin.path.c_str());
        if (status != STATUS_OK)
            throw _failure(render, status, "--plugin ");
        // Added once per plug-in that was accepted, so that the position in labels equals the
        // plug-in's index.
        job->labels.emplace_back();
        int index = (int)k;
        _setChannels(render, index, plugin);
        // A label must follow each setting call, in the same order: program, preset, parameters,
        // saved preset. With --program 3 and --param Low=0.7, setting 0 is the program and setting
        // 1 the parameter. A call added here without its label would blame the wrong option.
        if (plugin.program >= 0) {
            quorvstRenderSetProgram(render, index, plugin.program);
            job->labels.back().push_back("--program " + std::to_string(plugin.program));
        }
        if (!plugin.preset.empty()) {
            status = quorvstRenderSetPreset(render, index, plugin.preset.c_str());
            if (status != STATUS_OK)
                throw _failure(render, status, "--preset " + plugin.preset + ": ");
            job->labels.back().push_back("--preset " + plugin.preset);
        }
        // The order of the tests matters. A text from --text is sent by its key even if that key
        // is a number, so isText has to be tested before byIndex.
        for (const ParamSetting& param : plugin.params) {
            if (param.units && param.byIndex)
                status =
                    quorvstRenderSetParameterText(render, index, param.index, param.text.c_str());
            else if (param.units)
                status = quorvstRenderSetParameterTextByName(render, index, param.key.c_str(),
                                                             param.text.c_str());
            else if (param.isText)
                status = quorvstRenderSetText(render, index, param.key.c_str(), param.text.c_str());
            else if (param.byIndex)
                status = quorvstRenderSetParameter(render, index, param.index, param.value);
            else
                status =
                    quorvstRenderSetParameterByName(render, index, param.key.c_str(), param.value);
            if (status != STATUS_OK)
                throw _failure(render, status, param.option + " " + param.argument + ": ");
            job->labels.back().push_back(param.option + " " + param.argument);
        }
        // Comes last, so that the file is saved with the program, preset and parameters above
        // already requested.
        if (!plugin.savePreset.empty()) {
            status = quorvstRenderSavePreset(render, index, plugin.savePreset.c_str());
            if (status != STATUS_OK)
                throw _failure(render, status, "--save-preset " + plugin.savePreset + ": ");
            job->labels.back().push_back("--save-preset " + plugin.savePreset);
        }
    }
}

// Renders one file from input to output. The checks that need no plug-in come first, then the
// chain is started or reset, and only then is the output created. A failure is thrown, with the
// output discarded.
int _renderFile(const Settings& settings, Job* job, const std::string& inputPath,
                const std::string& outputPath) {
    const bool midi = !settings.midi.empty();
    Input input;
    if (midi) {
        // No input: the instrument makes the sound; float output unless --bits says otherwise.
        input.info.samplerate = settings.rate;
        input.info.channels = 1;
        input.info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    } else {
        input = openInput(inputPath);
    }
    // Closes the input on every way out, including the throws below.
    std::unique_ptr<SNDFILE, int (*)(SNDFILE*)> inputGuard(
        input.file, [](SNDFILE* file) { return file ? sf_close(file) : 0; });
    const int channels = input.info.channels, rate = input.info.samplerate;
    // Multiplied in 64 bits so that a large channel count cannot overflow. With --block 65536 and
    // 6 channels a block holds 393216 samples.
    if ((long long)settings.block * channels > QUORVST_SERVICE_MAX_SAMPLES)
        throw Failure(STATUS_USAGE, "--block " + std::to_string(settings.block) + ": " +
                                        std::to_string(channels) +
                                        " channels make blocks larger than a service takes (" +
                                        std::to_string(QUORVST_SERVICE_MAX_SAMPLES) + " samples)");
    // Asked once with the input's channels before the services start, so a type or sample format
    // that cannot be written fails without loading a plug-in.
    int format = outputFormat(outputPath, settings.type, settings.bits, input.info);
    checkOutputFolder(outputPath, settings.noClobber);

    // The first file starts the services; the next ones reset them.
    int status;
    if (!job->render) {
        try {
            _build(settings, job);
        } catch (...) {
            // What the chain's own settings refuse, every file would meet alike.
            job->render.reset();
            // Tells the batch worker to stop the other jobs too, because the same settings would
            // be refused for the next file.
            _wholeBatch = true;
            throw;
        }
        status = quorvstRenderStart(job->render.get(), rate, channels);
    } else {
        status = quorvstRenderReset(job->render.get(), rate, channels);
    }
    QuorvstRender* render = job->render.get();
    if (status != STATUS_OK) {
        // The failed plug-in, the setting and the message are all read from the render handle, so
        // this has to happen before the reset below deletes it.
        int plugin = quorvstRenderFailedPlugin(render);
        int setting = quorvstRenderFailedSetting(render);
        std::string prefix;
        // Both indices are negative when no option is to blame. The size test keeps a number
        // without a label from reading past the list.
        if (plugin >= 0 && setting >= 0 && (size_t)setting < job->labels[(size_t)plugin].size())
            prefix = job->labels[(size_t)plugin][(size_t)setting] + ": ";
        Failure failure = _failure(render, status, prefix);
        // Dropping the handle makes the next file of the batch build a new chain instead of
        // resetting one that did not start.
        job->render.reset();
        throw failure;
    }
    // A plug-in may widen the stream (mono into a 1-in/2-out plug-in, an instrument's outputs):
    // the output type must hold the chain's channel count, not only the input's.
    const int outputChannels = quorvstRenderOutputChannels(render);
    if (outputChannels != channels) {
        // A copy, since input.info.format is still passed to createOutput as the input's own
        // format.
        SF_INFO widened = input.info;
        widened.channels = outputChannels;
        format = outputFormat(outputPath, settings.type, settings.bits, widened);
    }
    Output output =
        createOutput(outputPath, format, rate, outputChannels, input.info.format, settings);
    // From here on an output exists, so whatever is thrown must pass through the catch below,
    // which discards it.
    try {
        // A MIDI file has no frame count, so its length in seconds is converted: 2.5 s at 48000 Hz
        // gives 120000 frames.
        long long expected =
            midi ? std::llround(quorvstRenderMidiSeconds(render) * rate) : input.info.frames;
        Progress progress(!settings.quiet && !job->batch && isatty(2), rate, expected);
        Files files;
        files.input = &input;
        files.output = &output;
        files.progress = &progress;
        // Without a reader the library renders from the MIDI file set in _build. The same Files
        // object serves both callbacks.
        status = quorvstRenderRun(render, midi ? nullptr : _read, &files, _write, &files);
        // The forced redraw and the line break come before any message, so that the message does
        // not start in the middle of the progress line.
        progress.show(files.written, true);
        progress.end();
        if (status != STATUS_OK) {
            // The library only knows that a callback returned -1, so the reason kept by the read
            // or taken from the output file replaces its text.
            std::string why = quorvstRenderError(render);
            if (files.inputFailed)
                why = files.inputError;
            else if (files.outputFailed)
                why = output.target + ": " + sf_strerror(output.file);
            int plugin = quorvstRenderFailedPlugin(render);
            _reason = why;
            fprintf(stderr, "quorvst-process: %s%s\n", _tag.c_str(), why.c_str());
            if (plugin >= 0)
                _showLog(render, plugin);
            throw Failure(status, "");
        }
        // The output is complete: a plug-in that fails while closing only earns a warning.
        // A batch keeps the services for its next file.
        if (!job->batch && quorvstRenderFinish(render) != STATUS_OK)
            fprintf(stderr, "quorvst-process: warning: %s; the output is complete\n",
                    quorvstRenderError(render));
        // Done after the finish, as the last step that may still fail. Once it succeeds, the notes
        // below cannot change the result.
        commitOutput(&output);
    } catch (...) {
        discardOutput(&output);
        throw;
    }
    // Gathers one line for the whole chain, with plug-ins counted from 1, such as "12 samples from
    // plug-in 2 (reverb.so)".
    std::string nonFinite;
    for (size_t k = 0; k < settings.plugins.size(); ++k) {
        long long count = quorvstRenderNonFinite(render, (int)k);
        if (count > 0)
            nonFinite += std::string(nonFinite.empty() ? "" : ", ") +
                         _counted(count, "sample").c_str() + " from plug-in " +
                         std::to_string(k + 1) + " (" + settings.plugins[k].path + ")";
    }
    if (!nonFinite.empty())
        fprintf(stderr, "quorvst-process: %snot numbers (NaN or infinite), set to 0: %s\n",
                _tag.c_str(), nonFinite.c_str());
    if (quorvstRenderTailCut(render))
        fprintf(stderr,
                "quorvst-process: %sthe tail still sounded when --tail %g cut it; its last 10 ms "
                "fade out\n",
                _tag.c_str(), settings.tail);
    if (settings.verbose)
        for (size_t k = 0; k < settings.plugins.size(); ++k)
            _showLog(render, (int)k);
    return STATUS_OK;
}

int _process(const Settings& settings) {
    // The job lives for this one file, so its services are released on return and also when the
    // render throws.
    Job job;
    return _renderFile(settings, &job, settings.input, settings.output);
}

// Renders every input of a batch with settings.jobs jobs; each job keeps its services from
// one file to the next. A file's failure is that file's; a setting the plug-in refuses
// would fail every file alike and ends the batch.
int _batch(const Settings& settings) {
    const long long started = _nowMs();
    // All output names are made and their folders checked before a job starts, so one bad path
    // ends the batch with nothing rendered.
    std::vector<std::string> outputs = batchOutputs(settings);
    for (const std::string& output : outputs)
        checkOutputFolder(output, settings.noClobber);
    const size_t count = settings.inputs.size();
    // -1 marks a file that was not started. Workers write to different elements and the summary
    // reads them after the join, so neither vector needs the lock.
    std::vector<int> statuses(count, -1);
    std::vector<std::string> reasons(count);
    std::atomic<size_t> next{0}, finished{0};
    std::atomic<bool> stop{false};
    std::mutex lock;
    const bool counting = !settings.quiet && isatty(2);
    auto work = [&](int slot) {
        // Must be set before the first file, or the jobs would share slot 0 and overwrite each
        // other's temporary path.
        _slot = slot;
        Job job;
        job.batch = true;
        // The counter hands each index to one worker. Stop is tested first, so no file is taken
        // once the batch is ending; files already being rendered run to their end.
        for (size_t i; !stop && (i = next++) < count;) {
            _tag = settings.inputs[i] + ": ";
            // Both are left from this thread's previous file and would otherwise be reported for
            // this one.
            _reason.clear();
            _wholeBatch = false;
            int status = STATUS_OK;
            try {
                _renderFile(settings, &job, settings.inputs[i], outputs[i]);
            } catch (const Failure& failure) {
                status = failure.status;
                // A text means that nobody has printed it yet. When it is empty, the message is
                // out already and _reason holds it.
                if (*failure.what()) {
                    _reason = failure.what();
                    fprintf(stderr, "quorvst-process: %s%s\n", _tag.c_str(), failure.what());
                }
            } catch (const std::exception& error) {
                status = STATUS_INTERNAL;
                _reason = error.what();
                fprintf(stderr, "quorvst-process: %s%s\n", _tag.c_str(), error.what());
            }
            statuses[i] = status;
            reasons[i] = _reason;
            // The one place where a file's failure ends the batch. Other failures stay with their
            // file, and the worker takes the next one.
            if (status == STATUS_SETTING || _wholeBatch)
                stop = true;
            size_t done = ++finished;
            if (counting) {
                std::lock_guard<std::mutex> guard(lock);
                fprintf(stderr, "\rquorvst-process: %zu of %zu files ", done, count);
            }
        }
        // The services were kept for a next file, so they are closed here, after the last one. The
        // outputs are already in place, hence only a warning.
        if (job.render && quorvstRenderFinish(job.render.get()) != STATUS_OK)
            fprintf(stderr, "quorvst-process: warning: %s; the outputs are complete\n",
                    quorvstRenderError(job.render.get()));
        if (settings.verbose && job.render)
            for (size_t k = 0; k < settings.plugins.size(); ++k)
                _showLog(job.render.get(), (int)k);
    };
    std::vector<std::thread> threads;
    // No more jobs than files: --jobs 8 with 3 inputs gives 3. The options allow at most 64, which
    // keeps every slot inside the _MaxJobs tables.
    int jobs = (int)std::min<size_t>((size_t)settings.jobs, count);
    for (int slot = 1; slot < jobs; ++slot)
        threads.emplace_back(work, slot);
    // The calling thread does the work of slot 0, so one job needs no extra thread.
    work(0);
    for (std::thread& thread : threads)
        thread.join();
    _tag.clear();
    if (counting)
        fputs("\n", stderr);
    size_t done = 0, failed = 0;
    int first = STATUS_OK;
    // Goes in the order of the inputs, so the first failure is the first in the list, not the
    // first in time.
    for (size_t i = 0; i < count; ++i) {
        done += statuses[i] == STATUS_OK;
        failed += statuses[i] > 0;
        if (statuses[i] > 0 && first == STATUS_OK)
            first = statuses[i];
    }
    // What stayed at -1 after a stop. Of 10 files with 6 done and 1 failed, 3 were not started.
    size_t skipped = count - done - failed;
    if (!settings.quiet || failed) {
        double seconds = (_nowMs() - started) / 1000.0;
        fprintf(stderr, "quorvst-process: %zu of %zu files done, %zu failed%s%s, %.1f s\n", done,
                count, failed, skipped ? ", not started " : "",
                skipped ? std::to_string(skipped).c_str() : "", seconds);
        for (size_t i = 0; i < count; ++i)
            if (statuses[i] > 0)
                fprintf(stderr, "  failed: %s: %s (status %d)\n", settings.inputs[i].c_str(),
                        reasons[i].empty() ? "see above" : reasons[i].c_str(), statuses[i]);
    }
    if (done == count)
        return STATUS_OK;
    // With 3 of 5 files done the status is STATUS_SOME_FAILED; with none done it is the first
    // failure's own status.
    return done == 0 ? first : STATUS_SOME_FAILED;
}

} // namespace

int main(int argc, char** argv) {
    // A service that ends early must fail our next write, not end this process.
    signal(SIGPIPE, SIG_IGN);
    int status = STATUS_OK;
    try {
        Settings settings = parseOptions(argc, argv);
        if (settings.help) {
            fputs(helpText(), stdout);
            return STATUS_OK;
        }
        // Installed before a service is started or a temporary file made, so an interrupt from
        // here on can clean up after both.
        _installSignalHandlers();
        // --list wins over the rest. Inputs is filled only for a batch, so an empty list of inputs
        // means a single file or a MIDI run.
        status = !settings.list.empty()     ? _list(settings)
                 : !settings.inputs.empty() ? _batch(settings)
                                            : _process(settings);
    } catch (const Failure& failure) {
        // An empty text was already printed where the failure arose, so only its status is used.
        if (*failure.what())
            fprintf(stderr, "quorvst-process: %s\n", failure.what());
        status = failure.status;
    } catch (const std::exception& error) {
        fprintf(stderr, "quorvst-process: %s\n", error.what());
        status = STATUS_INTERNAL;
    }
    return status;
}
