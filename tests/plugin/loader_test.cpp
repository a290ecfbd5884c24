// Loading files and bundle directories, the calls an effect receives around an action, and
// the loader's reason line.
#include "testkit.h"

#include <gtest/gtest.h>

#include <elf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>

namespace {

const char* const kCategory = "op=35 index=0 value=0 opt=0\n";
const char* const kOpen = "op=0 index=0 value=0 opt=0\n";
const char* const kClose = "op=1 index=0 value=0 opt=0\n";

// A scratch directory removed with everything in it at the end of a test.
struct ScratchDir {
    ScratchDir() {
        char pattern[] = "/tmp/quorvst-dir-XXXXXX";
        path = mkdtemp(pattern);
    }
    ~ScratchDir() {
        std::string command = "rm -rf '" + path + "'";
        if (system(command.c_str()) != 0)
            perror("rm");
    }
    std::string path;
    // Writes a file (and its folders) below the directory.
    void write(const std::string& name, const std::string& content) const {
        std::string full = path + "/" + name;
        for (size_t slash = full.find('/', path.size() + 1); slash != std::string::npos;
             slash = full.find('/', slash + 1))
            mkdir(full.substr(0, slash).c_str(), 0755);
        std::ofstream(full, std::ios::binary) << content;
    }
};

} // namespace

TEST(Loading, EntryPointsAndBundleLayouts) {
    const struct {
        std::string plugin;
        int status;
    } rows[] = {
        {fixturePath("fixture.so"), 8},
        {fixturePath("fixture_macho.so"), 8},
        {fixturePath("fixture_main.so"), 8},
        {fixturePath("Fixture.vst"), 8},
        {fixturePath("Fixture.vst/"), 8},
        {fixturePath("FixtureLinux.vst"), 8},
        {fixturePath("fixture_noentry.so"), 4},
        {fixturePath("fixture_missinglib.so"), 4},
        {QUORVST_FIXTURE_DIR, 4},
        {"/no/such/plugin.so", 3},
        {"", 3},
    };
    for (const auto& row : rows) {
        FixtureLog log;
        RunResult r = runQuorvst({"-e", "0", row.plugin}, "", fixtureEnv("", log));
        EXPECT_EQ(row.status, r.status) << row.plugin << "\n" << r.err;
        EXPECT_EQ(0, r.signal) << row.plugin;
        EXPECT_EQ(row.status == 8 ? std::string("entry\n") + kCategory + kOpen : "", log.text())
            << row.plugin;
    }
}

TEST(Loading, InfoPlistNamesTheExecutable) {
    ScratchDir dir;
    std::string library = readFile(fixturePath());
    ASSERT_FALSE(library.empty());
    dir.write("Named.vst/Contents/Info.plist",
              "<?xml version=\"1.0\"?>\n<plist><dict>\n"
              "  <key>CFBundleName</key>\n  <string>Named</string>\n"
              "  <key>CFBundleExecutable</key>\n  <string>RealName</string>\n"
              "</dict></plist>\n");
    dir.write("Named.vst/Contents/MacOS/RealName", library);
    // A plist naming something outside the bundle is not followed; the base name is used.
    dir.write("Escape.vst/Contents/Info.plist",
              "<key>CFBundleExecutable</key><string>../../Named.vst/Contents/MacOS/RealName"
              "</string>");
    dir.write("Escape.vst/Contents/MacOS/Escape", library);
    dir.write("Empty.vst/Contents/MacOS/Other", library);
    FixtureLog log;
    EXPECT_EQ(8, runQuorvst({"-e", "0", dir.path + "/Named.vst"}, "", fixtureEnv("", log)).status);
    EXPECT_EQ(8, runQuorvst({"-e", "0", dir.path + "/Escape.vst"}, "", fixtureEnv("", log)).status);
    RunResult empty = runQuorvst({"-T", "288", "-e", "0", dir.path + "/Empty.vst"});
    EXPECT_EQ(4, empty.status);
    EXPECT_EQ("Opening Plugin " + dir.path + "/Empty.vst ... FAIL\nReason: Error loading Plugin\n" +
                  "Loader: bundle has neither " + dir.path +
                  "/Empty.vst/Contents/MacOS/Empty nor " + dir.path + "/Empty.vst/Empty.so\n",
              empty.err);
}

TEST(Loading, PipesAreNeverOpened) {
    // Opening a pipe waits for a writer: a pipe given as the plug-in, or as a bundle's
    // Info.plist, must not hold the program up.
    ScratchDir dir;
    std::string library = readFile(fixturePath());
    ASSERT_FALSE(library.empty());
    dir.write("Piped.vst/Contents/MacOS/Piped", library);
    ASSERT_EQ(0, mkfifo((dir.path + "/Piped.vst/Contents/Info.plist").c_str(), 0600));
    ASSERT_EQ(0, mkfifo((dir.path + "/pipe.so").c_str(), 0600));
    FixtureLog log;
    EXPECT_EQ(
        8, runQuorvst({"-e", "0", dir.path + "/Piped.vst"}, "", fixtureEnv("", log), 30000).status);
    RunResult pipe = runQuorvst({"-T", "288", "-e", "0", dir.path + "/pipe.so"}, "", {}, 30000);
    EXPECT_EQ(4, pipe.status);
    EXPECT_EQ("Opening Plugin " + dir.path + "/pipe.so ... FAIL\nReason: Error loading Plugin\n" +
                  "Loader: " + dir.path + "/pipe.so: neither a file nor a bundle directory\n",
              pipe.err);
}

