// Command loop on a test double: the start condition, the entries the serve action never
// registers (editor, context callback, lock), request bounds and the trace lines.
#include "instance/instance.h"
#include "service/registry.h"
#include "service/service.h"
#include "wire.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <vector>

namespace {

/// The test double behind the opaque instance pointer.
struct Fake {
    // Three entries, matching the default numParams. setParam drops writes past the end and
    // getParam answers 0.0 there, so a test can raise numParams without growing this vector.
    std::vector<float> params{0.1f, 0.2f, 0.3f};
    int numParams = 3; ///< answered count; may differ from params.size() for bound tests
    int programs = 2;
    int program = 0;
    int hasEditor = 1;
    int getFails = -1;    ///< index whose getParameter fails
    int displayFails = 0; ///< getDisplayParameter answers 0
    int setAnswer = 1;    ///< setParameter's answer
    void* window = nullptr;
    int activated = 0; ///< block size of the active engine, 0 while none
    // Log of selected entry calls, in order. Tests compare it to show what reached the plug-in, so
    // an entry that starts or stops logging here changes their expected lists.
    std::vector<std::string> calls;
};

Fake* g_fake = nullptr;
// Collects the trace text across calls. SetUp empties it, and a test that serves several times
// must clear it again before checking a single run.
std::string g_trace;

// Valid only because the tests pass the address of a Fake, cast to the opaque type, as the
// instance.
Fake* fake(_VstEffectInstance* instance) {
    return (Fake*)instance;
}

int numParams(_VstEffectInstance* i) {
    return fake(i)->numParams;
}
int delay(_VstEffectInstance*) {
    return 64;
}
// Logs before the range check, so calls with a bad index are recorded too. The answer is
// independent of the store: with setAnswer 0 the value is still written.
int setParam(_VstEffectInstance* i, int index, float value) {
    fake(i)->calls.push_back("set " + std::to_string(index) + " " + std::to_string(value));
    // The cast turns a negative index into a huge one, so this single comparison covers both ends
    // of the range.
    if ((size_t)index < fake(i)->params.size())
        fake(i)->params[index] = value;
    return fake(i)->setAnswer;
}
// On failure *value is left untouched. An index outside params still succeeds, with 0.0, so a
// refusal of such an index must come from the service and not from this entry.
int getParam(_VstEffectInstance* i, int index, float* value) {
    if (index == fake(i)->getFails)
        return 0;
    *value = (size_t)index < fake(i)->params.size() ? fake(i)->params[index] : 0.0f;
    return 1;
}
int display(_VstEffectInstance* i, int index, char* text, int size) {
    // Insists on a 256 byte buffer. A service that passed another size would get a failed display
    // read.
    if (fake(i)->displayFails || size != 256)
        return 0;
    snprintf(text, size, "%d=%.2f", index, fake(i)->params[index]);
    return 1;
}
int numPrograms(_VstEffectInstance* i) {
    return fake(i)->programs;
}
int setProgram(_VstEffectInstance* i, int program) {
    fake(i)->program = program;
    return 1;
}
int getProgram(_VstEffectInstance* i, int* program) {
    *program = fake(i)->program;
    return 1;
}
int programName(_VstEffectInstance*, char* text, int size) {
    snprintf(text, size, "Prog");
    return 1;
}
int bypass(_VstEffectInstance* i, int flag) {
    fake(i)->calls.push_back("bypass " + std::to_string(flag));
    return 1;
}
// Logs before deciding, so a refused activation shows in calls as well. A second activation
// without a deactivate in between answers 0 and keeps the first block size.
int activate(_VstEffectInstance* i, int blockSize, int rate) {
    fake(i)->calls.push_back("activate " + std::to_string(blockSize) + " " + std::to_string(rate));
    if (fake(i)->activated)
        return 0;
    fake(i)->activated = blockSize;
    return 1;
}
// Clears the size that blockSize() reports, which is how the service learns that no engine is
// active. This entry leaves no line in calls.
int deactivate(_VstEffectInstance* i) {
    fake(i)->activated = 0;
    return 1;
}
int blockSize(_VstEffectInstance* i) {
    return fake(i)->activated;
}
int start(_VstEffectInstance*) {
    return 1;
}
int stop(_VstEffectInstance*) {
    return 1;
}
// Doubles every sample, so the answer shows the block went through in place.
int process(_VstEffectInstance* i, float* input, float* output, int channels, int frames) {
    // The pointer comparison is made here because the doubling alone would look the same with
    // separate buffers. For 2 channels of 4 frames in one buffer the line reads "process 2x4 in
    // place".
    fake(i)->calls.push_back("process " + std::to_string(channels) + "x" + std::to_string(frames) +
                             (input == output ? " in place" : ""));
    // Treats the block as one flat run of channels * frames samples. Each output depends on the
    // input at the same position alone, so reading and writing the same buffer is fine.
    for (int k = 0; k < channels * frames; ++k)
        output[k] = input[k] * 2;
    return 1;
}
// Logged so that a test can tell that the plug-in was asked, and how many times.
int hasEditor(_VstEffectInstance* i) {
    fake(i)->calls.push_back("hasEditor");
    return fake(i)->hasEditor;
}
int editorSize(_VstEffectInstance*, int* width, int* height) {
    *width = 400;
    *height = 300;
    return 1;
}
int editorOpen(_VstEffectInstance* i, void* window) {
    fake(i)->window = window;
    return 1;
}
int editorIdle(_VstEffectInstance*) {
    return 1;
}
int editorClose(_VstEffectInstance*) {
    return 1;
}

// Appends without adding a line end, since the formats bring their own. Text beyond 511 characters
// of a single call is cut off by vsnprintf.
void traceCapture(const char* format, ...) {
    char line[512];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    g_trace += line;
}

// Restores the common starting point: the sixteen main entries and the block size query present,
// the optional, editor and context callbacks absent. The lock callback is not touched here.
void registerAll() {
    quorvstRegisterVSTCallbacks(numParams, delay, setParam, getParam, display, numPrograms,
                                setProgram, getProgram, programName, bypass, activate, deactivate,
                                start, stop, process, hasEditor);
    quorvstRegisterVSTOptionalCallbacks(nullptr);
    quorvstRegisterVSTEditorCallbacks(nullptr, nullptr, nullptr, nullptr);
    quorvstRegisterEngineBlockSize(blockSize);
    quorvstRegisterProcessContext(nullptr, nullptr);
}

// Registrations outlive a single test, so they are reset both before and after it. googletest
// builds a new fixture object per test, which gives fakeInstance its default values again, but not
// the globals.
class Dispatcher : public ::testing::Test {
  protected:
    void SetUp() override {
        g_fake = &fakeInstance;
        g_trace.clear();
        registerAll();
    }
    void TearDown() override {
        registerAll();
        // registerAll() leaves the lock alone, so it is removed here. Otherwise later tests would
        // run with the lock test's callbacks and a pointer to its local variable, which no longer
        // exists.
        quorvstRegisterIOLockCallback(nullptr, nullptr, nullptr);
    }
    /// Serves input on the in-memory stream; returns the loop's result.
    int serve(const std::string& input, quorvstTraceProc trace = nullptr) {
        useMemoryStream(input);
        return quorvstProcessHostMessages(nullptr, (_VstEffectInstance*)&fakeInstance, trace);
    }
    Fake fakeInstance;
};

} // namespace

