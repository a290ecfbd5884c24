// The C interface of the render library over its C++ inside: every call catches what the
// inside throws and turns it into a status and a message kept in the handle.
#include "render/engine.h"

#include "plugin/vst2.h"
#include "render/layout.h"

#include "service/protocol.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <thread>

using namespace render;

namespace {

/// One setting call for a plug-in, applied after its program.
struct Setting {
    int order = 0;        ///< position among the plug-in's setting calls
    int index = -1;       ///< parameter index (after name lookup)
    std::string name;     ///< by name when not empty
    bool isText = false;  ///< through the string-parameter command
    bool isChunk = false; ///< a chunk of the plug-in's own: text holds it
    int form = 0;         ///< of a chunk: 0 bank, 1 program
    float value = 0;      ///< normalised value
    std::string text;     ///< the text
    bool units = false;   ///< text is a value in the plug-in's units, looked up once
    int resolved = 0;     ///< units: 0 not yet, 1 the string call took it, 2 found as value
};

// One plug-in of the chain: what the caller asked for before the start, what the description and
// the plan made of it, and the running services. Settings are kept after they are sent, because
// _configure sends them again to every new or reset service.
struct Plugin {
    std::string path;
    Launcher launcher;
    int program = -1, programOrder = -1;
    std::vector<Setting> settings;
    int calls = 0; ///< setting calls so far
    std::vector<Route> routes;
    int channelsIn = -1, channelsOut = -1; ///< of its routes, or -1 for the trivial plan
    // One per route, in the order of routes; the first also answers the queries and does the
    // saving.
    std::vector<std::unique_ptr<Service>> services;
    // One delay per service. Atomics can be neither copied nor moved, so the vector is built at
    // its final size and replaced whole rather than grown.
    std::unique_ptr<std::vector<std::atomic<long long>>> delays;
    std::atomic<long long> nonFinite{0};
    PluginNames names;
    bool described = false, headRead = false; ///< the whole description, its head
    RenderMapping mapping;                    ///< channels and sidechain lists
    std::vector<int> passes;                  ///< of the plan: channels that pass the stage
    std::string presetPath;                   ///< the preset loaded after the program, or ""
    Preset preset;                            ///< its content
    int presetOrder = -1;                     ///< its place among the setting calls
    std::string savePath;                     ///< where its settings are saved, or ""
    int saveOrder = -1;                       ///< its place among the setting calls
    std::string log;
    bool planned = false; ///< routes given by SetRoutes, else planned at every start
    int faithful = -1;    ///< a reset gives a fresh start's output: 1 yes, 0 no, -1 not probed
    bool noInfo = false;  ///< its service refused "pinf": names from the description document
};

} // namespace

// The handle behind the C interface. Settings gather here and in its plug-ins until _start; error,
// failedPlugin and failedSetting describe the last guarded call and are cleared by the next one.
struct QuorvstRender {
    int block = 4096;
    // All in seconds. The tail and its window become frames only in _run, when the rate is known.
    double timeout = 10, tail = 10, window = 1;
    bool compensate = true, numbered = true;
    ChildObserver observe;
    std::vector<std::unique_ptr<Plugin>> plugins;
    std::string error;
    int failedPlugin = -1, failedSetting = -1;
    // A rate of 0 means services without audio: they can be queried, but no plan, setting or run
    // is made for them.
    int rate = 0, channels = 0, outChannels = 0;
    bool started = false;
    // Atomic so that progress can be read while a run is counting frames.
    std::atomic<long long> written{0};
    bool tailCut = false;
    std::string text;               ///< the last text query's answer
    bool runFailed = false;         ///< the last run or start failed: services may be mid-exchange
    bool midi = false;              ///< the first plug-in plays a MIDI file
    MidiSong song;                  ///< that file's events in seconds
    std::vector<TimedEvent> events; ///< on frames at the rate of Start
    std::vector<TimedTempo> tempos; ///< the file's tempo changes on frames
    long long songFrames = 0;       ///< the song's length at that rate
    bool transport = false;         ///< tempo and time signature were given
    double bpm = 120;
    int numerator = 4, denominator = 4;
    Spares spares; ///< memory of one run kept for the next
};

