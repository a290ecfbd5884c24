// The protocol's extension rows through the real program on the fixture: events reach the
// plug-in sorted inside their block, chunks come back bit for bit, long texts whole, the
// transport in the time record; every refusal leaves the stream in step.
#include "testkit.h"
#include "wire.h"

#include <gtest/gtest.h>

#include <set>

namespace {

RunResult serveExtension(const std::string& input, const std::string& config,
                         const FixtureLog& log) {
    return runQuorvst({"--fxinstance", fixturePath()}, input, fixtureEnv(config, log));
}

/// One event of an "audm" list.
struct Event {
    int32_t offset;
    std::string bytes;
};

Wire& events(Wire& wire, const std::vector<Event>& list) {
    wire.i32((int32_t)list.size());
    for (const Event& event : list)
        wire.i32(event.offset)
            .i32((int32_t)event.bytes.size())
            .raw(event.bytes.data(), event.bytes.size());
    return wire;
}

// A silent stereo block of frames frames, as "a" carries it.
Wire& block(Wire& wire, int32_t frames) {
    std::vector<float> samples((size_t)frames * 2, 0.0f);
    return wire.i32(2).i32(frames).floats(samples.data(), frames * 2);
}

} // namespace

TEST(Extensions, TableRowsAreNewCodesWithKnownShapes) {
    std::set<uint32_t> codes;
    for (const QuorvstCommand& command : QUORVST_COMMANDS)
        codes.insert(command.code);
    EXPECT_EQ(QUORVST_COMMAND_COUNT + QUORVST_EXTENSION_COUNT, QUORVST_ROW_COUNT);
    for (const QuorvstCommand& command : QUORVST_EXTENSIONS) {
        EXPECT_TRUE(codes.insert(command.code).second) << command.name;
        EXPECT_EQ(&command, quorvstFindCommand(command.code)) << command.name;
        EXPECT_EQ(Wire().code(command.name).bytes, Wire().code(command.code).bytes);
        EXPECT_EQ(std::string::npos, std::string(command.request).find_first_not_of("ifusvaebk"));
        EXPECT_EQ(std::string::npos, std::string(command.answer).find_first_not_of("ifsvb"));
        ASSERT_NE(nullptr, command.trace);
    }
    // The fuzzer knows the extension codes too (as named entries beside the specified ones).
    std::string dictionary = readFile(std::string(QUORVST_SOURCE_DIR) + "/fuzz/service.dict");
    for (const QuorvstCommand& command : QUORVST_EXTENSIONS)
        EXPECT_NE(std::string::npos, dictionary.find("=\"" + std::string(command.name) + "\""))
            << command.name;
}

// Events at the first, a middle and the last frame, two on one frame and a system-exclusive
// message, sent out of order: the plug-in finds them sorted, stable, while its block runs.
TEST(Extensions, EventsArriveSortedInsideTheirBlock) {
    FixtureLog log;
    Wire request;
    request.code("ateg").i32(64).i32(44100);
    events(request.code("audm"), {{63, std::string("\x80\x3c\x00", 3)},
                                  {10, "\x90\x3c\x64"},
                                  {0, "\xb0\x07\x7f"},
                                  {10, "\x90\x40\x64"},
                                  {32, std::string("\xf0\x7e\x7f\x09\x01\xf7", 6)},
                                  {10, "\xc0\x05"}});
    block(request, 64);
    events(request.code("audm"), {});
    block(request, 64).code("exit");
    RunResult r = serveExtension(request.bytes, "params=1", log);
    ASSERT_EQ(0, r.status) << r.err;
    std::vector<float> out(128);
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = 0.001f * (float)(i % 2 + 1);
    std::string answer = Wire().ok().ok().floats(out.data(), 128).bytes;
    EXPECT_EQ(answer + Wire().ok().floats(out.data(), 128).ok().bytes, r.out);
    EXPECT_EQ("op=25 index=0 value=0 opt=0\n"
              "event 0 b0 07 7f\n"
              "event 10 90 3c 64\n"
              "event 10 90 40 64\n"
              "event 10 c0 05 00\n"
              "event 32 sysex f0 7e 7f 09 01 f7\n"
              "event 63 80 3c 00\n"
              "process 64\n"
              "process 64\n",
              log.startingWith({"op=25", "event", "process"}));
}

