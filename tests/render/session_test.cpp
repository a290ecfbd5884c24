// The render library's calls for a caller that keeps a plug-in open between runs: the plug-in
// id, identity from the description document, settings applied between runs, runs that
// continue the stream, and a cancel from another thread.
#include "render_kit.h"
#include "testkit.h"

#include "render/render.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// The tests configure the fixture plug-in through QVFIX, add it to the chain and start it. Those
// that process audio then call run(), which feeds a vector through the library's pull and push
// callbacks and collects the result in memory. The chain stays started from one run() to the next,
// so applied settings and plug-in state can carry over. All buffers are mono, so frames and
// samples are the same count here.
const int _SessionRate = 48000;

// The input is borrowed and must outlive the run; read is the position of the next frame to hand
// out.
struct Memory {
    const float* input;
    long long frames, read = 0;
    std::vector<float> output;
};

// Clamped to what is left: with 3000 frames asked for 256 at a time, eleven full reads are
// followed by one of 184, then by 0.
long _read(void* data, float* samples, long frames) {
    Memory* m = (Memory*)data;
    long n = (long)std::min<long long>(frames, m->frames - m->read);
    memcpy(samples, m->input + m->read, sizeof(float) * (size_t)n);
    m->read += n;
    return n;
}

int _write(void* data, const float* samples, long frames) {
    Memory* m = (Memory*)data;
    m->output.insert(m->output.end(), samples, samples + frames);
    return 0;
}

class SessionTest : public RenderChainTest {
  protected:
    // The environment outlives a test, so without this later plug-ins in the process would inherit
    // this test's log path.
    void TearDown() override {
        unsetenv("QVFIX_LOG");
        RenderChainTest::TearDown();
    }
    // One mono run of the input through the started chain; the status, the output in out.
    int run(const std::vector<float>& in, std::vector<float>* out) {
        Memory memory{in.data(), (long long)in.size(), 0, {}};
        int status = quorvstRenderRun(render, _read, &memory, _write, &memory);
        *out = memory.output;
        // The output is handed over whatever the status, so after a failure out holds what was
        // written until then.
        return status;
    }
};

TEST_F(SessionTest, IdentityAndPluginIdReachTheServices) {
    FixtureLog log;
    setenv("QVFIX", "name=Twin%20Box;vendor=Makers;ins=3;outs=1;call.open=2", 1);
    setenv("QVFIX_LOG", log.path.c_str(), 1);
    ASSERT_EQ(quorvstRenderAddPlugin(render, fixturePath().c_str()), QUORVST_RENDER_OK);
    // Set before the first question about the plug-in, because the description must already be
    // made with this id for both log lines to show 4242.
    ASSERT_EQ(quorvstRenderSetPluginId(render, 0, 4242), QUORVST_RENDER_OK);
    EXPECT_STREQ(quorvstRenderPluginName(render, 0), "Twin Box");
    EXPECT_STREQ(quorvstRenderPluginVendor(render, 0), "Makers");
    EXPECT_EQ(quorvstRenderPluginInputs(render, 0), 3);
    EXPECT_EQ(quorvstRenderPluginOutputs(render, 0), 1);
    EXPECT_EQ(quorvstRenderPluginIsInstrument(render, 0), 0);
    ASSERT_EQ(quorvstRenderStart(render, 0, 0), QUORVST_RENDER_OK);
    EXPECT_EQ(quorvstRenderParameterCount(render, 0), 0); // the service has loaded it
    // Once for the description, once for the service.
    EXPECT_EQ(log.count("host op=2 index=0 value=0 -> 4242"), 2) << log.text();
    EXPECT_EQ(quorvstRenderSetPluginId(render, 0, 1), QUORVST_RENDER_USAGE);
    // Only plug-in 0 exists; a text query out of range gives an empty string, a number query -1.
    EXPECT_STREQ(quorvstRenderPluginName(render, 5), "");
    EXPECT_EQ(quorvstRenderPluginInputs(render, 5), -1);
}

