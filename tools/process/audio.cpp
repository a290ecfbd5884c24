// Sound files through libsndfile: the input, the output's type from its extension and its
// sample format, and the temporary output that is renamed into place only when complete.
#include "process.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace qp {

Input openInput(const std::string& path) {
    Input input;
    // Close-on-exec, so the plug-ins' processes do not keep the file open.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw Failure(STATUS_INPUT, path + ": " + strerror(errno));
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        throw Failure(STATUS_INPUT, path + ": not a regular file");
    }
    input.file = sf_open_fd(fd, SFM_READ, &input.info, SF_TRUE);
    if (!input.file)
        throw Failure(STATUS_INPUT, path + ": " + sf_strerror(nullptr));
    if (input.info.channels < 1 || input.info.channels > 1024 || input.info.samplerate < 1) {
        sf_close(input.file);
        throw Failure(STATUS_INPUT, path + ": unsupported channel count or rate");
    }
    return input;
}

struct _Type {
    const char* extension;
    int major;
    int fallback; ///< sub-format when the input's does not fit and no --bits
};

static const _Type _types[] = {
    {"wav", SF_FORMAT_WAV, SF_FORMAT_FLOAT},   {"aif", SF_FORMAT_AIFF, SF_FORMAT_FLOAT},
    {"aiff", SF_FORMAT_AIFF, SF_FORMAT_FLOAT}, {"flac", SF_FORMAT_FLAC, SF_FORMAT_PCM_24},
    {"ogg", SF_FORMAT_OGG, SF_FORMAT_VORBIS},  {"oga", SF_FORMAT_OGG, SF_FORMAT_VORBIS},
    {"au", SF_FORMAT_AU, SF_FORMAT_FLOAT},     {"snd", SF_FORMAT_AU, SF_FORMAT_FLOAT},
    {"caf", SF_FORMAT_CAF, SF_FORMAT_FLOAT},   {"w64", SF_FORMAT_W64, SF_FORMAT_FLOAT},
    {"rf64", SF_FORMAT_RF64, SF_FORMAT_FLOAT},
};

int outputFormat(const std::string& path, const std::string& bits, const SF_INFO& input) {
    size_t slash = path.rfind('/');
    size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        throw Failure(STATUS_USAGE, path + ": no extension to tell the output type");
    std::string extension = path.substr(dot + 1);
    const _Type* type = nullptr;
    for (const _Type& t : _types)
        if (strcasecmp(t.extension, extension.c_str()) == 0)
            type = &t;
    if (!type)
        throw Failure(STATUS_USAGE, path + ": unknown output type ." + extension +
                                        " (wav, aif, aiff, flac, ogg, oga, au, snd, caf, "
                                        "w64, rf64)");
    SF_INFO probe{};
    probe.samplerate = input.samplerate;
    probe.channels = input.channels;
    if (!bits.empty()) {
        int sub = bits == "16"   ? SF_FORMAT_PCM_16
                  : bits == "24" ? SF_FORMAT_PCM_24
                  : bits == "32" ? SF_FORMAT_PCM_32
                                 : SF_FORMAT_FLOAT;
        probe.format = type->major | sub;
        if (!sf_format_check(&probe))
            throw Failure(STATUS_USAGE, "--bits " + bits + ": ." + extension +
                                            " files cannot hold that sample format");
        return probe.format;
    }
    for (int sub : {input.format & SF_FORMAT_SUBMASK, type->fallback, (int)SF_FORMAT_FLOAT,
                    (int)SF_FORMAT_PCM_24, (int)SF_FORMAT_PCM_16}) {
        probe.format = type->major | sub;
        if (sf_format_check(&probe))
            return probe.format;
    }
    throw Failure(STATUS_USAGE, path + ": ." + extension + " cannot hold " +
                                    std::to_string(input.channels) + " channels at " +
                                    std::to_string(input.samplerate) + " Hz");
}

static std::string _folder(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

void checkOutputFolder(const std::string& path) {
    std::string folder = _folder(path);
    struct stat st;
    if (stat(folder.c_str(), &st) != 0)
        throw Failure(STATUS_OUTPUT, path + ": folder " + folder + ": " + strerror(errno));
    if (!S_ISDIR(st.st_mode))
        throw Failure(STATUS_OUTPUT, path + ": " + folder + " is not a folder");
    if (access(folder.c_str(), W_OK | X_OK) != 0)
        throw Failure(STATUS_OUTPUT, path + ": folder " + folder + ": " + strerror(errno));
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        throw Failure(STATUS_OUTPUT, path + ": is a folder");
}

Output createOutput(const std::string& path, int format, int rate, int channels) {
    Output output;
    output.target = path;
    size_t slash = path.rfind('/');
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    std::string pattern = folder + "." + base + ".partial-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back(0);
    int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
        throw Failure(STATUS_OUTPUT, path + ": cannot create a file beside it: " + strerror(errno));
    output.temporary = name.data();
    trackTemporary(output.temporary);
    // mkostemp makes the file private; the output gets the modes a new file would get.
    mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    output.file = sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE);
    if (!output.file) {
        std::string why = sf_strerror(nullptr);
        close(fd);
        unlink(output.temporary.c_str());
        trackTemporary("");
        throw Failure(STATUS_OUTPUT, path + ": " + why);
    }
    // Integer outputs clip; without this a sample beyond full scale wraps around.
    sf_command(output.file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    if ((format & SF_FORMAT_SUBMASK) == SF_FORMAT_VORBIS) {
        double quality = 0.6;
        sf_command(output.file, SFC_SET_VBR_ENCODING_QUALITY, &quality, sizeof quality);
    }
    return output;
}

void commitOutput(Output* output) {
    int closed = sf_close(output->file);
    output->file = nullptr;
    if (closed != 0) {
        discardOutput(output);
        throw Failure(STATUS_OUTPUT, output->target + ": " + sf_error_number(closed));
    }
    if (rename(output->temporary.c_str(), output->target.c_str()) != 0) {
        std::string why = strerror(errno);
        discardOutput(output);
        throw Failure(STATUS_OUTPUT, output->target + ": " + why);
    }
    trackTemporary("");
    output->temporary.clear();
}

void discardOutput(Output* output) {
    if (output->file)
        sf_close(output->file);
    output->file = nullptr;
    if (!output->temporary.empty())
        unlink(output->temporary.c_str());
    trackTemporary("");
    output->temporary.clear();
}

} // namespace qp
