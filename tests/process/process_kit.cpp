/*
 * Gives the process tests their paths, their sound files and their scratch folders. Paths come
 * from the build folder compiled in as QUORVST_BINARY_DIR. Sounds pass through libsndfile as whole
 * interleaved buffers, and a file that cannot be opened is reported as a test failure. SetUp skips
 * before it makes a folder, so dir stays empty then and TearDown removes nothing.
 */
#include "process_kit.h"

#include "testkit.h"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>

namespace processkit {

std::string processPath() {
    return std::string(QUORVST_BINARY_DIR) + "/tools/quorvst-process";
}

std::string pathEnv(const char* fallback) {
    const char* path = getenv("PATH");
    return "PATH=" + std::string(QUORVST_BINARY_DIR) + "/src:" + (path ? path : fallback);
}

void writeSound(const std::string& path, const Sound& sound) {
    SF_INFO info{};
    info.samplerate = sound.rate;
    info.channels = sound.channels;
    info.format = sound.format;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << path << ": " << sf_strerror(nullptr);
    sf_command(file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    ASSERT_EQ(sf_writef_float(file, sound.samples.data(), sound.frames()), sound.frames());
    sf_close(file);
}

Sound readSound(const std::string& path, std::vector<int>* integers, int bits) {
    Sound sound;
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file) {
        ADD_FAILURE() << path << ": " << sf_strerror(nullptr);
        return sound;
    }
    sound.rate = info.samplerate;
    sound.channels = info.channels;
    sound.format = info.format;
    size_t count = (size_t)info.frames * info.channels;
    if (integers) {
        integers->resize(count);
        sf_readf_int(file, integers->data(), info.frames);
        // libsndfile scales integers to the full 32 bits: a 16-bit 5 arrives as 5 << 16, and
        // shifting by 32 - 16 gives 5 again. bits must therefore be 1 to 32 whenever integers is
        // given.
        for (int& value : *integers)
            value >>= 32 - bits;
    } else {
        sound.samples.resize(count);
        sf_readf_float(file, sound.samples.data(), info.frames);
    }
    sf_close(file);
    return sound;
}

void ProcessFolderTest::SetUp() {
    if (!pathExists(processPath()))
        GTEST_SKIP() << "quorvst-process is not built in this tree";
    std::string pattern = "/tmp/quorvst-" + name_ + "-test-XXXXXX";
    // mkdtemp writes the unique name over the X's in place, so pattern holds the real path
    // afterwards.
    ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
    dir = pattern;
}

void ProcessFolderTest::TearDown() {
    if (!dir.empty())
        std::filesystem::remove_all(dir);
}

} // namespace processkit
