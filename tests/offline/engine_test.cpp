// Block engine in-process on the fixture: channel mapping between the interleaved stream
// and the plug-in's channels, refused blocks, and a plug-in that changes its channel
// counts while running.
#include "base/base.h"
#include "offline/offline.h"
#include "plugin/plugin.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace {

AEffect* openFixture(const std::string& config, const FixtureLog& log) {
    setFixtureConfig(config, log);
    VstPluginMainProc entry = loadFixtureEntry();
    AEffect* effect = nullptr;
    int32_t category = 0;
    if (!entry || QUORVST_OpenPlugin(entry, &effect, &category) != 0)
        return nullptr;
    return effect;
}

void closeFixture(AEffect* effect) {
    effect->dispatcher(effect, effClose, 0, 0, nullptr, 0.0f);
}

// The fixture's output k is input k times (k + 2) plus 0.001 (k + 1).
struct MappingCase {
    const char* name;
    const char* config;
    int channels;
    std::vector<float> block; // interleaved, processed in place
    std::vector<float> expected;
};

} // namespace

TEST(Engine, ChannelMappingInPlace) {
    const std::vector<MappingCase> cases = {
        {"mono in, stereo out",
         "ins=1;outs=2",
         2,
         {0.5f, 0.25f, 1.0f, -1.0f},
         {1.001f, 0.002f, 2.001f, 0.002f}},
        {"stereo in, mono out: channel 1 passes",
         "ins=2;outs=1",
         2,
         {0.5f, 0.25f, 1.0f, -1.0f},
         {1.001f, 0.25f, 2.001f, -1.0f}},
        {"mono stream, stereo plug-in", "ins=2;outs=2", 1, {0.5f, 1.0f}, {1.001f, 2.001f}},
        {"generator without inputs",
         "ins=0;outs=2",
         2,
         {0.5f, 0.25f, 1.0f, -1.0f},
         {0.001f, 0.002f, 0.001f, 0.002f}},
        {"three channels, stereo plug-in",
         "ins=2;outs=2",
         3,
         {0.5f, 0.25f, 7.0f, 1.0f, 0.0f, -7.0f},
         {1.001f, 0.752f, 7.0f, 2.001f, 0.002f, -7.0f}},
        {"stereo, seven frames",
         "ins=2;outs=2",
         2,
         {0.5f, 0.25f, 1.0f, -1.0f, 0.0f, 0.5f, -0.5f, 0.125f, 0.25f, 0.0f, 2.0f, 1.0f, -2.0f,
          -0.25f},
         {1.001f, 0.752f, 2.001f, -2.998f, 0.001f, 1.502f, -0.999f, 0.377f, 0.501f, 0.002f, 4.001f,
          3.002f, -3.999f, -0.748f}},
        {"no outputs: all channels pass",
         "ins=2;outs=0",
         2,
         {0.5f, 0.25f, 1.0f, -1.0f},
         {0.5f, 0.25f, 1.0f, -1.0f}},
    };
    for (const MappingCase& c : cases) {
        FixtureLog log;
        AEffect* effect = openFixture(c.config, log);
        ASSERT_NE(nullptr, effect) << c.name;
        QUORVST_StartEngine(effect, 1024, 44100.0f);
        std::vector<float> block = c.block;
        int frames = (int)block.size() / c.channels;
        EXPECT_EQ(frames,
                  QUORVST_ProcessBuffer(effect, block.data(), block.data(), c.channels, frames))
            << c.name;
        for (size_t i = 0; i < block.size(); ++i)
            EXPECT_FLOAT_EQ(c.expected[i], block[i]) << c.name << ", sample " << i;
        QUORVST_StopEngine(effect);
        closeFixture(effect);
    }
}

namespace {

// Records what the plug-in's input 1 holds, then lets the fixture process.
AEffectProcessProc fixtureProcess = nullptr;
std::vector<float> heard;

void recordInput1(AEffect* effect, float** inputs, float** outputs, int32_t frames) {
    heard.assign(inputs[1], inputs[1] + frames);
    fixtureProcess(effect, inputs, outputs, frames);
}

} // namespace

