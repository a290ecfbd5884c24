// Placeholder until the description writers land.
#include "describe/describe.h"
#include "frontend/frontend.h"

// Both writers ignore their arguments and report failure through stderr, so the caller's document
// stream stays empty.
int QUORVST_CreateShellXML(AEffect*, FILE*, const char*) {
    fprintf(stderr, "quorvst: the describe action is not built yet\n");
    return RESULT_INVALID_PLUGIN;
}

int QUORVST_CreateEffectXML(AEffect*, FILE*, const char*) {
    fprintf(stderr, "quorvst: the describe action is not built yet\n");
    // A result other than RESULT_OK makes _run return before QUORVST_UnloadPlugin, and main then
    // ends through _exit.
    return RESULT_INVALID_PLUGIN;
}
