// quorvst-process --midi, --tempo and --time-signature: MIDI files written here byte by byte
// reach the fixture instrument on the block and offset of their frame, bad files and
// non-instruments are refused before anything plays, the transport reaches the plug-in, and
// real instruments sound on the frame of their note, also after a tempo change.
#include "process_kit.h"
#include "testkit.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

namespace {

// A variable-length quantity of a MIDI file.
std::string _vlq(uint32_t value) {
    std::string bytes(1, (char)(value & 0x7F));
    while (value >>= 7)
        bytes.insert(bytes.begin(), (char)((value & 0x7F) | 0x80));
    return bytes;
}

std::string _be(uint32_t value, int size) {
    std::string bytes;
    for (int k = size - 1; k >= 0; --k)
        bytes += (char)((value >> (8 * k)) & 0xFF);
    return bytes;
}

struct Event {
    uint32_t tick; ///< absolute
    std::string bytes;
};

// One track chunk of events at absolute ticks (in order), ended by its end-of-track event.
std::string _track(const std::vector<Event>& events) {
    std::string data;
    uint32_t at = 0;
    for (const Event& event : events) {
        data += _vlq(event.tick - at) + event.bytes;
        at = event.tick;
    }
    data += _vlq(0) + std::string("\xFF\x2F\x00", 3);
    return "MTrk" + _be((uint32_t)data.size(), 4) + data;
}

std::string _file(int type, const std::vector<std::vector<Event>>& tracks, int division) {
    std::string bytes = "MThd" + _be(6, 4) + _be((uint32_t)type, 2) +
                        _be((uint32_t)tracks.size(), 2) + _be((uint32_t)division, 2);
    for (const auto& track : tracks)
        bytes += _track(track);
    return bytes;
}

std::string _bytes(std::initializer_list<int> list) {
    std::string bytes;
    for (int b : list)
        bytes += (char)b;
    return bytes;
}

// 24000 ticks per quarter note at 120 BPM: a tick is one frame at 48 kHz.
const int _Division = 24000;
const std::string _Tempo120 = _bytes({0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20});
const std::string _Tempo240 = _bytes({0xFF, 0x51, 0x03, 0x03, 0xD0, 0x90});

using processkit::Sound;

// The first frame from `from` on with a sample above -60 dBFS, or -1.
long long _firstLoud(const Sound& sound, long long from = 0) {
    for (long long f = from; f < sound.frames(); ++f)
        for (int c = 0; c < sound.channels; ++c)
            if (std::fabs(sound.samples[(size_t)(f * sound.channels + c)]) > 0.001f)
                return f;
    return -1;
}

class MidiTest : public processkit::ProcessFolderTest {
  protected:
    MidiTest() : ProcessFolderTest("midi") {}
    std::string midi(const std::string& name, const std::string& bytes) const {
        writeFile(file(name), bytes);
        return file(name);
    }
    static void writeFile(const std::string& path, const std::string& bytes) {
        FILE* out = fopen(path.c_str(), "wb");
        ASSERT_NE(out, nullptr);
        fwrite(bytes.data(), 1, bytes.size(), out);
        fclose(out);
    }
    RunResult run(const std::vector<std::string>& args, const std::string& config = "",
                  std::vector<std::string> env = {}) {
        std::vector<std::string> argv{processkit::processPath()};
        argv.insert(argv.end(), args.begin(), args.end());
        const char* path = getenv("PATH");
        env.insert(env.end(), {"PATH=" + std::string(QUORVST_BINARY_DIR) +
                                   "/src:" + std::string(QUORVST_BINARY_DIR) +
                                   "/../i386/src:" + (path ? path : "/usr/bin:/bin"),
                               "QVFIX=" + config, "QVFIX_LOG=" + log.path});
        RunResult result = runCommand(argv, "", env, false, 120000);
        EXPECT_FALSE(result.timedOut);
        return result;
    }
    FixtureLog log;
};

const char* _Instrument = "category=2;flags=272;ins=0;outs=2";

// Events at frame 0, mid-block and on a block's last frame reach the instrument just before
// the block they fall in, at their offsets, in file order within a frame; the note still
// held at the end is released on the last event's frame. A type 1 file (tempo track, notes
// spread over two tracks) gives the same as a type 0 file of the same events.
TEST_F(MidiTest, EventsArriveInTheirBlockAtTheirOffset) {
    std::vector<Event> all{{0, _Tempo120},
                           {0, _bytes({0x90, 60, 100})},
                           {1500, _bytes({0xB0, 7, 127})},
                           {1500, _bytes({0xF0, 5, 0x7E, 0x7F, 0x09, 0x01, 0xF7})},
                           {2047, _bytes({0x80, 60, 0})},
                           {2047, _bytes({0x90, 62, 100})}};
    std::vector<Event> notesA{{0, _bytes({0x90, 60, 100})}, {2047, _bytes({0x80, 60, 0})}};
    std::vector<Event> notesB{{1500, _bytes({0xB0, 7, 127})},
                              {1500, _bytes({0xF0, 5, 0x7E, 0x7F, 0x09, 0x01, 0xF7})},
                              {2047, _bytes({0x90, 62, 100})}};
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"type 0", _file(0, {all}, _Division)},
        {"type 1", _file(1, {{{0, _Tempo120}}, notesA, notesB}, _Division)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        RunResult r = run({"--plugin", fixturePath(), "--midi", midi("song.mid", c.bytes),
                           "--block", "1024", "--tail", "0", file("out.wav")},
                          _Instrument);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ("event 0 90 3c 64\n"
                  "process 1024\n"
                  "event 476 b0 07 7f\n"
                  "event 476 sysex f0 7e 7f 09 01 f7\n"
                  "event 1023 80 3c 00\n"
                  "event 1023 90 3e 64\n"
                  "event 1023 80 3e 00\n"
                  "process 1024\n",
                  log.startingWith({"event", "process"}));
        Sound out = processkit::readSound(file("out.wav"));
        EXPECT_EQ(out.channels, 2) << "the instrument's outputs";
        EXPECT_EQ(out.frames(), 2048) << "up to the last event's frame";
    }
}