// Surplus plug-in inputs hear silence even when an earlier block filled them.
TEST(Engine, SurplusInputsAreSilencedEveryBlock) {
    FixtureLog log;
    AEffect* effect = openFixture("ins=2;outs=2", log);
    ASSERT_NE(nullptr, effect);
    fixtureProcess = effect->processReplacing;
    effect->processReplacing = recordInput1;
    QUORVST_StartEngine(effect, 1024, 44100.0f);
    std::vector<float> stereo = {0.5f, 0.25f, 0.5f, 0.25f};
    QUORVST_ProcessBuffer(effect, stereo.data(), stereo.data(), 2, 2);
    EXPECT_EQ((std::vector<float>{0.25f, 0.25f}), heard);
    std::vector<float> mono = {0.5f, 0.5f};
    QUORVST_ProcessBuffer(effect, mono.data(), mono.data(), 1, 2);
    EXPECT_EQ((std::vector<float>{0.0f, 0.0f}), heard);
    QUORVST_StopEngine(effect);
    closeFixture(effect);
}

// Separate arrays: channels the plug-in does not produce are left as they were in the
// output, and the input is not written.
TEST(Engine, SeparateOutputKeepsUnproducedChannels) {
    FixtureLog log;
    AEffect* effect = openFixture("ins=2;outs=1", log);
    ASSERT_NE(nullptr, effect);
    QUORVST_StartEngine(effect, 1024, 44100.0f);
    std::vector<float> input = {0.5f, 0.25f};
    std::vector<float> output = {9.0f, 9.0f};
    EXPECT_EQ(1, QUORVST_ProcessBuffer(effect, input.data(), output.data(), 2, 1));
    EXPECT_FLOAT_EQ(1.001f, output[0]);
    EXPECT_EQ(9.0f, output[1]);
    EXPECT_EQ((std::vector<float>{0.5f, 0.25f}), input);
    QUORVST_StopEngine(effect);
    closeFixture(effect);
}

TEST(Engine, RefusedBlocksLeaveThePlugInUncalled) {
    FixtureLog log;
    AEffect* effect = openFixture("ins=2;outs=2", log);
    ASSERT_NE(nullptr, effect);
    std::vector<float> block(2 * 1025, 0.5f);
    const std::vector<float> untouched = block;
    EXPECT_EQ(0, QUORVST_ProcessBuffer(effect, block.data(), block.data(), 2, 16))
        << "before start";
    QUORVST_StartEngine(effect, 1024, 44100.0f);
    EXPECT_EQ(0, QUORVST_ProcessBuffer(effect, block.data(), block.data(), 2, 1025))
        << "larger than the block size";
    EXPECT_EQ(0, log.countStartingWith("process "));
    EXPECT_EQ(1024, QUORVST_ProcessBuffer(effect, block.data(), block.data(), 2, 1024));
    EXPECT_EQ(1, log.countStartingWith("process "));
    AEffectProcessProc process = effect->processReplacing;
    effect->processReplacing = nullptr;
    EXPECT_EQ(0, QUORVST_ProcessBuffer(effect, block.data(), block.data(), 2, 16))
        << "without processReplacing";
    effect->processReplacing = process;
    QUORVST_StopEngine(effect);
    block = untouched;
    EXPECT_EQ(0, QUORVST_ProcessBuffer(effect, block.data(), block.data(), 2, 16)) << "after stop";
    EXPECT_EQ(1, log.countStartingWith("process "));
    EXPECT_TRUE(block == untouched);
    EXPECT_EQ(0, QUORVST_ProcessEngineBlocks(effect, 1)) << "the stopped engine holds no buffers";
    EXPECT_EQ(1, log.countStartingWith("process "));
    closeFixture(effect);
}

// A plug-in that reports more channels after the start than were allocated must not make
// the engine reach past its buffers; one that reports fewer gets fewer.
TEST(Engine, ChannelCountsNeverExceedTheStart) {
    struct Case {
        const char* config;
        std::vector<float> expected; // after the second block of one frame
    };
    const std::vector<Case> cases = {
        {"ins=1;outs=1;io.after=4,4", {1.001f, 0.25f, 0.125f, 0.0625f}},
        {"ins=4;outs=4;io.after=1,1", {1.001f, 0.25f, 0.125f, 0.0625f}},
    };
    for (const Case& c : cases) {
        FixtureLog log;
        AEffect* effect = openFixture(c.config, log);
        ASSERT_NE(nullptr, effect);
        QUORVST_StartEngine(effect, 1024, 44100.0f);
        for (int round = 0; round < 2; ++round) {
            std::vector<float> block = {0.5f, 0.25f, 0.125f, 0.0625f};
            ASSERT_EQ(1, QUORVST_ProcessBuffer(effect, block.data(), block.data(), 4, 1));
            if (round == 0)
                continue;
            for (size_t i = 0; i < block.size(); ++i)
                EXPECT_FLOAT_EQ(c.expected[i], block[i]) << c.config << ", channel " << i;
        }
        QUORVST_StopEngine(effect);
        closeFixture(effect);
    }
}

