// A 10-minute MIDI file through Nekobi: quorvst-process (the instrument in its own service,
// every event on its frame) against the same events rendered in this process by a small
// host, each with its fixed start-up cost (an empty render) subtracted. Target: at most 1.15.
#include "bench_kit.h"

#include "plugin/plugin.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

static const int _RATE = 48000;
static const int _BLOCK = 4096;
static const int _NOTES = 2400;       // one every quarter second: 10 minutes
static const int _STEP = _RATE / 4;   // frames from one note to the next
static const int _LENGTH = _RATE / 5; // frames a note is held
static const int _TICKS = 240;        // ticks per quarter second at 480 per beat, 120 BPM
static const int _HELD_TICKS = 192;

static bool _exists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

static std::string _vlq(uint32_t value) {
    std::string bytes(1, (char)(value & 0x7F));
    while (value >>= 7)
        bytes.insert(bytes.begin(), (char)((value & 0x7F) | 0x80));
    return bytes;
}

static std::string _be(uint32_t value, int size) {
    std::string bytes;
    for (int k = size - 1; k >= 0; --k)
        bytes += (char)((value >> (8 * k)) & 0xFF);
    return bytes;
}

// A type 0 file of `notes` notes (120 BPM, 480 ticks per beat).
static bool _writeMidi(const std::string& path, int notes) {
    std::string track = _vlq(0) + std::string("\xFF\x51\x03\x07\xA1\x20", 6);
    for (int n = 0; n < notes; ++n) {
        char on[3] = {(char)0x90, (char)(48 + n % 24), 100}, off[3] = {(char)0x80, on[1], 0};
        track += _vlq(n == 0 ? 0 : _TICKS - _HELD_TICKS) + std::string(on, 3);
        track += _vlq(_HELD_TICKS) + std::string(off, 3);
    }
    track += _vlq(0) + std::string("\xFF\x2F\x00", 3);
    std::string bytes = "MThd" + _be(6, 4) + _be(0, 2) + _be(1, 2) + _be(480, 2) + "MTrk" +
                        _be((uint32_t)track.size(), 4) + track;
    FILE* file = fopen(path.c_str(), "wb");
    if (!file)
        return false;
    fwrite(bytes.data(), 1, bytes.size(), file);
    return fclose(file) == 0;
}

// The same notes rendered here: load, open, then blocks with their events, written to the
// file `output` as float frames; the seconds taken, or -1.
static double _inProcess(const std::string& plugin, int notes, const std::string& output) {
    double start = benchNow();
    VstPluginMainProc entry = nullptr;
    AEffect* effect = nullptr;
    int32_t category = 0;
    if (QUORVST_LoadPlugin(plugin.c_str(), &entry) != 0 ||
        QUORVST_OpenPlugin(entry, &effect, &category) != 0)
        return -1;
    effect->dispatcher(effect, effSetSampleRate, 0, 0, nullptr, (float)_RATE);
    effect->dispatcher(effect, effSetBlockSize, 0, _BLOCK, nullptr, 0);
    effect->dispatcher(effect, effMainsChanged, 0, 1, nullptr, 0);
    effect->dispatcher(effect, effStartProcess, 0, 0, nullptr, 0);
    const int outs = effect->numOutputs;
    float** in = QUORVST_AllocateBlocks(effect->numInputs > 0 ? effect->numInputs : 1, _BLOCK);
    float** out = QUORVST_AllocateBlocks(outs, _BLOCK);
    std::vector<float> frames((size_t)_BLOCK * outs);
    FILE* sink = fopen(output.c_str(), "wb");
    if (!sink)
        return -1;
    // Events as frames: note n on at n * _STEP, off _LENGTH later; then one second of tail.
    long long total = (long long)(notes > 0 ? notes - 1 : 0) * _STEP + _LENGTH + 1 + _RATE;
    std::vector<VstMidiEvent> events(8);
    std::vector<char> list(sizeof(VstEvents) + 8 * sizeof(VstEvent*));
    for (long long at = 0; at < total; at += _BLOCK) {
        int count = 0;
        for (long long n = at / _STEP; n < notes && n * _STEP < at + _BLOCK; ++n)
            for (int edge = 0; edge < 2; ++edge) {
                long long frame = n * _STEP + (edge ? _LENGTH : 0);
                if (frame < at || frame >= at + _BLOCK || count >= 8)
                    continue;
                VstMidiEvent& e = events[(size_t)count++];
                memset(&e, 0, sizeof e);
                e.type = kVstMidiType;
                e.byteSize = sizeof e;
                e.deltaFrames = (int32_t)(frame - at);
                e.midiData[0] = (char)(edge ? 0x80 : 0x90);
                e.midiData[1] = (char)(48 + n % 24);
                e.midiData[2] = (char)(edge ? 0 : 100);
            }
        if (count) {
            VstEvents* head = (VstEvents*)list.data();
            head->numEvents = count;
            head->reserved = 0;
            for (int k = 0; k < count; ++k)
                head->events[k] = (VstEvent*)&events[(size_t)k];
            effect->dispatcher(effect, effProcessEvents, 0, 0, head, 0);
        }
        effect->processReplacing(effect, in, out, _BLOCK);
        QUORVST_Interleave(frames.data(), out, outs, outs, _BLOCK);
        fwrite(frames.data(), sizeof(float), frames.size(), sink);
    }
    bool written = fclose(sink) == 0;
    effect->dispatcher(effect, effStopProcess, 0, 0, nullptr, 0);
    effect->dispatcher(effect, effMainsChanged, 0, 0, nullptr, 0);
    QUORVST_FreeBlocks(in, effect->numInputs > 0 ? effect->numInputs : 1);
    QUORVST_FreeBlocks(out, outs);
    QUORVST_UnloadPlugin(effect);
    return written ? benchNow() - start : -1;
}

