// quorvst-scan run as a process on folders of fixture copies: what the walk finds, shells
// expanded, crashing and hanging plug-ins marked while the rest are listed, the cache (a
// rescan, a touched file, a new describing program, a corrupt file, two scans at once), the
// check verdicts and the command line; then every installed plug-in.
#include "testkit.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

std::string _scanProgram() {
    return std::string(QUORVST_BINARY_DIR) + "/tools/quorvst-scan";
}

std::string _i386Tree() {
    return std::string(QUORVST_BINARY_DIR) + "/../i386";
}

// A scratch folder with plug-ins to scan and a cache of its own.
struct Scratch {
    std::string root;
    Scratch() {
        char pattern[] = "/tmp/quorvst-scan-test-XXXXXX";
        root = mkdtemp(pattern);
    }
    ~Scratch() { fs::remove_all(root); }
    std::string cacheDir() const { return root + "/cache"; }
    std::string cacheFile() const { return cacheDir() + "/quorvst/scan.json"; }
    // Copies a built fixture to rel (folders made as needed); its full path.
    std::string plugin(const std::string& rel, const std::string& fixture = "fixture.so") const {
        std::string to = root + "/" + rel;
        fs::create_directories(fs::path(to).parent_path());
        fs::copy_file(fixturePath(fixture), to, fs::copy_options::overwrite_existing);
        return to;
    }
};

// Runs quorvst-scan with the fixture configured, the cache in the scratch folder and this
// tree's programs on PATH; no default folder of the machine is looked at.
RunResult _scan(const Scratch& scratch, const std::vector<std::string>& args,
                const std::string& config = "", const FixtureLog* log = nullptr,
                const std::string& path = "", const std::vector<std::string>& more = {}) {
    std::vector<std::string> argv{_scanProgram()};
    argv.insert(argv.end(), args.begin(), args.end());
    const char* inherited = getenv("PATH");
    std::vector<std::string> env{"XDG_CACHE_HOME=" + scratch.cacheDir(),
                                 "HOME=" + scratch.root,
                                 "VST_PATH=",
                                 "LXVST_PATH=",
                                 "QVFIX=" + config,
                                 "PATH=" + (path.empty() ? "" : path + ":") +
                                     std::string(QUORVST_BINARY_DIR) + "/src:" + _i386Tree() +
                                     "/src:" + (inherited ? inherited : "/usr/bin:/bin")};
    if (log)
        env.push_back("QVFIX_LOG=" + log->path);
    env.insert(env.end(), more.begin(), more.end());
    return runCommand(argv, "", env, false, 300000);
}

json _json(const RunResult& r) {
    EXPECT_EQ(r.status, 0) << r.err;
    try {
        return json::parse(r.out);
    } catch (const json::exception& error) {
        ADD_FAILURE() << error.what() << "\n" << r.out;
        return json{{"plugins", json::array()}};
    }
}

// "path" or "path#id" -> status, from the JSON list.
std::map<std::string, std::string> _statuses(const json& list) {
    std::map<std::string, std::string> out;
    for (const json& p : list.at("plugins")) {
        std::string key = p.at("path").get<std::string>();
        if (p.contains("subPluginId"))
            key += "#" + std::to_string(p.at("subPluginId").get<int>());
        out[key] = p.at("status").get<std::string>();
    }
    return out;
}

// How many plug-ins the summary line says were described in this run.
int _described(const RunResult& r) {
    size_t at = r.err.find(" described,");
    size_t start = at == std::string::npos ? at : r.err.find_last_not_of("0123456789", at - 1);
    if (at == std::string::npos || start == std::string::npos || start + 1 == at) {
        ADD_FAILURE() << "no summary: " << r.err;
        return -1;
    }
    return std::stoi(r.err.substr(start + 1, at - start - 1));
}

std::string _real(const std::string& path) {
    return fs::canonical(path).string();
}