namespace {

// A plug-in that copies input k to output k with memcpy, so any bit pattern that reaches
// it comes back unchanged; it notes whether its channel arrays were real.
bool inputsGiven = false;
bool outputsGiven = false;

void copyThrough(AEffect* effect, float** inputs, float** outputs, int32_t frames) {
    inputsGiven = inputs != nullptr;
    outputsGiven = outputs != nullptr;
    int32_t count = effect->numInputs < effect->numOutputs ? effect->numInputs : effect->numOutputs;
    for (int32_t k = 0; k < count; ++k)
        memcpy(outputs[k], inputs[k], sizeof(float) * (size_t)frames);
}

// Distinct signalling NaNs of both signs and negative subnormals: a value that went through
// a floating-point load and store (x87) would come back quietened or moved.
uint32_t patternAt(size_t i) {
    static const uint32_t heads[] = {0x7F800000u, 0xFF800000u, 0x80000000u};
    return heads[i % 3] | (uint32_t)((i + 1) & 0x3FFFFF);
}

} // namespace

// Stereo goes through the vector shuffles with a scalar tail, other widths through the
// plain copy; every frame count must hand back exactly the bits that came in, in place.
TEST(Engine, EveryBitPatternPassesUnchangedForEveryFrameCount) {
    struct Case {
        const char* config;
        int channels;
    };
    for (Case c : {Case{"ins=2;outs=2", 2}, Case{"ins=1;outs=1", 1}, Case{"ins=3;outs=3", 3},
                   Case{"ins=3;outs=3", 2}, Case{"ins=2;outs=2", 4}}) {
        FixtureLog log;
        AEffect* effect = openFixture(c.config, log);
        ASSERT_NE(nullptr, effect) << c.config;
        effect->processReplacing = copyThrough;
        QUORVST_StartEngine(effect, 1024, 44100.0f);
        for (int frames : {1, 2, 3, 4, 5, 7, 8, 9, 1021, 1023, 1024}) {
            std::vector<uint32_t> in((size_t)c.channels * frames);
            for (size_t i = 0; i < in.size(); ++i)
                in[i] = patternAt(i);
            std::vector<uint32_t> block = in;
            ASSERT_EQ(frames, QUORVST_ProcessBuffer(effect, (float*)block.data(),
                                                    (float*)block.data(), c.channels, frames));
            EXPECT_TRUE(block == in)
                << c.config << ", " << c.channels << " channels, " << frames << " frames";
        }
        QUORVST_StopEngine(effect);
        closeFixture(effect);
    }
}

// A plug-in without inputs (or outputs) still gets a channel array, as any host gives it,
// not a null pointer.
TEST(Engine, PlugInWithoutChannelsGetsRealArrays) {
    for (const char* config : {"ins=0;outs=2", "ins=2;outs=0"}) {
        FixtureLog log;
        AEffect* effect = openFixture(config, log);
        ASSERT_NE(nullptr, effect) << config;
        effect->processReplacing = copyThrough;
        QUORVST_StartEngine(effect, 1024, 44100.0f);
        inputsGiven = outputsGiven = false;
        std::vector<float> block = {0.5f, 0.25f};
        EXPECT_EQ(1, QUORVST_ProcessBuffer(effect, block.data(), block.data(), 2, 1));
        EXPECT_TRUE(inputsGiven) << config;
        EXPECT_TRUE(outputsGiven) << config;
        QUORVST_StopEngine(effect);
        EXPECT_EQ(0, QUORVST_ProcessEngineBlocks(effect, 1)) << config;
        closeFixture(effect);
    }
}

