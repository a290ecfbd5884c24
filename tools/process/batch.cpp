// Names of a batch's outputs, and the refusals that must come before any file is touched:
// two inputs writing one output would leave only the later one, and an output that is an
// input would be replaced while it is still to be read.
#include "process.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <map>

namespace qp {

namespace {

struct _Parts {
    std::string dir, stem, ext;
};

_Parts _parts(const std::string& path) {
    _Parts parts;
    size_t slash = path.rfind('/');
    parts.dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    size_t dot = name.rfind('.');
    // A leading dot (".hidden") starts a name, not an extension.
    if (dot == std::string::npos || dot == 0) {
        parts.stem = name;
    } else {
        parts.stem = name.substr(0, dot);
        parts.ext = name.substr(dot + 1);
    }
    return parts;
}

std::string _expand(const std::string& pattern, const _Parts& parts) {
    std::string out;
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '{') {
            out += pattern[i];
            continue;
        }
        size_t close = pattern.find('}', i);
        std::string field = close == std::string::npos ? "" : pattern.substr(i + 1, close - i - 1);
        if (field == "dir")
            out += parts.dir;
        else if (field == "stem")
            out += parts.stem;
        else if (field == "ext")
            out += parts.ext;
        else
            throw Failure(STATUS_USAGE, "--output " + pattern +
                                            ": unknown field (the fields are {dir}, {stem} "
                                            "and {ext})");
        i = close;
    }
    return out;
}

// One spelling per file: the folder resolved (it exists or the output check refuses it
// later), the name as given; an existing file is also known by its device and inode.
std::string _identity(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0)
        return "#" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    _Parts parts = _parts(path);
    char resolved[PATH_MAX];
    std::string name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    if (realpath(parts.dir.c_str(), resolved))
        return std::string(resolved) + "/" + name;
    return path;
}

} // namespace

std::vector<std::string> batchOutputs(const Settings& settings) {
    std::vector<std::string> outputs;
    std::map<std::string, size_t> inputs, written;
    for (size_t i = 0; i < settings.inputs.size(); ++i)
        inputs.emplace(_identity(settings.inputs[i]), i);
    for (const std::string& input : settings.inputs) {
        _Parts parts = _parts(input);
        std::string output;
        if (!settings.outputDir.empty()) {
            std::string ext = settings.type.empty() ? parts.ext : settings.type;
            output = settings.outputDir + (settings.outputDir.back() == '/' ? "" : "/") +
                     parts.stem + (ext.empty() ? "" : "." + ext);
        } else {
            output = _expand(settings.outputPattern, parts);
        }
        std::string identity = _identity(output);
        auto same = inputs.find(identity);
        if (same != inputs.end())
            throw Failure(STATUS_USAGE, input + ": its output " + output + " is the input " +
                                            settings.inputs[same->second]);
        auto other = written.find(identity);
        if (other != written.end())
            throw Failure(STATUS_USAGE, settings.inputs[other->second] + " and " + input +
                                            " would both write " + output);
        written.emplace(identity, outputs.size());
        outputs.push_back(output);
    }
    return outputs;
}

} // namespace qp
