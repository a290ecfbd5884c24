// quorvst-scan: finds the VST 2 plug-ins of the machine, describes each one in its own
// quorvst64/quorvst32 -i process (in parallel, each with a time-out) and lists them, keeping
// what it learnt in a cache so that a rescan describes only what changed. This header is what
// the program's files share.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace qs {

/// Exit statuses (the table of --help and of docs/command-line.md).
enum Status {
    STATUS_OK = 0,     ///< the list was written, whatever the plug-ins did
    STATUS_SYSTEM = 1, ///< the system refused a thread, a pipe or a process, or the output
    STATUS_USAGE = 2,  ///< bad command line, or a PATH that does not exist
};

/// An error that ends the program: its status and its one-line message.
struct Failure : std::runtime_error {
    Failure(int status, const std::string& message) : std::runtime_error(message), status(status) {}
    int status; ///< exit status
};

/// Outcomes of describing (and of checking) one plug-in.
extern const char* const STATE_OK;          ///< "ok": described (check: "passed")
extern const char* const STATE_NO_PLUGIN;   ///< "not-a-plugin": a shared object without entry point
extern const char* const STATE_FAILED;      ///< "failed": refused to load, open or be described
extern const char* const STATE_CRASHED;     ///< "crashed": the describing process died of a signal
extern const char* const STATE_TIMED_OUT;   ///< "timed-out": no answer within the time-out
extern const char* const STATE_NOT_CHECKED; ///< "not-checked": an instrument (check only)

/// One plug-in: a plain one, or one sub-plug-in of a shell (id not 0).
struct Plugin {
    int32_t id = 0;          ///< sub-plug-in id, 0 for a plain plug-in or the shell itself
    std::string state;       ///< STATE_... of the description; "" while not yet described
    std::string reason;      ///< why, when the state is not ok
    std::string name;        ///< effect name, else product string
    std::string vendor;      ///< vendor string
    std::string product;     ///< product string
    std::string category;    ///< category name of the document ("effect", "synth", ...)
    bool instrument = false; ///< a synthesizer (flag or category)
    int inputs = 0, outputs = 0, params = 0, programs = 0;
    int32_t uniqueId = 0;     ///< the effect's unique id
    int32_t version = 0;      ///< the effect's version
    int32_t flags = 0;        ///< the effect's flags
    std::string document;     ///< the description document, as written ("" until loaded)
    std::string documentFile; ///< the cache's file of the document ("" when none)
    std::string check;        ///< STATE_... of the check action; "" when not checked
    std::string checkReason;
};

/// One plug-in file or bundle found, with what describing it gave.
struct Entry {
    std::string path;              ///< real path of the file or bundle directory
    std::string binary;            ///< the file the loader loads (the bundle's binary)
    long long size = -1;           ///< of the binary
    long long mtime = -1;          ///< of the binary, nanoseconds
    int bits = 0;                  ///< 32 or 64; 0 when the file is no ELF of either
    std::string describer;         ///< identity of the program that described it ("" none)
    bool shell = false;            ///< a shell: plugins holds its sub-plug-ins
    std::string shellDocument;     ///< the shell's own document
    std::string shellDocumentFile; ///< the cache's file of it
    std::vector<Plugin> plugins;   ///< one for a plain plug-in or a failure; a shell's sub-plug-ins
    bool described = false;        ///< described (or checked) in this run, not from the cache
};

/// Everything the command line says.
struct Settings {
    std::vector<std::string> paths; ///< folders or plug-ins to scan (empty: the defaults)
    int jobs = 0;                   ///< describing processes at once (0: one per core)
    double timeout = 30;            ///< seconds for one description (4 times under qemu-i386)
    bool json = false, xml = false; ///< output format (else the table)
    bool check = false;             ///< add the check action's verdict
    bool retry = false;             ///< describe again what failed, even unchanged
    bool quiet = false;             ///< no summary on standard error
    bool help = false, version = false;
};

// main.cpp
/// The package version compiled in.
const char* packageVersion();

// find.cpp
/// The folders to scan: the paths given, else VST_PATH and LXVST_PATH, else the defaults.
std::vector<std::string> scanRoots(const Settings& settings);
/// Every plug-in file and bundle below the roots, once each by real path, sorted, with path,
/// binary, size and mtime filled in. Throws Failure(STATUS_USAGE) for a given path that does
/// not exist.
std::vector<Entry> findPlugins(const std::vector<std::string>& roots, bool given);
/// Reads the word size of the entry's binary; a file that is no x86 ELF object gets its one
/// plug-in's verdict (not a plug-in, or failed) at once.
void judgeFile(Entry* entry);
/// The command that runs quorvstNN for a plug-in of that word size ([qemu-i386] program), or
/// empty with the reason in *why. Thread-safe; looks programs up once.
std::vector<std::string> describerCommand(int bits, std::string* why);
/// Identity of quorvstNN as found ("path size mtime"), "" when absent or bits is neither 32
/// nor 64. Does not start it.
std::string describerIdentity(int bits);
/// Whether the describer of that word size runs under an emulator (a longer time-out).
bool describerEmulated(int bits);

// run.cpp
/// Describes the plug-in (sub-plug-in id, or 0) of the entry into *plugin; for a shell's own
/// description (id 0) fills entry->shell, entry->shellDocument and the sub-plug-in ids into
/// *subIds.
void describePlugin(const Entry& entry, int32_t id, double timeout, Plugin* plugin, bool* shell,
                    std::string* shellDocument, std::vector<Plugin>* subplugins);
/// Runs the check action on the plug-in, setting plugin->check and checkReason.
void checkPlugin(const Entry& entry, Plugin* plugin, double timeout);
/// Kills every describing process (from a signal handler too).
void killChildren();

// cache.cpp
/// The cache file: $XDG_CACHE_HOME/quorvst/scan.json (default ~/.cache), or "" when neither
/// XDG_CACHE_HOME nor HOME is set.
std::string cachePath();
/// The entries of the cache, without their documents; empty when it is missing, or
/// unreadable (*warning then says why).
std::vector<Entry> loadCache(const std::string& path, std::string* warning);
/// Reads the documents of a cached entry; false when one is missing.
bool loadDocuments(const std::string& path, Entry* entry);
/// Writes the entries into the cache atomically, merged with what another scan wrote there
/// meanwhile (ours win; entries whose files are gone are dropped), and their documents
/// beside it. "" or the reason it failed.
std::string saveCache(const std::string& path, std::vector<Entry>* entries);

// output.cpp
/// The table for people.
std::string tableText(const std::vector<Entry>& entries, bool check);
/// The JSON list.
std::string jsonText(const std::vector<Entry>& entries, bool check);
/// The description documents under one root.
std::string xmlText(const std::vector<Entry>& entries, bool check);

} // namespace qs
