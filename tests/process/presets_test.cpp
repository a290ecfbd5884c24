// --save-preset then --preset: real plug-ins render the same output bit for bit from a saved
// preset (an LSP plug-in by its chunk, a DPF plug-in by its values, as program and bank), and
// a preset of another plug-in or a truncated one is refused before anything renders.
#include "process_kit.h"
#include "testkit.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// Gives each test a folder of its own holding in.wav, one second of 48 kHz stereo noise. The base
// class makes the folder before that file is written and removes it with everything in it
// afterwards.
class PresetProcess : public processkit::ProcessFolderTest {
  protected:
    PresetProcess() : ProcessFolderTest("preset") {}
    void SetUp() override {
        ProcessFolderTest::SetUp();
        // A skip or a fatal assertion in the base SetUp returns only from that function. Without
        // this check the code below would run with dir still empty and try to write "/in.wav".
        if (IsSkipped() || HasFatalFailure())
            return;
        // A second of stereo noise.
        SF_INFO info{};
        info.samplerate = 48000;
        info.channels = 2;
        info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
        std::vector<float> samples(96000);
        uint32_t seed = 7;
        // The fixed seed and unsigned wrap-around make the same noise in every run. seed >> 8
        // leaves 24 bits, so the quotient is in [0, 1) and the sample in [-0.5, 0.5).
        for (float& s : samples) {
            seed = seed * 1664525u + 1013904223u;
            s = 0.5f * ((float)(seed >> 8) / (float)(1 << 24) * 2 - 1);
        }
        SNDFILE* file = sf_open(path("in.wav").c_str(), SFM_WRITE, &info);
        ASSERT_NE(file, nullptr);
        // The count is in frames: 48000 frames of 2 channels use up all 96000 floats.
        sf_writef_float(file, samples.data(), 48000);
        sf_close(file);
    }
    std::string path(const std::string& name) const { return file(name); }

    RunResult run(std::vector<std::string> args) {
        // args is a copy, so putting the program in front leaves the caller's list alone.
        args.insert(args.begin(), processkit::processPath());
        // In an AddressSanitizer build this turns off the leak check at exit, whose findings would
        // change the exit status the tests compare.
        return runCommand(args, "", {processkit::pathEnv(), "ASAN_OPTIONS=detect_leaks=0"});
    }
};

// The samples of a sound file, compared as bits: the files' headers carry a time stamp.
std::string samples(const std::string& path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    // A file that cannot be read gives the same empty string as one without frames, so a caller
    // must see that one side is not empty before equal strings mean anything.
    if (!file)
        return "";
    std::vector<float> values((size_t)(info.frames * info.channels));
    sf_readf_float(file, values.data(), info.frames);
    sf_close(file);
    // The length is passed because float data is full of zero bytes, at which a plain C string
    // would end.
    return std::string((const char*)values.data(), values.size() * sizeof(float));
}

bool installed(const std::string& plugin) {
    return access(plugin.c_str(), F_OK) == 0;
}

} // namespace

TEST_F(PresetProcess, SavedPresetsReproduceTheOutputBitForBit) {
    struct Case {
        const char* plugin;
        const char* param; ///< set before saving, so the preset differs from the defaults
        const char* preset;
    } cases[] = {
        {"/usr/lib/vst/lsp-plugins/compressor-stereo.so", "1=0.8", "lsp.fxp"},
        {"/usr/lib/vst/lsp-plugins/compressor-stereo.so", "1=0.8", "lsp.fxb"},
        {"/usr/lib/vst/3BandEQ-vst.so", "0=0.9", "eq.fxp"},
        {"/usr/lib/vst/3BandEQ-vst.so", "0=0.9", "eq.fxb"},
    };
    // Three renders per case: a.wav with the setting while saving, p.wav with the defaults, b.wav
    // from the preset alone. b can equal a only if the preset carried the setting, and a must
    // differ from p or the setting proved nothing.
    for (const Case& c : cases) {
        if (!installed(c.plugin))
            continue;
        RunResult saved = run({"--plugin", c.plugin, "--param", c.param, "--save-preset",
                               path(c.preset), "--tail", "0", path("in.wav"), path("a.wav")});
        ASSERT_EQ(0, saved.status) << c.preset << ": " << saved.err;
        RunResult plain = run({"--plugin", c.plugin, "--tail", "0", path("in.wav"), path("p.wav")});
        RunResult loaded = run({"--plugin", c.plugin, "--preset", path(c.preset), "--tail", "0",
                                path("in.wav"), path("b.wav")});
        ASSERT_EQ(0, loaded.status) << c.preset << ": " << loaded.err;
        std::string a = samples(path("a.wav")), b = samples(path("b.wav"));
        EXPECT_FALSE(a.empty()) << c.preset;
        EXPECT_TRUE(a == b) << c.preset << ": the preset does not reproduce the output";
        EXPECT_FALSE(a == samples(path("p.wav"))) << c.preset << ": the setting changed nothing";
    }
}

TEST_F(PresetProcess, ForeignOrTruncatedPresetsAreRefusedBeforeRendering) {
    const std::string eq = "/usr/lib/vst/3BandEQ-vst.so",
                      other = "/usr/lib/vst/3BandSplitter-vst.so";
    if (!installed(eq) || !installed(other))
        GTEST_SKIP() << "3BandEQ and 3BandSplitter are not installed";
    ASSERT_EQ(0, run({"--plugin", eq, "--save-preset", path("eq.fxp"), "--tail", "0",
                      path("in.wav"), path("a.wav")})
                     .status);
    // The preset was saved by eq and is handed to another plug-in, so the message has to name both
    // the option and the id.
    RunResult foreign =
        run({"--plugin", other, "--preset", path("eq.fxp"), path("in.wav"), path("b.wav")});
    EXPECT_EQ(6, foreign.status) << foreign.err;
    EXPECT_NE(std::string::npos, foreign.err.find("--preset")) << foreign.err;
    EXPECT_NE(std::string::npos, foreign.err.find("id")) << foreign.err;
    std::string whole = readFile(path("eq.fxp"));
    FILE* cut = fopen(path("cut.fxp").c_str(), "wb");
    // Dropping the last 3 bytes leaves the start of the preset as it was, so only its length gives
    // the damage away.
    fwrite(whole.data(), 1, whole.size() - 3, cut);
    fclose(cut);
    RunResult truncated =
        run({"--plugin", eq, "--preset", path("cut.fxp"), path("in.wav"), path("c.wav")});
    EXPECT_EQ(6, truncated.status) << truncated.err;
    // installed() only asks whether a path exists, so it serves here to show that neither refused
    // run left an output.
    EXPECT_FALSE(installed(path("b.wav")) || installed(path("c.wav")));
}