// A refused list or block is read to its end: nothing reaches the plug-in and the next
// command is served as sent.
TEST(Extensions, RefusedEventsLeaveTheStreamInStep) {
    std::string sysexTooLong = "\xf0" + std::string(QUORVST_SERVICE_MAX_SYSEX - 1, '\x01') + "\xf7";
    std::vector<Event> tooMany((size_t)QUORVST_SERVICE_MAX_EVENTS + 1, Event{0, "\xf8"});
    std::vector<Event> tooManyBytes(
        (size_t)(QUORVST_SERVICE_MAX_EVENT_BYTES / QUORVST_SERVICE_MAX_SYSEX + 1),
        Event{0, "\xf0" + std::string(QUORVST_SERVICE_MAX_SYSEX - 2, '\x02') + "\xf7"});
    struct Case {
        const char* what;
        std::vector<Event> list;
        int32_t frames;
    } cases[] = {
        {"offset at the block's length", {{64, "\x90\x3c\x64"}}, 64},
        {"negative offset", {{-1, "\x90\x3c\x64"}}, 64},
        {"event in an empty block", {{0, "\xf8"}}, 0},
        {"note-on short of a byte", {{0, "\x90\x3c"}}, 64},
        {"program change with a byte too many", {{0, "\xc0\x05\x01"}}, 64},
        {"data byte with its top bit", {{0, "\x90\xbc\x64"}}, 64},
        {"no status byte", {{0, "\x3c\x64\x00"}}, 64},
        {"undefined status", {{0, "\xf4"}}, 64},
        {"empty message", {{0, ""}}, 64},
        {"system exclusive without its end", {{0, "\xf0\x01\x02"}}, 64},
        {"system exclusive beyond its limit", {{0, sysexTooLong}}, 64},
        {"more events than a block takes", tooMany, 64},
        {"more message bytes than a block takes", tooManyBytes, 64},
        {"block longer than the engine's", {{0, "\xf8"}}, 65},
    };
    for (const Case& c : cases) {
        FixtureLog log;
        Wire request;
        request.code("ateg").i32(64).i32(44100);
        events(request.code("audm"), c.list);
        block(request, c.frames).code("chck").code("exit");
        RunResult r = serveExtension(request.bytes, "", log);
        EXPECT_EQ(0, r.status) << c.what;
        EXPECT_EQ(Wire().ok().fail().ok().ok().bytes, r.out) << c.what;
        EXPECT_EQ(0, log.countStartingWith("op=25") + log.countStartingWith("process")) << c.what;
    }
    // A list that cannot be a list is not read further: its bytes are taken as codes.
    FixtureLog log;
    RunResult r =
        serveExtension(Wire().code("audm").i32(-1).code("chck").code("exit").bytes, "", log);
    EXPECT_EQ(Wire().fail().ok().ok().bytes, r.out);
}

/// One block of an "audb" run: its events and its samples, frame by frame interleaved.
struct RunBlock {
    std::vector<Event> list;
    int32_t channels;
    int32_t frames;
};

// A signal that differs from block to block and frame to frame.
std::vector<float> signal(const RunBlock& b, int k) {
    std::vector<float> samples((size_t)b.channels * (size_t)b.frames);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = 0.01f * (float)(k + 1) + 0.25f * (float)((i * 7 + (size_t)k) % 11) - 1.0f;
    return samples;
}

Wire& run(Wire& wire, const std::vector<RunBlock>& blocks) {
    wire.code("audb").i32((int32_t)blocks.size());
    for (size_t k = 0; k < blocks.size(); ++k) {
        const RunBlock& b = blocks[k];
        std::vector<float> samples = signal(b, (int)k);
        events(wire, b.list).i32(b.channels).i32(b.frames);
        wire.floats(samples.data(), (int32_t)samples.size());
    }
    return wire;
}

