// quorvst-process batches: every output equals its own single run bit for bit with one job
// and two (fixtures that keep or clear their state, real plug-ins with tails), the names
// and the refusals that come before any work, a file whose plug-in crashes failing alone,
// and an interruption that keeps the finished files.
#include "process_kit.h"
#include "testkit.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <dirent.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// A noise file; peak puts one sample of that value at its middle.
void _writeNoise(const std::string& path, int rate, int channels, long long frames, uint32_t seed,
                 float peak = 0) {
    std::vector<float> samples((size_t)(frames * channels));
    for (float& sample : samples) {
        // Unsigned arithmetic wraps modulo 2^32, so a given seed yields the same file on every
        // run.
        seed = seed * 1664525u + 1013904223u;
        // The upper 24 bits fit a float exactly. Divided by 2^24 they lie in [0, 1), so samples
        // end up in [-0.25, 0.25), well below the 0.9 thresholds that the crash and hang tests
        // set.
        sample = 0.5f * ((float)(seed >> 8) / 16777216.0f - 0.5f);
    }
    // The index counts interleaved samples, not frames: 6000 stereo frames make 12000 samples, so
    // the peak is sample 6000, the first channel of frame 3000.
    if (peak > 0)
        samples[samples.size() / 2] = peak;
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    // The content is float WAV whatever the name says, so x/take.flac below is a WAV file too.
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    // A failed assertion returns from this helper only; the calling test goes on without the file.
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    sf_writef_float(file, samples.data(), frames);
    sf_close(file);
}

// A file's rate, channels and samples as bytes: what two runs must agree on (a float WAV's
// PEAK chunk carries the time it was written).
std::string _sound(const std::string& path) {
    // libsndfile wants the format field zeroed before a file is opened for reading.
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file)
        return "unreadable";
    std::vector<float> samples((size_t)(info.frames * info.channels));
    sf_readf_float(file, samples.data(), info.frames);
    sf_close(file);
    // The header values come first, so equal samples under another rate, channel count or sample
    // format still compare as different.
    return std::to_string(info.samplerate) + "/" + std::to_string(info.channels) + "/" +
           std::to_string(info.format) + ":" +
           std::string((const char*)samples.data(), samples.size() * sizeof(float));
}

// Processes that still carry the marker in their environment.
int _batchSurvivors(const std::string& marker) {
    int count = 0;
    DIR* proc = opendir("/proc");
    // Entries in /proc/<pid>/environ end in a NUL. Including it in the needle keeps a marker from
    // matching a longer one that starts with the same text.
    std::string needle = "QVPROC_MARK=" + marker + '\0';
    // If /proc cannot be opened, entry is null at once and the count stays 0.
    while (dirent* entry = proc ? readdir(proc) : nullptr) {
        // Only the numeric names in /proc are processes, and the test program itself is left out.
        if (!isdigit((unsigned char)entry->d_name[0]) || atoi(entry->d_name) == getpid())
            continue;
        std::string environ = readFile(std::string("/proc/") + entry->d_name + "/environ");
        count += environ.find(needle) != std::string::npos;
    }
    if (proc)
        closedir(proc);
    return count;
}

// Gives each test an "out" folder for batch outputs and a "single" folder for the reference runs.
// Both lie in the test's own folder, whose path is also the marker that _batchSurvivors looks for.
class BatchTest : public processkit::ProcessFolderTest {
  protected:
    BatchTest() : ProcessFolderTest("batch") {}
    void SetUp() override {
        ProcessFolderTest::SetUp();
        // A skip or fatal failure in the base SetUp returns only from that function, so it has to
        // be checked before the folder is used.
        if (IsSkipped() || HasFatalFailure())
            return;
        std::filesystem::create_directory(file("out"));
        std::filesystem::create_directory(file("single"));
    }
    std::vector<std::string> environment(const std::string& config) const {
        return {processkit::pathEnv("/bin"), "QVFIX=" + config, "QVPROC_MARK=" + dir};
    }
    RunResult run(std::vector<std::string> args, const std::string& config = "") {
        args.insert(args.begin(), processkit::processPath());
        RunResult result = runCommand(args, "", environment(config), false, 300000);
        EXPECT_FALSE(result.timedOut);
        return result;
    }
    // Names of the files in a folder, sorted.
    std::vector<std::string> listing(const std::string& folder) const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            names.push_back(entry.path().filename().string());
        // directory_iterator gives no particular order, while the tests compare whole lists.
        std::sort(names.begin(), names.end());
        return names;
    }
};