void _touch(const std::string& path, int secondsAhead) {
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    struct timespec times[2] = {{st.st_mtim.tv_sec + secondsAhead, 0},
                                {st.st_mtim.tv_sec + secondsAhead, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

} // namespace

// Files and both bundle layouts are found, each once by its real path (a folder linked twice
// and a link back up are walked once); a bundle is never walked into; a shared object without
// entry point and a file that is no ELF are no plug-ins, not failures; other files are ignored.
TEST(ScanFind, WalksFoldersAndBundlesByTheLoadersRules) {
    Scratch s;
    std::string a = s.plugin("vst/a.so");
    std::string b = s.plugin("vst/deep/er/b.so");
    std::string mac = s.plugin("vst/Mac.vst/Contents/MacOS/Mac");
    std::string lin = s.plugin("vst/Lin.vst/Lin.so");
    s.plugin("vst/Lin.vst/inner.so"); // inside a bundle: not a plug-in of its own
    std::string none = s.plugin("vst/core.so", "fixture_noentry.so");
    std::ofstream(s.root + "/vst/script.so") << "GROUP ( libc.so.6 )\n";
    std::ofstream(s.root + "/vst/readme.txt") << "not looked at\n";
    fs::create_directory_symlink(s.root + "/vst/deep", s.root + "/vst/again");
    fs::create_directory_symlink(s.root + "/vst", s.root + "/vst/deep/up");
    fs::create_directory_symlink(s.root + "/vst", s.root + "/lxvst");

    RunResult r = _scan(s, {"--json", s.root + "/vst", s.root + "/lxvst"});
    std::map<std::string, std::string> want{
        {_real(a), "ok"},
        {_real(b), "ok"},
        {_real(s.root + "/vst/Mac.vst"), "ok"},
        {_real(s.root + "/vst/Lin.vst"), "ok"},
        {_real(none), "not-a-plugin"},
        {_real(s.root + "/vst/script.so"), "not-a-plugin"},
    };
    EXPECT_EQ(_statuses(_json(r)), want) << r.out;

    // The same through VST_PATH and LXVST_PATH when no path is given, a missing folder skipped.
    std::vector<std::string> argv{_scanProgram(), "--json"};
    RunResult byEnv = runCommand(
        argv, "",
        {"XDG_CACHE_HOME=" + s.cacheDir(), "VST_PATH=" + s.root + "/nowhere:" + s.root + "/vst",
         "LXVST_PATH=" + s.root + "/lxvst",
         "PATH=" + std::string(QUORVST_BINARY_DIR) + "/src:/usr/bin:/bin"});
    EXPECT_EQ(_statuses(_json(byEnv)), want);
}

// A shell is listed by its sub-plug-ins, each described by its id; its XML holds the shell's
// document and one per sub-plug-in.
TEST(ScanShell, ExpandsSubPluginsById) {
    Scratch s;
    std::string shell = _real(s.plugin("vst/shell.so"));
    s.plugin("vst/plain.so");
    std::string config = "category@shell.so=10;subplugins@shell.so=11:Alpha,22:Beta";
    json list = _json(_scan(s, {"--json", s.root + "/vst"}, config));
    std::map<std::string, std::string> names;
    for (const json& p : list.at("plugins"))
        if (p.at("path") == shell)
            names[std::to_string(p.at("subPluginId").get<int>())] =
                p.at("name").get<std::string>() + " " + std::to_string(p.at("uniqueId").get<int>());
    EXPECT_EQ(names, (std::map<std::string, std::string>{{"11", "Alpha 11"}, {"22", "Beta 22"}}));
    EXPECT_EQ(list.at("plugins").size(), 3u);

    RunResult xml = _scan(s, {"--xml", s.root + "/vst"}, config);
    EXPECT_EQ(xml.status, 0) << xml.err;
    EXPECT_NE(xml.out.find("<Category>shell</Category>"), std::string::npos);
    EXPECT_NE(xml.out.find("<Plugin id=\"22\" status=\"ok\">"), std::string::npos) << xml.out;
    EXPECT_NE(xml.out.find("<EffectName>Beta</EffectName>"), std::string::npos);
    if (system("command -v xmllint >/dev/null") == 0) {
        std::ofstream(s.root + "/list.xml") << xml.out;
        EXPECT_EQ(system(("xmllint --noout " + s.root + "/list.xml").c_str()), 0);
    }
}

// A plug-in that crashes and one that hangs while described are marked and the others listed;
// a rescan keeps them marked without starting them again, --retry describes them again.
TEST(ScanFailures, CrashAndHangAreMarkedAndStayMarkedUntilRetried) {
    Scratch s;
    std::string good = _real(s.plugin("vst/good.so"));
    std::string crash = _real(s.plugin("vst/crash.so"));
    std::string hang = _real(s.plugin("vst/hang.so"));
    std::string shell = _real(s.plugin("vst/shell.so"));
    // effOpen (0) crashes or hangs; the shell's second sub-plug-in crashes alone.
    std::string config = "crash.op@crash.so=0;hang.op@hang.so=0;category@shell.so=10;"
                         "subplugins@shell.so=1:One,2:Two;crash.op@shell.so=45";
    FixtureLog log;
    RunResult r = _scan(s, {"--json", "--timeout", "2", s.root + "/vst"}, config, &log);
    std::map<std::string, std::string> want{{good, "ok"},
                                            {crash, "crashed"},
                                            {hang, "timed-out"},
                                            {shell + "#1", "crashed"},
                                            {shell + "#2", "crashed"}};
    EXPECT_EQ(_statuses(_json(r)), want);
    json list = json::parse(r.out);
    for (const json& p : list.at("plugins")) {
        if (p.at("path") == crash) {
            EXPECT_NE(p.at("reason").get<std::string>().find("signal 11"), std::string::npos);
        }
        if (p.at("path") == hang) {
            EXPECT_NE(p.at("reason").get<std::string>().find("within 2 s"), std::string::npos);
        }
    }

    log.clear();
    RunResult again = _scan(s, {"--json", "--timeout", "2", s.root + "/vst"}, config, &log);
    EXPECT_EQ(_statuses(_json(again)), want);
    EXPECT_EQ(_described(again), 0);
    EXPECT_EQ(log.countStartingWith("entry"), 0);

    // Retried with the fault gone from the crashing file: only the failed ones run again.
    config = "hang.op@hang.so=0;category@shell.so=10;subplugins@shell.so=1:One,2:Two";
    RunResult retried =
        _scan(s, {"--json", "--retry", "--timeout", "2", s.root + "/vst"}, config, &log);
    want[crash] = "ok";
    want[shell + "#1"] = want[shell + "#2"] = "ok";
    EXPECT_EQ(_statuses(_json(retried)), want);
    EXPECT_EQ(_described(retried), 5); // crash, hang, the shell and its two sub-plug-ins
}

// A rescan with nothing changed starts no describing process; a touched file is described
// again alone; a new describing program or another package version describes everything.
TEST(ScanCache, DescribesOnlyWhatChanged) {
    Scratch s;
    std::vector<std::string> files;
    for (const char* name : {"a.so", "b.so", "c.so"})
        files.push_back(s.plugin(std::string("vst/") + name));
    std::string bin = s.root + "/bin";
    fs::create_directories(bin);
    fs::copy_file(std::string(QUORVST_BINARY_DIR) + "/src/quorvst64", bin + "/quorvst64");
    FixtureLog log;
    auto scan = [&] { return _scan(s, {"-q", s.root + "/vst"}, "", &log, bin); };
    auto described = [&] {
        log.clear();
        RunResult r = _scan(s, {s.root + "/vst"}, "", &log, bin);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(log.countStartingWith("entry"), _described(r));
        return _described(r);
    };
    EXPECT_EQ(scan().status, 0);
    EXPECT_EQ(described(), 0);
    _touch(files[1], 10);
    EXPECT_EQ(described(), 1);
    EXPECT_EQ(described(), 0);
    _touch(bin + "/quorvst64", 10);
    EXPECT_EQ(described(), 3);

    std::string text = readFile(s.cacheFile());
    json cache = json::parse(text);
    cache["version"] = "0.0.0-older";
    std::ofstream(s.cacheFile()) << cache.dump();
    EXPECT_EQ(described(), 3);
    EXPECT_EQ(described(), 0);

    // The documents of --xml come from the cache too; one that has gone is made again.
    RunResult xml = _scan(s, {"--xml", s.root + "/vst"}, "", &log, bin);
    EXPECT_EQ(_described(xml), 0);
    EXPECT_EQ(std::count(xml.out.begin(), xml.out.end(), '\n') > 30, true);
    fs::path documents = fs::path(s.cacheFile()).parent_path() / "documents";
    fs::remove(fs::directory_iterator(documents)->path());
    RunResult rebuilt = _scan(s, {"--xml", s.root + "/vst"}, "", &log, bin);
    EXPECT_EQ(_described(rebuilt), 1);
    EXPECT_EQ(rebuilt.out, xml.out);
}

// A cache that is not what the program wrote is rebuilt with a warning, never fatal.
TEST(ScanCache, CorruptCacheIsRebuilt) {
    Scratch s;
    s.plugin("vst/a.so");
    s.plugin("vst/b.so");
    ASSERT_EQ(_scan(s, {"-q", s.root + "/vst"}).status, 0);
    std::string whole = readFile(s.cacheFile());
    const std::vector<std::pair<const char*, std::string>> cases{
        {"garbage", std::string("\x00\xff not json", 12)},
        {"cut in half", whole.substr(0, whole.size() / 2)},
        {"wrong types", R"({"format":1,"version":")" + std::string(QUORVST_PACKAGE_VERSION) +
                            R"(","entries":[{"path":7}]})"},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        std::ofstream(s.cacheFile(), std::ios::binary | std::ios::trunc) << c.second;
        RunResult r = _scan(s, {"--json", s.root + "/vst"});
        EXPECT_EQ(r.status, 0) << c.first << ": " << r.err;
        EXPECT_EQ(_json(r).at("plugins").size(), 2u) << c.first;
        EXPECT_EQ(_described(r), 2) << c.first;
        EXPECT_NE(r.err.find("unreadable"), std::string::npos) << c.first << ": " << r.err;
        EXPECT_EQ(_described(_scan(s, {s.root + "/vst"})), 0) << c.first;
    }
}