// The transport: --tempo and --time-signature reach audioMasterGetTime; with --midi the
// file's tempo map and time signature win.
TEST_F(MidiTest, TempoAndTimeSignatureReachThePlugin) {
    // 240 BPM in 3/4, then 120 BPM from frame 8192 (tick 16384): the change reaches the
    // transport before the first block that starts there.
    std::string song = midi("song.mid", _file(0,
                                              {{{0, _Tempo240},
                                                {0, _bytes({0xFF, 0x58, 0x04, 3, 2, 24, 8})},
                                                {100, _bytes({0x90, 60, 1})},
                                                {16384, _Tempo120},
                                                {17384, _bytes({0x80, 60, 0})}}},
                                              _Division));
    RunResult r =
        run({"--plugin", fixturePath(), "--midi", song, "--tempo", "90", "--time-signature", "4/4",
             "--block", "4096", "--tail", "0", file("out.wav")},
            std::string(_Instrument) + ";call.process=7");
    ASSERT_EQ(r.status, 0) << r.err;
    std::string times = log.startingWith({"host op=7"});
    std::string tempos;
    for (size_t at = times.find("tempo="); at != std::string::npos;
         at = times.find("tempo=", at + 1))
        tempos += times.substr(at, times.find(' ', at) - at) + " ";
    EXPECT_EQ(tempos, "tempo=240 tempo=240 tempo=120 ") << times;
    EXPECT_EQ(times.find("sig=4/4"), std::string::npos) << times;
    EXPECT_NE(times.find("sig=3/4"), std::string::npos) << times;

    // Without --midi the options' values hold, for an effect on a sound file.
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* in = sf_open(file("in.wav").c_str(), SFM_WRITE, &info);
    ASSERT_NE(in, nullptr);
    std::vector<float> frames(2 * 4096, 0.25f);
    sf_writef_float(in, frames.data(), 4096);
    sf_close(in);
    log.clear();
    r = run({"--plugin", fixturePath(), "--tempo", "90", "--time-signature", "3/4", "--tail", "0",
             file("in.wav"), file("out.wav")},
            "audio=copy;call.process=7");
    ASSERT_EQ(r.status, 0) << r.err;
    times = log.startingWith({"host op=7"});
    EXPECT_NE(times.find("ppqPos=0 tempo=90 barStartPos=0 sig=3/4\n"), std::string::npos) << times;
}