// A run of blocks is served as its blocks sent one "audm" each: the same samples bit for bit
// through a plug-in whose output carries state from block to block, the same calls in the same
// order; blocks differ in length and width, and offsets count within their own block.
TEST(Extensions, BlockRunEqualsItsBlocksOneByOne) {
    const std::vector<RunBlock> blocks = {
        {{{63, "\x90\x3c\x64"}, {0, "\xb0\x07\x7f"}}, 2, 64},
        {{}, 2, 64},
        {{{16, std::string("\xf0\x7e\x7f\x09\x01\xf7", 6)}, {16, std::string("\x80\x3c\x00", 3)}},
         1,
         17},
        {{}, 2, 0},
        {{{0, "\xc0\x05"}}, 2, 40},
    };
    const char* config = "audio=copy;delay=5;decay=0.5";
    FixtureLog oneByOne, together;
    Wire apart;
    apart.code("ateg").i32(64).i32(44100);
    for (size_t k = 0; k < blocks.size(); ++k) {
        std::vector<float> samples = signal(blocks[k], (int)k);
        events(apart.code("audm"), blocks[k].list).i32(blocks[k].channels).i32(blocks[k].frames);
        apart.floats(samples.data(), (int32_t)samples.size());
    }
    RunResult a = serveExtension(apart.code("exit").bytes, config, oneByOne);
    Wire joined;
    joined.code("ateg").i32(64).i32(44100);
    RunResult b = serveExtension(run(joined, blocks).code("exit").bytes, config, together);
    ASSERT_EQ(0, a.status) << a.err;
    ASSERT_EQ(0, b.status) << b.err;
    // The answers of the blocks, without their codes and counts, are the run's one vector.
    std::string samples;
    size_t at = 4; // after "OK  " of "ateg": each answer
    int32_t total = 0;
    for (const RunBlock& block : blocks) {
        int32_t count = block.channels * block.frames;
        ASSERT_EQ(Wire().ok().i32(count).bytes, a.out.substr(at, 8));
        samples += a.out.substr(at + 8, (size_t)count * 4);
        at += 8 + (size_t)count * 4;
        total += count;
    }
    EXPECT_TRUE(b.out == Wire().ok().ok().i32(total).bytes + samples + Wire().ok().bytes)
        << "answer of " << b.out.size() << " bytes";
    const std::vector<std::string> calls = {"op=25", "event", "process"};
    EXPECT_EQ(oneByOne.startingWith(calls), together.startingWith(calls));
    EXPECT_EQ(5, together.countStartingWith("process"));

    // The longest run: one frame in each of 1024 blocks.
    FixtureLog longest;
    Wire request;
    request.code("ateg").i32(64).i32(44100);
    run(request, std::vector<RunBlock>(QUORVST_SERVICE_MAX_BLOCK_RUN, RunBlock{{}, 1, 1}));
    RunResult r = serveExtension(request.code("exit").bytes, "audio=bits", longest);
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ(Wire().ok().ok().i32(QUORVST_SERVICE_MAX_BLOCK_RUN).bytes, r.out.substr(0, 12));
    EXPECT_EQ(QUORVST_SERVICE_MAX_BLOCK_RUN, longest.countStartingWith("process"));
}

// One refused part refuses the whole run: it is read to its end, nothing reaches the plug-in
// (not even the blocks before the refused one), and the next command is served as sent.
TEST(Extensions, RefusedBlockRunDeliversNothing) {
    const RunBlock fine{{{0, "\x90\x3c\x64"}}, 2, 64};
    const std::string sysex = "\xf0" + std::string(QUORVST_SERVICE_MAX_SYSEX - 2, '\x02') + "\xf7";
    const int32_t perBlock = QUORVST_SERVICE_MAX_EVENT_BYTES / QUORVST_SERVICE_MAX_SYSEX;
    struct Case {
        const char* what;
        std::vector<RunBlock> blocks;
        int32_t blockSize;
    } cases[] = {
        {"offset beyond its own block", {fine, {{{17, "\xf8"}}, 1, 17}}, 64},
        {"malformed message in the last block", {fine, fine, {{{0, "\x90\x3c"}}, 2, 64}}, 64},
        {"block longer than the engine's", {fine, {{}, 2, 65}, fine}, 64},
        {"too many events in one block",
         {fine, {std::vector<Event>(QUORVST_SERVICE_MAX_EVENTS + 1, Event{0, "\xf8"}), 2, 64}},
         64},
        {"more events than a run takes",
         std::vector<RunBlock>(
             QUORVST_SERVICE_MAX_RUN_EVENTS / QUORVST_SERVICE_MAX_EVENTS + 1,
             {std::vector<Event>(QUORVST_SERVICE_MAX_EVENTS, Event{0, "\xf8"}), 1, 64}),
         64},
        {"more message bytes than a run takes",
         std::vector<RunBlock>(
             QUORVST_SERVICE_MAX_RUN_EVENT_BYTES / QUORVST_SERVICE_MAX_EVENT_BYTES + 1,
             {std::vector<Event>((size_t)perBlock, Event{0, sysex}), 1, 64}),
         64},
        {"more samples than a run takes",
         {{{}, 512, 4096}, {{}, 512, 4096}, {{{0, "\xf8"}}, 1, 1}},
         4096},
    };
    for (const Case& c : cases) {
        FixtureLog log;
        Wire request;
        request.code("ateg").i32(c.blockSize).i32(44100);
        run(request, c.blocks).code("chck").code("exit");
        RunResult r = serveExtension(request.bytes, "", log);
        EXPECT_EQ(0, r.status) << c.what;
        EXPECT_EQ(Wire().ok().fail().ok().ok().bytes, r.out) << c.what;
        EXPECT_EQ(0, log.countStartingWith("op=25") + log.countStartingWith("process")) << c.what;
    }
    // A sample count other than channels x frames is dropped by its own count.
    FixtureLog log;
    Wire request;
    request.code("ateg").i32(64).i32(44100);
    run(request, {fine});
    std::vector<float> three(3, 0.5f);
    events(request, {}).i32(2).i32(2).floats(three.data(), 3).code("chck").code("exit");
    std::string bytes = request.bytes;
    bytes.replace(16, 4, Wire().i32(2).bytes); // the run has two blocks
    RunResult r = serveExtension(bytes, "", log);
    EXPECT_EQ(Wire().ok().fail().ok().ok().bytes, r.out);
    EXPECT_EQ(0, log.countStartingWith("process"));
    // A block count out of range is not read further: what follows is taken as codes.
    for (int32_t count : {0, -1, QUORVST_SERVICE_MAX_BLOCK_RUN + 1}) {
        RunResult refused =
            serveExtension(Wire().code("audb").i32(count).code("chck").code("exit").bytes, "", log);
        EXPECT_EQ(Wire().fail().ok().ok().bytes, refused.out) << count;
    }
}

