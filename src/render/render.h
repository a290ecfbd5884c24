/* Render library: runs interleaved float audio through a chain of VST 2 plug-ins, each served
 * by its own quorvst64/quorvst32 --fxinstance process. A C interface, so that programs in any
 * language bind the same contract: opaque handles, int statuses, no exceptions across it.
 * It installs no signal handler and changes no process-wide setting; it knows nothing of
 * files, command lines or progress display. */
#ifndef QUORVST_RENDER_H
#define QUORVST_RENDER_H

#ifdef __cplusplus
extern "C" {
#endif

/* Statuses: also the exit statuses of quorvst-process. */
enum {
    QUORVST_RENDER_OK = 0,       /* done */
    QUORVST_RENDER_INTERNAL = 1, /* the system refused a thread, pipe or process */
    QUORVST_RENDER_USAGE = 2,    /* a bad argument to a call */
    QUORVST_RENDER_INPUT = 3,    /* the reader failed */
    QUORVST_RENDER_OUTPUT = 4,   /* the writer failed */
    QUORVST_RENDER_PLUGIN = 5,   /* a plug-in cannot be served */
    QUORVST_RENDER_SETTING = 6,  /* a parameter or program the plug-in does not take */
    QUORVST_RENDER_DIED = 7,     /* a plug-in's process ended or failed a block mid-run */
    QUORVST_RENDER_TIMEOUT = 8,  /* a plug-in did not answer within the time-out */
    QUORVST_RENDER_NO_AUDIO = 9  /* an instrument, or a plug-in without audio inputs or outputs */
};

/* A short text for a status ("a plug-in cannot be served"). */
const char* quorvstRenderStatusText(int status);

typedef struct QuorvstRender QuorvstRender;

/* Fills up to frames frames of interleaved input; returns the frames given (0 at the end)
 * or -1 on failure (the render then ends with QUORVST_RENDER_INPUT). */
typedef long (*QuorvstRenderReader)(void* data, float* samples, long frames);
/* Takes frames frames of interleaved output; returns 0, or -1 on failure
 * (QUORVST_RENDER_OUTPUT). */
typedef int (*QuorvstRenderWriter)(void* data, const float* samples, long frames);
/* Told of every process the library starts (started 1) and reaps (started 0); it may be
 * called from several threads at once. */
typedef void (*QuorvstRenderChildObserver)(void* data, int pid, int started);

/* A new, empty chain; null only when memory is short. */
QuorvstRender* quorvstRenderNew(void);
/* Ends every service still running and frees the chain. */
void quorvstRenderDelete(QuorvstRender* render);

/* The one-line description of the last failure ("" after success). */
const char* quorvstRenderError(const QuorvstRender* render);
/* The plug-in (index) the last failure belongs to, or -1; and the setting of that plug-in
 * it names, counted in the order of the plug-in's setting calls from 0, or -1. */
int quorvstRenderFailedPlugin(const QuorvstRender* render);
int quorvstRenderFailedSetting(const QuorvstRender* render);

/* Settings of the run, before quorvstRenderStart (defaults in brackets): frames per block
 * sent to a plug-in [4096], seconds a plug-in may take for one answer [10], whether the
 * chain's delay is dropped from the front [1], the longest tail in seconds [10], the
 * silence in seconds that ends a tail [1]. */
int quorvstRenderSetBlock(QuorvstRender* render, int frames);
int quorvstRenderSetTimeout(QuorvstRender* render, double seconds);
int quorvstRenderSetCompensation(QuorvstRender* render, int on);
int quorvstRenderSetTail(QuorvstRender* render, double seconds, double windowSeconds);
void quorvstRenderSetChildObserver(QuorvstRender* render, QuorvstRenderChildObserver observer,
                                   void* data);
/* How plug-ins are named in messages: "plug-in K of N (PATH)" when on [1], else PATH. */
void quorvstRenderSetNaming(QuorvstRender* render, int numbered);

/* Appends a plug-in (file or bundle) to the chain; checks that it can be served (its word
 * size, the serving program). Returns a status; its index is the count before the call. */
int quorvstRenderAddPlugin(QuorvstRender* render, const char* path);
int quorvstRenderPluginCount(const QuorvstRender* render);
/* Settings of one plug-in, applied in the order given after its program. By name: as
 * quorvstRenderFindParameter (full names, property labels, the description document's
 * names), once the plug-in's first service runs. */
int quorvstRenderSetProgram(QuorvstRender* render, int plugin, int program);
int quorvstRenderSetParameter(QuorvstRender* render, int plugin, int index, float value);
int quorvstRenderSetParameterByName(QuorvstRender* render, int plugin, const char* name,
                                    float value);
int quorvstRenderSetText(QuorvstRender* render, int plugin, const char* name, const char* text);
/* A preset file (.fxp program, .fxb bank; parameters or chunk) loaded after the program and
 * before the parameters; read and checked now (a truncated or foreign file: SETTING), and
 * against the plug-in's id when the chain starts. A parameter bank makes its first program
 * current. */
int quorvstRenderSetPreset(QuorvstRender* render, int plugin, const char* path);
/* The same from a preset file's bytes, which the caller keeps (a later restart then loads
 * what was read, whatever became of the file); name is how messages call it (null: "given
 * as bytes"). */
int quorvstRenderSetPresetData(QuorvstRender* render, int plugin, const unsigned char* data,
                               long long size, const char* name);
/* Saves the plug-in's settings when the chain starts, after its parameters: as a program
 * (.fxp) or a bank (.fxb, by the file name's ending), of the plug-in's chunk where it uses
 * chunks, else of its parameter values. A file that cannot be written: OUTPUT. */
int quorvstRenderSavePreset(QuorvstRender* render, int plugin, const char* path);

/* One service of a plug-in: the channels of each block it is sent, the stream channel
 * feeding each of its inputs (-1: silence) and the stream channel each of its outputs
 * writes (-1: dropped). */
typedef struct QuorvstRenderRoute {
    int sendChannels;
    int inputCount;
    const int* inputs;
    int outputCount;
    const int* outputs;
} QuorvstRenderRoute;
/* The stream channels a plug-in processes (counted from 0, in this order; none: all) and
 * those fed to its sidechain inputs (none: each instance's own main input). When the chain
 * starts, the plug-in's inputs and outputs (from the head of its description document) and
 * these lists give its instances and routes, by the rules of render/layout.h; an instrument
 * without audio inputs is refused there with QUORVST_RENDER_NO_AUDIO, channels the stream or
 * the plug-in lacks with QUORVST_RENDER_USAGE. */
int quorvstRenderSetChannels(QuorvstRender* render, int plugin, const int* channels,
                             int channelCount, const int* sidechain, int sidechainCount);
/* A plug-in's audio inputs and outputs and whether it carries the synth flag, from the head
 * of its description document. */
int quorvstRenderPluginIo(QuorvstRender* render, int plugin, int* inputs, int* outputs, int* synth);
/* The plan of a plug-in (with its channel lists) on a stream of `channels` channels, one
 * line per instance and one for the channels that pass, each line starting with indent; or
 * the refusal. "" when the plug-in cannot be described. */
const char* quorvstRenderChannelPlan(QuorvstRender* render, int plugin, int channels,
                                     const char* indent);
/* Runs a plug-in as count services with these routes, between channelsIn and channelsOut
 * stream channels. Without a call: one service, every channel to the same channel. */
int quorvstRenderSetRoutes(QuorvstRender* render, int plugin, const QuorvstRenderRoute* routes,
                           int count, int channelsIn, int channelsOut);

/* Plays a Standard MIDI File (type 0 or 1, read now, its tempo map honoured) into the
 * chain's first plug-in, which must be an instrument (Start refuses another with
 * QUORVST_RENDER_USAGE): it takes no input and the stream gets its outputs' channels. Every
 * event lands on its frame; notes still held at the file's last event are released there.
 * The file's tempo map goes to every plug-in's transport: the first tempo and time
 * signature at the start, each change before the first block starting at or after it. A file that
 * cannot be read, is no MIDI file or is cut short: QUORVST_RENDER_INPUT. Run then takes a
 * null reader: the input is silence as long as the song, the tail follows. */
int quorvstRenderSetMidiFile(QuorvstRender* render, const char* path);
/* Seconds up to the MIDI file's last event (0 without one). */
double quorvstRenderMidiSeconds(const QuorvstRender* render);
/* Tempo (beats per minute, above 0, at most 999) and time signature told to every plug-in's
 * transport, playing from the start; a MIDI file's own win over them. */
int quorvstRenderSetTransport(QuorvstRender* render, double bpm, int numerator, int denominator);

/* Starts the services and applies the settings: rate and block first, then program and
 * parameters, then processing. rate 0 starts the services without an engine (to query them). */
int quorvstRenderStart(QuorvstRender* render, int rate, int channels);
/* Channels of the chain's output. */
int quorvstRenderOutputChannels(const QuorvstRender* render);
/* Delay of the chain in frames (as known so far: some plug-ins report it late). */
long long quorvstRenderDelay(const QuorvstRender* render);

/* Makes a chain that has run ready for the next input, as if it were new: each service's
 * engine is stopped and started again at rate, with the program and parameters sent again.
 * Where a reset plug-in would not give what a new one gives (it is probed once: a fixed
 * signal through a new service, fresh and after a reset, compared bit for bit), where the
 * rate or channels change, or after a failed run or start, the plug-in's services are
 * started anew instead. The settings are those of the first start. */
int quorvstRenderReset(QuorvstRender* render, int rate, int channels);
/* The probe's verdict for a plug-in: 1 a reset is kept, 0 its services are restarted for
 * every input, -1 not probed yet. */
int quorvstRenderResetFaithful(const QuorvstRender* render, int plugin);

/* Renders everything the reader gives, then the tail, through the writer. It may be called
 * again on the same started chain: the services keep their state, so a stream goes on from
 * where the last run left it; each run drops the chain's delay from its own front. */
int quorvstRenderRun(QuorvstRender* render, QuorvstRenderReader reader, void* readerData,
                     QuorvstRenderWriter writer, void* writerData);
/* Renders frames frames of interleaved input held in memory; *output (free it with
 * quorvstRenderFree) gets the output's frames in *outputFrames. */
int quorvstRenderBuffer(QuorvstRender* render, const float* input, long long frames, float** output,
                        long long* outputFrames);
void quorvstRenderFree(float* samples);
/* Stops the engines and ends the services; a warning for each that ended badly goes to
 * the service's log. */
int quorvstRenderFinish(QuorvstRender* render);

/* After a run: output frames written so far (safe from another thread during the run),
 * non-finite samples a plug-in gave (set to 0), and whether the longest tail cut a tail
 * that still sounded (its last 10 ms then fade out). */
long long quorvstRenderFramesDone(const QuorvstRender* render);
long long quorvstRenderNonFinite(const QuorvstRender* render, int plugin);
int quorvstRenderTailCut(const QuorvstRender* render);

/* What a plug-in's services wrote to standard error (the last 64 KiB of each). */
const char* quorvstRenderLog(QuorvstRender* render, int plugin);

/* Queries of a started plug-in (its first service): word size, parameters (names and labels
 * from its description document), values and display texts (whole, up to 255 bytes, where
 * the service answers "pinf"; else cut at 7 characters), programs. Texts stay valid until
 * the next query. */
int quorvstRenderPluginBits(const QuorvstRender* render, int plugin);
int quorvstRenderParameterCount(QuorvstRender* render, int plugin);
const char* quorvstRenderParameterName(QuorvstRender* render, int plugin, int index);
const char* quorvstRenderParameterLabel(QuorvstRender* render, int plugin, int index);
float quorvstRenderParameterValue(QuorvstRender* render, int plugin, int index);
const char* quorvstRenderParameterDisplay(QuorvstRender* render, int plugin, int index);
int quorvstRenderProgramCount(QuorvstRender* render, int plugin);
int quorvstRenderCurrentProgram(QuorvstRender* render, int plugin);
const char* quorvstRenderProgramName(QuorvstRender* render, int plugin, int index);
long long quorvstRenderPluginDelay(QuorvstRender* render, int plugin);

/* The plug-in id answered to the plug-in (a shell picks its sub-plug-in by it) [0]; before
 * quorvstRenderStart. */
int quorvstRenderSetPluginId(QuorvstRender* render, int plugin, int id);

/* Identity from the plug-in's description document (it need not be started): effect name,
 * vendor ("" on failure), audio inputs and outputs, whether it is an instrument (-1 on
 * failure). */
const char* quorvstRenderPluginName(QuorvstRender* render, int plugin);
const char* quorvstRenderPluginVendor(QuorvstRender* render, int plugin);
int quorvstRenderPluginInputs(QuorvstRender* render, int plugin);
int quorvstRenderPluginOutputs(QuorvstRender* render, int plugin);
int quorvstRenderPluginIsInstrument(QuorvstRender* render, int plugin);

/* Settings of a started plug-in applied at once to each of its services, between runs: a
 * normalised value, a text through the string-parameter call, a program. A status. */
int quorvstRenderApplyParameter(QuorvstRender* render, int plugin, int index, float value);
int quorvstRenderApplyText(QuorvstRender* render, int plugin, int index, const char* text);
int quorvstRenderApplyProgram(QuorvstRender* render, int plugin, int program);

/* Parameters as the plug-in itself shows them, of a started plug-in (its first service; a
 * chain started with rate 0 will do): the full name, the unit label (as the plug-in gives it
 * now), the label of its parameter properties ("" where it gives none). From a service that
 * does not tell these (an older quorvst64 or quorvst32), the description document's names and
 * labels, cut at 8 characters, and no property labels. "" on failure, with the error set.
 * Texts stay valid until the next call on the same render object. */
const char* quorvstRenderParameterFullName(QuorvstRender* render, int plugin, int index);
const char* quorvstRenderParameterUnit(QuorvstRender* render, int plugin, int index);
const char* quorvstRenderParameterPropertyLabel(QuorvstRender* render, int plugin, int index);
/* The index of a started plug-in's parameter by name: its full names, then its property
 * labels, then the description document's names; in each, exact before ignoring case (and
 * white space at either end). -1 for an unknown name or one several parameters share in the
 * first place it is found (the error says which). */
int quorvstRenderFindParameter(QuorvstRender* render, int plugin, const char* name);
/* A parameter set to a value in the plug-in's own units ("320ms", "+3 dB", "-inf", "FIR"),
 * applied in order with the other settings. It is looked up once, when the plug-in's first
 * service is configured, and the value found is sent from then on (other instances, resets).
 * A text that starts with a number is looked for among the display texts: at 101 points of
 * the range (every step of a parameter whose properties give an integer range up to 1000),
 * then by bisection between two of them where the display's numbers only rise or only
 * fall; a match is a display whose number rounds to the one given at the display's own
 * precision, and a unit given must be that of the parameter's label or its display texts
 * (seconds and hertz convert between their prefixes: "0.32s" finds "320 ms"). Any
 * other text goes to the plug-in's string-parameter call first, and is looked for among the
 * display texts (ignoring case and white space) only where the plug-in refuses it. No such
 * value, or a display out of order: QUORVST_RENDER_SETTING at the start, the error naming
 * the parameter and some of the texts it shows. By name as quorvstRenderFindParameter. */
int quorvstRenderSetParameterText(QuorvstRender* render, int plugin, int index, const char* text);
int quorvstRenderSetParameterTextByName(QuorvstRender* render, int plugin, const char* name,
                                        const char* text);
/* The same on a started plug-in, at once: looked up on its first service, then sent to each
 * of its services. A status. */
int quorvstRenderApplyParameterText(QuorvstRender* render, int plugin, int index, const char* text);

/* Plays MIDI messages given in memory as quorvstRenderSetMidiFile plays a file's (and in
 * place of one): message k is sizes[k] bytes, taken in turn from data, at seconds[k] from the
 * start (any order; messages at the same frame keep the list's order). Each is one channel
 * message of its length (status 0x80 to 0xEF, data bytes below 0x80) or one whole
 * system-exclusive message (0xF0 to 0xF7), at a finite time of 0 or more; anything else:
 * QUORVST_RENDER_USAGE. Notes end where the list ends them; the song lasts up to the last
 * message, and the transport keeps the tempo of quorvstRenderSetTransport. */
int quorvstRenderSetMidiEvents(QuorvstRender* render, const double* seconds,
                               const unsigned char* data, const int* sizes, int count);

/* Chunks: the state of a plug-in that keeps one of its own instead of parameter values, of
 * the whole bank (program 0) or of the current program (program 1). Get reads it from the
 * plug-in's first service: *data holds *size bytes until the next query. Set loads one as a
 * setting, in the order of the plug-in's setting calls (after its program and preset); Apply
 * loads one at once into every service of a started plug-in. A plug-in without chunks:
 * QUORVST_RENDER_SETTING. */
int quorvstRenderGetChunk(QuorvstRender* render, int plugin, int program,
                          const unsigned char** data, long long* size);
int quorvstRenderSetChunk(QuorvstRender* render, int plugin, int program, const unsigned char* data,
                          long long size);
int quorvstRenderApplyChunk(QuorvstRender* render, int plugin, int program,
                            const unsigned char* data, long long size);
/* A preset file loaded at once into every service of a started plug-in, checked as
 * quorvstRenderSetPreset checks it; and the plug-in's settings saved now from its first
 * service, as quorvstRenderSavePreset saves them. */
int quorvstRenderApplyPreset(QuorvstRender* render, int plugin, const char* path);
int quorvstRenderApplyPresetData(QuorvstRender* render, int plugin, const unsigned char* data,
                                 long long size, const char* name);
int quorvstRenderWritePreset(QuorvstRender* render, int plugin, const char* path);

/* Kills every service of the chain, from any thread: a run under way ends with
 * QUORVST_RENDER_DIED. For a caller that was interrupted. */
void quorvstRenderCancel(QuorvstRender* render);

#ifdef __cplusplus
}
#endif

#endif
