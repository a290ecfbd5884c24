// The describe action on the Debian VST 2 plug-ins: every document is valid against the
// description schema, and the 32-bit and 64-bit programs write the same document for the same
// plug-in.
// 32-bit directory reads fail on file systems with 64-bit inode numbers without this.
#define _FILE_OFFSET_BITS 64

#include "schema.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace {

// The document without the two lines that name the file and its date.
std::string withoutFileLines(const std::string& document) {
    std::string out;
    size_t start = 0;
    while (start < document.size()) {
        size_t end = document.find('\n', start);
        end = end == std::string::npos ? document.size() : end + 1;
        std::string line = document.substr(start, end - start);
        if (line.rfind("\t<Filename>", 0) != 0 && line.rfind("\t<TimeStamp>", 0) != 0)
            out += line;
        start = end;
    }
    return out;
}

// Describes one plug-in: "" or a note on its failure or bad XML.
std::string describeOne(const std::string& plugin) {
    RunResult r = runQuorvst({"-i", plugin}, "", realPluginEnv());
    if (r.status != 0)
        return plugin + ": status " + std::to_string(r.status) + " signal " +
               std::to_string(r.signal) + "\n" + r.err + "\n";
    std::string complaint = schemaComplaint(r.out);
    if (!complaint.empty())
        return plugin + ": not valid\n" + complaint.substr(0, 2000) + "\n";
    return "";
}

// Describes each plug-in, one per processor at a time (the test runs alone, and one after
// the other left all processors but one idle); returns the notes in the plug-ins' order.
std::string describeAll(const std::vector<std::string>& plugins) {
    std::vector<std::string> notes(plugins.size());
    std::atomic<size_t> next{0};
    auto work = [&] {
        for (size_t i = next++; i < plugins.size(); i = next++)
            notes[i] = describeOne(plugins[i]);
    };
    unsigned workers = std::min(std::max(std::thread::hardware_concurrency(), 1u), 4u);
    std::vector<std::thread> threads;
    for (unsigned k = 1; k < workers; ++k)
        threads.emplace_back(work);
    work();
    for (std::thread& thread : threads)
        thread.join();
    std::string failures;
    for (const std::string& note : notes)
        failures += note;
    return failures;
}

} // namespace

TEST(DescribeRealPlugins, EveryPluginGivesAValidDocument) {
    std::vector<std::string> plugins;
    if (QUORVST_BITS == 64) {
        for (const char* dir : {"/usr/lib/vst", "/usr/lib/vst/lsp-plugins", "/usr/lib/lxvst",
                                "/usr/lib/x86_64-linux-gnu/iem-plugin-suite/vst"}) {
            std::vector<std::string> found = realPluginFiles(dir);
            plugins.insert(plugins.end(), found.begin(), found.end());
        }
    } else {
        // The fetched i386 DPF plug-ins; each run goes through qemu.
        plugins = realPluginFiles(realPluginDir());
    }
    if (plugins.empty())
        GTEST_SKIP() << "no VST 2 plug-ins installed for this build";
    if (readFile("/usr/bin/xmllint").empty())
        GTEST_SKIP() << "xmllint (libxml2-utils) is not installed";
    EXPECT_GE(plugins.size(), QUORVST_BITS == 64 ? 180u : 14u);
    EXPECT_EQ("", describeAll(plugins));
}

// The reference documents were written by quorvst64; quorvst32 must agree with them, so
// both programs agree with each other apart from the file name and its date.
TEST(DescribeRealPlugins, BothBuildsWriteTheSameDpfDocuments) {
    const std::string goldenDir = std::string(QUORVST_SOURCE_DIR) + "/tests/describe/golden";
    const std::string vstDir = realPluginDir();
    DIR* d = opendir(goldenDir.c_str());
    ASSERT_NE(nullptr, d);
    std::vector<std::string> names;
    while (struct dirent* entry = readdir(d)) {
        std::string name = entry->d_name;
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".xml") == 0)
            names.push_back(name.substr(0, name.size() - 4));
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    int compared = 0;
    for (const std::string& name : names) {
        std::string plugin = vstDir + "/" + name + ".so";
        if (readFile(plugin).empty())
            continue;
        RunResult r = runQuorvst({"-i", plugin}, "", realPluginEnv());
        ASSERT_EQ(0, r.status) << plugin << "\n" << r.err;
        EXPECT_EQ(readFile(goldenDir + "/" + name + ".xml"), withoutFileLines(r.out)) << plugin;
        ++compared;
    }
    if (compared == 0)
        GTEST_SKIP() << "dpf-plugins-vst is not installed for this build";
}