// Whichever allocation of the engine fails, the start reports 10, the plug-in is switched
// off again and the engine stays stopped; the run and check actions end with 10 before any
// audio, whichever of their allocations fails.
TEST(Engine, FailedAllocationIsReported) {
    FixtureLog log;
    AEffect* effect = openFixture("ins=2;outs=2;params=1", log);
    ASSERT_NE(nullptr, effect);
    const std::string refused = "op=11 index=0 value=1024 opt=0\n"
                                "op=10 index=0 value=0 opt=44100\n"
                                "op=12 index=0 value=1 opt=0\n"
                                "op=71 index=0 value=0 opt=0\n"
                                "op=72 index=0 value=0 opt=0\n"
                                "op=12 index=0 value=0 opt=0\n";
    const int engineAllocations = 1 + 2 + 1 + 2;
    for (int failAt = 0; failAt < engineAllocations; ++failAt) {
        log.clear();
        {
            FailingAllocation failing(failAt);
            EXPECT_EQ(RESULT_OUT_OF_MEMORY, QUORVST_StartEngine(effect, 1024, 44100.0f)) << failAt;
        }
        EXPECT_EQ(refused, log.text()) << failAt;
        std::vector<float> block(4, 0.5f);
        EXPECT_EQ(0, QUORVST_ProcessBuffer(effect, block.data(), block.data(), 2, 2)) << failAt;
        EXPECT_EQ(0, QUORVST_ProcessEngineBlocks(effect, 1)) << failAt;
    }
    // The run action also allocates its interleaved frames and the 16-bit scratch area.
    const QuorvstRunSettings settings = {44100, 2, 2};
    for (int failAt = 0; failAt < engineAllocations + 2; ++failAt) {
        log.clear();
        FailingAllocation failing(failAt);
        EXPECT_EQ(RESULT_OUT_OF_MEMORY, QUORVST_RunPlugin(effect, &settings)) << failAt;
        EXPECT_EQ(0, log.countStartingWith("process ")) << failAt;
    }
    // The check action allocates its parameter values first.
    for (int failAt = 0; failAt < 1 + engineAllocations; ++failAt) {
        log.clear();
        FailingAllocation failing(failAt);
        EXPECT_EQ(RESULT_OUT_OF_MEMORY, QUORVST_CheckPlugin(effect, 44100)) << failAt;
        EXPECT_EQ(0, log.countStartingWith("process ")) << failAt;
    }
    closeFixture(effect);
}

namespace {

// An input that gives its bytes and then fails (as a device or a network file system may),
// or ends.
struct EndingInput {
    std::string bytes;
    bool fails;
    size_t at = 0;
};

ssize_t readThenEnd(void* cookie, char* buffer, size_t size) {
    EndingInput* input = (EndingInput*)cookie;
    if (input->at == input->bytes.size()) {
        if (!input->fails)
            return 0;
        errno = EIO;
        return -1;
    }
    size_t n = std::min(size, input->bytes.size() - input->at);
    memcpy(buffer, input->bytes.data() + input->at, n);
    input->at += n;
    return (ssize_t)n;
}

ssize_t collect(void* cookie, const char* buffer, size_t size) {
    ((std::string*)cookie)->append(buffer, size);
    return (ssize_t)size;
}

} // namespace

// A read error after some frames: those frames are processed and written, then the run ends
// with 11; the end of the input after the same frames is no error.
TEST(Engine, RunWritesWhatWasReadBeforeAReadError) {
    FixtureLog log;
    AEffect* effect = openFixture("audio=bits", log);
    ASSERT_NE(nullptr, effect);
    for (bool fails : {true, false}) {
        EndingInput input{"", fails};
        for (int i = 0; i < 1500 * 2; ++i) {
            float sample = (float)i / 4096.0f;
            input.bytes.append((const char*)&sample, 4);
        }
        input.bytes += "abc"; // a trailing partial frame is dropped
        std::string output;
        FILE* savedIn = stdin;
        FILE* savedOut = stdout;
        stdin = fopencookie(&input, "r", {readThenEnd, nullptr, nullptr, nullptr});
        stdout = fopencookie(&output, "w", {nullptr, collect, nullptr, nullptr});
        const QuorvstRunSettings settings = {44100, 2, 1};
        int result = QUORVST_RunPlugin(effect, &settings);
        fclose(stdin);
        fclose(stdout);
        stdin = savedIn;
        stdout = savedOut;
        EXPECT_EQ(fails ? RESULT_INPUT_FAILED : RESULT_OK, result);
        EXPECT_EQ(input.bytes.substr(0, 1500 * 8), output) << fails;
    }
    closeFixture(effect);
}
