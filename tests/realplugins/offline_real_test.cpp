// The check and run actions on the Debian VST 2 plug-ins: every plug-in passes the check
// (or is refused as a synthesizer), and real effects return exactly the frames they were
// given, in both formats, bit-identical from one run to the next.
#include "testkit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

// The flags the plug-in reports in its description document, or -1.
long describedFlags(const std::string& plugin) {
    RunResult r = runQuorvst({"-i", plugin}, "", realPluginEnv());
    size_t at = r.out.find("<Flags>");
    return at == std::string::npos ? -1 : strtol(r.out.c_str() + at + 7, nullptr, 10);
}

// Checks every plug-in; returns one paragraph per plug-in that did not pass. A refusal (7)
// is right only for a synthesizer or a plug-in that cannot process replacing.
std::string checkAll(const std::vector<std::string>& plugins) {
    std::string failures;
    for (const std::string& plugin : plugins) {
        RunResult r = runQuorvst({"-c", "-T", "1", plugin}, "", realPluginEnv());
        if (r.status == 0)
            continue;
        if (r.status == 7) {
            long flags = describedFlags(plugin);
            if (flags >= 0 && ((flags & 0x100) || !(flags & 0x10)))
                continue;
        }
        failures += plugin + ": status " + std::to_string(r.status) + " signal " +
                    std::to_string(r.signal) + "\n" + r.err + "\n";
    }
    return failures;
}

} // namespace

TEST(RealCheck, DpfAndZamPlugins) {
    std::vector<std::string> plugins = realPluginFiles(realPluginDir(), "-vst.so");
    if (plugins.empty())
        GTEST_SKIP() << "dpf-plugins-vst is not installed for this build";
    EXPECT_EQ("", checkAll(plugins));
}

TEST(RealCheck, LspPlugins) {
    // The i386 LSP copies cannot find their core library outside the system folders, so
    // they never open (see the handle action's tests); only the 64-bit ones are checked.
    if (QUORVST_BITS != 64)
        GTEST_SKIP() << "the i386 LSP plug-ins do not open from the fetched copies";
    std::vector<std::string> plugins = realPluginFiles(realPluginDir() + "/lsp-plugins");
    if (plugins.empty())
        GTEST_SKIP() << "lsp-plugins-vst is not installed";
    EXPECT_GE(plugins.size(), 100u);
    EXPECT_EQ("", checkAll(plugins));
}

TEST(RealCheck, DragonflyAndIemPlugins) {
    if (QUORVST_BITS != 64)
        GTEST_SKIP() << "only the 64-bit copies are installed";
    std::vector<std::string> plugins = dragonflyAndIemPlugins();
    if (plugins.empty())
        GTEST_SKIP() << "dragonfly-reverb-vst or iem-plugin-suite-vst is not installed";
    EXPECT_EQ("", checkAll(plugins));
}

namespace {

// A stereo tone with a little noise: 2.5 blocks and a trailing half frame.
std::vector<float> stereoTone(int frames) {
    std::vector<float> out(2 * (size_t)frames);
    uint32_t seed = 12345;
    for (int f = 0; f < frames; ++f) {
        seed = seed * 1664525u + 1013904223u;
        float noise = (float)(seed >> 8) / 16777216.0f - 0.5f;
        out[2 * f] = 0.5f * std::sin(0.05f * (float)f) + 0.05f * noise;
        out[2 * f + 1] = 0.4f * std::sin(0.031f * (float)f) - 0.05f * noise;
    }
    return out;
}

std::string encode(const std::vector<float>& samples, int format) {
    if (format == 1)
        return std::string((const char*)samples.data(), samples.size() * sizeof(float));
    std::vector<int16_t> shorts(samples.size());
    for (size_t i = 0; i < samples.size(); ++i)
        shorts[i] = (int16_t)(samples[i] * 32767.0f);
    return std::string((const char*)shorts.data(), shorts.size() * sizeof(int16_t));
}

struct RealEffect {
    std::string file;   // below the plug-in folder
    bool deterministic; // the same input gives the same output
};

// Runs the effect twice on the same input in one format; returns a failure text or "".
std::string runTwice(const std::string& plugin, const RealEffect& effect, int format) {
    const int frames = 2560;
    std::string input = encode(stereoTone(frames), format) + std::string(3, '\x11');
    size_t expected = (size_t)frames * 2 * (format == 1 ? 4 : 2);
    std::string fmt = std::to_string(format);
    RunResult first = runQuorvst({"-f", fmt, plugin}, input, realPluginEnv());
    RunResult second = runQuorvst({"-f", fmt, plugin}, input, realPluginEnv());
    std::string where = plugin + " -f " + fmt + ": ";
    if (first.status != 0 || second.status != 0)
        return where + "status " + std::to_string(first.status) + "/" +
               std::to_string(second.status) + " " + first.err + "\n";
    if (first.out.size() != expected || second.out.size() != expected)
        return where + std::to_string(first.out.size()) + " bytes instead of " +
               std::to_string(expected) + "\n";
    if (format == 1) {
        const float* samples = (const float*)first.out.data();
        for (size_t i = 0; i < expected / 4; ++i)
            if (!std::isfinite(samples[i]))
                return where + "a sample is not finite\n";
    }
    if (effect.deterministic && first.out != second.out)
        return where + "two runs differ\n";
    return "";
}

} // namespace

TEST(RealRun, EffectsReturnEveryFrameInBothFormats) {
    std::vector<RealEffect> effects = {
        {"3BandEQ-vst.so", true},
        {"PingPongPan-vst.so", true},
        {"MVerb-vst.so", true},
        {"CycleShifter-vst.so", true},
    };
    if (QUORVST_BITS == 64) {
        effects.push_back({"ZamEQ2-vst.so", true});
        effects.push_back({"lsp-plugins/para-equalizer-x8-stereo.so", true});
        effects.push_back({"lsp-plugins/compressor-stereo.so", true});
    }
    std::string failures;
    int ran = 0;
    for (const RealEffect& effect : effects) {
        std::string plugin = realPluginDir() + "/" + effect.file;
        if (!pathExists(plugin))
            continue;
        ++ran;
        for (int format : {1, 2})
            failures += runTwice(plugin, effect, format);
    }
    if (ran == 0)
        GTEST_SKIP() << "no real effect is installed for this build";
    EXPECT_GE(ran, 3);
    EXPECT_EQ("", failures);
}
