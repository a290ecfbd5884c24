/* Built as C against an installed client library (pkg-config quorvst-client): serves the
 * example gain plug-in given, sets its gain to +6 dB, processes a stereo block and checks
 * that every sample came back twice as loud (10^(6/20)), then finishes the service. Exit
 * status 0 on success, else the library's status or 20. */
#include <quorvst/client.h>

#include <math.h>
#include <stdio.h>
#include <string.h>

enum { CHANNELS = 2, FRAMES = 512 };

int main(int argc, char** argv) {
    static float in[CHANNELS * FRAMES], out[CHANNELS * FRAMES];
    const char* text = "";
    char gain[32];
    const char* answer = "";
    int status, count = 0, parameters = 0, exitStatus = -1, signal = -1, i;
    double worst = 0;
    QuorvstClient* client = quorvstClientNew();
    for (i = 0; i < CHANNELS * FRAMES; ++i)
        in[i] = 0.25f * (float)sin((double)(i / CHANNELS) * 0.0627 + (i % CHANNELS));
    status = argc < 2 ? QUORVST_CLIENT_USAGE : quorvstClientStart(client, argv[1]);
    if (status == QUORVST_CLIENT_OK)
        status = quorvstClientParameterCount(client, &parameters);
    /* Gain 0..1 spans -24..+24 dB. */
    if (status == QUORVST_CLIENT_OK)
        status = quorvstClientSetParameter(client, 0, 0.625f);
    if (status == QUORVST_CLIENT_OK)
        status = quorvstClientParameterDisplay(client, 0, &text);
    /* A text stays valid until the next call on the handle: keep a copy. */
    snprintf(gain, sizeof gain, "%s", text);
    if (status == QUORVST_CLIENT_OK && strcmp(gain, "6.0") != 0)
        status = 20;
    if (status == QUORVST_CLIENT_OK)
        status = quorvstClientPerform(client, "get 0", &answer);
    if (status == QUORVST_CLIENT_OK && strcmp(answer, "OK 0.625") != 0)
        status = 20;
    if (status == QUORVST_CLIENT_OK)
        status = quorvstClientActivate(client, FRAMES, 44100);
    if (status == QUORVST_CLIENT_OK)
        status = quorvstClientStartEngine(client);
    if (status == QUORVST_CLIENT_OK)
        status = quorvstClientProcess(client, in, CHANNELS, FRAMES, out, CHANNELS * FRAMES, &count);
    for (i = 0; i < count; ++i) {
        double error = fabs(out[i] - in[i] * pow(10.0, 6.0 / 20));
        worst = error > worst ? error : worst;
    }
    if (status == QUORVST_CLIENT_OK && (count != CHANNELS * FRAMES || worst > 1e-5))
        status = 20;
    if (status == QUORVST_CLIENT_OK)
        status = quorvstClientFinish(client, &exitStatus, &signal);
    if (status == QUORVST_CLIENT_OK && (exitStatus != 0 || signal != 0))
        status = 20;
    printf("status %d (%s): %d parameters, gain \"%s\", %d samples, worst error %g, service "
           "exit %d signal %d %s\n",
           status, quorvstClientStatusText(status), parameters, gain, count, worst, exitStatus,
           signal, quorvstClientError(client));
    quorvstClientDelete(client);
    return status;
}
