// The host callback that plug-ins of an instance receive: answers, idle forwarding, window
// size notifications and the lines it writes to standard error whatever the trace mask.
#include "instance_kit.h"

#include <cstring>

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

/// Records the notifications an instance hands to its creator.
struct Recorder {
    // Handed back to the instance as the callback's result. A test changes it to 7 to see that the
    // answer reaches the plug-in's side unaltered.
    int answer = 1;
    int count = 0;
    // A copy, so it can be read after the host call has returned. Only the latest message is kept;
    // count tells whether there were more.
    _VstEffectMessage last = {};
};

// Passed to create together with a Recorder as userData. It reads through both pointers unchecked,
// so it must be registered with a live Recorder that outlasts the instance.
int recordMessage(void* userData, _VstEffectMessage* message) {
    Recorder* recorder = (Recorder*)userData;
    recorder->count++;
    recorder->last = *message;
    return recorder->answer;
}

TEST_F(InstanceTest, AnswersFromTheEntryFunctionAndEffOpen) {
    // The capture has to start before create, because the plug-in asks its questions while
    // creation is still running.
    CaptureStderr();
    // The fixture asks opcodes 1, 2, 23 and 3 from its entry function, then 23 and 2 from effOpen.
    // The log is kept because those calls are the subject here.
    ASSERT_NE(create("call.entry=1,2,23,3;call.open=23,2", nullptr, nullptr, 0x1234, true),
              nullptr);
    // Nothing that needs the instance is answered before creation has ended.
    EXPECT_EQ(GetCapturedStderr(), "audioMasterGetCurrentProcessLevel\naudioMasterIdle\n"
                                   "audioMasterGetCurrentProcessLevel\n");
    // Version and plug-in id are answered even inside the entry function: 0x1234 comes back as
    // 4660. The process level (23) and idle (3) give 0 at this stage, which matches the three
    // names printed above.
    EXPECT_EQ(joinLines(calls()),
              joinLines({"entry", "host op=1 index=0 value=0 -> 2400",
                         "host op=2 index=0 value=0 -> 4660", "host op=23 index=0 value=0 -> 0",
                         "host op=3 index=0 value=0 -> 0", opLine(effOpen),
                         "host op=23 index=0 value=0 -> 0", "host op=2 index=0 value=0 -> 4660"}));
    // The question refused with 0 during effOpen is answered with 2 once creation has returned.
    EXPECT_EQ(host()(instance->effect, audioMasterGetCurrentProcessLevel, 0, 0, nullptr, 0), 2);
}

/// One host call on a created instance: answer, plug-in calls and standard error.
struct OpcodeCase {
    int opcode;
    VstIntPtr answer;
    // Whole log text with its line ends, so an empty string means that the plug-in was not called.
    std::string calls;
    // Exact standard error output; an empty string demands silence.
    std::string traced;
};

// Both edit notifications forward effEditIdle just as audioMasterIdle does, while
// audioMasterNeedIdle forwards effIdle and still answers 0. Opcodes the callback names but does
// not serve print that name; the unknown numbers 5, -1 and 50 share one text.
TEST_F(InstanceTest, OpcodeAnswers) {
    const OpcodeCase rows[] = {
        {audioMasterAutomate, 0, "", ""},
        {audioMasterVersion, 2400, "", ""},
        {audioMasterCurrentId, 99, "", ""},
        {audioMasterIdle, 1, opLine(effEditIdle) + "\n", ""},
        {audioMasterBeginEdit, 1, opLine(effEditIdle) + "\n", ""},
        {audioMasterEndEdit, 1, opLine(effEditIdle) + "\n", ""},
        {audioMasterNeedIdle, 0, opLine(effIdle) + "\n", ""},
        {audioMasterGetTime, 0, "", ""}, // no engine yet
        {audioMasterGetCurrentProcessLevel, 2, "", ""},
        {audioMasterGetVendorVersion, 1, "", ""},
        {audioMasterUpdateDisplay, 0, "", ""},
        {audioMasterProcessEvents, 0, "", "audioMasterProcessEvents\n"},
        {audioMasterIOChanged, 0, "", "audioMasterIOChanged\n"},
        {audioMasterGetSampleRate, 0, "", "audioMasterGetSampleRate\n"},
        {audioMasterVendorSpecific, 0, "", "audioMasterVendorSpecific\n"},
        {5, 0, "", "unsuported\n"},
        {-1, 0, "", "unsuported\n"},
        {50, 0, "", "unsuported\n"},
    };
    // The id 99 is what the audioMasterCurrentId row expects back.
    ASSERT_NE(create("", nullptr, nullptr, 99), nullptr);
    for (const OpcodeCase& row : rows) {
        // Cleared for each row, so the log shows only what this one host call caused.
        log.clear();
        CaptureStderr();
        // Index 3, value 4 and 0.5 are deliberately not zero: the expected plug-in lines carry
        // zeros, which shows that forwarded idle calls do not pass the host call's arguments on.
        VstIntPtr answer = host()(instance->effect, row.opcode, 3, 4, nullptr, 0.5f);
        EXPECT_EQ(GetCapturedStderr(), row.traced) << row.opcode;
        EXPECT_EQ(answer, row.answer) << row.opcode;
        EXPECT_EQ(log.text(), row.calls) << row.opcode;
    }
}