namespace {

// Stores the message and the indices before the exception object goes away, and hands back the
// status for the C caller.
int _fail(QuorvstRender* r, const Failure& failure, int setting = -1) {
    r->error = failure.what();
    r->failedPlugin = failure.plugin;
    r->failedSetting = setting;
    return failure.status;
}

/// A failure of one setting: the plug-in and which of its calls.
struct SettingFailure : Failure {
    SettingFailure(int status, const std::string& message, int plugin, int setting)
        : Failure(status, message, plugin), setting(setting) {}
    // The order number of the setting call, or -1 when the failing request did not come from a
    // stored call.
    int setting;
};

// Runs body, turning what it throws into a status.
template <class Body> int _guard(QuorvstRender* r, Body body) {
    if (!r)
        return STATUS_USAGE;
    // The last failure is cleared first, so after a good call the message is empty and both
    // indices are -1.
    r->error.clear();
    r->failedPlugin = r->failedSetting = -1;
    // The handlers go from the most derived type to the most general. SettingFailure is a Failure,
    // so with the two swapped the setting's number would be lost; bad_alloc likewise has to come
    // before std::exception.
    try {
        body();
        return STATUS_OK;
    } catch (const SettingFailure& failure) {
        return _fail(r, failure, failure.setting);
    } catch (const Failure& failure) {
        return _fail(r, failure);
    } catch (const std::bad_alloc&) {
        return _fail(r, Failure(STATUS_INTERNAL, "out of memory"));
    } catch (const std::exception& error) {
        return _fail(r, Failure(STATUS_INTERNAL, error.what()));
    }
}

// The name used in messages: the bare path, or with numbering on, for index 1 of three, "plug-in 2
// of 3 (path)".
std::string _who(const QuorvstRender* r, size_t k) {
    if (!r->numbered)
        return r->plugins[k]->path;
    return "plug-in " + std::to_string(k + 1) + " of " + std::to_string(r->plugins.size()) + " (" +
           r->plugins[k]->path + ")";
}

// The range check for an index that comes from the C caller. Functions below call it even when
// they drop the result, so that indexing plugins directly afterwards stays in range.
Plugin* _plugin(QuorvstRender* r, int plugin) {
    if (plugin < 0 || (size_t)plugin >= r->plugins.size())
        throw Failure(STATUS_USAGE, "no plug-in " + std::to_string(plugin) + " in the chain");
    return r->plugins[(size_t)plugin].get();
}

// Starts a request with its command code; callers append the arguments in the order the command
// expects.
std::string _request(uint32_t code) {
    std::string bytes;
    put(&bytes, (int32_t)code);
    return bytes;
}

// For commands that answer with a single integer. A refusal becomes a STATUS_PLUGIN failure that
// names the command.
int32_t _askInt(Service* service, uint32_t code) {
    if (!service->request(_request(code)))
        throw Failure(STATUS_PLUGIN,
                      service->who() + " refused \"" + quorvstFindCommand(code)->name + "\"");
    return service->readInt();
}

// With the default time-out of 10 seconds this gives 120; a time-out of 300 is kept.
double _describeSeconds(const QuorvstRender* r) {
    // Describing probes every parameter; it takes far longer than one audio block.
    return r->timeout > 120 ? r->timeout : 120;
}

// The description document, whole when the names are needed, else only its head.
void _describe(QuorvstRender* r, size_t k, bool names = true) {
    Plugin* p = r->plugins[k].get();
    // Cached per plug-in: a whole description also answers a request for the head, but a head read
    // earlier does not answer a request for the names, and the document is then read again.
    if (p->described || (!names && p->headRead))
        return;
    try {
        p->names = describePlugin(p->launcher, p->path, _describeSeconds(r), _who(r, k), r->observe,
                                  names);
    } catch (const Failure& failure) {
        // Thrown again with the chain index, which describePlugin is not given, so that the caller
        // learns which plug-in failed.
        throw Failure(failure.status, failure.what(), (int)k);
    }
    p->headRead = true;
    // When only the head was asked for this stays false, so a later call that needs names still
    // reads them.
    p->described = names;
}

// Whether any setting refers to its parameter by name, which decides between reading the whole
// description and only its head.
bool _named(const Plugin* p) {
    for (const Setting& setting : p->settings)
        if (!setting.name.empty())
            return true;
    return false;
}

// Turns the description into what the planner needs. It reads p->names, so _describe has to have
// run for this plug-in.
RenderPluginIo _io(QuorvstRender* r, size_t k) {
    const Plugin* p = r->plugins[k].get();
    if (!p->names.hasIo)
        throw Failure(STATUS_PLUGIN,
                      _who(r, k) + ": its description document gives no channel counts", (int)k);
    RenderPluginIo io;
    io.inputs = p->names.inputs;
    io.outputs = p->names.outputs;
    io.synth = (p->names.flags & effFlagsIsSynth) != 0;
    return io;
}

// The plug-in's plan on the stream that reaches it; a refusal ends the start before any
// service runs.
RenderStagePlan _plan(QuorvstRender* r, size_t k, int stream) {
    // Reads the whole document if parameters are named, so that it need not be read a second time
    // for the lookup in _start.
    _describe(r, k, _named(r->plugins[k].get()));
    RenderStagePlan plan;
    std::string why;
    int result = renderPlanStage(_io(r, k), stream, r->plugins[k]->mapping, &plan, &why);
    // A mapping given by the caller that does not fit is a usage error; any other refusal is
    // reported as the plug-in being unable to process this audio.
    if (result == RENDER_PLAN_MAPPING)
        throw Failure(STATUS_USAGE, _who(r, k) + ": " + why, (int)k);
    if (result != RENDER_PLAN_OK)
        throw Failure(STATUS_NO_AUDIO, _who(r, k) + " " + why, (int)k);
    return plan;
}

bool _endsWith(const std::string& text, const char* end) {
    size_t n = strlen(end);
    // The length test comes first, since otherwise the pointer would start before the text. Case
    // is ignored, so "A.FXB" ends with ".fxb".
    return text.size() >= n && strcasecmp(text.c_str() + text.size() - n, end) == 0;
}

// Sets all parameters with one request: the count, then each value in index order. Callers make
// the count match the plug-in's parameters.
void _sendValues(Service* service, const std::vector<float>& values, const std::string& who,
                 size_t k, int order) {
    std::string bytes = _request(quorvstCode("sets"));
    put(&bytes, (int32_t)values.size());
    for (float value : values)
        putFloat(&bytes, value);
    if (!service->request(bytes))
        throw SettingFailure(STATUS_SETTING, who + " refused the preset's parameter values", (int)k,
                             order);
}

// A chunk of the plug-in's own, of a bank (form 0) or a program (1).
bool _sendChunk(Service* service, int form, const std::string& data) {
    // The layout is form, byte count, bytes. A refusal is returned rather than thrown, because
    // each caller words its own message and failure type.
    std::string bytes = _request(quorvstCode("schk"));
    put(&bytes, form);
    put(&bytes, (int32_t)data.size());
    bytes += data;
    return service->request(bytes);
}

// The preset's chunk, or its values: a bank's programs one by one, its first one current.
void _loadPreset(const Preset& preset, const std::string& path, int order, size_t k,
                 Service* service, int32_t params, int32_t programs) {
    const std::string& who = service->who();
    // Gives every refusal here the same opening and the preset's order number, so the C caller can
    // tell which call it came from.
    auto refuse = [&](const std::string& why) {
        throw SettingFailure(STATUS_SETTING, who + " cannot take the preset " + path + ": " + why,
                             (int)k, order);
    };
    if (preset.chunk) {
        if (!_sendChunk(service, preset.bank ? 0 : 1, preset.data))
            refuse("it does not take chunks");
        return;
    }
    // Checks every program before the first request, so a count that does not match in the last
    // one leaves the plug-in as it was.
    for (const PresetProgram& program : preset.programs)
        if ((int32_t)program.values.size() != params)
            refuse(counted((long long)program.values.size(), "parameter") + " for " +
                   counted(params, "parameter"));
    if (!preset.bank) {
        _sendValues(service, preset.programs[0].values, who, k, order);
        return;
    }
    // A bank may hold fewer programs than the plug-in has, and the others are then not touched; it
    // may not hold more.
    if ((int32_t)preset.programs.size() > programs)
        refuse(counted((long long)preset.programs.size(), "program") + " for " +
               counted(programs, "program"));
    // Counts down so that program 0 is selected last and stays current. With three programs the
    // order is 2, 1, 0; each is selected before its values are sent, since the values go to the
    // current program.
    for (size_t i = preset.programs.size(); i-- > 0;) {
        std::string bytes = _request(quorvstCode("sprg"));
        put(&bytes, (int32_t)i);
        if (!service->request(bytes))
            refuse("it refused program " + std::to_string(i));
        _sendValues(service, preset.programs[i].values, who, k, order);
    }
}

// Reads all parameter values of the current program; params has to be the service's own count,
// since it sizes the vector to be filled.
std::vector<float> _values(Service* service, int32_t params) {
    std::vector<float> values((size_t)params);
    if (!service->request(_request(quorvstCode("gets"))))
        throw Failure(STATUS_PLUGIN, service->who() + " refused \"gets\"");
    service->readVector(values.data(), params);
    return values;
}

// A refusal gives an empty text, not a failure: a missing name does not stop a save.
std::string _askText(Service* service, uint32_t code) {
    if (!service->request(_request(code)))
        return "";
    return service->readString();
}

// The plug-in's chunk where it gives one, else its values; a bank of values visits every
// program and comes back to the current one with the values it had.
void _savePreset(Plugin* p, size_t k, Service* service, int32_t params, const std::string& path,
                 int order) {
    // The extension decides the form: .fxb saves a bank, anything else one program. Callers check
    // beforehand that it is .fxp or .fxb.
    bool bank = _endsWith(path, ".fxb");
    Preset preset;
    preset.bank = bank;
    preset.pluginId = p->names.uniqueId;
    preset.pluginVersion = p->names.version;
    std::string ask = _request(quorvstCode("gchk"));
    put(&ask, bank ? 0 : 1);
    int32_t programs = _askInt(service, quorvstCode("nprg"));
    // The plug-in is asked for its chunk first, and a refusal means that its state is its
    // parameter values. The program count is asked for before this request, so nothing comes
    // between the chunk's request and reading its answer.
    if (service->request(ask)) {
        preset.chunk = true;
        preset.data = service->readBytes(QUORVST_SERVICE_MAX_CHUNK);
        preset.programCount = bank ? programs : 1;
        // Carries the current program's name for a single program; a bank with a chunk is written
        // without program records.
        PresetProgram program;
        program.name = _askText(service, quorvstCode("prgn"));
        preset.programs.push_back(program);
    } else if (bank && programs < 1) {
        throw SettingFailure(STATUS_SETTING, service->who() + " has no programs to save as a bank",
                             (int)k, order);
    } else if (!bank) {
        PresetProgram program;
        program.name = _askText(service, quorvstCode("prgn"));
        program.values = _values(service, params);
        preset.programs.push_back(program);
    } else {
        int32_t current = _askInt(service, quorvstCode("gprg"));
        // Read before the loop selects other programs. The current program may hold changes that
        // are lost when it is selected again, so this copy is both saved and sent back.
        std::vector<float> now = _values(service, params);
        for (int32_t i = 0; i < programs; ++i) {
            PresetProgram program;
            if (i == current) {
                program.values = now;
            } else {
                // Values can be read only from the selected program, so each of the others is
                // selected in turn.
                std::string bytes = _request(quorvstCode("sprg"));
                put(&bytes, i);
                service->request(bytes);
                program.values = _values(service, params);
            }
            // The current program is not selected in this pass, so a name asked for now could be
            // another program's; its own is filled in after the loop.
            program.name = i == current ? "" : _askText(service, quorvstCode("prgn"));
            preset.programs.push_back(program);
        }
        // Back to the program that was current, and then its values again: selecting a program may
        // load its stored values over the ones the settings made.
        std::string back = _request(quorvstCode("sprg"));
        put(&back, current);
        service->request(back);
        preset.programs[(size_t)current].name = _askText(service, quorvstCode("prgn"));
        _sendValues(service, now, service->who(), k, order);
        preset.programCount = programs;
        preset.currentProgram = current;
    }
    // The whole preset is built in memory before the file is opened, so a plug-in that fails while
    // being read does not empty an existing file.
    std::string bytes = writePreset(preset);
    FILE* file = fopen(path.c_str(), "wb");
    bool written = file && fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    // Buffered bytes may reach the disk only at the close, so an error there counts as a failed
    // write too.
    if (file && fclose(file) != 0)
        written = false;
    if (!written)
        throw Failure(STATUS_OUTPUT, "cannot write the preset " + path, (int)k);
}

// The protocol's integer read is used for the bits, which are then copied into a float without
// conversion.
float _readFloat(Service* service) {
    int32_t raw = service->readInt();
    float value;
    memcpy(&value, &raw, 4);
    return value;
}

// A parameter's texts from "pinf"; false where the service does not answer it.
bool _askInfo(Service* service, int index, ParameterInfo* info) {
    // The answer is read field by field in the order it was sent. Fields not needed here are read
    // and dropped, because otherwise the next read would start in the wrong place.
    std::string bytes = _request(quorvstCode("pinf"));
    put(&bytes, (int32_t)index);
    if (!service->request(bytes))
        return false;
    info->name = service->readString();
    info->label = service->readString();
    info->display = service->readString();
    bool properties = service->readInt() != 0;
    for (int i = 0; i < 3; ++i)
        _readFloat(service);
    info->propertyLabel = service->readString();
    info->flags = service->readInt();
    info->minInteger = service->readInt();
    info->maxInteger = service->readInt();
    service->readInt();
    service->readInt();
    service->readString();
    for (int i = 0; i < 3; ++i)
        service->readInt();
    service->readString();
    // Without parameter properties the fields still arrive, but they mean nothing, so they are set
    // back to empty and 0.
    if (!properties) {
        info->propertyLabel.clear();
        info->flags = info->minInteger = info->maxInteger = 0;
    }
    return true;
}

// A refusal gives "", as with the other optional texts.
std::string _askDisplay(Service* service, int index) {
    std::string bytes = _request(quorvstCode("dspl"));
    put(&bytes, (int32_t)index);
    return service->request(bytes) ? service->readString() : "";
}

// What the plug-in tells of one parameter; from a service without "pinf" (an older
// program), the description document's cut name and label and the cut display text.
ParameterInfo _info(QuorvstRender* r, size_t k, Service* service, int index) {
    Plugin* p = r->plugins[k].get();
    ParameterInfo info;
    info.index = index;
    // Once the service has refused "pinf" in range, noInfo is set and the request is skipped from
    // then on.
    if (!p->noInfo && _askInfo(service, index, &info))
        return info;
    // A refusal can also mean that the index does not exist. The count separates the two: an index
    // outside it is the caller's error, and only one inside it shows that the command itself is
    // not answered.
    int32_t count = _askInt(service, quorvstCode("npar"));
    if (index < 0 || index >= count)
        throw Failure(STATUS_USAGE,
                      service->who() + " has " + counted(count, "parameter") + ", not " +
                          std::to_string(index),
                      (int)k);
    p->noInfo = true;
    // Needs the whole document, for the names and labels that "pinf" would have given.
    _describe(r, k);
    // The document's lists may be shorter than the parameter count; name and label then stay
    // empty.
    if ((size_t)index < p->names.params.size())
        info.name = p->names.params[(size_t)index];
    if ((size_t)index < p->names.labels.size())
        info.label = p->names.labels[(size_t)index];
    info.display = _askDisplay(service, index);
    return info;
}

// Asks for the parameters in index order, so infos[i] describes parameter i.
std::vector<ParameterInfo> _infos(QuorvstRender* r, size_t k, Service* service) {
    int32_t count = _askInt(service, quorvstCode("npar"));
    std::vector<ParameterInfo> infos;
    for (int32_t i = 0; i < count; ++i)
        infos.push_back(_info(r, k, service, i));
    return infos;
}

// The normalised value that makes the parameter show text, read on this service; the
// parameter is left at the value it had (the caller sets the one found).
float _search(QuorvstRender* r, size_t k, Service* service, int index, const std::string& text) {
    // Asked before the display function below is used, so that noInfo is already settled when the
    // search starts.
    ParameterInfo info = _info(r, k, service, index);
    Plugin* p = r->plugins[k].get();
    // One probe of the search: sets the parameter on the live service and reads what it shows.
    // valueForText can call it for as many values as it needs.
    DisplayAt display = [&](float value) {
        std::string bytes = _request(quorvstCode("set "));
        put(&bytes, (int32_t)index);
        putFloat(&bytes, value);
        if (!service->request(bytes))
            throw Failure(STATUS_SETTING, service->who() + " refused the value for parameter " +
                                              std::to_string(index));
        ParameterInfo now;
        if (!p->noInfo && _askInfo(service, index, &now))
            return now.display;
        return _askDisplay(service, index);
    };
    // Back to the value it had, so the plug-in then moves from there to the one found as it
    // would for a normalised value (a plug-in that smooths its changes ramps from it).
    std::string bytes = _request(quorvstCode("get "));
    put(&bytes, (int32_t)index);
    float before = service->request(bytes) ? _readFloat(service) : 0;
    // Used on both ways out, after a value is found and before a failure is passed on, so a search
    // that fails does not leave a probe value behind.
    auto restore = [&] {
        std::string back = _request(quorvstCode("set "));
        put(&back, (int32_t)index);
        putFloat(&back, before);
        service->request(back);
    };
    float found;
    try {
        // The search runs on real requests and can fail midway; the old value is then sent back
        // before the same exception goes on.
        found = valueForText(display, info, text, service->who());
    } catch (const Failure&) {
        restore();
        throw;
    }
    restore();
    return found;
}

// A value in units: a number is looked for at once; a word goes to the plug-in's
// string-parameter call first and is looked for only where the plug-in refuses it.
void _resolveUnits(QuorvstRender* r, size_t k, Service* service, Setting* setting) {
    // A text that parses as a number skips the string call and goes straight to the search; only a
    // text that does not parse is offered to the plug-in as it is.
    UnitNumber number;
    if (!parseUnitNumber(setting->text, &number)) {
        std::string bytes = _request(quorvstCode("ssp "));
        put(&bytes, setting->index);
        putString(&bytes, setting->text);
        if (service->request(bytes)) {
            // From here on the setting is an ordinary text setting: further instances and later
            // resets get it through the string call without another lookup.
            setting->resolved = 1;
            setting->isText = true;
            return;
        }
    }
    // Reached by numbers and by words the plug-in refused. The value found is kept in the setting,
    // so the search, which costs many requests, runs once for all instances and resets.
    setting->value = _search(r, k, service, setting->index, setting->text);
    setting->resolved = 2;
    setting->isText = false;
}

// Engine, program, then parameters in the order given; starts processing, answers the delay.
long long _configure(QuorvstRender* r, size_t k, Service* service) {
    Plugin* p = r->plugins[k].get();
    const std::string& who = service->who();
    // Both counts are asked for first, so that indices and the program number are checked before
    // the plug-in's state is changed.
    int32_t params = _askInt(service, quorvstCode("npar"));
    int32_t programs = _askInt(service, quorvstCode("nprg"));
    // Names were turned into indices in _start. A chunk addresses no parameter and keeps index -1,
    // so it is left out of the check.
    for (const Setting& setting : p->settings)
        if (!setting.isChunk && (setting.index < 0 || setting.index >= params))
            throw SettingFailure(STATUS_SETTING, who + " has " + counted(params, "parameter"),
                                 (int)k, setting.order);
    // A program of -1 means that none was asked for, and it passes even when the plug-in has no
    // programs.
    if (p->program >= programs)
        throw SettingFailure(STATUS_SETTING, who + " has " + counted(programs, "program"), (int)k,
                             p->programOrder);
    // The rate and block size come first: plug-ins derive coefficients from them when a
    // parameter is set, and not all of them derive again when the rate changes.
    std::string engine = _request(quorvstCode("ateg"));
    put(&engine, r->block);
    put(&engine, r->rate);
    if (!service->request(engine))
        throw Failure(STATUS_PLUGIN, who + " cannot start its engine at " +
                                         std::to_string(r->rate) + " Hz with blocks of " +
                                         std::to_string(r->block) + " frames");
    if (r->transport || r->midi) {
        // The MIDI file's tempo and metre win over the ones given.
        const bool song = r->midi && r->song.tempoMap;
        // Sent before the program and the parameters, so a plug-in that works out values from the
        // tempo already has it when they are set.
        std::string bytes = _request(quorvstCode("trns"));
        putFloat(&bytes, (float)(song ? r->song.bpm : r->bpm));
        put(&bytes, song ? r->song.numerator : r->numerator);
        put(&bytes, song ? r->song.denominator : r->denominator);
        put(&bytes, 1);
        if (!service->request(bytes))
            throw Failure(STATUS_PLUGIN, who + " refused the tempo and time signature");
    }
    // The program comes first, then the preset, then the single settings, whatever order the calls
    // were made in: a program or preset loaded later would overwrite the parameters.
    if (p->program >= 0) {
        std::string bytes = _request(quorvstCode("sprg"));
        put(&bytes, p->program);
        if (!service->request(bytes))
            throw SettingFailure(STATUS_SETTING, who + " refused it", (int)k, p->programOrder);
    }
    if (!p->presetPath.empty())
        _loadPreset(p->preset, p->presetPath, p->presetOrder, k, service, params, programs);
    // Parameters, texts and chunks go in the order of their calls, so a chunk followed by a
    // parameter keeps the parameter's change.
    for (Setting& setting : p->settings) {
        if (setting.isChunk) {
            if (!_sendChunk(service, setting.form, setting.text))
                throw SettingFailure(STATUS_SETTING, who + " does not take chunks", (int)k,
                                     setting.order);
            continue;
        }
        // Looked up on the first service that is configured. Later services find resolved already
        // set and go straight to the request below.
        if (setting.units && !setting.resolved) {
            try {
                _resolveUnits(r, k, service, &setting);
            } catch (const Failure& failure) {
                // The lookup does not know which call it works for; here the failure gets the
                // plug-in's index and the setting's order.
                throw SettingFailure(failure.status, failure.what(), (int)k, setting.order);
            }
            if (setting.resolved == 1)
                continue; // the string call that took it was this setting's request
        }
        // A value found by the search is sent here like any normalised value, since _search has
        // put the parameter back to its old one.
        std::string bytes = _request(setting.isText ? quorvstCode("ssp ") : quorvstCode("set "));
        put(&bytes, setting.index);
        if (setting.isText)
            putString(&bytes, setting.text);
        else
            putFloat(&bytes, setting.value);
        if (!service->request(bytes))
            throw SettingFailure(STATUS_SETTING,
                                 who +
                                     (setting.isText ? " does not take this text for parameter "
                                                     : " refused the value for parameter ") +
                                     std::to_string(setting.index),
                                 (int)k, setting.order);
    }
    // Saved after all settings are in and before processing starts. The comparison keeps other
    // instances, and the extra services of _resetIsFaithful, from writing the file as well.
    if (!p->savePath.empty() && service == p->services.front().get())
        _savePreset(p, k, service, params, p->savePath, p->saveOrder);
    if (!service->request(_request(quorvstCode("steg"))))
        throw Failure(STATUS_PLUGIN, who + " cannot start processing");
    // Asked for after the settings and the start of processing, because a plug-in's delay may
    // depend on both. A negative answer counts as 0.
    int32_t delay = _askInt(service, quorvstCode("dlay"));
    return delay > 0 ? delay : 0;
}

// Starts the first service of every plug-in while the plug-ins' description documents
// (their heads, or all of them where parameters are named) are read at the same time: each
// costs one load of the plug-in, the longest part of starting a short render.
void _prepare(QuorvstRender* r) {
    // One slot per plug-in, sized before the threads start, so each thread writes its own slot and
    // the vector does not move beneath them.
    std::vector<std::exception_ptr> errors(r->plugins.size());
    std::vector<std::thread> threads;
    auto describe = [r, &errors](size_t k) {
        // An exception that leaves a thread's function ends the process, so it is kept here and
        // thrown again after the join.
        try {
            _describe(r, k, _named(r->plugins[k].get()));
        } catch (...) {
            errors[k] = std::current_exception();
        }
    };
    for (size_t k = 0; k < r->plugins.size(); ++k) {
        // A known channel count means that the plug-in was planned before or has routes given by
        // hand; without named settings nothing in the description is needed for the plan.
        if (r->plugins[k]->channelsIn >= 0 && !_named(r->plugins[k].get()))
            continue;
        try {
            threads.emplace_back(describe, k);
        } catch (const std::system_error&) {
            // No thread to be had: the description is read on this thread instead, which is slower
            // but gives the same result.
            describe(k);
        }
    }
    std::exception_ptr failed;
    // Services start on this thread while the others describe. The loop ends at the first failure,
    // but the threads are joined before anything is thrown.
    for (size_t k = 0; k < r->plugins.size() && !failed; ++k) {
        Plugin* p = r->plugins[k].get();
        p->services.push_back(
            std::make_unique<Service>(_who(r, k), p->path, p->launcher, r->timeout, r->observe));
        try {
            p->services.back()->start();
        } catch (const Failure& failure) {
            // Kept rather than thrown, because leaving now would destroy threads that have not
            // been joined, which ends the process.
            failed = std::make_exception_ptr(Failure(failure.status, failure.what(), (int)k));
        }
    }
    for (std::thread& thread : threads)
        thread.join();
    // In the chain's order, so the first plug-in that fails is the one named.
    for (size_t k = 0; k < r->plugins.size(); ++k)
        if (errors[k])
            std::rethrow_exception(errors[k]);
    // A failed description is reported before a failed service start, even when the service
    // belongs to an earlier plug-in.
    if (failed)
        std::rethrow_exception(failed);
}

// The first plug-in as the chain's source: an instrument that takes silence on no input and
// writes the stream's channels from its outputs, with the MIDI file's events on their frames.
void _planInstrument(QuorvstRender* r, int stream) {
    if (r->plugins.empty())
        throw Failure(STATUS_USAGE, "MIDI needs an instrument to play it");
    _describe(r, 0, _named(r->plugins[0].get()));
    Plugin* p = r->plugins[0].get();
    // The instrument flag alone is not enough: without an output there is nothing to hand to the
    // rest of the chain.
    if (!p->names.instrument || p->names.outputs < 1)
        throw Failure(STATUS_USAGE,
                      _who(r, 0) + " is not an instrument: MIDI plays into an instrument first in "
                                   "the chain",
                      0);
    const int outputs = p->names.outputs;
    Route route;
    route.sendChannels = outputs;
    // An input of -1 reads no channel of the stream. For an instrument with two outputs the route
    // sends 2 channels, has inputs -1, -1 and outputs 0, 1.
    route.inputs.assign((size_t)outputs, -1);
    for (int c = 0; c < outputs; ++c)
        route.outputs.push_back(c);
    p->routes = {route};
    // Set to the stream's own count, so that the input of silence, which is made with that many
    // channels, fits this stage.
    p->channelsIn = stream;
    p->channelsOut = outputs;
    // No input channel passes: the instrument's outputs are the stream.
    p->passes.assign((size_t)outputs, -1);
    // Both lists are made anew from the times in seconds, because a reset to another rate moves
    // every frame: 0.5 s is frame 22050 at 44100 Hz and 24000 at 48000 Hz.
    r->tempos.clear();
    for (const MidiTempo& tempo : r->song.tempos)
        r->tempos.push_back(TimedTempo{std::llround(tempo.seconds * r->rate), tempo.bpm,
                                       tempo.numerator, tempo.denominator});
    r->events.clear();
    for (const MidiEvent& event : r->song.events)
        r->events.push_back(TimedEvent{std::llround(event.seconds * r->rate), event.bytes});
    // Rounding can put different times on one frame. The stable sort keeps the song's order there,
    // so a note's end and the next note's start do not change places.
    std::stable_sort(r->events.begin(), r->events.end(),
                     [](const TimedEvent& a, const TimedEvent& b) { return a.frame < b.frame; });
    // The input reaches past the last event's frame, so the releases at the end fall inside it.
    r->songFrames = std::llround(r->song.endSeconds * r->rate) + 1;
}

void _start(QuorvstRender* r, int rate, int channels) {
    if (r->started)
        throw Failure(STATUS_USAGE, "the chain is already started");
    // A rate of 0 is allowed with any channel count, since no audio is planned then.
    if (rate < 0 || (rate > 0 && channels < 1))
        throw Failure(STATUS_USAGE, "a rate and at least one channel are needed");
    r->rate = rate;
    r->channels = channels;
    // Services are started and descriptions read side by side; the checks below then use the
    // descriptions, and no setting is sent until they have passed.
    if (rate > 0)
        _prepare(r);
    // Everything that can be checked without running a plug-in is checked first.
    int stream = channels;
    if (r->midi && rate > 0)
        _planInstrument(r, stream);
    // stream is the channel count that reaches plug-in k. Each plan turns it into that plug-in's
    // output count for the next, so the chain has to be walked in order.
    for (size_t k = 0; k < r->plugins.size() && rate > 0; ++k) {
        Plugin* p = r->plugins[k].get();
        // Planned anew at every start unless routes were given by hand: a reset for an input
        // of other channels plans again. A MIDI file's instrument was set up above.
        if (!p->planned && !(r->midi && k == 0)) {
            RenderStagePlan plan = _plan(r, k, stream);
            p->routes.clear();
            for (const RenderRoute& planned : plan.instances) {
                Route route;
                route.sendChannels = planned.sendChannels;
                route.inputs = planned.inputs;
                route.outputs = planned.outputs;
                p->routes.push_back(route);
            }
            p->passes = plan.passes;
            p->channelsIn = plan.channelsIn;
            p->channelsOut = plan.channelsOut;
        } else if (p->channelsIn != stream) {
            throw Failure(STATUS_USAGE,
                          _who(r, k) + ": its routes take " + counted(p->channelsIn, "channel") +
                              ", the stream has " + std::to_string(stream),
                          (int)k);
        }
        // The largest block of a route has to fit one request: 4096 frames of 2 channels are 8192
        // samples.
        for (const Route& route : p->routes)
            if ((long long)r->block * route.sendChannels > QUORVST_SERVICE_MAX_SAMPLES)
                throw Failure(STATUS_USAGE,
                              "blocks of " + std::to_string(r->block) + " frames of " +
                                  counted(route.sendChannels, "channel") +
                                  " are larger than a service takes (" +
                                  std::to_string(QUORVST_SERVICE_MAX_SAMPLES) + " samples)",
                              (int)k);
        stream = p->channelsOut;
    }
    // With no plug-ins, or a rate of 0, this is the input's own channel count.
    r->outChannels = stream;
    for (size_t k = 0; k < r->plugins.size(); ++k) {
        Plugin* p = r->plugins[k].get();
        bool presets = !p->presetPath.empty() || !p->savePath.empty();
        // Plug-ins with neither named parameters nor a preset to load or save need nothing more
        // from their description.
        if (!_named(p) && !presets)
            continue;
        // A preset needs only the head's id and version; names need the whole document.
        _describe(r, k, _named(p));
        // A preset of another plug-in is refused before anything renders.
        if (!p->presetPath.empty() && p->preset.pluginId != p->names.uniqueId)
            throw SettingFailure(STATUS_SETTING,
                                 "the preset " + p->presetPath + " is for the plug-in of id " +
                                     std::to_string(p->preset.pluginId) + ", " + _who(r, k) +
                                     " has id " + std::to_string(p->names.uniqueId),
                                 (int)k, p->presetOrder);
        // Full names and property labels come from the running service; without one (no
        // rate) only the description document's names.
        std::vector<ParameterInfo> infos;
        if (_named(p) && !p->services.empty())
            infos = _infos(r, k, p->services.front().get());
        for (Setting& setting : p->settings)
            if (!setting.name.empty()) {
                try {
                    // Matches against the service's full names and the document's names together.
                    // An ambiguous or unknown name fails here, before any setting has been sent.
                    setting.index =
                        matchParameter(infos, p->names.params, setting.name, _who(r, k));
                    if (setting.index < 0)
                        throw Failure(STATUS_SETTING, _who(r, k) + " has no parameter named \"" +
                                                          setting.name + "\"");
                } catch (const Failure& failure) {
                    throw SettingFailure(failure.status, failure.what(), (int)k, setting.order);
                }
            }
    }
    r->started = true;
    for (size_t k = 0; k < r->plugins.size(); ++k) {
        Plugin* p = r->plugins[k].get();
        // One service per route, or a single one without a rate, when there are no routes and the
        // service only answers queries.
        size_t count = rate > 0 ? p->routes.size() : 1;
        for (size_t j = 0; j < count; ++j) {
            std::string who = _who(r, k);
            if (count > 1)
                who += " instance " + std::to_string(j + 1);
            // _prepare has already started the first service under the plug-in's plain name; it is
            // renamed because only now is it known whether there are several instances.
            if (j < p->services.size()) {
                p->services[j]->rename(who); // started while the plug-in was described
                continue;
            }
            p->services.push_back(
                std::make_unique<Service>(who, p->path, p->launcher, r->timeout, r->observe));
            try {
                p->services.back()->start();
            } catch (const Failure& failure) {
                throw Failure(failure.status, failure.what(), (int)k);
            }
        }
        // Made once the number of services is known and before _configure fills it. Every entry
        // starts at 0 until its service has answered.
        p->delays = std::make_unique<std::vector<std::atomic<long long>>>(count);
    }
    // Without a rate nothing is configured: no engine is started and no program, preset or setting
    // is sent.
    if (rate == 0)
        return;
    // Configured only after every service of the chain has started, so a plug-in that cannot start
    // is found before any settings are sent.
    for (size_t k = 0; k < r->plugins.size(); ++k) {
        Plugin* p = r->plugins[k].get();
        for (size_t j = 0; j < p->services.size(); ++j) {
            try {
                (*p->delays)[j] = _configure(r, k, p->services[j].get());
            } catch (const SettingFailure&) {
                // Already carries the plug-in and the setting; the handler after it would throw it
                // again as a plain Failure and lose the setting's number.
                throw;
            } catch (const Failure& failure) {
                throw Failure(failure.status, failure.what(), (int)k);
            }
        }
    }
}

// The buffers of quorvstRenderBuffer as seen by the reader and writer callbacks: input is borrowed
// and read from frame at on, and output grows with each write.
struct Memory {
    const float* input;
    long long frames, at = 0;
    int channels, outChannels;
    std::vector<float> output;
};

long _readMemory(void* data, float* samples, long frames) {
    Memory* m = (Memory*)data;
    // The last block is cut to what is left, and after that 0 is returned, which ends the input.
    // With 10000 frames and blocks of 4096 the reads give 4096, 4096, 1808 and 0.
    long n = (long)std::min<long long>(frames, m->frames - m->at);
    memcpy(samples, m->input + (size_t)m->at * m->channels, (size_t)n * m->channels * 4);
    m->at += n;
    return n;
}

int _writeMemory(void* data, const float* samples, long frames) {
    Memory* m = (Memory*)data;
    m->output.insert(m->output.end(), samples, samples + (size_t)frames * m->outChannels);
    // Zero tells the run to go on; any other value would end it as a failed output.
    return 0;
}

// Ends a plug-in's services: politely after a good run (its exit handlers run), by SIGKILL
// when a run failed and requests may still be in flight.
void _dropServices(Plugin* p, bool politely) {
    // Without the polite end the services are simply destroyed by the clear below, with no request
    // sent to a process that may still be busy with one.
    if (politely)
        for (auto& service : p->services)
            service->finish();
    p->services.clear();
}

// Stops a service's engine and configures it again as a fresh start would.
long long _resetService(QuorvstRender* r, size_t k, Service* service) {
    // Processing has to stop before the engine does; the second request is not sent if the first
    // is refused.
    if (!service->request(_request(quorvstCode("speg"))) ||
        !service->request(_request(quorvstCode("dteg"))))
        throw Failure(STATUS_PLUGIN, service->who() + " cannot stop its engine");
    return _configure(r, k, service);
}

// Output of a fixed probe through a service: two blocks of noise, then two of silence, so
// both what the plug-in does to a signal and what it keeps ringing show.
std::string _probeOutput(QuorvstRender* r, Service* service, int channels) {
    // The raw bytes of all output blocks are joined, so that two probes can be compared with a
    // plain string comparison.
    std::string result;
    // A fixed seed and integer arithmetic give the same noise on every call, so a difference in
    // output comes from the plug-in and not from the input.
    uint32_t seed = 0x2545F491u;
    std::vector<float> samples((size_t)r->block * channels);
    for (int b = 0; b < 4; ++b) {
        for (float& sample : samples) {
            seed = seed * 1664525u + 1013904223u;
            // The top 24 bits divided by 2^24 lie in 0 to just below 1; less 0.5 and halved, the
            // noise stays within -0.25 and 0.25. Blocks 0 and 1 get noise, 2 and 3 silence.
            sample = b < 2 ? ((float)(seed >> 8) / 16777216.0f - 0.5f) * 0.5f : 0.0f;
        }
        std::string bytes = _request(quorvstCode("aud "));
        put(&bytes, channels);
        put(&bytes, r->block);
        // The sample count over all channels: 4096 frames of 2 channels make 8192, followed by
        // 32768 bytes of samples.
        put(&bytes, r->block * channels);
        bytes.append((const char*)samples.data(), samples.size() * 4);
        if (!service->request(bytes))
            throw Failure(STATUS_DIED, service->who() + " refused an audio block");
        std::vector<float> out(samples.size());
        // Has to be read before the next request, and in full: the answer holds as many samples as
        // were sent.
        service->readVector(out.data(), (int32_t)out.size());
        result.append((const char*)out.data(), out.size() * 4);
    }
    return result;
}

// Whether a reset plug-in gives what a fresh one gives: the probe through new services,
// once fresh, once after a reset, compared bit for bit. A plug-in that keeps delay lines,
// envelopes or smoothing across its reactivation answers differently the second time.
bool _resetIsFaithful(QuorvstRender* r, size_t k) {
    Plugin* p = r->plugins[k].get();
    bool same = true;
    // Tried for each route, since instances can get different channel counts; the first difference
    // settles the answer.
    for (size_t j = 0; j < p->routes.size() && same; ++j) {
        // A service of its own, so the chain's running services are not disturbed by the noise.
        Service service(_who(r, k), p->path, p->launcher, r->timeout, r->observe);
        service.start();
        _configure(r, k, &service);
        std::string fresh = _probeOutput(r, &service, p->routes[j].sendChannels);
        _resetService(r, k, &service);
        same = fresh == _probeOutput(r, &service, p->routes[j].sendChannels);
        service.finish();
    }
    return same;
}

void _reset(QuorvstRender* r, int rate, int channels) {
    // The rate of the last start is kept in the handle, so a chain that was never started, or
    // started without a rate, cannot be reset.
    if (r->rate <= 0)
        throw Failure(STATUS_USAGE, "the chain was not started with a rate");
    if (rate <= 0 || channels < 1)
        throw Failure(STATUS_USAGE, "a rate and at least one channel are needed");
    // A failed run leaves requests in flight; another rate or channel count would meet
    // coefficients a plug-in derived only once: new services for the whole chain.
    if (r->runFailed || !r->started || rate != r->rate || channels != r->channels) {
        // Services are asked to end only if the chain is running and its last run was good;
        // otherwise they may not answer and are dropped at once.
        for (auto& p : r->plugins)
            _dropServices(p.get(), !r->runFailed && r->started);
        r->started = false;
        // Set before the start and cleared after it, so if _start throws, the next reset builds
        // the chain anew instead of using half-started services.
        r->runFailed = true;
        _start(r, rate, channels);
        r->runFailed = false;
        return;
    }
    // Stays set if anything below throws, for the same reason as in the branch above.
    r->runFailed = true;
    for (size_t k = 0; k < r->plugins.size(); ++k) {
        Plugin* p = r->plugins[k].get();
        p->nonFinite = 0;
        try {
            // Probed once per plug-in, at the first reset that reuses the chain; the answer is
            // kept in the handle for later resets.
            if (p->faithful < 0)
                p->faithful = _resetIsFaithful(r, k) ? 1 : 0;
            // Faithful plug-ins keep their processes and are only configured again, which saves
            // loading them; the others get new processes below.
            if (p->faithful) {
                for (size_t j = 0; j < p->services.size(); ++j)
                    (*p->delays)[j] = _resetService(r, k, p->services[j].get());
                continue;
            }
            _dropServices(p, true);
            for (size_t j = 0; j < p->routes.size(); ++j) {
                std::string who = _who(r, k);
                if (p->routes.size() > 1)
                    who += " instance " + std::to_string(j + 1);
                // Added in the order of the routes, because the services were cleared and index j
                // has to fit the route, the delay and the instance number again.
                p->services.push_back(
                    std::make_unique<Service>(who, p->path, p->launcher, r->timeout, r->observe));
                p->services.back()->start();
                (*p->delays)[j] = _configure(r, k, p->services.back().get());
            }
        } catch (const SettingFailure&) {
            throw;
        } catch (const Failure& failure) {
            throw Failure(failure.status, failure.what(), (int)k);
        }
    }
    r->runFailed = false;
}

// State of the reader that stands in for a MIDI chain's input; frames counts down as silence is
// handed out.
struct Silence {
    long long frames;
    int channels;
};

long _readSilence(void* data, float* samples, long frames) {
    Silence* s = (Silence*)data;
    // For a song of 120001 frames read 4096 at a time, this gives 29 full blocks, then 1217
    // frames, then 0, which ends the input.
    long n = (long)std::min<long long>(frames, s->frames);
    std::fill(samples, samples + (size_t)n * s->channels, 0.0f);
    s->frames -= n;
    return n;
}

// The service that answers queries for the whole plug-in; its instances all get the same settings.
Service* _first(QuorvstRender* r, int plugin) {
    Plugin* p = _plugin(r, plugin);
    if (p->services.empty())
        throw Failure(STATUS_USAGE, "the chain is not started", plugin);
    return p->services[0].get();
}

// Sends one setting request to every service of a started plug-in.
void _apply(QuorvstRender* r, int plugin, const std::string& bytes, const std::string& what) {
    Plugin* p = _plugin(r, plugin);
    if (p->services.empty())
        throw Failure(STATUS_USAGE, "the chain is not started", plugin);
    // Stops at the first refusal; the services before it keep the new setting.
    for (auto& service : p->services)
        if (!service->request(bytes))
            throw Failure(STATUS_SETTING, service->who() + " refused " + what, plugin);
}

// The pointer leads into the handle's text and holds until the next call that writes a text there;
// after a failure the result is "", not null.
const char* _text(QuorvstRender* r, int status) {
    return status == STATUS_OK ? r->text.c_str() : "";
}

} // namespace