// The single runs make the reference for a chain first; the batches then have to reproduce it.
// State left over from one file would change the samples of the next one and break the equality.
TEST_F(BatchTest, EveryOutputIsItsOwnSingleRunBitForBitWithOneJobOrTwo) {
    // Mixed rates and channel counts; the order makes a reset follow each kind of change.
    struct In {
        // From a to b nothing but the length changes, from b to c the rate, from c to d the
        // channel count, and from d to e only the length again.
        const char* name;
        int rate, channels;
        long long frames;
    } inputs[] = {{"a.wav", 48000, 2, 30000},
                  {"b.wav", 48000, 2, 7000},
                  {"c.wav", 44100, 2, 9000},
                  {"d.wav", 44100, 1, 5000},
                  {"e.wav", 44100, 1, 12000}};
    std::vector<std::string> names;
    for (const In& in : inputs) {
        // The frame counts all differ, so using them as seeds gives each input its own noise.
        _writeNoise(file(in.name), in.rate, in.channels, in.frames, (uint32_t)in.frames);
        names.push_back(file(in.name));
    }
    struct Chain {
        const char* what;
        std::vector<std::string> plugins;
        const char* config;
    };
    std::vector<Chain> chains = {
        {"state cleared when switched on",
         {"--plugin", fixturePath(), "--param", "0=0.3"},
         "params=1;audio=copy;delay=500;decay=0.999;copy.reset=1"},
        {"state kept across reactivation",
         {"--plugin", fixturePath(), "--plugin", fixturePath("fixture_main.so")},
         "audio=copy;delay=500;decay=0.999;copy.reset@fixture_main.so=1"},
    };
    // Real plug-ins with delay lines and tails: what a reset leaves in them shows here.
    for (const char* reverb : {"/usr/lib/vst/MVerb-vst.so", "/usr/lib/vst/ZamDelay-vst.so"})
        if (pathExists(reverb))
            chains.push_back({reverb, {"--plugin", reverb, "--tail", "2"}, ""});
    // The reference files are rendered anew for each chain, replacing those of the chain before,
    // because the expected sound depends on the plug-ins and their configuration.
    for (const Chain& chain : chains) {
        SCOPED_TRACE(chain.what);
        for (const In& in : inputs) {
            std::vector<std::string> args = chain.plugins;
            args.insert(args.end(), {"-q", file(in.name), file("single/") + in.name});
            RunResult r = run(args, chain.config);
            ASSERT_EQ(r.status, 0) << r.err;
        }
        for (const char* jobs : {"1", "2"}) {
            SCOPED_TRACE(std::string("--jobs ") + jobs);
            std::vector<std::string> args = chain.plugins;
            args.insert(args.end(), {"--jobs", jobs, "--output-dir", file("out")});
            args.insert(args.end(), names.begin(), names.end());
            RunResult r = run(args, chain.config);
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_NE(r.err.find("5 of 5 files done, 0 failed"), std::string::npos) << r.err;
            // The strings hold whole files, so they are compared inside EXPECT_TRUE: EXPECT_EQ
            // would print all the sample bytes on a mismatch.
            for (const In& in : inputs)
                EXPECT_TRUE(_sound(file("out/") + in.name) == _sound(file("single/") + in.name))
                    << in.name;
            // Emptying the folder keeps outputs of the one-job run from passing for those of the
            // two-job run.
            std::filesystem::remove_all(file("out"));
            std::filesystem::create_directory(file("out"));
        }
    }
}

