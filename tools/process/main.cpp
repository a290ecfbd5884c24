// quorvst-process: checks every argument, starts one service per plug-in, applies the
// settings, runs the chain into a temporary file and renames it into place. Any failure
// ends every service and removes the temporary file before the message and the status.
#include "process.h"

#include "service/protocol.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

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
    int format = outputFormat(settings.output, settings.type, settings.bits, input.info);
    checkOutputFolder(settings.output, settings.noClobber);

    // Everything that can be checked without running a plug-in is checked first.
    std::vector<Launcher> launchers;
    for (const PluginSetting& plugin : settings.plugins)
        launchers.push_back(launcherFor(plugin.path));
    for (size_t k = 0; k < settings.plugins.size(); ++k)
        if (_needsNames(settings.plugins[k])) {
            std::string who = _who(settings.plugins, k);
            PluginNames names = describePlugin(launchers[k], settings.plugins[k].path,
                                               _describeSeconds(settings), who);
            resolveNames(&settings.plugins[k], names, who);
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

    Output output = createOutput(settings.output, format, input.info.samplerate,
                                 input.info.channels, input.info.format, settings);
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