TEST_F(Dispatcher, MissingNeededEntryDoesNotStart) {
    // The twelve needed entries, by their place in the registration; the other four
    // (initial delay, bypass, activate, deactivate) are not part of the start condition.
    for (int missing = 0; missing < 16; ++missing) {
        // Holds the entries that take nothing but the instance, at the index of their place in the
        // registration. The null places belong to entries with other signatures, kept in the typed
        // variables below. Everything is built anew in each pass, so exactly one entry is missing
        // at a time.
        quorvstOpVoid v[16] = {numParams, delay,   nullptr, nullptr,  nullptr, numPrograms,
                               nullptr,   nullptr, nullptr, nullptr,  nullptr, deactivate,
                               start,     stop,    nullptr, hasEditor};
        quorvstOpSetParameter sp = setParam;
        quorvstOpGetParameter gp = getParam;
        quorvstOpDisplay dp = display;
        quorvstOpInt spg = setProgram, byp = bypass;
        quorvstOpIntOut gpg = getProgram;
        quorvstOpText pn = programName;
        quorvstOpActivate act = activate;
        quorvstOpProcess proc = process;
        // Places with their own signature clear their typed variable. The default branch covers 0,
        // 1, 5, 11, 12, 13 and 15, which are passed on from the array.
        switch (missing) {
        case 2:
            sp = nullptr;
            break;
        case 3:
            gp = nullptr;
            break;
        case 4:
            dp = nullptr;
            break;
        case 6:
            spg = nullptr;
            break;
        case 7:
            gpg = nullptr;
            break;
        case 8:
            pn = nullptr;
            break;
        case 9:
            byp = nullptr;
            break;
        case 10:
            act = nullptr;
            break;
        case 14:
            proc = nullptr;
            break;
        default:
            v[missing] = nullptr;
            break;
        }
        quorvstRegisterVSTCallbacks(v[0], v[1], sp, gp, dp, v[5], spg, gpg, pn, byp, act, v[11],
                                    v[12], v[13], proc, v[15]);
        // Keep in step with the start condition: 1 is the initial delay, 9 bypass, 10 activate, 11
        // deactivate.
        bool optional = missing == 1 || missing == 9 || missing == 10 || missing == 11;
        g_trace.clear();
        EXPECT_EQ(optional ? 1 : 0, serve(Wire().code("chck").bytes, traceCapture)) << missing;
        if (!optional) {
            // A refused start has no side effects: the command is still unread, nothing is
            // answered, and not even the trace line for opening the device appears.
            EXPECT_EQ("chck", memoryRest()) << missing;
            EXPECT_EQ("", g_memory.output) << missing;
            EXPECT_EQ("", g_trace) << missing;
        }
    }
}

