// Command line of quorvst-process: every value is checked here, before any plug-in starts,
// and a bad one ends the run with one line naming the argument.
#include "process.h"

#include "render/layout.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace qp {

// The whole text that --help prints. Its limits are written by hand and repeat the checks in
// parseOptions, such as 16 to 65536 for --block, 1 to 64 for --jobs and 1 as the smallest
// --tail-window, so a changed limit has to be changed in both places.
const char* helpText() {
    // A raw string, so line breaks, quotes and the backslashes in the examples are printed as they
    // stand. A closing parenthesis directly followed by a double quote would end it, so that pair
    // must not appear in the text.
    return R"(usage: quorvst-process [options] INPUT OUTPUT
       quorvst-process [options] --output-dir DIR INPUT...
       quorvst-process [options] --output PATTERN INPUT...
       quorvst-process --plugin INSTRUMENT --midi FILE.mid [options] OUTPUT
       quorvst-process --list PLUGIN [--channels LIST] [--sidechain LIST] [INPUT]

Renders INPUT through a chain of VST 2 plug-ins into OUTPUT. Each plug-in runs in its own
process (quorvst64 or quorvst32 --fxinstance, chosen by the plug-in's word size; quorvst32
through qemu-i386 where the kernel cannot run i386 programs). The plug-ins' latency is
compensated (also a delay a plug-in reports only once it runs) and their tail is rendered
after the input ends. The output is written to a temporary file beside OUTPUT and renamed
only when complete. Samples a plug-in gives that are not numbers (NaN, infinite) are set to
0 before the next plug-in and counted in one line at the end.

Files (libsndfile): the input may be any type libsndfile reads; the output's type comes from
its extension or --type: .wav, .aif/.aiff, .flac, .ogg/.oga (Vorbis), .opus (Ogg Opus),
.mp3, .au/.snd, .caf, .w64, .rf64. The output has the input's rate and the chain's channel
count (see Channels); a type that cannot hold them (Opus: 8, 12, 16, 24, 48 kHz; MP3: up to
48 kHz, 1 or 2 channels) is refused, as resampling is not done here. "-" as INPUT reads standard input, as OUTPUT writes
standard output (with --type); both go through a temporary file in TMPDIR. An existing
OUTPUT is replaced keeping its mode (and owner where allowed); a symbolic link is followed
and its target replaced; a device or named pipe is written into. Samples beyond full scale
in an integer output are clipped and counted in a warning at the end. Where the output has
fewer bits than the input (float, 24 or 32 bits into 16 or 8, float or 32 into 24), it is
dithered (TPDF, the same noise on every run).

Options:
  --plugin PATH        add a plug-in (file or bundle directory) to the chain; repeat for
                       more, applied in order; the options below apply to the last one
  --param INDEX=VALUE  set a parameter by index to a normalised VALUE (0 to 1)
  --param NAME=VALUE   the same by name: the plug-in's full name (as --list gives it),
                       else its property label, else the description document's name
                       (quorvst64 -i); in each exact, else ignoring case
  --param NAME=TEXT    a value in the plug-in's units: "320ms", "+3dB", "-inf", "FIR"
                       (see Values in units)
  --text NAME=TEXT     always send TEXT through the plug-in's string-parameter call, even
                       when it looks like a number; a plug-in that refuses it ends the run
  --program N          select program N before the parameters are set
  --preset FILE        load a preset file (.fxp program or .fxb bank, of parameter values
                       or of the plug-in's chunk) after the program, before the parameters;
                       a parameter bank makes its first program current; a preset of
                       another plug-in or a truncated file is refused before rendering
  --save-preset FILE   save the plug-in's settings, once they are all made, as FILE (.fxp
                       program or .fxb bank): its chunk where it uses chunks, else its
                       parameter values
  --channels LIST      the channels the plug-in processes, counted from 1, in this order
                       ("3", "1-2", "2,1", "1,3-5"); the others pass through unchanged
                       (default: all)
  --sidechain LIST     the channels fed to the plug-in's sidechain inputs (default: each
                       instance's own main input)
  --bits 8|16|24|32|float
                       output sample format (default: the input's, where the output
                       type can hold it; else float, 24 or 16 bits, in that order)
  --type TYPE          output type by its extension (wav, flac, ...), for "-" and names
                       without or with another extension
  --no-dither          round without dither when the output has fewer bits
  --no-clobber         refuse an OUTPUT that exists (status 10)
  --tail SECONDS       after the input, render at most this long (default 10); the output
                       is the input (its own silence kept) and the tail up to its last
                       frame above -90 dBFS, so a chain without a tail adds nothing; 0
                       gives exactly the input's length; a tail this cuts while it still
                       sounds fades out over its last 10 ms, with one line saying so
  --tail-window SECONDS
                       silence that ends the tail (default 1, at least 1): an echo that
                       comes later than this after the last sound is lost
  --no-latency-compensation
                       keep the raw stream: do not drop the plug-ins' reported delay
  --block FRAMES       frames per block sent to the plug-ins (default 4096, 16 to 65536)
  --timeout SECONDS    longest wait for a plug-in's answer to one request (default 10)
  --output-dir DIR     batch: write each INPUT to DIR/STEM.EXT (its name, the extension
                       from --type or else the input's)
  --output PATTERN     batch: write each INPUT to PATTERN with {dir} (the input's folder),
                       {stem} (its name without extension) and {ext} (its extension)
                       replaced, e.g. "{dir}/{stem}-eq.flac"; two inputs that would write
                       one output, or an output that is an input, are refused (status 2)
  --jobs N             batch: render N files at once, each with its own services
                       (default 1, at most 64)
  --midi FILE.mid      play a Standard MIDI File (type 0 or 1, its tempo map honoured)
                       into the first plug-in, which must be an instrument; there is no
                       INPUT; the output has the instrument's outputs as channels; notes
                       still held at the file's last event are released there, and the
                       tail rule keeps what rings on after it
  --rate HZ            with --midi: the sample rate (default 48000)
  --tempo BPM          tempo told to every plug-in (tempo-synced effects), playing from
                       the start; with --midi the file's tempo wins
  --time-signature N/D time signature told with the tempo (default 4/4); with --midi the
                       file's wins
  --list PLUGIN        print the plug-in's name, whether it is an instrument, its audio
                       inputs and outputs, its channel plan on mono, stereo and 5.1 (or on
                       INPUT's channels, with --channels and --sidechain as given), its
                       parameters (index, full name, value, display text, unit label, and
                       property label where it gives one) and programs, then exit
  -q, --quiet          no progress (progress shows only when standard error is a terminal)
  -v, --verbose        also show what the plug-ins' processes wrote to standard error
                       (otherwise shown only for a plug-in that failed)
  -h, --help           this text

Channels: a plug-in's main inputs are as many as the smaller of its inputs and outputs;
inputs beyond its outputs are sidechain inputs. A plug-in with fewer main inputs than the
channels it processes runs as one instance per group of channels, all with the same
settings (a mono EQ on a stereo file: two instances); spare inputs hear silence and
outputs without a channel are dropped. A plug-in with more outputs than inputs that
takes the whole stream in one instance gives all its outputs: a mono file through a
mono-to-stereo plug-in becomes stereo. An instrument (no audio inputs) is refused.

Values in units: a --param value that is a bare number from 0 to 1 is a normalised
value. Any other value is in the plug-in's units: to give 0 to 1 in units, write the unit
("1dB"). One that starts with a number ("320ms", "+3.0 dB", "-inf", "2,5 s", "4") is
looked for among the parameter's display texts: read at 101 points of its range (at every
step where its properties give an integer range), then by bisection between two of them
where the display's numbers only rise or only fall; the value taken is one whose display
shows the number given at the display's own precision; a unit given must be that of the
parameter's label or of its display texts (seconds and hertz convert between ms, s, min,
Hz, kHz and so on: "0.32s" finds "320 ms"). A
value that is a word ("FIR") goes to the plug-in's string-parameter call first and is
looked for among the display texts (ignoring case and spaces) only where the plug-in
refuses it. The value is looked up once, before the first file, and the value found is
used for every instance and file. No value that shows it, or a display whose numbers are
not in order: status 6, naming the parameter and some of the texts it shows.

Batches: the services are kept from one file to the next; between files each plug-in's
engine is stopped and started again and its program and parameters sent again, so that
every output is what a run of its own gives. A plug-in found (by a short probe, once) to
give other output after such a reset gets new services for every file instead, and so does
every plug-in when a file's rate or channel count differs from the one before. A file that
fails (its input, its output, a plug-in that crashes on it) fails alone: the services are
restarted and the other files go on. A summary at the end gives the files done, those that
failed with the reason, and the time. Ctrl-C keeps the files finished and removes the one
being written.

The programs quorvst64 and quorvst32 are looked up next to quorvst-process first, then on
PATH. A value option takes its value from the next argument or after "=" (--tail=2).

Exit status:
  0    the output was written (also --help and --list)
  1    the system refused a thread, a pipe or a process
  2    bad command line: unknown option, missing or bad value, no INPUT or OUTPUT, an output type or sample format that cannot be written,
       an output type that cannot hold the input's rate or channels, "-" without --type,
       a --channels or --sidechain the stream or the plug-in does not have,
       --midi with a first plug-in that is not an instrument, or with a batch
  3    the input cannot be read: missing, or not a sound file libsndfile knows; a --midi
       file that is missing, no Standard MIDI File of type 0 or 1, or cut short
  4    the output cannot be written: its folder is missing or read-only, a write fails
       (also to standard output)
  5    a plug-in cannot be served: the path is missing or no ELF file, quorvst64,
       quorvst32 or qemu-i386 is missing, or the service cannot load the plug-in or start
       its engine
  6    a parameter or program the plug-in does not have: unknown or ambiguous name, index
       or program out of range, a text the plug-in refuses, a value in units that no
       value of the parameter shows
  7    a plug-in's process ended mid-run (the message names the signal or its exit
       status) or failed a block
  8    a plug-in did not answer within the time-out
  9    a plug-in cannot process audio: an instrument without --midi (it needs
       notes), or a plug-in without audio inputs or outputs
  10   OUTPUT exists and --no-clobber was given
  12   batch: some files failed, others were written (when every file failed, the
       status of the first failure)
  128+N  interrupted by signal N (SIGHUP, SIGINT, SIGTERM)
On any failure every plug-in process is ended and no output file is left.

Examples:
  quorvst-process --plugin /usr/lib/vst/3BandEQ-vst.so --param Low=0.7 in.wav out.flac
  quorvst-process --plugin /usr/lib/vst/ZamComp-vst.so --param Threshold=-24dB \
                  --param Ratio=4 in.wav out.wav
  quorvst-process --plugin eq.so --param 0=0.25 --plugin reverb.so --program 3 \
                  --tail 5 --bits 24 song.wav song-processed.wav
  sox in.wav -t wav - | quorvst-process --plugin eq.so - --type flac - > out.flac
  quorvst-process --plugin /usr/lib/vst/Nekobi-vst.so --midi song.mid song.wav
  quorvst-process --list /usr/lib/vst/3BandEQ-vst.so
)";
}