TEST_F(BatchTest, PatternFieldsNameTheOutputsAndCollisionsAreRefusedBeforeAnyWork) {
    std::filesystem::create_directory(file("x"));
    std::filesystem::create_directory(file("y"));
    for (const char* name : {"x/song.wav", "y/song.wav", "x/take.flac"})
        _writeNoise(file(name), 48000, 1, 100, 1);
    // The two song.wav inputs do not collide here, because {dir} puts each output beside its own
    // input. The same pair is refused below when --output-dir sends both to one folder.
    RunResult r = run({"-q", "--output", "{dir}/{stem}-done.{ext}", file("x/song.wav"),
                       file("y/song.wav"), file("x/take.flac")},
                      "audio=copy");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(listing(file("x")), (std::vector<std::string>{"song-done.wav", "song.wav",
                                                            "take-done.flac", "take.flac"}));
    EXPECT_EQ(listing(file("y")), (std::vector<std::string>{"song-done.wav", "song.wav"}));

    // Collisions have to be found from the names alone: x/take.wav is never created, yet with
    // --type wav both it and x/take.flac lead to out/take.wav, and that is the message expected.
    struct Case {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"--output-dir", file("out"), file("x/song.wav"), file("y/song.wav")}, "would both write"},
        {{"--output-dir", file("out"), file("x/song.wav"), file("x/song.wav")}, "would both write"},
        {{"--output-dir", file("out"), "--type", "wav", file("x/take.flac"), file("x/take.wav")},
         "would both write"},
        {{"--output", "{dir}/{stem}.{ext}", file("x/song.wav")}, "is the input"},
        // Another input of the batch, written before it is read.
        {{"--output", file("y") + "/{stem}.{ext}", file("x/song.wav"), file("y/song.wav")},
         "is the input"},
        {{"--output", "{dir}/{name}.wav", file("x/song.wav")}, "unknown field"},
        {{"--output", "a.wav", "--output-dir", file("out"), file("x/song.wav")}, "give one"},
        {{"--output-dir", file("out"), "-"}, "standard input"},
        {{"--jobs", "2", file("x/song.wav"), file("out/a.wav")}, "only with"},
        {{"--jobs", "0", "--output-dir", file("out"), file("x/song.wav")}, "1 to 64"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        std::vector<std::string> args = {"--plugin", fixturePath()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        r = run(args, "load.sleepms=3000");
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // Exactly one line on standard error: the refusal, with no progress or summary around it.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        // The folder is shared by all the cases, so it has to be empty after each of them.
        EXPECT_EQ(listing(file("out")), std::vector<std::string>());
    }
    // Several cases name outputs in x itself, so the folder must still list just what the first
    // run left there.
    EXPECT_EQ(listing(file("x")), (std::vector<std::string>{"song-done.wav", "song.wav",
                                                            "take-done.flac", "take.flac"}));
}