// Covers the two ways the callback can fail to find its instance: a null effect and an effect
// whose resvd1 is 0. Either way the answer is 0 and the opcode's name is printed, even for opcodes
// that are silent on a live instance.
TEST_F(InstanceTest, OpcodesThatNeedAnInstanceAreTracedWithoutOne) {
    ASSERT_NE(create(""), nullptr);
    struct {
        AEffect* effect;
        int opcode;
        const char* traced;
    } rows[] = {
        {nullptr, audioMasterIdle, "audioMasterIdle\n"},
        {nullptr, audioMasterGetTime, "audioMasterGetTime\n"},
        {nullptr, audioMasterNeedIdle, "audioMasterNeedIdle\n"},
        {nullptr, audioMasterSizeWindow, "audioMasterSizeWindow\n"},
        {nullptr, audioMasterGetCurrentProcessLevel, "audioMasterGetCurrentProcessLevel\n"},
        {nullptr, audioMasterBeginEdit, "audioMasterBeginEdit\n"},
        {nullptr, audioMasterEndEdit, "audioMasterEndEdit\n"},
        {nullptr, audioMasterProcessEvents, "audioMasterProcessEvents\n"},
    };
    for (const auto& row : rows) {
        CaptureStderr();
        EXPECT_EQ(host()(row.effect, row.opcode, 0, 0, nullptr, 0), 0) << row.opcode;
        EXPECT_EQ(GetCapturedStderr(), row.traced) << row.opcode;
    }
    // The same with an effect whose resvd1 holds no instance.
    VstIntPtr saved = instance->effect->resvd1;
    // Only the link back to the instance is cut; the effect and its magic stay valid.
    instance->effect->resvd1 = 0;
    CaptureStderr();
    EXPECT_EQ(host()(instance->effect, audioMasterBeginEdit, 0, 0, nullptr, 0), 0);
    EXPECT_EQ(GetCapturedStderr(), "audioMasterBeginEdit\n");
    // Put back so that host calls made from here on, including any during destruction, find the
    // instance again.
    instance->effect->resvd1 = saved;
    // Questions about the host need no instance.
    EXPECT_EQ(host()(nullptr, audioMasterVersion, 0, 0, nullptr, 0), 2400);
    EXPECT_EQ(host()(nullptr, audioMasterCanDo, 0, 0, (void*)"sizeWindow", 0), 1);
    EXPECT_EQ(joinLines(calls()), "");
}

// The answers 1, 1 and 0 equal those of an open instance; only the forwarding of effEditIdle and
// effIdle stops. TearDown sets isOpen to 1 again before it destroys the instance.
TEST_F(InstanceTest, ClosedInstanceGetsNoIdleCalls) {
    ASSERT_NE(create(""), nullptr);
    instance->isOpen = 0;
    EXPECT_EQ(host()(instance->effect, audioMasterIdle, 0, 0, nullptr, 0), 1);
    EXPECT_EQ(host()(instance->effect, audioMasterEndEdit, 0, 0, nullptr, 0), 1);
    EXPECT_EQ(host()(instance->effect, audioMasterNeedIdle, 0, 0, nullptr, 0), 0);
    EXPECT_EQ(joinLines(calls()), "");
}

