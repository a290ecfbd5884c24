// Trace and result printing, and the host-callback opcode name table.
#include "base/base.h"

#include <cstdarg>

// Prints diagnostics, with one global bit mask as the switch for most of them. QUORVST_PrintResult
// and QUORVST_Trace write only if their mask shares a bit with QUORVST_TraceLevel, which starts at
// 0, so both stay silent until a level is set. printCallbackOpCode does not look at the level and
// prints on each call. Results go to the stream the caller passes, the other two to stderr.
int32_t QUORVST_TraceLevel = 0;
int32_t QUORVST_CurrentPluginId = 0;

// Gives null for a code without a text, RESULT_OK included. Each text carries its own newline
// because fputs adds none.
static const char* _reasonText(int code) {
    switch (code) {
    case RESULT_INVALID_PLUGIN_FILENAME:
        return "Reason: Invalid Plugin Filename\n";
    case RESULT_PLUGIN_FILE_NOT_FOUND:
        return "Reason: Plugin File Not Found\n";
    case RESULT_ERROR_LOADING_PLUGIN:
        return "Reason: Error loading Plugin\n";
    case RESULT_INVALID_PLUGIN:
        return "Reason: Invalid Plugin\n";
    case RESULT_WRONG_PARAM_NUMBER:
        return "Reason: Wrong Param Number\n";
    case RESULT_UNSUPPORTED_PLUGIN:
        return "Reason: Unsupported Plugin\n";
    case RESULT_INCORRECT_MAGIC_NUMBER:
        return "Reason: Incorrect Magic Number\n";
    case RESULT_OUT_OF_MEMORY:
        return "Reason: Out of Memory\n";
    default:
        return nullptr;
    }
}

// Returns code unchanged on every path, so a caller can wrap its return value in this call. With
// level 3, mask 4 prints nothing (4 & 3 is 0) and mask 2 prints. A code that is neither RESULT_OK
// nor known to _reasonText prints nothing, not even FAIL.
int QUORVST_PrintResult(FILE* stream, int32_t mask, int code) {
    if ((mask & QUORVST_TraceLevel) == 0)
        return code;
    if (code == RESULT_OK) {
        fprintf(stream, "OK\n");
    } else if (const char* reason = _reasonText(code)) {
        fprintf(stream, "FAIL\n");
        fputs(reason, stream);
    }
    return code;
}

void QUORVST_Trace(int32_t mask, const char* format, ...) {
    // Tested before the argument list is opened, so a masked-out message costs no formatting.
    if ((mask & QUORVST_TraceLevel) == 0)
        return;
    va_list args;
    va_start(args, format);
    QUORVST_VPrintC(stderr, format, args);
    va_end(args);
}

// The position is the opcode, so an entry put in or taken out renames all that follow. Index 5
// holds a filler that keeps audioMasterWantMidi at 6. The size 50 is repeated as the bound in
// printCallbackOpCode, and both must change together.
static const char* const _opcodeNames[50] = {
    "audioMasterAutomate\n",
    "audioMasterVersion\n",
    "audioMasterCurrentId\n",
    "audioMasterIdle\n",
    "audioMasterPinConnected\n",
    "unsuported\n",
    "audioMasterWantMidi\n",
    "audioMasterGetTime\n",
    "audioMasterProcessEvents\n",
    "audioMasterSetTime\n",
    "audioMasterTempoAt\n",
    "audioMasterGetNumAutomatableParameters\n",
    "audioMasterGetParameterQuantization\n",
    "audioMasterIOChanged\n",
    "audioMasterNeedIdle\n",
    "audioMasterSizeWindow\n",
    "audioMasterGetSampleRate\n",
    "audioMasterGetBlockSize\n",
    "audioMasterGetInputLatency\n",
    "audioMasterGetOutputLatency\n",
    "audioMasterGetPreviousPlug\n",
    "audioMasterGetNextPlug\n",
    "audioMasterWillReplaceOrAccumulate\n",
    "audioMasterGetCurrentProcessLevel\n",
    "audioMasterGetAutomationState\n",
    "audioMasterOfflineStart\n",
    "audioMasterOfflineRead\n",
    "audioMasterOfflineWrite\n",
    "audioMasterOfflineGetCurrentPass\n",
    "audioMasterOfflineGetCurrentMetaPass\n",
    "audioMasterSetOutputSampleRate\n",
    "audioMasterGetOutputSpeakerArrangement\n",
    "audioMasterGetVendorString\n",
    "audioMasterGetProductString\n",
    "audioMasterGetVendorVersion\n",
    "audioMasterVendorSpecific\n",
    "audioMasterSetIcon\n",
    "audioMasterCanDo\n",
    "audioMasterGetLanguage\n",
    "audioMasterOpenWindow\n",
    "audioMasterCloseWindow\n",
    "audioMasterGetDirectory\n",
    "audioMasterUpdateDisplay\n",
    "audioMasterBeginEdit\n",
    "audioMasterEndEdit\n",
    "audioMasterOpenFileSelector\n",
    "audioMasterCloseFileSelector\n",
    "audioMasterEditFile\n",
    "audioMasterGetChunkFile\n",
    "audioMasterGetInputSpeakerArrangement\n",
};

void printCallbackOpCode(int32_t opcode) {
    // Opcodes come in signed, so both ends are checked: -1 and 50 get the same text as the filler
    // at index 5.
    const char* text = (opcode >= 0 && opcode < 50) ? _opcodeNames[opcode] : "unsuported\n";
    fputs(text, stderr);
}
