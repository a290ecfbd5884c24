// The channel planner (rules in layout.h). Refusals name the option that asked for what the
// stream or the plug-in cannot give, so the caller only adds the plug-in's name.
#include "render/layout.h"

#include <algorithm>
#include <cstdlib>

// Decides how a stream's channels are spread over one or more instances of a plug-in, prints such
// a decision for people, and reads the channel lists users type. Planning checks the plug-in's
// counts, then the stream's width, then the user's mapping, and only then cuts the chosen channels
// into groups and routes each one. Parsed lists and plans count channels from 0, while all texts
// count from 1, so each message and listing adds one. The functions share no state: results and
// refusal texts go out through the caller's pointers.
static std::string _plural(long count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

static std::string _channelsOfStream(int channels) {
    return "the stream has " + _plural(channels, "channel", "channels");
}

// The plan is reset first and filled only after the last check, so each refusal returns it empty.
int renderPlanStage(const RenderPluginIo& io, int channels, const RenderMapping& mapping,
                    RenderStagePlan* plan, std::string* why) {
    *plan = RenderStagePlan();
    const int ins = io.inputs, outs = io.outputs;
    if (ins > RENDER_MAX_CHANNELS || outs > RENDER_MAX_CHANNELS) {
        *why = "has " + _plural(ins, "input", "inputs") + " and " +
               _plural(outs, "output", "outputs") + ", more than the " +
               std::to_string(RENDER_MAX_CHANNELS) + " channels a service takes";
        return RENDER_PLAN_REFUSED;
    }
    // Comes before the general test for missing inputs, which would also catch an instrument but
    // give it the less helpful message.
    if (ins <= 0 && io.synth) {
        *why = "is an instrument (no audio inputs): it plays notes, from a MIDI file only";
        return RENDER_PLAN_REFUSED;
    }
    if (ins <= 0 || outs <= 0) {
        *why = std::string("has no audio ") + (ins <= 0 ? "inputs" : "outputs") +
               ", so it cannot process a stream";
        return RENDER_PLAN_REFUSED;
    }
    // Must come before the vectors sized by channels below: a negative count cast to size_t would
    // ask for a huge allocation.
    if (channels < 1 || channels > RENDER_MAX_CHANNELS) {
        *why = _channelsOfStream(channels) + "; 1 to " + std::to_string(RENDER_MAX_CHANNELS) +
               " can be processed";
        return RENDER_PLAN_MAPPING;
    }
    const int main = std::min(ins, outs);
    const int sidechains = ins - main;

    std::vector<int> selected = mapping.channels;
    if (selected.empty())
        for (int c = 0; c < channels; ++c)
            selected.push_back(c);
    std::vector<bool> seen((size_t)channels, false);
    for (int c : selected) {
        if (c < 0 || c >= channels) {
            *why = "--channels: channel " + std::to_string(c + 1) + " is not there; " +
                   _channelsOfStream(channels);
            return RENDER_PLAN_MAPPING;
        }
        // A channel named twice would be written by two plug-in outputs. Sidechain channels are
        // only read, so the check further down lets them repeat.
        if (seen[(size_t)c]) {
            *why = "--channels: channel " + std::to_string(c + 1) + " is named twice";
            return RENDER_PLAN_MAPPING;
        }
        seen[(size_t)c] = true;
    }
    if (!mapping.sidechain.empty()) {
        if (sidechains == 0) {
            *why = "--sidechain: the plug-in has no sidechain inputs (" +
                   _plural(ins, "input", "inputs") + ", " + _plural(outs, "output", "outputs") +
                   ")";
            return RENDER_PLAN_MAPPING;
        }
        // A list shorter than the sidechain inputs is accepted, because routing starts it over
        // from its beginning.
        if ((int)mapping.sidechain.size() > sidechains) {
            *why =
                "--sidechain: " + _plural((long)mapping.sidechain.size(), "channel", "channels") +
                " for " + _plural(sidechains, "sidechain input", "sidechain inputs");
            return RENDER_PLAN_MAPPING;
        }
        for (int c : mapping.sidechain)
            if (c < 0 || c >= channels) {
                *why = "--sidechain: channel " + std::to_string(c + 1) + " is not there; " +
                       _channelsOfStream(channels);
                return RENDER_PLAN_MAPPING;
            }
    }

    // Division rounded up: 5 selected channels with 2 main inputs give (5 + 1) / 2 = 3 groups, the
    // last holding one channel.
    const int groups = ((int)selected.size() + main - 1) / main;
    // True only for all channels in their natural order. The list "1-2" on a stereo stream counts
    // as whole, "2,1" does not and so keeps the stream's width.
    bool whole = (int)selected.size() == channels;
    for (int c = 0; whole && c < channels; ++c)
        whole = selected[(size_t)c] == c;
    // Only a plug-in that makes channels of its own widens the stream, and only when one
    // instance takes the whole of it: there is then one obvious place for each output.
    const bool widen = groups == 1 && whole && outs > ins;

    plan->channelsIn = channels;
    plan->channelsOut = widen ? outs : channels;
    plan->mainInputs = main;
    // Starts with every input channel passing through; the routing loop then clears each channel
    // an instance writes. For a mono stream through 1 in/2 out this begins as {0, -1} and ends as
    // {-1, -1}.
    plan->passes.assign((size_t)plan->channelsOut, -1);
    for (int c = 0; c < channels && c < plan->channelsOut; ++c)
        plan->passes[(size_t)c] = c;
    for (int g = 0; g < groups; ++g) {
        RenderRoute route;
        route.sendChannels = std::max(ins, outs);
        route.inputs.assign((size_t)ins, -1);
        route.outputs.assign((size_t)outs, -1);
        for (int j = 0; j < main; ++j) {
            size_t at = (size_t)g * main + j;
            // Past the end of the selection the input stays silent: with 5 channels and 2 main
            // inputs, the third group gets {4, -1}.
            route.inputs[(size_t)j] = at < selected.size() ? selected[at] : -1;
        }
        for (int k = 0; k < sidechains; ++k) {
            const std::vector<int>& keys = mapping.sidechain;
            // Reads main inputs already set above, so this loop must follow that one. With 4 in/2
            // out, inputs 2 and 3 copy inputs 0 and 1, silence included; with a one-channel list
            // both hear that channel.
            route.inputs[(size_t)(main + k)] =
                keys.empty() ? route.inputs[(size_t)(k % main)] : keys[(size_t)k % keys.size()];
        }
        for (int j = 0; j < outs; ++j) {
            // When not widening, an output returns to the channel its main input came from. A
            // silent spare input therefore drops its output too, and outputs past the main ones
            // keep -1.
            if (widen)
                route.outputs[(size_t)j] = j;
            else if (j < main)
                route.outputs[(size_t)j] = route.inputs[(size_t)j];
            int target = route.outputs[(size_t)j];
            if (target >= 0)
                plan->passes[(size_t)target] = -1;
        }
        plan->instances.push_back(route);
    }
    return RENDER_PLAN_OK;
}

// Channel numbers from 1, "-" for none; a run of three or more "-" is counted instead.
static std::string _channelList(const std::vector<int>& channels, size_t from, size_t to,
                                const char* none) {
    std::string text;
    for (size_t i = from; i < to;) {
        if (!text.empty())
            text += " ";
        if (channels[i] >= 0) {
            text += std::to_string(channels[i] + 1);
            ++i;
            continue;
        }
        size_t end = i;
        while (end < to && channels[end] < 0)
            ++end;
        // With "dropped" as the word, {0, 1, -1, -1, -1} reads "1 2 (3 dropped)", while {0, -1,
        // -1} reads "1 - -".
        if (end - i >= 3) {
            text += "(" + std::to_string(end - i) + " " + none + ")";
        } else {
            for (size_t k = i; k < end; ++k)
                text += k == i ? "-" : " -";
        }
        i = end;
    }
    return text;
}

// A mono stream widened by a 1 in/2 out plug-in reads "1 channel in, 2 out, 1 instance", then
// "instance 1: main 1 -> 1 2".
std::string renderDescribePlan(const RenderStagePlan& plan, const std::string& indent) {
    std::string text = indent + _plural(plan.channelsIn, "channel", "channels") + " in, " +
                       std::to_string(plan.channelsOut) + " out, " +
                       _plural((long)plan.instances.size(), "instance", "instances") + "\n";
    for (size_t i = 0; i < plan.instances.size(); ++i) {
        const RenderRoute& route = plan.instances[i];
        size_t main = (size_t)plan.mainInputs;
        text += indent + "  instance " + std::to_string(i + 1) + ": main " +
                _channelList(route.inputs, 0, main, "silent");
        if (route.inputs.size() > main)
            text +=
                ", sidechain " + _channelList(route.inputs, main, route.inputs.size(), "silent");
        text += " -> " + _channelList(route.outputs, 0, route.outputs.size(), "dropped") + "\n";
    }
    std::vector<int> passed;
    for (int c : plan.passes)
        if (c >= 0)
            passed.push_back(c);
    if (!passed.empty())
        text += indent +
                "  unprocessed, passed through: " + _channelList(passed, 0, passed.size(), "") +
                "\n";
    return text;
}

static bool _channelNumber(const std::string& text, int* channel) {
    // strtol alone would accept signs, leading blanks and trailing text; the length limit also
    // keeps the value far from overflow. Leading zeros pass, so "003" is channel 2 counted from 0.
    if (text.empty() || text.size() > 5 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    long value = strtol(text.c_str(), nullptr, 10);
    if (value < 1 || value > RENDER_MAX_CHANNELS)
        return false;
    *channel = (int)value - 1;
    return true;
}

bool renderParseChannels(const std::string& text, std::vector<int>* channels, std::string* why) {
    channels->clear();
    size_t start = 0;
    // The comparison includes the end of the text, so an empty text or a trailing comma yields an
    // empty item, which is refused. After the last item, start is one past the size and the loop
    // ends.
    while (start <= text.size()) {
        size_t end = text.find(',', start);
        if (end == std::string::npos)
            end = text.size();
        std::string item = text.substr(start, end - start);
        size_t dash = item.find('-');
        int first = 0, last = 0;
        // A single number is read into both ends, making it a range of one. Only the first dash
        // splits, so "1-2-3" fails on "2-3" and "-3" on its empty start.
        bool good = dash == std::string::npos
                        ? _channelNumber(item, &first) && _channelNumber(item, &last)
                        : _channelNumber(item.substr(0, dash), &first) &&
                              _channelNumber(item.substr(dash + 1), &last) && first <= last;
        if (!good) {
            *why = "\"" + item + "\" is not a channel (1 to " +
                   std::to_string(RENDER_MAX_CHANNELS) + ") or a rising range like 3-6";
            return false;
        }
        // Overlapping ranges count as duplicates: "1-3,2" is refused at channel 2. On refusal the
        // list keeps what was read so far.
        for (int c = first; c <= last; ++c) {
            if (std::find(channels->begin(), channels->end(), c) != channels->end()) {
                *why = "channel " + std::to_string(c + 1) + " is named twice";
                return false;
            }
            channels->push_back(c);
        }
        start = end + 1;
    }
    return true;
}
