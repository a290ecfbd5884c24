// Parameters by full name and values in the plug-in's units: reading numbers out of display
// texts, the order names are matched in, and the search for a value, first on displays made
// up here, then through a service on the fixture plug-in.
#include "render_kit.h"
#include "testkit.h"

#include "plugin/vst2.h"
#include "render/engine.h"
#include "render/render.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace render;

namespace {

TEST(UnitNumbers, DisplayTextsAsPlugInsWriteThem) {
    struct Case {
        const char* text;
        bool number;
        double value;
        int decimals;
        const char* unit;
    } cases[] = {
        {"+3.0 dB", true, 3, 1, "dB"},
        {"-inf", true, -INFINITY, 0, ""},
        {"-Inf dB", true, -INFINITY, 0, "dB"},
        {"6000.000000", true, 6000, 6, ""},
        {" 320 ms", true, 320, 0, "ms"},
        {"320ms", true, 320, 0, "ms"},
        {"2,5 s", true, 2.5, 1, "s"},
        {"\xE2\x88\x92"
         "12 dB",
         true, -12, 0, "dB"},
        {"1e-3", true, 0.001, 3, ""},
        {"4:1", true, 4, 0, ":1"},
        {"5 e", true, 5, 0, "e"},
        {"Off", false, 0, 0, ""},
        {".5", false, 0, 0, ""},
        {"", false, 0, 0, ""},
    };
    for (const Case& c : cases) {
        UnitNumber number;
        ASSERT_EQ(parseUnitNumber(c.text, &number), c.number) << c.text;
        if (!c.number)
            continue;
        EXPECT_EQ(number.value, c.value) << c.text;
        EXPECT_EQ(number.decimals, c.decimals) << c.text;
        EXPECT_EQ(number.unit, c.unit) << c.text;
    }
}

ParameterInfo _param(const char* name, const char* propertyLabel = "") {
    ParameterInfo info;
    info.name = name;
    info.propertyLabel = propertyLabel;
    return info;
}

TEST(ParameterNames, FullNamesThenPropertyLabelsThenTheDocumentsNames) {
    std::vector<ParameterInfo> infos = {_param("Input gain", "In"), _param("Gain", "Input gain"),
                                        _param(" Threshold "),      _param("Knee", "Soft"),
                                        _param("Mix", "Soft"),      _param("Level", "mix")};
    std::vector<std::string> names = {"Input ga", "Gain", "Threshol", "Knee", "Mix", "Level"};
    struct Case {
        const char* key;
        int index; // -2: ambiguous
    } cases[] = {
        {"Input gain", 0}, // a full name wins over another's property label
        {"input GAIN", 0}, {"Threshold", 2}, {"In", 0},    {"mix", 4}, // exact before folded
        {"MIX", 4},        {"Input ga", 0},  {"Soft", -2}, {"Nope", -1},
    };
    for (const Case& c : cases) {
        if (c.index == -2) {
            try {
                matchParameter(infos, names, c.key, "fx");
                ADD_FAILURE() << c.key;
            } catch (const Failure& failure) {
                EXPECT_EQ(failure.status, STATUS_SETTING);
                EXPECT_STREQ(failure.what(),
                             "fx has several parameters named \"Soft\" (3, 4); give the index");
            }
            continue;
        }
        EXPECT_EQ(matchParameter(infos, names, c.key, "fx"), c.index) << c.key;
    }
}

// What a display made up here reads, and how often it was asked.
struct Display {
    std::string (*text)(float);
    int reads = 0;
    DisplayAt at() {
        return [this](float value) {
            ++reads;
            return text(value);
        };
    }
};

std::string _format(const char* format, double value) {
    char text[64];
    snprintf(text, sizeof text, format, value);
    return text;
}

TEST(ValueForText, NumbersWordsAndRefusals) {
    // Falling, with -inf at one end: the level of an attenuator.
    Display falling{[](float v) {
        return v >= 1 ? std::string("-inf dB") : _format("%.2f dB", 20 * std::log10(1 - v));
    }};
    ParameterInfo info = _param("Cut");
    float value = valueForText(falling.at(), info, "-6dB", "fx");
    EXPECT_NEAR(20 * std::log10(1 - value), -6, 0.005);
    EXPECT_LT(falling.reads, 101 + 40);
    EXPECT_EQ(valueForText(falling.at(), info, "-inf", "fx"), 1.0f);

    // Units that change along the range, and a value given in another prefix of them.
    Display switching{[](float v) {
        double hz = 20 * std::pow(1000.0, v);
        return hz < 1000 ? _format("%.0f Hz", hz) : _format("%.2f kHz", hz / 1000);
    }};
    EXPECT_EQ(switching.text(valueForText(switching.at(), info, "1500Hz", "fx")), "1.50 kHz");
    EXPECT_EQ(switching.text(valueForText(switching.at(), info, "0.5 kHz", "fx")), "500 Hz");

    // An integer range from the properties: every step is read, a word finds its step's middle.
    Display notes{[](float v) {
        static const char* names[] = {"C", "C#", "D", "D#", "E", "F", "G", "G#", "A", "A#", "B"};
        return std::string(names[(int)std::lround(v * 10)]);
    }};
    info.flags = kVstParameterUsesIntegerMinMax;
    info.minInteger = 0;
    info.maxInteger = 10;
    EXPECT_FLOAT_EQ(valueForText(notes.at(), info, "g#", "fx"), 0.7f);
    EXPECT_EQ(notes.reads, 11);
    // Texts a plug-in cut at 7 characters are found by the whole word.
    Display cut{[](float v) { return std::string(v < 0.5f ? "Feed-fo" : "Feed-ba"); }};
    EXPECT_FLOAT_EQ(valueForText(cut.at(), info, "feed-back", "fx"), 0.75f);
    info.flags = 0;

    struct Refusal {
        std::string (*text)(float);
        const char* wanted;
        const char* message;
    } refusals[] = {
        {[](float v) { return _format("%.0f Hz", 20 * std::pow(1000.0, v)); }, "1dB",
         "fx: parameter \"Cut\" is not in \"dB\"; it reads \"20 Hz\""},
        {[](float v) { return _format("%.1f dB", -60 + 60 * v); }, "+3 dB",
         "fx: parameter \"Cut\" reads from \"-60.0 dB\" to \"0.0 dB\", not \"+3 dB\""},
        {[](float v) { return _format("%.1f", std::fabs(v - 0.5) * 100); }, "33.33",
         "fx: parameter \"Cut\" does not show its values in order"},
        // A jump over the value asked for: bisection closes in on the edge and gives up.
        {[](float v) { return _format("%.1f", v < 0.5f ? v : v + 1); }, "1.2",
         "within its display's precision; the nearest read \"0.5\" and \"1.5\""},
        // "%g" drops trailing zeros: "1" is no coarser than "0.25" beside it.
        {[](float v) { return _format("%g", v); }, "1.4",
         "fx: parameter \"Cut\" reads from \"0\" to \"1\", not \"1.4\""},
        {[](float v) { return std::string(v < 0.5f ? "Off" : "On"); }, "Auto",
         "fx: parameter \"Cut\" has no value that reads \"Auto\"; it reads \"Off\", \"On\""},
    };
    for (const Refusal& refusal : refusals) {
        Display display{refusal.text};
        try {
            valueForText(display.at(), info, refusal.wanted, "fx");
            ADD_FAILURE() << refusal.wanted;
        } catch (const Failure& failure) {
            EXPECT_EQ(failure.status, STATUS_SETTING);
            EXPECT_NE(std::string(failure.what()).find(refusal.message), std::string::npos)
                << failure.what();
        }
    }
}

class UnitsChainTest : public RenderChainTest {};

// The fixture through a service: full names and labels from "pinf", the search over its
// display texts, and settings queued for the start.
TEST_F(UnitsChainTest, FullNamesAndValuesInUnitsThroughTheService) {
    FixtureLog log;
    setenv("QVFIX_LOG", log.path.c_str(), 1);
    setenv("QVFIX",
           "ins=1;outs=1;params=5;str2param=0;"
           "param.0.name=Input%20gain;param.0.label=dB;param.0.kind=db;param.0.plabel=In;"
           "param.1.name=Mode;param.1.kind=split:IIR|FIR|Linear;"
           "param.2.name=Frequency;param.2.label=Hz;param.2.kind=freq;param.2.plabel=Freq;"
           "param.3.name=Odd;param.3.kind=three:0 dB|5 dB|2 dB;param.3.plabel=Freq;"
           "param.4.name=Depth",
           1);
    ASSERT_EQ(quorvstRenderAddPlugin(render, fixturePath().c_str()), QUORVST_RENDER_OK);
    ASSERT_EQ(quorvstRenderSetParameterTextByName(render, 0, "input gain", "-12 dB"),
              QUORVST_RENDER_OK);
    ASSERT_EQ(quorvstRenderSetParameterText(render, 0, 1, "fir"), QUORVST_RENDER_OK);
    ASSERT_EQ(quorvstRenderStart(render, 48000, 1), QUORVST_RENDER_OK)
        << quorvstRenderError(render);
    EXPECT_NEAR(quorvstRenderParameterValue(render, 0, 0), 0.8, 0.001);
    EXPECT_FLOAT_EQ(quorvstRenderParameterValue(render, 0, 1), 0.5f);
    // After the search the parameter goes back to where it was, then to the value found, as
    // a normalised setting would move it.
    std::vector<std::string> sets;
    for (const std::string& line : log.lines())
        if (line.rfind("set 0 ", 0) == 0)
            sets.push_back(line);
    ASSERT_GT(sets.size(), 100u);
    EXPECT_EQ(sets[sets.size() - 2], "set 0 0");
    unsetenv("QVFIX_LOG");

    EXPECT_STREQ(quorvstRenderParameterFullName(render, 0, 0), "Input gain");
    EXPECT_STREQ(quorvstRenderParameterUnit(render, 0, 0), "dB");
    EXPECT_STREQ(quorvstRenderParameterPropertyLabel(render, 0, 0), "In");
    EXPECT_STREQ(quorvstRenderParameterPropertyLabel(render, 0, 1), "");
    EXPECT_STREQ(quorvstRenderParameterFullName(render, 0, 9), "");
    EXPECT_EQ(quorvstRenderFindParameter(render, 0, "In"), 0);
    EXPECT_EQ(quorvstRenderFindParameter(render, 0, "Input ga"), 0); // the document's cut name
    EXPECT_EQ(quorvstRenderFindParameter(render, 0, "Freq"), -1);
    EXPECT_NE(std::string(quorvstRenderError(render)).find("several parameters named \"Freq\""),
              std::string::npos);
    EXPECT_EQ(quorvstRenderFindParameter(render, 0, "Nope"), -1);
    EXPECT_NE(std::string(quorvstRenderError(render)).find("no parameter named \"Nope\""),
              std::string::npos);

    ASSERT_EQ(quorvstRenderApplyParameterText(render, 0, 2, "1000Hz"), QUORVST_RENDER_OK);
    EXPECT_NEAR(quorvstRenderParameterValue(render, 0, 2), std::log(50.0) / std::log(1000.0),
                0.0005);
    EXPECT_EQ(quorvstRenderApplyParameterText(render, 0, 3, "3 dB"), QUORVST_RENDER_SETTING);
    EXPECT_NE(std::string(quorvstRenderError(render)).find("does not show its values in order"),
              std::string::npos)
        << quorvstRenderError(render);
    EXPECT_EQ(quorvstRenderApplyParameterText(render, 0, 4, "Loud"), QUORVST_RENDER_SETTING);
    EXPECT_EQ(quorvstRenderFailedPlugin(render), 0);
    EXPECT_EQ(quorvstRenderFinish(render), QUORVST_RENDER_OK);
}

} // namespace