extern "C" {

static int _run(QuorvstRender* render, QuorvstRenderReader reader, void* readerData,
                QuorvstRenderWriter writer, void* writerData);

const char* quorvstRenderStatusText(int status) {
    switch (status) {
    case QUORVST_RENDER_OK:
        return "done";
    case QUORVST_RENDER_INTERNAL:
        return "the system refused a thread, a pipe or a process";
    case QUORVST_RENDER_USAGE:
        return "a bad argument";
    case QUORVST_RENDER_INPUT:
        return "the input cannot be read";
    case QUORVST_RENDER_OUTPUT:
        return "the output cannot be written";
    case QUORVST_RENDER_PLUGIN:
        return "a plug-in cannot be served";
    case QUORVST_RENDER_SETTING:
        return "a parameter or program the plug-in does not take";
    case QUORVST_RENDER_DIED:
        return "a plug-in's process ended or failed a block";
    case QUORVST_RENDER_TIMEOUT:
        return "a plug-in did not answer within the time-out";
    case QUORVST_RENDER_NO_AUDIO:
        return "a plug-in cannot process audio: an instrument, or no audio inputs or outputs";
    default:
        return "an unknown status";
    }
}

QuorvstRender* quorvstRenderNew(void) {
    // Gives null instead of throwing across the C boundary; the guarded functions answer a null
    // handle with STATUS_USAGE.
    return new (std::nothrow) QuorvstRender;
}

void quorvstRenderDelete(QuorvstRender* render) {
    delete render;
}

const char* quorvstRenderError(const QuorvstRender* render) {
    // Points into the handle, so the text lasts until the next guarded call clears or replaces it.
    return render ? render->error.c_str() : "no chain";
}

int quorvstRenderFailedPlugin(const QuorvstRender* render) {
    return render ? render->failedPlugin : -1;
}

int quorvstRenderFailedSetting(const QuorvstRender* render) {
    return render ? render->failedSetting : -1;
}

int quorvstRenderSetBlock(QuorvstRender* render, int frames) {
    return _guard(render, [&] {
        // _run divides by the block size and _start multiplies it by the channels, so it must be
        // neither 0 nor very large.
        if (frames < 16 || frames > 65536)
            throw Failure(STATUS_USAGE, "blocks take 16 to 65536 frames");
        render->block = frames;
    });
}

int quorvstRenderSetTimeout(QuorvstRender* render, double seconds) {
    return _guard(render, [&] {
        // Written as a negated comparison so that NaN, for which every comparison is false, is
        // refused too.
        if (!(seconds > 0))
            throw Failure(STATUS_USAGE, "the time-out must be above 0");
        render->timeout = seconds;
    });
}

int quorvstRenderSetCompensation(QuorvstRender* render, int on) {
    return _guard(render, [&] { render->compensate = on != 0; });
}

int quorvstRenderSetTail(QuorvstRender* render, double seconds, double windowSeconds) {
    return _guard(render, [&] {
        // The negated comparisons refuse NaN as well.
        if (!(seconds >= 0) || !(windowSeconds >= 1))
            throw Failure(STATUS_USAGE, "the tail must be 0 or more seconds, its window 1 or more");
        render->tail = seconds;
        render->window = windowSeconds;
    });
}

void quorvstRenderSetChildObserver(QuorvstRender* render, QuorvstRenderChildObserver observer,
                                   void* data) {
    if (!render)
        return;
    // A null observer empties the stored function, which ends the notices for services created
    // afterwards.
    if (!observer)
        render->observe = nullptr;
    else
        render->observe = [observer, data](pid_t pid, bool started) {
            observer(data, (int)pid, started ? 1 : 0);
        };
}

void quorvstRenderSetNaming(QuorvstRender* render, int numbered) {
    if (render)
        render->numbered = numbered != 0;
}

int quorvstRenderAddPlugin(QuorvstRender* render, const char* path) {
    return _guard(render, [&] {
        if (!path || !*path)
            throw Failure(STATUS_USAGE, "an empty plug-in path");
        if (render->started)
            throw Failure(STATUS_USAGE, "the chain is already started");
        // The plug-in joins the chain only after its launcher was found, so a failed call leaves
        // the chain unchanged.
        auto plugin = std::make_unique<Plugin>();
        plugin->path = path;
        try {
            plugin->launcher = launcherFor(path);
        } catch (const Failure& failure) {
            // The index it would have had: the failure of a third plug-in is reported as plug-in
            // 2, although the chain still holds two.
            throw Failure(failure.status, failure.what(), (int)render->plugins.size());
        }
        render->plugins.push_back(std::move(plugin));
    });
}

int quorvstRenderPluginCount(const QuorvstRender* render) {
    return render ? (int)render->plugins.size() : 0;
}

int quorvstRenderSetProgram(QuorvstRender* render, int plugin, int program) {
    return _guard(render, [&] {
        Plugin* p = _plugin(render, plugin);
        if (program < 0)
            throw Failure(STATUS_USAGE, "a program number below 0", plugin);
        // A second call replaces the program. The upper limit is checked in _configure, when the
        // running plug-in can tell how many it has.
        p->program = program;
        p->programOrder = p->calls++;
    });
}

static int _set(QuorvstRender* render, int plugin, int index, const char* name, bool isText,
                float value, const char* text) {
    return _guard(render, [&] {
        Plugin* p = _plugin(render, plugin);
        Setting setting;
        // The number is taken before the checks, so a call refused here uses one up as well.
        setting.order = p->calls++;
        setting.index = index;
        setting.name = name ? name : "";
        setting.isText = isText;
        setting.value = value;
        setting.text = text ? text : "";
        // Texts are left out of the range check. The negated form also refuses NaN.
        if (!isText && !(value >= 0 && value <= 1))
            throw Failure(STATUS_USAGE, "a parameter value outside 0 to 1", plugin);
        if (index < 0 && setting.name.empty())
            throw Failure(STATUS_USAGE, "a parameter needs an index or a name", plugin);
        // Only stored here. _configure sends it, and sends it again after every reset.
        p->settings.push_back(setting);
    });
}

int quorvstRenderSetParameter(QuorvstRender* render, int plugin, int index, float value) {
    return _set(render, plugin, index, nullptr, false, value, nullptr);
}

int quorvstRenderSetParameterByName(QuorvstRender* render, int plugin, const char* name,
                                    float value) {
    return _set(render, plugin, -1, name, false, value, nullptr);
}

static std::string _readWhole(const std::string& path) {
    FILE* file = fopen(path.c_str(), "rb");
    if (!file)
        throw Failure(STATUS_SETTING, "cannot read the preset " + path + ": " + strerror(errno));
    std::string bytes;
    char chunk[65536];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, file)) > 0)
        bytes.append(chunk, got);
    // Read before the close, since the stream cannot be asked afterwards.
    bool failed = ferror(file);
    fclose(file);
    if (failed)
        throw Failure(STATUS_SETTING, "cannot read the preset " + path);
    return bytes;
}

