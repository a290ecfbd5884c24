// Test kit: run a built program with arguments, stdin and environment; drive the fixture
// plug-in's configuration and read its call log.
#pragma once

#include "plugin/vst2.h"

#include <string>
#include <vector>

/// Outcome of one program run.
struct RunResult {
    std::string out;       ///< everything written to standard output
    std::string err;       ///< everything written to standard error
    int status = -1;       ///< exit status, or -1 when killed by a signal
    int signal = 0;        ///< terminating signal, or 0
    bool timedOut = false; ///< killed after the time limit
};

/// Runs argv[0] (through the emulator when `emulate`) with input on stdin; env entries
/// "NAME=value" are added to the inherited environment.
RunResult runCommand(const std::vector<std::string>& argv, const std::string& input = "",
                     const std::vector<std::string>& env = {}, bool emulate = false,
                     int timeoutMs = 120000);
/// Runs this build's quorvst program with args.
RunResult runQuorvst(const std::vector<std::string>& args, const std::string& input = "",
                     const std::vector<std::string>& env = {}, int timeoutMs = 120000);

/// Path of a built fixture file (default the VSTPluginMain variant).
std::string fixturePath(const std::string& name = "fixture.so");
/// The program under test with args, behind the emulator in the i386 tree.
std::vector<std::string> programArgv(const std::vector<std::string>& args);

/// A fresh, empty call log file for one test; removed by the destructor.
struct FixtureLog {
    FixtureLog();
    ~FixtureLog();
    FixtureLog(const FixtureLog&) = delete;
    FixtureLog& operator=(const FixtureLog&) = delete;
    std::string path;                       ///< the log file
    std::string text() const;               ///< whole log
    std::vector<std::string> lines() const; ///< log lines without newlines
    void clear() const;                     ///< empties the log
    /// The lines that begin with one of the prefixes, in order, each ended by "\n".
    std::string startingWith(const std::vector<std::string>& prefixes) const;
    /// How many lines begin with prefix.
    int countStartingWith(const std::string& prefix) const;
    /// How many lines are exactly line.
    int count(const std::string& line) const;
};

/// Environment entries for a program run with the fixture configured by config.
std::vector<std::string> fixtureEnv(const std::string& config, const FixtureLog& log);
/// Configures the fixture for in-process loading (sets QVFIX and QVFIX_LOG).
void setFixtureConfig(const std::string& config, const FixtureLog& log);
/// Loads a fixture variant in-process and returns its entry point (null on failure).
VstPluginMainProc loadFixtureEntry(const std::string& name = "fixture.so");

/// Joins lines with "\n" after each, for comparing a whole log at once.
std::string joinLines(const std::vector<std::string>& lines);
/// True when path names anything the file system can report on.
bool pathExists(const std::string& path);
/// Reads a whole file ("" when missing).
std::string readFile(const std::string& path);

/// Root under which this build finds its copies of the Debian VST 2 plug-ins: "" for
/// x86-64 (the installed ones), <source>/third_party/i386/root for i386 (scripts/fetch-i386.sh).
std::string realPluginRoot();
/// The VST 2 folder of this build's real plug-ins: <realPluginRoot()>/usr/lib/vst.
std::string realPluginDir();
/// The files directly in dir whose names end in suffix, as sorted full paths: those that
/// pass keep, or without keep every plug-in (the LSP core library lsp-plugins-vst2-* is none).
std::vector<std::string> realPluginFiles(const std::string& dir, const std::string& suffix = ".so",
                                         bool (*keep)(const std::string& name) = nullptr);
/// The 64-bit Dragonfly reverbs and IEM plug-ins together; empty unless both are installed.
std::vector<std::string> dragonflyAndIemPlugins();
/// Environment entries for running the program on a real plug-in: no leak report (the
/// plug-ins' own allocations are not ours to judge) and, for i386, the fetched libraries.
std::vector<std::string> realPluginEnv();

/// While alive, the allocation at index `failAt` (0 for the next one) of the engines and the
/// effect instance fails; the others succeed. Counts every allocation asked for.
struct FailingAllocation {
    explicit FailingAllocation(int failAt);
    ~FailingAllocation();
    FailingAllocation(const FailingAllocation&) = delete;
    FailingAllocation& operator=(const FailingAllocation&) = delete;
    static int asked; ///< allocations asked for since the construction
};
