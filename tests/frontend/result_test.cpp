// Result printing and the host-callback opcode names, called in-process.
#include "base/base.h"

#include <gtest/gtest.h>

#include <climits>
#include <set>
#include <string>

namespace {

// What QUORVST_PrintResult writes to a stream for code under mask, and what it returns.
std::string printed(int32_t traceLevel, int32_t mask, int code, int* returned) {
    // The trace level is a global shared by all tests in this process. It is put back right after
    // the call so that later tests don't depend on the order in which they run.
    int32_t saved = QUORVST_TraceLevel;
    QUORVST_TraceLevel = traceLevel;
    FILE* stream = tmpfile();
    *returned = QUORVST_PrintResult(stream, mask, code);
    QUORVST_TraceLevel = saved;
    std::string text;
    // Going back to the start is also what makes it valid to read from a stream that has just been
    // written to.
    rewind(stream);
    // The character is kept in an int because EOF must stay distinct from all 256 byte values.
    for (int c; (c = fgetc(stream)) != EOF;)
        text += (char)c;
    // Closing also deletes the temporary file.
    fclose(stream);
    return text;
}

// The function takes no stream and writes straight to stderr, so its output has to be captured
// there.
std::string opcodeName(int32_t opcode) {
    testing::internal::CaptureStderr();
    printCallbackOpCode(opcode);
    return testing::internal::GetCapturedStderr();
}

} // namespace

TEST(PrintResult, TextPerCode) {
    // Codes with an empty text are silent even though their trace bit is set: neither OK nor FAIL
    // is written for them. This holds for named results such as RESULT_SHELL_PLUGIN as well as for
    // numbers like 13 and -1.
    const struct {
        int code;
        const char* text;
    } rows[] = {
        {RESULT_OK, "OK\n"},
        {RESULT_INVALID_PLUGIN_FILENAME, "FAIL\nReason: Invalid Plugin Filename\n"},
        {RESULT_PLUGIN_FILE_NOT_FOUND, "FAIL\nReason: Plugin File Not Found\n"},
        {RESULT_ERROR_LOADING_PLUGIN, "FAIL\nReason: Error loading Plugin\n"},
        {RESULT_INVALID_PLUGIN, "FAIL\nReason: Invalid Plugin\n"},
        {RESULT_WRONG_PARAM_NUMBER, "FAIL\nReason: Wrong Param Number\n"},
        {RESULT_UNSUPPORTED_PLUGIN, "FAIL\nReason: Unsupported Plugin\n"},
        {RESULT_INCORRECT_MAGIC_NUMBER, "FAIL\nReason: Incorrect Magic Number\n"},
        {RESULT_HANDLE_ACTION, ""},
        {RESULT_FXINSTANCE_FAILED, ""},
        {RESULT_TOO_MANY_PARAMETERS, ""},
        {RESULT_SHELL_PLUGIN, ""},
        {1, ""},
        {13, ""},
        {-1, ""},
    };
    for (const auto& row : rows) {
        int returned = 0;
        // Level and mask are the same bit, so an empty result here comes from the code and not
        // from the mask.
        EXPECT_EQ(row.text, printed(TRACE_LOADING, TRACE_LOADING, row.code, &returned))
            << "code " << row.code;
        // The code comes back unchanged, also when nothing is printed, so a caller can print and
        // return in one statement.
        EXPECT_EQ(row.code, returned);
    }
}

TEST(PrintResult, MaskDecidesWhetherAnythingIsWritten) {
    int returned = 0;
    // The caller's bit is clear: nothing, and the code still comes back.
    EXPECT_EQ("", printed(TRACE_RUN, TRACE_LOADING, RESULT_ERROR_LOADING_PLUGIN, &returned));
    EXPECT_EQ(RESULT_ERROR_LOADING_PLUGIN, returned);
    // With level 0 no mask can match, so even a success stays silent.
    EXPECT_EQ("", printed(0, TRACE_LOADING, RESULT_OK, &returned));
    // Any one of several bits suffices.
    EXPECT_EQ("OK\n", printed(TRACE_RUN, TRACE_LOADING | TRACE_RUN, RESULT_OK, &returned));
    // Bits above the named ones count like any other.
    EXPECT_EQ("OK\n", printed(0x100, 0x100, RESULT_OK, &returned));
}

TEST(PrintCallbackOpCode, NamesAndUnsupported) {
    // The rows cover both ends of the known range, the gap at 5 and the extremes of int. A lookup
    // that used the opcode as an index without checking it would go wrong on -1, 50, INT_MIN or
    // INT_MAX.
    const struct {
        int32_t opcode;
        const char* text;
    } rows[] = {
        {0, "audioMasterAutomate\n"},
        {4, "audioMasterPinConnected\n"},
        {5, "unsuported\n"},
        {6, "audioMasterWantMidi\n"},
        {7, "audioMasterGetTime\n"},
        {11, "audioMasterGetNumAutomatableParameters\n"},
        {24, "audioMasterGetAutomationState\n"},
        {25, "audioMasterOfflineStart\n"},
        {29, "audioMasterOfflineGetCurrentMetaPass\n"},
        {31, "audioMasterGetOutputSpeakerArrangement\n"},
        {37, "audioMasterCanDo\n"},
        {42, "audioMasterUpdateDisplay\n"},
        {48, "audioMasterGetChunkFile\n"},
        {49, "audioMasterGetInputSpeakerArrangement\n"},
        {50, "unsuported\n"},
        {-1, "unsuported\n"},
        {INT_MIN, "unsuported\n"},
        {INT_MAX, "unsuported\n"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(row.text, opcodeName(row.opcode)) << "opcode " << row.opcode;
}

TEST(PrintCallbackOpCode, EveryKnownOpcodeHasItsOwnName) {
    // Each of 0..49 but 5 names an opcode of its own, spelled audioMaster...
    std::set<std::string> seen;
    for (int32_t opcode = 0; opcode < 50; ++opcode) {
        std::string text = opcodeName(opcode);
        if (opcode == 5)
            continue;
        // Searching backwards from position 0 can only match at the very start, so this is a
        // prefix test. The text for unknown opcodes would fail it.
        EXPECT_EQ(0u, text.rfind("audioMaster", 0)) << opcode;
        EXPECT_EQ('\n', text.back()) << opcode;
        // Inserting reports false for a text already in the set, so two opcodes sharing a name are
        // caught at the second one.
        EXPECT_TRUE(seen.insert(text).second) << "duplicate name " << text;
    }
}
