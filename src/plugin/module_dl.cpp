// dlopen implementation of the module seam. A path names either a shared object or a
// bundle directory: Contents/MacOS/<executable> (name from Contents/Info.plist, else the
// directory's base name without extension), or <dir>/<base name>.so as Linux packages ship.
#include "plugin/module.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

struct QuorvstModule {
    void* handle; ///< dlopen handle
};

static char _lastError[1024];

static void _setError(const char* format, const char* text) {
    snprintf(_lastError, sizeof _lastError, format, text ? text : "");
}

static bool _isDirectory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

static bool _isFile(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Base name of a directory path without trailing slashes and without its extension.
static std::string _bundleName(const std::string& dir) {
    std::string path = dir;
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    size_t slash = path.rfind('/');
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    size_t dot = base.rfind('.');
    if (dot != std::string::npos && dot > 0)
        base.erase(dot);
    return base;
}

// CFBundleExecutable of Contents/Info.plist, or "" when there is none.
static std::string _plistExecutable(const std::string& dir) {
    std::string plist = dir + "/Contents/Info.plist";
    // Opening a pipe or a device would wait for a writer that never comes.
    if (!_isFile(plist))
        return "";
    FILE* file = fopen(plist.c_str(), "rb");
    if (!file)
        return "";
    std::string text;
    char chunk[4096];
    size_t n;
    while (text.size() < (1u << 20) && (n = fread(chunk, 1, sizeof chunk, file)) > 0)
        text.append(chunk, n);
    fclose(file);
    size_t key = text.find("<key>CFBundleExecutable</key>");
    if (key == std::string::npos)
        return "";
    size_t open = text.find("<string>", key);
    size_t close = open == std::string::npos ? open : text.find("</string>", open);
    if (close == std::string::npos)
        return "";
    std::string name = text.substr(open + 8, close - open - 8);
    // A name is a file inside the bundle, never a path leading out of it.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
        return "";
    return name;
}

// The file to load for path, or "" (with the reason set) when a bundle has none.
static std::string _executablePath(const char* path) {
    std::string p = path;
    if (!_isDirectory(p)) {
        // dlopen would wait forever on a pipe; only a file can hold a module.
        if (!_isFile(p)) {
            _setError("%s: neither a file nor a bundle directory", path);
            return "";
        }
        // dlopen searches the library path for a bare name; the user means a file here.
        return p.find('/') == std::string::npos ? "./" + p : p;
    }
    std::string name = _plistExecutable(p);
    if (name.empty())
        name = _bundleName(p);
    std::string macos = p + "/Contents/MacOS/" + name;
    if (_isFile(macos))
        return macos;
    std::string so = p + "/" + _bundleName(p) + ".so";
    if (_isFile(so))
        return so;
    snprintf(_lastError, sizeof _lastError, "bundle has neither %s nor %s", macos.c_str(),
             so.c_str());
    return "";
}

// The ELF layout of this program's own word size.
#if UINTPTR_MAX > 0xFFFFFFFFu
typedef Elf64_Ehdr _ElfHeader;
typedef Elf64_Phdr _ElfSegment;
static const unsigned char _elfClass = ELFCLASS64;
#else
typedef Elf32_Ehdr _ElfHeader;
typedef Elf32_Phdr _ElfSegment;
static const unsigned char _elfClass = ELFCLASS32;
#endif

// Reads size bytes at offset; false when the file holds fewer.
static bool _readAt(int fd, void* buffer, size_t size, off_t offset) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = pread(fd, (char*)buffer + done, size - done, offset + (off_t)done);
        if (n <= 0)
            return false;
        done += (size_t)n;
    }
    return true;
}

