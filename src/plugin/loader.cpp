// Loading, opening, closing and unloading one plug-in for the front end's actions, and
// the front end's host callback that the plug-in keeps for the whole process.
#include "plugin/plugin.h"

#include "base/base.h"
#include "plugin/module.h"

#include <sys/stat.h>

static QuorvstModule* __Module = nullptr;

// Entry points in the order plug-ins are known to export them.
static const char* const _ENTRY_NAMES[] = {"VSTPluginMain", "main_macho", "main"};

int QUORVST_FileExists(const char* path) {
    struct stat st;
    return path != nullptr && stat(path, &st) == 0 ? 1 : 0;
}

static void _traceLoaderReason() {
    QUORVST_Trace(TRACE_LOADER_REASON, "Loader: %s\n", quorvstModuleError());
}

int QUORVST_LoadPlugin(const char* path, VstPluginMainProc* entry) {
    QUORVST_Trace(TRACE_LOADING, "Opening Plugin %s ... ", path);
    if (!QUORVST_FileExists(path))
        return QUORVST_PrintResult(stderr, TRACE_LOADING, RESULT_PLUGIN_FILE_NOT_FOUND);
    QuorvstModule* module = quorvstModuleOpen(path);
    if (!module) {
        QUORVST_PrintResult(stderr, TRACE_LOADING, RESULT_ERROR_LOADING_PLUGIN);
        _traceLoaderReason();
        return RESULT_ERROR_LOADING_PLUGIN;
    }
    void* found = nullptr;
    for (const char* name : _ENTRY_NAMES) {
        found = quorvstModuleSymbol(module, name);
        if (found)
            break;
    }
    if (!found) {
        quorvstModuleClose(module);
        QUORVST_PrintResult(stderr, TRACE_LOADING, RESULT_ERROR_LOADING_PLUGIN);
        QUORVST_Trace(TRACE_LOADER_REASON,
                      "Loader: no entry point (VSTPluginMain, main_macho, main)\n");
        return RESULT_ERROR_LOADING_PLUGIN;
    }
    __Module = module;
    *entry = (VstPluginMainProc)found;
    return QUORVST_PrintResult(stderr, TRACE_LOADING, RESULT_OK);
}

static VstIntPtr __HostCallback(AEffect* effect, int32_t opcode, int32_t index, VstIntPtr value,
                                void* ptr, float opt);

int QUORVST_OpenPlugin(VstPluginMainProc entry, AEffect** effect, int32_t* category) {
    QUORVST_Trace(TRACE_LOADING, "Creating Effect Instance ... ");
    AEffect* created = entry(__HostCallback);
    int result = QUORVST_CheckEffect(created, QUORVST_EFFECT_CALLABLE);
    if (result != RESULT_OK)
        return QUORVST_PrintResult(stderr, TRACE_LOADING, result);
    int32_t answer = (int32_t)created->dispatcher(created, effGetPlugCategory, 0, 0, nullptr, 0.0f);
    if (answer != kPlugCategShell) {
        // The describe, check and run actions read and set every parameter an effect declares
        // (a shell's actions never do); without these calls such an effect cannot be used.
        result = QUORVST_CheckEffect(created, QUORVST_EFFECT_PARAMETERS);
        if (result != RESULT_OK)
            return QUORVST_PrintResult(stderr, TRACE_LOADING, result);
        created->dispatcher(created, effOpen, 0, 0, nullptr, 0.0f);
    }
    *effect = created;
    *category = answer;
    return QUORVST_PrintResult(stderr, TRACE_LOADING, RESULT_OK);
}

int QUORVST_UnloadPlugin(AEffect* effect) {
    QUORVST_Trace(TRACE_LOADING, "Unloading: ");
    if (effect) {
        effect->dispatcher(effect, effClose, 0, 0, nullptr, 0.0f);
        QUORVST_Trace(TRACE_LOADING, "Effect Closed / ");
    }
    quorvstModuleClose(__Module);
    QUORVST_Trace(TRACE_LOADING, "Library Released ... ");
    __Module = nullptr;
    return QUORVST_PrintResult(stderr, TRACE_LOADING, RESULT_OK);
}

// The front end also hosts shells; it renders nothing offline.
static const QuorvstCanDo _CAN_DO_TABLE[] = {
    {"shellCategory", 1},
    {"supportShell", 1},
    {"offline", 0},
};

static void _unknownCanDo(const char* text) {
    QUORVST_Trace(TRACE_HOST_CALLBACK, "HostCallback Unsupported can do: %s\n", text);
}

// Idle and display requests go back to the plug-in's own dispatcher. During its entry point a
// plug-in may pass an effect it has not finished filling in; without a dispatcher there is
// nothing to forward to.
static VstIntPtr _forward(AEffect* effect, int32_t opcode) {
    if (!effect || !effect->dispatcher)
        return 0;
    return effect->dispatcher(effect, opcode, 0, 0, nullptr, 0.0f);
}

static VstIntPtr __HostCallback(AEffect* effect, int32_t opcode, int32_t, VstIntPtr, void* ptr,
                                float) {
    switch (opcode) {
    case audioMasterVersion:
        QUORVST_Trace(TRACE_HOST_CALLBACK, "HostCallback Plugin Version: %d\n", 2400);
        return 2400;
    case audioMasterCurrentId:
        return (VstIntPtr)QUORVST_CurrentPluginId;
    case audioMasterNeedIdle:
        return _forward(effect, effIdle);
    case audioMasterGetVendorString:
        return QUORVST_CopyHostString(ptr, "Sondreval Team");
    case audioMasterGetProductString:
        return QUORVST_CopyHostString(ptr, "quorvst");
    case audioMasterGetVendorVersion:
        return 1;
    case audioMasterCanDo:
        return QUORVST_AnswerCanDo(_CAN_DO_TABLE, sizeof _CAN_DO_TABLE / sizeof *_CAN_DO_TABLE,
                                   (const char*)ptr, _unknownCanDo);
    case audioMasterUpdateDisplay:
        return _forward(effect, effEditIdle);
    default:
        if (QUORVST_TraceLevel & TRACE_HOST_CALLBACK) {
            fprintf(stderr, "HostCallback Unsupported opcode: %d / ", opcode);
            printCallbackOpCode(opcode);
        }
        return 0;
    }
}
