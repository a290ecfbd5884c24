// The handle action (-e) on every VST 2 plug-in of the Debian packages: each loads and
// opens (8, or 18 for a shell), and one that cannot load ends with a clean 4.
#include "testkit.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <cstring>

namespace {

bool endsVst(const std::string& name) {
    return name.size() > 7 && name.compare(name.size() - 7, 7, "-vst.so") == 0;
}

bool startsZam(const std::string& name) {
    return endsVst(name) && (name.rfind("Zam", 0) == 0 || name.rfind("ZaM", 0) == 0);
}

bool dpfOnly(const std::string& name) {
    return endsVst(name) && !startsZam(name);
}

// Runs -e on each plug-in; returns one line per plug-in whose status is not allowed.
std::string handleAll(const std::vector<std::string>& plugins, std::vector<int> allowed) {
    std::string failures;
    for (const std::string& plugin : plugins) {
        RunResult r = runQuorvst({"-T", "288", "-e", "0", plugin}, "", realPluginEnv());
        if (std::find(allowed.begin(), allowed.end(), r.status) == allowed.end())
            failures += plugin + ": status " + std::to_string(r.status) + " signal " +
                        std::to_string(r.signal) + "\n" + r.err + "\n";
    }
    return failures;
}

} // namespace

TEST(RealPlugins, DpfPlugins) {
    std::vector<std::string> plugins = realPluginFiles(realPluginDir(), ".so", dpfOnly);
    if (plugins.empty())
        GTEST_SKIP() << "dpf-plugins-vst is not installed for this build";
    EXPECT_GE(plugins.size(), 14u);
    EXPECT_EQ("", handleAll(plugins, {8, 18}));
}

TEST(RealPlugins, DpfBundleDirectory) {
    // ProM ships as the Linux bundle layout ProM.vst/ProM.so. It links projectM, which the
    // i386 copies do not provide: there the load must fail cleanly with 4.
    std::string bundle = realPluginDir() + "/ProM.vst";
    if (!pathExists(bundle))
        GTEST_SKIP() << bundle << " is absent";
    bool haveProjectM = QUORVST_BITS == 64;
    RunResult r = runQuorvst({"-T", "288", "-e", "0", bundle}, "", realPluginEnv());
    EXPECT_EQ(haveProjectM ? 8 : 4, r.status) << r.err;
    EXPECT_EQ(0, r.signal);
    if (!haveProjectM) {
        EXPECT_NE(std::string::npos, r.err.find("Loader: libprojectM")) << r.err;
    }
}

TEST(RealPlugins, LspPlugins) {
    std::vector<std::string> plugins = realPluginFiles(realPluginDir() + "/lsp-plugins");
    if (plugins.empty())
        GTEST_SKIP() << "lsp-plugins-vst is not installed for this build";
    if (QUORVST_BITS == 64) {
        EXPECT_GE(plugins.size(), 100u);
        EXPECT_EQ("", handleAll(plugins, {8, 18}));
        return;
    }
    // The i386 LSP plug-ins look for their core library in the system folders only, so from
    // the fetched copies their entry point gives no effect (5). A few suffice to show that
    // this ends cleanly; qemu makes each run slow.
    plugins.resize(std::min<size_t>(plugins.size(), 4));
    EXPECT_EQ("", handleAll(plugins, {5, 8}));
}

TEST(RealPlugins, LspCoreLibraryHasNoEntryPoint) {
    std::vector<std::string> core =
        realPluginFiles(realPluginDir() + "/lsp-plugins", ".so",
                        [](const std::string& n) { return n.rfind("lsp-plugins-vst2-", 0) == 0; });
    if (core.empty())
        GTEST_SKIP() << "lsp-plugins-vst is not installed for this build";
    EXPECT_EQ("", handleAll(core, {4}));
}

TEST(RealPlugins, ZamPlugins) {
    if (QUORVST_BITS != 64)
        GTEST_SKIP() << "only the 64-bit copies are tested";
    std::vector<std::string> plugins = realPluginFiles("/usr/lib/vst", ".so", startsZam);
    if (plugins.empty())
        GTEST_SKIP() << "zam-plugins is not installed";
    EXPECT_EQ("", handleAll(plugins, {8, 18}));
}