// A preset's bytes parsed whole, before anything is sent; a refusal names it.
static Preset _parsePreset(const std::string& bytes, const std::string& name, int plugin) {
    Preset preset;
    std::string why;
    if (!readPreset(bytes, &preset, &why))
        throw Failure(STATUS_SETTING, "the preset " + name + " is refused: " + why, plugin);
    return preset;
}

static Preset _readPresetFile(const char* path, int plugin) {
    if (!path || !*path)
        throw Failure(STATUS_USAGE, "an empty preset path", plugin);
    return _parsePreset(_readWhole(path), path, plugin);
}

// A preset given as bytes, parsed; *called is how messages name it.
static Preset _presetData(const unsigned char* data, long long size, const char* name, int plugin,
                          std::string* called) {
    *called = name && *name ? name : "given as bytes";
    if ((!data && size > 0) || size < 0)
        throw Failure(STATUS_USAGE, "no preset bytes", plugin);
    return _parsePreset(std::string((const char*)data, (size_t)size), *called, plugin);
}

// One preset per plug-in: a later call replaces the earlier one and takes a new order number. It
// is loaded after the program and before the stored settings, wherever its call came.
static void _keepPreset(QuorvstRender* render, int plugin, const Preset& preset,
                        const std::string& name) {
    Plugin* p = _plugin(render, plugin);
    p->presetPath = name;
    p->preset = preset;
    p->presetOrder = p->calls++;
}

