// Serve action round trips against the pipes' limit, measured in the same run:
//   get   "get " + index -> "OK  " + float (8 bytes each way) through quorvst64 --fxinstance
//   aud   "aud " 2 x 512 block -> "OK  " + the block (4112 bytes in, 4104 out)
// each against an echo peer of our own: a process that reads the same request bytes and
// writes an answer of the same size over the same kind of pipes, in one read and one write.
// Prints microseconds per round trip, round trips per second and the ratio to the echo
// peer (targets: get <= 2.0, aud <= 1.7). Each figure is the fastest of several rounds,
// each round timing all four in turn, so other work on the machine weighs on all alike.
// Usage: service_bench [rounds] [plug-in]   (default: the example gain plug-in)
#include "client/client.h"

#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

static const int _CHANNELS = 2;
static const int _FRAMES = 512;
static const int _GET_TRIPS = 20000;
static const int _AUD_TRIPS = 5000;

static double _now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

// The request bytes of a command in the client's text form.
static std::string _request(const std::string& text) {
    std::string bytes, why;
    if (!quorvstRemoteRequest(text, &bytes, &why)) {
        fprintf(stderr, "service_bench: %s: %s\n", text.c_str(), why.c_str());
        exit(1);
    }
    return bytes;
}

/// Sizes of the echo peer's requests and answers.
struct _EchoSizes {
    size_t request;
    size_t answer;
};

// The echo peer: reads one request (in one read when the pipe hands it over whole), then
// writes an answer of the asked size in one write; ends at end of input.
static int _echoPeer(void* data) {
    const _EchoSizes* sizes = (const _EchoSizes*)data;
    std::vector<char> request(sizes->request), answer(sizes->answer, 0);
    memcpy(answer.data(), "OK  ", 4);
    for (;;) {
        size_t got = 0;
        while (got < sizes->request) {
            ssize_t n = read(0, request.data() + got, sizes->request - got);
            if (n <= 0)
                return 0;
            got += (size_t)n;
        }
        if (write(1, answer.data(), sizes->answer) != (ssize_t)sizes->answer)
            return 1;
    }
}

static int _startEcho(QuorvstRemote* remote, size_t requestSize, size_t answerSize) {
    _EchoSizes sizes{requestSize, answerSize};
    QuorvstChild child;
    if (!quorvstSpawnFunction(&child, _echoPeer, &sizes, QUORVST_PIPE_INPUT | QUORVST_PIPE_OUTPUT))
        return 0;
    remote->pid = child.pid;
    remote->toService = child.input;
    remote->fromService = child.output;
    return 1;
}

// Seconds per round trip: trips requests, each written in one write, its whole answer read.
static double _roundTrips(QuorvstRemote* remote, const std::string& request, size_t answerSize,
                          int trips) {
    std::vector<char> answer(answerSize);
    double start = _now();
    for (int i = 0; i < trips; ++i) {
        if (!quorvstRemoteWrite(remote, request.data(), request.size()) ||
            !quorvstRemoteRead(remote, answer.data(), answerSize) ||
            memcmp(answer.data(), "OK  ", 4) != 0) {
            fprintf(stderr, "service_bench: round trip %d failed\n", i);
            exit(1);
        }
    }
    return (_now() - start) / trips;
}

int main(int argc, char** argv) {
    int rounds = argc > 1 ? atoi(argv[1]) : 5;
    std::string plugin =
        argc > 2 ? argv[2] : std::string(QUORVST_BINARY_DIR) + "/examples/quorvst-example-gain.so";
    if (access(plugin.c_str(), R_OK) != 0) {
        fprintf(stderr, "service_bench: %s not found\n", plugin.c_str());
        return 1;
    }
    const std::string get = _request("get 0"), aud = _request("aud " + std::to_string(_CHANNELS) +
                                                              " " + std::to_string(_FRAMES));
    const size_t getAnswer = 8, audAnswer = 8 + (size_t)_CHANNELS * _FRAMES * 4;

    QuorvstRemote service, echoGet, echoAud;
    std::string answer;
    if (!quorvstRemoteStart(&service, {QUORVST_PROGRAM_PATH, "--fxinstance", plugin}) ||
        quorvstRemoteCommand(&service, "ateg 512 48000", &answer) != 1 ||
        quorvstRemoteCommand(&service, "npar", &answer) != 1 || answer == "OK 0" ||
        !_startEcho(&echoGet, get.size(), getAnswer) ||
        !_startEcho(&echoAud, aud.size(), audAnswer)) {
        fprintf(stderr, "service_bench: cannot start the service or the echo peers\n");
        return 1;
    }
    double best[4] = {1e9, 1e9, 1e9, 1e9};
    for (int r = 0; r < rounds; ++r) {
        double t[4] = {_roundTrips(&service, get, getAnswer, _GET_TRIPS),
                       _roundTrips(&echoGet, get, getAnswer, _GET_TRIPS),
                       _roundTrips(&service, aud, audAnswer, _AUD_TRIPS),
                       _roundTrips(&echoAud, aud, audAnswer, _AUD_TRIPS)};
        for (int k = 0; k < 4; ++k)
            best[k] = t[k] < best[k] ? t[k] : best[k];
    }
    const char* names[4] = {"get  quorvst64", "get  echo peer", "aud  quorvst64", "aud  echo peer"};
    printf("plug-in: %s, %d rounds, fastest of each\n", plugin.c_str(), rounds);
    for (int k = 0; k < 4; ++k)
        printf("%s  %8.2f us/round trip  %9.0f round trips/s\n", names[k], best[k] * 1e6,
               1.0 / best[k]);
    printf("get: quorvst64 / echo = %.2f (target <= 2.0)\n", best[0] / best[1]);
    printf("aud: quorvst64 / echo = %.2f (target <= 1.7)\n", best[2] / best[3]);
    quorvstRemoteCommand(&service, "exit", &answer);
    int status = quorvstRemoteFinish(&service);
    quorvstRemoteFinish(&echoGet);
    quorvstRemoteFinish(&echoAud);
    return status == 0 ? 0 : 1;
}
