// Where plug-ins are: the folders to walk, the files and bundles in them (a bundle by the
// loader's own rules, never walked into), each once by its real path; the word size of each,
// and the program that describes plug-ins of that size.
#include "scan.h"

#include "client/client.h"
#include "plugin/module.h"

#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

namespace qs {

static std::vector<std::string> _split(const char* text) {
    std::vector<std::string> out;
    std::string all = text ? text : "";
    size_t start = 0;
    while (start <= all.size()) {
        size_t colon = all.find(':', start);
        if (colon == std::string::npos)
            colon = all.size();
        if (colon > start)
            out.push_back(all.substr(start, colon - start));
        start = colon + 1;
    }
    return out;
}

std::vector<std::string> scanRoots(const Settings& settings) {
    if (!settings.paths.empty())
        return settings.paths;
    std::vector<std::string> roots = _split(getenv("VST_PATH"));
    for (const std::string& dir : _split(getenv("LXVST_PATH")))
        roots.push_back(dir);
    if (!roots.empty())
        return roots;
    roots = {"/usr/lib/vst", "/usr/lib/lxvst", "/usr/local/lib/vst", "/usr/local/lib/lxvst"};
    const char* home = getenv("HOME");
    if (home && *home) {
        roots.push_back(std::string(home) + "/.vst");
        roots.push_back(std::string(home) + "/.lxvst");
    }
    return roots;
}

static std::string _realPath(const std::string& path) {
    char* real = realpath(path.c_str(), nullptr);
    if (!real)
        return path;
    std::string out = real;
    free(real);
    return out;
}

// 32 or 64 from the ELF header of an x86 binary; 0 with the reason otherwise.
static int _wordSize(const std::string& binary, std::string* why) {
    int fd = open(binary.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *why = binary + ": " + strerror(errno);
        return 0;
    }
    unsigned char header[20] = {0};
    ssize_t got = pread(fd, header, sizeof header, 0);
    close(fd);
    if (got < (ssize_t)sizeof header || memcmp(header, ELFMAG, SELFMAG) != 0) {
        *why = "not an ELF shared object";
        return 0;
    }
    // e_machine follows the identification and e_type, in the file's byte order (little).
    unsigned machine = header[18] | (unsigned)header[19] << 8;
    if (header[EI_CLASS] == ELFCLASS64 && machine == EM_X86_64)
        return 64;
    if (header[EI_CLASS] == ELFCLASS32 && machine == EM_386)
        return 32;
    *why = "built for another machine (ELF machine " + std::to_string(machine) + ")";
    return -1;
}

// A plug-in candidate at path (a file, or a bundle directory whose binary is binary).
static void _add(const std::string& path, const std::string& binary, std::set<std::string>* seen,
                 std::vector<Entry>* out) {
    Entry entry;
    entry.path = _realPath(path);
    if (!seen->insert(entry.path).second)
        return;
    entry.binary = _realPath(binary);
    struct stat st;
    if (stat(entry.binary.c_str(), &st) == 0) {
        entry.size = (long long)st.st_size;
        entry.mtime = (long long)st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
    }
    out->push_back(entry);
}

void judgeFile(Entry* entry) {
    std::string why;
    int bits = _wordSize(entry->binary, &why);
    entry->bits = bits > 0 ? bits : 0;
    entry->plugins.clear();
    if (bits <= 0) {
        // Nothing to start a describing program for: the file says all there is.
        Plugin plugin;
        plugin.state = bits == 0 ? STATE_NO_PLUGIN : STATE_FAILED;
        plugin.reason = why;
        entry->plugins.push_back(plugin);
    }
}

// The bundle's binary by the loader's rules, or "" when dir is a plain folder.
static std::string _bundleBinary(const std::string& dir) {
    char file[PATH_MAX];
    return quorvstModuleFile(dir.c_str(), file, sizeof file) ? std::string(file) : "";
}

static bool _endsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

static void _walk(const std::string& dir, int depth, std::set<std::pair<dev_t, ino_t>>* folders,
                  std::set<std::string>* seen, std::vector<Entry>* out) {
    DIR* handle = opendir(dir.c_str());
    if (!handle)
        return;
    std::vector<std::string> names;
    while (struct dirent* item = readdir(handle)) {
        std::string name = item->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    closedir(handle);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        std::string path = dir + "/" + name;
        struct stat st;
        if (stat(path.c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            std::string binary = _bundleBinary(path);
            if (!binary.empty())
                _add(path, binary, seen, out);
            // A folder linked from two places, or a link back up, is walked once.
            else if (depth < 16 && folders->insert({st.st_dev, st.st_ino}).second)
                _walk(path, depth + 1, folders, seen, out);
        } else if (S_ISREG(st.st_mode) && _endsWith(name, ".so")) {
            _add(path, path, seen, out);
        }
    }
}

std::vector<Entry> findPlugins(const std::vector<std::string>& roots, bool given) {
    std::vector<Entry> out;
    std::set<std::string> seen;
    std::set<std::pair<dev_t, ino_t>> folders;
    for (const std::string& root : roots) {
        struct stat st;
        if (stat(root.c_str(), &st) != 0) {
            if (given)
                throw Failure(STATUS_USAGE, root + ": " + strerror(errno));
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            std::string binary = _bundleBinary(root);
            if (!binary.empty())
                _add(root, binary, &seen, &out);
            else if (folders.insert({st.st_dev, st.st_ino}).second)
                _walk(root, 0, &folders, &seen, &out);
        } else if (S_ISREG(st.st_mode)) {
            // A file named on the command line is taken whatever its name.
            _add(root, root, &seen, &out);
        } else if (given) {
            throw Failure(STATUS_USAGE, root + ": neither a file nor a folder");
        }
    }
    std::sort(out.begin(), out.end(),
              [](const Entry& a, const Entry& b) { return a.path < b.path; });
    return out;
}

// ---- the describing programs ----

static std::string _selfDirectory() {
    char buffer[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0)
        return "";
    buffer[n] = 0;
    std::string path = buffer;
    return path.substr(0, path.rfind('/'));
}

static bool _executable(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// Next to this program first (an installed copy), then on PATH; "" when absent.
static std::string _findProgram(const std::string& name, bool besideUs) {
    if (besideUs) {
        std::string self = _selfDirectory();
        if (!self.empty() && _executable(self + "/" + name))
            return self + "/" + name;
    }
    for (const std::string& dir : _split(getenv("PATH"))) {
        if (_executable(dir + "/" + name))
            return dir + "/" + name;
    }
    return "";
}

namespace {
struct Describer {
    bool looked = false;              ///< program looked up
    std::string program;              ///< quorvstNN, "" when absent
    bool probed = false;              ///< emulator question answered
    std::vector<std::string> command; ///< [qemu-i386] program, empty when it cannot run
    std::string why;                  ///< why command is empty
};
std::mutex g_lock;
std::map<int, Describer> g_describers;

Describer& _describer(int bits) {
    Describer& d = g_describers[bits];
    if (!d.looked) {
        d.looked = true;
        d.program = _findProgram(bits == 32 ? "quorvst32" : "quorvst64", true);
    }
    return d;
}
} // namespace

std::string describerIdentity(int bits) {
    if (bits != 32 && bits != 64)
        return "";
    std::lock_guard<std::mutex> guard(g_lock);
    Describer& d = _describer(bits);
    struct stat st;
    if (d.program.empty() || stat(d.program.c_str(), &st) != 0)
        return "";
    long long mtime = (long long)st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
    return _realPath(d.program) + " " + std::to_string((long long)st.st_size) + " " +
           std::to_string(mtime);
}

std::vector<std::string> describerCommand(int bits, std::string* why) {
    std::lock_guard<std::mutex> guard(g_lock);
    Describer& d = _describer(bits);
    if (!d.probed) {
        d.probed = true;
        std::string name = bits == 32 ? "quorvst32" : "quorvst64";
        if (d.program.empty()) {
            d.why = "a " + std::to_string(bits) + "-bit plug-in needs " + name +
                    ", found neither next to quorvst-scan nor on PATH";
        } else if (bits == 32 && !quorvstRunsNatively(d.program)) {
            std::string qemu = _findProgram("qemu-i386", false);
            if (qemu.empty())
                d.why = "a 32-bit plug-in needs quorvst32, which this kernel cannot run, and "
                        "qemu-i386 is not installed (Debian package qemu-user)";
            else
                d.command = {qemu, d.program};
        } else {
            d.command = {d.program};
        }
    }
    *why = d.why;
    return d.command;
}

bool describerEmulated(int bits) {
    std::string why;
    return describerCommand(bits, &why).size() > 1;
}

} // namespace qs