int quorvstRenderSetPreset(QuorvstRender* render, int plugin, const char* path) {
    return _guard(render, [&] {
        // Checks the index before the file is read, so a wrong plug-in number is reported rather
        // than trouble with the file.
        _plugin(render, plugin);
        _keepPreset(render, plugin, _readPresetFile(path, plugin), path);
    });
}

int quorvstRenderSetPresetData(QuorvstRender* render, int plugin, const unsigned char* data,
                               long long size, const char* name) {
    return _guard(render, [&] {
        _plugin(render, plugin);
        std::string called;
        Preset preset = _presetData(data, size, name, plugin, &called);
        _keepPreset(render, plugin, preset, called);
    });
}

int quorvstRenderSavePreset(QuorvstRender* render, int plugin, const char* path) {
    return _guard(render, [&] {
        Plugin* p = _plugin(render, plugin);
        std::string name = path ? path : "";
        // The extension later selects between one program (.fxp) and the whole bank (.fxb), so it
        // has to be one of the two; case does not matter.
        if (!_endsWith(name, ".fxp") && !_endsWith(name, ".fxb"))
            throw Failure(STATUS_USAGE, "a preset file ends in .fxp or .fxb: " + name, plugin);
        // The file is written while the first service is configured, after all settings, and again
        // each time that service is configured anew.
        p->savePath = name;
        p->saveOrder = p->calls++;
    });
}