// A null stream is the open callback's way of reporting failure.
static void* _refuseOpen(void*) {
    return nullptr;
}
static int _closeStream(void*) {
    return 1;
}

TEST_F(Dispatcher, TransportThatDoesNotOpenDoesNotStart) {
    useMemoryStream("chck");
    // Read and write still work on the memory stream, so a loop that ignored the failed open would
    // consume "chck" and be caught by the check on the rest.
    quorvstRegisterIOCallbacks(_refuseOpen, memoryRead, memoryWrite, nullptr, _closeStream,
                               nullptr);
    EXPECT_EQ(0, quorvstProcessHostMessages((void*)1, (_VstEffectInstance*)&fakeInstance, nullptr));
    EXPECT_EQ("chck", memoryRest());
    useMemoryStream("chck");
    EXPECT_EQ(0, quorvstProcessHostMessages((void*)1, (_VstEffectInstance*)&fakeInstance, nullptr));
}

TEST_F(Dispatcher, EditorCommandsWithRegisteredEntries) {
    // One row per combination of entries. The flags are listed as open, size, idle, close, while
    // the registration below takes size before open.
    struct Case {
        const char* name;
        int hasEditor;
        bool open, size, idle, close;
        const char* answer;
    } cases[] = {
        {"all", 1, true, true, true, true, "OK  "},
        {"no idle needed", 1, true, true, false, true, "OK  "},
        {"no editor", 0, true, true, true, true, "FAIL"},
        {"no open", 1, false, true, true, true, "FAIL"},
        {"no size", 1, true, false, true, true, "FAIL"},
        {"no close", 1, true, true, true, false, "FAIL"},
    };
    for (const Case& c : cases) {
        fakeInstance.hasEditor = c.hasEditor;
        fakeInstance.calls.clear();
        quorvstRegisterVSTEditorCallbacks(
            c.size ? editorSize : nullptr, c.open ? editorOpen : nullptr,
            c.idle ? editorIdle : nullptr, c.close ? editorClose : nullptr);
        g_trace.clear();
        serve(Wire().code("canE").bytes, traceCapture);
        EXPECT_EQ(c.answer, g_memory.output) << c.name;
        // The plug-in is asked exactly once in each row, even where a missing entry already
        // decides the answer.
        EXPECT_EQ(std::vector<std::string>{"hasEditor"}, fakeInstance.calls) << c.name;
        // "FAIL" to this query is a regular answer meaning no, so it must not be traced as a
        // failed command.
        EXPECT_EQ(std::string::npos, g_trace.find("Failed")) << c.name;
    }

    // The last row left the close entry out, so all four are registered again before the editor is
    // driven. Its hasEditor value of 1 stays in effect.
    quorvstRegisterVSTEditorCallbacks(editorSize, editorOpen, editorIdle, editorClose);
    // Different bits in both halves, so a handle that was truncated or had its halves swapped
    // would not compare equal in a 64-bit build.
    const uint64_t handle = 0x1234567887654321ull;
    serve(Wire()
              .code("edtS")
              .code("edtO")
              .u64(0)
              .code("edtO")
              .u64(handle)
              .code("edtI")
              .code("edtC")
              .bytes);
    // The single failure belongs to the zero window handle. editorOpen itself would accept null,
    // so the refusal has to come from the service.
    EXPECT_EQ(Wire().ok().i32(400).i32(300).fail().ok().ok().ok().bytes, g_memory.output);
    EXPECT_EQ((void*)(uintptr_t)handle, fakeInstance.window); // low 32 bits in quorvst32
}

