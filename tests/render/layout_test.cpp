// The channel planner: every layout of the installed plug-ins on mono, stereo and 5.1
// streams, the user's mappings, refusals, and the channel list syntax.
#include "render/layout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// What every plan must hold whatever the layout: requests wide enough for the plug-in, each
// output channel written by exactly one plug-in output or passed through, and every selected
// input channel heard by a main input.
void _expectSound(const RenderPluginIo& io, const RenderStagePlan& plan) {
    // Counts, over all instances, how many plug-in outputs land on each output channel. The last
    // loop adds the pass-through to it and holds the sum to exactly one.
    std::vector<int> writers((size_t)plan.channelsOut, 0);
    // Filled from main inputs only. A channel that merely keys a sidechain stays unheard here and
    // may still pass through, as channel 2 does in "left keyed by right".
    std::vector<bool> heard((size_t)plan.channelsIn, false);
    for (const RenderRoute& route : plan.instances) {
        // One width serves both directions, so it is the larger count: 2 for a 1->2 plug-in, 4 for
        // a 4->2 one. The plan's text does not show this number, so it is checked here.
        EXPECT_EQ(route.sendChannels, std::max(io.inputs, io.outputs));
        // Fatal because the loops below index these lists. A fatal failure leaves only this
        // helper; the calling test goes on with its next case.
        ASSERT_EQ(route.inputs.size(), (size_t)io.inputs);
        ASSERT_EQ(route.outputs.size(), (size_t)io.outputs);
        // Only the upper bound is checked: a negative entry is a silent input, shown as "-" in the
        // plan's text.
        for (int c : route.inputs)
            EXPECT_LT(c, plan.channelsIn);
        // Main inputs come first in a route's input list and any sidechain inputs follow, so
        // stopping at mainInputs leaves the keys out.
        for (int j = 0; j < plan.mainInputs; ++j)
            if (route.inputs[(size_t)j] >= 0)
                heard[(size_t)route.inputs[(size_t)j]] = true;
        // A negative entry is a dropped output and writes nowhere. The upper bound is fatal since
        // the value indexes writers.
        for (int c : route.outputs) {
            ASSERT_LT(c, plan.channelsOut);
            if (c >= 0)
                writers[(size_t)c]++;
        }
    }
    // One entry for each output channel: the input channel copied there, or a negative number when
    // a plug-in writes it.
    ASSERT_EQ(plan.passes.size(), (size_t)plan.channelsOut);
    for (int c = 0; c < plan.channelsOut; ++c) {
        int passed = plan.passes[(size_t)c];
        // Zero would leave the channel without a source, two would give it competing ones. In
        // "centre only", channel 3 has one writer and no pass, and the other five have no writer
        // and one pass.
        EXPECT_EQ(writers[(size_t)c] + (passed >= 0 ? 1 : 0), 1) << "output channel " << c + 1;
        if (passed >= 0) {
            // Passing through never moves a channel: it comes out under the number it went in
            // with.
            EXPECT_EQ(passed, c);
            EXPECT_FALSE(heard[(size_t)passed]) << "a processed channel also passes through";
        }
    }
}