TEST(Loading, LoaderReasonOnlyUnderItsOwnBit) {
    char textFile[] = "/tmp/quorvst-text-XXXXXX";
    int fd = mkstemp(textFile);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(5, write(fd, "text\n", 5));
    close(fd);
    const struct {
        std::string plugin;
        std::string reason; ///< start of the "Loader: " line
    } rows[] = {
        {fixturePath("fixture_noentry.so"),
         "Loader: no entry point (VSTPluginMain, main_macho, main)\n"},
        {textFile, std::string("Loader: ") + textFile + ": "},
        {fixturePath("fixture_missinglib.so"), "Loader: libquorvst_gone.so: cannot open"},
    };
    for (const auto& row : rows) {
        std::string head =
            "Opening Plugin " + row.plugin + " ... FAIL\nReason: Error loading Plugin\n";
        RunResult both = runQuorvst({"-T", "288", "-e", "0", row.plugin});
        EXPECT_EQ(4, both.status);
        EXPECT_EQ(head + row.reason, both.err.substr(0, head.size() + row.reason.size()));
        EXPECT_EQ('\n', both.err.back());
        EXPECT_EQ(head, runQuorvst({"-T", "32", "-e", "0", row.plugin}).err);
        std::string alone = runQuorvst({"-T", "256", "-e", "0", row.plugin}).err;
        EXPECT_EQ(row.reason, alone.substr(0, row.reason.size()));
    }
    unlink(textFile);
}

TEST(CallOrder, AroundEachAction) {
    const struct {
        std::vector<std::string> args;
        const char* config;
        int status;
        std::string log;
    } rows[] = {
        // A wrong magic or no effect: the plug-in hears nothing after its entry point.
        {{"-e", "0"}, "magic=0", 15, "entry\n"},
        {{"-c"}, "magic=0x50747356", 15, "entry\n"},
        {{"-e", "0"}, "null=1", 5, "entry\n"},
        {{"-e", "0"}, "nodispatcher=1", 5, "entry\n"},
        // Parameters that cannot be set, or cannot be read, make the effect unusable; without
        // parameters, or in a shell, the two calls are never needed.
        {{"-i"}, "params=1;nosetparameter=1", 5, std::string("entry\n") + kCategory},
        {{"-c"}, "params=2;nogetparameter=1", 5, std::string("entry\n") + kCategory},
        {{"-c"},
         "category=10;params=2;nosetparameter=1",
         0,
         std::string("entry\n") + kCategory + kClose},
        {{"-e", "0"},
         "nosetparameter=1;nogetparameter=1",
         8,
         std::string("entry\n") + kCategory + kOpen},
        // A shell is asked its category and closed after a completed action, never opened.
        {{"-c"}, "category=10", 0, std::string("entry\n") + kCategory + kClose},
        {{"-e", "0"}, "category=10", 18, std::string("entry\n") + kCategory},
        {{"-r"}, "category=10", 18, std::string("entry\n") + kCategory},
        // Only the low 32 bits of the category count.
        {{"-e", "0"}, "category=0x10000000a", 18, std::string("entry\n") + kCategory},
        {{"-e", "0"}, "", 8, std::string("entry\n") + kCategory + kOpen},
    };
    for (const auto& row : rows) {
        FixtureLog log;
        std::vector<std::string> args = row.args;
        args.push_back(fixturePath());
        RunResult r = runQuorvst(args, "", fixtureEnv(row.config, log));
        EXPECT_EQ(row.status, r.status) << row.config;
        EXPECT_EQ(row.log, log.text()) << row.config;
    }
}

TEST(CallOrder, NonShellRunIsOpenedFirstAndClosedLast) {
    FixtureLog log;
    RunResult r = runQuorvst({"-r", fixturePath()}, std::string(16, '\0'), fixtureEnv("", log));
    EXPECT_EQ(0, r.status);
    std::vector<std::string> lines = log.lines();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(std::string("entry\n") + kCategory + kOpen,
              joinLines({lines[0], lines[1], lines[2]}));
    EXPECT_EQ(kClose, lines.back() + "\n");
    // Neither opened nor closed twice.
    EXPECT_EQ(1, std::count(lines.begin(), lines.end(), std::string(kOpen, strlen(kOpen) - 1)));
    EXPECT_EQ(1, std::count(lines.begin(), lines.end(), std::string(kClose, strlen(kClose) - 1)));
}