TEST_F(Dispatcher, UnregisteredOptionalEntriesFail) {
    // The four nulls are the initial delay, bypass, activate and deactivate. The
    // set-parameter-from-text and editor entries are already absent through SetUp.
    quorvstRegisterVSTCallbacks(numParams, nullptr, setParam, getParam, display, numPrograms,
                                setProgram, getProgram, programName, nullptr, nullptr, nullptr,
                                start, stop, process, hasEditor);
    // Commands with arguments must consume them even though their entry is missing. If "ateg" left
    // its two integers unread, they would be taken for the next code and the closing "chck" would
    // not get its OK.
    serve(Wire()
              .code("dlay")
              .code("byps")
              .i32(1)
              .code("ateg")
              .i32(64)
              .i32(44100)
              .code("dteg")
              .code("ssp ")
              .i32(0)
              .str("x")
              .code("edtS")
              .code("edtI")
              .code("edtC")
              .code("chck")
              .bytes);
    EXPECT_EQ(Wire().fail().fail().fail().fail().fail().fail().fail().fail().ok().bytes,
              g_memory.output);
}

// A count operation during which the plug-in asks for a new window size.
static int _countWithNotification(_VstEffectInstance*) {
    // The 7 and 9 are the values expected back in the notification, ahead of the count of 5.
    _VstEffectMessage message = {0, nullptr, 7, 9};
    quorvstHostCallback(nullptr, &message);
    return 5;
}

TEST_F(Dispatcher, NotificationInsideACountComesAheadOfTheAnswer) {
    // The same function stands in for the parameter count, the initial delay and the program
    // count, so the three commands below must produce identical bytes.
    quorvstRegisterVSTCallbacks(_countWithNotification, _countWithNotification, setParam, getParam,
                                display, _countWithNotification, setProgram, getProgram,
                                programName, bypass, activate, deactivate, start, stop, process,
                                hasEditor);
    serve(Wire().code("npar").code("dlay").code("nprg").bytes);
    // The notification arises while the count is being fetched, so an OK sent before calling the
    // plug-in would end up in front of it and break this order.
    std::string one = Wire().cdat(0, 7, 9).ok().i32(5).bytes;
    EXPECT_EQ(one + one + one, g_memory.output);
    EXPECT_EQ(3, g_memory.writes); // each answer with its notification in one write
}

// An answer the output does not take ends the session: nothing more is read or written.
TEST_F(Dispatcher, AnswerThatCannotBeWrittenEndsTheSession) {
    useMemoryStream(Wire().code("npar").code("chck").code("chck").bytes);
    // The full answer to "npar" is 8 bytes: "OK  " and the count 3 as a 32-bit integer. With 5
    // accepted, the output ends after the count's low byte, 0x03.
    g_memory.writeLimit = 5;
    // The result is 0 here, unlike the 1 returned when a context callback or "exit" ends the loop.
    EXPECT_EQ(0, quorvstProcessHostMessages(nullptr, (_VstEffectInstance*)&fakeInstance, nullptr));
    EXPECT_EQ(Wire().ok().raw("\x03", 1).bytes, g_memory.output);
    EXPECT_EQ(1, g_memory.writes);
    EXPECT_EQ(Wire().code("chck").code("chck").bytes, memoryRest());
}

static int g_contextCalls = 0;
// Answers 1 on the first call and 0 on the second, where the counter reaches 2. The data pointer
// must be the one given at registration.
static int _stopAfterTwo(void* data, _VstEffectInstance*) {
    EXPECT_EQ((void*)&g_contextCalls, data);
    return ++g_contextCalls < 2;
}

TEST_F(Dispatcher, ContextCallbackEndsLoopAfterAnswer) {
    g_contextCalls = 0;
    quorvstRegisterProcessContext(&g_contextCalls, _stopAfterTwo);
    // The callback is asked after an answer: "chck" is answered and it says continue, "npar" is
    // answered and it says stop. The third command therefore stays unread, and the loop still
    // returns 1.
    EXPECT_EQ(1, serve(Wire().code("chck").code("npar").code("chck").bytes));
    EXPECT_EQ(Wire().ok().ok().i32(3).bytes, g_memory.output);
    EXPECT_EQ("chck", memoryRest());
}