int quorvstRenderSetText(QuorvstRender* render, int plugin, const char* name, const char* text) {
    // A name that is a number is an index.
    char* end = nullptr;
    long index = name ? strtol(name, &end, 10) : -1;
    // The whole name has to be a number from 0 up: "12" is index 12, while "12dB" and "-1" are
    // looked up as names. A null name is tested first, because end is not set then.
    if (name && *name && *end == 0 && index >= 0)
        return _set(render, plugin, (int)index, nullptr, true, 0, text);
    return _set(render, plugin, -1, name, true, 0, text);
}

// Replaces the planner for this plug-in. Nothing is stored until every route has passed its
// checks, so a refused call keeps the earlier routes.
int quorvstRenderSetRoutes(QuorvstRender* render, int plugin, const QuorvstRenderRoute* routes,
                           int count, int channelsIn, int channelsOut) {
    return _guard(render, [&] {
        Plugin* p = _plugin(render, plugin);
        if (!routes || count < 1 || channelsIn < 1 || channelsOut < 1)
            throw Failure(STATUS_USAGE, "routes need at least one service and channels", plugin);
        std::vector<Route> made;
        for (int j = 0; j < count; ++j) {
            const QuorvstRenderRoute& given = routes[j];
            Route route;
            route.sendChannels = given.sendChannels;
            // A service gets and returns sendChannels channels, so a route can neither fill nor
            // take more than that.
            if (given.sendChannels < 1 || given.inputCount > given.sendChannels ||
                given.outputCount > given.sendChannels || given.inputCount < 0 ||
                given.outputCount < 0)
                throw Failure(STATUS_USAGE, "a route's channel counts do not fit", plugin);
            for (int c = 0; c < given.inputCount; ++c) {
                // Only the upper end is tested; a negative entry passes, as -1 stands for an input
                // that reads no channel.
                if (given.inputs[c] >= channelsIn)
                    throw Failure(STATUS_USAGE, "a route reads a channel the stream lacks", plugin);
                route.inputs.push_back(given.inputs[c]);
            }
            for (int c = 0; c < given.outputCount; ++c) {
                if (given.outputs[c] >= channelsOut)
                    throw Failure(STATUS_USAGE, "a route writes a channel the stream lacks",
                                  plugin);
                route.outputs.push_back(given.outputs[c]);
            }
            made.push_back(route);
        }
        p->routes = made;
        p->channelsIn = channelsIn;
        p->channelsOut = channelsOut;
        // From now on _start keeps these routes and only checks that the stream has channelsIn
        // channels.
        p->planned = true;
    });
}

int quorvstRenderSetChannels(QuorvstRender* render, int plugin, const int* channels,
                             int channelCount, const int* sidechain, int sidechainCount) {
    return _guard(render, [&] {
        Plugin* p = _plugin(render, plugin);
        // A null list is accepted when its count is 0, which leaves that mapping empty.
        if (channelCount < 0 || sidechainCount < 0 || (channelCount > 0 && !channels) ||
            (sidechainCount > 0 && !sidechain))
            throw Failure(STATUS_USAGE, "channel lists need their channels", plugin);
        p->mapping.channels.assign(channels, channels + channelCount);
        p->mapping.sidechain.assign(sidechain, sidechain + sidechainCount);
    });
}

int quorvstRenderPluginIo(QuorvstRender* render, int plugin, int* inputs, int* outputs,
                          int* synth) {
    return _guard(render, [&] {
        _plugin(render, plugin);
        // The head is enough for channel counts and flags, and no service has to run.
        _describe(render, (size_t)plugin, false);
        RenderPluginIo io = _io(render, (size_t)plugin);
        if (inputs)
            *inputs = io.inputs;
        if (outputs)
            *outputs = io.outputs;
        if (synth)
            *synth = io.synth;
    });
}

const char* quorvstRenderChannelPlan(QuorvstRender* render, int plugin, int channels,
                                     const char* indent) {
    // A plan that is refused is an answer here and not a failure: its reason goes into the text
    // and the status stays good. Only a bad index or an unreadable description gives "".
    int status = _guard(render, [&] {
        _plugin(render, plugin);
        _describe(render, (size_t)plugin, false);
        RenderStagePlan plan;
        std::string why;
        // The same planner that _start uses, with the same mapping, so the text shows what a start
        // with this channel count would do.
        int result = renderPlanStage(_io(render, (size_t)plugin), channels,
                                     render->plugins[(size_t)plugin]->mapping, &plan, &why);
        std::string margin = indent ? indent : "";
        render->text = result == RENDER_PLAN_OK
                           ? renderDescribePlan(plan, margin)
                           : margin + counted(channels, "channel") + " in: refused: " + why + "\n";
    });
    return _text(render, status);
}

int quorvstRenderSetMidiFile(QuorvstRender* render, const char* path) {
    return _guard(render, [&] {
        if (render->started)
            throw Failure(STATUS_USAGE, "the chain is already started");
        std::string why;
        // The times stay in seconds; _planInstrument turns them into frames once the rate is
        // known.
        if (!path || !readMidi(path, &render->song, &why))
            throw Failure(STATUS_INPUT, path ? why : "no MIDI file named");
        render->midi = true;
    });
}

double quorvstRenderMidiSeconds(const QuorvstRender* render) {
    return render && render->midi ? render->song.endSeconds : 0;
}

int quorvstRenderSetTransport(QuorvstRender* render, double bpm, int numerator, int denominator) {
    return _guard(render, [&] {
        if (render->started)
            throw Failure(STATUS_USAGE, "the chain is already started");
        // The negated form refuses NaN along with values out of range.
        if (!(bpm > 0 && bpm <= 999))
            throw Failure(STATUS_USAGE, "a tempo above 0 and at most 999 beats per minute");
        // A power of two has a single bit set, so n & (n - 1) is 0: 8 & 7 gives 0, while 6 & 5
        // gives 4 and is refused.
        if (numerator < 1 || numerator > 64 || denominator < 1 || denominator > 64 ||
            (denominator & (denominator - 1)) != 0)
            throw Failure(STATUS_USAGE,
                          "a time signature of 1 to 64 beats of 1, 2, 4, 8, 16, 32 or 64");
        // With a MIDI file that has its own tempo map, _configure sends the file's tempo instead
        // of this one.
        render->transport = true;
        render->bpm = bpm;
        render->numerator = numerator;
        render->denominator = denominator;
    });
}

int quorvstRenderStart(QuorvstRender* render, int rate, int channels) {
    int status = _guard(render, [&] { _start(render, rate, channels); });
    // Remembered so that a reset after a failed start builds new services instead of reusing what
    // is left.
    if (render)
        render->runFailed = status != STATUS_OK;
    return status;
}

int quorvstRenderReset(QuorvstRender* render, int rate, int channels) {
    return _guard(render, [&] { _reset(render, rate, channels); });
}

int quorvstRenderResetFaithful(const QuorvstRender* render, int plugin) {
    if (!render || plugin < 0 || (size_t)plugin >= render->plugins.size())
        return -1;
    return render->plugins[(size_t)plugin]->faithful;
}

int quorvstRenderOutputChannels(const QuorvstRender* render) {
    return render ? render->outChannels : 0;
}

// The plug-ins run one after another, so their delays add up; the instances of one plug-in run
// side by side, so only the slowest counts. Delays of 64 and 100 in the first plug-in and 32 in
// the second make 132.
long long quorvstRenderDelay(const QuorvstRender* render) {
    long long total = 0;
    if (!render)
        return 0;
    for (const auto& p : render->plugins) {
        long long most = 0;
        if (p->delays)
            for (const auto& delay : *p->delays)
                most = std::max(most, delay.load());
        total += most;
    }
    return total;
}

int quorvstRenderRun(QuorvstRender* render, QuorvstRenderReader reader, void* readerData,
                     QuorvstRenderWriter writer, void* writerData) {
    // The work is in _run; this wrapper records a failure of any kind, so that the next reset
    // replaces the services. A good run does not clear the mark.
    int status = _run(render, reader, readerData, writer, writerData);
    if (render && status != STATUS_OK)
        render->runFailed = true;
    return status;
}

static int _run(QuorvstRender* render, QuorvstRenderReader reader, void* readerData,
                QuorvstRenderWriter writer, void* writerData) {
    return _guard(render, [&] {
        // Lives until the guarded body ends, so the pointer given to the reader stays valid for
        // the whole run.
        Silence silence{render->songFrames, render->channels};
        if (!reader && render->midi) {
            // A MIDI chain's input: silence as long as the song.
            reader = _readSilence;
            readerData = &silence;
        }
        if (!reader || !writer)
            throw Failure(STATUS_USAGE, "a reader and a writer are needed");
        if (!render->started || render->rate <= 0)
            throw Failure(STATUS_USAGE, "the chain is not started with a rate");
        render->written = 0;
        render->tailCut = false;
        // Stages borrow the services, delays and counters from the plug-ins, which have to stay in
        // place until runChain returns.
        std::vector<Stage> stages(render->plugins.size());
        for (size_t k = 0; k < render->plugins.size(); ++k) {
            Plugin* p = render->plugins[k].get();
            Stage& stage = stages[k];
            for (auto& service : p->services)
                stage.services.push_back(service.get());
            stage.routes = p->routes;
            stage.channelsIn = p->channelsIn;
            stage.channelsOut = p->channelsOut;
            stage.passes = p->passes;
            stage.index = (int)k;
            stage.delays = p->delays.get();
            stage.nonFinite = &p->nonFinite;
            // The events go to the instrument at the head of the chain only, while the tempo
            // changes go to every plug-in, so that tempo-bound effects follow the song too.
            if (k == 0 && render->midi)
                stage.events = &render->events;
            if (render->midi && !render->tempos.empty())
                stage.tempos = &render->tempos;
        }
        if (stages.empty()) {
            // Nothing to run: the input as it is.
            std::vector<float> buffer((size_t)render->block * render->channels);
            for (;;) {
                long got = reader(readerData, buffer.data(), render->block);
                // A reader that reports an error or more frames than it was offered ends the run;
                // 0 is the normal end.
                if (got < 0 || got > render->block)
                    throw Failure(STATUS_INPUT, "the input could not be read");
                if (got == 0)
                    break;
                if (writer(writerData, buffer.data(), got) != 0)
                    throw Failure(STATUS_OUTPUT, "the output could not be written");
                render->written += got;
            }
            return;
        }
        ChainRun run;
        run.reader = reader;
        run.readerData = readerData;
        run.writer = writer;
        run.writerData = writerData;
        run.rate = render->rate;
        run.block = render->block;
        // About 16384 frames and at most 1 MiB per hand-over between threads: few wake-ups,
        // and a short fill and drain of the pipeline. An instrument's blocks carry no input
        // and are cheap to make: twice as many per hand-over.
        int widest = std::max(render->channels, 1);
        for (const auto& p : render->plugins)
            for (const Route& route : p->routes)
                widest = std::max(widest, route.sendChannels);
        long long blockBytes = (long long)render->block * widest * 4;
        // Whole blocks per hand-over, at least 1. Blocks of 4096 stereo frames take 32768 bytes,
        // so 16384 / 4096 = 4 is below the limit of 32. With 64 channels a block is 1 MiB and the
        // result is 1; blocks of 65536 frames divide to 0 and are raised to 1.
        run.chunk =
            (int)std::max(1LL, std::min<long long>((render->midi ? 32768 : 16384) / render->block,
                                                   (1LL << 20) / blockBytes));
        run.compensate = render->compensate;
        // The default tail of 10 seconds is 480000 frames at 48000 Hz.
        run.tailFrames = std::llround(render->tail * render->rate);
        run.windowFrames = std::llround(render->window * render->rate);
        run.written = &render->written;
        run.tailCut = &render->tailCut;
        // Kept in the handle, so that the next run on it can use the memory again.
        run.spares = &render->spares;
        runChain(run, stages);
    });
}