TEST(RealPlugins, DragonflyAndIem) {
    if (QUORVST_BITS != 64)
        GTEST_SKIP() << "only the 64-bit copies are tested";
    std::vector<std::string> plugins = dragonflyAndIemPlugins();
    if (plugins.empty())
        GTEST_SKIP() << "dragonfly-reverb-vst or iem-plugin-suite-vst is not installed";
    EXPECT_EQ("", handleAll(plugins, {8, 18}));
}

TEST(RealPlugins, OtherWordSizeFailsCleanly) {
    // A plug-in built for the other architecture is no module for this program: 4.
    std::string other = QUORVST_BITS == 64 ? std::string(QUORVST_SOURCE_DIR) +
                                                 "/third_party/i386/root/usr/lib/vst/3BandEQ-vst.so"
                                           : "/usr/lib/vst/3BandEQ-vst.so";
    if (!pathExists(other))
        GTEST_SKIP() << other << " is absent";
    RunResult r = runQuorvst({"-T", "288", "-e", "0", other}, "", realPluginEnv());
    EXPECT_EQ(4, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("Loader: ")) << r.err;
}

TEST(RealPlugins, ExamplePluginLoadsTraced) {
    std::string example = std::string(QUORVST_BINARY_DIR) + "/examples/quorvst-example-gain.so";
    if (!pathExists(example))
        GTEST_SKIP() << example << " is absent";
    RunResult r = runQuorvst({"-T", "32", "-e", "0", example});
    EXPECT_EQ(8, r.status);
    EXPECT_EQ("Opening Plugin " + example + " ... OK\nCreating Effect Instance ... OK\n", r.err);
}

TEST(RealPlugins, ExamplePluginAnswersItsHost) {
    std::string example = std::string(QUORVST_BINARY_DIR) + "/examples/quorvst-example-gain.so";
    if (!pathExists(example))
        GTEST_SKIP() << example << " is absent";
    void* library = dlopen(example.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, library) << dlerror();
    auto entry = (VstPluginMainProc)dlsym(library, "VSTPluginMain");
    ASSERT_NE(nullptr, entry);
    EXPECT_NE(nullptr, dlsym(library, "main"));
    AEffect* effect =
        entry([](AEffect*, int32_t, int32_t, VstIntPtr, void*, float) { return (VstIntPtr)0; });
    ASSERT_NE(nullptr, effect);
    EXPECT_EQ(kEffectMagic, effect->magic);
    EXPECT_EQ(1.0f, effect->ioRatio);
    auto call = [effect](int32_t opcode, int32_t index, VstIntPtr value, void* ptr) {
        return effect->dispatcher(effect, opcode, index, value, ptr, 0.0f);
    };
    call(effOpen, 0, 0, nullptr);
    // Without a text, effString2Parameter asks whether the parameter takes texts.
    EXPECT_EQ(1, call(effString2Parameter, 0, 0, nullptr));
    EXPECT_EQ(1, call(effString2Parameter, 1, 0, nullptr));
    EXPECT_EQ(0, call(effString2Parameter, 2, 0, nullptr));
    char text[256] = "Mono";
    EXPECT_EQ(1, call(effString2Parameter, 1, 0, text));
    memset(text, 0, sizeof text);
    call(effGetParamDisplay, 1, 0, text);
    EXPECT_STREQ("Mono", text);
    // Soft bypass is offered and announced.
    EXPECT_EQ(1, call(effCanDo, 0, 0, (void*)"bypass"));
    EXPECT_EQ(0, call(effCanDo, 0, 0, (void*)"receiveVstEvents"));
    EXPECT_EQ(0, call(effCanDo, 0, 0, nullptr));
    EXPECT_EQ(1, call(effSetBypass, 0, 1, nullptr));
    // A missing program name leaves the current one alone.
    call(effSetProgramName, 0, 0, nullptr);
    call(effGetProgramName, 0, 0, text);
    EXPECT_STREQ("Unity", text);
    call(effClose, 0, 0, nullptr);
    dlclose(library);
}