// Makes the failure for a bad command line. It only builds it; the caller has to throw it.
static Failure _usage(const std::string& message) {
    return Failure(STATUS_USAGE, message);
}

// A number written in full (no trailing text), finite.
static bool _number(const std::string& text, double* value) {
    // strtod skips leading spaces by itself, so " 5" is refused here. An empty text has to go too,
    // as it would otherwise read as 0.
    if (text.empty() || isspace((unsigned char)text[0]))
        return false;
    char* end = nullptr;
    errno = 0;
    *value = strtod(text.c_str(), &end);
    // The end pointer must stand on the closing zero, so "5s" fails. An overflow sets errno, and
    // "inf" or "nan" parse but are not finite. The value is stored even when the result is false,
    // so callers must test the result before using it.
    return *end == 0 && errno == 0 && std::isfinite(*value);
}

// Reads an unsigned whole number in decimal. The first character must be a digit, which refuses
// signs, spaces and empty text: "007" gives 7, while "+3", "-1" and "3.5" fail.
static bool _integer(const std::string& text, long* value) {
    if (text.empty() || !(isdigit((unsigned char)text[0])))
        return false;
    char* end = nullptr;
    // Cleared first, because strtol sets errno on overflow but leaves an older value alone on
    // success.
    errno = 0;
    *value = strtol(text.c_str(), &end, 10);
    return *end == 0 && errno == 0;
}