TEST(Extensions, ChunksRoundTripBitForBit) {
    std::string chunk(1 << 20, '\0');
    for (size_t i = 0; i < chunk.size(); ++i)
        chunk[i] = (char)(i * 131 + i / 256);
    std::string first;
    for (int i = 0; i < 40; ++i)
        first += (char)(i * 7 + 101);
    FixtureLog log;
    RunResult r = serveExtension(Wire()
                                     .code("gchk")
                                     .i32(1)
                                     .code("schk")
                                     .i32(1)
                                     .i32((int32_t)chunk.size())
                                     .raw(chunk.data(), chunk.size())
                                     .code("gchk")
                                     .i32(1)
                                     .code("gchk")
                                     .i32(2)
                                     .code("schk")
                                     .i32(0)
                                     .i32(0)
                                     .code("exit")
                                     .bytes,
                                 "flags=0x30;chunk.bytes=40", log);
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_TRUE(r.out == Wire().ok().str(first).ok().ok().str(chunk).fail().fail().ok().bytes)
        << "answer of " << r.out.size() << " bytes";
    EXPECT_EQ(1, log.countStartingWith("chunk form=1 size=1048576 "));
}

// Without the chunk flag nothing is asked; a refused chunk is drained up to the row's own
// limit, far beyond the other rows' discard bound, and one beyond it is not read at all.
TEST(Extensions, ChunksFailWithoutTheFlagAndDrainUpToTheirLimit) {
    const int32_t big = 20 << 20;
    static_assert((20 << 20) > QUORVST_SERVICE_MAX_DISCARD, "beyond the common bound");
    std::string request = Wire().code("gchk").i32(1).code("schk").i32(1).i32(big).bytes;
    request.append((size_t)big, '\x55');
    request += Wire()
                   .code("chck")
                   .code("schk")
                   .i32(1)
                   .i32(QUORVST_SERVICE_MAX_CHUNK + 1)
                   .code("chck")
                   .code("exit")
                   .bytes;
    FixtureLog log;
    RunResult r = serveExtension(request, "flags=0x10", log);
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ(Wire().fail().fail().ok().fail().ok().ok().bytes, r.out);
    EXPECT_EQ(0, log.countStartingWith("op=23") + log.countStartingWith("op=24"));
}

