// Which program serves a plug-in (its word size from the ELF header, the program next to us
// or on PATH, qemu-i386 where the kernel cannot run i386 code), and the names of its
// parameters and programs from its description document.
#include "render/engine.h"

#include "client/client.h"
#include "plugin/module.h"

#include <elf.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

namespace render {

static bool _isFile(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// 32 or 64 from the ELF class of the plug-in's binary; throws when there is none.
static int _wordSize(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        throw Failure(STATUS_PLUGIN, path + ": " + strerror(errno));
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode))
        throw Failure(STATUS_PLUGIN, path + ": neither a file nor a bundle");
    // The loader's own rules say which file a bundle loads.
    char file[PATH_MAX];
    if (!quorvstModuleFile(path.c_str(), file, sizeof file))
        throw Failure(STATUS_PLUGIN, path + ": " + quorvstModuleError());
    std::string binary = file;
    int fd = open(binary.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw Failure(STATUS_PLUGIN, binary + ": " + strerror(errno));
    unsigned char ident[EI_NIDENT] = {0};
    ssize_t got = read(fd, ident, sizeof ident);
    close(fd);
    if (got != (ssize_t)sizeof ident || memcmp(ident, ELFMAG, SELFMAG) != 0 ||
        (ident[EI_CLASS] != ELFCLASS32 && ident[EI_CLASS] != ELFCLASS64))
        throw Failure(STATUS_PLUGIN, binary + ": not an ELF shared object");
    return ident[EI_CLASS] == ELFCLASS32 ? 32 : 64;
}

static std::string _selfDirectory() {
    char buffer[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0)
        return "";
    buffer[n] = 0;
    std::string path = buffer;
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash);
}

static bool _executable(const std::string& path) {
    return _isFile(path) && access(path.c_str(), X_OK) == 0;
}

// Next to this program first, then on PATH; "" when absent.
static std::string _findProgram(const std::string& name, bool besideUs) {
    if (besideUs) {
        std::string self = _selfDirectory();
        if (!self.empty() && _executable(self + "/" + name))
            return self + "/" + name;
    }
    const char* env = getenv("PATH");
    std::string path = env ? env : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        if (end == std::string::npos)
            end = path.size();
        std::string dir = path.substr(start, end - start);
        std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (_executable(candidate))
            return candidate;
        start = end + 1;
    }
    return "";
}