// Splits one --param or --text argument and decides how it will be sent. The outcome is one of
// three: a normalised value, a text in the plug-in's units, or a text for the string-parameter
// call. _build in the main program picks the library call from these flags.
static ParamSetting _param(const std::string& option, const std::string& argument, bool text) {
    ParamSetting param;
    // The option and its argument are kept as typed, so that a later refusal by the plug-in can
    // quote them.
    param.option = option;
    param.argument = argument;
    // The first equals sign splits, so "Mode=a=b" gives the key "Mode" and the value "a=b". A name
    // that itself contains one cannot be given this way. A leading sign, as in "=0.5", leaves no
    // key and is refused.
    size_t eq = argument.find('=');
    if (eq == std::string::npos || eq == 0)
        throw _usage(option + " " + argument + ": expected INDEX=VALUE or NAME=VALUE");
    param.key = argument.substr(0, eq);
    std::string value = argument.substr(eq + 1);
    long index = 0;
    // A key made of digits alone is an index, so "3=0.5" means parameter 3, while "3Band=0.5" is a
    // name because the number does not reach its end.
    if (_integer(param.key, &index)) {
        // A long may hold more than an int, so the range is checked before the cast below.
        if (index > INT32_MAX)
            throw _usage(option + " " + argument + ": index too large");
        param.byIndex = true;
        param.index = (int)index;
    }
    double number = 0;
    // "0.25" and "1" are normalised values. "4", "1dB" and "-inf" fail this test and become texts
    // in units. With --text the test is skipped, so even "0.5" is sent as text.
    if (!text && _number(value, &number) && number >= 0 && number <= 1) {
        // A bare number from 0 to 1 stays a normalised value, as it always was.
        param.value = (float)number;
    } else {
        // Applies to both kinds of text, so "Low=" is refused for --param and --text alike.
        if (value.empty())
            throw _usage(option + " " + argument + ": empty value");
        // A text of 255 bytes passes and one of 256 is refused. The count is in bytes, so letters
        // outside ASCII may take several.
        if (value.size() > 255)
            throw _usage(option + " " + argument + ": text longer than 255 bytes");
        // Exactly one of the two flags is set for a text, and neither for a normalised value.
        param.isText = text;
        param.units = !text;
        param.text = value;
    }
    return param;
}

