// quorvst-scan: options, then find, reuse what the cache knows, describe the rest in
// parallel, save the cache and print the list.
#include "scan.h"

#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace qs {

// Used by --version, the JSON root and the XML root element, so the three outputs carry the same
// string.
const char* packageVersion() {
    return QUORVST_PACKAGE_VERSION;
}

// The defaults, exit statuses and the fourfold limit under the emulator are repeated here as
// prose; a change to _parse, _seconds or the status constants has to be made in this text too.
static const char* _helpText() {
    return R"(usage: quorvst-scan [options] [PATH...]

Finds the VST 2 plug-ins under each PATH (folders, plug-in files or bundles), else under the
folders of VST_PATH and LXVST_PATH (colon-separated), else under /usr/lib/vst, /usr/lib/lxvst,
/usr/local/lib/vst, /usr/local/lib/lxvst, ~/.vst and ~/.lxvst, and lists each once by its
real path. Each plug-in is described by its own quorvst64 -i or quorvst32 -i process (by
its word size; quorvst32 through qemu-i386 where the kernel cannot run i386 programs), a
shell's sub-plug-ins each by their id. A plug-in that crashes or hangs is marked and the
scan goes on. What was learnt is kept in $XDG_CACHE_HOME/quorvst/scan.json (default
~/.cache): a rescan describes only the plug-ins whose file changed.

Options:
  -j, --jobs N         describe N plug-ins at once (default: the number of cores)
  --timeout SECONDS    longest time for describing (or checking) one plug-in (default 30;
                       four times as long under qemu-i386)
  --json               write the list as JSON
  --xml                write the description documents under one root element
  --check              add the check action's verdict (quorvstNN -c); an instrument is
                       not checked
  --retry              describe again the plug-ins that failed, crashed or hung, although
                       their files did not change
  -q, --quiet          no summary on standard error
  --version            print the program's version and exit
  -h, --help           this text

Columns of the table: name, vendor, category, effect or instrument, inputs/outputs,
parameters, programs (listed only for plug-ins with parameters), word size, status (ok,
no plug-in, failed, crashed, timed-out), check verdict (with --check) and path; the
reasons follow the table.

Exit status:
  0    the list was written (plug-ins that failed are in it, marked)
  1    the system refused a thread, a pipe or a process, or the list could not be written
  2    bad command line: unknown option, missing or bad value, a PATH that does not exist

Examples:
  quorvst-scan
  quorvst-scan --json /usr/lib/vst > plugins.json
  quorvst-scan --check --jobs 4 ~/.vst
)";
}

// Returns the failure instead of throwing it, so the throw stands visibly at the place where
// parsing stops; main then prints the message and exits with STATUS_USAGE.
static Failure _usage(const std::string& message) {
    return Failure(STATUS_USAGE, message);
}

// Both bounds are inclusive. The value comes back as a double, so --jobs 2.5 passes the test and
// its cast to int makes it 2.
static double _number(const std::string& option, const std::string& value, double low,
                      double high) {
    char* end = nullptr;
    double number = strtod(value.c_str(), &end);
    // The whole text must be a number: for "4x" strtod stops at the x and *end is not 0. The range
    // test is negated because NaN fails both comparisons and is refused that way, which a plain
    // "number < low || number > high" would let through.
    if (value.empty() || *end != 0 || !(number >= low && number <= high))
        throw _usage(option + " " + value + ": not a number from " + std::to_string((int)low) +
                     " to " + std::to_string((int)high));
    return number;
}

