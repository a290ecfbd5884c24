// A chain reset between inputs gives what a new chain gives, bit for bit: kept services for
// a plug-in that clears its state when switched on, new ones for a plug-in that keeps it,
// for another rate or channel count, and after a run a plug-in crashed.
#include "render_kit.h"
#include "testkit.h"

#include "render/render.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<float> _noise(long long frames, int channels, uint32_t seed, float level = 0.4f) {
    std::vector<float> samples((size_t)(frames * channels));
    for (float& sample : samples) {
        seed = seed * 1664525u + 1013904223u;
        sample = level * ((float)(seed >> 8) / 16777216.0f - 0.5f);
    }
    return samples;
}

struct Input {
    int rate, channels;
    std::vector<float> samples;
};

class ResetTest : public RenderPathTest {
  protected:
    static QuorvstRender* chain() {
        QuorvstRender* render = quorvstRenderNew();
        quorvstRenderSetBlock(render, 256);
        quorvstRenderAddPlugin(render, fixturePath().c_str());
        quorvstRenderSetParameter(render, 0, 0, 0.25f);
        return render;
    }
    // Renders the input through a started chain; the status, the output in out.
    static int render(QuorvstRender* render, const Input& in, std::vector<float>* out) {
        float* samples = nullptr;
        long long frames = 0;
        int status =
            quorvstRenderBuffer(render, in.samples.data(),
                                (long long)in.samples.size() / in.channels, &samples, &frames);
        out->clear();
        if (status == QUORVST_RENDER_OK)
            out->assign(samples, samples + frames * quorvstRenderOutputChannels(render));
        quorvstRenderFree(samples);
        return status;
    }
    // What a chain of its own gives for the input.
    static std::vector<float> fresh(const Input& in) {
        QuorvstRender* r = chain();
        std::vector<float> out;
        EXPECT_EQ(quorvstRenderStart(r, in.rate, in.channels), 0) << quorvstRenderError(r);
        EXPECT_EQ(render(r, in, &out), 0) << quorvstRenderError(r);
        quorvstRenderFinish(r);
        quorvstRenderDelete(r);
        return out;
    }
};

TEST_F(ResetTest, EveryInputAfterAResetIsWhatANewChainGives) {
    struct Case {
        const char* config;
        int faithful; // the probe's verdict
    } cases[] = {
        // Delay line and tail cleared when switched on: the services are kept.
        {"params=2;audio=copy;delay=300;decay=0.9;copy.reset=1", 1},
        // The same state kept across reactivation: a reset would leak the last input's tail.
        {"params=2;audio=copy;delay=300;decay=0.9", 0},
    };
    const std::vector<Input> inputs = {
        {48000, 2, _noise(5000, 2, 1)}, {48000, 2, _noise(3001, 2, 2)},
        {44100, 2, _noise(4000, 2, 3)}, {44100, 1, _noise(2500, 1, 4)},
        {44100, 1, _noise(700, 1, 5)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        setenv("QVFIX", c.config, 1);
        QuorvstRender* r = chain();
        std::vector<float> out;
        for (size_t i = 0; i < inputs.size(); ++i) {
            SCOPED_TRACE("input " + std::to_string(i));
            const Input& in = inputs[i];
            int status = i == 0 ? quorvstRenderStart(r, in.rate, in.channels)
                                : quorvstRenderReset(r, in.rate, in.channels);
            ASSERT_EQ(status, 0) << quorvstRenderError(r);
            ASSERT_EQ(render(r, in, &out), 0) << quorvstRenderError(r);
            std::vector<float> expected = fresh(in);
            ASSERT_EQ(out.size(), expected.size());
            EXPECT_EQ(memcmp(out.data(), expected.data(), out.size() * 4), 0);
        }
        EXPECT_EQ(quorvstRenderResetFaithful(r, 0), c.faithful);
        EXPECT_EQ(quorvstRenderFinish(r), 0);
        quorvstRenderDelete(r);
    }
}

TEST_F(ResetTest, AfterAPluginCrashedTheNextInputGetsNewServices) {
    setenv("QVFIX", "params=2;audio=copy;copy.reset=1;delay=50;crash.peak=0.9", 1);
    const Input quiet{48000, 2, _noise(3000, 2, 1)};
    Input loud = quiet;
    loud.samples[1000] = 0.95f;
    QuorvstRender* r = chain();
    std::vector<float> out;
    ASSERT_EQ(quorvstRenderStart(r, 48000, 2), 0) << quorvstRenderError(r);
    ASSERT_EQ(render(r, quiet, &out), 0);
    ASSERT_EQ(quorvstRenderReset(r, 48000, 2), 0) << quorvstRenderError(r);
    EXPECT_EQ(render(r, loud, &out), QUORVST_RENDER_DIED);
    EXPECT_NE(std::string(quorvstRenderError(r)).find("signal 11"), std::string::npos)
        << quorvstRenderError(r);
    ASSERT_EQ(quorvstRenderReset(r, 48000, 2), 0) << quorvstRenderError(r);
    ASSERT_EQ(render(r, quiet, &out), 0) << quorvstRenderError(r);
    std::vector<float> expected = fresh(quiet);
    ASSERT_EQ(out.size(), expected.size());
    EXPECT_EQ(memcmp(out.data(), expected.data(), out.size() * 4), 0);
    EXPECT_EQ(quorvstRenderFinish(r), 0);
    quorvstRenderDelete(r);
}

TEST_F(ResetTest, ResetBeforeAStartWithARateIsRefused) {
    QuorvstRender* r = chain();
    EXPECT_EQ(quorvstRenderReset(r, 48000, 2), QUORVST_RENDER_USAGE);
    EXPECT_EQ(quorvstRenderReset(nullptr, 48000, 2), QUORVST_RENDER_USAGE);
    quorvstRenderDelete(r);
}

} // namespace