// Whether the kernel runs the program itself: start it with --false, which exits at once
// with 0; an exec the kernel refuses ends the child with 127.
static bool _runsNatively(const std::string& program) {
    QuorvstChild child;
    if (!quorvstSpawn(&child, {program, "--false"}, {}, 0))
        return false;
    int status = 0;
    while (waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

Launcher launcherFor(const std::string& path) {
    static std::mutex lock;
    static std::map<int, Launcher> known;
    Launcher launcher;
    launcher.bits = _wordSize(path);
    std::lock_guard<std::mutex> guard(lock);
    auto found = known.find(launcher.bits);
    if (found != known.end())
        return found->second;
    std::string name = launcher.bits == 32 ? "quorvst32" : "quorvst64";
    std::string program = _findProgram(name, true);
    if (program.empty())
        throw Failure(STATUS_PLUGIN, path + ": a " + std::to_string(launcher.bits) +
                                         "-bit plug-in needs " + name +
                                         ", found neither next to this program nor on PATH");
    if (launcher.bits == 32 && !_runsNatively(program)) {
        std::string qemu = _findProgram("qemu-i386", false);
        if (qemu.empty())
            throw Failure(STATUS_PLUGIN,
                          path +
                              ": a 32-bit plug-in needs quorvst32, which this kernel cannot run, "
                              "and qemu-i386 is not installed (Debian package qemu-user)");
        launcher.prefix.push_back(qemu);
    }
    launcher.prefix.push_back(program);
    known[launcher.bits] = launcher;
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

static void _store(std::vector<std::string>* list, long index, const std::string& value) {
    if (index < 0 || index > (1 << 20))
        return;
    if ((size_t)index >= list->size())
        list->resize((size_t)index + 1);
    (*list)[(size_t)index] = value;
}

// The text of the document's first element of that name ("" when there is none).
static std::string _text(const std::string& doc, const std::string& name) {
    size_t at = doc.find("<" + name + ">");
    if (at == std::string::npos)
        return "";
    at += name.size() + 2;
    size_t end = doc.find("</" + name + ">", at);
    return end == std::string::npos ? "" : doc.substr(at, end - at);
}

PluginNames describePlugin(const Launcher& launcher, const std::string& path, double seconds,
                           const std::string& who, const ChildObserver& observe) {
    std::vector<std::string> argv = launcher.prefix;
    argv.push_back("-i");
    argv.push_back(path);
    QuorvstChild child;
    if (!quorvstSpawn(&child, argv, {}, QUORVST_PIPE_OUTPUT))
        throw Failure(STATUS_INTERNAL, "cannot start " + argv[0] + ": " + strerror(errno));
    pid_t pid = child.pid;
    int out = child.output;
    if (observe)
        observe(pid, true);
    std::string doc;
    long long deadline = nowMs() + (long long)(seconds * 1000);
    bool late = false;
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
        if (n <= 0)
            break;
        doc.append(chunk, (size_t)n);
    }
    close(out);
    if (late)
        ::kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (observe)
        observe(pid, false);
    if (late)
        throw Failure(STATUS_TIMEOUT, who + ": describing it took longer than " +
                                          std::to_string((int)seconds) + " s");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::string how = WIFSIGNALED(status)
                              ? "was killed by signal " + std::to_string(WTERMSIG(status)) + " (" +
                                    strsignal(WTERMSIG(status)) + ")"
                              : "ended with status " + std::to_string(WEXITSTATUS(status));
        const char* reason = WIFEXITED(status) ? refusalText(WEXITSTATUS(status)) : nullptr;
        if (reason)
            throw Failure(STATUS_PLUGIN,
                          who + ": " + reason + " (" + launcher.prefix.back() + " -i " + how + ")");
        throw Failure(STATUS_PLUGIN,
                      who + ": its description (" + launcher.prefix.back() + " -i) " + how);
    }
    PluginNames names;
    bool found = false;
    for (const std::string& element :
         _elements(doc, "<VSTParametersStructure>", "</VSTParametersStructure>", "Param")) {
        std::string name = _attribute(element, "name", &found);
        if (!found)
            continue;
        long id = strtol(_attribute(element, "id", &found).c_str(), nullptr, 10);
        if (!found)
            continue;
        _store(&names.params, id, name);
        _store(&names.labels, id, _attribute(element, "label", &found));
    }
    for (const std::string& element :
         _elements(doc, "<VSTPrograms>", "</VSTPrograms>", "Program")) {
        std::string name = _attribute(element, "name", &found);
        long id = strtol(_attribute(element, "id", &found).c_str(), nullptr, 10);
        if (found)
            _store(&names.programs, id, name);
    }
    names.labels.resize(names.params.size());
    names.inputs = (int)strtol(_text(doc, "NumInputs").c_str(), nullptr, 10);
    names.outputs = (int)strtol(_text(doc, "NumOutputs").c_str(), nullptr, 10);
    long flags = strtol(_text(doc, "Flags").c_str(), nullptr, 10);
    names.instrument = _text(doc, "Category") == "synth" || (flags & 0x100) != 0;
    return names;
}

int resolveName(const PluginNames& names, const std::string& key, const std::string& who) {
    int exact = -1, folded = -1, foldedCount = 0, exactCount = 0;
    for (size_t i = 0; i < names.params.size(); ++i) {
        if (names.params[i] == key) {
            exact = exact < 0 ? (int)i : exact;
            exactCount++;
        }
        if (strcasecmp(names.params[i].c_str(), key.c_str()) == 0) {
            folded = folded < 0 ? (int)i : folded;
            foldedCount++;
        }
    }
    if (exactCount > 1 || (exactCount == 0 && foldedCount > 1))
        throw Failure(STATUS_SETTING,
                      who + " has several parameters named \"" + key + "\"; give the index");
    if (exactCount == 0 && foldedCount == 0)
        throw Failure(STATUS_SETTING, who + " has no parameter named \"" + key + "\"");
    return exactCount ? exact : folded;
}

} // namespace render