static int g_depth = 0;
static std::string g_lockLog;
static int _lock(void*) {
    g_lockLog += "L";
    ++g_depth;
    return 1;
}
static int _unlock(void*) {
    g_lockLog += "U";
    --g_depth;
    return 1;
}
// Leaves a mark only when no lock is held, so a correct run adds nothing to the log for its
// writes.
static int _lockedWrite(void* stream, const void* source, int size) {
    if (g_depth == 0)
        g_lockLog += "!";
    return memoryWrite(stream, source, size);
}
// The lock depth at the time of the read tells the two kinds apart: 0 means waiting for a code,
// above 0 means reading arguments.
static int _lockedRead(void* stream, void* destination, int size) {
    g_lockLog += g_depth ? "r" : "c";
    return memoryRead(stream, destination, size);
}

TEST_F(Dispatcher, RegisteredLockBracketsEveryAnswerNotTheWait) {
    int lockObject = 0;
    useMemoryStream(Wire().code("get ").i32(0).code("bad!").code("exit").bytes);
    // Must follow useMemoryStream, and the loop is started directly because serve() would set up
    // the stream again after this registration.
    quorvstRegisterIOCallbacks(nullptr, _lockedRead, _lockedWrite, nullptr, nullptr, nullptr);
    quorvstRegisterIOLockCallback(&lockObject, _lock, _unlock);
    g_lockLog.clear();
    EXPECT_EQ(1, quorvstProcessHostMessages(nullptr, (_VstEffectInstance*)&fakeInstance, nullptr));
    // Codes are awaited unlocked ("c"), arguments read under the lock ("r"), and no byte is
    // written outside it ("!").
    EXPECT_EQ("cLrUcLUcLU", g_lockLog);
    EXPECT_EQ(Wire().ok().f32(0.1f).fail().ok().bytes, g_memory.output);
}

TEST_F(Dispatcher, ParameterVectorsAndDisplayProbe) {
    const float three[] = {0.5f, 0.6f, 0.7f};
    fakeInstance.setAnswer = 0; // "sets" does not look at the results
    // floats() writes the number of values ahead of them, so the answer to "gets" can be compared
    // with the same helper.
    serve(Wire().code("sets").floats(three, 3).code("gets").bytes);
    EXPECT_EQ(Wire().ok().ok().floats(three, 3).bytes, g_memory.output);

    fakeInstance.setAnswer = 1;
    // Index 0 is still read successfully before index 1 fails. The service must therefore gather
    // all values before it answers, or an OK would already be out.
    fakeInstance.getFails = 1;
    serve(Wire().code("gets").code("chck").bytes);
    EXPECT_EQ(Wire().fail().ok().bytes, g_memory.output); // nothing before "FAIL"

    // A failed display read still puts the probed parameter back.
    fakeInstance.getFails = -1;
    fakeInstance.displayFails = 1;
    fakeInstance.calls.clear();
    serve(Wire().code("dspv").i32(2).f32(0.9f).bytes);
    EXPECT_EQ(Wire().fail().bytes, g_memory.output);
    // 0.7 is the value stored by "sets" above; 0.9 here would mean the probe value was left in the
    // plug-in.
    EXPECT_EQ(0.7f, fakeInstance.params[2]);
}

