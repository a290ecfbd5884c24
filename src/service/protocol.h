// The command protocol in one table: the codes, each command's request and answer shape,
// its trace line, and the limits the service holds requests to. The dispatcher serves by
// it, the client encodes by it, and the tests, the benchmark and the fuzz dictionary read it.
#pragma once

#include <cstdint>

/// A four-character code as the wire carries it: the text's bytes in little-endian order.
constexpr uint32_t quorvstCode(const char (&text)[5]) {
    return (uint32_t)(uint8_t)text[0] | (uint32_t)(uint8_t)text[1] << 8 |
           (uint32_t)(uint8_t)text[2] << 16 | (uint32_t)(uint8_t)text[3] << 24;
}

/// Answer codes and the notification.
constexpr uint32_t QUORVST_OK = quorvstCode("OK  ");
constexpr uint32_t QUORVST_FAIL = quorvstCode("FAIL");
constexpr uint32_t QUORVST_CDAT = quorvstCode("CDAT");
/// The command that ends the session.
constexpr uint32_t QUORVST_EXIT = quorvstCode("exit");
/// "CDAT" and its three int32 values: type, width, height.
constexpr int QUORVST_CDAT_SIZE = 16;

/// Largest parameter vector "gets" and "sets" hold; a larger one fails.
constexpr int32_t QUORVST_SERVICE_MAX_PARAMETERS = 1 << 20;
/// Largest channel count of an "aud " block.
constexpr int32_t QUORVST_SERVICE_MAX_CHANNELS = 1024;
/// Largest channels x frames of an "aud " block.
constexpr int32_t QUORVST_SERVICE_MAX_SAMPLES = 1 << 22;
/// Largest block size "ateg" accepts; the engine allocates that many frames per channel.
constexpr int32_t QUORVST_SERVICE_MAX_BLOCK_SIZE = 1 << 20;
/// Capacity of display texts, program names and "ssp " texts, terminator included.
constexpr int32_t QUORVST_SERVICE_TEXT_CAPACITY = 256;
/// Largest refused payload (a string too long, a vector of the wrong count or beyond the
/// bounds) that is read and discarded, in small chunks, so the stream stays in step; a
/// larger or negative length or count fails without reading further.
constexpr int64_t QUORVST_SERVICE_MAX_DISCARD = (int64_t)QUORVST_SERVICE_MAX_SAMPLES * 4;

/// Extension limits. Most events one "audm" block carries; a longer list fails.
constexpr int32_t QUORVST_SERVICE_MAX_EVENTS = 4096;
/// Largest system-exclusive message of an event, F0 and F7 included.
constexpr int32_t QUORVST_SERVICE_MAX_SYSEX = 1 << 16;
/// Largest sum of the message bytes of one block's events.
constexpr int32_t QUORVST_SERVICE_MAX_EVENT_BYTES = 1 << 20;
/// Largest chunk "gchk" answers and "schk" takes; a refused "schk" is read and dropped up to
/// this size, so the discard bound of that row is this and not QUORVST_SERVICE_MAX_DISCARD.
constexpr int32_t QUORVST_SERVICE_MAX_CHUNK = 1 << 26;
/// Most blocks one "audb" request carries.
constexpr int32_t QUORVST_SERVICE_MAX_BLOCK_RUN = 1024;
/// Most events of all the blocks of one "audb" request together.
constexpr int32_t QUORVST_SERVICE_MAX_RUN_EVENTS = 65536;
/// Largest sum of the message bytes of all the blocks of one "audb" request.
constexpr int32_t QUORVST_SERVICE_MAX_RUN_EVENT_BYTES = 1 << 22;

/// One command. Shapes are strings of value letters in wire order:
///   i int32, f float32, u uint64, s string (int32 length, bytes; shorter than the text
///   capacity), v float vector (int32 count, count float32), a audio block (int32 channels,
///   int32 frames, float vector of channels x frames interleaved frame by frame).
/// The extension rows add two letters:
///   e event list (int32 count, then per event int32 frame offset, int32 size, size bytes),
///   b byte string (int32 length, then length bytes; no text capacity),
///   k block run (int32 block count K, then K times an event list and an audio block).
/// An answer is "OK  " and the answer shape's values, or "FAIL" alone.
struct QuorvstCommand {
    uint32_t code;       ///< the four-character code
    const char* name;    ///< the code as text ("get ")
    const char* request; ///< values after the code
    const char* answer;  ///< values after "OK  "
    const char* trace;   ///< the per-command trace line, or null for none
};