int quorvstRenderBuffer(QuorvstRender* render, const float* input, long long frames, float** output,
                        long long* outputFrames) {
    // Checked outside the guard, so these errors give a status without a message. A null input is
    // accepted when there are no frames.
    if (!render || (!input && frames > 0) || frames < 0 || !output || !outputFrames)
        return STATUS_USAGE;
    const int outChannels = render->plugins.empty() ? render->channels : render->outChannels;
    // The reader and writer share this one object; the whole output is gathered in it before the
    // caller's buffer is made.
    Memory memory{input, frames, 0, render->channels, outChannels, {}};
    Memory* m = &memory;
    int status = quorvstRenderRun(render, _readMemory, m, _writeMemory, m);
    *output = nullptr;
    *outputFrames = 0;
    if (status != STATUS_OK)
        return status;
    // The writer's channels are the chain's output channels.
    size_t bytes = std::max<size_t>(memory.output.size() * sizeof(float), 1);
    *output = (float*)malloc(bytes);
    if (!*output)
        return STATUS_INTERNAL;
    if (!memory.output.empty())
        memcpy(*output, memory.output.data(), memory.output.size() * sizeof(float));
    *outputFrames = (long long)memory.output.size() / std::max(outChannels, 1);
    return STATUS_OK;
}

void quorvstRenderFree(float* samples) {
    // The counterpart of the malloc in quorvstRenderBuffer, so that the memory goes back to the
    // same allocator; null is accepted.
    free(samples);
}

int quorvstRenderFinish(QuorvstRender* render) {
    return _guard(render, [&] {
        std::string warnings;
        int plugin = -1;
        for (size_t k = 0; k < render->plugins.size(); ++k) {
            for (auto& service : render->plugins[k]->services) {
                // Engines run only in a chain started with a rate. They are stopped before the
                // processes are asked to end.
                if (render->rate > 0) {
                    try {
                        // The answers are not looked at, and a failure is swallowed: a service
                        // that is already gone is still ended and reported by the lines below.
                        if (service->request(_request(quorvstCode("speg"))) &&
                            service->request(_request(quorvstCode("dteg")))) {
                        }
                    } catch (const Failure&) {
                    }
                }
                int status = service->finish();
                if (status != 0) {
                    std::string line = service->who() + " " + service->reap() + " while closing";
                    // Every bad end goes into its own service's log, while the error message keeps
                    // just the first one in the chain's order.
                    service->note("quorvst: " + line);
                    if (warnings.empty()) {
                        warnings = line;
                        plugin = (int)k;
                    }
                }
            }
        }
        render->started = false;
        // Thrown only after all services were ended, so one bad end does not leave the others
        // running.
        if (!warnings.empty())
            throw Failure(STATUS_DIED, warnings, plugin);
    });
}

long long quorvstRenderFramesDone(const QuorvstRender* render) {
    return render ? render->written.load() : 0;
}

long long quorvstRenderNonFinite(const QuorvstRender* render, int plugin) {
    if (!render || plugin < 0 || (size_t)plugin >= render->plugins.size())
        return 0;
    return render->plugins[(size_t)plugin]->nonFinite.load();
}

int quorvstRenderTailCut(const QuorvstRender* render) {
    return render && render->tailCut ? 1 : 0;
}

const char* quorvstRenderLog(QuorvstRender* render, int plugin) {
    if (!render || plugin < 0 || (size_t)plugin >= render->plugins.size())
        return "";
    Plugin* p = render->plugins[(size_t)plugin].get();
    // Built anew at each call from the logs of all instances; the pointer holds until the next
    // call for the same plug-in.
    p->log.clear();
    for (auto& service : p->services)
        p->log += service->log();
    return p->log.c_str();
}

int quorvstRenderPluginBits(const QuorvstRender* render, int plugin) {
    if (!render || plugin < 0 || (size_t)plugin >= render->plugins.size())
        return 0;
    return render->plugins[(size_t)plugin]->launcher.bits;
}

int quorvstRenderParameterCount(QuorvstRender* render, int plugin) {
    // Stays -1 if the call fails, which sets it apart from a plug-in with no parameters.
    int32_t count = -1;
    _guard(render, [&] { count = _askInt(_first(render, plugin), quorvstCode("npar")); });
    return count;
}

const char* quorvstRenderParameterName(QuorvstRender* render, int plugin, int index) {
    int status = _guard(render, [&] {
        _plugin(render, plugin);
        // Needs the whole document and works before the start too; the first such call can take
        // long.
        _describe(render, (size_t)plugin);
        const auto& names = render->plugins[(size_t)plugin]->names.params;
        // An index outside the list gives an empty text with a good status.
        render->text = index >= 0 && (size_t)index < names.size() ? names[(size_t)index] : "";
    });
    return _text(render, status);
}

const char* quorvstRenderParameterLabel(QuorvstRender* render, int plugin, int index) {
    int status = _guard(render, [&] {
        _plugin(render, plugin);
        _describe(render, (size_t)plugin);
        const auto& labels = render->plugins[(size_t)plugin]->names.labels;
        render->text = index >= 0 && (size_t)index < labels.size() ? labels[(size_t)index] : "";
    });
    return _text(render, status);
}

float quorvstRenderParameterValue(QuorvstRender* render, int plugin, int index) {
    // Also the answer on a failure or a refusal, so a 0 alone does not tell them apart.
    float value = 0;
    _guard(render, [&] {
        Service* service = _first(render, plugin);
        std::string bytes = _request(quorvstCode("get "));
        put(&bytes, index);
        if (service->request(bytes)) {
            int32_t raw = service->readInt();
            memcpy(&value, &raw, 4);
        }
    });
    return value;
}

const char* quorvstRenderParameterDisplay(QuorvstRender* render, int plugin, int index) {
    int status = _guard(render, [&] {
        // _first checks the index and that the plug-in runs; the text then comes from "pinf" or,
        // without it, from the shorter display text.
        render->text = _info(render, (size_t)plugin, _first(render, plugin), index).display;
    });
    return _text(render, status);
}

int quorvstRenderProgramCount(QuorvstRender* render, int plugin) {
    int32_t count = -1;
    _guard(render, [&] { count = _askInt(_first(render, plugin), quorvstCode("nprg")); });
    return count;
}

int quorvstRenderCurrentProgram(QuorvstRender* render, int plugin) {
    int32_t current = -1;
    _guard(render, [&] { current = _askInt(_first(render, plugin), quorvstCode("gprg")); });
    return current;
}

const char* quorvstRenderProgramName(QuorvstRender* render, int plugin, int index) {
    int status = _guard(render, [&] {
        _plugin(render, plugin);
        _describe(render, (size_t)plugin);
        const auto& names = render->plugins[(size_t)plugin]->names.programs;
        render->text = index >= 0 && (size_t)index < names.size() ? names[(size_t)index] : "";
    });
    return _text(render, status);
}

int quorvstRenderSetPluginId(QuorvstRender* render, int plugin, int id) {
    return _guard(render, [&] {
        Plugin* p = _plugin(render, plugin);
        if (render->started)
            throw Failure(STATUS_USAGE, "the chain is already started", plugin);
        p->launcher.options = {"--id", std::to_string(id)};
        p->described = false;
    });
}

// Shared by the queries on the description. The pointer leads into the plug-in's own record, and
// null means that the reason is in the handle's error.
static const PluginNames* _names(QuorvstRender* render, int plugin) {
    const PluginNames* names = nullptr;
    int status = _guard(render, [&] {
        _plugin(render, plugin);
        _describe(render, (size_t)plugin);
        names = &render->plugins[(size_t)plugin]->names;
    });
    return status == STATUS_OK ? names : nullptr;
}

const char* quorvstRenderPluginName(QuorvstRender* render, int plugin) {
    const PluginNames* names = _names(render, plugin);
    return names ? names->effect.c_str() : "";
}

const char* quorvstRenderPluginVendor(QuorvstRender* render, int plugin) {
    const PluginNames* names = _names(render, plugin);
    return names ? names->vendor.c_str() : "";
}

int quorvstRenderPluginInputs(QuorvstRender* render, int plugin) {
    const PluginNames* names = _names(render, plugin);
    // Counts start at 0, so -1 marks a failure.
    return names ? names->inputs : -1;
}

int quorvstRenderPluginOutputs(QuorvstRender* render, int plugin) {
    const PluginNames* names = _names(render, plugin);
    return names ? names->outputs : -1;
}

int quorvstRenderPluginIsInstrument(QuorvstRender* render, int plugin) {
    const PluginNames* names = _names(render, plugin);
    return names ? (names->instrument ? 1 : 0) : -1;
}

// Takes effect at once in the running services and is not added to the stored settings, so a later
// reset does not send it again. The same holds for the other calls of this kind below.
int quorvstRenderApplyParameter(QuorvstRender* render, int plugin, int index, float value) {
    return _guard(render, [&] {
        if (!(value >= 0 && value <= 1))
            throw Failure(STATUS_USAGE, "a parameter value outside 0 to 1", plugin);
        std::string bytes = _request(quorvstCode("set "));
        put(&bytes, index);
        putFloat(&bytes, value);
        _apply(render, plugin, bytes, "the value for parameter " + std::to_string(index));
    });
}

int quorvstRenderApplyText(QuorvstRender* render, int plugin, int index, const char* text) {
    return _guard(render, [&] {
        std::string bytes = _request(quorvstCode("ssp "));
        put(&bytes, index);
        // A null text is sent as an empty one.
        putString(&bytes, text ? text : "");
        _apply(render, plugin, bytes, "this text for parameter " + std::to_string(index));
    });
}

const char* quorvstRenderParameterFullName(QuorvstRender* render, int plugin, int index) {
    int status = _guard(render, [&] {
        render->text = _info(render, (size_t)plugin, _first(render, plugin), index).name;
    });
    return _text(render, status);
}

const char* quorvstRenderParameterUnit(QuorvstRender* render, int plugin, int index) {
    int status = _guard(render, [&] {
        render->text = _info(render, (size_t)plugin, _first(render, plugin), index).label;
    });
    return _text(render, status);
}

const char* quorvstRenderParameterPropertyLabel(QuorvstRender* render, int plugin, int index) {
    int status = _guard(render, [&] {
        render->text = _info(render, (size_t)plugin, _first(render, plugin), index).propertyLabel;
    });
    return _text(render, status);
}