// Bad MIDI files are refused with 3 before any plug-in is loaded; a first plug-in that is no
// instrument and option mistakes with 2.
TEST_F(MidiTest, BadFilesAndChainsAreRefused) {
    std::string good =
        _file(0, {{{0, _bytes({0x90, 60, 100})}, {480, _bytes({0x80, 60, 0})}}}, 480);
    struct Case {
        const char* name;
        std::string bytes; // the MIDI file
        std::vector<std::string> extra;
        std::string config;
        int status;
        const char* message;
    } cases[] = {
        {"cut short", good.substr(0, good.size() - 6), {}, _Instrument, 3, "cut short"},
        {"header only", good.substr(0, 14), {}, _Instrument, 3, "cut short"},
        {"no MIDI file", "RIFF0000WAVEfmt ", {}, _Instrument, 3, "not a Standard MIDI File"},
        {"type 2", _file(2, {{{0, _bytes({0x90, 60, 100})}}}, 480), {}, _Instrument, 3, "type 2"},
        {"an effect first", good, {}, "", 2, "is not an instrument"},
        {"an input too", good, {file("in.wav")}, _Instrument, 2, "takes no INPUT"},
        {"bad meter", good, {"--time-signature", "3/5"}, _Instrument, 2, "--time-signature"},
        {"no tempo", good, {"--tempo", "0"}, _Instrument, 2, "--tempo"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        std::vector<std::string> args{"--plugin", fixturePath(), "--midi",
                                      midi("bad.mid", c.bytes)};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        args.push_back(file("out.wav"));
        RunResult r = run(args, c.config);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(pathExists(file("out.wav")));
        if (c.status == 3) {
            EXPECT_EQ(log.text(), "") << "no plug-in was loaded";
        }
    }
    RunResult r = run({"--rate", "44100", file("in.wav"), file("out.wav")});
    EXPECT_EQ(r.status, 2) << "--rate only with --midi";
}

// Real instruments: the first sample above -60 dBFS lies within 16 frames after the note-on's
// frame and none before; a tempo change mid-file moves the next note to its frame (240 BPM
// from frame 24000 on: tick 72000 is frame 48000, not 72000). The i386 copies run in
// quorvst32 under qemu-i386.
TEST_F(MidiTest, RealInstrumentsSoundOnTheFrameOfTheirNote) {
    std::string song = midi("song.mid", _file(1,
                                              {{{0, _Tempo120}, {24000, _Tempo240}},
                                               {{12000, _bytes({0x90, 60, 100})},
                                                {12480, _bytes({0x80, 60, 0})},
                                                {72000, _bytes({0x90, 67, 100})},
                                                {73000, _bytes({0x80, 67, 0})}}},
                                              _Division));
    const std::string root = std::string(QUORVST_SOURCE_DIR) + "/third_party/i386/root";
    const std::string quorvst32 = std::string(QUORVST_BINARY_DIR) + "/../i386/src/quorvst32";
    std::vector<std::string> env = realPluginEnv();
    env.push_back("LD_LIBRARY_PATH=" + root + "/usr/lib/i386-linux-gnu:" + root +
                  "/lib/i386-linux-gnu");
    std::vector<std::string> plugins;
    for (const char* name : {"Kars-vst.so", "Nekobi-vst.so"}) {
        plugins.push_back(realPluginDir() + "/" + name);
        plugins.push_back(root + "/usr/lib/vst/" + name);
    }
    for (const std::string& plugin : plugins) {
        SCOPED_TRACE(plugin);
        bool is32 = plugin.compare(0, root.size(), root) == 0;
        if (!pathExists(plugin) || (is32 && !pathExists(quorvst32))) {
            std::cout << "skipped: " << plugin << (is32 ? " or quorvst32" : "") << " is absent\n";
            continue;
        }
        RunResult r = run({"--plugin", plugin, "--midi", song, file("out.wav")}, "", env);
        ASSERT_EQ(r.status, 0) << r.err;
        Sound out = processkit::readSound(file("out.wav"));
        long long first = _firstLoud(out);
        EXPECT_GE(first, 12000);
        EXPECT_LE(first, 12016);
        long long second = _firstLoud(out, 40000);
        EXPECT_GE(second, 48000);
        EXPECT_LE(second, 48016);
    }
}

// An instrument hands its blocks straight to the effect after it: Nekobi then ZamDelay in one
// chain gives, sample for sample, what the two give one after the other through a file; an
// instrument wider than the stream it starts from feeds a stereo effect.
TEST_F(MidiTest, AnInstrumentFeedsTheEffectAfterItAsAFileWould) {
    const std::string synth = realPluginDir() + "/Nekobi-vst.so";
    const std::string delay = realPluginDir() + "/ZamDelay-vst.so";
    if (!pathExists(synth) || !pathExists(delay))
        GTEST_SKIP() << synth << " or " << delay << " is not installed";
    std::vector<Event> notes{{0, _Tempo120}};
    for (uint32_t n = 0; n < 12; ++n) {
        notes.push_back({n * 7000, _bytes({0x90, (int)(48 + n), 100})});
        notes.push_back({n * 7000 + 3000, _bytes({0x80, (int)(48 + n), 0})});
    }
    std::string song = midi("song.mid", _file(0, {notes}, _Division));
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--plugin", synth, "--plugin", delay, file("chain.wav")},
          {"--plugin", synth, file("synth.wav")}}) {
        std::vector<std::string> all{"--midi", song, "--tail", "0"};
        all.insert(all.end(), args.begin(), args.end());
        RunResult r = run(all, "", realPluginEnv());
        ASSERT_EQ(r.status, 0) << r.err;
    }
    RunResult r = run({"--plugin", delay, "--tail", "0", file("synth.wav"), file("steps.wav")}, "",
                      realPluginEnv());
    ASSERT_EQ(r.status, 0) << r.err;
    Sound chain = processkit::readSound(file("chain.wav")),
          steps = processkit::readSound(file("steps.wav"));
    EXPECT_EQ(chain.channels, 1);
    EXPECT_EQ(chain.frames(), 11 * 7000 + 3000 + 1);
    EXPECT_GT(_firstLoud(chain), -1);
    EXPECT_TRUE(chain.samples == steps.samples);
    // Wider than the stream it starts from: the fixture's two outputs into a stereo effect.
    const std::string eq = realPluginDir() + "/3BandEQ-vst.so";
    if (!pathExists(eq))
        GTEST_SKIP() << eq << " is not installed";
    r = run({"--midi", song, "--tail", "0", "--plugin", fixturePath(), "--plugin", eq,
             file("wide.wav")},
            _Instrument, realPluginEnv());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(processkit::readSound(file("wide.wav")).channels, 2);
}

} // namespace