// Plans each layout with an empty mapping, so the planner alone decides on instances and routes.
// The plan is compared as text first, then checked with _expectSound for what the text leaves out.
TEST(LayoutPlan, InstalledLayoutsOnMonoStereoAnd51) {
    // The fields are inputs, outputs and the synth flag. In the expected plans the main inputs
    // number the smaller of the two counts and the remaining inputs are sidechains: 4->2 has two
    // of each, while 2->6 has two mains and no sidechain.
    const RenderPluginIo eq{1, 1, false}, crush{1, 2, false}, comp{2, 1, false},
        stereo{2, 2, false}, ambi{64, 64, false}, scStereo{4, 2, false}, splitter{2, 6, false},
        sampler{2, 2, true};
    // Instances are added until the stream is covered: six channels through a 2->2 plug-in take 6
    // / 2 = 3, and three channels take 2, the last one half silent. The output grows beyond the
    // input only where a single instance takes the whole stream, as 2->6 does on stereo but not on
    // 5.1.
    struct Case {
        const char* name;
        RenderPluginIo io;
        int channels;
        // The complete text, with channels counted from 1, although the plan itself counts from 0.
        // Plurals, spacing and line ends all take part in the comparison.
        const char* plan;
    } cases[] = {
        {"1->1 mono", eq, 1, "1 channel in, 1 out, 1 instance\n  instance 1: main 1 -> 1\n"},
        {"1->1 stereo", eq, 2,
         "2 channels in, 2 out, 2 instances\n"
         "  instance 1: main 1 -> 1\n  instance 2: main 2 -> 2\n"},
        {"1->1 5.1", eq, 6,
         "6 channels in, 6 out, 6 instances\n"
         "  instance 1: main 1 -> 1\n  instance 2: main 2 -> 2\n  instance 3: main 3 -> 3\n"
         "  instance 4: main 4 -> 4\n  instance 5: main 5 -> 5\n  instance 6: main 6 -> 6\n"},
        // A mono-to-stereo plug-in on its own stream makes it stereo; on a wider one each
        // instance keeps its channel and its second output is dropped.
        {"1->2 mono", crush, 1, "1 channel in, 2 out, 1 instance\n  instance 1: main 1 -> 1 2\n"},
        {"1->2 stereo", crush, 2,
         "2 channels in, 2 out, 2 instances\n"
         "  instance 1: main 1 -> 1 -\n  instance 2: main 2 -> 2 -\n"},
        {"1->2 5.1", crush, 6,
         "6 channels in, 6 out, 6 instances\n"
         "  instance 1: main 1 -> 1 -\n  instance 2: main 2 -> 2 -\n"
         "  instance 3: main 3 -> 3 -\n  instance 4: main 4 -> 4 -\n"
         "  instance 5: main 5 -> 5 -\n  instance 6: main 6 -> 6 -\n"},
        // The sidechain hears its own channel, never the neighbour.
        {"2->1 mono", comp, 1,
         "1 channel in, 1 out, 1 instance\n  instance 1: main 1, sidechain 1 -> 1\n"},
        {"2->1 stereo", comp, 2,
         "2 channels in, 2 out, 2 instances\n"
         "  instance 1: main 1, sidechain 1 -> 1\n  instance 2: main 2, sidechain 2 -> 2\n"},
        {"2->1 5.1", comp, 6,
         "6 channels in, 6 out, 6 instances\n"
         "  instance 1: main 1, sidechain 1 -> 1\n  instance 2: main 2, sidechain 2 -> 2\n"
         "  instance 3: main 3, sidechain 3 -> 3\n  instance 4: main 4, sidechain 4 -> 4\n"
         "  instance 5: main 5, sidechain 5 -> 5\n  instance 6: main 6, sidechain 6 -> 6\n"},
        // A stereo plug-in on mono hears silence on its right input; the file stays mono.
        {"2->2 mono", stereo, 1,
         "1 channel in, 1 out, 1 instance\n  instance 1: main 1 - -> 1 -\n"},
        {"2->2 stereo", stereo, 2,
         "2 channels in, 2 out, 1 instance\n  instance 1: main 1 2 -> 1 2\n"},
        {"2->2 5.1", stereo, 6,
         "6 channels in, 6 out, 3 instances\n"
         "  instance 1: main 1 2 -> 1 2\n  instance 2: main 3 4 -> 3 4\n"
         "  instance 3: main 5 6 -> 5 6\n"},
        {"2->2 on 3 channels", stereo, 3,
         "3 channels in, 3 out, 2 instances\n"
         "  instance 1: main 1 2 -> 1 2\n  instance 2: main 3 - -> 3 -\n"},
        // Spare inputs of a wide plug-in are silent, never copies of the last channel.
        {"64->64 mono", ambi, 1,
         "1 channel in, 1 out, 1 instance\n  instance 1: main 1 (63 silent) -> 1 (63 dropped)\n"},
        {"64->64 stereo", ambi, 2,
         "2 channels in, 2 out, 1 instance\n  instance 1: main 1 2 (62 silent) -> 1 2 (62 "
         "dropped)\n"},
        {"64->64 5.1", ambi, 6,
         "6 channels in, 6 out, 1 instance\n"
         "  instance 1: main 1 2 3 4 5 6 (58 silent) -> 1 2 3 4 5 6 (58 dropped)\n"},
        {"4->2 sidechained 5.1", scStereo, 6,
         "6 channels in, 6 out, 3 instances\n"
         "  instance 1: main 1 2, sidechain 1 2 -> 1 2\n"
         "  instance 2: main 3 4, sidechain 3 4 -> 3 4\n"
         "  instance 3: main 5 6, sidechain 5 6 -> 5 6\n"},
        {"2->6 splitter stereo", splitter, 2,
         "2 channels in, 6 out, 1 instance\n  instance 1: main 1 2 -> 1 2 3 4 5 6\n"},
        {"2->6 splitter 5.1", splitter, 6,
         "6 channels in, 6 out, 3 instances\n"
         "  instance 1: main 1 2 -> 1 2 (4 dropped)\n  instance 2: main 3 4 -> 3 4 (4 dropped)\n"
         "  instance 3: main 5 6 -> 5 6 (4 dropped)\n"},
        // Synth-flagged with audio inputs (a sampler that mixes its input): an effect.
        {"synth flag with inputs", sampler, 2,
         "2 channels in, 2 out, 1 instance\n  instance 1: main 1 2 -> 1 2\n"},
    };
    for (const Case& c : cases) {
        // Puts the case's name on every failure in this round, including those raised inside
        // _expectSound.
        SCOPED_TRACE(c.name);
        RenderStagePlan plan;
        std::string why;
        // Fatal, because a plan that was not made gives the two checks below nothing to work on.
        // It ends the whole test, so later cases are not tried.
        ASSERT_EQ(renderPlanStage(c.io, c.channels, RenderMapping(), &plan, &why), RENDER_PLAN_OK)
            << why;
        EXPECT_EQ(renderDescribePlan(plan, ""), c.plan);
        _expectSound(c.io, plan);
    }
}

