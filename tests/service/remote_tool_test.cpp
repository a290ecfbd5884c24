// quorvst-remote as a program: how it finds the program and the emulator it starts, and how
// it reports a service it could not start or that a signal ended.
#include "testkit.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace {

// This tree's quorvst-remote with args, behind the emulator in the i386 tree.
RunResult remoteTool(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    std::vector<std::string> argv = {QUORVST_REMOTE_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return runCommand(argv, "", env, true);
}

std::string folderOf(const std::string& path) {
    return path.substr(0, path.rfind('/'));
}

std::string nameOf(const std::string& path) {
    return path.substr(path.rfind('/') + 1);
}

std::string withPath(const std::string& folder) {
    const char* path = getenv("PATH");
    return "PATH=" + folder + ":" + (path ? path : "/usr/bin:/bin");
}

} // namespace

// Bare names are looked up on PATH; what cannot be started is reported before any command
// is sent, with the status a shell gives (127 not found, 126 found but not runnable).
TEST(RemoteTool, StartsWhatAShellWouldAndReportsWhatItCannot) {
    const std::string program = QUORVST_PROGRAM_PATH;
    // The i386 tool hands the program to the emulator; the x64 tool may run one too.
    const std::string emulator = QUORVST_EMULATOR[0] ? QUORVST_EMULATOR : "/usr/bin/env";
    char scratch[] = "/tmp/quorvst-remote-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(scratch));
    const std::string notRunnable = std::string(scratch) + "/quorvst-plain-file";
    std::ofstream(notRunnable) << "not a program\n";
    chmod(notRunnable.c_str(), 0644);
    const std::string notFound = "quorvst-no-such-program";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string path;
        int status;
        std::string out, err;
    } cases[] = {
        {"program by name",
         {"-p", nameOf(program)},
         folderOf(program),
         0,
         "chck -> OK\n",
         "quorvst-remote: service exit status 0\n"},
        {"emulator by name",
         {"-e", nameOf(emulator), "-p", program},
         folderOf(emulator),
         0,
         "chck -> OK\n",
         "quorvst-remote: service exit status 0\n"},
        {"program not found",
         {"-p", notFound},
         scratch,
         127,
         "",
         "quorvst-remote: cannot start " + notFound + ": No such file or directory\n"},
        {"emulator not found",
         {"-e", notFound},
         scratch,
         127,
         "",
         "quorvst-remote: cannot start " + notFound + ": No such file or directory\n"},
        {"program not runnable",
         {"-p", notRunnable},
         scratch,
         126,
         "",
         "quorvst-remote: cannot start " + notRunnable + ": Permission denied\n"},
    };
    FixtureLog log;
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.push_back(fixturePath());
        args.push_back("chck");
        std::vector<std::string> env = fixtureEnv("", log);
        env.push_back(withPath(c.path));
        RunResult r = remoteTool(args, env);
        EXPECT_EQ(c.status, r.status) << c.name;
        EXPECT_EQ(c.out, r.out) << c.name;
        EXPECT_EQ(c.err, r.err) << c.name;
    }
    unlink(notRunnable.c_str());
    rmdir(scratch);
}

// A service that a signal ended: the tool names the signal and ends with 128 + its number.
TEST(RemoteTool, NamesTheSignalThatEndedTheService) {
    FixtureLog log;
    RunResult r = remoteTool({fixturePath(), "ateg 64 44100", "steg", "aud 2 64", "chck"},
                             fixtureEnv("crash.block=1", log));
    EXPECT_EQ(128 + 11, r.status);
    const std::string line = "quorvst-remote: the service was killed by signal 11 "
                             "(Segmentation fault)\n";
    // The emulator of the i386 build adds a line of its own before it.
    ASSERT_GE(r.err.size(), line.size());
    EXPECT_EQ(line, r.err.substr(r.err.size() - line.size())) << r.err;
    EXPECT_EQ(0u, r.out.find("ateg 64 44100 -> OK\nsteg -> OK\naud 2 64 -> ")) << r.out;
}
