// Which program serves a plug-in: its word size from the ELF header of its binary, quorvst64
// or quorvst32 next to this process's program or on PATH, and qemu-i386 in front where the
// kernel cannot run i386 code. Shared by the render library and the client's C interface.
#include "client/client.h"

#include "plugin/module.h"

#include <elf.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

// Works out the command line that can serve a plug-in. quorvstPluginBits reads the word size from
// the binary's ELF identification, and quorvstServingCommand turns that number into a program
// path, with an emulator in front if needed. Both program lookups go through quorvstFindProgram.
// Failures come back as 0 or an empty value, with the reason in *why where the function takes one.
static bool _executable(const std::string& path) {
    struct stat st;
    // A directory usually has its execute bit set too, so access alone would accept a folder that
    // bears the program's name.
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

static std::string _selfDirectory() {
    char buffer[PATH_MAX];
    // readlink writes no terminating zero; the byte held back here is where the next lines put it.
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0)
        return "";
    buffer[n] = 0;
    std::string path = buffer;
    size_t slash = path.rfind('/');
    // "/opt/app/tool" gives "/opt/app". A program directly under the root gives "", which the
    // caller treats as unknown and goes on to PATH.
    return slash == std::string::npos ? "" : path.substr(0, slash);
}

std::string quorvstFindProgram(const std::string& name, bool besideUs) {
    if (besideUs) {
        std::string self = _selfDirectory();
        if (!self.empty() && _executable(self + "/" + name))
            return self + "/" + name;
    }
    const char* env = getenv("PATH");
    std::string path = env ? env : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    // The bound is inclusive so that an empty last entry still counts: "/bin:" is searched as
    // "/bin" and then as ".", the shell's reading of an empty entry.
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

int quorvstPluginBits(const std::string& path, std::string* why) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        *why = path + ": " + strerror(errno);
        return 0;
    }
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
        *why = path + ": neither a file nor a bundle";
        return 0;
    }
    // The loader's own rules say which file a bundle loads.
    char file[PATH_MAX];
    if (!quorvstModuleFile(path.c_str(), file, sizeof file)) {
        *why = path + ": " + quorvstModuleError();
        return 0;
    }
    int fd = open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *why = std::string(file) + ": " + strerror(errno);
        return 0;
    }
    unsigned char ident[EI_NIDENT] = {0};
    ssize_t got = read(fd, ident, sizeof ident);
    close(fd);
    // The identification bytes have the same layout in both ELF classes, so either word size can
    // be told from this one read. A file shorter than that is refused here as well.
    if (got != (ssize_t)sizeof ident || memcmp(ident, ELFMAG, SELFMAG) != 0 ||
        (ident[EI_CLASS] != ELFCLASS32 && ident[EI_CLASS] != ELFCLASS64)) {
        *why = std::string(file) + ": not an ELF shared object";
        return 0;
    }
    return ident[EI_CLASS] == ELFCLASS32 ? 32 : 64;
}

std::vector<std::string> quorvstServingCommand(int bits, std::string* why) {
    // Found once per word size: the emulator question starts a process.
    static std::mutex lock;
    // Only a complete command is stored. The failure paths return earlier, so a program installed
    // later is found by the next call. The lock is held during the lookup, so simultaneous callers
    // wait rather than probe twice.
    static std::map<int, std::vector<std::string>> known;
    std::lock_guard<std::mutex> guard(lock);
    auto found = known.find(bits);
    if (found != known.end())
        return found->second;
    // Any value other than 32 selects quorvst64, so a 0 from quorvstPluginBits has to be handled
    // before this call.
    std::string name = bits == 32 ? "quorvst32" : "quorvst64";
    std::string program = quorvstFindProgram(name, true);
    if (program.empty()) {
        *why = "a " + std::to_string(bits) + "-bit plug-in needs " + name +
               ", found neither next to this program nor on PATH";
        return {};
    }
    std::vector<std::string> command;
    // The probe runs only for 32 bits. The emulator is looked up on PATH alone and goes first,
    // giving {qemu-i386 path, quorvst32 path}.
    if (bits == 32 && !quorvstRunsNatively(program)) {
        std::string qemu = quorvstFindProgram("qemu-i386", false);
        if (qemu.empty()) {
            *why = "a 32-bit plug-in needs quorvst32, which this kernel cannot run, and "
                   "qemu-i386 is not installed (Debian package qemu-user)";
            return {};
        }
        command.push_back(qemu);
    }
    command.push_back(program);
    known[bits] = command;
    return command;
}

// Statuses outside this list, 0 among them, give null, so the caller must test the result before
// printing it.
const char* quorvstRefusalText(int status) {
    switch (status) {
    case 3:
        return "the plug-in path does not exist";
    case 4:
        return "the plug-in cannot be loaded (a missing library, no entry point, or another "
               "word size)";
    case 5:
        return "the plug-in's entry point gives no usable effect";
    case 14:
        return "the plug-in instance cannot be created";
    case 15:
        return "the effect's magic number is wrong";
    default:
        return nullptr;
    }
}
