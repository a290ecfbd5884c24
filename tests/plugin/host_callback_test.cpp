// The front end's host callback: every answer, the forwarding of idle and display requests,
// calls with a null effect, calls from the plug-in's own thread, and the notes under 0x08.
#include "testkit.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

// Runs -e on the fixture making the host calls `calls` during effOpen.
RunResult hostCalls(const std::string& calls, FixtureLog& log,
                    const std::vector<std::string>& options = {}) {
    std::vector<std::string> args = options;
    args.insert(args.end(), {"-e", "0", fixturePath()});
    return runQuorvst(args, "", fixtureEnv("call.open=" + calls, log));
}

std::string hostLines(const FixtureLog& log) {
    return log.startingWith({"host ", "op=53 ", "op=19 "});
}

} // namespace

TEST(HostCallback, AnswersEveryOpcode) {
    FixtureLog log;
    RunResult r = hostCalls("1,2,14,~14,32,33,34,42,~42,0/3/7,3,5,7,16,17,13,23,43,50,-1,99999",
                            log, {"-I", "-5"});
    EXPECT_EQ(8, r.status);
    EXPECT_EQ("", r.err);
    EXPECT_EQ("host op=1 index=0 value=0 -> 2400\n"
              "host op=2 index=0 value=0 -> -5\n"
              // NeedIdle and UpdateDisplay call the plug-in back before answering.
              "op=53 index=0 value=0 opt=0\n"
              "host op=14 index=0 value=0 -> 0\n"
              "host op=14 index=0 value=0 effect=null -> 0\n"
              "host op=32 -> 1 text=Sondreval Team\n"
              "host op=33 -> 1 text=quorvst\n"
              "host op=34 index=0 value=0 -> 1\n"
              "op=19 index=0 value=0 opt=0\n"
              "host op=42 index=0 value=0 -> 0\n"
              "host op=42 index=0 value=0 effect=null -> 0\n"
              "host op=0 index=3 value=7 -> 0\n"
              "host op=3 index=0 value=0 -> 0\n"
              "host op=5 index=0 value=0 -> 0\n"
              "host op=7 index=0 value=0 -> 0\n"
              "host op=16 index=0 value=0 -> 0\n"
              "host op=17 index=0 value=0 -> 0\n"
              "host op=13 index=0 value=0 -> 0\n"
              "host op=23 index=0 value=0 -> 0\n"
              "host op=43 index=0 value=0 -> 0\n"
              "host op=50 index=0 value=0 -> 0\n"
              "host op=-1 index=0 value=0 -> 0\n"
              "host op=99999 index=0 value=0 -> 0\n",
              hostLines(log));
}

TEST(HostCallback, ForwardedAnswersComeFromThePlugin) {
    // The fixture answers effIdle and effEditIdle through call.op53 / call.op19 only by
    // logging; the forwarded call itself returns the dispatcher's answer (0 here), and the
    // plug-in may call the host again from inside it.
    FixtureLog log;
    std::string config = "call.open=14;call.op53=1";
    RunResult r = runQuorvst({"-e", "0", fixturePath()}, "", fixtureEnv(config, log));
    EXPECT_EQ(8, r.status);
    EXPECT_EQ("op=53 index=0 value=0 opt=0\n"
              "host op=1 index=0 value=0 -> 2400\n"
              "host op=14 index=0 value=0 -> 0\n",
              hostLines(log));
}

TEST(HostCallback, CanDoTable) {
    const struct {
        const char* text;
        int answer;
    } rows[] = {
        {"shellCategory", 1},
        {"supportShell", 1},
        {"offline", 0},
        {"sendVstTimeInfo", 1},
        {"receiveVstEvents", 1},
        {"receiveVstMidiEvent", 0},
        {"receiveVstTimeInfo", 0},
        {"reportConnectionChanges", 0},
        {"acceptIOChanges", 0},
        {"sizeWindow", 1},
        {"asyncProcessing", 0},
        {"supplyIdle", 1},
        {"openFileSelector", 0},
        {"editFile", 0},
        {"closeFileSelector", 0},
        // Exact and case-sensitive.
        {"sendVstMidiEvent", 0},
        {"SizeWindow", 0},
        {"sizeWindow ", 0},
        {"", 0},
    };
    std::string calls, expected;
    for (const auto& row : rows) {
        calls += std::string(calls.empty() ? "" : ",") + "37/0/0/" + row.text;
        expected +=
            std::string("host op=37 text=") + row.text + " -> " + std::to_string(row.answer) + "\n";
    }
    FixtureLog log;
    RunResult r = hostCalls(calls, log);
    EXPECT_EQ(8, r.status);
    EXPECT_EQ(expected, hostLines(log));
}

