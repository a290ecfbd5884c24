// Instance operations on the fixture plug-in: preconditions, plug-in calls in order, text
// cuts, parameter write comparison, editor size, creation and destruction.
#include "instance_kit.h"

#include "base/base.h"

#include <cmath>
#include <cstddef>
#include <cstring>

namespace {

// The accepted column of kOps depends on these values: 3 parameters, 2 programs, a delay of 7, and
// dispatcher answers of 1 for bypass, text parameter and editor open. The flags include
// effFlagsHasEditor, so canEdit gives 1.
const char* const kConfig = "params=3;progs=2;delay=7;bypass=1;rect=10,20,310,420;flags=0x11;"
                            "str2param=1;editopen=1;param.0.value=0.25";

// Not zero, so that an output cleared to 0 also counts as touched.
const unsigned char kUntouched = 0x55;

/// An operation called with arguments that an open, valid instance accepts; scratch is a
/// 256-byte buffer every output pointer points into.
struct OpCase {
    // More than a label: two tests select rows by comparing this name, so renaming a row here
    // would silently drop it from their special cases.
    const char* name;
    bool needsOpen;                                   ///< refused while isOpen is 0
    int accepted;                                     ///< result on a valid instance
    int (*call)(_VstEffectInstance*, unsigned char*); ///< the operation
};

// As many values as kConfig has parameters; setParameters refuses any other count.
float kValues[3] = {0.1f, 0.2f, 0.3f};

// Lambdas without captures convert to plain function pointers, which brings operations of
// different signatures under one type. Several loops run the rows in this order on a single
// instance, so each row sees the state left by those before it. activateEngine stands last, so no
// other row in a pass runs with an active engine.
const OpCase kOps[] = {
    {"check", false, 1, [](_VstEffectInstance* i, unsigned char*) { return aeffectCheck(i); }},
    {"getNumParams", false, 3,
     [](_VstEffectInstance* i, unsigned char*) { return aeffectGetNumParams(i); }},
    {"getInitialDelay", false, 7,
     [](_VstEffectInstance* i, unsigned char*) { return aeffectGetInitialDelay(i); }},
    {"getParameter", true, 1,
     [](_VstEffectInstance* i, unsigned char* s) { return aeffectGetParameter(i, 1, (float*)s); }},
    {"getParameters", true, 1,
     [](_VstEffectInstance* i, unsigned char* s) { return aeffectGetParameters(i, (float*)s, 3); }},
    {"setParameter", true, 1,
     [](_VstEffectInstance* i, unsigned char*) { return aeffectSetParameter(i, 1, 0.5f); }},
    {"setParameters", true, 1,
     [](_VstEffectInstance* i, unsigned char*) { return aeffectSetParameters(i, kValues, 3); }},
    {"setBypass", false, 1,
     [](_VstEffectInstance* i, unsigned char*) { return aeffectSetBypass(i, 1); }},
    {"getCurrentDisplayValue", true, 1,
     [](_VstEffectInstance* i, unsigned char* s) {
         return aeffectGetCurrentDisplayValue(i, 0, (char*)s, 256);
     }},
    {"getDisplayValue", true, 1,
     [](_VstEffectInstance* i, unsigned char* s) {
         return aeffectGetDisplayValue(i, 0, 0.5f, (char*)s, 256);
     }},
    {"setStringParameter", true, 1,
     [](_VstEffectInstance* i, unsigned char*) { return aeffectSetStringParameter(i, 0, "0.5"); }},
    {"getNumPrograms", false, 2,
     [](_VstEffectInstance* i, unsigned char*) { return aeffectGetNumPrograms(i); }},
    {"setProgram", true, 1,
     [](_VstEffectInstance* i, unsigned char*) { return aeffectSetProgram(i, 1); }},
    {"getProgram", true, 1,
     [](_VstEffectInstance* i, unsigned char* s) { return aeffectGetProgram(i, (int*)s); }},
    {"getProgramName", true, 1,
     [](_VstEffectInstance* i, unsigned char* s) {
         return aeffectGetProgramName(i, (char*)s, 256);
     }},
    {"canEdit", false, 1, [](_VstEffectInstance* i, unsigned char*) { return aeffectCanEdit(i); }},
    {"editorGetSize", true, 1,
     [](_VstEffectInstance* i, unsigned char* s) {
         // The width goes to the first four bytes of scratch and the height to the next four. The
         // closed-instance test reads them back from there.
         return aeffectEditorGetSize(i, (int*)s, (int*)(s + 4));
     }},
    {"editorOpen", false, 1,
     [](_VstEffectInstance* i, unsigned char* s) { return aeffectEditorOpen(i, s); }},
    {"editorIdle", false, 1,
     [](_VstEffectInstance* i, unsigned char*) { return aeffectEditorIdle(i); }},
    {"editorClose", false, 1,
     [](_VstEffectInstance* i, unsigned char*) { return aeffectEditorClose(i); }},
    {"activateEngine", true, 1,
     [](_VstEffectInstance* i, unsigned char*) { return aeffectActivateEngine(i, 512, 44100); }},
};

// True only if all 256 bytes still hold the fill pattern. An operation that wrote the pattern
// itself would go unnoticed.
bool untouched(const unsigned char* scratch) {
    for (int k = 0; k < 256; ++k)
        if (scratch[k] != kUntouched)
            return false;
    return true;
}

// Needs no plug-in and therefore no InstanceTest. The buffer is filled anew for each row, so a
// stray write is charged to the operation that made it.
TEST(InstanceRefusal, NullInstanceRefusesEveryOperation) {
    for (const OpCase& op : kOps) {
        unsigned char scratch[256];
        memset(scratch, kUntouched, sizeof scratch);
        EXPECT_EQ(op.call(nullptr, scratch), 0) << op.name;
        EXPECT_TRUE(untouched(scratch)) << op.name;
    }
    EXPECT_EQ(aeffectDestroyEffect(nullptr), 0);
    EXPECT_EQ(aeffectGetTime(nullptr), nullptr);
}

// A plug-in that loses its magic after creation (creation refuses one without it).
TEST_F(InstanceTest, WrongMagicRefusesEveryOperationWithoutCalls) {
    ASSERT_NE(create(kConfig), nullptr);
    // Cleared only after a regular creation, so every other precondition holds and the refusals
    // are due to the magic alone.
    instance->effect->magic = 0;
    for (const OpCase& op : kOps) {
        unsigned char scratch[256];
        memset(scratch, kUntouched, sizeof scratch);
        EXPECT_EQ(op.call(instance, scratch), 0) << op.name;
        EXPECT_TRUE(untouched(scratch)) << op.name;
    }
    // Not even destruction touches a plug-in without the magic.
    EXPECT_EQ(aeffectDestroyEffect(instance), 0);
    EXPECT_EQ(joinLines(calls()), "");
}

TEST_F(InstanceTest, ClosedInstanceRefusesOnlyTheOperationsThatNeedItOpen) {
    ASSERT_NE(create(kConfig), nullptr);
    // Changes just the flag; the plug-in has not received effClose and could still answer.
    instance->isOpen = 0;
    for (const OpCase& op : kOps) {
        unsigned char scratch[256];
        memset(scratch, kUntouched, sizeof scratch);
        // Rows that are accepted while closed may call the plug-in, so their lines must not count
        // against the next row.
        log.clear();
        int result = op.call(instance, scratch);
        // Refusal means result 0, no call to the plug-in and untouched outputs, with editorGetSize
        // as the one exception for the outputs.
        if (op.needsOpen) {
            EXPECT_EQ(result, 0) << op.name;
            EXPECT_EQ(joinLines(calls()), "") << op.name;
            // The editor size outputs are cleared as soon as the instance is valid.
            if (strcmp(op.name, "editorGetSize") == 0)
                EXPECT_EQ(((int*)scratch)[0] | ((int*)scratch)[1], 0);
            else
                EXPECT_TRUE(untouched(scratch)) << op.name;
        } else {
            // Operations outside the needsOpen group must give the same result as on an open
            // instance, for example 3 from getNumParams.
            EXPECT_EQ(result, op.accepted) << op.name;
        }
    }
}

// The counterpart of the refusal tests: it proves that the arguments in kOps are good, so a 0
// elsewhere comes from the precondition under test. The last row leaves the engine active, which
// destruction has to cope with.
TEST_F(InstanceTest, OpenInstanceAcceptsEveryOperation) {
    ASSERT_NE(create(kConfig), nullptr);
    for (const OpCase& op : kOps) {
        unsigned char scratch[256];
        memset(scratch, kUntouched, sizeof scratch);
        EXPECT_EQ(op.call(instance, scratch), op.accepted) << op.name;
    }
}

/// Argument refusals on a valid, open instance of kConfig (3 parameters, 2 programs).
struct ArgumentCase {
    // Used in failure messages only.
    const char* name;
    int (*call)(_VstEffectInstance*, unsigned char*);
};

// Each row spoils one argument and keeps the rest valid. With 3 parameters the indices run from 0
// to 2, so -1 and 3 are the nearest bad ones, and a count must be exactly 3, so 2 and 4 both fail.
// Programs run from 0 to 1, which makes 2 the first bad index.
const ArgumentCase kBadArguments[] = {
    {"getParameter -1",
     [](_VstEffectInstance* i, unsigned char* s) { return aeffectGetParameter(i, -1, (float*)s); }},
    {"getParameter numParams",
     [](_VstEffectInstance* i, unsigned char* s) { return aeffectGetParameter(i, 3, (float*)s); }},
    {"getParameters count short",
     [](_VstEffectInstance* i, unsigned char* s) { return aeffectGetParameters(i, (float*)s, 2); }},
    {"getParameters count long",
     [](_VstEffectInstance* i, unsigned char* s) { return aeffectGetParameters(i, (float*)s, 4); }},
    {"getParameters null",
     [](_VstEffectInstance* i, unsigned char*) { return aeffectGetParameters(i, nullptr, 3); }},
    {"setParameter numParams",
     [](_VstEffectInstance* i, unsigned char*) { return aeffectSetParameter(i, 3, 0.5f); }},
    {"setParameter -1",
     [](_VstEffectInstance* i, unsigned char*) { return aeffectSetParameter(i, -1, 0.5f); }},
    {"setParameters count short",
     [](_VstEffectInstance* i, unsigned char*) { return aeffectSetParameters(i, kValues, 2); }},
    {"setParameters null",
     [](_VstEffectInstance* i, unsigned char*) { return aeffectSetParameters(i, nullptr, 3); }},
    {"getCurrentDisplayValue numParams",
     [](_VstEffectInstance* i, unsigned char* s) {
         return aeffectGetCurrentDisplayValue(i, 3, (char*)s, 256);
     }},
    {"getCurrentDisplayValue size 7",
     [](_VstEffectInstance* i, unsigned char* s) {
         // One below the smallest accepted size: 8 bytes hold seven characters and the terminator.
         return aeffectGetCurrentDisplayValue(i, 0, (char*)s, 7);
     }},
    {"getCurrentDisplayValue null text",
     [](_VstEffectInstance* i, unsigned char*) {
         return aeffectGetCurrentDisplayValue(i, 0, nullptr, 256);
     }},
    {"getDisplayValue -1",
     [](_VstEffectInstance* i, unsigned char* s) {
         return aeffectGetDisplayValue(i, -1, 0.5f, (char*)s, 256);
     }},
    {"getDisplayValue size 7",
     [](_VstEffectInstance* i, unsigned char* s) {
         return aeffectGetDisplayValue(i, 0, 0.5f, (char*)s, 7);
     }},
    {"getDisplayValue null text",
     [](_VstEffectInstance* i, unsigned char*) {
         return aeffectGetDisplayValue(i, 0, 0.5f, nullptr, 256);
     }},
    {"setStringParameter numParams",
     [](_VstEffectInstance* i, unsigned char*) { return aeffectSetStringParameter(i, 3, "1"); }},
    {"setProgram numPrograms",
     [](_VstEffectInstance* i, unsigned char*) { return aeffectSetProgram(i, 2); }},
    {"setProgram -1",
     [](_VstEffectInstance* i, unsigned char*) { return aeffectSetProgram(i, -1); }},
    {"getProgramName size 23",
     [](_VstEffectInstance* i, unsigned char* s) {
         // One below the smallest accepted size: 24 bytes hold 23 characters and the terminator.
         return aeffectGetProgramName(i, (char*)s, 23);
     }},
    {"getProgramName null",
     [](_VstEffectInstance* i, unsigned char*) { return aeffectGetProgramName(i, nullptr, 256); }},
};

TEST_F(InstanceTest, BadArgumentsAreRefusedWithoutCalls) {
    ASSERT_NE(create(kConfig), nullptr);
    for (const ArgumentCase& row : kBadArguments) {
        unsigned char scratch[256];
        memset(scratch, kUntouched, sizeof scratch);
        EXPECT_EQ(row.call(instance, scratch), 0) << row.name;
        EXPECT_TRUE(untouched(scratch)) << row.name;
        // The log is not cleared between rows, so a stray call also fails the rows after it. The
        // first name reported is the one at fault.
        EXPECT_EQ(joinLines(calls()), "") << row.name;
    }
}

// A write first asks the plug-in for the present value and sets only if the two differ as floats.
// So -0.0 equals the stored 0 and is skipped, whereas NaN differs even from itself and is set each
// time, as the repeated row shows.
TEST_F(InstanceTest, ParameterWritesSkipEqualValuesButNeverNaN) {
    ASSERT_NE(create("params=3;param.0.value=0.25;param.1.value=0;param.2.value=1"), nullptr);
    struct {
        int index;
        float value;
        std::vector<std::string> expected;
    } rows[] = {
        {0, 0.25f, {"get 0"}},
        {0, 0.5f, {"get 0", "set 0 0.5"}},
        {1, -0.0f, {"get 1"}},
        {2, NAN, {"get 2", "set 2 nan"}},
        {2, NAN, {"get 2", "set 2 nan"}},
    };
    for (const auto& row : rows) {
        log.clear();
        // A skipped write still counts as success and returns 1.
        EXPECT_EQ(aeffectSetParameter(instance, row.index, row.value), 1);
        EXPECT_EQ(joinLines(calls()), joinLines(row.expected)) << row.index;
    }
    log.clear();
    // By now the rows have left 0.5, 0 and NaN in the plug-in. The first value is therefore equal
    // and skipped, 0.75 replaces 0, and NaN is set again.
    float values[3] = {0.5f, 0.75f, NAN};
    EXPECT_EQ(aeffectSetParameters(instance, values, 3), 1);
    // Each parameter is read and written before the next is read; the reads are not gathered in
    // front.
    EXPECT_EQ(joinLines(calls()),
              joinLines({"get 0", "get 1", "set 1 0.75", "get 2", "set 2 nan"}));
}

#if defined(__i386__)
// A plug-in built for the x87 unit may answer getParameter with more precision than a float
// holds: this one leaves 1/3 at full register precision.
extern "C" float qvfExtendedThird(AEffect*, int32_t);
// Loads 1, divides it by the integer 3 pushed on the stack, and drops that integer again. The
// quotient stays in the x87 register in which i386 functions return a float, so nothing rounds it
// to float on the way.
asm(".text\n"
    ".globl qvfExtendedThird\n"
    ".type qvfExtendedThird, @function\n"
    "qvfExtendedThird:\n"
    "    fld1\n"
    "    pushl $3\n"
    "    fidivl (%esp)\n"
    "    addl $4, %esp\n"
    "    ret\n");
#endif

TEST_F(InstanceTest, ParameterWritesCompareTheFloatThePluginReports) {
#if defined(__i386__)
    ASSERT_NE(create("params=1"), nullptr);
    AEffectGetParameterProc get = instance->effect->getParameter;
    // Replaces the fixture's getter, which also means that reads no longer appear in the log.
    instance->effect->getParameter = qvfExtendedThird;
    // One third rounded to float. It differs from the register value, so comparing without first
    // rounding the plug-in's answer would find a change and cause a write.
    float third = 1.0f / 3.0f;
    EXPECT_EQ(aeffectSetParameter(instance, 0, third), 1);
    EXPECT_EQ(aeffectSetParameters(instance, &third, 1), 1);
    // Hands the effect its own getter back before the instance is destroyed.
    instance->effect->getParameter = get;
    // An empty log means that neither operation set the parameter.
    EXPECT_EQ(joinLines(calls()), "");
#else
    GTEST_SKIP() << "floats are returned at float precision here";
#endif
}

TEST_F(InstanceTest, ParameterReadsInIndexOrder) {
    ASSERT_NE(create("params=3;param.0.value=0.25;param.1.value=0.5;param.2.value=1"), nullptr);
    float values[3] = {};
    EXPECT_EQ(aeffectGetParameters(instance, values, 3), 1);
    // One read per parameter in ascending order, and nothing else is asked of the plug-in.
    EXPECT_EQ(joinLines(calls()), joinLines({"get 0", "get 1", "get 2"}));
    EXPECT_EQ(values[0], 0.25f);
    EXPECT_EQ(values[1], 0.5f);
    EXPECT_EQ(values[2], 1.0f);
    log.clear();
    // A null value pointer is accepted and asks nothing.
    EXPECT_EQ(aeffectGetParameter(instance, 1, nullptr), 1);
    float value = 0.0f;
    EXPECT_EQ(aeffectGetParameter(instance, 1, &value), 1);
    EXPECT_EQ(value, 0.5f);
    // A single read for two successful calls: the one with the null pointer returned 1 without
    // asking.
    EXPECT_EQ(joinLines(calls()), "get 1\n");
}

// Showing a value that is not the current one needs a temporary write: the old value is read, the
// new one set, its text fetched and the old one set again. The parameter thus really changes for a
// moment, but ends at 0.25 as before.
TEST_F(InstanceTest, DisplayValueSetsDisplaysAndRestores) {
    ASSERT_NE(create("params=1;param.0.value=0.25;kind=db"), nullptr);
    char text[256];
    EXPECT_EQ(aeffectGetDisplayValue(instance, 0, 1.0f, text, sizeof text), 1);
    EXPECT_STREQ(text, "0.0 dB");
    EXPECT_EQ(joinLines(calls()),
              joinLines({"get 0", "set 0 1", opLine(effGetParamDisplay), "set 0 0.25"}));
    log.clear();
    EXPECT_EQ(aeffectGetCurrentDisplayValue(instance, 0, text, sizeof text), 1);
    // Cut to seven characters although the buffer has 256 bytes, so the limit does not grow with
    // the caller's buffer. The shorter "0.0 dB" above fits whole.
    EXPECT_STREQ(text, "-45.0 d");
    // The current value is displayed without reading or setting the parameter.
    EXPECT_EQ(joinLines(calls()), joinLines({opLine(effGetParamDisplay)}));
}

TEST_F(InstanceTest, TextsAreCutWhateverThePluginWrites) {
    // Exactly sized heap buffers: the sanitizer build reports any write past them.
    ASSERT_NE(create("params=2;progs=1;param.0.kind=text:-12.500 dB;param.1.kind=long;"
                     "prog.0.name=A program name longer than 23"),
              nullptr);
    // Eight bytes, the least the operation accepts, filled with '?' so that a missing terminator
    // would show.
    std::vector<char> display(8, '?');
    EXPECT_EQ(aeffectGetCurrentDisplayValue(instance, 0, display.data(), 8), 1);
    // Seven of the ten characters in "-12.500 dB" remain, followed by the terminator.
    EXPECT_STREQ(display.data(), "-12.500");
    // 256 characters without a terminator.
    EXPECT_EQ(aeffectGetCurrentDisplayValue(instance, 1, display.data(), 8), 1);
    EXPECT_STREQ(display.data(), "xxxxxxx");
    // The detour through a temporary value ends in the same cut.
    EXPECT_EQ(aeffectGetDisplayValue(instance, 1, 0.5f, display.data(), 8), 1);
    EXPECT_STREQ(display.data(), "xxxxxxx");
    std::vector<char> name(24, '?');
    EXPECT_EQ(aeffectGetProgramName(instance, name.data(), 24), 1);
    // Exactly 23 characters are left, up to the first letter of "than"; the 24th byte is the
    // terminator.
    EXPECT_STREQ(name.data(), "A program name longer t");
}

TEST_F(InstanceTest, ProgramsGoThroughTheDispatcher) {
    ASSERT_NE(create("params=1;progs=3;prog.2.name=Third;prog.2.values=0.75"), nullptr);
    // Index 2 is the last of three programs. It travels in the dispatcher's value argument, with
    // index 0, as the expected line below shows.
    EXPECT_EQ(aeffectSetProgram(instance, 2), 1);
    int program = -1;
    EXPECT_EQ(aeffectGetProgram(instance, &program), 1);
    EXPECT_EQ(program, 2);
    // A null output is accepted and causes no call, which is why effGetProgram appears only once
    // in the log.
    EXPECT_EQ(aeffectGetProgram(instance, nullptr), 1);
    char name[256];
    EXPECT_EQ(aeffectGetProgramName(instance, name, sizeof name), 1);
    EXPECT_STREQ(name, "Third");
    EXPECT_EQ(joinLines(calls()), joinLines({opLine(effSetProgram, 0, 2), opLine(effGetProgram),
                                             opLine(effGetProgramName)}));
}

/// Dispatcher answers that the operation turns into 1 or 0.
struct AnswerCase {
    // Appended to "params=1;" to set the dispatcher answer under test.
    const char* config;
    int (*call)(_VstEffectInstance*);
    int expected;
    // The single dispatcher line that the operation must cause, without its line end.
    std::string line;
};

// Any answer other than 0 becomes 1, so 5 and -1 both count as success. In the 64-bit row the low
// 32 bits of 0x100000000 are all zero; cutting the answer to an int before testing it would
// wrongly give 0.
TEST_F(InstanceTest, DispatcherAnswersBecomeFlags) {
    const AnswerCase rows[] = {
        {"bypass=0", [](_VstEffectInstance* i) { return aeffectSetBypass(i, 1); }, 0,
         opLine(effSetBypass, 0, 1)},
        {"bypass=1", [](_VstEffectInstance* i) { return aeffectSetBypass(i, 0); }, 1,
         opLine(effSetBypass, 0, 0)},
        {"str2param=0", [](_VstEffectInstance* i) { return aeffectSetStringParameter(i, 0, "x"); },
         0, opLine(effString2Parameter)},
        {"str2param=5", [](_VstEffectInstance* i) { return aeffectSetStringParameter(i, 0, "x"); },
         1, opLine(effString2Parameter)},
        {"editopen=0", [](_VstEffectInstance* i) { return aeffectEditorOpen(i, nullptr); }, 0,
         opLine(effEditOpen)},
        {"editopen=-1", [](_VstEffectInstance* i) { return aeffectEditorOpen(i, nullptr); }, 1,
         opLine(effEditOpen)},
        {"", [](_VstEffectInstance* i) { return aeffectEditorIdle(i); }, 1, opLine(effEditIdle)},
        {"", [](_VstEffectInstance* i) { return aeffectEditorClose(i); }, 1, opLine(effEditClose)},
#if QUORVST_BITS == 64
        // Any bit of the whole answer counts.
        {"bypass=0x100000000", [](_VstEffectInstance* i) { return aeffectSetBypass(i, 1); }, 1,
         opLine(effSetBypass, 0, 1)},
#endif
    };
    for (const AnswerCase& row : rows) {
        // The answers are part of the fixture's configuration, so every row needs an instance of
        // its own.
        ASSERT_NE(create(std::string("params=1;") + row.config), nullptr);
        EXPECT_EQ(row.call(instance), row.expected) << row.config;
        EXPECT_EQ(joinLines(calls()), row.line + "\n") << row.config;
        // Destroys this row's instance before create overwrites the pointer; the automatic
        // TearDown after the last row then finds null.
        TearDown();
    }
}

TEST_F(InstanceTest, QueriesReadTheEffect) {
    // Flags without the editor bit, so that canEdit starts at 0.
    ASSERT_NE(create("params=5;progs=4;delay=64;flags=0x10"), nullptr);
    EXPECT_EQ(aeffectGetNumParams(instance), 5);
    EXPECT_EQ(aeffectGetNumPrograms(instance), 4);
    EXPECT_EQ(aeffectGetInitialDelay(instance), 64);
    EXPECT_EQ(aeffectCanEdit(instance), 0);
    // Altered behind the instance's back: the new answer shows that the flag is read from the
    // effect on each call and not stored at creation.
    instance->effect->flags |= effFlagsHasEditor;
    EXPECT_EQ(aeffectCanEdit(instance), 1);
    // The index check reads numParams at the time of the call.
    instance->effect->numParams = 6;
    // Index 5 is out of range for the original five parameters and becomes valid only through the
    // raised count.
    EXPECT_EQ(aeffectSetParameter(instance, 5, 1.0f), 1);
    EXPECT_EQ(joinLines(calls()), "get 5\nset 5 1\n");
}

// The four numbers are top, left, bottom and right. For 10,20,310,420 the width is 420 - 20 = 400
// and the height 310 - 10 = 300; negative edges work alike, 200 - (-200) = 400 and 100 - (-100) =
// 200.
TEST_F(InstanceTest, EditorSizeFromTheRectangle) {
    struct {
        const char* config;
        int expected;
        int width;
        int height;
    } rows[] = {
        {"rect=10,20,310,420", 1, 400, 300},
        {"rect=-100,-200,100,200", 1, 400, 200},
        {"", 0, 0, 0}, // the plug-in answers 0 and gives no rectangle
    };
    for (const auto& row : rows) {
        ASSERT_NE(create(row.config), nullptr);
        // Neither a plausible size nor 0, so the refused row proves that both outputs are cleared
        // and not merely left alone.
        int width = -7, height = -7;
        EXPECT_EQ(aeffectEditorGetSize(instance, &width, &height), row.expected) << row.config;
        EXPECT_EQ(width, row.width) << row.config;
        EXPECT_EQ(height, row.height) << row.config;
        EXPECT_EQ(joinLines(calls()), opLine(effEditGetRect) + "\n");
        // Both outputs are optional; the result still tells whether there is a rectangle.
        EXPECT_EQ(aeffectEditorGetSize(instance, nullptr, nullptr), row.expected) << row.config;
        TearDown();
    }
}

// Claims a rectangle but gives none.
VstIntPtr claimRectangle(AEffect*, int32_t opcode, int32_t, VstIntPtr, void*, float) {
    return opcode == effEditGetRect ? 1 : 0;
}

TEST_F(InstanceTest, EditorSizeWithoutARectangleIsRefused) {
    ASSERT_NE(create(""), nullptr);
    AEffectDispatcherProc dispatcher = instance->effect->dispatcher;
    // The answer 1 alone must not be believed: the operation also has to check that it was given a
    // rectangle before it reads one.
    instance->effect->dispatcher = claimRectangle;
    int width = -7, height = -7;
    EXPECT_EQ(aeffectEditorGetSize(instance, &width, &height), 0);
    // Restored before TearDown, so that destruction reaches the fixture's own dispatcher again.
    instance->effect->dispatcher = dispatcher;
    EXPECT_EQ(width, 0);
    EXPECT_EQ(height, 0);
}

TEST_F(InstanceTest, CreationOpensThePluginAndFillsTheTable) {
    // Reset first, so that the value checked below must have been set by this creation.
    QUORVST_CurrentPluginId = 0;
    ASSERT_NE(create("params=1", nullptr, nullptr, 0x41424344, true), nullptr);
    EXPECT_EQ(joinLines(calls()), joinLines({"entry", opLine(effOpen)}));
    EXPECT_EQ(QUORVST_CurrentPluginId, 0x41424344);
    // The way back from an effect to its instance. The host callback depends on it: with 0 in this
    // field it treats the call as having no instance.
    EXPECT_EQ(instance->effect->resvd1, (VstIntPtr)instance);
    EXPECT_EQ(instance->isOpen, 1);
    // There is no engine until activation.
    EXPECT_EQ(instance->engine, nullptr);
    EXPECT_NE(instance->hostCallback, nullptr);
    // Without a callback from the creator the field holds a default one that answers 0, so it can
    // be called unconditionally. It must also bear null arguments.
    EXPECT_EQ(instance->hostCallback(nullptr, nullptr), 0);
    // In slot order, which callers of the table rely on. The last two slots, destroyEffect and
    // releaseEffect, hold the same function.
    const void* expected[] = {
        (void*)aeffectCheck,
        (void*)aeffectGetNumParams,
        (void*)aeffectGetInitialDelay,
        (void*)aeffectGetParameter,
        (void*)aeffectGetParameters,
        (void*)aeffectSetParameter,
        (void*)aeffectSetParameters,
        (void*)aeffectSetBypass,
        (void*)aeffectGetCurrentDisplayValue,
        (void*)aeffectGetDisplayValue,
        (void*)aeffectSetStringParameter,
        (void*)aeffectGetNumPrograms,
        (void*)aeffectSetProgram,
        (void*)aeffectGetProgram,
        (void*)aeffectGetProgramName,
        (void*)aeffectCanEdit,
        (void*)aeffectEditorGetSize,
        (void*)aeffectEditorOpen,
        (void*)aeffectEditorIdle,
        (void*)aeffectEditorClose,
        (void*)aeffectActivateEngine,
        (void*)aeffectStartEngine,
        (void*)aeffectProcessAudio,
        (void*)aeffectStopEngine,
        (void*)aeffectDeactivateEngine,
        (void*)aeffectDestroyEffect,
        (void*)aeffectDestroyEffect,
    };
    // The 27 slots lead the record, pointer-sized, in this order.
    void* const* slots = (void* const*)instance;
    // Views the start of the record as an array of pointers, so a field inserted, removed or moved
    // among the slots shows up as a mismatch from that place on.
    for (int k = 0; k < 27; ++k)
        EXPECT_EQ(slots[k], expected[k]) << "slot " << k;
    // Slots 0 to 26 fill the record up to offset 27 * sizeof(void*), with no padding before
    // hostCallback; isOpen follows four pointer sizes later.
    EXPECT_EQ(offsetof(_VstEffectInstance, hostCallback), 27 * sizeof(void*));
    EXPECT_EQ(offsetof(_VstEffectInstance, isOpen), 31 * sizeof(void*));
}

TEST_F(InstanceTest, CreationFailures) {
    // A recognisable value that differs from the id 5 asked for below.
    QUORVST_CurrentPluginId = 77;
    EXPECT_EQ(aeffectCreateEffect(nullptr, nullptr, nullptr, 5), nullptr);
    // A creation refused for lack of an entry function leaves the global id as it was.
    EXPECT_EQ(QUORVST_CurrentPluginId, 77);
    // An entry function that makes no effect, or one that cannot be called: no effOpen and
    // no call at all, nothing left behind (the sanitizer build's leak check sees the rest).
    for (const char* config : {"null=1", "magic=0", "magic=0x50747356", "nodispatcher=1"}) {
        log.clear();
        // create stores the null result in instance, so TearDown has nothing to destroy after a
        // failure.
        EXPECT_EQ(create(config, nullptr, nullptr, 5, true), nullptr) << config;
        EXPECT_EQ(joinLines(calls()), "entry\n") << config;
    }
}

// A plug-in that declares parameters but lacks getParameter or setParameter: the operations
// that need them are refused without any call; the others still work.
TEST_F(InstanceTest, ParameterOperationsWithoutThePluginsCallsAreRefused) {
    // Must match the names in kOps. getDisplayValue belongs here because it reads, sets and
    // restores the parameter.
    const char* const needParameters[] = {"getParameter", "getParameters", "setParameter",
                                          "setParameters", "getDisplayValue"};
    // One missing call is enough to refuse the whole group: getParameter is refused even when only
    // setParameter is absent, and the other way round.
    for (const char* missing : {";nogetparameter=1", ";nosetparameter=1"}) {
        ASSERT_NE(create(std::string(kConfig) + missing), nullptr) << missing;
        for (const OpCase& op : kOps) {
            bool refused = false;
            for (const char* name : needParameters)
                refused = refused || strcmp(op.name, name) == 0;
            // Other rows are passed over, as they may call the plug-in and would spoil the check
            // for an empty log.
            if (!refused)
                continue;
            unsigned char scratch[256];
            memset(scratch, kUntouched, sizeof scratch);
            EXPECT_EQ(op.call(instance, scratch), 0) << op.name << missing;
            EXPECT_TRUE(untouched(scratch)) << op.name << missing;
        }
        EXPECT_EQ(joinLines(calls()), "") << missing;
        char text[256];
        // Still works, because it goes through the dispatcher alone and needs neither of the two
        // calls.
        EXPECT_EQ(aeffectGetCurrentDisplayValue(instance, 0, text, sizeof text), 1) << missing;
        EXPECT_EQ(aeffectDestroyEffect(instance), 1);
        // Destroyed by hand for the next round, so the pointer must not remain for TearDown.
        instance = nullptr;
    }
}

TEST_F(InstanceTest, DestructionStopsAnActiveEngineAndCloses) {
    ASSERT_NE(create("params=1"), nullptr);
    ASSERT_EQ(aeffectActivateEngine(instance, 256, 48000), 1);
    // Drops the lines of the activation, leaving only what destruction sends.
    log.clear();
    // Called through the table's releaseEffect slot; the next test takes destroyEffect, so both
    // ways out are exercised.
    EXPECT_EQ(instance->releaseEffect(instance), 1);
    // The instance is gone. TearDown would otherwise write the magic and isOpen through a dangling
    // pointer.
    instance = nullptr;
    // Processing has to stop before the plug-in is closed, so the order of the two lines matters.
    EXPECT_EQ(joinLines(calls()), joinLines({opLine(effStopProcess), opLine(effClose)}));
}

TEST_F(InstanceTest, DestructionOfAnIdleInstanceOnlyCloses) {
    ASSERT_NE(create("params=1"), nullptr);
    EXPECT_EQ(instance->destroyEffect(instance), 1);
    instance = nullptr;
    // No effStopProcess, as there was never an engine to stop.
    EXPECT_EQ(joinLines(calls()), opLine(effClose) + "\n");
}

} // namespace
