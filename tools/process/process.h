// quorvst-process: renders an audio file through a chain of plug-ins with the render library.
// This header is what the program's files share: the settings from the command line, the
// exit statuses, and the pieces each file provides.
#pragma once

#include "render/render.h"

#include <sndfile.h>
#include <sys/types.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace qp {

/// Exit statuses (the table of --help and of docs/rendering.md).
enum Status {
    STATUS_OK = QUORVST_RENDER_OK,             ///< the output was written (also --help, --list)
    STATUS_INTERNAL = QUORVST_RENDER_INTERNAL, ///< the system refused a thread, pipe or process
    STATUS_USAGE = QUORVST_RENDER_USAGE,       ///< bad command line
    STATUS_INPUT = QUORVST_RENDER_INPUT,       ///< the input cannot be read
    STATUS_OUTPUT = QUORVST_RENDER_OUTPUT,     ///< the output cannot be written
    STATUS_PLUGIN = QUORVST_RENDER_PLUGIN,     ///< a plug-in cannot be served
    STATUS_SETTING = QUORVST_RENDER_SETTING,   ///< a parameter or program the plug-in refuses
    STATUS_DIED = QUORVST_RENDER_DIED,         ///< a plug-in's process ended mid-run
    STATUS_TIMEOUT = QUORVST_RENDER_TIMEOUT,   ///< a plug-in did not answer in time
    STATUS_NO_AUDIO = QUORVST_RENDER_NO_AUDIO, ///< an instrument, or no audio inputs or outputs
    STATUS_EXISTS = 10,                        ///< the output exists and --no-clobber was given
    STATUS_SOME_FAILED = 12,                   ///< a batch where some files failed, not all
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
    std::string preset;               ///< --preset, or ""
    std::string savePreset;           ///< --save-preset, or ""
};

/// Everything the command line says.
struct Settings {
    std::vector<PluginSetting> plugins; ///< the chain, in order
    std::string input, output;          ///< files; "-" for standard input and output
    std::vector<std::string> inputs;    ///< a batch's inputs (with --output-dir or --output)
    std::string outputDir;              ///< --output-dir DIR
    std::string outputPattern;          ///< --output PATTERN
    int jobs = 1;                       ///< files rendered at once in a batch
    std::string list;                   ///< --list PATH
    PluginSetting listed;               ///< --channels and --sidechain given with --list
    std::string bits;                   ///< "", "8", "16", "24", "32" or "float"
    std::string type;                   ///< --type: the output type, else its extension
    bool dither = true;                 ///< dither where the output has fewer bits
    bool noClobber = false;             ///< refuse an existing output
    double tail = 10;                   ///< seconds of tail at most
    double tailWindow = 1;              ///< seconds of silence that end the tail
    bool compensate = true;             ///< latency compensation
    int block = 4096;                   ///< frames per audio block
    double timeout = 10;                ///< seconds a plug-in may take for one answer
    bool quiet = false;                 ///< no progress
    bool verbose = false;               ///< the services' messages also after a good run
    bool help = false;                  ///< --help
    std::string midi;                   ///< --midi FILE: played into the first plug-in
    int rate = 0;                       ///< --rate (with --midi; 0: 48000)
    double tempo = 0;                   ///< --tempo BPM, or 0
    int numerator = 0, denominator = 0; ///< --time-signature N/D, or 0
};

// options.cpp
/// Parses argv; throws Failure(STATUS_USAGE) naming the bad argument.
Settings parseOptions(int argc, char** argv);
/// The --help text.
const char* helpText();

// batch.cpp
/// The output of each batch input: DIR/STEM.EXT with --output-dir (EXT from --type, else the
/// input's), or the pattern with {dir}, {stem} and {ext} replaced; then refuses two inputs
/// that name one output and an output that is an input. Throws Failure(STATUS_USAGE).
std::vector<std::string> batchOutputs(const Settings& settings);

// main.cpp
/// Registers the temporary output the signal handler removes ("" for none).
void trackTemporary(const std::string& path);

// audio.cpp
/// The input file opened for reading.
struct Input {
    SNDFILE* file = nullptr; ///< libsndfile handle
    SF_INFO info{};          ///< rate, channels, frames, format
    std::string name;        ///< for messages ("standard input" for "-")
    int fd = -1;             ///< the descriptor libsndfile reads (it closes it)
    long long read = 0;      ///< frames read so far
    bool warned = false;     ///< a short file was reported
};
/// Opens the input ("-": standard input, through a temporary copy unless it is a regular
/// file); warns when its header promises more than it holds; throws Failure(STATUS_INPUT).
Input openInput(const std::string& path);
/// Reads up to frames interleaved float frames; the count read, short only at the end; warns
/// once when the end comes before the header's length; throws Failure(STATUS_INPUT).
long long readFrames(Input* input, float* interleaved, long long frames);
/// The output format (major | sub) for path (or --type) and --bits given the input's format;
/// throws Failure(STATUS_USAGE) when the type is unknown or cannot hold the sample format,
/// rate or channel count.
int outputFormat(const std::string& path, const std::string& type, const std::string& bits,
                 const SF_INFO& input);
/// The output being written to a temporary file beside its target.
struct Output {
    std::string name;              ///< for messages ("standard output" for "-")
    std::string target, temporary; ///< final (symbolic links followed) and temporary names
    SNDFILE* file = nullptr;       ///< open on the temporary file
    int spool = -1;         ///< for "-" or a device: the unlinked file copied there at the end
    std::string device;     ///< a device or named pipe written into, not replaced ("" for "-")
    bool noClobber = false; ///< the rename must not replace a file
    int channels = 0;       ///< per frame
    int bits = 0;           ///< integer width we convert into; 0 where libsndfile does
    bool dither = false;    ///< TPDF dither before rounding
    uint64_t noise = 0x9E3779B97F4A7C15ULL; ///< the dither's generator, the same for every file
    long long clipped = 0;                  ///< samples beyond full scale so far
    std::vector<int> buffer;                ///< converted samples of one call
};
/// Fails early when the output cannot be made: its folder cannot take a new file
/// (STATUS_OUTPUT), or it exists and noClobber (STATUS_EXISTS).
void checkOutputFolder(const std::string& path, bool noClobber = false);
/// Creates the temporary output; sourceFormat decides the dither; throws Failure(STATUS_OUTPUT).
Output createOutput(const std::string& path, int format, int rate, int channels, int sourceFormat,
                    const Settings& settings);
/// Converts, dithers, counts clipped samples and writes frames; the count written, short
/// on a failure (sf_strerror(output->file) tells why).
long long writeFrames(Output* output, const float* interleaved, long long frames);
/// Closes and renames the output into place (or copies it to standard output), then reports
/// clipped samples in one line; throws Failure(STATUS_OUTPUT, STATUS_EXISTS).
void commitOutput(Output* output);
/// Closes and removes the temporary output (any failure path).
void discardOutput(Output* output);

} // namespace qp
