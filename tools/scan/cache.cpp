// The scan cache: one small JSON index, replaced whole by a rename so that a reader never
// sees half of it, written under a lock so that two scans at once merge rather than lose
// entries; the description documents lie beside it, one file each named by its content, so
// that a rescan reads only the index. A file that cannot be read is rebuilt, never fatal.
#include "scan.h"

#include <nlohmann/json.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

using nlohmann::json;

namespace qs {

// Bumped when the file's layout changes; a file of another layout is rebuilt.
static const int _Format = 1;

std::string cachePath() {
    const char* xdg = getenv("XDG_CACHE_HOME");
    // XDG base directories must be absolute: a relative XDG_CACHE_HOME is ignored.
    if (xdg && xdg[0] == '/')
        return std::string(xdg) + "/quorvst/scan.json";
    const char* home = getenv("HOME");
    if (home && *home)
        return std::string(home) + "/.cache/quorvst/scan.json";
    return "";
}

static json _toJson(const Plugin& p) {
    return json{{"id", p.id},
                {"state", p.state},
                {"reason", p.reason},
                {"name", p.name},
                {"vendor", p.vendor},
                {"product", p.product},
                {"category", p.category},
                {"instrument", p.instrument},
                {"inputs", p.inputs},
                {"outputs", p.outputs},
                {"params", p.params},
                {"programs", p.programs},
                {"uniqueId", p.uniqueId},
                {"version", p.version},
                {"flags", p.flags},
                {"document", p.documentFile},
                {"check", p.check},
                {"checkReason", p.checkReason}};
}

static json _toJson(const Entry& e) {
    json plugins = json::array();
    for (const Plugin& p : e.plugins)
        plugins.push_back(_toJson(p));
    return json{{"path", e.path},    {"binary", e.binary},
                {"size", e.size},    {"mtime", e.mtime},
                {"bits", e.bits},    {"describer", e.describer},
                {"shell", e.shell},  {"shellDocument", e.shellDocumentFile},
                {"plugins", plugins}};
}

// Throws json::exception when a field is missing or of another type.
static Plugin _plugin(const json& j) {
    Plugin p;
    p.id = j.at("id").get<int32_t>();
    p.state = j.at("state").get<std::string>();
    p.reason = j.at("reason").get<std::string>();
    p.name = j.at("name").get<std::string>();
    p.vendor = j.at("vendor").get<std::string>();
    p.product = j.at("product").get<std::string>();
    p.category = j.at("category").get<std::string>();
    p.instrument = j.at("instrument").get<bool>();
    p.inputs = j.at("inputs").get<int>();
    p.outputs = j.at("outputs").get<int>();
    p.params = j.at("params").get<int>();
    p.programs = j.at("programs").get<int>();
    p.uniqueId = j.at("uniqueId").get<int32_t>();
    p.version = j.at("version").get<int32_t>();
    p.flags = j.at("flags").get<int32_t>();
    p.documentFile = j.at("document").get<std::string>();
    p.check = j.at("check").get<std::string>();
    p.checkReason = j.at("checkReason").get<std::string>();
    return p;
}

static Entry _entry(const json& j) {
    Entry e;
    e.path = j.at("path").get<std::string>();
    e.binary = j.at("binary").get<std::string>();
    e.size = j.at("size").get<long long>();
    e.mtime = j.at("mtime").get<long long>();
    e.bits = j.at("bits").get<int>();
    e.describer = j.at("describer").get<std::string>();
    e.shell = j.at("shell").get<bool>();
    e.shellDocumentFile = j.at("shellDocument").get<std::string>();
    for (const json& p : j.at("plugins"))
        e.plugins.push_back(_plugin(p));
    return e;
}

// The entries of the file at path: empty when it is missing (no warning) or of another
// version; *warning says why a file that is there could not be read.
static std::vector<Entry> _read(const std::string& path, std::string* warning) {
    std::vector<Entry> out;
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return out;
    std::stringstream text;
    text << file.rdbuf();
    try {
        json root = json::parse(text.str());
        if (root.at("format").get<int>() != _Format ||
            root.at("version").get<std::string>() != packageVersion())
            return out;
        for (const json& e : root.at("entries"))
            out.push_back(_entry(e));
    } catch (const json::exception& error) {
        *warning = path + " is unreadable (" + error.what() + "); it is rebuilt";
        out.clear();
    }
    return out;
}

std::vector<Entry> loadCache(const std::string& path, std::string* warning) {
    warning->clear();
    return path.empty() ? std::vector<Entry>() : _read(path, warning);
}

// mkdir -p of the folder that holds path.
static bool _makeFolders(const std::string& path) {
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        std::string dir = path.substr(0, slash);
        if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

static std::string _documents(const std::string& path) {
    return path.substr(0, path.rfind('/')) + "/documents";
}

// Writes text to path through a temporary file and a rename: "" or the reason it failed.
static std::string _writeWhole(const std::string& path, const std::string& text) {
    std::string temporary = path + ".XXXXXX";
    int fd = mkstemp(&temporary[0]);
    if (fd < 0)
        return temporary + ": " + strerror(errno);
    std::string error;
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error = temporary + ": " + strerror(errno);
            break;
        }
        done += (size_t)n;
    }
    fchmod(fd, 0644);
    if (close(fd) != 0 && error.empty())
        error = temporary + ": " + strerror(errno);
    if (error.empty() && rename(temporary.c_str(), path.c_str()) != 0)
        error = path + ": " + strerror(errno);
    if (!error.empty())
        unlink(temporary.c_str());
    return error;
}