// A mapping holds two lists counted from 0: the channels to process, then the sidechain keys. An
// empty first list selects the whole stream, and an empty second one leaves the key to the
// planner.
TEST(LayoutPlan, MappingSelectsOrdersAndKeysChannels) {
    // compX2 has three inputs for two outputs, so a single sidechain input serves two main
    // channels; by default it hears the first of them.
    const RenderPluginIo eq{1, 1, false}, crush{1, 2, false}, comp{2, 1, false},
        stereo{2, 2, false}, scStereo{4, 2, false}, compX2{3, 2, false};
    struct Case {
        const char* name;
        RenderPluginIo io;
        int channels;
        // Order matters: {1, 0} feeds channel 2 to the first input, and the first output goes back
        // to channel 2. A single key is repeated over all sidechain inputs, so {3} on a 4->2
        // plug-in reads "sidechain 4 4".
        RenderMapping mapping;
        // A key channel is passed through unless it is also processed: channel 6 passes in the
        // five-channel case, while 3 and 4 are both key and main in "stereo keyed by a pair".
        const char* plan;
    } cases[] = {
        {"centre only",
         eq,
         6,
         {{2}, {}},
         "6 channels in, 6 out, 1 instance\n  instance 1: main 3 -> 3\n"
         "  unprocessed, passed through: 1 2 4 5 6\n"},
        {"swapped",
         stereo,
         2,
         {{1, 0}, {}},
         "2 channels in, 2 out, 1 instance\n  instance 1: main 2 1 -> 2 1\n"},
        // Not the whole stream: the second output has no place of its own.
        {"1->2 on the left",
         crush,
         2,
         {{0}, {}},
         "2 channels in, 2 out, 1 instance\n  instance 1: main 1 -> 1 -\n"
         "  unprocessed, passed through: 2\n"},
        {"left keyed by right",
         comp,
         2,
         {{0}, {1}},
         "2 channels in, 2 out, 1 instance\n  instance 1: main 1, sidechain 2 -> 1\n"
         "  unprocessed, passed through: 2\n"},
        {"five channels keyed by the sixth",
         comp,
         6,
         {{0, 1, 2, 3, 4}, {5}},
         "6 channels in, 6 out, 5 instances\n"
         "  instance 1: main 1, sidechain 6 -> 1\n  instance 2: main 2, sidechain 6 -> 2\n"
         "  instance 3: main 3, sidechain 6 -> 3\n  instance 4: main 4, sidechain 6 -> 4\n"
         "  instance 5: main 5, sidechain 6 -> 5\n  unprocessed, passed through: 6\n"},
        {"one key for a stereo sidechain",
         scStereo,
         4,
         {{0, 1}, {3}},
         "4 channels in, 4 out, 1 instance\n  instance 1: main 1 2, sidechain 4 4 -> 1 2\n"
         "  unprocessed, passed through: 3 4\n"},
        {"stereo keyed by a pair",
         scStereo,
         4,
         {{}, {2, 3}},
         "4 channels in, 4 out, 2 instances\n"
         "  instance 1: main 1 2, sidechain 3 4 -> 1 2\n"
         "  instance 2: main 3 4, sidechain 3 4 -> 3 4\n"},
        {"3->2 default key",
         compX2,
         2,
         {{}, {}},
         "2 channels in, 2 out, 1 instance\n  instance 1: main 1 2, sidechain 1 -> 1 2\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RenderStagePlan plan;
        std::string why;
        ASSERT_EQ(renderPlanStage(c.io, c.channels, c.mapping, &plan, &why), RENDER_PLAN_OK) << why;
        EXPECT_EQ(renderDescribePlan(plan, ""), c.plan);
        // These cases bring in pass-through channels, so here the rule of one source for each
        // output is tested with both kinds of source.
        _expectSound(c.io, plan);
    }
}

// Two kinds of refusal are kept apart: RENDER_PLAN_REFUSED when the plug-in's own channel counts
// rule it out, RENDER_PLAN_MAPPING when the user's lists do not fit the stream or the plug-in.
TEST(LayoutPlan, RefusesInstrumentsAndMappingsTheStreamOrPluginCannotTake) {
    struct Case {
        RenderPluginIo io;
        int channels;
        // Counted from 0 here but from 1 in the messages: {2} on a stereo stream is reported as
        // channel 3.
        RenderMapping mapping;
        int result;
        // Only a part of the message, searched for within it, so wording around it may change
        // without breaking the row.
        const char* why;
    } cases[] = {
        // Kars and Nekobi: synth flag, no inputs, one output.
        {{0, 1, true}, 2, {}, RENDER_PLAN_REFUSED, "is an instrument (no audio inputs)"},
        {{0, 2, false}, 2, {}, RENDER_PLAN_REFUSED, "has no audio inputs"},
        {{2, 0, false}, 2, {}, RENDER_PLAN_REFUSED, "has no audio outputs"},
        {{2, 2000, false}, 2, {}, RENDER_PLAN_REFUSED, "more than the 1024 channels"},
        {{1, 1, false},
         2,
         {{2}, {}},
         RENDER_PLAN_MAPPING,
         "--channels: channel 3 is not there; the stream has 2 channels"},
        {{1, 1, false}, 2, {{0, 0}, {}}, RENDER_PLAN_MAPPING, "channel 1 is named twice"},
        {{2, 2, false},
         2,
         {{}, {1}},
         RENDER_PLAN_MAPPING,
         "--sidechain: the plug-in has no sidechain inputs (2 inputs, 2 outputs)"},
        {{2, 1, false},
         3,
         {{}, {1, 2}},
         RENDER_PLAN_MAPPING,
         "--sidechain: 2 channels for 1 sidechain input"},
        {{2, 1, false},
         1,
         {{}, {1}},
         RENDER_PLAN_MAPPING,
         "--sidechain: channel 2 is not there; the stream has 1 channel"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        RenderStagePlan plan;
        std::string why;
        // Not fatal, unlike in the tests above, so one wrong row does not hide the rows after it.
        EXPECT_EQ(renderPlanStage(c.io, c.channels, c.mapping, &plan, &why), c.result);
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
        // The plan is new in each round, so this shows that a refused call leaves no half-made
        // instances behind.
        EXPECT_TRUE(plan.instances.empty());
    }
}

// Numbers run from 1 to 1024 and come out one lower, in the order written. Ranges must rise, a
// channel may appear once even when a range brings it in ("1-2,2"), and blanks, signs and empty
// items are refused.
TEST(LayoutPlan, ChannelListsCountFromOneWithRanges) {
    struct Case {
        const char* text;
        std::vector<int> channels; // empty: refused
    } cases[] = {
        {"1", {0}},       {"3-6", {2, 3, 4, 5}},
        {"2,1", {1, 0}},  {"1,3-4,6", {0, 2, 3, 5}},
        {"1024", {1023}}, {"0", {}},
        {"1025", {}},     {"", {}},
        {"1,", {}},       {"4-3", {}},
        {"1-2,2", {}},    {"a", {}},
        {"-2", {}},       {"1 2", {}},
        {"+1", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The leftover 99 shows that a good list replaces the old contents: appending would turn
        // "1" into {99, 0}.
        std::vector<int> channels{99};
        std::string why;
        bool good = renderParseChannels(c.text, &channels, &why);
        // An empty expected list marks a refusal, which works because no accepted text yields an
        // empty list.
        EXPECT_EQ(good, !c.channels.empty()) << why;
        if (good)
            EXPECT_EQ(channels, c.channels);
        else
            EXPECT_FALSE(why.empty());
    }
}

} // namespace
