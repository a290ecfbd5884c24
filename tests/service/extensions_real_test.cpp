// The extension rows on real plug-ins: instruments sound on the frame of their note, an LSP
// plug-in's chunk comes back and restores its settings, a DPF plug-in without chunks
// refuses them, and full names, units and properties come back as the plug-ins write them.
#include "client/client.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

/// A served real plug-in, or a skip when its file is absent.
struct Served {
    QuorvstRemote remote;
    std::string answer;
    bool started = false;

    explicit Served(const std::string& name) {
        std::string path = realPluginDir() + "/" + name;
        struct stat info;
        if (stat(path.c_str(), &info) != 0)
            return;
        started = quorvstRemoteStart(&remote, programArgv({"--fxinstance", path}), realPluginEnv());
    }
    int command(const std::string& text, std::vector<float>* values = nullptr,
                std::string* bytes = nullptr) {
        return quorvstRemoteCommand(&remote, text, &answer, values, bytes);
    }
    int finish() {
        command("exit");
        return quorvstRemoteFinish(&remote);
    }
};

class Instrument : public ::testing::TestWithParam<const char*> {};

} // namespace

// A note-on at frame 100 of a 512-frame block: nothing above -60 dBFS before it, and sound
// within 16 frames after it. Both are mono: a second channel would carry the input back.
TEST_P(Instrument, SoundsOnTheFrameOfItsNote) {
    Served s(GetParam());
    if (!s.started)
        GTEST_SKIP() << GetParam() << " is not installed";
    ASSERT_EQ(1, s.command("ateg 512 48000")) << s.answer;
    ASSERT_EQ(1, s.command("steg")) << s.answer;
    std::vector<float> values;
    ASSERT_EQ(1, s.command("audm 1 512 100:903c7f", &values)) << s.answer;
    ASSERT_EQ(512u, values.size());
    int first = -1;
    for (int k = 0; k < 512 && first < 0; ++k)
        if (fabsf(values[k]) > 0.001f)
            first = k;
    EXPECT_GE(first, 100);
    EXPECT_LE(first, 116);
    // Without events the note still rings in the next block: it is held, not re-sent.
    ASSERT_EQ(1, s.command("audm 1 512", &values)) << s.answer;
    float peak = 0;
    for (float v : values)
        peak = fmaxf(peak, fabsf(v));
    EXPECT_GT(peak, 0.001f);
    EXPECT_EQ(0, s.finish());
}

// A run of four 128-frame blocks in one request: the note at frame 300 of the run lands in
// its third block, 44 frames in, and sounds there and not before.
TEST_P(Instrument, SoundsOnTheFrameOfItsNoteInABlockRun) {
    Served s(GetParam());
    if (!s.started)
        GTEST_SKIP() << GetParam() << " is not installed";
    ASSERT_EQ(1, s.command("ateg 512 48000")) << s.answer;
    ASSERT_EQ(1, s.command("steg")) << s.answer;
    std::vector<float> values;
    ASSERT_EQ(1, s.command("audb 4 1 128 300:903c7f", &values)) << s.answer;
    ASSERT_EQ(512u, values.size());
    int first = -1;
    for (int k = 0; k < 512 && first < 0; ++k)
        if (fabsf(values[k]) > 0.001f)
            first = k;
    EXPECT_GE(first, 300);
    EXPECT_LE(first, 316);
    EXPECT_EQ(0, s.finish());
}

INSTANTIATE_TEST_SUITE_P(Dpf, Instrument, ::testing::Values("Kars-vst.so", "Nekobi-vst.so"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             std::string name = info.param;
                             return name.substr(0, name.find('-'));
                         });

// The LSP plug-ins flag program chunks; their i386 copies do not load from the fetched tree.
TEST(ExtensionsReal, LspChunkRestoresItsSettings) {
    if (QUORVST_BITS == 32)
        GTEST_SKIP() << "the fetched i386 LSP plug-ins give no effect";
    Served s("lsp-plugins/compressor-stereo.so");
    if (!s.started)
        GTEST_SKIP() << "the LSP compressor is not installed";
    std::string saved, again;
    ASSERT_EQ(1, s.command("gchk 1", nullptr, &saved)) << s.answer;
    ASSERT_FALSE(saved.empty());
    ASSERT_EQ(1, s.command("get 1")) << s.answer;
    std::string before = s.answer;
    ASSERT_EQ(1, s.command("set 1 0.9"));
    ASSERT_EQ(1, s.command("get 1"));
    ASSERT_NE(before, s.answer);
    char path[] = "/tmp/quorvst-chunk-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ((ssize_t)saved.size(), write(fd, saved.data(), saved.size()));
    close(fd);
    EXPECT_EQ(1, s.command(std::string("schk 1 ") + path)) << s.answer;
    unlink(path);
    ASSERT_EQ(1, s.command("get 1"));
    EXPECT_EQ(before, s.answer);
    ASSERT_EQ(1, s.command("gchk 1", nullptr, &again));
    EXPECT_TRUE(saved == again) << saved.size() << " bytes, then " << again.size();
    // Its parameters are named by ids; the full name comes only with the properties.
    ASSERT_EQ(1, s.command("pinf 1")) << s.answer;
    EXPECT_EQ(0u, s.answer.find("OK \"g_in\" \"dB\" ")) << s.answer;
    EXPECT_NE(std::string::npos, s.answer.find(" 1 ")) << s.answer;
    EXPECT_NE(std::string::npos, s.answer.find("\"Input gain\"")) << s.answer;
    EXPECT_EQ(0, s.finish());
}

TEST(ExtensionsReal, DpfPluginWithoutChunksRefusesThem) {
    Served s("3BandEQ-vst.so");
    if (!s.started)
        GTEST_SKIP() << "3BandEQ is not installed";
    char path[] = "/tmp/quorvst-chunk-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(16, write(fd, "0123456789abcdef", 16));
    close(fd);
    EXPECT_EQ(0, s.command("gchk 0"));
    EXPECT_EQ(0, s.command("gchk 1"));
    EXPECT_EQ(0, s.command(std::string("schk 1 ") + path));
    unlink(path);
    EXPECT_EQ(1, s.command("npar"));
    EXPECT_EQ("OK 6", s.answer);
    EXPECT_EQ(0, s.finish());
}

// Names and display texts past 8 bytes, as the ZAM plug-ins write them.
TEST(ExtensionsReal, ZamNamesAndDisplaysComeBackWhole) {
    struct Case {
        const char* plugin;
        const char* command;
        const char* start;
    } cases[] = {
        {"ZamComp-vst.so", "pinf 4", "OK \"Threshold\" \"dB\" \"0.000000\" 1 "},
        {"ZamEQ2-vst.so", "pinf 0", "OK \"Boost/Cut 1\" \"dB\" \"0.000000\" 1 "},
        {"ZamEQ2-vst.so", "pinf 2", "OK \"Frequency 1\" \"Hz\" \"500.000000\" 1 "},
    };
    for (const Case& c : cases) {
        Served s(c.plugin);
        if (!s.started)
            continue;
        ASSERT_EQ(1, s.command(c.command)) << c.plugin << ": " << s.answer;
        EXPECT_EQ(0u, s.answer.find(c.start)) << c.plugin << ": " << s.answer;
        EXPECT_EQ(0, s.finish());
    }
}