TEST_F(SessionTest, SettingsAppliedBetweenRunsAndRunsThatContinueTheStream) {
    // Output = 2 x input + parameter 0 + 0.001 (the default audio): a value set between runs shows.
    setenv("QVFIX", "params=2;progs=2;ins=1;outs=1", 1);
    ASSERT_EQ(quorvstRenderAddPlugin(render, fixturePath().c_str()), QUORVST_RENDER_OK);
    ASSERT_EQ(quorvstRenderSetTail(render, 0, 1), QUORVST_RENDER_OK);
    ASSERT_EQ(quorvstRenderStart(render, _SessionRate, 1), QUORVST_RENDER_OK)
        << quorvstRenderError(render);
    // Silence leaves only the parameter and the offset: 2 x 0 + 0.25 + 0.001 = 0.251, from the
    // very first frame.
    std::vector<float> in(3000, 0.0f), out;
    ASSERT_EQ(quorvstRenderApplyParameter(render, 0, 0, 0.25f), QUORVST_RENDER_OK);
    ASSERT_EQ(run(in, &out), QUORVST_RENDER_OK) << quorvstRenderError(render);
    ASSERT_EQ(out.size(), in.size());
    EXPECT_FLOAT_EQ(out[0], 0.25f + 0.001f);
    ASSERT_EQ(quorvstRenderApplyParameter(render, 0, 0, 0.5f), QUORVST_RENDER_OK);
    // A program may bring its own parameter values, so parameter 0 is applied again before the
    // run.
    ASSERT_EQ(quorvstRenderApplyProgram(render, 0, 1), QUORVST_RENDER_OK);
    EXPECT_EQ(quorvstRenderCurrentProgram(render, 0), 1);
    EXPECT_EQ(quorvstRenderApplyText(render, 0, 1, "7"), QUORVST_RENDER_OK);
    ASSERT_EQ(quorvstRenderApplyParameter(render, 0, 0, 0.5f), QUORVST_RENDER_OK);
    ASSERT_EQ(run(in, &out), QUORVST_RENDER_OK) << quorvstRenderError(render);
    EXPECT_FLOAT_EQ(out[2999], 0.5f + 0.001f);
    // A value above 1 or an unknown plug-in is a usage error, while a parameter index beyond the
    // plug-in's two is a setting error.
    EXPECT_EQ(quorvstRenderApplyParameter(render, 0, 0, 1.5f), QUORVST_RENDER_USAGE);
    EXPECT_EQ(quorvstRenderApplyParameter(render, 0, 9, 0.5f), QUORVST_RENDER_SETTING);
    EXPECT_EQ(quorvstRenderApplyProgram(render, 3, 0), QUORVST_RENDER_USAGE);
}

TEST_F(SessionTest, ASecondRunGoesOnFromTheStateTheFirstLeft) {
    // A tail that falls by half per frame: the second run begins with the first one's end.
    setenv("QVFIX", "audio=copy;decay=0.5;ins=1;outs=1", 1);
    ASSERT_EQ(quorvstRenderAddPlugin(render, fixturePath().c_str()), QUORVST_RENDER_OK);
    ASSERT_EQ(quorvstRenderSetTail(render, 0, 1), QUORVST_RENDER_OK);
    ASSERT_EQ(quorvstRenderStart(render, _SessionRate, 1), QUORVST_RENDER_OK);
    std::vector<float> first(100, 0.0f), second(100, 0.0f), out;
    // The impulse sits in the last frame, so its whole decay falls into the second run.
    first.back() = 1.0f;
    ASSERT_EQ(run(first, &out), QUORVST_RENDER_OK);
    EXPECT_EQ(out.back(), 1.0f);
    ASSERT_EQ(run(second, &out), QUORVST_RENDER_OK);
    ASSERT_EQ(out.size(), 100u);
    // 1.0 x 0.5, then x 0.5 again; a plug-in restarted between runs would give silence. These
    // values are exact in binary, so plain equality holds.
    EXPECT_EQ(out[0], 0.5f);
    EXPECT_EQ(out[1], 0.25f);
}

TEST_F(SessionTest, CancelFromAnotherThreadEndsAHangingRun) {
    setenv("QVFIX", "audio=copy;hang.block=2;ins=1;outs=1", 1);
    ASSERT_EQ(quorvstRenderAddPlugin(render, fixturePath().c_str()), QUORVST_RENDER_OK);
    // Long enough that the cancel, not the time limit, ends the run.
    ASSERT_EQ(quorvstRenderSetTimeout(render, 600), QUORVST_RENDER_OK);
    ASSERT_EQ(quorvstRenderSetBlock(render, 256), QUORVST_RENDER_OK);
    ASSERT_EQ(quorvstRenderStart(render, _SessionRate, 1), QUORVST_RENDER_OK);
    std::thread canceller([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        quorvstRenderCancel(render);
    });
    std::vector<float> in(48000, 0.1f), out;
    auto start = std::chrono::steady_clock::now();
    // EXPECT rather than ASSERT, so a failure still reaches the join; destroying a joinable thread
    // would terminate the program.
    EXPECT_EQ(run(in, &out), QUORVST_RENDER_DIED);
    canceller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    // Signal 9 is SIGKILL, which ends a process even when it is stuck in a block.
    EXPECT_NE(std::string(quorvstRenderError(render)).find("signal 9"), std::string::npos)
        << quorvstRenderError(render);
}

} // namespace