// The name of a document's file: its content's FNV-1a hash and length, so that equal
// documents share a file and a file never changes once written.
static std::string _documentName(const std::string& document) {
    unsigned long long hash = 0xcbf29ce484222325ULL;
    for (unsigned char c : document)
        hash = (hash ^ c) * 0x100000001b3ULL;
    char name[64];
    snprintf(name, sizeof name, "%016llx-%zu.xml", hash, document.size());
    return name;
}

// Stores document (when not stored yet) and sets *file to its name.
static std::string _storeDocument(const std::string& folder, const std::string& document,
                                  std::string* file) {
    if (document.empty())
        return "";
    *file = _documentName(document);
    struct stat st;
    if (stat((folder + "/" + *file).c_str(), &st) == 0 && (size_t)st.st_size == document.size())
        return "";
    return _writeWhole(folder + "/" + *file, document);
}

static bool _readDocument(const std::string& folder, const std::string& file, std::string* text) {
    if (file.empty())
        return true;
    std::ifstream in(folder + "/" + file, std::ios::binary);
    if (!in)
        return false;
    std::stringstream content;
    content << in.rdbuf();
    *text = content.str();
    return _documentName(*text) == file;
}

bool loadDocuments(const std::string& path, Entry* entry) {
    std::string folder = _documents(path);
    bool whole = _readDocument(folder, entry->shellDocumentFile, &entry->shellDocument);
    for (Plugin& p : entry->plugins)
        whole = whole && _readDocument(folder, p.documentFile, &p.document);
    return whole;
}

std::string saveCache(const std::string& path, std::vector<Entry>* entries) {
    if (path.empty())
        return "neither XDG_CACHE_HOME nor HOME is set";
    std::string folder = _documents(path);
    if (!_makeFolders(folder + "/"))
        return folder + ": " + strerror(errno);
    // One writer at a time merges with what the one before wrote.
    std::string lockPath = path.substr(0, path.rfind('/')) + "/scan.lock";
    int lock = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock < 0)
        return lockPath + ": " + strerror(errno);
    while (flock(lock, LOCK_EX) != 0 && errno == EINTR) {
    }
    std::string error;
    for (Entry& e : *entries) {
        if (!e.described)
            continue;
        error = _storeDocument(folder, e.shellDocument, &e.shellDocumentFile);
        for (Plugin& p : e.plugins)
            if (error.empty())
                error = _storeDocument(folder, p.document, &p.documentFile);
        if (!error.empty())
            break;
    }
    std::string ignored;
    std::map<std::string, const Entry*> merged;
    std::vector<Entry> theirs = _read(path, &ignored);
    for (const Entry& e : theirs) {
        struct stat st;
        if (stat(e.path.c_str(), &st) == 0)
            merged[e.path] = &e;
    }
    for (const Entry& e : *entries)
        merged[e.path] = &e;
    json list = json::array();
    std::set<std::string> used;
    for (const auto& item : merged) {
        list.push_back(_toJson(*item.second));
        used.insert(item.second->shellDocumentFile);
        for (const Plugin& p : item.second->plugins)
            used.insert(p.documentFile);
    }
    json root{{"format", _Format}, {"version", packageVersion()}, {"entries", list}};
    // Paths and texts that are no UTF-8 are stored with replacement characters: such an
    // entry then misses the cache and is described again, which is merely slower.
    if (error.empty())
        error = _writeWhole(path, root.dump(-1, ' ', false, json::error_handler_t::replace) + "\n");
    // Documents no entry names any more (and temporary files a killed scan left) go.
    if (error.empty()) {
        if (DIR* dir = opendir(folder.c_str())) {
            while (struct dirent* item = readdir(dir)) {
                std::string name = item->d_name;
                if (name != "." && name != ".." && !used.count(name))
                    unlink((folder + "/" + name).c_str());
            }
            closedir(dir);
        }
    }
    flock(lock, LOCK_UN);
    close(lock);
    return error;
}

} // namespace qs
