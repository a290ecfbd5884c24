// The instance engine on the fixture plug-in: activation sequence and its refusals,
// channel spreading of audio blocks, the time record, deactivation.
#include "instance_kit.h"

#include <cmath>
#include <cstring>

namespace {

// Opcode 10 sets the sample rate, 11 the block size, and 12 switches the plug-in on (1) or off
// (0). The plug-in is switched on once at 11025 frames and off again before it gets the real size.
// The values 44100 and 512 are fixed in the text, so it fits only activations with those
// arguments.
const char* kActivationLog[] = {
    "op=10 index=0 value=0 opt=44100", "op=11 index=0 value=11025 opt=0",
    "op=12 index=0 value=1 opt=0",     "op=12 index=0 value=0 opt=0",
    "op=11 index=0 value=512 opt=0",   "op=12 index=0 value=1 opt=0"};

TEST_F(InstanceTest, ActivationCyclesThePluginOnceAtTheWarmUpSize) {
    ASSERT_NE(create("ins=2;outs=2"), nullptr);
    EXPECT_EQ(aeffectActivateEngine(instance, 512, 44100), 1);
    EXPECT_EQ(joinLines(calls()),
              joinLines({std::begin(kActivationLog), std::end(kActivationLog)}));
    ASSERT_NE(instance->engine, nullptr);
    EXPECT_EQ(instance->engine->blockSize, 512);
    EXPECT_EQ(instance->engine->sampleRate, 44100);
    VstTimeInfo* time = aeffectGetTime(instance);
    // The time is handed out as a pointer into the engine record, not as a copy, so it always
    // shows the current position.
    ASSERT_EQ(time, &instance->engine->timeInfo);
    EXPECT_EQ(time->samplePos, 0.0);
    EXPECT_EQ(time->sampleRate, 44100.0);
    EXPECT_EQ(time->flags, 0);
    // A second activation changes nothing and asks nothing.
    log.clear();
    _VstEffectEngine* engine = instance->engine;
    // 0 means that nothing was done, not that the engine is lost: the first engine stays in place
    // with its old block size, and the new size and rate are dropped. To change them, the engine
    // has to be deactivated first.
    EXPECT_EQ(aeffectActivateEngine(instance, 256, 48000), 0);
    EXPECT_EQ(instance->engine, engine);
    EXPECT_EQ(instance->engine->blockSize, 512);
    EXPECT_EQ(joinLines(calls()), "");
}

TEST_F(InstanceTest, ActivationLimits) {
    // The smallest accepted values are 6000 for the rate and 1 for the block size; the rows sit on
    // both sides of each bound.
    struct {
        int blockSize;
        int sampleRate;
        int expected;
    } rows[] = {
        {512, 5999, 0}, {512, 6000, 1}, {0, 44100, 0},
        {-1, 44100, 0}, {1, 44100, 1},  {512, -44100, 0},
    };
    for (const auto& row : rows) {
        ASSERT_NE(create(""), nullptr);
        EXPECT_EQ(aeffectActivateEngine(instance, row.blockSize, row.sampleRate), row.expected)
            << row.blockSize << " " << row.sampleRate;
        // Six is the length of the activation sequence. A refused row must show no calls at all,
        // so the arguments are checked before the plug-in is touched.
        EXPECT_EQ(calls().size(), row.expected ? 6u : 0u);
        // Called by hand so that the next row can create a new instance. The framework calls it
        // once more after the test, so it has to cope with running twice.
        TearDown();
    }
}

// Whichever allocation of the activation fails (record, pointer arrays, channel buffers), the
// activation is refused, the plug-in is switched off again and a later one succeeds.
TEST_F(InstanceTest, ActivationReportsAFailedAllocation) {
    ASSERT_NE(create("ins=2;outs=3"), nullptr);
    std::vector<std::string> refused(std::begin(kActivationLog), std::end(kActivationLog));
    // The refusal adds one more opcode 12 call, which switches the plug-in off. The expected log
    // is the same whichever allocation fails.
    refused.push_back(opLine(effMainsChanged));
    // One record, two pointer arrays, two input buffers and three output buffers make 8. The
    // number must follow any change in what activation allocates.
    const int allocations = 1 + 1 + 2 + 1 + 3;
    for (int failAt = 0; failAt < allocations; ++failAt) {
        log.clear();
        {
            FailingAllocation failing(failAt);
            EXPECT_EQ(aeffectActivateEngine(instance, 512, 44100), 0) << failAt;
        }
        EXPECT_EQ(instance->engine, nullptr) << failAt;
        EXPECT_EQ(joinLines(calls()), joinLines(refused)) << failAt;
    }
    {
        // With -1 no allocation fails and they are only counted. The count must be 8, which proves
        // that the loop above tried all of them; the success shows that eight refusals left the
        // instance usable.
        FailingAllocation counting(-1);
        EXPECT_EQ(aeffectActivateEngine(instance, 512, 44100), 1);
        EXPECT_EQ(FailingAllocation::asked, allocations);
    }
}

TEST_F(InstanceTest, CreationReportsAFailedAllocation) {
    FailingAllocation failing(0);
    EXPECT_EQ(create("", nullptr, nullptr, 0, true), nullptr);
    EXPECT_EQ(joinLines(calls()), "") << "no effect is made without an instance to hold it";
}

TEST_F(InstanceTest, EngineOperationsNeedAnActiveEngine) {
    ASSERT_NE(create(""), nullptr);
    float block[4] = {1, 2, 3, 4};
    EXPECT_EQ(aeffectStartEngine(instance), 0);
    EXPECT_EQ(aeffectStopEngine(instance), 0);
    EXPECT_EQ(aeffectProcessAudio(instance, block, block, 2, 2), 0);
    EXPECT_EQ(aeffectDeactivateEngine(instance), 0);
    EXPECT_EQ(aeffectGetTime(instance), nullptr);
    EXPECT_EQ(joinLines(calls()), "");

    ASSERT_EQ(aeffectActivateEngine(instance, 64, 44100), 1);
    log.clear();
    EXPECT_EQ(aeffectStopEngine(instance), 1);
    EXPECT_EQ(aeffectStartEngine(instance), 1);
    // Starting twice is accepted, as is stopping before any start. Each call is simply passed on
    // to the plug-in, so the log holds two start calls.
    EXPECT_EQ(aeffectStartEngine(instance), 1);
    EXPECT_EQ(aeffectDeactivateEngine(instance), 1);
    EXPECT_EQ(instance->engine, nullptr);
    EXPECT_EQ(joinLines(calls()), joinLines({opLine(effStopProcess), opLine(effStartProcess),
                                             opLine(effStartProcess), opLine(effMainsChanged)}));
    log.clear();
    // After deactivation the instance behaves as it did before the first activation: operations
    // return 0 and the plug-in hears nothing.
    EXPECT_EQ(aeffectProcessAudio(instance, block, block, 2, 2), 0);
    EXPECT_EQ(aeffectStopEngine(instance), 0);
    EXPECT_EQ(aeffectGetTime(instance), nullptr);
    EXPECT_EQ(joinLines(calls()), "");
    EXPECT_EQ(block[0], 1.0f);

    // A closed instance keeps its engine but refuses to drive it; the time stays readable.
    ASSERT_EQ(aeffectActivateEngine(instance, 64, 44100), 1);
    log.clear();
    // Clearing the flag directly imitates a closed instance while the engine still exists.
    // Deactivation is refused too, so the engine stays until the instance is open again.
    instance->isOpen = 0;
    EXPECT_EQ(aeffectStartEngine(instance), 0);
    EXPECT_EQ(aeffectProcessAudio(instance, block, block, 2, 2), 0);
    EXPECT_EQ(aeffectDeactivateEngine(instance), 0);
    EXPECT_NE(aeffectGetTime(instance), nullptr);
    EXPECT_EQ(joinLines(calls()), "");
}

TEST_F(InstanceTest, BlocksOutsideTheBuffersAreRefused) {
    ASSERT_NE(create("ins=2;outs=2"), nullptr);
    ASSERT_EQ(aeffectActivateEngine(instance, 4, 44100), 1);
    log.clear();
    // Sixteen samples are more than the largest request below, 2 * 5 = 10, so even a block that
    // was wrongly accepted would stay inside this array.
    float block[16];
    for (int k = 0; k < 16; ++k)
        block[k] = (float)k;
    struct {
        int channels;
        int frames;
    } rows[] = {{2, 5}, {2, -1}, {0, 4}, {-2, 4}};
    for (const auto& row : rows) {
        EXPECT_EQ(aeffectProcessAudio(instance, block, block, row.channels, row.frames), 0)
            << row.channels << "x" << row.frames;
    }
    EXPECT_EQ(joinLines(calls()), "");
    for (int k = 0; k < 16; ++k)
        EXPECT_EQ(block[k], (float)k);
    // A refused block must not move the time forward either.
    EXPECT_EQ(aeffectGetTime(instance)->samplePos, 0.0);
    // A plug-in without processReplacing is never called through a null pointer.
    AEffectProcessProc process = instance->effect->processReplacing;
    instance->effect->processReplacing = nullptr;
    EXPECT_EQ(aeffectProcessAudio(instance, block, block, 2, 4), 0);
    instance->effect->processReplacing = process;
    EXPECT_EQ(block[0], 0.0f);
    // A full block and an empty one are fine.
    EXPECT_EQ(aeffectProcessAudio(instance, block, block, 2, 4), 1);
    // A block of zero frames is not an error: it is still passed to the plug-in and logged as
    // "process 0".
    EXPECT_EQ(aeffectProcessAudio(instance, block, block, 2, 0), 1);
    EXPECT_EQ(joinLines(calls()), "process 4\nprocess 0\n");
}

// The fixture's output k is input k times (k + 2) plus 0.001 * (k + 1).
TEST_F(InstanceTest, MonoBlockFeedsEveryInputOfAStereoPlugin) {
    ASSERT_NE(create("ins=2;outs=2"), nullptr);
    ASSERT_EQ(aeffectActivateEngine(instance, 8, 44100), 1);
    float block[4] = {1, 2, 3, 4};
    // Input and output are the same array, so the samples must have been copied into the engine's
    // buffers before any result is written back. For the first sample the expected result is 1 * 2
    // + 0.001 = 2.001.
    EXPECT_EQ(aeffectProcessAudio(instance, block, block, 1, 4), 1);
    for (int k = 0; k < 4; ++k) {
        EXPECT_FLOAT_EQ(instance->engine->inputs[0][k], (float)(k + 1));
        EXPECT_FLOAT_EQ(instance->engine->inputs[1][k], (float)(k + 1));
        // Only the first output returns; the second is dropped.
        EXPECT_FLOAT_EQ(block[k], (float)(k + 1) * 2 + 0.001f);
    }
}

// The channel the plug-in has no output for carries the input, whether the output is the
// input's buffer or one of its own.
TEST_F(InstanceTest, StereoBlockThroughAMonoPluginInOneBufferOrTwo) {
    ASSERT_NE(create("ins=1;outs=1"), nullptr);
    ASSERT_EQ(aeffectActivateEngine(instance, 8, 44100), 1);
    // Interleaved left and right: the left samples go through the plug-in, 1 * 2 + 0.001 = 2.001,
    // while the right ones, -1, -2 and -3, come out as they went in.
    const float expected[6] = {2.001f, -1, 4.001f, -2, 6.001f, -3};
    for (bool separate : {false, true}) {
        float block[6] = {1, -1, 2, -2, 3, -3};
        // The nines mark samples that were never written. With separate buffers the right channel
        // has to be copied over explicitly; in one buffer it is already in place.
        float other[6] = {9, 9, 9, 9, 9, 9};
        float* output = separate ? other : block;
        EXPECT_EQ(aeffectProcessAudio(instance, block, output, 2, 3), 1);
        for (int k = 0; k < 6; ++k)
            EXPECT_FLOAT_EQ(output[k], expected[k]) << (separate ? "two buffers " : "one ") << k;
    }
}

TEST_F(InstanceTest, ChannelsMatchOneToOne) {
    ASSERT_NE(create("ins=2;outs=2"), nullptr);
    ASSERT_EQ(aeffectActivateEngine(instance, 8, 44100), 1);
    float input[4] = {1, 10, 2, 20};
    float output[4] = {};
    EXPECT_EQ(aeffectProcessAudio(instance, input, output, 2, 2), 1);
    // The frames are (1, 10) and (2, 20). Output 1 multiplies by 3 and adds 0.002, so 10 becomes
    // 30.002. Mixed-up channels would give clearly different numbers.
    const float expected[4] = {2.001f, 30.002f, 4.001f, 60.002f};
    for (int k = 0; k < 4; ++k)
        EXPECT_FLOAT_EQ(output[k], expected[k]) << k;
    EXPECT_EQ(input[1], 10.0f);
}

TEST_F(InstanceTest, NullInputRunsOnSilenceAndNullOutputCopiesNothing) {
    ASSERT_NE(create("ins=2;outs=2"), nullptr);
    ASSERT_EQ(aeffectActivateEngine(instance, 8, 44100), 1);
    log.clear();
    float block[4] = {5, 6, 7, 8};
    // Leave samples in the engine's inputs, then run on silence.
    ASSERT_EQ(aeffectProcessAudio(instance, block, nullptr, 2, 2), 1);
    EXPECT_EQ(block[0], 5.0f);
    EXPECT_EQ(aeffectProcessAudio(instance, nullptr, block, 2, 2), 1);
    // On silence only the fixture's constant offsets remain. If the samples of the previous block
    // were still in the input buffers, the first value would be 5 * 2 + 0.001 = 10.001.
    const float expected[4] = {0.001f, 0.002f, 0.001f, 0.002f};
    for (int k = 0; k < 4; ++k)
        EXPECT_FLOAT_EQ(block[k], expected[k]) << k;
    EXPECT_EQ(joinLines(calls()), "process 2\nprocess 2\n");
    // Both blocks count towards the time, 2 + 2 = 4 frames, although one had no input and the
    // other no output.
    EXPECT_EQ(aeffectGetTime(instance)->samplePos, 4.0);
}

TEST_F(InstanceTest, PluginWithoutInputsStillRuns) {
    ASSERT_NE(create("ins=0;outs=2"), nullptr);
    ASSERT_EQ(aeffectActivateEngine(instance, 8, 44100), 1);
    // NaN spreads through any arithmetic and never compares equal, so a trace of the input in the
    // output would fail the checks. An output without a matching input gives just its offset.
    float block[2] = {NAN, NAN};
    EXPECT_EQ(aeffectProcessAudio(instance, block, block, 2, 1), 1);
    EXPECT_FLOAT_EQ(block[0], 0.001f);
    EXPECT_FLOAT_EQ(block[1], 0.002f);
}

TEST_F(InstanceTest, ChannelCountsOfActivationHoldForEveryBlock) {
    ASSERT_NE(create("ins=1;outs=1"), nullptr);
    ASSERT_EQ(aeffectActivateEngine(instance, 8, 44100), 1);
    // A plug-in that later claims more channels gets no more buffers written or read.
    instance->effect->numInputs = 4;
    float block[4] = {1, 2, 3, 4};
    instance->effect->numOutputs = 1;
    // The block has four channels and the effect now claims four inputs, but only one input buffer
    // was made at activation. Going by the effect's current count would run past it. Channel 0 is
    // processed, 1 * 2 + 0.001, and channel 1 passes through as 2.
    EXPECT_EQ(aeffectProcessAudio(instance, block, block, 4, 1), 1);
    EXPECT_FLOAT_EQ(block[0], 2.001f);
    EXPECT_EQ(block[1], 2.0f);
    instance->effect->numInputs = 1;
    EXPECT_EQ(aeffectDeactivateEngine(instance), 1);
}

TEST_F(InstanceTest, TimeAdvancesWithEveryBlockAndRestartsOnActivation) {
    // The plug-in asks for the time whenever it is started.
    ASSERT_NE(create("ins=2;outs=2;call.op71=7"), nullptr);
    ASSERT_EQ(aeffectActivateEngine(instance, 512, 44100), 1);
    // Two channels of 512 frames, the full block size of the activation.
    std::vector<float> block(1024, 0.5f);
    EXPECT_EQ(aeffectProcessAudio(instance, block.data(), block.data(), 2, 512), 1);
    EXPECT_EQ(aeffectProcessAudio(instance, block.data(), block.data(), 2, 256), 1);
    log.clear();
    EXPECT_EQ(aeffectStartEngine(instance), 1);
    // 512 + 256 = 768: the position counts frames, not samples, and the plug-in sees it through
    // host opcode 7. Opcode 71 is the start call that makes the fixture ask.
    EXPECT_EQ(joinLines(calls()),
              joinLines({opLine(effStartProcess),
                         "host op=7 -> time samplePos=768 sampleRate=44100 flags=0"}));
    EXPECT_EQ(aeffectDeactivateEngine(instance), 1);
    // The new activation gets the new rate and block size and starts again from position 0.
    ASSERT_EQ(aeffectActivateEngine(instance, 256, 48000), 1);
    EXPECT_EQ(aeffectGetTime(instance)->samplePos, 0.0);
    EXPECT_EQ(aeffectGetTime(instance)->sampleRate, 48000.0);
}

} // namespace

// Samples are copied in and out as bit patterns (x87 loads would quieten signalling NaNs).
TEST_F(InstanceTest, AudioKeepsEveryBit) {
    ASSERT_NE(create("ins=2;outs=2;audio=bits"), nullptr);
    ASSERT_EQ(aeffectActivateEngine(instance, 8, 44100), 1);
    const uint32_t patterns[] = {0x7F800001u, 0xFF800001u, 0x7FA00000u, 0x7FC00001u,
                                 0x00000001u, 0x80000000u, 0x807FFFFFu, 0xBF800000u};
    for (int channels : {1, 2}) {
        float input[8], output[8];
        // Copying bytes avoids passing the patterns through a float assignment, which might
        // already change some of them.
        memcpy(input, patterns, sizeof input);
        memset(output, 0, sizeof output);
        // One channel gives 8 frames, exactly the block size activated above; two channels give 4.
        int frames = 8 / channels;
        EXPECT_EQ(aeffectProcessAudio(instance, input, output, channels, frames), 1);
        // Bytes are compared because float comparison can't do it: a NaN differs from itself, and
        // 0 equals -0.
        EXPECT_EQ(0, memcmp(input, output, sizeof input)) << channels << " channels";
    }
}
