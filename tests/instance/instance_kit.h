// Shared set-up of the instance tests: an effect instance on the fixture plug-in, created
// in-process, with the fixture's call log at hand.
#pragma once

#include "instance/instance.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

/// The fixture's own record starts with the AEffect, followed by the host callback it got.
struct FixtureHead {
    AEffect effect;           ///< handed to the host
    audioMasterCallback host; ///< the instance's host callback
};

/// Creates one instance per test and destroys it afterwards unless the test did.
class InstanceTest : public ::testing::Test {
  protected:
    FixtureLog log;
    _VstEffectInstance* instance = nullptr;

    /// Creates the instance on the fixture configured by config; the creation calls are
    /// cleared from the log unless keepLog.
    _VstEffectInstance* create(const std::string& config, _VstEffectHostCallback callback = nullptr,
                               void* userData = nullptr, int pluginId = 0, bool keepLog = false) {
        setFixtureConfig(config, log);
        VstPluginMainProc entry = loadFixtureEntry();
        EXPECT_NE(entry, nullptr);
        instance = aeffectCreateEffect(callback, userData, entry, pluginId);
        if (!keepLog)
            log.clear();
        return instance;
    }

    /// The host callback the plug-in received from the instance.
    audioMasterCallback host() const { return ((FixtureHead*)instance->effect)->host; }

    /// The plug-in's calls since the last clear.
    std::vector<std::string> calls() const { return log.lines(); }

    void TearDown() override {
        if (!instance)
            return;
        instance->effect->magic = kEffectMagic;
        instance->isOpen = 1;
        aeffectDestroyEffect(instance);
        instance = nullptr;
    }
};

/// One dispatcher log line as the fixture writes it.
inline std::string opLine(int opcode, int index = 0, long long value = 0, const char* opt = "0") {
    return "op=" + std::to_string(opcode) + " index=" + std::to_string(index) +
           " value=" + std::to_string(value) + " opt=" + opt;
}