TEST(HostCallback, NotesUnderTraceBit) {
    FixtureLog log;
    std::string calls = "1,2,14,32,33,34,42,0,5,7,50,-1,"
                        "37/0/0/offline,37/0/0/receiveVstMidiEvent,37/0/0/sizeWindow,"
                        "37/0/0/sendVstMidiEvent";
    RunResult r = hostCalls(calls, log, {"-T", "8"});
    EXPECT_EQ(8, r.status);
    EXPECT_EQ("HostCallback Plugin Version: 2400\n"
              "HostCallback Unsupported opcode: 0 / audioMasterAutomate\n"
              "HostCallback Unsupported opcode: 5 / unsuported\n"
              "HostCallback Unsupported opcode: 7 / audioMasterGetTime\n"
              "HostCallback Unsupported opcode: 50 / unsuported\n"
              "HostCallback Unsupported opcode: -1 / unsuported\n"
              "HostCallback Unsupported can do: sendVstMidiEvent\n",
              r.err);
    // The same calls without the bit are silent.
    EXPECT_EQ("", hostCalls(calls, log).err);
}

TEST(HostCallback, CallsBeforeTheHostHasTheEffect) {
    // During the entry point and effGetPlugCategory the effect is not yet the host's.
    FixtureLog log;
    RunResult r = runQuorvst({"--id", "3", "-e", "0", fixturePath()}, "",
                             fixtureEnv("call.entry=1,2,~14,14;call.op35=2,33", log));
    EXPECT_EQ(8, r.status);
    EXPECT_EQ("entry\n"
              "host op=1 index=0 value=0 -> 2400\n"
              "host op=2 index=0 value=0 -> 3\n"
              "host op=14 index=0 value=0 effect=null -> 0\n"
              "op=53 index=0 value=0 opt=0\n"
              "host op=14 index=0 value=0 -> 0\n"
              "op=35 index=0 value=0 opt=0\n"
              "host op=2 index=0 value=0 -> 3\n"
              "host op=33 -> 1 text=quorvst\n"
              "op=0 index=0 value=0 opt=0\n",
              log.text());
}

TEST(HostCallback, IdleRequestsFromAnEffectWithoutDispatcher) {
    // A plug-in may ask for idle time from its entry point before it has set its dispatcher:
    // there is nothing to forward to, so the answer is 0 and the host does not crash.
    FixtureLog log;
    RunResult r = runQuorvst({"-e", "0", fixturePath()}, "",
                             fixtureEnv("nodispatcher=1;call.entry=14,42", log));
    EXPECT_EQ(5, r.status);
    EXPECT_EQ(0, r.signal);
    EXPECT_EQ("entry\n"
              "host op=14 index=0 value=0 -> 0\n"
              "host op=42 index=0 value=0 -> 0\n",
              log.text());
}

TEST(HostCallback, CallsFromThePluginsOwnThread) {
    FixtureLog log;
    RunResult r = runQuorvst({"-I", "4", "-c", fixturePath()}, "",
                             fixtureEnv("thread.calls=2,1,37/0/0/supplyIdle;thread.count=20", log));
    EXPECT_EQ(0, r.status) << r.err;
    std::vector<std::string> lines = log.lines();
    EXPECT_EQ(20, std::count(lines.begin(), lines.end(), "host op=2 index=0 value=0 -> 4"));
    EXPECT_EQ(20, std::count(lines.begin(), lines.end(), "host op=1 index=0 value=0 -> 2400"));
    EXPECT_EQ(20, std::count(lines.begin(), lines.end(), "host op=37 text=supplyIdle -> 1"));
}