TEST_F(InstanceTest, IdleReachesThePluginBeforeTheAnswer) {
    // Makes the fixture send host opcode 43 with index 3 while it handles dispatcher opcode 15,
    // the editor close.
    ASSERT_NE(create("call.op15=43/3"), nullptr);
    EXPECT_EQ(aeffectEditorClose(instance), 1);
    // The order shows the nesting. The close is logged first, the idle call then re-enters the
    // dispatcher from within the host call, and the host line follows once its answer 1 is known.
    EXPECT_EQ(joinLines(calls()), joinLines({opLine(effEditClose), opLine(effEditIdle),
                                             "host op=43 index=3 value=0 -> 1"}));
}

TEST_F(InstanceTest, CapabilityTable) {
    const struct {
        const char* text;
        VstIntPtr answer;
    } rows[] = {
        {"sendVstEvents", 0},
        {"sendVstMidiEvent", 0},
        {"sendVstTimeInfo", 1},
        {"receiveVstEvents", 1},
        {"receiveVstMidiEvent", 0},
        {"receiveVstTimeInfo", 0},
        {"reportConnectionChanges", 0},
        {"acceptIOChanges", 0},
        {"sizeWindow", 1},
        {"asyncProcessing", 0},
        {"offline", 1},
        {"supplyIdle", 1},
        {"supportShell", 0},
        {"openFileSelector", 0},
        {"editFile", 0},
        {"closeFileSelector", 0},
    };
    ASSERT_NE(create(""), nullptr);
    // One capture spans the whole table: a known text prints nothing even when its answer is 0,
    // which sets it apart from an unknown one.
    CaptureStderr();
    for (const auto& row : rows)
        EXPECT_EQ(host()(instance->effect, audioMasterCanDo, 0, 0, (void*)row.text, 0), row.answer)
            << row.text;
    EXPECT_EQ(GetCapturedStderr(), "");
    // Texts are compared exactly, so a different capital or a trailing blank makes a known
    // capability unknown.
    const char* unknown[] = {"SizeWindow", "sizeWindow ", "", "shellCategory"};
    for (const char* text : unknown) {
        CaptureStderr();
        EXPECT_EQ(host()(instance->effect, audioMasterCanDo, 0, 0, (void*)text, 0), 0) << text;
        EXPECT_EQ(GetCapturedStderr(), "Unknown can do: " + std::string(text) + "\n");
    }
    // Without a text there is nothing to answer and nothing to print.
    CaptureStderr();
    EXPECT_EQ(host()(instance->effect, audioMasterCanDo, 0, 0, nullptr, 0), 0);
    EXPECT_EQ(GetCapturedStderr(), "");
}

TEST_F(InstanceTest, VendorAndProductNames) {
    ASSERT_NE(create(""), nullptr);
    struct {
        int opcode;
        const char* text;
    } rows[] = {{audioMasterGetVendorString, "Sondreval Team"},
                {audioMasterGetProductString, "Sondreval"}};
    for (const auto& row : rows) {
        char buffer[64];
        // The filler shows how far the callback writes into the buffer.
        memset(buffer, 'z', sizeof buffer);
        EXPECT_EQ(host()(instance->effect, row.opcode, 0, 0, buffer, 0), 1);
        EXPECT_STREQ(buffer, row.text);
        // The byte after the terminator must survive. A name of nine characters ends with its
        // terminator at index 9, so index 10 still holds 'z'.
        EXPECT_EQ(buffer[strlen(row.text) + 1], 'z');
        // Without a buffer the answer is 0 instead of 1.
        EXPECT_EQ(host()(nullptr, row.opcode, 0, 0, nullptr, 0), 0);
    }
}

// The plug-in's index and value arrive as the message's index and value, width first, and the
// creator's return value becomes the host call's answer.
TEST_F(InstanceTest, WindowSizeRequestsReachTheCreator) {
    Recorder recorder;
    ASSERT_NE(create("", recordMessage, &recorder), nullptr);
    EXPECT_EQ(host()(instance->effect, audioMasterSizeWindow, 640, 480, nullptr, 0), 1);
    EXPECT_EQ(recorder.count, 1);
    EXPECT_EQ(recorder.last.type, 0);
    EXPECT_EQ(recorder.last.instance, instance);
    EXPECT_EQ(recorder.last.index, 640);
    EXPECT_EQ(recorder.last.value, 480);
    recorder.answer = 7;
    // The answer is passed through as a number, not reduced to 1 or 0, and a negative height keeps
    // its sign.
    EXPECT_EQ(host()(instance->effect, audioMasterSizeWindow, 1, (VstIntPtr)-2, nullptr, 0), 7);
    EXPECT_EQ(recorder.last.value, -2);
#if QUORVST_BITS == 64
    // The height is cut to 32 bits.
    host()(instance->effect, audioMasterSizeWindow, 1, (VstIntPtr)0x1000001E0LL, nullptr, 0);
    // The low 32 bits of 0x1000001E0 are 0x1E0, which is 480.
    EXPECT_EQ(recorder.last.value, 480);
#endif
    EXPECT_EQ(joinLines(calls()), "");
}