// Two scans at once of different folders (each plug-in slow to load) both finish and leave
// one valid cache holding both folders' plug-ins.
TEST(ScanCache, TwoScansAtOnceLeaveAValidCache) {
    Scratch s;
    for (const char* rel : {"one/a.so", "one/b.so", "one/c.so", "two/d.so", "two/e.so", "two/f.so"})
        s.plugin(rel);
    for (int round = 0; round < 3; ++round) {
        fs::remove_all(s.cacheDir());
        RunResult first, second;
        std::thread other([&] {
            first = _scan(s, {"--jobs", "3", s.root + "/one"}, "load.sleepms=200");
        });
        second = _scan(s, {"--jobs", "3", s.root + "/two"}, "load.sleepms=200");
        other.join();
        ASSERT_EQ(first.status, 0) << first.err;
        ASSERT_EQ(second.status, 0) << second.err;
        EXPECT_NO_THROW(json::parse(readFile(s.cacheFile())));
        RunResult both = _scan(s, {s.root + "/one", s.root + "/two"});
        EXPECT_EQ(_described(both), 0) << both.err;
    }
    // No temporary file is left beside the cache.
    for (const auto& item : fs::recursive_directory_iterator(s.cacheDir())) {
        std::string name = item.path().filename().string();
        EXPECT_TRUE(name.find(".json.") == std::string::npos &&
                    name.find(".xml.") == std::string::npos)
            << name;
    }
}

