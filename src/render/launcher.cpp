// Which program serves a plug-in (found by the client's launcher code), and the names of its
// parameters and programs from its description document.
#include "render/engine.h"

#include "client/client.h"
#include "plugin/vst2.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace render {

Launcher launcherFor(const std::string& path) {
    Launcher launcher;
    std::string why;
    launcher.bits = quorvstPluginBits(path, &why);
    if (!launcher.bits)
        throw Failure(STATUS_PLUGIN, why);
    launcher.prefix = quorvstServingCommand(launcher.bits, &why);
    if (launcher.prefix.empty())
        throw Failure(STATUS_PLUGIN, path + ": " + why);
    return launcher;
}

static std::string _unescape(const std::string& text) {
    static const std::pair<const char*, char> entities[] = {
        {"&quot;", '"'}, {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&apos;", '\''}};
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        bool replaced = false;
        if (text[i] == '&') {
            for (const auto& entity : entities) {
                size_t length = strlen(entity.first);
                if (text.compare(i, length, entity.first) == 0) {
                    out += entity.second;
                    i += length - 1;
                    replaced = true;
                    break;
                }
            }
        }
        if (!replaced)
            out += text[i];
    }
    return out;
}

// Value of attribute name in one element's text, or "" (found set accordingly).
static std::string _attribute(const std::string& element, const std::string& name, bool* found) {
    std::string key = " " + name + "=\"";
    size_t at = element.find(key);
    *found = at != std::string::npos;
    if (!*found)
        return "";
    at += key.size();
    size_t end = element.find('"', at);
    if (end == std::string::npos) {
        *found = false;
        return "";
    }
    return _unescape(element.substr(at, end - at));
}

// Elements "<tag ...>" between the markers begin and end of the document.
static std::vector<std::string> _elements(const std::string& doc, const std::string& begin,
                                          const std::string& end, const std::string& tag) {
    std::vector<std::string> out;
    size_t from = doc.find(begin);
    size_t to = from == std::string::npos ? from : doc.find(end, from);
    if (to == std::string::npos)
        return out;
    std::string open = "<" + tag + " ";
    for (size_t at = doc.find(open, from); at != std::string::npos && at < to;
         at = doc.find(open, at + 1)) {
        size_t close = doc.find('>', at);
        if (close == std::string::npos || close > to)
            break;
        out.push_back(doc.substr(at, close - at + 1));
    }
    return out;
}

// Text of the first element "<tag>...</tag>" of the document, or "".
static std::string _text(const std::string& doc, const std::string& tag) {
    size_t at = doc.find("<" + tag + ">");
    if (at == std::string::npos)
        return "";
    at += tag.size() + 2;
    size_t end = doc.find("</" + tag + ">", at);
    return end == std::string::npos ? "" : _unescape(doc.substr(at, end - at));
}

static void _store(std::vector<std::string>* list, long index, const std::string& value) {
    if (index < 0 || index > (1 << 20))
        return;
    if ((size_t)index >= list->size())
        list->resize((size_t)index + 1);
    (*list)[(size_t)index] = value;
}

// The end of the document's head, which carries the channel counts and the flags.
static const char _HeadEnd[] = "</VSTPluginDescription>";

// The integer of "<tag>N</tag>" in the head; false when absent.
static bool _headValue(const std::string& doc, const std::string& tag, int* value) {
    size_t end = doc.find(_HeadEnd);
    size_t at = doc.find("<" + tag + ">");
    if (at == std::string::npos || end == std::string::npos || at > end)
        return false;
    *value = (int)strtol(doc.c_str() + at + tag.size() + 2, nullptr, 10);
    return true;
}

/// The child's half of a describe action: its output on a terminal when one is named.
struct _DescribeExec {
    char slave[128] = "";
    std::vector<char*> argv;
};

static int _execDescribe(void* data) {
    _DescribeExec* exec = (_DescribeExec*)data;
    if (exec->slave[0]) {
        int fd = open(exec->slave, O_WRONLY | O_NOCTTY);
        if (fd < 0)
            return 127;
        // Raw: a terminal would turn each line feed of the document into two bytes.
        struct termios mode;
        if (tcgetattr(fd, &mode) == 0) {
            cfmakeraw(&mode);
            tcsetattr(fd, TCSANOW, &mode);
        }
        dup2(fd, 1);
        if (fd != 1)
            close(fd);
    }
    // What plug-ins say while they are described (ZamVerb's sample rate, IEM's triangles)
    // is no news for the caller, whose run would otherwise not stay quiet.
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
        dup2(null, 2);
        if (null != 2)
            close(null);
    }
    execv(exec->argv[0], exec->argv.data());
    return 127;
}

