// What the quorvst-process tests share: where the program is, a PATH that finds this tree's
// programs, a float sound file read and written whole, and a fixture with a fresh folder.
#pragma once

#include <gtest/gtest.h>
#include <sndfile.h>

#include <string>
#include <vector>

namespace processkit {

/// The quorvst-process of this build tree.
std::string processPath();

/// "PATH=" with this tree's src folder first, then the caller's PATH (fallback when unset).
std::string pathEnv(const char* fallback = "/usr/bin:/bin");

struct Sound {
    int rate = 48000;
    int channels = 2;
    int format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    std::vector<float> samples;
    long long frames() const { return (long long)samples.size() / channels; }
    float at(long long frame, int channel) const {
        return samples[(size_t)(frame * channels + channel)];
    }
};

/// Writes the sound with clipping, so integer formats saturate rather than wrap.
void writeSound(const std::string& path, const Sound& sound);

/// The file's samples as floats, or as integers shifted down to bits when integers is given.
Sound readSound(const std::string& path, std::vector<int>* integers = nullptr, int bits = 0);

/// Skips when quorvst-process is not built; otherwise gives each test its own folder under /tmp.
class ProcessFolderTest : public testing::Test {
  protected:
    explicit ProcessFolderTest(std::string name) : name_(std::move(name)) {}
    void SetUp() override;
    void TearDown() override;
    std::string file(const std::string& leaf) const { return dir + "/" + leaf; }

    std::string dir;

  private:
    std::string name_;
};

} // namespace processkit
