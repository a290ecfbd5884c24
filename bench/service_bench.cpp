// Serve action round trips against the pipes' limit, measured in the same run:
//   get   "get " + index -> "OK  " + float (8 bytes each way)
//   aud   "aud " C x F block -> "OK  " + the block, for C = 2, 8 channels and F = 64, 512,
//         4096 frames
// through quorvst64 --fxinstance, each against an echo peer of our own: a process that reads
// the same request bytes and writes an answer of the same size over the same kind of pipes,
// in one write. Two clients: "whole" writes each request in one write (as the echo peer's
// own client does), "by value" writes each value in a write of its own (as the protocol's
// own sender does). Prints the median and the 99th percentile of the round trip and the
// ratios to the echo peer (target for the whole-request client: <= 1.15 at the median).
// Rounds interleave every case, so other work on the machine weighs on all alike.
// Usage: service_bench [rounds] [plug-in]   (default: 5 rounds, the example gain plug-in)
#include "bench_kit.h"
#include "client/client.h"
#include "service/protocol.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

/// Largest block of the run; the service's engine is activated with it.
static const int _MAX_FRAMES = 4096;

/// One request measured: its bytes, cut into the writes of the value-by-value client.
struct _Case {
    std::string name;
    std::string request;          ///< the whole request
    std::vector<size_t> pieces;   ///< sizes of the value-by-value writes
    size_t answer;                ///< bytes of the answer
    int trips;                    ///< round trips per client and round
    QuorvstRemote echo;           ///< the echo peer for this case's sizes
    std::vector<double> times[4]; ///< service whole, echo whole, service by value, echo by value
};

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

// Times trips round trips, each request written whole or piece by piece, its answer read.
static void _roundTrips(QuorvstRemote* remote, const _Case& c, int byValue,
                        std::vector<double>* times) {
    std::vector<char> answer(c.answer);
    for (int i = 0; i < c.trips; ++i) {
        double start = benchNow();
        int written = 1;
        if (byValue) {
            size_t at = 0;
            for (size_t piece : c.pieces) {
                written = written && quorvstRemoteWrite(remote, c.request.data() + at, piece);
                at += piece;
            }
        } else {
            written = quorvstRemoteWrite(remote, c.request.data(), c.request.size());
        }
        if (!written || !quorvstRemoteRead(remote, answer.data(), c.answer) ||
            memcmp(answer.data(), "OK  ", 4) != 0) {
            fprintf(stderr, "service_bench: %s round trip %d failed\n", c.name.c_str(), i);
            exit(1);
        }
        times->push_back(benchNow() - start);
    }
}

static double _percentile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    size_t at = (size_t)(fraction * (double)(values.size() - 1) + 0.5);
    return values[at];
}

int main(int argc, char** argv) {
    int rounds = argc > 1 ? atoi(argv[1]) : 5;
    std::string plugin =
        argc > 2 ? argv[2] : std::string(QUORVST_BINARY_DIR) + "/examples/quorvst-example-gain.so";
    if (rounds < 1 || access(plugin.c_str(), R_OK) != 0) {
        fprintf(stderr, "usage: service_bench [rounds] [plug-in]  (%s not found?)\n",
                plugin.c_str());
        return 1;
    }
    std::vector<_Case> cases;
    cases.push_back({"get", _request("get 0"), {4, 4}, 8, 4000, {}, {}});
    for (int channels : {2, 8})
        for (int frames : {64, 512, _MAX_FRAMES}) {
            size_t samples = (size_t)channels * (size_t)frames;
            std::string request =
                _request("aud " + std::to_string(channels) + " " + std::to_string(frames));
            int trips = (int)std::min<size_t>(4000, std::max<size_t>(100, 4000000 / (samples * 4)));
            cases.push_back({"aud " + std::to_string(channels) + "x" + std::to_string(frames),
                             request,
                             {4, 4, 4, 4, samples * 4},
                             8 + samples * 4,
                             trips,
                             {},
                             {}});
        }

    QuorvstRemote service;
    std::string answer;
    if (!quorvstRemoteStart(&service, {QUORVST_PROGRAM_PATH, "--fxinstance", plugin}) ||
        quorvstRemoteCommand(&service, "ateg " + std::to_string(_MAX_FRAMES) + " 48000", &answer) !=
            1) {
        fprintf(stderr, "service_bench: cannot start the service\n");
        return 1;
    }
    for (_Case& c : cases)
        if (!_startEcho(&c.echo, c.request.size(), c.answer)) {
            fprintf(stderr, "service_bench: cannot start the echo peers\n");
            return 1;
        }
    for (int r = 0; r < rounds; ++r)
        for (_Case& c : cases)
            for (int byValue = 0; byValue < 2; ++byValue) {
                _roundTrips(&service, c, byValue, &c.times[2 * byValue]);
                _roundTrips(&c.echo, c, byValue, &c.times[2 * byValue + 1]);
            }

    printf("plug-in: %s, %d rounds; round trip in us (median / 99th percentile), ratio to the "
           "echo peer\n",
           plugin.c_str(), rounds);
    printf("%-12s %-9s %19s %19s %13s\n", "request", "client", "quorvst64", "echo peer",
           "ratio med/p99");
    int met = 1;
    for (const _Case& c : cases)
        for (int byValue = 0; byValue < 2; ++byValue) {
            const std::vector<double>& served = c.times[2 * byValue];
            const std::vector<double>& echoed = c.times[2 * byValue + 1];
            double sm = _percentile(served, 0.5), sp = _percentile(served, 0.99);
            double em = _percentile(echoed, 0.5), ep = _percentile(echoed, 0.99);
            printf("%-12s %-9s %8.1f / %8.1f %8.1f / %8.1f %5.2f / %5.2f\n", c.name.c_str(),
                   byValue ? "by value" : "whole", sm * 1e6, sp * 1e6, em * 1e6, ep * 1e6, sm / em,
                   sp / ep);
            if (!byValue && sm / em > 1.15)
                met = 0;
        }
    printf("whole-request client, median <= 1.15 x echo peer everywhere: %s\n", met ? "yes" : "no");
    quorvstRemoteCommand(&service, "exit", &answer);
    int status = quorvstRemoteFinish(&service);
    for (_Case& c : cases)
        quorvstRemoteFinish(&c.echo);
    return status == 0 ? 0 : 1;
}