// Starts the describe action with its output on a pipe or, for the head only, on a
// pseudo-terminal: the C library then writes each line as it is made instead of in blocks
// of several kilobytes, so the document's head arrives as soon as the plug-in is open. Our
// end is child->output.
static bool _spawnDescribe(QuorvstChild* child, std::vector<std::string>& argv, bool terminal) {
    _DescribeExec exec;
    for (std::string& arg : argv)
        exec.argv.push_back(&arg[0]);
    exec.argv.push_back(nullptr);
    int master = terminal ? posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
    if (master >= 0 && (grantpt(master) != 0 || unlockpt(master) != 0 ||
                        ptsname_r(master, exec.slave, sizeof exec.slave) != 0)) {
        close(master);
        master = -1;
        exec.slave[0] = 0;
    }
    if (!quorvstSpawnFunction(child, _execDescribe, &exec, master >= 0 ? 0 : QUORVST_PIPE_OUTPUT)) {
        if (master >= 0)
            close(master);
        return false;
    }
    if (master >= 0)
        child->output = master;
    return true;
}

PluginNames describePlugin(const Launcher& launcher, const std::string& path, double seconds,
                           const std::string& who, const ChildObserver& observe, bool names) {
    std::vector<std::string> argv = launcher.prefix;
    argv.insert(argv.end(), launcher.options.begin(), launcher.options.end());
    argv.push_back("-i");
    argv.push_back(path);
    QuorvstChild child;
    if (!_spawnDescribe(&child, argv, !names))
        throw Failure(STATUS_INTERNAL, "cannot start " + argv[0] + ": " + strerror(errno));
    pid_t pid = child.pid;
    int out = child.output;
    if (observe)
        observe(pid, true);
    std::string doc;
    long long deadline = nowMs() + (long long)(seconds * 1000);
    bool late = false, enough = false;
    for (;;) {
        long long left = deadline - nowMs();
        if (left <= 0) {
            late = true;
            break;
        }
        struct pollfd fd = {out, POLLIN, 0};
        int ready = poll(&fd, 1, (int)(left < 1000 ? left : 1000));
        if (ready < 0 && errno != EINTR)
            break;
        if (ready <= 0)
            continue;
        char chunk[65536];
        ssize_t n = read(out, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        // A terminal whose other side has closed answers EIO: the end of the document.
        if (n <= 0)
            break;
        doc.append(chunk, (size_t)n);
        if (!names && doc.find(_HeadEnd) != std::string::npos) {
            enough = true;
            break;
        }
    }
    close(out);
    if (late || enough)
        ::kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (observe)
        observe(pid, false);
    if (late)
        throw Failure(STATUS_TIMEOUT, who + ": describing it took longer than " +
                                          std::to_string((int)seconds) + " s");
    if (!enough && (!WIFEXITED(status) || WEXITSTATUS(status) != 0)) {
        std::string how = WIFSIGNALED(status)
                              ? "was killed by signal " + std::to_string(WTERMSIG(status)) + " (" +
                                    strsignal(WTERMSIG(status)) + ")"
                              : "ended with status " + std::to_string(WEXITSTATUS(status));
        const char* reason = WIFEXITED(status) ? quorvstRefusalText(WEXITSTATUS(status)) : nullptr;
        if (reason)
            throw Failure(STATUS_PLUGIN,
                          who + ": " + reason + " (" + launcher.prefix.back() + " -i " + how + ")");
        throw Failure(STATUS_PLUGIN,
                      who + ": its description (" + launcher.prefix.back() + " -i) " + how);
    }
    PluginNames result;
    result.hasIo = _headValue(doc, "NumInputs", &result.inputs) &&
                   _headValue(doc, "NumOutputs", &result.outputs) &&
                   _headValue(doc, "Flags", &result.flags);
    bool found = false;
    for (const std::string& element :
         _elements(doc, "<VSTParametersStructure>", "</VSTParametersStructure>", "Param")) {
        std::string name = _attribute(element, "name", &found);
        if (!found)
            continue;
        long id = strtol(_attribute(element, "id", &found).c_str(), nullptr, 10);
        if (!found)
            continue;
        _store(&result.params, id, name);
        _store(&result.labels, id, _attribute(element, "label", &found));
    }
    for (const std::string& element :
         _elements(doc, "<VSTPrograms>", "</VSTPrograms>", "Program")) {
        std::string name = _attribute(element, "name", &found);
        long id = strtol(_attribute(element, "id", &found).c_str(), nullptr, 10);
        if (found)
            _store(&result.programs, id, name);
    }
    result.labels.resize(result.params.size());
    result.effect = _text(doc, "EffectName");
    result.vendor = _text(doc, "VendorString");
    // effFlagsIsSynth or the synth category: either marks an instrument.
    result.instrument = _text(doc, "Category") == "synth" || (result.flags & effFlagsIsSynth) != 0;
    // The document's numbers: a preset file names its plug-in by these.
    for (auto [tag, field] : {std::make_pair("UniqueID", &result.uniqueId),
                              std::make_pair("Version", &result.version)}) {
        std::string open = std::string("<") + tag + ">";
        size_t at = doc.find(open);
        if (at != std::string::npos)
            *field = (int32_t)strtoll(doc.c_str() + at + open.size(), nullptr, 10);
    }
    return result;
}

} // namespace render