static Settings _parse(int argc, char** argv) {
    Settings settings;
    bool onlyPaths = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // An empty argument, a lone "-" and everything after "--" count as paths; "--" is how a
        // path that begins with a dash can be given.
        if (onlyPaths || arg.empty() || arg[0] != '-' || arg == "-") {
            settings.paths.push_back(arg);
            continue;
        }
        std::string name = arg, value;
        bool attached = false;
        size_t equals = arg.find('=');
        // Only long options are split, at the first equals sign: "--timeout=60" becomes the name
        // --timeout and the value 60, while "-j=4" stays whole and ends as an unknown option.
        // Options without a value test attached, so "--json=1" is refused rather than read as
        // --json.
        if (arg.rfind("--", 0) == 0 && equals != std::string::npos) {
            name = arg.substr(0, equals);
            value = arg.substr(equals + 1);
            attached = true;
        }
        // Without an attached value this consumes the next argument by advancing i, so an option
        // may call it only once. The next argument is taken whatever it looks like: "--jobs
        // --json" fails in _number.
        auto takeValue = [&]() {
            if (attached)
                return value;
            if (i + 1 >= argc)
                throw _usage(name + ": needs a value");
            return std::string(argv[++i]);
        };
        if (name == "--")
            onlyPaths = true;
        else if (name == "-j" || name == "--jobs")
            settings.jobs = (int)_number(name, takeValue(), 1, 256);
        else if (name == "--timeout")
            settings.timeout = _number(name, takeValue(), 1, 86400);
        else if (name == "--json" && !attached)
            settings.json = true;
        else if (name == "--xml" && !attached)
            settings.xml = true;
        else if (name == "--check" && !attached)
            settings.check = true;
        else if (name == "--retry" && !attached)
            settings.retry = true;
        else if ((name == "-q" || name == "--quiet") && !attached)
            settings.quiet = true;
        else if (name == "--version" && !attached)
            settings.version = true;
        else if ((name == "-h" || name == "--help") && !attached)
            settings.help = true;
        else
            throw _usage(arg + ": unknown option (see --help)");
    }
    if (settings.json && settings.xml)
        throw _usage("--json and --xml: give one of them");
    // An explicit --jobs is at least 1, so 0 stands for "not given" here. sysconf may return -1,
    // in which case one thread is used.
    if (settings.jobs == 0) {
        long cores = sysconf(_SC_NPROCESSORS_ONLN);
        settings.jobs = cores > 0 ? (int)cores : 1;
    }
    return settings;
}

// Serves both for a plug-in's state and for its check verdict. STATE_NO_PLUGIN and
// STATE_NOT_CHECKED are settled answers, so --retry does not repeat them and the summary does not
// count them as failed.
static bool _failure(const std::string& state) {
    return state == STATE_FAILED || state == STATE_CRASHED || state == STATE_TIMED_OUT;
}

namespace {
/// One piece of work for a describing thread.
struct Task {
    enum Kind { DESCRIBE, CHECK } kind; ///< what to run
    size_t entry;                       ///< index into the entries
    size_t plugin;                      ///< index into its plugins (DESCRIBE of a sub-plug-in)
    bool sub;                           ///< a shell's sub-plug-in (else the whole file)
};

/// The work queue shared by the describing threads.
struct Scan {
    Scan(const Settings& settings, std::vector<Entry>& entries)
        : settings(settings), entries(entries) {}
    const Settings& settings;
    // Tasks hold indexes into this vector and run keeps a reference to an element while unlocked,
    // so it must not grow or shrink before the threads are joined.
    std::vector<Entry>& entries;
    // Guards the queue, busy, the two counters and each entry's plugins while workers run. _main
    // touches them without it only before the threads start and after they are joined.
    std::mutex lock;
    std::condition_variable wake;
    std::deque<Task> queue;
    // Tasks taken from the queue but not finished. An empty queue alone does not mean the end,
    // since a running task may still push follow-ups.
    int busy = 0;
    int described = 0, checked = 0;

    // The caller holds the lock once threads run; _main may call it without, as it fills the queue
    // before starting them.
    void push(const Task& task) {
        queue.push_back(task);
        wake.notify_one();
    }

    // Called with the lock held: the follow-ups of a described plug-in.
    void described_(size_t e, size_t p) {
        Plugin& plugin = entries[e].plugins[p];
        if (settings.check && plugin.state == STATE_OK)
            push({Task::CHECK, e, p, false});
    }