// --check adds the check action's verdict: passed, failed for a plug-in the check refuses,
// an instrument not checked; the verdict is cached with the description.
TEST(ScanCheck, AddsTheCheckVerdict) {
    Scratch s;
    std::string good = _real(s.plugin("vst/good.so"));
    std::string synth = _real(s.plugin("vst/synth.so"));
    std::string refused = _real(s.plugin("vst/refused.so"));
    std::string crash = _real(s.plugin("vst/crash.so"));
    // effMainsChanged (12) comes only in the check's passes.
    std::string config = "flags@synth.so=0x110;flags@refused.so=0;crash.op@crash.so=12";
    FixtureLog log;
    json list = _json(_scan(s, {"--json", "--check", s.root + "/vst"}, config, &log));
    std::map<std::string, std::string> verdicts;
    for (const json& p : list.at("plugins"))
        verdicts[p.at("path")] =
            p.at("type").get<std::string>() + " " + p.at("check").get<std::string>();
    EXPECT_EQ(verdicts, (std::map<std::string, std::string>{{good, "effect ok"},
                                                            {synth, "instrument not-checked"},
                                                            {refused, "effect failed"},
                                                            {crash, "effect crashed"}}));
    log.clear();
    RunResult again = _scan(s, {"--check", s.root + "/vst"}, config, &log);
    EXPECT_EQ(log.countStartingWith("entry"), 0) << again.err;
    EXPECT_NE(again.out.find("not-checked"), std::string::npos);
}

