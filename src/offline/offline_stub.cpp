// Placeholder until the run and check actions land.
#include "frontend/frontend.h"
#include "offline/offline.h"

int QUORVST_RunPlugin(AEffect*) {
    fprintf(stderr, "quorvst: the run action is not built yet\n");
    return RESULT_UNSUPPORTED_PLUGIN;
}

int QUORVST_CheckPlugin(AEffect*) {
    fprintf(stderr, "quorvst: the check action is not built yet\n");
    return RESULT_UNSUPPORTED_PLUGIN;
}
