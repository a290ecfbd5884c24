// quorvst-process: checks every argument, starts one service per plug-in, applies the
// settings, runs the chain into a temporary file and renames it into place. Any failure
// ends every service and removes the temporary file before the message and the status.
#include "process.h"

#include "plugin/vst2.h"
#include "render/layout.h"
#include "service/protocol.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

using namespace qp;

namespace {

std::string _who(const std::vector<PluginSetting>& plugins, size_t k) {
    return "plug-in " + std::to_string(k + 1) + " of " + std::to_string(plugins.size()) + " (" +
           plugins[k].path + ")";
}

bool _needsNames(const PluginSetting& plugin) {
    for (const ParamSetting& param : plugin.params)
        if (!param.byIndex)
            return true;
    return false;
}

double _describeSeconds(const Settings& settings) {
    // Describing probes every parameter; it takes far longer than one audio block.
    return settings.timeout > 120 ? settings.timeout : 120;
}

std::string _request(uint32_t code) {
    std::string bytes;
    put(&bytes, (int32_t)code);
    return bytes;
}

int32_t _askInt(Service* service, uint32_t code) {
    if (!service->request(_request(code)))
        throw Failure(STATUS_PLUGIN,
                      service->who() + " refused \"" + quorvstFindCommand(code)->name + "\"");
    return service->readInt();
}

std::string _counted(long count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

RenderPluginIo _io(const PluginNames& names) {
    RenderPluginIo io;
    io.inputs = names.inputs;
    io.outputs = names.outputs;
    io.synth = (names.flags & effFlagsIsSynth) != 0;
    return io;
}

RenderMapping _mapping(const PluginSetting& plugin) {
    RenderMapping mapping;
    mapping.channels = plugin.channels;
    mapping.sidechain = plugin.sidechain;
    return mapping;
}

// The plan of one plug-in on the stream that reaches it; a refusal ends the run before any
// service starts.
RenderStagePlan _plan(const PluginNames& names, const PluginSetting& plugin, int channels,
                      const std::string& who) {
    if (!names.hasIo)
        throw Failure(STATUS_PLUGIN, who + ": its description document gives no channel counts");
    RenderStagePlan plan;
    std::string why;
    int result = renderPlanStage(_io(names), channels, _mapping(plugin), &plan, &why);
    if (result == RENDER_PLAN_MAPPING)
        throw Failure(STATUS_USAGE, who + ": " + why);
    if (result != RENDER_PLAN_OK)
        throw Failure(STATUS_NO_AUDIO, who + " " + why);
    return plan;
}

// "2 inputs (1 main, 1 sidechain), 1 output" and what the synth flag means for this plug-in.
std::string _audioLine(const PluginNames& names) {
    if (!names.hasIo)
        return "Audio: not given by its description document\n";
    std::string text = "Audio: " + _counted(names.inputs, "input", "inputs");
    int main = std::min(names.inputs, names.outputs);
    if (names.inputs > main && main > 0)
        text += " (" + std::to_string(main) + " main, " + std::to_string(names.inputs - main) +
                " sidechain)";
    text += ", " + _counted(names.outputs, "output", "outputs");
    if (names.flags & effFlagsIsSynth)
        text += names.inputs > 0 ? "; instrument flag, but it takes audio: run as an effect"
                                 : "; an instrument: it needs notes, which cannot be given yet";
    return text + "\n";
}

// Engine, program, then parameters in the order given; starts processing, answers the delay.
long long _configure(Service* service, const PluginSetting& plugin, const Settings& settings,
                     int rate) {
    const std::string& who = service->who();
    int32_t params = _askInt(service, quorvstCode("npar"));
    int32_t programs = _askInt(service, quorvstCode("nprg"));
    for (const ParamSetting& param : plugin.params)
        if (param.index < 0 || param.index >= params)
            throw Failure(STATUS_SETTING, param.option + " " + param.argument + ": " + who +
                                              " has " + std::to_string(params) + " parameters");
    if (plugin.program >= programs)
        throw Failure(STATUS_SETTING, "--program " + std::to_string(plugin.program) + ": " + who +
                                          " has " + std::to_string(programs) + " programs");
    // The rate and block size come first: plug-ins derive coefficients from them when a
    // parameter is set, and not all of them derive again when the rate changes.
    std::string engine = _request(quorvstCode("ateg"));
    put(&engine, settings.block);
    put(&engine, rate);
    if (!service->request(engine))
        throw Failure(STATUS_PLUGIN, who + " cannot start its engine at " + std::to_string(rate) +
                                         " Hz with blocks of " + std::to_string(settings.block) +
                                         " frames");
    if (plugin.program >= 0) {
        std::string bytes = _request(quorvstCode("sprg"));
        put(&bytes, plugin.program);
        if (!service->request(bytes))
            throw Failure(STATUS_SETTING, "--program " + std::to_string(plugin.program) + ": " +
                                              who + " refused it");
    }
    for (const ParamSetting& param : plugin.params) {
        std::string bytes = _request(param.isText ? quorvstCode("ssp ") : quorvstCode("set "));
        put(&bytes, param.index);
        if (param.isText)
            putString(&bytes, param.text);
        else
            putFloat(&bytes, param.value);
        if (!service->request(bytes))
            throw Failure(STATUS_SETTING,
                          param.option + " " + param.argument + ": " + who +
                              (param.isText ? " does not take this text for parameter "
                                            : " refused the value for parameter ") +
                              std::to_string(param.index));
    }
    if (!service->request(_request(quorvstCode("steg"))))
        throw Failure(STATUS_PLUGIN, who + " cannot start processing");
    int32_t delay = _askInt(service, quorvstCode("dlay"));
    return delay > 0 ? delay : 0;
}

// Stops the engine and ends the service; the output is complete, so a plug-in that fails
// here only earns a warning.
void _close(Service* service) {
    try {
        if (service->request(_request(quorvstCode("speg"))) &&
            service->request(_request(quorvstCode("dteg")))) {
        }
    } catch (const Failure&) {
    }
    int status = service->finish();
    if (status != 0)
        fprintf(stderr, "quorvst-process: warning: %s %s while closing; the output is complete\n",
                service->who().c_str(), service->reap().c_str());
}

int _list(const Settings& settings) {
    const std::string& path = settings.list;
    int inputChannels = 0;
    if (!settings.input.empty()) {
        Input input = openInput(settings.input);
        inputChannels = input.info.channels;
        sf_close(input.file);
    }
    Launcher launcher = launcherFor(path);
    PluginNames names = describePlugin(launcher, path, _describeSeconds(settings), path);
    Service service(path, path, launcher, settings.timeout);
    service.start();
    int32_t count = _askInt(&service, quorvstCode("npar"));
    std::vector<float> values((size_t)(count > 0 ? count : 0));
    if (!service.request(_request(quorvstCode("gets"))))
        throw Failure(STATUS_PLUGIN, path + " refused \"gets\"");
    service.readVector(values.data(), count);
    int32_t programs = _askInt(&service, quorvstCode("nprg"));
    int32_t current = _askInt(&service, quorvstCode("gprg"));
    int32_t delay = _askInt(&service, quorvstCode("dlay"));
    printf("%s: %d-bit, %d parameter%s, %d program%s, delay %d frame%s\n", path.c_str(),
           launcher.bits, count, count == 1 ? "" : "s", programs, programs == 1 ? "" : "s", delay,
           delay == 1 ? "" : "s");
    fputs(_audioLine(names).c_str(), stdout);
    RenderStagePlan plan;
    std::string why;
    if (names.hasIo &&
        renderPlanStage(_io(names), 1, RenderMapping(), &plan, &why) == RENDER_PLAN_REFUSED) {
        printf("Channels: none; in a chain it is refused (status %d): it %s\n", STATUS_NO_AUDIO,
               why.c_str());
    } else if (names.hasIo) {
        std::vector<int> widths{1, 2, 6};
        if (!settings.input.empty()) {
            printf("Channels on %s:\n", settings.input.c_str());
            widths = {inputChannels};
        } else {
            printf("Channels on mono, stereo and 5.1:\n");
        }
        for (int channels : widths) {
            if (renderPlanStage(_io(names), channels, _mapping(settings.listed), &plan, &why) ==
                RENDER_PLAN_OK)
                fputs(renderDescribePlan(plan, "  ").c_str(), stdout);
            else
                printf("  %s in: refused: %s\n", _counted(channels, "channel", "channels").c_str(),
                       why.c_str());
        }
    }
    printf("Parameters (index, name, value, display):\n");
    for (int32_t i = 0; i < count; ++i) {
        std::string bytes = _request(quorvstCode("dspl"));
        put(&bytes, i);
        std::string display = service.request(bytes) ? service.readString() : "";
        std::string label = (size_t)i < names.labels.size() ? names.labels[(size_t)i] : "";
        if (!label.empty())
            display += " " + label;
        std::string name = (size_t)i < names.params.size() ? names.params[(size_t)i] : "";
        printf("%6d  %-24s %-10g %s\n", i, name.c_str(), values[(size_t)i], display.c_str());
    }
    printf("Programs (index, name):\n");
    for (int32_t i = 0; i < programs; ++i) {
        std::string name = (size_t)i < names.programs.size() ? names.programs[(size_t)i] : "";
        printf("%6d  %s%s\n", i, name.c_str(), i == current ? "  (current)" : "");
    }
    fflush(stdout);
    service.finish();
    return STATUS_OK;
}

int _process(Settings& settings) {
    Input input = openInput(settings.input);
    std::unique_ptr<SNDFILE, int (*)(SNDFILE*)> inputGuard(input.file, sf_close);
    if ((long long)settings.block * input.info.channels > QUORVST_SERVICE_MAX_SAMPLES)
        throw Failure(STATUS_USAGE, "--block " + std::to_string(settings.block) + ": " +
                                        std::to_string(input.info.channels) +
                                        " channels make blocks larger than a service takes (" +
                                        std::to_string(QUORVST_SERVICE_MAX_SAMPLES) + " samples)");
    int format = outputFormat(settings.output, settings.bits, input.info);
    checkOutputFolder(settings.output);

    // Everything that can be checked without running a plug-in is checked first.
    std::vector<Launcher> launchers;
    for (const PluginSetting& plugin : settings.plugins)
        launchers.push_back(launcherFor(plugin.path));
    // Channel counts and, where parameters are named, the names: the chain's plan is known
    // before any service starts.
    std::vector<RenderStagePlan> plans;
    int channels = input.info.channels;
    for (size_t k = 0; k < settings.plugins.size(); ++k) {
        std::string who = _who(settings.plugins, k);
        bool named = _needsNames(settings.plugins[k]);
        PluginNames names = describePlugin(launchers[k], settings.plugins[k].path,
                                           _describeSeconds(settings), who, named);
        if (named)
            resolveNames(&settings.plugins[k], names, who);
        plans.push_back(_plan(names, settings.plugins[k], channels, who));
        channels = plans.back().channelsOut;
    }

    std::vector<std::unique_ptr<Service>> services;
    std::vector<Service*> chain;
    for (size_t k = 0; k < settings.plugins.size(); ++k) {
        services.push_back(std::make_unique<Service>(
            _who(settings.plugins, k), settings.plugins[k].path, launchers[k], settings.timeout));
        services.back()->start();
        chain.push_back(services.back().get());
    }
    long long delay = 0;
    for (size_t k = 0; k < services.size(); ++k)
        delay +=
            _configure(services[k].get(), settings.plugins[k], settings, input.info.samplerate);

    Output output =
        createOutput(settings.output, format, input.info.samplerate, input.info.channels);
    try {
        ChainRun run;
        run.input = &input;
        run.output = &output;
        run.channels = input.info.channels;
        run.rate = input.info.samplerate;
        run.block = settings.block;
        // About 16384 frames and at most 1 MiB per hand-over between threads: few wake-ups,
        // and a short fill and drain of the pipeline.
        long long blockBytes = (long long)settings.block * run.channels * 4;
        run.chunk = (int)std::max(
            1LL, std::min<long long>(16384 / settings.block, (1LL << 20) / blockBytes));
        run.delay = settings.compensate ? delay : 0;
        run.tailFrames = services.empty() ? 0 : std::llround(settings.tail * run.rate);
        run.progress = !settings.quiet && isatty(2);
        runChain(run, chain);
        for (auto& service : services)
            _close(service.get());
        commitOutput(&output);
    } catch (...) {
        discardOutput(&output);
        throw;
    }
    return STATUS_OK;
}

} // namespace

int main(int argc, char** argv) {
    // A service that ends early must fail our next write, not end this process.
    signal(SIGPIPE, SIG_IGN);
    int status = STATUS_OK;
    try {
        Settings settings = parseOptions(argc, argv);
        if (settings.help) {
            fputs(helpText(), stdout);
            return STATUS_OK;
        }
        installSignalHandlers();
        status = settings.list.empty() ? _process(settings) : _list(settings);
    } catch (const Failure& failure) {
        fprintf(stderr, "quorvst-process: %s\n", failure.what());
        status = failure.status;
    } catch (const std::exception& error) {
        fprintf(stderr, "quorvst-process: %s\n", error.what());
        status = STATUS_INTERNAL;
    }
    stopWatchdog();
    return status;
}