namespace {

// Where the loader's structures of a plug-in file end, read with this build's ELF layout.
struct ElfEnds {
    size_t header = 0;  ///< ELF header
    size_t table = 0;   ///< program header table
    size_t segment = 0; ///< last byte of a loadable segment in the file, plus one
};

template <typename Header, typename Segment> ElfEnds elfEnds(const std::string& bytes) {
    ElfEnds ends;
    Header header;
    memcpy(&header, bytes.data(), sizeof header);
    ends.header = sizeof header;
    ends.table = header.e_phoff + header.e_phnum * sizeof(Segment);
    for (int i = 0; i < header.e_phnum; ++i) {
        Segment segment;
        memcpy(&segment, bytes.data() + header.e_phoff + i * sizeof segment, sizeof segment);
        if (segment.p_type == PT_LOAD)
            ends.segment = std::max<size_t>(ends.segment, segment.p_offset + segment.p_filesz);
    }
    return ends;
}

} // namespace

// A plug-in file cut short is refused before the dynamic loader maps it (which died of SIGBUS
// for any cut between the program headers and the end of the last loadable segment); a file
// that holds every loadable segment whole still loads.
TEST(Loading, TruncatedFilesAreRefused) {
    ScratchDir dir;
    const std::string example =
        std::string(QUORVST_BINARY_DIR) + "/examples/quorvst-example-gain.so";
    for (const std::string& original : {fixturePath(), example}) {
        const std::string bytes = readFile(original);
        ASSERT_GT(bytes.size(), 4096u) << original;
        const ElfEnds ends = QUORVST_BITS == 64 ? elfEnds<Elf64_Ehdr, Elf64_Phdr>(bytes)
                                                : elfEnds<Elf32_Ehdr, Elf32_Phdr>(bytes);
        ASSERT_LT(ends.table, 1000u);
        ASSERT_GT(ends.segment, 4096u);
        const struct {
            size_t cut;
            int status;
            const char* reason; ///< what follows "Loader: <file>: "
        } rows[] = {
            // Too short to be ELF at all: the system loader's own refusal.
            {0, 4, "file too short"},
            {3, 4, "file too short"},
            {4, 4, "ELF header cut short"},
            {ends.header - 1, 4, "ELF header cut short"},
            {ends.header, 4, "program headers end at byte"},
            {ends.table - 1, 4, "program headers end at byte"},
            {ends.table, 4, "loadable segment ends at byte"},
            {1000, 4, "loadable segment ends at byte"},
            {4096, 4, "loadable segment ends at byte"},
            {ends.segment - 1, 4, "loadable segment ends at byte"},
            {ends.segment, 8, ""},
            {bytes.size(), 8, ""},
        };
        for (const auto& row : rows) {
            const std::string file = dir.path + "/cut" + std::to_string(row.cut) + ".so";
            dir.write("cut" + std::to_string(row.cut) + ".so", bytes.substr(0, row.cut));
            FixtureLog log;
            RunResult r = runQuorvst({"-T", "256", "-e", "0", file}, "", fixtureEnv("", log));
            EXPECT_EQ(0, r.signal) << original << " cut at " << row.cut;
            EXPECT_EQ(row.status, r.status) << original << " cut at " << row.cut << "\n" << r.err;
            const std::string line = std::string("Loader: ") + file + ": " + row.reason;
            if (row.status == 4) {
                EXPECT_EQ(line, r.err.substr(0, line.size())) << original;
            }
            if (row.cut >= ends.table && row.status == 4) {
                const std::string size =
                    "past the end of the file (" + std::to_string(row.cut) + " bytes)\n";
                EXPECT_EQ(size, r.err.substr(r.err.size() - std::min(r.err.size(), size.size())));
            }
        }
    }
}

// A plug-in of the other word size is refused by its class, whole or cut, before the loader
// maps any of it.
TEST(Loading, OtherWordSizeIsRefusedByItsClass) {
    ScratchDir dir;
    const char* other = QUORVST_BITS == 64 ? "ELFCLASS32" : "ELFCLASS64";
    std::string flipped = readFile(fixturePath());
    ASSERT_GT(flipped.size(), (size_t)EI_CLASS);
    flipped[EI_CLASS] = QUORVST_BITS == 64 ? ELFCLASS32 : ELFCLASS64;
    // The real plug-in of the other build (the fetched i386 copy, or the installed one).
    const std::string real =
        QUORVST_BITS == 64
            ? std::string(QUORVST_SOURCE_DIR) + "/third_party/i386/root/usr/lib/vst/3BandEQ-vst.so"
            : "/usr/lib/vst/3BandEQ-vst.so";
    const std::string realBytes = readFile(real);
    std::vector<std::pair<std::string, std::string>> files = {
        {"flipped.so", flipped}, {"flippedcut.so", flipped.substr(0, 3000)}};
    if (!realBytes.empty()) {
        files.push_back({"real.so", realBytes});
        files.push_back({"realcut.so", realBytes.substr(0, realBytes.size() / 2)});
    }
    for (const auto& file : files) {
        dir.write(file.first, file.second);
        const std::string path = dir.path + "/" + file.first;
        RunResult r = runQuorvst({"-T", "256", "-e", "0", path}, "", realPluginEnv());
        EXPECT_EQ(4, r.status) << path << "\n" << r.err;
        EXPECT_EQ(0, r.signal) << path;
        EXPECT_EQ("Loader: " + path + ": wrong ELF class: " + other + "\n", r.err);
    }
}