// Bad command lines end with 2 and one line naming the argument; --version and --help end
// with 0.
TEST(ScanOptions, CommandLine) {
    Scratch s;
    const std::vector<std::pair<std::vector<std::string>, std::string>> bad{
        {{"--jobs", "0"}, "--jobs 0"},
        {{"--jobs", "two"}, "--jobs two"},
        {{"--timeout"}, "--timeout: needs a value"},
        {{"--frobnicate"}, "--frobnicate: unknown option"},
        {{"--json", "--xml"}, "--json and --xml"},
        {{s.root + "/missing"}, s.root + "/missing: No such file or directory"},
    };
    for (const auto& c : bad) {
        RunResult r = _scan(s, c.first);
        EXPECT_EQ(r.status, 2) << c.second;
        EXPECT_EQ(r.err.rfind("quorvst-scan: " + c.second, 0), 0u) << r.err;
        EXPECT_EQ(r.out, "");
    }
    RunResult version = _scan(s, {"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "quorvst-scan " + std::string(QUORVST_PACKAGE_VERSION) + "\n");
    RunResult help = _scan(s, {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("usage: quorvst-scan", 0), 0u);
}

// A 32-bit plug-in is described by quorvst32 (under qemu-i386 where needed) beside a 64-bit
// one in the same folder.
TEST(ScanWordSize, BothWordSizesInOneFolder) {
    std::string fixture32 = _i386Tree() + "/fixtures/fixture.so";
    if (access(fixture32.c_str(), F_OK) != 0 ||
        access((_i386Tree() + "/src/quorvst32").c_str(), X_OK) != 0)
        GTEST_SKIP() << "the i386 tree's quorvst32 and fixture are not built";
    Scratch s;
    std::string wide = _real(s.plugin("vst/wide.so"));
    fs::copy_file(fixture32, s.root + "/vst/narrow.so");
    json list = _json(_scan(s, {"--json", s.root + "/vst"}, "name@narrow.so=Narrow"));
    std::map<std::string, std::string> seen;
    for (const json& p : list.at("plugins"))
        seen[p.at("path")] = std::to_string(p.at("bits").get<int>()) + " " +
                             p.at("status").get<std::string>() + " " + p.value("name", "");
    EXPECT_EQ(seen, (std::map<std::string, std::string>{
                        {wide, "64 ok "}, {_real(s.root + "/vst/narrow.so"), "32 ok Narrow"}}));
}

// The fetched i386 copies of real plug-ins: one described under quorvst32, one whose library
// is missing marked with the loader's reason.
TEST(ScanWordSize, RealI386Plugins) {
    std::string root = std::string(QUORVST_SOURCE_DIR) + "/third_party/i386/root";
    std::string eq = root + "/usr/lib/vst/3BandEQ-vst.so", prom = root + "/usr/lib/vst/ProM.vst";
    if (access(eq.c_str(), F_OK) != 0 || access(prom.c_str(), F_OK) != 0 ||
        access((_i386Tree() + "/src/quorvst32").c_str(), X_OK) != 0)
        GTEST_SKIP() << "no i386 plug-in copies (scripts/fetch-i386.sh) or no i386 quorvst32";
    Scratch s;
    json list = _json(_scan(
        s, {"--json", eq, prom}, "", nullptr, "",
        {"ASAN_OPTIONS=detect_leaks=0",
         "LD_LIBRARY_PATH=" + root + "/usr/lib/i386-linux-gnu:" + root + "/lib/i386-linux-gnu"}));
    std::map<std::string, std::string> seen;
    for (const json& p : list.at("plugins"))
        seen[fs::path(p.at("path").get<std::string>()).filename()] =
            std::to_string(p.at("bits").get<int>()) + " " + p.at("status").get<std::string>() +
            " " + p.value("name", p.value("reason", ""));
    EXPECT_EQ(seen["3BandEQ-vst.so"], "32 ok 3 Band EQ");
    EXPECT_NE(seen["ProM.vst"].find("32 failed it cannot be loaded"), std::string::npos)
        << seen["ProM.vst"];
    EXPECT_NE(seen["ProM.vst"].find("libprojectM"), std::string::npos) << seen["ProM.vst"];
}

// Every installed plug-in of the default folders, once each (the IEM folder is linked from
// both), all described but the LSP core library, which is no plug-in; the JSON holds them all,
// the XML is well-formed, and a rescan describes nothing.
TEST(ScanRealPlugins, EveryInstalledPlugin) {
    std::set<std::string> want;
    for (const char* dir : {"/usr/lib/vst", "/usr/lib/lxvst"}) {
        if (!fs::is_directory(dir))
            continue;
        for (auto it = fs::recursive_directory_iterator(
                 dir, fs::directory_options::follow_directory_symlink);
             it != fs::recursive_directory_iterator(); ++it) {
            std::string path = it->path().string();
            if (path.size() > 4 && path.compare(path.size() - 4, 4, ".vst") == 0 &&
                it->is_directory()) {
                want.insert(_real(path));
                it.disable_recursion_pending();
            } else if (it->is_regular_file() && it->path().extension() == ".so") {
                want.insert(_real(path));
            }
        }
    }
    if (want.empty())
        GTEST_SKIP() << "no plug-ins installed";
    Scratch s;
    std::vector<std::string> argv{_scanProgram(), "--json", "--jobs", "2"};
    std::vector<std::string> env{"XDG_CACHE_HOME=" + s.cacheDir(), "HOME=" + s.root,
                                 "VST_PATH=", "LXVST_PATH=",
                                 "PATH=" + std::string(QUORVST_BINARY_DIR) + "/src:/usr/bin:/bin"};
    // The plug-ins' own allocations at exit are not the describing program's leaks.
    for (const std::string& entry : realPluginEnv())
        env.push_back(entry);
    RunResult r = runCommand(argv, "", env, false, 600000);
    json list = _json(r);
    std::set<std::string> paths;
    std::vector<std::string> notOk;
    for (const json& p : list.at("plugins")) {
        std::string path = p.at("path");
        EXPECT_TRUE(paths.insert(path).second) << path << " listed twice";
        if (p.at("status") != "ok")
            notOk.push_back(fs::path(path).filename().string() + " " +
                            p.at("status").get<std::string>());
        else
            EXPECT_FALSE(p.at("name").get<std::string>().empty()) << path;
    }
    EXPECT_EQ(paths, want);
    for (const std::string& item : notOk)
        EXPECT_EQ(item.rfind("lsp-plugins-vst2-", 0) == 0 &&
                      item.find(" not-a-plugin") != std::string::npos,
                  true)
            << item;

    argv[1] = "--xml";
    RunResult xml = runCommand(argv, "", env);
    EXPECT_EQ(_described(xml), 0);
    if (system("command -v xmllint >/dev/null") == 0) {
        std::ofstream(s.root + "/all.xml") << xml.out;
        EXPECT_EQ(system(("xmllint --noout " + s.root + "/all.xml").c_str()), 0);
    }
}