// Requests the service will not hold are consumed whole when their count is consistent,
// left in place when it is not, and never allocated beyond the bounds.
TEST_F(Dispatcher, RequestBoundsKeepTheStreamInStep) {
    const float block[] = {1, 2, 3, 4, 5, 6, 7, 8};
    // Ten commands, ten answers. The 2 x 5 block carries 10 samples, 40 bytes, which must be
    // skipped in full although 5 frames exceed the active size of 4. The requests with zero
    // channels, the wrapping product and the count of -8 carry no samples, so skipping anything
    // there would swallow the next command.
    std::string input = Wire()
                            .code("aud ") // before activation: no engine block
                            .i32(2)
                            .i32(4)
                            .floats(block, 8)
                            .code("ateg")
                            .i32(QUORVST_SERVICE_MAX_BLOCK_SIZE + 1)
                            .i32(44100)
                            .code("ateg")
                            .i32(4)
                            .i32(44100)
                            .code("aud ") // frames above the block size, count consistent
                            .i32(2)
                            .i32(5)
                            .i32(10)
                            .raw(std::string(40, '\0').data(), 40)
                            .code("aud ") // channels 0
                            .i32(0)
                            .i32(4)
                            .i32(0)
                            .code("aud ") // 65536 x 65536 wraps to 0 in 32 bits
                            .i32(65536)
                            .i32(65536)
                            .i32(0)
                            .code("aud ") // negative count
                            .i32(2)
                            .i32(4)
                            .i32(-8)
                            .code("aud ")
                            .i32(2)
                            .i32(4)
                            .floats(block, 8)
                            .code("dteg")
                            .code("aud ")
                            .i32(2)
                            .i32(4)
                            .floats(block, 8)
                            .bytes;
    serve(input, traceCapture);
    const float doubled[] = {2, 4, 6, 8, 10, 12, 14, 16};
    EXPECT_EQ(Wire()
                  .fail()
                  .fail()
                  .ok()
                  .fail()
                  .fail()
                  .fail()
                  .fail()
                  .ok()
                  .floats(doubled, 8)
                  .ok()
                  .fail()
                  .bytes,
              g_memory.output);
    // The oversized "ateg" is absent although activate() logs before deciding, so the service
    // refused it without calling the plug-in. Of all the audio requests a single one was
    // processed.
    EXPECT_EQ((std::vector<std::string>{"activate 4 44100", "process 2x4 in place"}),
              fakeInstance.calls);
    EXPECT_NE(std::string::npos, g_trace.find("Fail to read 10 samples!\n"));
    EXPECT_NE(std::string::npos, g_trace.find("Processed 4 Samples in 2 channels!\n"));

    // A parameter vector above the bound: consumed when consistent, then the next code.
    fakeInstance.numParams = QUORVST_SERVICE_MAX_PARAMETERS + 1;
    // The count equals what the plug-in answers, so the payload of 4 bytes per parameter is really
    // there and has to be skipped.
    std::string big = Wire().code("sets").i32(fakeInstance.numParams).bytes;
    big.append((size_t)fakeInstance.numParams * 4, '\0');
    // "gets" fails as well, since its vector would exceed the same bound. The count of -1 has no
    // payload, so the "chck" right after it must still be recognised.
    serve(big + Wire().code("gets").code("sets").i32(-1).code("chck").bytes);
    EXPECT_EQ(Wire().fail().fail().fail().ok().bytes, g_memory.output);
}

TEST_F(Dispatcher, TraceLines) {
    // Accepts any text, so "ssp " succeeds and adds no failure line to the trace. TearDown removes
    // it again.
    quorvstRegisterVSTOptionalCallbacks(
        [](_VstEffectInstance*, int, const char*) -> int { return 1; });
    serve(Wire()
              .code("chck")
              .code("ssp ")
              .i32(0)
              .str("7")
              .code("ateg")
              .i32(4)
              .i32(44100)
              .code("dteg")
              .code("get ")
              .i32(5)
              .code("exit")
              .bytes,
          traceCapture);
    std::string trace = g_trace;
    // Replaces the measured times, which differ from run to run, with "N". "time = " is 7
    // characters long, so the number starts at at + 7 and ends before " ms)". The increment moves
    // past the current match, without which the search would find it forever.
    for (size_t at = 0; (at = trace.find("time = ", at)) != std::string::npos; ++at)
        trace.replace(at + 7, trace.find(" ms)", at) - at - 7, "N");
    // Compared byte for byte, spelling included. A waiting line follows each of the five commands
    // before "exit", but none precedes the first. "ssp " and "dteg" have no line of their own,
    // hence the doubled waiting lines. "get " with index 5 fails because there are 3 parameters.
    EXPECT_EQ("Opening IO Device\n"
              "Executing Command Check\n"
              "Waiting for new command (last proc time = N ms)...\n"
              "Waiting for new command (last proc time = N ms)...\n"
              "Executing Command ActivateEngine\n"
              "Waiting for new command (last proc time = N ms)...\n"
              "Waiting for new command (last proc time = N ms)...\n"
              "Executing Command GetParameter\n"
              "Failed to execute last command\n"
              "Waiting for new command (last proc time = N ms)...\n"
              "Exit command exucuted!\n"
              "Closing IO Device\n",
              trace);
}
