// The client's C interface: what a caller gets when the program is missing, the plug-in is
// refused, the service dies or hangs, and when the handle is used out of order.
#include "client/quorvst_client.h"

#include "testkit.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using Handle = std::unique_ptr<QuorvstClient, void (*)(QuorvstClient*)>;

// A handle served by this tree's program with the fixture configured by config.
Handle started(const std::string& config, const std::string& plugin = fixturePath()) {
    // The deleter is a plain function pointer, so each Handle must be given it explicitly.
    // Ownership lies with the Handle, which also frees the client when an ASSERT leaves a test
    // early.
    Handle client(quorvstClientNew(), quorvstClientDelete);
    std::vector<std::string> argv = programArgv({});
    std::vector<const char*> words;
    // words only borrows the strings' storage, so argv must stay alive and unchanged until
    // quorvstClientSetServer has returned.
    for (const std::string& word : argv)
        words.push_back(word.c_str());
    EXPECT_EQ(QUORVST_CLIENT_OK,
              quorvstClientSetServer(client.get(), words.data(), (int)words.size()));
    EXPECT_EQ(QUORVST_CLIENT_OK,
              quorvstClientAddEnvironment(client.get(), ("QVFIX=" + config).c_str()));
    // Only EXPECT can be used here, because a fatal assertion needs a function returning void.
    // After a failed start the handle is therefore still returned and the calling test goes on
    // with it.
    EXPECT_EQ(QUORVST_CLIENT_OK, quorvstClientStart(client.get(), plugin.c_str()))
        << quorvstClientError(client.get());
    return client;
}

// Both fields start at -2, which no test here expects. A result that quorvstClientFinish left
// unwritten thus cannot pass for the -1 expected as exit status after a death by signal.
struct Ending {
    int exitStatus = -2, signal = -2;
};

Ending finish(QuorvstClient* client) {
    Ending end;
    EXPECT_EQ(QUORVST_CLIENT_OK, quorvstClientFinish(client, &end.exitStatus, &end.signal));
    return end;
}

} // namespace

// One handle goes through two failed starts, so the second half also shows that a failed start
// leaves it usable for a new server setting and another attempt.
TEST(ClientC, ProgramOrPluginMissing) {
    Handle client(quorvstClientNew(), quorvstClientDelete);
    const char* missing[] = {"/nonexistent/quorvst64"};
    ASSERT_EQ(QUORVST_CLIENT_OK, quorvstClientSetServer(client.get(), missing, 1));
    EXPECT_EQ(QUORVST_CLIENT_START, quorvstClientStart(client.get(), fixturePath().c_str()));
    EXPECT_STREQ("cannot start /nonexistent/quorvst64: No such file or directory",
                 quorvstClientError(client.get()));
    EXPECT_EQ(-1, quorvstClientPid(client.get()));
    // Chosen by word size, a plug-in that is not there is refused before any process starts.
    ASSERT_EQ(QUORVST_CLIENT_OK, quorvstClientSetServer(client.get(), nullptr, 0));
    EXPECT_EQ(QUORVST_CLIENT_PLUGIN, quorvstClientStart(client.get(), "/nonexistent/plugin.so"));
    EXPECT_STREQ("/nonexistent/plugin.so: No such file or directory",
                 quorvstClientError(client.get()));
    // Neither start succeeded, so the check is refused as misuse instead of repeating the plug-in
    // status of the last attempt.
    EXPECT_EQ(QUORVST_CLIENT_USAGE, quorvstClientCheck(client.get()));
}

