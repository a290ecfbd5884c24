// Placeholder until the instance service lands.
#include "frontend/frontend.h"
#include "service/service.h"

int quorvstExecuteFxInstance(VstPluginMainProc) {
    fprintf(stderr, "quorvst: the instance service is not built yet\n");
    return RESULT_FXINSTANCE_FAILED;
}
