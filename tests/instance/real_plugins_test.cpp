// Effect instances of real Debian VST 2 plug-ins, loaded in-process: every parameter and
// display text read, one block processed at 48000 Hz, then deactivated and destroyed. The
// i386 build runs the checks in a child of this program whose library path finds the
// fetched i386 libraries.
#include "instance_kit.h"

#include <dlfcn.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

/// Set in the child that runs the checks with the i386 library path.
const char* const kChildVariable = "QUORVST_INSTANCE_REAL_CHILD";

struct RealPlugin {
    const char* path; ///< under the plug-in root of this build
    bool loadsOnI386; ///< the fetched i386 copy makes an effect
};

const RealPlugin kPlugins[] = {
    {"/usr/lib/vst/3BandEQ-vst.so", true},
    {"/usr/lib/vst/MVerb-vst.so", true},
    // The i386 LSP copies look for their core library in the system folders only.
    {"/usr/lib/vst/lsp-plugins/compressor-mono.so", false},
    {"/usr/lib/vst/ZamComp-vst.so", false}, // no i386 copy is fetched
};

int countMessages(void* userData, _VstEffectMessage*) {
    ++*(int*)userData;
    return 1;
}

// Runs the whole instance life on one plug-in; failures are reported through gtest.
void exercise(const std::string& path) {
    SCOPED_TRACE(path);
    // Never unloaded: some plug-ins leave threads or atexit handlers behind.
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    VstPluginMainProc entry = (VstPluginMainProc)dlsym(module, "VSTPluginMain");
    if (!entry)
        entry = (VstPluginMainProc)dlsym(module, "main");
    ASSERT_NE(entry, nullptr);
    int messages = 0;
#if defined(__SANITIZE_ADDRESS__)
    // The LSP entry functions load their core library, whose start-up allocations are
    // never released. Those are the plug-in's; the fixture tests cover the instance's own.
    __lsan_disable();
#endif
    _VstEffectInstance* instance = aeffectCreateEffect(countMessages, &messages, entry, 0);
#if defined(__SANITIZE_ADDRESS__)
    __lsan_enable();
#endif
    ASSERT_NE(instance, nullptr);
    ASSERT_EQ(instance->check(instance), 1);

    int numParams = instance->getNumParams(instance);
    EXPECT_GT(numParams, 0);
    std::vector<float> values(numParams > 0 ? numParams : 1);
    EXPECT_EQ(instance->getParameters(instance, values.data(), numParams), 1);
    for (int i = 0; i < numParams; ++i) {
        float value = -1.0f;
        EXPECT_EQ(instance->getParameter(instance, i, &value), 1);
        EXPECT_EQ(value, values[i]) << i;
        char text[256];
        EXPECT_EQ(instance->getCurrentDisplayValue(instance, i, text, sizeof text), 1) << i;
        EXPECT_LE(strlen(text), 7u) << i;
        EXPECT_EQ(instance->getDisplayValue(instance, i, 1.0f - value, text, sizeof text), 1);
        EXPECT_LE(strlen(text), 7u) << i;
        float after = -1.0f;
        instance->getParameter(instance, i, &after);
        EXPECT_NEAR(after, value, 1e-6) << i;
    }
    EXPECT_EQ(instance->setParameters(instance, values.data(), numParams), 1);
    for (int p = 0; p < instance->getNumPrograms(instance) && p < 4; ++p) {
        char name[256];
        EXPECT_EQ(instance->setProgram(instance, p), 1);
        EXPECT_EQ(instance->getProgramName(instance, name, sizeof name), 1);
        EXPECT_LE(strlen(name), 23u);
    }

    ASSERT_EQ(instance->activateEngine(instance, 512, 48000), 1);
    EXPECT_EQ(instance->startEngine(instance), 1);
    std::vector<float> block(2 * 512);
    for (size_t k = 0; k < block.size(); ++k)
        block[k] = 0.25f * (float)sin(0.05 * (double)(k / 2)) * (k % 2 ? -1.0f : 1.0f);
    EXPECT_EQ(instance->processAudio(instance, block.data(), block.data(), 2, 512), 1);
    for (size_t k = 0; k < block.size(); ++k)
        ASSERT_TRUE(std::isfinite(block[k])) << k;
    EXPECT_EQ(aeffectGetTime(instance)->samplePos, 512.0);
    EXPECT_EQ(instance->stopEngine(instance), 1);
    EXPECT_EQ(instance->deactivateEngine(instance), 1);
    EXPECT_EQ(instance->destroyEffect(instance), 1);
}

std::string selfPath() {
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return "";
    path[n] = 0;
    return path;
}

TEST(InstanceRealPlugins, CreateProcessAndDestroy) {
    std::string root = realPluginRoot();
    if (QUORVST_BITS == 32 && !getenv(kChildVariable)) {
        if (!pathExists(root + kPlugins[0].path))
            GTEST_SKIP() << "the i386 copies are absent (scripts/fetch-i386.sh)";
        std::vector<std::string> env = realPluginEnv();
        env.push_back(std::string(kChildVariable) + "=1");
        RunResult r =
            runCommand({selfPath(), "--gtest_filter=InstanceRealPlugins.*"}, "", env, true, 600000);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
        // The child names every plug-in it went through.
        for (const RealPlugin& plugin : kPlugins) {
            if (plugin.loadsOnI386 && pathExists(root + plugin.path)) {
                EXPECT_NE(r.out.find("instance of " + root + plugin.path + "\n"), std::string::npos)
                    << r.out;
            }
        }
        return;
    }
    int tested = 0;
    for (const RealPlugin& plugin : kPlugins) {
        std::string path = root + plugin.path;
        if (!pathExists(path) || (QUORVST_BITS == 32 && !plugin.loadsOnI386))
            continue;
        exercise(path);
        printf("instance of %s\n", path.c_str());
        ++tested;
    }
    if (tested == 0)
        GTEST_SKIP() << "none of the real plug-ins is installed for this build";
}

} // namespace