// Files 3 and 4 fail in different ways, one inside the plug-in and one on reading. File 5 shows
// that work goes on after both, and its sound must still equal that of a single run.
TEST_F(BatchTest, APluginThatCrashesOnOneFileFailsThatFileOnly) {
    std::vector<std::string> names;
    for (int i = 1; i <= 5; ++i) {
        std::string name = "in" + std::to_string(i) + ".wav";
        // The third file makes the plug-in crash; the fourth is unreadable.
        if (i == 4) {
            FILE* text = fopen(file(name).c_str(), "w");
            ASSERT_NE(text, nullptr);
            fputs("not a sound file", text);
            fclose(text);
        } else {
            // Only the third file gets a peak; 0.95 lies above the crash.peak of 0.9 set below,
            // which the noise alone cannot reach.
            _writeNoise(file(name), 48000, 2, 6000, (uint32_t)i, i == 3 ? 0.95f : 0);
        }
        names.push_back(file(name));
    }
    const std::string config = "audio=copy;delay=100;copy.reset=1;crash.peak=0.9";
    for (const char* jobs : {"1", "2"}) {
        SCOPED_TRACE(std::string("--jobs ") + jobs);
        std::vector<std::string> args = {"--plugin", fixturePath(),  "--jobs",
                                         jobs,       "--output-dir", file("out")};
        args.insert(args.end(), names.begin(), names.end());
        RunResult r = run(args, config);
        // Status 12 is expected for this mix of finished and failed files; the run at the end of
        // the test, where the only file crashes, expects 7 instead.
        EXPECT_EQ(r.status, 12) << r.err;
        // Failed files must leave nothing behind, neither a partial output nor a temporary name,
        // as the whole folder is compared.
        EXPECT_EQ(listing(file("out")),
                  (std::vector<std::string>{"in1.wav", "in2.wav", "in5.wav"}));
        EXPECT_NE(r.err.find("3 of 5 files done, 2 failed"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("failed: " + file("in3.wav") + ": plug-in 1 of 1"), std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("signal 11"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("failed: " + file("in4.wav")), std::string::npos) << r.err;
        for (const char* name : {"in1.wav", "in2.wav", "in5.wav"}) {
            RunResult single =
                run({"-q", "--plugin", fixturePath(), file(name), file("single/") + name}, config);
            ASSERT_EQ(single.status, 0) << single.err;
            EXPECT_TRUE(_sound(file("out/") + name) == _sound(file("single/") + name)) << name;
        }
        // Checked after the single runs as well, so it covers the processes of the batch and of
        // those runs, all of which carry the same marker.
        EXPECT_EQ(_batchSurvivors(dir), 0);
        std::filesystem::remove_all(file("out"));
        std::filesystem::create_directory(file("out"));
    }
    // Every file failing alike gives that failure's status.
    RunResult r =
        run({"--plugin", fixturePath(), "--output-dir", file("out"), file("in3.wav")}, config);
    EXPECT_EQ(r.status, 7) << r.err;
}

TEST_F(BatchTest, InterruptionKeepsTheFinishedFilesAndRemovesTheOneInProgress) {
    for (int i = 1; i <= 4; ++i)
        _writeNoise(file("in" + std::to_string(i) + ".wav"), 48000, 2, 6000, (uint32_t)i,
                    i == 3 ? 0.95f : 0);
    // Paths are pasted into one shell command line, so each is quoted to stay a single word.
    auto quote = [](const std::string& text) { return "'" + text + "'"; };
    // The third file hangs the plug-in; the signal comes once the second is in place. A
    // shell's background job starts with SIGINT ignored: env gives it back its default.
    std::string script = "env --default-signal=INT " + quote(processkit::processPath()) +
                         " --timeout 60 --plugin " + quote(fixturePath()) + " --output-dir " +
                         quote(file("out"));
    for (int i = 1; i <= 4; ++i)
        script += " " + quote(file("in" + std::to_string(i) + ".wav"));
    // The loop waits for out/in2.wav, and the further 0.3 seconds let the third file reach its
    // peak and hang. The final wait makes the program's exit status that of the shell, which is
    // what the test receives.
    script += " & pid=$!; while [ ! -e " + quote(file("out/in2.wav")) +
              " ]; do sleep 0.05; done; sleep 0.3; kill -INT $pid; wait $pid";
    // As subreaper, this process inherits descendants whose parents have ended, instead of init.
    // Without it the waitpid loop below could not see a service left unreaped; it must be set
    // before the run starts.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    // In the sanitizer build the leak checker's own helper processes would be counted too.
    std::vector<std::string> env = environment("audio=copy;copy.reset=1;hang.peak=0.9");
    env.push_back("ASAN_OPTIONS=detect_leaks=0");
    RunResult r = runCommand({"/bin/sh", "-c", script}, "", env, false, 60000);
    // 128 + 2 is the shell's convention for an end by SIGINT, which is signal 2.
    EXPECT_EQ(r.status, 128 + 2) << r.err;
    // The third file was in progress and the fourth not yet written, so neither may appear, not
    // even in part.
    EXPECT_EQ(listing(file("out")), (std::vector<std::string>{"in1.wav", "in2.wav"}));
    EXPECT_EQ(_batchSurvivors(dir), 0);
    // Gives processes that are just ending time to finish and be handed to this one before they
    // are counted.
    usleep(300 * 1000);
    // A zombie's environ reads as empty, so _batchSurvivors cannot find one; they are counted by
    // reaping them. With WNOHANG the loop ends at 0 when the remaining children still run and at
    // -1 when there are none.
    int zombies = 0;
    while (waitpid(-1, nullptr, WNOHANG) > 0)
        zombies++;
    EXPECT_EQ(zombies, 0) << "a service was killed but not reaped";
    // The setting belongs to the whole test process, so it is put back for the tests that follow.
    // The checks above are all EXPECTs, which do not return early, so this line is reached even
    // when they fail.
    prctl(PR_SET_CHILD_SUBREAPER, 0);
}

} // namespace