// A tempo-synced delay follows --tempo: ZamDelay synced to the host's tempo echoes an
// impulse one beat later (its divisor's default is a quarter note).
TEST_F(MidiTest, TempoSyncedDelayEchoesOnTheBeat) {
    const std::string plugin = realPluginDir() + "/ZamDelay-vst.so";
    if (!pathExists(plugin))
        GTEST_SKIP() << plugin << " is not installed";
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* in = sf_open(file("in.wav").c_str(), SFM_WRITE, &info);
    ASSERT_NE(in, nullptr);
    std::vector<float> impulse(96000, 0.0f);
    impulse[0] = 0.5f;
    sf_writef_float(in, impulse.data(), (sf_count_t)impulse.size());
    sf_close(in);
    struct Case {
        const char* tempo;
        long long beat; // frames of one beat at 48 kHz
    } cases[] = {{"120", 24000}, {"90", 32000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tempo);
        RunResult r = run({"--plugin", plugin, "--param", "Sync BPM=1", "--param", "Dry/Wet=1",
                           "--tempo", c.tempo, file("in.wav"), file("out.wav")},
                          "", realPluginEnv());
        ASSERT_EQ(r.status, 0) << r.err;
        Sound out = processkit::readSound(file("out.wav"));
        EXPECT_EQ(_firstLoud(out, 100), c.beat) << "the echo lies on the beat";
    }
}