    // Called without the lock, so that the slow child processes run side by side; it takes the
    // lock only to copy data in and to store results. The entry's path and word size are read
    // unlocked, which works because no task writes them.
    void run(const Task& task) {
        Entry& entry = entries[task.entry];
        if (task.kind == Task::CHECK) {
            // The check works on a private copy, because other workers may be storing results for
            // the same shell's sub-plug-ins meanwhile.
            Plugin plugin;
            {
                std::lock_guard<std::mutex> guard(lock);
                plugin = entry.plugins[task.plugin];
            }
            checkPlugin(entry, &plugin, settings.timeout);
            std::lock_guard<std::mutex> guard(lock);
            entry.plugins[task.plugin].check = plugin.check;
            entry.plugins[task.plugin].checkReason = plugin.checkReason;
            // A new verdict alone must also mark the entry, or _main would see no change and not
            // save it to the cache.
            entry.described = true;
            ++checked;
            return;
        }
        int32_t id = 0;
        if (task.sub) {
            std::lock_guard<std::mutex> guard(lock);
            id = entry.plugins[task.plugin].id;
        }
        Plugin plugin;
        bool shell = false;
        std::string shellDocument;
        std::vector<Plugin> subplugins;
        describePlugin(entry, id, settings.timeout, &plugin, &shell, &shellDocument, &subplugins);
        std::lock_guard<std::mutex> guard(lock);
        ++described;
        entry.described = true;
        if (task.sub) {
            // A sub-plug-in that cannot be described keeps the name its shell gave it.
            if (plugin.name.empty())
                plugin.name = entry.plugins[task.plugin].name;
            entry.plugins[task.plugin] = plugin;
            described_(task.entry, task.plugin);
        } else if (shell) {
            entry.shell = true;
            entry.shellDocument = shellDocument;
            // The vector is replaced before the sub-tasks are queued and keeps its length
            // afterwards, so the index k in each task stays valid. A shell with three sub-plug-ins
            // queues three more tasks, with k 0, 1 and 2.
            entry.plugins = subplugins;
            for (size_t k = 0; k < subplugins.size(); ++k)
                push({Task::DESCRIBE, task.entry, k, true});
        } else {
            entry.plugins = {plugin};
            described_(task.entry, 0);
        }
    }

    void worker() {
        std::unique_lock<std::mutex> guard(lock);
        for (;;) {
            // Sleeps while the queue is empty but another worker is busy. With an empty queue and
            // busy at 0 nothing can add work any more, so the worker leaves.
            wake.wait(guard, [this] { return !queue.empty() || busy == 0; });
            if (queue.empty())
                break;
            Task task = queue.front();
            queue.pop_front();
            // Must be raised before the lock is released: otherwise another worker could see an
            // empty queue with busy at 0 and leave although this task is about to push more.
            ++busy;
            guard.unlock();
            run(task);
            guard.lock();
            --busy;
            // Wakes all rather than one, because when busy falls to 0 every sleeping worker has to
            // notice that it can end.
            wake.notify_all();
        }
        wake.notify_all();
    }
};
} // namespace

// Leaves through _exit, without saving the cache or printing the list; SIGINT, which is 2, gives
// exit status 130. Only async-signal-safe calls may be made from here.
static void _onSignal(int signo) {
    killChildren();
    _exit(128 + signo);
}

