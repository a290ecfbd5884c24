// Channel layouts end to end: quorvst-process on mono, stereo and 5.1 files through plug-ins
// of every installed layout (1->1, 1->2, 2->1 with a sidechain, 2->2, a sidechained 4->2,
// 64->64), each held against one run of the run action per instance on the channels the
// instance hears; instruments refused before any audio runs.
#include "process_kit.h"
#include "testkit.h"

#include "render/layout.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

const int _LayoutRate = 48000;

using processkit::Sound;

// A different noise on every channel, never near silence.
Sound _layoutNoise(long long frames, int channels) {
    Sound sound;
    sound.channels = channels;
    sound.samples.resize((size_t)frames * channels);
    uint32_t seed = 11;
    for (float& sample : sound.samples) {
        seed = seed * 1664525u + 1013904223u;
        float u = (float)(seed >> 8) / 16777216.0f;
        sample = (seed & 1 ? 1.0f : -1.0f) * (0.05f + 0.3f * u);
    }
    return sound;
}

struct Io {
    int inputs, outputs;
};

// The plug-in's channel counts as its description document gives them.
Io _describe(const std::string& plugin, const std::vector<std::string>& env) {
    RunResult r =
        runCommand({std::string(QUORVST_BINARY_DIR) + "/src/quorvst64", "-i", plugin}, "", env);
    auto value = [&](const std::string& tag) {
        size_t at = r.out.find("<" + tag + ">");
        return at == std::string::npos ? -1 : atoi(r.out.c_str() + at + tag.size() + 2);
    };
    return Io{value("NumInputs"), value("NumOutputs")};
}

// What the chain should give: for every instance of the plan, one run of the run action on a
// stream of the instance's width carrying the channels it hears (silence where it hears
// none); its outputs then land where the plan puts them, the other channels pass.
Sound _perInstance(const std::string& plugin, const Io& io, const Sound& in,
                   const std::vector<std::string>& env, int* runs) {
    RenderStagePlan plan;
    std::string why;
    EXPECT_EQ(renderPlanStage(RenderPluginIo{io.inputs, io.outputs, false}, in.channels,
                              RenderMapping(), &plan, &why),
              RENDER_PLAN_OK)
        << why;
    Sound out;
    out.channels = plan.channelsOut;
    out.samples.assign((size_t)(in.frames() * out.channels), 0.0f);
    for (int c = 0; c < out.channels; ++c)
        if (plan.passes[(size_t)c] >= 0)
            for (long long f = 0; f < in.frames(); ++f)
                out.samples[(size_t)(f * out.channels + c)] = in.at(f, plan.passes[(size_t)c]);
    for (const RenderRoute& route : plan.instances) {
        const int width = route.sendChannels;
        std::vector<float> stream((size_t)(in.frames() * width), 0.0f);
        for (int j = 0; j < (int)route.inputs.size(); ++j)
            if (route.inputs[(size_t)j] >= 0)
                for (long long f = 0; f < in.frames(); ++f)
                    stream[(size_t)(f * width + j)] = in.at(f, route.inputs[(size_t)j]);
        RunResult r = runCommand({std::string(QUORVST_BINARY_DIR) + "/src/quorvst64", "-r", "-n",
                                  std::to_string(width), "-s", std::to_string(_LayoutRate), plugin},
                                 std::string((const char*)stream.data(), stream.size() * 4), env,
                                 false, 300000);
        EXPECT_EQ(r.status, 0) << r.err;
        (*runs)++;
        if (r.out.size() != stream.size() * 4) {
            ADD_FAILURE() << "the run action gave " << r.out.size() << " bytes";
            continue;
        }
        memcpy(stream.data(), r.out.data(), r.out.size());
        for (int j = 0; j < (int)route.outputs.size(); ++j)
            if (route.outputs[(size_t)j] >= 0)
                for (long long f = 0; f < in.frames(); ++f)
                    out.samples[(size_t)(f * out.channels + route.outputs[(size_t)j])] =
                        stream[(size_t)(f * width + j)];
    }
    return out;
}

class LayoutTest : public processkit::ProcessFolderTest {
  protected:
    LayoutTest() : ProcessFolderTest("layout") {}

    RunResult process(const std::vector<std::string>& args, std::vector<std::string> env) {
        env.push_back(processkit::pathEnv());
        std::vector<std::string> argv{processkit::processPath()};
        argv.insert(argv.end(), args.begin(), args.end());
        RunResult r = runCommand(argv, "", env, false, 300000);
        EXPECT_FALSE(r.timedOut);
        return r;
    }

