// --param by full name and in the plug-in's units on real plug-ins: the value each ends
// with shows the text asked for, and the output is the one the same normalised values give.
#include "process_kit.h"
#include "testkit.h"

#include "render/render.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

class UnitsProcess : public processkit::ProcessFolderTest {
  protected:
    UnitsProcess() : ProcessFolderTest("units") {}
    void SetUp() override {
        ProcessFolderTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        const char* path = getenv("PATH");
        oldPath = path ? path : "/usr/bin:/bin";
        setenv("PATH", processkit::pathEnv().substr(5).c_str(), 1);
        // The library starts the services from this process: LSP's own leaks at exit must not
        // turn a sanitizer build's description into a failure.
        const char* asan = getenv("ASAN_OPTIONS");
        oldAsan = asan ? asan : "";
        setenv("ASAN_OPTIONS", (oldAsan + ":detect_leaks=0").c_str(), 1);
        // Half a second of mono noise, loud enough to reach a compressor's threshold.
        processkit::Sound in;
        in.channels = 1;
        uint32_t seed = 11;
        for (int i = 0; i < 24000; ++i) {
            seed = seed * 1664525u + 1013904223u;
            in.samples.push_back(0.8f * ((float)(seed >> 8) / (float)(1 << 24) * 2 - 1));
        }
        processkit::writeSound(file("in.wav"), in);
    }
    void TearDown() override {
        if (!oldPath.empty())
            setenv("PATH", oldPath.c_str(), 1);
        if (oldAsan.empty())
            unsetenv("ASAN_OPTIONS");
        else
            setenv("ASAN_OPTIONS", oldAsan.c_str(), 1);
        ProcessFolderTest::TearDown();
    }
    RunResult run(std::vector<std::string> args) {
        args.insert(args.begin(), processkit::processPath());
        return runCommand(args, "", {processkit::pathEnv(), "ASAN_OPTIONS=detect_leaks=0"});
    }

    std::string oldPath;
    std::string oldAsan;
};

std::string _samples(const std::string& path) {
    processkit::Sound sound = processkit::readSound(path);
    return std::string((const char*)sound.samples.data(), sound.samples.size() * sizeof(float));
}

struct Setting {
    const char* name;  ///< full name or property label
    const char* text;  ///< in units
    const char* shown; ///< the display text the plug-in ends with
};

TEST_F(UnitsProcess, RealPluginsTakeFullNamesAndValuesInTheirUnits) {
    struct Case {
        const char* plugin;
        std::vector<Setting> settings;
    } cases[] = {
        {"/usr/lib/vst/ZamComp-vst.so",
         {{"Threshold", "-24dB", "-24.000000"},
          {"ratio", "6", "6.000000"},
          {"Attack", "25 ms", "25.000000"}}},
        {"/usr/lib/vst/ZamEQ2-vst.so",
         {{"Boost/Cut 1", "+3dB", "3.000000"},
          {"Frequency 1", "1200Hz", "1200.000000"},
          {"Bandwidth 1", "2.5", "2.500000"}}},
        // LSP's full names are short identifiers; the property labels are what it shows.
        {"/usr/lib/vst/lsp-plugins/compressor-mono.so",
         {{"Input gain", "+3dB", "3.00"},
          {"Attack time", "35ms", "35.0"},
          {"Sidechain mode", "peak", "Peak"},
          {"Sidechain type", "Feed-back", "Feed-ba"}, // its texts are cut at 7 characters
          {"cr", "2.5", "2.50"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.plugin);
        if (access(c.plugin, F_OK) != 0)
            continue;
        // The library finds each value; the plug-in then shows the text asked for.
        std::unique_ptr<QuorvstRender, void (*)(QuorvstRender*)> owner(quorvstRenderNew(),
                                                                       quorvstRenderDelete);
        QuorvstRender* render = owner.get();
        ASSERT_EQ(quorvstRenderAddPlugin(render, c.plugin), QUORVST_RENDER_OK);
        for (const Setting& setting : c.settings)
            ASSERT_EQ(quorvstRenderSetParameterTextByName(render, 0, setting.name, setting.text),
                      QUORVST_RENDER_OK);
        ASSERT_EQ(quorvstRenderStart(render, 48000, 1), QUORVST_RENDER_OK)
            << quorvstRenderError(render);
        std::vector<std::string> byUnits, byValues;
        for (const Setting& setting : c.settings) {
            int index = quorvstRenderFindParameter(render, 0, setting.name);
            ASSERT_GE(index, 0) << quorvstRenderError(render);
            EXPECT_STREQ(quorvstRenderParameterDisplay(render, 0, index), setting.shown)
                << setting.name;
            char value[64];
            snprintf(value, sizeof value, "%d=%.9g", index,
                     quorvstRenderParameterValue(render, 0, index));
            byUnits.insert(byUnits.end(),
                           {"--param", std::string(setting.name) + "=" + setting.text});
            byValues.insert(byValues.end(), {"--param", value});
        }
        quorvstRenderFinish(render);
        owner.reset();

        // quorvst-process by name and units renders what the normalised values render.
        std::vector<std::string> common = {"-q", "--plugin", c.plugin};
        std::vector<std::string> a = common, b = common;
        a.insert(a.end(), byUnits.begin(), byUnits.end());
        b.insert(b.end(), byValues.begin(), byValues.end());
        a.insert(a.end(), {"--tail", "0", file("in.wav"), file("units.wav")});
        b.insert(b.end(), {"--tail", "0", file("in.wav"), file("values.wav")});
        RunResult ra = run(a), rb = run(b);
        ASSERT_EQ(ra.status, 0) << ra.err;
        ASSERT_EQ(rb.status, 0) << rb.err;
        EXPECT_EQ(_samples(file("units.wav")), _samples(file("values.wav")));
        EXPECT_NE(_samples(file("units.wav")), _samples(file("in.wav")));
    }
}

TEST_F(UnitsProcess, ListGivesARealPluginsFullNamesUnitsAndPropertyLabels) {
    const char* plugin = "/usr/lib/vst/lsp-plugins/compressor-mono.so";
    if (access(plugin, F_OK) != 0)
        GTEST_SKIP() << plugin << " is not installed";
    RunResult r = run({"--list", plugin});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* line :
         {"Plug-in: Compressor Mono by LSP VST, an effect\nAudio: 1 input, 1 output\n",
          "     1  g_in                     0.571582   0.00             dB  (label \"Input "
          "gain\")\n",
          "    18  rrl                      0          -inf             dB  (label \"Release "
          "threshold\")\n"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
}

} // namespace