/// Wall and processor seconds of one render; each kept as the least of the rounds.
struct Figure {
    double wall = -1, cpu = -1;
    void keep(double w, double c) {
        if (w < 0)
            return;
        if (wall < 0 || w < wall)
            wall = w;
        if (cpu < 0 || c < cpu)
            cpu = c;
    }
};

int main(int argc, char** argv) {
    int rounds = argc > 1 ? atoi(argv[1]) : 3;
    if (rounds < 1)
        rounds = 1;
    const std::string binary = QUORVST_BINARY_DIR;
    const std::string process = binary + "/tools/quorvst-process";
    const std::string plugin = "/usr/lib/vst/Nekobi-vst.so";
    if (!_exists(process) || !_exists(plugin)) {
        printf("skip: needs %s and %s\n", process.c_str(), plugin.c_str());
        return 0;
    }
    std::string path = binary + "/src:" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
    setenv("PATH", path.c_str(), 1);
    char pattern[] = "/tmp/quorvst-midi-bench-XXXXXX";
    if (!mkdtemp(pattern))
        return 1;
    const std::string dir = pattern, song = dir + "/song.mid", empty = dir + "/empty.mid";
    if (!_writeMidi(song, _NOTES) || !_writeMidi(empty, 0))
        return 1;
    Figure a, a0, b, b0, big, big0;
    // Both sides write their output into a file, in memory where /dev/shm is (a disk's
    // write-back would weigh on whichever run meets it), removed after each run:
    // quorvst-process cannot write into /dev/null directly (a device gets a copy of a
    // temporary file), so the host writes what it renders as well. quorvst-process's
    // processor time includes its services': it waits for them.
    struct stat shm;
    const std::string output =
        (stat("/dev/shm", &shm) == 0 && S_ISDIR(shm.st_mode) && access("/dev/shm", W_OK) == 0
             ? "/dev/shm/quorvst-midi-bench-" + std::to_string(getpid())
             : dir + "/out") +
        ".wav";
    auto render = [&](Figure* figure, const std::string& file, int block) {
        double cpu = benchCpu(true);
        double wall =
            benchTimeCommand({process, "--quiet", "--block", std::to_string(block), "--plugin",
                              plugin, "--midi", file, "--bits", "float", output},
                             "/dev/null");
        figure->keep(wall, benchCpu(true) - cpu);
        unlink(output.c_str());
    };
    auto host = [&](Figure* figure, int notes) {
        double cpu = benchCpu(false);
        double wall = _inProcess(plugin, notes, output);
        figure->keep(wall, benchCpu(false) - cpu);
        unlink(output.c_str());
    };
    for (int round = 0; round < rounds; ++round) {
        render(&a, song, _BLOCK);
        render(&a0, empty, _BLOCK);
        render(&big, song, 65536);
        render(&big0, empty, 65536);
        host(&b, _NOTES);
        host(&b0, 0);
    }
    std::string rm = "rm -rf " + dir;
    if (system(rm.c_str()) != 0)
        return 1;
    printf("least of %d rounds, wall (processor) seconds\n", rounds);
    printf("quorvst-process --midi: %.3f (%.3f), empty %.3f (%.3f)\n", a.wall, a.cpu, a0.wall,
           a0.cpu);
    printf("in-process host:        %.3f (%.3f), empty %.3f (%.3f)\n", b.wall, b.cpu, b0.wall,
           b0.cpu);
    if (a.wall < 0 || b.wall < 0 || b.wall - b0.wall <= 0 || b.cpu - b0.cpu <= 0) {
        printf("a run failed\n");
        return 1;
    }
    printf("ratio (a - empty) / (b - empty): wall %.2f, processor %.2f (target at most 1.15)\n",
           (a.wall - a0.wall) / (b.wall - b0.wall), (a.cpu - a0.cpu) / (b.cpu - b0.cpu));
    printf("quorvst-process --block 65536: %.3f (%.3f), empty %.3f (%.3f); ratio wall %.2f, "
           "processor %.2f\n",
           big.wall, big.cpu, big0.wall, big0.cpu, (big.wall - big0.wall) / (b.wall - b0.wall),
           (big.cpu - big0.cpu) / (b.cpu - b0.cpu));
    return 0;
}
