// The parameter probes' exact call sequences, compared whole against the fixture's call log.
#include "schema.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace {

const char* const kDisplay = "op=7 index=0 value=0 opt=0";
const char* const kSetBack = "set 0 0.25"; // every probe ends on the value it found

// The 101 scan points as the fixture logs them: single-precision sums of double 0.01
// steps, which drift just below k/100 from point 84 on.
std::vector<std::string> gridPoints() {
    std::vector<std::string> points;
    char text[32];
    for (int k = 0; k <= 100; ++k) {
        if (k <= 83)
            snprintf(text, sizeof text, "%g", k / 100.0);
        else
            snprintf(text, sizeof text, "0.%d9999", k - 1);
        points.push_back(text);
    }
    return points;
}

struct Calls {
    std::vector<std::string> lines;
    Calls& add(const std::string& line) {
        lines.push_back(line);
        return *this;
    }
    Calls& setAndShow(const std::string& value) { return add("set 0 " + value).add(kDisplay); }
    // Grid points first..last (inclusive), each set and shown.
    Calls& scan(int first, int last) {
        std::vector<std::string> points = gridPoints();
        for (int k = first; k <= last; ++k)
            setAndShow(points[k]);
        return *this;
    }
    // One probe at a single value: get, set, show, set back.
    Calls& probeAt(const std::string& value) {
        return add("get 0").setAndShow(value).add(kSetBack);
    }
};

// What the program asks before the first probe and after the last, around one parameter.
std::string wholeLog(const Calls& classCalls, const Calls& displayCalls) {
    Calls all;
    for (const char* line : {"entry", "op=35 index=0 value=0 opt=0", "op=0 index=0 value=0 opt=0",
                             "op=35 index=0 value=0 opt=0", "op=47 index=0 value=0 opt=0",
                             "op=48 index=0 value=0 opt=0", "op=45 index=0 value=0 opt=0", "get 0"})
        all.add(line);
    all.lines.insert(all.lines.end(), classCalls.lines.begin(), classCalls.lines.end());
    all.add("op=8 index=0 value=0 opt=0").add("op=6 index=0 value=0 opt=0");
    all.lines.insert(all.lines.end(), displayCalls.lines.begin(), displayCalls.lines.end());
    all.add("op=1 index=0 value=0 opt=0");
    return joinLines(all.lines);
}

std::string probeLog(const std::string& kind) {
    FixtureLog log;
    RunResult r =
        runQuorvst({"-i", fixturePath()}, "", fixtureEnv("params=1;value=0.25;kind=" + kind, log));
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("", schemaComplaint(r.out)) << kind;
    return log.text();
}

} // namespace

TEST(Probes, SteppedSwitchScansTheGridTwice) {
    Calls classCalls;
    classCalls.add("get 0").setAndShow("0.2").scan(0, 100).add(kSetBack);
    classCalls.add("get 0").scan(0, 100).add(kSetBack);
    EXPECT_EQ(wholeLog(classCalls, Calls()), probeLog("switch"));
}

// Thirty named steps: the 26th text change (at point 84) makes the parameter continuous,
// and its names make it non-linear at once.
TEST(Probes, ManyNamesAreContinuousAndNonLinear) {
    Calls classCalls;
    classCalls.add("get 0").setAndShow("0.2").scan(0, 84).add(kSetBack);
    Calls displayCalls;
    displayCalls.add("get 0").setAndShow("0").add(kSetBack);
    displayCalls.probeAt("0").probeAt("1").probeAt("0.5");
    EXPECT_EQ(wholeLog(classCalls, displayCalls), probeLog("steps30"));
}

TEST(Probes, NumericDisplaysRunTheLinearityTest) {
    Calls numeric;
    numeric.add("get 0").setAndShow("0.2").setAndShow("0.4").setAndShow("0.6").setAndShow("0.8");
    numeric.add(kSetBack);

    // Linear: all four probe points, then the label.
    Calls linear;
    linear.add("get 0").setAndShow("0").setAndShow("1").setAndShow("0.33").setAndShow("0.67");
    linear.add(kSetBack).probeAt("0.5");
    EXPECT_EQ(wholeLog(numeric, linear), probeLog("db"));
    // Equal readings everywhere: the deviation is not a number and passes.
    EXPECT_EQ(wholeLog(numeric, linear), probeLog("const0"));

    // Logarithmic: fails at 0.33, then the two display strings and the label.
    Calls curve;
    curve.add("get 0").setAndShow("0").setAndShow("1").setAndShow("0.33").add(kSetBack);
    curve.probeAt("0").probeAt("1").probeAt("0.5");
    EXPECT_EQ(wholeLog(numeric, curve), probeLog("freq"));
}