    // The plug-in on mono, stereo and 5.1 against its instances run one by one.
    void expectLayouts(const std::string& plugin, const std::vector<std::string>& env,
                       const std::vector<int>& outputChannels) {
        Io io = _describe(plugin, env);
        ASSERT_GT(io.inputs, 0) << plugin;
        const int widths[] = {1, 2, 6};
        for (int w = 0; w < 3; ++w) {
            SCOPED_TRACE(plugin + " on " + std::to_string(widths[w]) + " channels");
            Sound in = _layoutNoise(3000 + 77, widths[w]);
            processkit::writeSound(dir + "/in.wav", in);
            int runs = 0;
            Sound expected = _perInstance(plugin, io, in, env, &runs);
            RunResult r = process({"--plugin", plugin, "--tail", "0", "--block", "1024",
                                   "--no-latency-compensation", dir + "/in.wav", dir + "/out.wav"},
                                  env);
            ASSERT_EQ(r.status, 0) << r.err;
            Sound out = processkit::readSound(dir + "/out.wav");
            EXPECT_EQ(out.channels, outputChannels[(size_t)w]);
            ASSERT_EQ(out.channels, expected.channels);
            ASSERT_EQ(out.samples.size(), expected.samples.size());
            // The serve and run actions may part in the last bit of a plug-in's arithmetic.
            double worst = 0;
            for (size_t i = 0; i < out.samples.size(); ++i)
                worst = std::max(worst, (double)std::fabs(out.samples[i] - expected.samples[i]));
            EXPECT_LE(worst, 1e-6) << runs << " runs of the run action";
        }
    }
};