/// The commands in protocol order; "exit" ends the session and is answered "OK  ".
constexpr QuorvstCommand QUORVST_COMMANDS[] = {
    {quorvstCode("chck"), "chck", "", "", "Executing Command Check\n"},
    {quorvstCode("npar"), "npar", "", "i", "Executing Command GetNumParams\n"},
    {quorvstCode("dlay"), "dlay", "", "i", "Executing Command GetInitialDelay\n"},
    {quorvstCode("get "), "get ", "i", "f", "Executing Command GetParameter\n"},
    {quorvstCode("gets"), "gets", "", "v", "Executing Command GetParameters\n"},
    {quorvstCode("set "), "set ", "if", "", "Executing Command SetParameter\n"},
    {quorvstCode("sets"), "sets", "v", "", "Executing Command SetParameters\n"},
    {quorvstCode("dspl"), "dspl", "i", "s", "Executing Command GetCurrrentDisplayParameter\n"},
    {quorvstCode("dspv"), "dspv", "if", "s", "Executing Command GetDisplayParameter\n"},
    {quorvstCode("ssp "), "ssp ", "is", "", nullptr},
    {quorvstCode("nprg"), "nprg", "", "i", "Executing Command GetNumPrograms\n"},
    {quorvstCode("sprg"), "sprg", "i", "", "Executing Command SetProgram\n"},
    {quorvstCode("gprg"), "gprg", "", "i", "Executing Command GetProgram\n"},
    {quorvstCode("prgn"), "prgn", "", "s", "Executing Command GetProgramName\n"},
    {quorvstCode("canE"), "canE", "", "", "Executing Command EditorSupported\n"},
    {quorvstCode("edtS"), "edtS", "", "ii", "Executing Command EditorGetSize\n"},
    {quorvstCode("edtO"), "edtO", "u", "", "Executing Command EditorOpen\n"},
    {quorvstCode("edtI"), "edtI", "", "", "Executing Command EditorIdle\n"},
    {quorvstCode("edtC"), "edtC", "", "", "Executing Command EditorClose\n"},
    {quorvstCode("byps"), "byps", "i", "", "Executing Command SetBypass\n"},
    {quorvstCode("ateg"), "ateg", "ii", "", "Executing Command ActivateEngine\n"},
    {quorvstCode("dteg"), "dteg", "", "", nullptr},
    {quorvstCode("steg"), "steg", "", "", "Executing Command StartEngine\n"},
    {quorvstCode("speg"), "speg", "", "", "Executing Command StopEngine\n"},
    {quorvstCode("aud "), "aud ", "a", "v", "Executing Command ProcessAudio\n"},
    {quorvstCode("exit"), "exit", "", "", nullptr},
};

/// Number of rows of QUORVST_COMMANDS.
constexpr int QUORVST_COMMAND_COUNT = (int)(sizeof QUORVST_COMMANDS / sizeof QUORVST_COMMANDS[0]);

/// Extensions: commands beyond the set above, served after it and in the same way. The rows
/// above keep their codes, bytes, answers and trace lines; the codes below are in neither
/// set of the other, and a code in neither set still fails. Their traces are per-command
/// lines of their own (trace bit 0x80) and are never shown for the rows above.
///   "audm"  e a -> v  audio block with its MIDI events, delivered before the block
///   "gchk"  i   -> b  the plug-in's chunk: 0 bank, 1 current program
///   "schk"  i b ->    loads a chunk of that form
///   "pinf"  i   -> sss i fff s iiiii s iii s  parameter information (see below)
///   "trns"  f i i i ->  tempo, time signature numerator and denominator, playing 0/1
///   "audb"  k   -> v  K blocks processed in turn as K "audm" requests; their samples in one
///                     vector, block after block
/// "pinf" answers: full name, label, display text (each read into 256 bytes and cut at the
/// first zero), 1 when the plug-in answered its parameter properties (else 0 and zeros and
/// empty texts follow), then the properties in their record's order: stepFloat,
/// smallStepFloat, largeStepFloat, label, flags, minInteger, maxInteger, stepInteger,
/// largeStepInteger, shortLabel, displayIndex, category, numParametersInCategory,
/// categoryLabel.
// One line per row, as the specified rows: the documentation checker reads them so.
// clang-format off
constexpr QuorvstCommand QUORVST_EXTENSIONS[] = {
    {quorvstCode("audm"), "audm", "ea", "v", "Executing Command ProcessAudioWithEvents\n"},
    {quorvstCode("gchk"), "gchk", "i", "b", "Executing Command GetChunk\n"},
    {quorvstCode("schk"), "schk", "ib", "", "Executing Command SetChunk\n"},
    {quorvstCode("pinf"), "pinf", "i", "sssifffsiiiiisiiis", "Executing Command GetParameterInfo\n"},
    {quorvstCode("trns"), "trns", "fiii", "", "Executing Command SetTransport\n"},
    {quorvstCode("audb"), "audb", "k", "v", "Executing Command ProcessAudioBlocksWithEvents\n"},
};
// clang-format on

/// Number of rows of QUORVST_EXTENSIONS.
constexpr int QUORVST_EXTENSION_COUNT =
    (int)(sizeof QUORVST_EXTENSIONS / sizeof QUORVST_EXTENSIONS[0]);
/// Rows of both sets: the specified rows first, then the extensions.
constexpr int QUORVST_ROW_COUNT = QUORVST_COMMAND_COUNT + QUORVST_EXTENSION_COUNT;

/// Row index of both sets (0 .. QUORVST_ROW_COUNT - 1), specified rows first.
constexpr const QuorvstCommand& quorvstRow(int index) {
    return index < QUORVST_COMMAND_COUNT ? QUORVST_COMMANDS[index]
                                         : QUORVST_EXTENSIONS[index - QUORVST_COMMAND_COUNT];
}

/// 1 when row index is an extension.
constexpr int quorvstIsExtension(int index) {
    return index >= QUORVST_COMMAND_COUNT;
}

/// The row of a code of either set, or null for a code not in the protocol.
inline const QuorvstCommand* quorvstFindCommand(uint32_t code) {
    for (int i = 0; i < QUORVST_ROW_COUNT; ++i)
        if (quorvstRow(i).code == code)
            return &quorvstRow(i);
    return nullptr;
}

/// Row index of a code of either set, or -1; usable in constant expressions.
constexpr int quorvstCommandIndex(uint32_t code) {
    for (int i = 0; i < QUORVST_ROW_COUNT; ++i)
        if (quorvstRow(i).code == code)
            return i;
    return -1;
}