// The dynamic loader maps a file's loadable segments without looking at the file's size, so a
// truncated plug-in kills the process with SIGBUS when the loader touches a page past the end.
// Such a file, and one of the other word size, is refused here (false, reason set). Files that
// are not ELF of this word size and byte order are left to the loader, which refuses them
// before it maps anything.
static bool _elfFits(const std::string& file) {
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return true;
    bool fits = false;
    struct stat status;
    _ElfHeader header;
    memset(&header, 0, sizeof header);
    ssize_t got = fstat(fd, &status) == 0 ? pread(fd, &header, sizeof header, 0) : -1;
    unsigned long long size = (unsigned long long)status.st_size;
    do {
        if (got < SELFMAG || memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) {
            fits = true;
            break;
        }
        if (got <= EI_CLASS || (size_t)got < sizeof header) {
            snprintf(_lastError, sizeof _lastError, "%s: ELF header cut short (%llu bytes)",
                     file.c_str(), size);
            break;
        }
        unsigned char fileClass = header.e_ident[EI_CLASS];
        if (fileClass != _elfClass && (fileClass == ELFCLASS32 || fileClass == ELFCLASS64)) {
            snprintf(_lastError, sizeof _lastError, "%s: wrong ELF class: %s", file.c_str(),
                     fileClass == ELFCLASS32 ? "ELFCLASS32" : "ELFCLASS64");
            break;
        }
        if (fileClass != _elfClass || header.e_ident[EI_DATA] != ELFDATA2LSB ||
            header.e_phentsize != sizeof(_ElfSegment)) {
            fits = true;
            break;
        }
        unsigned long long tableEnd = (unsigned long long)header.e_phoff +
                                      (unsigned long long)header.e_phnum * sizeof(_ElfSegment);
        std::vector<_ElfSegment> segments(header.e_phnum);
        if (tableEnd > size || !_readAt(fd, segments.data(), segments.size() * sizeof(_ElfSegment),
                                        (off_t)header.e_phoff)) {
            snprintf(_lastError, sizeof _lastError,
                     "%s: program headers end at byte %llu, past the end of the file (%llu bytes)",
                     file.c_str(), tableEnd, size);
            break;
        }
        fits = true;
        for (const _ElfSegment& segment : segments) {
            unsigned long long end =
                (unsigned long long)segment.p_offset + (unsigned long long)segment.p_filesz;
            if (segment.p_type == PT_LOAD && end > size) {
                snprintf(_lastError, sizeof _lastError,
                         "%s: loadable segment ends at byte %llu, past the end of the file "
                         "(%llu bytes)",
                         file.c_str(), end, size);
                fits = false;
                break;
            }
        }
    } while (false);
    close(fd);
    return fits;
}

int quorvstModuleFile(const char* path, char* file, int size) {
    _lastError[0] = 0;
    if (!path || !file || size <= 0) {
        _setError("%s", "no path");
        return 0;
    }
    std::string found = _executablePath(path);
    if (found.empty())
        return 0;
    if (found.size() >= (size_t)size) {
        _setError("%s: path too long", found.c_str());
        return 0;
    }
    memcpy(file, found.c_str(), found.size() + 1);
    return 1;
}

QuorvstModule* quorvstModuleOpen(const char* path) {
    _lastError[0] = 0;
    if (!path) {
        _setError("%s", "no path");
        return nullptr;
    }
    std::string file = _executablePath(path);
    if (file.empty() || !_elfFits(file))
        return nullptr;
    void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        _setError("%s", dlerror());
        return nullptr;
    }
    QuorvstModule* module = (QuorvstModule*)calloc(1, sizeof(QuorvstModule));
    if (!module) {
        dlclose(handle);
        _setError("%s", "out of memory");
        return nullptr;
    }
    module->handle = handle;
    return module;
}

void* quorvstModuleSymbol(QuorvstModule* module, const char* name) {
    if (!module || !name)
        return nullptr;
    dlerror();
    void* symbol = dlsym(module->handle, name);
    if (!symbol)
        _setError("%s", dlerror());
    return symbol;
}

void quorvstModuleClose(QuorvstModule* module) {
    if (!module)
        return;
    dlclose(module->handle);
    free(module);
}

const char* quorvstModuleError(void) {
    return _lastError;
}
