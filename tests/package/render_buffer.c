/* Built as C against an installed render library (pkg-config quorvst-render): renders half a
 * second of a stereo tone through the plug-in given and checks that something came back at
 * the same length. Exit status 0 on success, else the library's status or 20. */
#include <quorvst/render.h>

#include <math.h>
#include <stdio.h>

int main(int argc, char** argv) {
    enum { RATE = 44100, FRAMES = RATE / 2 };
    static float in[2 * FRAMES];
    float* out = NULL;
    long long frames = 0, i;
    double energy = 0;
    int status;
    QuorvstRender* render = quorvstRenderNew();
    for (i = 0; i < 2 * FRAMES; ++i)
        in[i] = 0.25f * (float)sin((double)(i / 2) * 0.0627);
    status = argc < 2 ? QUORVST_RENDER_USAGE : quorvstRenderAddPlugin(render, argv[1]);
    if (status == QUORVST_RENDER_OK)
        status = quorvstRenderSetTail(render, 0, 1);
    if (status == QUORVST_RENDER_OK)
        status = quorvstRenderStart(render, RATE, 2);
    if (status == QUORVST_RENDER_OK)
        status = quorvstRenderBuffer(render, in, FRAMES, &out, &frames);
    if (status == QUORVST_RENDER_OK)
        status = quorvstRenderFinish(render);
    for (i = 0; i < 2 * frames; ++i)
        energy += (double)out[i] * out[i];
    printf("status %d (%s): %lld frames, energy %.3f %s\n", status,
           quorvstRenderStatusText(status), frames, energy, quorvstRenderError(render));
    if (status == QUORVST_RENDER_OK && (frames != FRAMES || !(energy > 1)))
        status = 20;
    quorvstRenderFree(out);
    quorvstRenderDelete(render);
    return status;
}