static void _installSignalHandlers() {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = _onSignal;
    sigemptyset(&action.sa_mask);
    // A signal ignored when we started (nohup, a background job) stays ignored.
    for (int signo : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction previous;
        if (sigaction(signo, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN)
            continue;
        sigaction(signo, &action, nullptr);
    }
}

// Whether the cached entry still describes the plug-in found: the same binary, size and
// modification time, described by the same program.
static bool _fresh(const Entry& found, const Entry& cached) {
    return cached.binary == found.binary && cached.size == found.size &&
           cached.mtime == found.mtime && !cached.plugins.empty() &&
           cached.describer == describerIdentity(cached.bits);
}

static std::string _count(int n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

static int _main(int argc, char** argv) {
    Settings settings = _parse(argc, argv);
    if (settings.help) {
        fputs(_helpText(), stdout);
        return STATUS_OK;
    }
    if (settings.version) {
        printf("quorvst-scan %s\n", packageVersion());
        return STATUS_OK;
    }
    _installSignalHandlers();
    std::vector<Entry> entries = findPlugins(scanRoots(settings), !settings.paths.empty());

    std::string cacheFile = cachePath(), warning;
    std::vector<Entry> cached = loadCache(cacheFile, &warning);
    if (!warning.empty())
        fprintf(stderr, "quorvst-scan: %s\n", warning.c_str());
    // Points into cached, which must therefore stay unchanged while the map is used. Should a path
    // occur twice, the later entry wins.
    std::map<std::string, const Entry*> known;
    for (const Entry& e : cached)
        known[e.path] = &e;

    Scan scan(settings, entries);
    int fromCache = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        Entry& entry = entries[i];
        auto hit = known.find(entry.path);
        if (hit != known.end() && _fresh(entry, *hit->second)) {
            // One failed sub-plug-in is enough to have the whole file described again, its shell
            // and its siblings included.
            bool retry = false;
            for (const Plugin& p : hit->second->plugins)
                retry |= settings.retry && _failure(p.state);
            Entry reused = *hit->second;
            // The documents are read only when they are written out; one that has gone
            // from the cache is made again.
            if (!retry && (!settings.xml || loadDocuments(cacheFile, &reused))) {
                // Cleared so that a merely reused entry does not cause the cache to be written; a
                // check queued below sets it again.
                reused.described = false;
                entry = reused;
                ++fromCache;
                for (size_t k = 0; k < entry.plugins.size(); ++k) {
                    const Plugin& p = entry.plugins[k];
                    // An empty verdict means the plug-in was described in a scan without --check,
                    // so only the check is run now. A failed verdict is repeated only with
                    // --retry.
                    if (settings.check && p.state == STATE_OK &&
                        (p.check.empty() || (settings.retry && _failure(p.check))))
                        scan.push({Task::CHECK, i, k, false});
                }
                continue;
            }
        }
        judgeFile(&entry);
        entry.describer = describerIdentity(entry.bits);
        // A file that is no x86 ELF object was judged by its header.
        if (!entry.plugins.empty()) {
            entry.described = true;
            continue;
        }
        scan.push({Task::DESCRIBE, i, 0, false});
    }
    if (!scan.queue.empty()) {
        std::vector<std::thread> threads;
        try {
            // If the system refuses a thread after some have started, those do all the work; only
            // having none at all ends the program.
            for (int k = 0; k < settings.jobs; ++k)
                threads.emplace_back([&scan] { scan.worker(); });
        } catch (const std::system_error& error) {
            if (threads.empty())
                throw Failure(STATUS_SYSTEM, std::string("cannot start a thread: ") + error.what());
        }
        for (std::thread& thread : threads)
            thread.join();
    }

    // A warning from loading also forces a save, even if no entry was described anew.
    bool changed = !warning.empty();
    for (const Entry& e : entries)
        changed |= e.described;
    // A cache that cannot be saved costs only a message: the list is still printed and the exit
    // status stays 0.
    if (changed) {
        std::string error = saveCache(cacheFile, &entries);
        if (!error.empty())
            fprintf(stderr, "quorvst-scan: the cache is not saved: %s\n", error.c_str());
    }

    std::string text = settings.json  ? jsonText(entries, settings.check)
                       : settings.xml ? xmlText(entries, settings.check)
                                      : tableText(entries, settings.check);
    // The flush is tested as well, because stdout is buffered and a full disk may show only when
    // the buffer is written out.
    if (fwrite(text.data(), 1, text.size(), stdout) != text.size() || fflush(stdout) != 0)
        throw Failure(STATUS_SYSTEM, std::string("cannot write the list: ") + strerror(errno));

    // Goes to standard error so that redirected JSON or XML stays whole. The plug-in total counts
    // every row, including files that turned out to hold no plug-in.
    if (!settings.quiet) {
        int plugins = 0, failed = 0, none = 0;
        for (const Entry& e : entries) {
            for (const Plugin& p : e.plugins) {
                ++plugins;
                failed += _failure(p.state);
                none += p.state == STATE_NO_PLUGIN;
            }
        }
        std::string checked =
            settings.check ? ", " + std::to_string(scan.checked) + " checked" : "";
        fprintf(stderr,
                "quorvst-scan: %s in %s: %d described, %d from the cache%s; %d failed, %s\n",
                _count(plugins, "plug-in", "plug-ins").c_str(),
                _count((int)entries.size(), "file", "files").c_str(), scan.described, fromCache,
                checked.c_str(), failed, _count(none, "no plug-in", "no plug-ins").c_str());
    }
    return STATUS_OK;
}

} // namespace qs

// A Failure brings its own exit status; any other exception ends with STATUS_SYSTEM.
int main(int argc, char** argv) {
    try {
        return qs::_main(argc, argv);
    } catch (const qs::Failure& failure) {
        fprintf(stderr, "quorvst-scan: %s\n", failure.what());
        return failure.status;
    } catch (const std::exception& error) {
        fprintf(stderr, "quorvst-scan: %s\n", error.what());
        return qs::STATUS_SYSTEM;
    }
}
