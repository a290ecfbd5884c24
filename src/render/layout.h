// Channel plans: which stream channels each instance of a plug-in hears and where its outputs
// go. Pure functions of the plug-in's channel counts, the stream's width and the user's
// mapping; the engine follows the plan and starts one service per instance.
//
// The rules, from what the installed plug-ins do:
// - main inputs = min(inputs, outputs); inputs beyond the outputs are sidechain inputs
//   (2 in/1 out compressors, 3 in/2 out, 4 in/2 out sidechained dynamics);
// - the processed channels (all, or the --channels list in its order) are cut into groups of
//   main-input width; each group gets its own instance of the plug-in, with the same settings;
//   a last group that falls short hears silence on its spare inputs;
// - main output j writes back to the channel that feeds main input j; outputs beyond the
//   main ones are dropped, except that a plug-in with more outputs than inputs that takes the
//   whole stream in one instance gives all its outputs in order (a mono file through a
//   1 in/2 out plug-in becomes stereo);
// - sidechain input k hears the group's main input k modulo the main width, or, with
//   --sidechain, the listed stream channel k modulo the list's length;
// - channels that are not processed pass through unchanged, and the plan says so;
// - a plug-in without audio inputs or outputs cannot process a stream: an instrument (synth
//   flag and no inputs) needs notes. A synth-flagged plug-in with inputs (samplers and
//   triggers that mix their audio input) is planned as an effect.
#pragma once

#include <string>
#include <vector>

/// One service (instance) of a plug-in.
struct RenderRoute {
    int sendChannels = 0;     ///< channels of each "aud " request: max(inputs, outputs)
    std::vector<int> inputs;  ///< per plug-in input: stream channel feeding it, or -1 (silence)
    std::vector<int> outputs; ///< per plug-in output: stage output channel it writes, or -1
};

/// How one plug-in of the chain runs on the stream that reaches it.
struct RenderStagePlan {
    std::vector<RenderRoute> instances;  ///< one service each, same plug-in, same settings
    int channelsIn = 0, channelsOut = 0; ///< stream channels into and out of the stage
    /// Per stage output channel: the input channel copied there unchanged, or -1 when an
    /// instance writes it. Every output channel is either written once or passed.
    std::vector<int> passes;
    int mainInputs = 0; ///< plug-in inputs that carry the stream; the rest are sidechain
};

/// What the plan needs to know of a plug-in (its description document gives it).
struct RenderPluginIo {
    int inputs = 0;     ///< numInputs
    int outputs = 0;    ///< numOutputs
    bool synth = false; ///< effFlagsIsSynth
};

/// The user's mapping for one plug-in; channel numbers count from 0.
struct RenderMapping {
    std::vector<int> channels;  ///< channels processed, in order; empty: all of them
    std::vector<int> sidechain; ///< channels fed to the sidechain inputs; empty: group copies
};

/// Outcomes of planning.
enum RenderPlanResult {
    RENDER_PLAN_OK = 0,      ///< the plan is filled in
    RENDER_PLAN_MAPPING = 1, ///< the mapping names channels the stream or plug-in lacks
    RENDER_PLAN_REFUSED = 2, ///< an instrument, no audio inputs or outputs, too many channels
};

/// Most channels of one "aud " request, so most inputs or outputs a planned plug-in has.
constexpr int RENDER_MAX_CHANNELS = 1024;

/// Plans one stage for a stream of `channels` channels; on a refusal `why` gets one line
/// (without the plug-in's name) and the plan is left empty.
int renderPlanStage(const RenderPluginIo& io, int channels, const RenderMapping& mapping,
                    RenderStagePlan* plan, std::string* why);

/// The plan in a few lines for people, channels counted from 1, each line indented by
/// `indent`: one per instance (main and sidechain sources, output targets), one for the
/// channels that pass through.
std::string renderDescribePlan(const RenderStagePlan& plan, const std::string& indent);

/// Reads a channel list ("1,3-4", counting from 1) into channels counting from 0; false with
/// `why` on a bad text, a 0, a descending range or a channel named twice.
bool renderParseChannels(const std::string& text, std::vector<int>* channels, std::string* why);