int quorvstRenderFindParameter(QuorvstRender* render, int plugin, const char* name) {
    int index = -1;
    _guard(render, [&] {
        Service* service = _first(render, plugin);
        if (!name || !*name)
            throw Failure(STATUS_USAGE, "an empty parameter name", plugin);
        // Asks the running service for every parameter, one request each or more, so the cost
        // grows with the parameter count.
        std::vector<ParameterInfo> infos = _infos(render, (size_t)plugin, service);
        Plugin* p = render->plugins[(size_t)plugin].get();
        // The document's cut names are a last resort: it is read only when nothing else
        // matched, as describing probes every parameter.
        try {
            // The document's names are left out of this first try; an empty list stands in their
            // place.
            index = matchParameter(infos, {}, name, service->who());
            if (index < 0) {
                _describe(render, (size_t)plugin);
                index = matchParameter(infos, p->names.params, name, service->who());
            }
        } catch (const Failure& failure) {
            throw Failure(failure.status, failure.what(), plugin);
        }
        // index is negative here, so the caller gets both a negative result and a message.
        if (index < 0)
            throw Failure(STATUS_SETTING,
                          service->who() + " has no parameter named \"" + name + "\"", plugin);
    });
    return index;
}

// Stores a value in the plug-in's own units. It cannot be turned into a normalised value until a
// service runs, so _configure resolves it on first use.
static int _setUnits(QuorvstRender* render, int plugin, int index, const char* name,
                     const char* text) {
    return _guard(render, [&] {
        Plugin* p = _plugin(render, plugin);
        if (!text || !*text)
            throw Failure(STATUS_USAGE, "an empty parameter value", plugin);
        if (index < 0 && (!name || !*name))
            throw Failure(STATUS_USAGE, "a parameter needs an index or a name", plugin);
        Setting setting;
        setting.order = p->calls++;
        setting.index = index;
        setting.name = name ? name : "";
        setting.text = text;
        // resolved stays 0, which makes _configure look the text up before it sends anything.
        setting.units = true;
        p->settings.push_back(setting);
    });
}

int quorvstRenderSetParameterText(QuorvstRender* render, int plugin, int index, const char* text) {
    // Refused here because _setUnits takes a negative index to mean a lookup by name and would
    // complain about a missing name instead.
    if (index < 0)
        return _guard(render,
                      [&] { throw Failure(STATUS_USAGE, "a parameter index below 0", plugin); });
    return _setUnits(render, plugin, index, nullptr, text);
}

int quorvstRenderSetParameterTextByName(QuorvstRender* render, int plugin, const char* name,
                                        const char* text) {
    if (!name || !*name)
        return _guard(render,
                      [&] { throw Failure(STATUS_USAGE, "an empty parameter name", plugin); });
    return _setUnits(render, plugin, -1, name, text);
}

int quorvstRenderApplyParameterText(QuorvstRender* render, int plugin, int index,
                                    const char* text) {
    return _guard(render, [&] {
        Service* service = _first(render, plugin);
        // A temporary setting, used to carry the text through _resolveUnits and its result to the
        // other services; it is not stored.
        Setting setting;
        setting.index = index;
        setting.text = text ? text : "";
        setting.units = true;
        try {
            _resolveUnits(render, (size_t)plugin, service, &setting);
        } catch (const Failure& failure) {
            throw Failure(failure.status, failure.what(), plugin);
        }
        // The first service took the text already.
        Plugin* p = render->plugins[(size_t)plugin].get();
        // With several instances the result still has to reach the others. A value found by search
        // is sent even to a single one, as the search put the old value back.
        if (setting.resolved == 1 && p->services.size() == 1)
            return;
        std::string bytes = _request(setting.isText ? quorvstCode("ssp ") : quorvstCode("set "));
        put(&bytes, index);
        if (setting.isText)
            putString(&bytes, setting.text);
        else
            putFloat(&bytes, setting.value);
        _apply(render, plugin, bytes, "the value for parameter " + std::to_string(index));
    });
}

int quorvstRenderApplyProgram(QuorvstRender* render, int plugin, int program) {
    return _guard(render, [&] {
        std::string bytes = _request(quorvstCode("sprg"));
        put(&bytes, program);
        _apply(render, plugin, bytes, "program " + std::to_string(program));
    });
}

// Ends the processes without asking them. It does not go through _guard, so the error and indices
// of a run in progress are not cleared.
void quorvstRenderCancel(QuorvstRender* render) {
    if (!render)
        return;
    for (const auto& p : render->plugins)
        for (const auto& service : p->services)
            service->kill();
}

long long quorvstRenderPluginDelay(QuorvstRender* render, int plugin) {
    // Asks the first service anew, unlike quorvstRenderDelay, which adds up the delays noted when
    // the services were configured.
    long long delay = -1;
    _guard(render, [&] { delay = _askInt(_first(render, plugin), quorvstCode("dlay")); });
    return delay;
}

int quorvstRenderSetMidiEvents(QuorvstRender* render, const double* seconds,
                               const unsigned char* data, const int* sizes, int count) {
    return _guard(render, [&] {
        if (render->started)
            throw Failure(STATUS_USAGE, "the chain is already started");
        // Filled apart from the handle's song, so a list that is refused leaves an earlier song in
        // place.
        MidiSong song;
        std::string why;
        if (!midiFromList(seconds, data, sizes, count, &song, &why))
            throw Failure(STATUS_USAGE, why);
        render->song = song;
        render->midi = true;
    });
}

// The checks shared by the stored and the immediate chunk calls; program is passed on as the
// chunk's form. The size limit also keeps the later cast to a 32-bit count exact.
static void _checkChunk(int plugin, int program, const unsigned char* data, long long size) {
    if (program != 0 && program != 1)
        throw Failure(STATUS_USAGE, "a chunk is of the bank (0) or of the program (1)", plugin);
    if (!data || size < 1 || size > QUORVST_SERVICE_MAX_CHUNK)
        throw Failure(STATUS_USAGE,
                      "a chunk of 1 to " + std::to_string(QUORVST_SERVICE_MAX_CHUNK) + " bytes",
                      plugin);
}

int quorvstRenderGetChunk(QuorvstRender* render, int plugin, int program,
                          const unsigned char** data, long long* size) {
    // Cleared outside the guard, so that the caller finds null and 0 after any failure, even with
    // a null handle.
    if (data)
        *data = nullptr;
    if (size)
        *size = 0;
    return _guard(render, [&] {
        if (!data || !size || (program != 0 && program != 1))
            throw Failure(STATUS_USAGE, "a chunk is of the bank (0) or of the program (1)", plugin);
        Service* service = _first(render, plugin);
        std::string ask = _request(quorvstCode("gchk"));
        put(&ask, program);
        if (!service->request(ask))
            throw Failure(STATUS_SETTING,
                          service->who() + " keeps no chunk: its state is its parameter values",
                          plugin);
        // The bytes stay in the handle's text, so the caller has to copy them before the next call
        // that writes a text there. They may contain zeros, which is why the size is given as
        // well.
        render->text = service->readBytes(QUORVST_SERVICE_MAX_CHUNK);
        *data = (const unsigned char*)render->text.data();
        *size = (long long)render->text.size();
    });
}

int quorvstRenderSetChunk(QuorvstRender* render, int plugin, int program, const unsigned char* data,
                          long long size) {
    return _guard(render, [&] {
        Plugin* p = _plugin(render, plugin);
        _checkChunk(plugin, program, data, size);
        Setting setting;
        // Takes its place among the parameter calls, so a parameter set before it may be
        // overwritten by the chunk and one set after it stays.
        setting.order = p->calls++;
        setting.isChunk = true;
        setting.form = program;
        setting.text.assign((const char*)data, (size_t)size);
        p->settings.push_back(setting);
    });
}

int quorvstRenderApplyChunk(QuorvstRender* render, int plugin, int program,
                            const unsigned char* data, long long size) {
    return _guard(render, [&] {
        Plugin* p = _plugin(render, plugin);
        _checkChunk(plugin, program, data, size);
        if (p->services.empty())
            throw Failure(STATUS_USAGE, "the chain is not started", plugin);
        // Copied once and sent to each instance, so that all of them hold the same state.
        std::string chunk((const char*)data, (size_t)size);
        for (auto& service : p->services)
            if (!_sendChunk(service.get(), program, chunk))
                throw Failure(STATUS_SETTING,
                              service->who() +
                                  " does not take chunks: its state is its parameter values",
                              plugin);
    });
}

// Loads a preset at once into every service of a started plug-in.
static void _applyPreset(QuorvstRender* render, int plugin, const Preset& preset,
                         const std::string& name) {
    Plugin* p = _plugin(render, plugin);
    if (p->services.empty())
        throw Failure(STATUS_USAGE, "the chain is not started", plugin);
    // The head holds the id, and it is compared before the first request, so a preset for another
    // plug-in changes nothing.
    _describe(render, (size_t)plugin, false);
    if (preset.pluginId != p->names.uniqueId)
        throw Failure(STATUS_SETTING,
                      "the preset " + name + " is for the plug-in of id " +
                          std::to_string(preset.pluginId) + ", " + _who(render, (size_t)plugin) +
                          " has id " + std::to_string(p->names.uniqueId),
                      plugin);
    // Every instance gets the whole preset, with its own counts checked again.
    for (auto& service : p->services) {
        int32_t params = _askInt(service.get(), quorvstCode("npar"));
        int32_t programs = _askInt(service.get(), quorvstCode("nprg"));
        // An order of -1 marks that no stored call is behind this, so failedSetting stays -1 if
        // the preset is refused.
        _loadPreset(preset, name, -1, (size_t)plugin, service.get(), params, programs);
    }
}

int quorvstRenderApplyPreset(QuorvstRender* render, int plugin, const char* path) {
    return _guard(render, [&] {
        _plugin(render, plugin);
        _applyPreset(render, plugin, _readPresetFile(path, plugin), path);
    });
}

int quorvstRenderApplyPresetData(QuorvstRender* render, int plugin, const unsigned char* data,
                                 long long size, const char* name) {
    return _guard(render, [&] {
        _plugin(render, plugin);
        std::string called;
        // Parsed completely before anything is sent, so damaged bytes leave the running plug-in as
        // it was.
        Preset preset = _presetData(data, size, name, plugin, &called);
        _applyPreset(render, plugin, preset, called);
    });
}

int quorvstRenderWritePreset(QuorvstRender* render, int plugin, const char* path) {
    return _guard(render, [&] {
        std::string name = path ? path : "";
        // Checked before the plug-in is asked for anything, as the extension decides between a
        // program and a bank.
        if (!_endsWith(name, ".fxp") && !_endsWith(name, ".fxb"))
            throw Failure(STATUS_USAGE, "a preset file ends in .fxp or .fxb: " + name, plugin);
        Service* service = _first(render, plugin);
        // The preset's header needs the plug-in's id and version, which the head of the
        // description gives.
        _describe(render, (size_t)plugin, false);
        int32_t params = _askInt(service, quorvstCode("npar"));
        // Saves from the first service as it is now, including changes made since the start. For a
        // bank without a chunk this selects each program in turn and then goes back to the current
        // one.
        _savePreset(render->plugins[(size_t)plugin].get(), (size_t)plugin, service, params, name,
                    -1);
    });
}

} // extern "C"