// Texts past the interface's 8 bytes come back whole, cut at their first zero (a display
// that fills all 256 bytes at 255), and the properties where the plug-in answers them.
TEST(Extensions, ParameterInformationIsWhole) {
    std::string label64(64, 'L');
    FixtureLog log;
    RunResult r = serveExtension(
        Wire().code("pinf").i32(0).code("pinf").i32(1).code("pinf").i32(2).code("exit").bytes,
        "params=2;param.0.name=Threshold;param.0.label=Boost/Cut%201;"
        "param.0.kind=text:6000.000000;param.0.plabel=Input%20gain;"
        "param.0.pshort=In;param.0.pcategory=Dynamics;param.0.pflags=3;"
        "param.0.pmin=-5;param.0.pmax=7;param.0.pstep=0.5;"
        "param.1.name=A%20rather%20long%20parameter%20name;param.1.kind=long;"
        "param.1.plabel=" +
            label64,
        log);
    ASSERT_EQ(0, r.status) << r.err;
    auto zeros = [](Wire& w, int ints, int floats) -> Wire& {
        for (int i = 0; i < ints; ++i)
            w.i32(0);
        for (int i = 0; i < floats; ++i)
            w.f32(0);
        return w;
    };
    Wire first;
    first.ok().str("Threshold").str("Boost/Cut 1").str("6000.000000").i32(1);
    first.f32(0.5f).f32(0).f32(0).str("Input gain").i32(3).i32(-5).i32(7).i32(0).i32(0);
    first.str("In").i32(0).i32(1).i32(1).str("Dynamics");
    Wire second;
    second.ok().str("A rather long parameter name").str("").str(std::string(255, 'x')).i32(1);
    zeros(second, 0, 3).str(label64);
    zeros(second, 5, 0).str("");
    zeros(second, 3, 0).str("");
    EXPECT_EQ(first.bytes + second.bytes + Wire().fail().ok().bytes, r.out);
}

// The transport reaches audioMasterGetTime once sent: the position in quarter notes moves
// with the blocks at the tempo while playing, the bar start follows the meter, a stop holds
// the position, and a new activation starts again at 0 with what was kept.
TEST(Extensions, TransportReachesTheTimeRecord) {
    const int32_t frames = 24000; // half a second at 48 kHz: one quarter note at 120
    auto audio = [&](Wire& w) { return block(w.code("aud "), frames); };
    Wire request;
    request.code("trns").f32(120).i32(3).i32(4).i32(1).code("ateg").i32(frames).i32(48000);
    for (int k = 0; k < 4; ++k)
        audio(request);
    request.code("trns").f32(60).i32(3).i32(4).i32(0);
    audio(request);
    request.code("dteg").code("ateg").i32(frames).i32(48000);
    audio(request).code("exit");
    FixtureLog log;
    RunResult r = serveExtension(request.bytes, "call.process=7", log);
    ASSERT_EQ(0, r.status) << r.err;
    const int valid = 512 | 1024 | 2048 | 8192, playing = 2, changed = 1;
    auto line = [](double pos, int flags, double ppq, double tempo, double bar) {
        char text[200];
        snprintf(text, sizeof text,
                 "host op=7 -> time samplePos=%g sampleRate=48000 flags=%d ppqPos=%g tempo=%g "
                 "barStartPos=%g sig=3/4\n",
                 pos, flags, ppq, tempo, bar);
        return std::string(text);
    };
    EXPECT_EQ(
        line(0, valid | playing | changed, 0, 120, 0) + line(24000, valid | playing, 1, 120, 0) +
            line(48000, valid | playing, 2, 120, 0) + line(72000, valid | playing, 3, 120, 3) +
            line(96000, valid | changed, 4, 60, 3) + line(0, valid | changed, 0, 60, 0),
        log.startingWith({"host op=7"}));
}

TEST(Extensions, TransportRefusesValuesOutOfRange) {
    struct Case {
        float tempo;
        int32_t numerator, denominator, playing;
    } cases[] = {{0, 4, 4, 1},    {-120, 4, 4, 1}, {1000, 4, 4, 1}, {120, 0, 4, 1},
                 {120, 65, 4, 1}, {120, 4, 3, 1},  {120, 4, 0, 1},  {120, 4, 128, 1},
                 {120, 4, 4, 2},  {120, 4, 4, -1}};
    Wire request;
    for (const Case& c : cases)
        request.code("trns").f32(c.tempo).i32(c.numerator).i32(c.denominator).i32(c.playing);
    request.code("trns").f32(999).i32(64).i32(64).i32(0).code("exit");
    FixtureLog log;
    RunResult r = serveExtension(request.bytes, "", log);
    Wire answer;
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
        answer.fail();
    EXPECT_EQ(answer.ok().ok().bytes, r.out);
}