// The start itself is expected to succeed inside started(), even with this plug-in. The refusal
// only surfaces when the first request needs an answer.
TEST(ClientC, RefusedPluginShowsAtTheFirstExchange) {
    Handle client = started("", fixturePath("fixture_noentry.so"));
    int count = -1;
    EXPECT_EQ(QUORVST_CLIENT_PLUGIN, quorvstClientParameterCount(client.get(), &count));
    EXPECT_NE(std::string::npos,
              std::string(quorvstClientError(client.get())).find("the plug-in cannot be loaded"))
        << quorvstClientError(client.get());
    // The failed call must leave the caller's variable alone, so the initial -1 is still there.
    EXPECT_EQ(-1, count);
    Ending end = finish(client.get());
    // Exit status 4 together with signal 0 means the process ended by itself and was not killed.
    EXPECT_EQ(4, end.exitStatus);
    EXPECT_EQ(0, end.signal);
}

// A service that crashes or hangs mid-block is reaped; every later call repeats the outcome
// without touching the stream, and Finish reports how it ended.
TEST(ClientC, ServiceThatDiesOrHangs) {
    // status is expected three times per row: from the block that fails, from the check and from
    // the later text request.
    struct Case {
        const char* config;
        double timeout;
        int status;
        const char* error;
        int signal;
    } cases[] = {
        {"crash.block=1", 0, QUORVST_CLIENT_DIED,
         "the service ended: it was killed by signal 11 (Segmentation fault)", 11},
        {"hang.block=1", 0.3, QUORVST_CLIENT_TIMEOUT,
         "the service did not answer within 0.3 s (killed)", 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        Handle client = started(c.config);
        ASSERT_EQ(QUORVST_CLIENT_OK, quorvstClientSetTimeout(client.get(), c.timeout));
        ASSERT_EQ(QUORVST_CLIENT_OK, quorvstClientActivate(client.get(), 64, 44100));
        ASSERT_EQ(QUORVST_CLIENT_OK, quorvstClientStartEngine(client.get()));
        // Two channels of 64 frames make the 128 values, matching the 64 given at activation.
        std::vector<float> in(128, 0.5f), out(128);
        int count = 0;
        EXPECT_EQ(c.status, quorvstClientProcess(client.get(), in.data(), 2, 64, out.data(),
                                                 (int)out.size(), &count));
        EXPECT_STREQ(c.error, quorvstClientError(client.get()));
        // The process id is gone before finish() is called, so the failing block call itself must
        // have cleared it.
        EXPECT_EQ(-1, quorvstClientPid(client.get()));
        EXPECT_EQ(c.status, quorvstClientCheck(client.get()));
        const char* answer = nullptr;
        EXPECT_EQ(c.status, quorvstClientPerform(client.get(), "npar", &answer));
        Ending end = finish(client.get());
        EXPECT_EQ(-1, end.exitStatus);
        EXPECT_EQ(c.signal, end.signal);
    }
}

TEST(ClientC, BadHandleUseIsRefused) {
    float value = 0;
    const char* text = nullptr;
    EXPECT_EQ(QUORVST_CLIENT_USAGE, quorvstClientStart(nullptr, fixturePath().c_str()));
    EXPECT_EQ(QUORVST_CLIENT_USAGE, quorvstClientGetParameter(nullptr, 0, &value));
    EXPECT_EQ(QUORVST_CLIENT_USAGE, quorvstClientFinish(nullptr, nullptr, nullptr));
    // There is no result to compare: the test passes this line if the call returns.
    quorvstClientDelete(nullptr);

    Handle idle(quorvstClientNew(), quorvstClientDelete);
    EXPECT_EQ(QUORVST_CLIENT_USAGE, quorvstClientGetParameter(idle.get(), 0, &value));
    EXPECT_STREQ("no service was started", quorvstClientError(idle.get()));
    EXPECT_EQ(QUORVST_CLIENT_USAGE, quorvstClientFinish(idle.get(), nullptr, nullptr));
    // The text has no equals sign, unlike the "QVFIX=" setting that started() passes successfully.
    EXPECT_EQ(QUORVST_CLIENT_USAGE, quorvstClientAddEnvironment(idle.get(), "NOVALUE"));
    EXPECT_EQ(QUORVST_CLIENT_USAGE, quorvstClientSetTimeout(idle.get(), -1));

    // With two parameters, index 1 is the last one and index 7 is out of range in the calls below.
    Handle client = started("params=2");
    EXPECT_EQ(QUORVST_CLIENT_USAGE, quorvstClientStart(client.get(), fixturePath().c_str()));
    // Requests the service could not take whole are refused before a byte is sent, an answer
    // larger than the room is read all the same: the stream stays in step after each.
    std::vector<float> block(8, 0.25f), room(1);
    int count = -1;
    EXPECT_EQ(QUORVST_CLIENT_USAGE,
              quorvstClientProcess(client.get(), block.data(), 0, 4, room.data(), 1, &count));
    EXPECT_EQ(QUORVST_CLIENT_USAGE,
              quorvstClientProcess(client.get(), nullptr, 2, 4, room.data(), 1, &count));
    EXPECT_EQ(QUORVST_CLIENT_USAGE, quorvstClientSetParameters(client.get(), block.data(), -1));
    // Two values are available but room holds one. The call is refused, yet count still reports 2,
    // which tells the caller the size needed.
    EXPECT_EQ(QUORVST_CLIENT_USAGE,
              quorvstClientGetParameters(client.get(), room.data(), 1, &count));
    EXPECT_EQ(2, count);
    EXPECT_EQ(QUORVST_CLIENT_USAGE, quorvstClientPerform(client.get(), "get", &text));
    EXPECT_STREQ("missing or bad argument for get", quorvstClientError(client.get()));
    // An index out of range gives FAIL, not the USAGE status of the malformed calls above.
    EXPECT_EQ(QUORVST_CLIENT_FAIL, quorvstClientGetParameter(client.get(), 7, &value));
    // Setting a value and reading it back as text shows the stream is still in step: bytes left
    // over from an earlier answer would be read as this one. 0.75 is exact in binary, so the text
    // is predictable.
    EXPECT_EQ(QUORVST_CLIENT_OK, quorvstClientSetParameter(client.get(), 1, 0.75f));
    EXPECT_EQ(QUORVST_CLIENT_OK, quorvstClientPerform(client.get(), "get 1", &text));
    EXPECT_STREQ("OK 0.75", text);

    Ending end = finish(client.get());
    EXPECT_EQ(0, end.exitStatus);
    // Finishing is final: the exit results can be collected once, and later calls are refused with
    // their own message, distinct from that of a handle never started.
    EXPECT_EQ(QUORVST_CLIENT_USAGE, quorvstClientCheck(client.get()));
    EXPECT_STREQ("the service was finished", quorvstClientError(client.get()));
    EXPECT_EQ(QUORVST_CLIENT_USAGE, quorvstClientFinish(client.get(), nullptr, nullptr));
}

// No server is set or started here, so turning text into request bytes must work on a fresh
// handle.
TEST(ClientC, TextRequestsAreTheWireBytes) {
    Handle client(quorvstClientNew(), quorvstClientDelete);
    const void* bytes = nullptr;
    size_t size = 0;
    ASSERT_EQ(QUORVST_CLIENT_OK, quorvstClientRequest(client.get(), "set 3 0.5", &bytes, &size));
    // The four-character code is padded with a space, then 3 follows as a little-endian int32 and
    // 0.5 as a float32: 0x3F000000 is stored as 0, 0, 0, 0x3f. That makes 12 bytes.
    const unsigned char expected[] = {'s', 'e', 't', ' ', 3, 0, 0, 0, 0, 0, 0, 0x3f};
    // This must be fatal, since the memcmp below would read past the request if it were shorter.
    ASSERT_EQ(sizeof expected, size);
    EXPECT_EQ(0, memcmp(expected, bytes, size));
    EXPECT_EQ(QUORVST_CLIENT_USAGE, quorvstClientRequest(client.get(), "what 1", &bytes, &size));
    EXPECT_STREQ("unknown command: what", quorvstClientError(client.get()));
}
