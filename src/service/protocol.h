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

/// One command. Shapes are strings of value letters in wire order:
///   i int32, f float32, u uint64, s string (int32 length, bytes; shorter than the text
///   capacity), v float vector (int32 count, count float32), a audio block (int32 channels,
///   int32 frames, float vector of channels x frames interleaved frame by frame).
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

/// The row of a code, or null for a code not in the protocol.
inline const QuorvstCommand* quorvstFindCommand(uint32_t code) {
    for (const QuorvstCommand& command : QUORVST_COMMANDS)
        if (command.code == code)
            return &command;
    return nullptr;
}

/// Index of a code's row, or -1; usable in constant expressions.
constexpr int quorvstCommandIndex(uint32_t code) {
    for (int i = 0; i < QUORVST_COMMAND_COUNT; ++i)
        if (QUORVST_COMMANDS[i].code == code)
            return i;
    return -1;
}
