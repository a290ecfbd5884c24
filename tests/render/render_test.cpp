// The render library called in this process: several services of one plug-in on routed
// channels, a service that ends mid-run while this process keeps SIGPIPE's default, and the
// services' standard error kept for the caller.
#include "render_kit.h"
#include "testkit.h"

#include "render/render.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <signal.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <mutex>
#include <vector>

namespace {

const int _Rate = 48000;

class RenderTest : public RenderChainTest {
  protected:
    // Renders the interleaved input; the status, the output in out.
    int renderBuffer(const std::vector<float>& in, int channels, std::vector<float>* out) {
        // Stays null if the start fails, and is handed to quorvstRenderFree all the same.
        float* samples = nullptr;
        long long frames = 0;
        int status = quorvstRenderStart(render, _Rate, channels);
        if (status == QUORVST_RENDER_OK)
            status = quorvstRenderBuffer(render, in.data(), (long long)in.size() / channels,
                                         &samples, &frames);
        // Asked after the start because routes can change the width: two channels in may give
        // three out. The vector is filled only on success, so a failed run leaves it as it was.
        int outChannels = quorvstRenderOutputChannels(render);
        if (status == QUORVST_RENDER_OK)
            out->assign(samples, samples + frames * outChannels);
        quorvstRenderFree(samples);
        return status;
    }
};

// Neighbouring samples differ in size and side: even indexes lie at or below 0.1, odd ones at or
// above it. In stereo that separates left from right, so a swap or a shift by one frame shows.
// Index 1 gives 0.1 + 0.5 * 0.919 = 0.5595.
std::vector<float> _ramp(long long frames, int channels) {
    std::vector<float> samples((size_t)(frames * channels));
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = 0.1f + 0.5f * (float)((i * 7919) % 1000) / 1000.0f * ((i & 1) ? 1 : -1);
    return samples;
}

TEST_F(RenderTest, AMonoPluginRunsAsTwoServicesOnRoutedStereoChannels) {
    // Each service doubles its channel; the routes cross the channels over, and a third
    // output channel is left to silence.
    setenv("QVFIX", "audio=copy;gain=2;ins=1;outs=1", 1);
    ASSERT_EQ(quorvstRenderAddPlugin(render, fixturePath().c_str()), QUORVST_RENDER_OK)
        << quorvstRenderError(render);
    // Channels count from 0: the first service hears the right channel and writes output 0, the
    // second hears the left and writes output 1. No route names output 2.
    const int in0[] = {1}, out0[] = {0}, in1[] = {0}, out1[] = {1};
    QuorvstRenderRoute routes[] = {{1, 1, in0, 1, out0}, {1, 1, in1, 1, out1}};
    ASSERT_EQ(quorvstRenderSetRoutes(render, 0, routes, 2, 2, 3), QUORVST_RENDER_OK)
        << quorvstRenderError(render);
    quorvstRenderSetTail(render, 0, 1);
    quorvstRenderSetBlock(render, 1000);
    // With blocks of 1000 this makes 20 full blocks and a last one of 17 frames, so the short end
    // is covered too.
    const long long frames = 20000 + 17;
    std::vector<float> in = _ramp(frames, 2), out;
    ASSERT_EQ(renderBuffer(in, 2, &out), QUORVST_RENDER_OK) << quorvstRenderError(render);
    ASSERT_EQ(quorvstRenderOutputChannels(render), 3);
    ASSERT_EQ(out.size(), (size_t)frames * 3);
    for (long long f = 0; f < frames; ++f) {
        // Exact comparison is right, since doubling a float loses no bits. The check is fatal to
        // stop at the first wrong frame instead of reporting thousands.
        ASSERT_EQ(out[(size_t)f * 3], 2 * in[(size_t)f * 2 + 1]) << "frame " << f;
        ASSERT_EQ(out[(size_t)f * 3 + 1], 2 * in[(size_t)f * 2]) << "frame " << f;
        ASSERT_EQ(out[(size_t)f * 3 + 2], 0.0f) << "frame " << f;
    }
    EXPECT_EQ(quorvstRenderFinish(render), QUORVST_RENDER_OK) << quorvstRenderError(render);
}

TEST_F(RenderTest, LateDelaysOfARoutedStageAreCompensated) {
    // A routed stage behind an identity one: the delays of both add, each compensated.
    setenv("QVFIX", "audio=copy;delay=300;delay.late=1", 1);
    ASSERT_EQ(quorvstRenderAddPlugin(render, fixturePath().c_str()), QUORVST_RENDER_OK);
    ASSERT_EQ(quorvstRenderAddPlugin(render, fixturePath().c_str()), QUORVST_RENDER_OK);
    const int same[] = {0, 1};
    // The second route has inputs but no outputs: its service is fed like the first, yet nothing
    // it returns reaches the stage's output.
    QuorvstRenderRoute route[] = {{2, 2, same, 2, same}, {2, 2, same, 0, nullptr}};
    ASSERT_EQ(quorvstRenderSetRoutes(render, 1, route, 2, 2, 2), QUORVST_RENDER_OK);
    quorvstRenderSetTail(render, 0, 1);
    std::vector<float> in = _ramp(10000, 2), out;
    ASSERT_EQ(renderBuffer(in, 2, &out), QUORVST_RENDER_OK) << quorvstRenderError(render);
    // Stages in a row add, 300 + 300, while the two services side by side in the second stage
    // count once.
    EXPECT_EQ(quorvstRenderDelay(render), 600);
    // Equal in length as well as in value, so the delay is neither left at the front nor cut from
    // the end.
    EXPECT_EQ(out, in);
}

TEST_F(RenderTest, PresetBytesAreCheckedAsAFileIsAndNamedInMessages) {
    ASSERT_EQ(quorvstRenderAddPlugin(render, fixturePath().c_str()), QUORVST_RENDER_OK);
    // The first four bytes are right, but the data stops in the middle of the record type and is
    // shorter than its size field says.
    const unsigned char damaged[] = {'C', 'c', 'n', 'K', 0, 0, 0, 9, 'F', 'x'};
    // Bad contents are a setting error, while a null pointer or a negative size is a usage error.
    // Without a name the message says "given as bytes" instead.
    struct Case {
        const unsigned char* data;
        long long size;
        const char* name;
        int status;
        const char* said;
    } cases[] = {
        {damaged, (long long)sizeof damaged, "mine.fxp", QUORVST_RENDER_SETTING, "mine.fxp"},
        {damaged, (long long)sizeof damaged, nullptr, QUORVST_RENDER_SETTING, "given as bytes"},
        {nullptr, 4, "mine.fxp", QUORVST_RENDER_USAGE, "no preset bytes"},
        {damaged, -1, "mine.fxp", QUORVST_RENDER_USAGE, "no preset bytes"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(quorvstRenderSetPresetData(render, 0, c.data, c.size, c.name), c.status);
        // Read before the second call, so the message belongs to quorvstRenderSetPresetData.
        EXPECT_NE(std::string(quorvstRenderError(render)).find(c.said), std::string::npos)
            << quorvstRenderError(render);
        EXPECT_EQ(quorvstRenderApplyPresetData(render, 0, c.data, c.size, c.name), c.status);
    }
    // The chain has one plug-in, so index 3 is a usage error, and it wins over the damaged bytes.
    EXPECT_EQ(quorvstRenderSetPresetData(render, 3, damaged, 4, "x"), QUORVST_RENDER_USAGE);
}

TEST_F(RenderTest, AServiceEndingMidRunFailsTheRunNotThisProcess) {
    // SIGPIPE keeps its default here: the library must not let a write to the dead service
    // end the caller.
    struct sigaction previous, byDefault = {};
    // The default action for SIGPIPE ends the process, so a signal that got through would kill the
    // test program rather than fail one check.
    byDefault.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &byDefault, &previous);
    setenv("QVFIX", "audio=copy;exit.block=2;stderr.text=fixture says goodbye", 1);
    ASSERT_EQ(quorvstRenderAddPlugin(render, fixturePath().c_str()), QUORVST_RENDER_OK);
    ASSERT_EQ(quorvstRenderAddPlugin(render, fixturePath("fixture_main.so").c_str()),
              QUORVST_RENDER_OK);
    // 200000 frames in blocks of 256 make about 780 blocks, so an exit at block 2 leaves plenty
    // still to be written to the ended service.
    quorvstRenderSetBlock(render, 256);
    std::vector<float> in = _ramp(200000, 2), out;
    int status = renderBuffer(in, 2, &out);
    // Put back before the checks, so the rest of the test program runs with its former handling.
    sigaction(SIGPIPE, &previous, nullptr);
    EXPECT_EQ(status, QUORVST_RENDER_DIED) << quorvstRenderError(render);
    std::string error = quorvstRenderError(render);
    EXPECT_NE(error.find("ended mid-run"), std::string::npos) << error;
    EXPECT_NE(error.find("status 3"), std::string::npos) << error;
    // Either plug-in may be the one reported, so the index is only required to be valid before its
    // log is read.
    int failed = quorvstRenderFailedPlugin(render);
    ASSERT_GE(failed, 0);
    EXPECT_NE(std::string(quorvstRenderLog(render, failed)).find("fixture says goodbye\n"),
              std::string::npos);
}

TEST_F(RenderTest, ChildObserverSeesEveryServiceStartAndEnd) {
    // The library starts the describe action and the service from two threads at once.
    struct Seen {
        // The observer can be called from both threads at once, and both lists grow under this
        // lock.
        std::mutex lock;
        std::vector<int> started, ended;
    } seen;
    // Set before the plug-in is added, so that no start goes unseen. The lambda captures nothing,
    // as the C interface takes a plain function pointer; its state arrives through data.
    quorvstRenderSetChildObserver(
        render,
        [](void* data, int pid, int started) {
            Seen* s = (Seen*)data;
            std::lock_guard<std::mutex> guard(s->lock);
            (started ? s->started : s->ended).push_back(pid);
        },
        &seen);
    setenv("QVFIX", "audio=copy", 1);
    ASSERT_EQ(quorvstRenderAddPlugin(render, fixturePath().c_str()), QUORVST_RENDER_OK);
    std::vector<float> in = _ramp(5000, 1), out;
    ASSERT_EQ(renderBuffer(in, 1, &out), QUORVST_RENDER_OK) << quorvstRenderError(render);
    EXPECT_EQ(out, in);
    // Finishing comes before the lists are read, because the service's end has to be recorded by
    // then and the checks below take no lock.
    EXPECT_EQ(quorvstRenderFinish(render), QUORVST_RENDER_OK);
    // The describe action that gives the channel counts and the service, at the same time.
    EXPECT_EQ(seen.started.size(), 2u);
    // Children may end in another order than they started, so both lists are sorted and compared
    // as sets; a missing or repeated end still shows.
    std::sort(seen.started.begin(), seen.started.end());
    std::sort(seen.ended.begin(), seen.ended.end());
    EXPECT_EQ(seen.ended, seen.started);
    // Reaped: no such child remains.
    EXPECT_LT(waitpid(seen.started[0], nullptr, WNOHANG), 0);
}

} // namespace
