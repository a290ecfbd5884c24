/* Renders one second of a stereo tone through the two plug-ins given, using render.h alone;
 * the first one's "Gain" is given in its own units. */
#include "render/render.h"

#include <math.h>
#include <stdio.h>

int main(int argc, char** argv) {
    static float in[2 * 48000];
    for (int i = 0; i < 2 * 48000; ++i)
        in[i] = 0.25f * (float)sin(i * 0.01);
    QuorvstRender* render = quorvstRenderNew();
    float* out = NULL;
    long long frames = 0;
    int status = argc < 3 ? QUORVST_RENDER_USAGE : quorvstRenderAddPlugin(render, argv[1]);
    if (status == QUORVST_RENDER_OK && (status = quorvstRenderAddPlugin(render, argv[2])) == 0 &&
        (status = quorvstRenderSetParameterTextByName(render, 0, "Gain", "-6 dB")) == 0 &&
        (status = quorvstRenderStart(render, 48000, 2)) == 0 &&
        (status = quorvstRenderBuffer(render, in, 48000, &out, &frames)) == 0)
        status = quorvstRenderFinish(render);
    printf("status %d (%s): %lld frames %s\n", status, quorvstRenderStatusText(status), frames,
           quorvstRenderError(render));
    quorvstRenderFree(out);
    quorvstRenderDelete(render);
    return status;
}