TEST_F(InstanceTest, WindowSizeWithoutACreatorCallbackIsAnswered0) {
    // With each editor idle (opcode 19) the fixture sends host opcode 15, a window size request of
    // 640 by 480.
    ASSERT_NE(create("call.op19=15/640/480"), nullptr);
    EXPECT_EQ(aeffectEditorIdle(instance), 1);
    EXPECT_EQ(joinLines(calls()),
              joinLines({opLine(effEditIdle), "host op=15 index=640 value=480 -> 0"}));
}

TEST_F(InstanceTest, TimeRecordOnlyWhileTheEngineRuns) {
    // Each editor idle now makes the plug-in ask for the time, so the same request can be repeated
    // before, during and after activation.
    ASSERT_NE(create("call.op19=7"), nullptr);
    EXPECT_EQ(aeffectEditorIdle(instance), 1);
    ASSERT_EQ(aeffectActivateEngine(instance, 512, 44100), 1);
    EXPECT_EQ(aeffectEditorIdle(instance), 1);
    // The answer is the address of the record that aeffectGetTime gives, whatever flags are asked
    // for in value.
    EXPECT_EQ(host()(instance->effect, audioMasterGetTime, 0, 0xffff, nullptr, 0),
              (VstIntPtr)aeffectGetTime(instance));
    ASSERT_EQ(aeffectDeactivateEngine(instance), 1);
    EXPECT_EQ(aeffectEditorIdle(instance), 1);
    std::vector<std::string> lines = calls();
    std::vector<std::string> hostLines;
    // Keeps only lines that begin with "host", dropping the idle and activation calls. The direct
    // call above is absent, since the fixture logs just the requests it makes itself.
    for (const std::string& line : lines)
        if (line.rfind("host", 0) == 0)
            hostLines.push_back(line);
    EXPECT_EQ(joinLines(hostLines), joinLines({"host op=7 index=0 value=0 -> 0",
                                               "host op=7 -> time samplePos=0 sampleRate=44100 "
                                               "flags=0",
                                               "host op=7 index=0 value=0 -> 0"}));
}

TEST_F(InstanceTest, WithoutTheMagicTheTimeIsWithheldButIdleStillForwarded) {
    ASSERT_NE(create(""), nullptr);
    // With an active engine the time would be available, so the 0 below can only come from the
    // missing magic.
    ASSERT_EQ(aeffectActivateEngine(instance, 64, 44100), 1);
    log.clear();
    // TearDown restores the magic; without it destruction would be refused.
    instance->effect->magic = 0;
    CaptureStderr();
    EXPECT_EQ(host()(instance->effect, audioMasterGetTime, 0, 0, nullptr, 0), 0);
    EXPECT_EQ(host()(instance->effect, audioMasterIdle, 0, 0, nullptr, 0), 1);
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(joinLines(calls()), opLine(effEditIdle) + "\n");
}

TEST_F(InstanceTest, CallsFromAPluginThread) {
    // The plug-in's thread asks from effOpen to effClose; the answers need no instance.
    ASSERT_NE(create("thread.count=20;thread.calls=1,37/0/0/supplyIdle", nullptr, nullptr, 0, true),
              nullptr);
    // Called by hand so that the instance is closed before the log is counted. It sets instance to
    // null, so the framework's own TearDown afterwards returns at once.
    TearDown();
    int version = 0, canDo = 0;
    for (const std::string& line : calls()) {
        // A comparison adds 1 or 0. Lines are counted rather than compared as a sequence, because
        // the thread's lines have no fixed place among the others.
        version += line == "host op=1 index=0 value=0 -> 2400";
        canDo += line == "host op=37 text=supplyIdle -> 1";
    }
    EXPECT_EQ(version, 20);
    EXPECT_EQ(canDo, 20);
}

} // namespace