// The copying fixture with leak: every output carries a share of every other input, so a
// sidechain fed the wrong channel, or a spare input fed anything, changes the output.
TEST_F(LayoutTest, FixtureLayoutsMatchOneRunPerInstance) {
    struct Case {
        const char* config;
        std::vector<int> outputChannels; // on mono, stereo, 5.1
    } cases[] = {
        {"ins=1;outs=1", {1, 2, 6}}, {"ins=1;outs=2", {2, 2, 6}}, {"ins=2;outs=1", {1, 2, 6}},
        {"ins=2;outs=2", {1, 2, 6}}, {"ins=4;outs=2", {1, 2, 6}}, {"ins=64;outs=64", {1, 2, 6}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        expectLayouts(fixturePath(),
                      {std::string("QVFIX=audio=copy;leak=0.25;") + c.config, "QVFIX_LOG="},
                      c.outputChannels);
    }
}

TEST_F(LayoutTest, InstalledLayoutsMatchOneRunPerInstance) {
    struct Case {
        std::string plugin;
        std::vector<int> outputChannels;
    } cases[] = {
        {"/usr/lib/vst/ZamEQ2-vst.so", {1, 2, 6}},
        {"/usr/lib/vst/MaBitcrush-vst.so", {2, 2, 6}},
        {"/usr/lib/vst/ZamComp-vst.so", {1, 2, 6}},
        {"/usr/lib/vst/lsp-plugins/sc-compressor-stereo.so", {1, 2, 6}},
        {"/usr/lib/x86_64-linux-gnu/iem-plugin-suite/vst/libMultiEQ.so", {1, 2, 6}},
    };
    int tested = 0;
    for (const Case& c : cases) {
        if (!pathExists(c.plugin))
            continue;
        tested++;
        expectLayouts(c.plugin, realPluginEnv(), c.outputChannels);
    }
    if (tested == 0)
        GTEST_SKIP() << "none of the plug-ins is installed";
}

TEST_F(LayoutTest, ChannelsAndSidechainOptionsRouteTheFile) {
    // Five channels compressed by a 2-in, 1-out plug-in keyed by the sixth, which passes.
    Sound in = _layoutNoise(5000, 6);
    processkit::writeSound(dir + "/in.wav", in);
    RunResult r = process({"--plugin", fixturePath(), "--channels", "1-5", "--sidechain", "6",
                           "--tail", "0", dir + "/in.wav", dir + "/out.wav"},
                          {"QVFIX=audio=copy;leak=0.5;ins=2;outs=1", "QVFIX_LOG="});
    ASSERT_EQ(r.status, 0) << r.err;
    Sound out = processkit::readSound(dir + "/out.wav");
    ASSERT_EQ(out.channels, 6);
    ASSERT_EQ(out.frames(), in.frames());
    double worst = 0;
    for (long long f = 0; f < in.frames(); ++f)
        for (int c = 0; c < 6; ++c) {
            float expected = c < 5 ? in.at(f, c) + 0.5f * in.at(f, 5) : in.at(f, 5);
            worst = std::max(worst, (double)std::fabs(out.at(f, c) - expected));
        }
    EXPECT_LE(worst, 1e-6);
}

// A channel that passes a plug-in with a delay is delayed with the processed ones, so the
// channels stay in step whether the delay is compensated or kept.
TEST_F(LayoutTest, PassingChannelsKeepInStepWithTheDelay) {
    const long long delay = 300;
    Sound in = _layoutNoise(6000, 2);
    processkit::writeSound(dir + "/in.wav", in);
    struct Case {
        bool compensate;
        const char* config;
    } cases[] = {{true, ""}, {false, ""}, {true, ";delay.late=1"}, {false, ";delay.late=1"}};
    for (const Case& c : cases) {
        const bool compensate = c.compensate;
        SCOPED_TRACE(std::string(compensate ? "compensated" : "kept") + c.config);
        std::vector<std::string> args{"--plugin", fixturePath(), "--channels", "1", "--tail", "0"};
        if (!compensate)
            args.push_back("--no-latency-compensation");
        args.insert(args.end(), {dir + "/in.wav", dir + "/out.wav"});
        RunResult r =
            process(args, {std::string("QVFIX=audio=copy;ins=1;outs=1;delay=300") + c.config,
                           "QVFIX_LOG="});
        ASSERT_EQ(r.status, 0) << r.err;
        Sound out = processkit::readSound(dir + "/out.wav");
        ASSERT_EQ(out.samples.size(), in.samples.size());
        long long shift = compensate ? 0 : delay;
        bool same = true;
        for (long long f = 0; f < in.frames(); ++f)
            for (int c = 0; c < 2; ++c)
                same &= out.at(f, c) == (f < shift ? 0.0f : in.at(f - shift, c));
        EXPECT_TRUE(same);
    }
}

// ZamVerb and the IEM AllRADecoder talk on standard error while they load: reading their
// channel counts must not break the silence of a good quiet run.
TEST_F(LayoutTest, DescribingPluginsThatTalkKeepsAQuietRunQuiet) {
    processkit::writeSound(dir + "/in.wav", _layoutNoise(4000, 2));
    int tested = 0;
    for (const char* plugin :
         {"/usr/lib/vst/ZamVerb-vst.so",
          "/usr/lib/x86_64-linux-gnu/iem-plugin-suite/vst/libAllRADecoder.so"}) {
        if (!pathExists(plugin))
            continue;
        tested++;
        SCOPED_TRACE(plugin);
        RunResult r = process(
            {"--quiet", "--plugin", plugin, "--tail", "0", dir + "/in.wav", dir + "/out.wav"},
            realPluginEnv());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
    }
    if (tested == 0)
        GTEST_SKIP() << "none of the plug-ins is installed";
}

// Kars and Nekobi are synthesizers without audio inputs: given a file they used to silence
// one channel and pass the other. The LSP sampler carries the synth flag but takes audio:
// at its defaults it passes its input.
TEST_F(LayoutTest, InstrumentsAreRefusedBeforeAnyAudioAndSamplersRunAsEffects) {
    processkit::writeSound(dir + "/in.wav", _layoutNoise(4000, 2));
    int tested = 0;
    for (const char* plugin : {"/usr/lib/vst/Kars-vst.so", "/usr/lib/vst/Nekobi-vst.so"}) {
        if (!pathExists(plugin))
            continue;
        tested++;
        SCOPED_TRACE(plugin);
        RunResult r =
            process({"--plugin", plugin, dir + "/in.wav", dir + "/out.wav"}, realPluginEnv());
        EXPECT_EQ(r.status, 9) << r.err;
        EXPECT_NE(r.err.find("is an instrument (no audio inputs)"), std::string::npos) << r.err;
        EXPECT_FALSE(pathExists(dir + "/out.wav"));
        r = process({"--list", plugin}, realPluginEnv());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("Audio: 0 inputs, 1 output; an instrument"), std::string::npos)
            << r.out;
    }
    const std::string sampler = "/usr/lib/vst/lsp-plugins/sampler-stereo.so";
    if (pathExists(sampler)) {
        tested++;
        RunResult r =
            process({"--plugin", sampler, "--tail", "0", dir + "/in.wav", dir + "/out.wav"},
                    realPluginEnv());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(processkit::readSound(dir + "/out.wav").samples,
                  processkit::readSound(dir + "/in.wav").samples);
    }
    if (tested == 0)
        GTEST_SKIP() << "none of the plug-ins is installed";
}

} // namespace