// Turns the arguments into settings in two steps. The loop checks each option's own value and
// gathers the other arguments as files; the part after it checks how the options fit together and
// gives the files their roles. A problem is thrown as a usage failure.
Settings parseOptions(int argc, char** argv) {
    Settings settings;
    std::vector<std::string> files;
    bool optionsEnd = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // A lone "-" is shorter than two characters and so counts as a file, which lets it stand
        // for standard input or output.
        if (optionsEnd || arg.size() < 2 || arg[0] != '-') {
            files.push_back(arg);
            continue;
        }
        // After a bare "--" the rest are file names, even those that start with a dash.
        if (arg == "--") {
            optionsEnd = true;
            continue;
        }
        // The name is the whole argument unless it is a long option with a value attached.
        std::string name = arg, value;
        bool inlineValue = false;
        size_t eq = arg.find('=');
        // Cut at the first equals sign, so "--param=Low=0.7" gives the value "Low=0.7". Short
        // options are not cut, so "-q=1" is an unknown option.
        if (arg.compare(0, 2, "--") == 0 && eq != std::string::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
            inlineValue = true;
        }
        // Called by the options without a value, so that "--quiet=1" is refused instead of having
        // its value dropped.
        auto flag = [&]() {
            if (inlineValue)
                throw _usage(name + " takes no value");
        };
        // Gives the attached value, or else moves on to the next argument and uses that. It
        // advances the loop's index, so it must be called once per option. The next argument is
        // taken even if it starts with a dash: "--tail -1" reads "-1", which the range check then
        // refuses.
        auto take = [&]() -> std::string {
            if (inlineValue)
                return value;
            if (i + 1 >= argc)
                throw _usage(name + ": missing value");
            return argv[++i];
        };
        if (name == "-h" || name == "--help") {
            flag();
            settings.help = true;
        } else if (name == "-q" || name == "--quiet") {
            flag();
            settings.quiet = true;
        } else if (name == "-v" || name == "--verbose") {
            flag();
            settings.verbose = true;
        } else if (name == "--no-latency-compensation") {
            flag();
            settings.compensate = false;
        } else if (name == "--no-dither") {
            flag();
            settings.dither = false;
        } else if (name == "--no-clobber") {
            flag();
            settings.noClobber = true;
        } else if (name == "--type") {
            settings.type = take();
            // The type is a bare extension, so ".wav" and a path such as "out/wav" are refused, as
            // is an empty one.
            if (settings.type.empty() || settings.type.find_first_of("./") != std::string::npos)
                throw _usage("--type " + settings.type + ": expected an extension such as wav");
        } else if (name == "--plugin") {
            std::string path = take();
            if (path.empty())
                throw _usage("--plugin: empty path");
            // Starts a new entry at the end of the chain. The options that follow apply to this
            // last entry, which is why their order on the command line matters.
            settings.plugins.push_back(PluginSetting());
            settings.plugins.back().path = path;
        } else if (name == "--param" || name == "--text") {
            std::string v = take();
            // The list must not be empty here, because the parameter is added to its last element.
            if (settings.plugins.empty())
                throw _usage(name + " " + v + ": comes before any --plugin");
            settings.plugins.back().params.push_back(_param(name, v, name == "--text"));
        } else if (name == "--preset" || name == "--save-preset") {
            std::string v = take();
            if (settings.plugins.empty())
                throw _usage(name + " " + v + ": comes before any --plugin");
            // A name shorter than four characters gives an empty ending, which the test below
            // refuses. "Lead.FXP" passes because the ending is compared in lower case.
            std::string end = v.size() >= 4 ? v.substr(v.size() - 4) : "";
            for (char& c : end)
                c = (char)tolower((unsigned char)c);
            if (end != ".fxp" && end != ".fxb")
                throw _usage(name + " " + v + ": expected a .fxp or .fxb file");
            (name == "--preset" ? settings.plugins.back().preset
                                : settings.plugins.back().savePreset) = v;
        } else if (name == "--program") {
            std::string v = take();
            long program = 0;
            if (settings.plugins.empty())
                throw _usage("--program " + v + ": comes before any --plugin");
            // _integer refuses a negative number, so a program below 0 in the settings can serve
            // _build as the sign that none was chosen.
            if (!_integer(v, &program) || program > INT32_MAX)
                throw _usage("--program " + v + ": not a program number");
            settings.plugins.back().program = (int)program;
        } else if (name == "--channels" || name == "--sidechain") {
            std::string v = take();
            // The lists go to the last --plugin, or to the plug-in of --list when the chain is
            // empty. "--list a.so --channels 1" works, while "--channels 1 --list a.so" is
            // refused, since nothing is there yet to take the list.
            PluginSetting* plugin = !settings.plugins.empty() ? &settings.plugins.back()
                                    : !settings.list.empty()  ? &settings.listed
                                                              : nullptr;
            if (!plugin)
                throw _usage(name + " " + v + ": comes before any --plugin");
            std::string why;
            // The parser fills the chosen list and gives its own reason on failure, which is added
            // to the message.
            if (!renderParseChannels(
                    v, name == "--channels" ? &plugin->channels : &plugin->sidechain, &why))
                throw _usage(name + " " + v + ": " + why);
        } else if (name == "--bits") {
            std::string v = take();
            // Kept as text because "float" is one of the choices; the output format is worked out
            // from it later.
            if (v != "8" && v != "16" && v != "24" && v != "32" && v != "float")
                throw _usage("--bits " + v + ": expected 8, 16, 24, 32 or float");
            settings.bits = v;
        } else if (name == "--tail") {
            std::string v = take();
            // Zero is allowed and means no tail. The value is written straight into the settings,
            // which is harmless on failure because the throw ends the parsing.
            if (!_number(v, &settings.tail) || settings.tail < 0 || settings.tail > 3600)
                throw _usage("--tail " + v + ": expected seconds from 0 to 3600");
        } else if (name == "--tail-window") {
            std::string v = take();
            // Unlike --tail, the lower limit is 1, so "0.5" is refused.
            if (!_number(v, &settings.tailWindow) || settings.tailWindow < 1 ||
                settings.tailWindow > 3600)
                throw _usage("--tail-window " + v + ": expected seconds from 1 to 3600");
        } else if (name == "--timeout") {
            std::string v = take();
            // Zero is refused here, as a wait of no length would leave a plug-in no time to
            // answer. The upper limit is 86400 seconds, which is one day.
            if (!_number(v, &settings.timeout) || settings.timeout <= 0 || settings.timeout > 86400)
                throw _usage("--timeout " + v + ": expected seconds above 0");
        } else if (name == "--block") {
            std::string v = take();
            long frames = 0;
            // Both ends are included. The channel count is not known yet, so _renderFile checks
            // the size of a whole block once the input is open.
            if (!_integer(v, &frames) || frames < 16 || frames > 65536)
                throw _usage("--block " + v + ": expected frames from 16 to 65536");
            settings.block = (int)frames;
        } else if (name == "--output-dir") {
            settings.outputDir = take();
            if (settings.outputDir.empty())
                throw _usage("--output-dir: empty path");
        } else if (name == "--output") {
            settings.outputPattern = take();
            if (settings.outputPattern.empty())
                throw _usage("--output: empty pattern");
        } else if (name == "--jobs") {
            std::string v = take();
            long jobs = 0;
            // The upper limit must not exceed _MaxJobs in the main program, where each job has one
            // slot for its temporary file.
            if (!_integer(v, &jobs) || jobs < 1 || jobs > 64)
                throw _usage("--jobs " + v + ": expected 1 to 64");
            settings.jobs = (int)jobs;
        } else if (name == "--midi") {
            settings.midi = take();
            if (settings.midi.empty())
                throw _usage("--midi: empty path");
        } else if (name == "--rate") {
            std::string v = take();
            long rate = 0;
            // Since 0 cannot be given, a rate of 0 after the loop means that the option was
            // absent, and the checks below rely on that.
            if (!_integer(v, &rate) || rate < 6000 || rate > 768000)
                throw _usage("--rate " + v + ": expected a rate from 6000 to 768000 Hz");
            settings.rate = (int)rate;
        } else if (name == "--tempo") {
            std::string v = take();
            // Zero is refused, so a tempo above 0 is _build's sign that the option was given.
            if (!_number(v, &settings.tempo) || settings.tempo <= 0 || settings.tempo > 999)
                throw _usage("--tempo " + v + ": expected beats per minute above 0, at most 999");
        } else if (name == "--time-signature") {
            std::string v = take();
            long n = 0, d = 0;
            size_t slash = v.find('/');
            // "7/8" gives 7 and 8. "3/4/4" fails because the part after the first slash, "4/4", is
            // not a whole number.
            if (slash == std::string::npos || !_integer(v.substr(0, slash), &n) ||
                !_integer(v.substr(slash + 1), &d) || n < 1 || n > 64 || d < 1 || d > 64 ||
                (d & (d - 1)) != 0)
                throw _usage("--time-signature " + v +
                             ": expected N/D, N from 1 to 64, D 1, 2, 4, 8, 16, 32 or 64");
            settings.numerator = (int)n;
            settings.denominator = (int)d;
        } else if (name == "--list") {
            settings.list = take();
            if (settings.list.empty())
                throw _usage("--list: empty path");
        } else {
            // Shows the argument as typed, including an attached value. A misspelt option
            // therefore stops the run instead of being taken for a file name.
            throw _usage(arg + ": unknown option (see --help)");
        }
    }
    // Placed before the checks that combine options, so --help works without files. The loop has
    // already read the whole line, so an unknown option still fails even beside --help.
    if (settings.help)
        return settings;
    if (!settings.list.empty()) {
        // The listed plug-in is not part of a chain, so --plugin does not go with it. At most one
        // file is taken.
        if (files.size() > 1 || !settings.plugins.empty())
            throw _usage("--list takes only the plug-in, its --channels and --sidechain, and "
                         "an INPUT to plan for");
        // Optional: with an INPUT the channel plan is made for its channels, without one for mono,
        // stereo and 5.1.
        if (!files.empty())
            settings.input = files[0];
        return settings;
    }
    // Either option makes the run a batch, whatever the number of inputs, so a single file with
    // --output-dir is a batch of one.
    bool batch = !settings.outputDir.empty() || !settings.outputPattern.empty();
    // In other runs the output keeps the input's rate, so a given rate would have no effect there
    // and is refused.
    if (settings.rate && settings.midi.empty())
        throw _usage("--rate: only with --midi (the input's rate is kept)");
    if (!settings.midi.empty()) {
        // --jobs is compared with its default of 1, so "--jobs 1" passes here as if it had not
        // been given.
        if (batch || settings.jobs != 1)
            throw _usage("--midi: not in a batch (--output-dir, --output, --jobs)");
        if (settings.plugins.empty())
            throw _usage("--midi: needs an instrument (--plugin) to play it");
        if (files.empty())
            throw _usage("missing OUTPUT (see --help)");
        // The one file is the output. Two files most likely mean an INPUT and an OUTPUT, so the
        // message names the first one.
        if (files.size() > 1)
            throw _usage(files[0] + ": --midi takes no INPUT, only OUTPUT");
        settings.output = files[0];
        // The default is filled in only now, because the test for --rate without --midi needs 0 to
        // mean "not given".
        if (!settings.rate)
            settings.rate = 48000;
        return settings;
    }
    if (batch) {
        // Both would name the outputs, and neither is given precedence over the other.
        if (!settings.outputDir.empty() && !settings.outputPattern.empty())
            throw _usage("--output-dir and --output: give one of them");
        if (files.empty())
            throw _usage("missing INPUT (see --help)");
        // Refused even when the batch has a single input, so each name in the list below stands
        // for a file.
        for (const std::string& file : files)
            if (file == "-")
                throw _usage("-: a batch reads files, not standard input");
        // A filled inputs list is what makes main choose the batch. The paths below leave it
        // empty.
        settings.inputs = files;
        return settings;
    }
    // More than one job makes sense only with several files, so here the option is refused, not
    // ignored.
    if (settings.jobs != 1)
        throw _usage("--jobs: only with --output-dir or --output");
    // No file at all and a single file get different messages; a single one is taken to be the
    // INPUT.
    if (files.size() < 2)
        throw _usage(files.empty() ? "missing INPUT and OUTPUT (see --help)"
                                   : "missing OUTPUT (see --help)");
    // Names the third file, the first one too many. An unquoted name with a space in it often ends
    // up here.
    if (files.size() > 2)
        throw _usage(files[2] + ": unexpected argument (one INPUT, one OUTPUT)");
    // The order on the command line decides the roles: the first file is read and the second one
    // written.
    settings.input = files[0];
    settings.output = files[1];
    return settings;
}

} // namespace qp
