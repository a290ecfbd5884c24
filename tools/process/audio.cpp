// Sound files through libsndfile: the input (a file or standard input), the output's type and
// sample format, the conversion of float frames into the output's samples (clip count, dither),
// and the temporary output that replaces its target only when complete.
#include "process.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qp {

namespace {

/// The name messages give a file: "-" reads better spelled out.
std::string _shown(const std::string& path, bool output) {
    if (path != "-")
        return path;
    return output ? "standard output" : "standard input";
}

/// A file in TMPDIR that is already unlinked, so nothing is left behind however the run ends.
int _anonymousFile(std::string* why) {
    const char* folder = getenv("TMPDIR");
    std::string pattern = std::string(folder && *folder ? folder : "/tmp") + "/quorvst-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back(0);
    int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        *why = std::string("cannot create a temporary file in ") +
               pattern.substr(0, pattern.rfind('/')) + ": " + strerror(errno);
        return -1;
    }
    unlink(name.data());
    return fd;
}

/// Copies everything from one descriptor to another; false with errno on failure.
bool _copy(int from, int to) {
    std::vector<char> buffer(1 << 16);
    for (;;) {
        ssize_t got = read(from, buffer.data(), buffer.size());
        if (got == 0)
            return true;
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        for (ssize_t done = 0; done < got;) {
            ssize_t put = write(to, buffer.data() + done, (size_t)(got - done));
            if (put < 0) {
                if (errno == EINTR)
                    continue;
                return false;
            }
            done += put;
        }
    }
}

/// Standard input as a descriptor libsndfile can seek in: itself when it is a regular file,
/// else a temporary copy, as most types cannot be read from a pipe.
int _standardInput() {
    struct stat st;
    if (fstat(0, &st) == 0 && S_ISREG(st.st_mode)) {
        int fd = fcntl(0, F_DUPFD_CLOEXEC, 3);
        if (fd < 0)
            throw Failure(STATUS_INPUT, std::string("standard input: ") + strerror(errno));
        return fd;
    }
    std::string why;
    int fd = _anonymousFile(&why);
    if (fd < 0)
        throw Failure(STATUS_INPUT, "standard input: " + why);
    if (!_copy(0, fd) || lseek(fd, 0, SEEK_SET) != 0) {
        why = strerror(errno);
        close(fd);
        throw Failure(STATUS_INPUT, "standard input: " + why);
    }
    return fd;
}

/// libsndfile logs "data : 4000 (should be 3000)" when a chunk claims more bytes than the
/// file holds; the innermost such chunk (the sound data, listed after its container), or "".
std::string _truncation(SNDFILE* file) {
    char log[8192] = "";
    sf_command(file, SFC_GET_LOG_INFO, log, sizeof log);
    std::string found;
    for (const char* line = log; *line;) {
        const char* end = strchr(line, '\n');
        std::string text(line, end ? (size_t)(end - line) : strlen(line));
        size_t should = text.find("(should be ");
        size_t colon = text.find(':');
        if (should != std::string::npos && colon != std::string::npos && colon < should) {
            long long claimed = atoll(text.c_str() + colon + 1);
            long long present = atoll(text.c_str() + should + 11);
            size_t start = text.find_first_not_of(' ');
            size_t stop = text.find_last_not_of(' ', colon - 1);
            // Writers to a pipe, which cannot go back to the header, put a placeholder there.
            bool placeholder = claimed >= 0x7FFFF000LL && claimed <= 0xFFFFFFFFLL;
            if (claimed > present && !placeholder && start < colon)
                found = "its " + text.substr(start, stop + 1 - start) + " chunk claims " +
                        std::to_string(claimed) + " bytes, " + std::to_string(present) +
                        " are there";
        }
        if (!end)
            break;
        line = end + 1;
    }
    return found;
}

} // namespace

Input openInput(const std::string& path) {
    Input input;
    input.name = _shown(path, false);
    int fd = -1;
    if (path == "-") {
        fd = _standardInput();
    } else {
        // Close-on-exec, so the plug-ins' processes do not keep the file open.
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            throw Failure(STATUS_INPUT, path + ": " + strerror(errno));
        struct stat st;
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            close(fd);
            throw Failure(STATUS_INPUT, path + ": not a regular file");
        }
    }
    input.file = sf_open_fd(fd, SFM_READ, &input.info, SF_TRUE);
    input.fd = fd;
    if (!input.file) {
        std::string why = sf_strerror(nullptr);
        close(fd);
        throw Failure(STATUS_INPUT, input.name + ": " + why);
    }
    if (input.info.channels < 1 || input.info.channels > 1024 || input.info.samplerate < 1) {
        sf_close(input.file);
        throw Failure(STATUS_INPUT, input.name + ": unsupported channel count or rate");
    }
    std::string claim = _truncation(input.file);
    if (!claim.empty()) {
        fprintf(stderr,
                "quorvst-process: warning: %s is cut short: %s; the %lld frames present are "
                "rendered\n",
                input.name.c_str(), claim.c_str(), (long long)input.info.frames);
        input.warned = true;
    }
    return input;
}

long long readFrames(Input* input, float* interleaved, long long frames) {
    sf_count_t got = sf_readf_float(input->file, interleaved, frames);
    input->read += got;
    if (got < frames && sf_error(input->file) != SF_ERR_NO_ERROR) {
        // A decoder that fails having consumed the whole file met a file cut short (FLAC
        // loses its sync there); anywhere before the end the data is damaged.
        struct stat st;
        bool atEnd = input->fd >= 0 && fstat(input->fd, &st) == 0 &&
                     lseek(input->fd, 0, SEEK_CUR) >= st.st_size;
        if (!atEnd || input->read >= input->info.frames)
            throw Failure(STATUS_INPUT, "reading " + input->name + ": " + sf_strerror(input->file));
    }
    // Some decoders report the header's length and then run dry. An MP3's length may be an
    // estimate from its size.
    int major = input->info.format & SF_FORMAT_TYPEMASK;
    if (got < frames && !input->warned && input->info.frames != SF_COUNT_MAX &&
        major != SF_FORMAT_MPEG && input->read < input->info.frames) {
        fprintf(stderr,
                "quorvst-process: warning: %s: the header promises %lld frames, only %lld "
                "could be read\n",
                input->name.c_str(), (long long)input->info.frames, input->read);
        input->warned = true;
    }
    return got;
}

namespace {

struct _Type {
    const char* extension;
    int major;
    int fallback; ///< sub-format when the input's does not fit and no --bits
};

const _Type _types[] = {
    {"wav", SF_FORMAT_WAV, SF_FORMAT_FLOAT},   {"aif", SF_FORMAT_AIFF, SF_FORMAT_FLOAT},
    {"aiff", SF_FORMAT_AIFF, SF_FORMAT_FLOAT}, {"flac", SF_FORMAT_FLAC, SF_FORMAT_PCM_24},
    {"ogg", SF_FORMAT_OGG, SF_FORMAT_VORBIS},  {"oga", SF_FORMAT_OGG, SF_FORMAT_VORBIS},
    {"opus", SF_FORMAT_OGG, SF_FORMAT_OPUS},   {"mp3", SF_FORMAT_MPEG, SF_FORMAT_MPEG_LAYER_III},
    {"au", SF_FORMAT_AU, SF_FORMAT_FLOAT},     {"snd", SF_FORMAT_AU, SF_FORMAT_FLOAT},
    {"caf", SF_FORMAT_CAF, SF_FORMAT_FLOAT},   {"w64", SF_FORMAT_W64, SF_FORMAT_FLOAT},
    {"rf64", SF_FORMAT_RF64, SF_FORMAT_FLOAT},
};

const char _typeList[] = "wav, aif, aiff, flac, ogg, oga, opus, mp3, au, snd, caf, w64, rf64";

/// Bits of an integer sub-format we convert into ourselves; 0 where libsndfile converts
/// (float, lossy codecs, companding).
int _integerBits(int format) {
    switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
        return 8;
    case SF_FORMAT_PCM_16:
    case SF_FORMAT_ALAC_16:
        return 16;
    case SF_FORMAT_ALAC_20:
        return 20;
    case SF_FORMAT_PCM_24:
    case SF_FORMAT_ALAC_24:
        return 24;
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_ALAC_32:
        return 32;
    default:
        return 0;
    }
}

/// Resolution of a source's samples in bits: integers their width, companded and ADPCM codes
/// 16 (what they decode to), float and lossy codecs more than any integer output.
int _sourceBits(int format) {
    int bits = _integerBits(format);
    if (bits)
        return bits;
    switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_FLOAT:
    case SF_FORMAT_DOUBLE:
    case SF_FORMAT_VORBIS:
    case SF_FORMAT_OPUS:
    case SF_FORMAT_MPEG_LAYER_I:
    case SF_FORMAT_MPEG_LAYER_II:
    case SF_FORMAT_MPEG_LAYER_III:
        return 64;
    default:
        return 16;
    }
}

/// Sample formats an output may inherit from its input; a codec (MP3, Vorbis, ADPCM) is not
/// inherited: some types accept it in their header and then fail to write it.
bool _plainSamples(int format) {
    int sub = format & SF_FORMAT_SUBMASK;
    return _integerBits(format) || sub == SF_FORMAT_FLOAT || sub == SF_FORMAT_DOUBLE;
}

/// Discards what libsndfile writes: trying to open a writer is the only test of the rates and
/// channels some encoders take (sf_format_check passes MP3 at 96 kHz and Opus at 44.1 kHz).
struct _Sink {
    sf_count_t position = 0, length = 0;
};
sf_count_t _sinkLength(void* user) {
    return ((_Sink*)user)->length;
}
sf_count_t _sinkSeek(sf_count_t offset, int whence, void* user) {
    _Sink* sink = (_Sink*)user;
    sink->position = whence == SEEK_SET   ? offset
                     : whence == SEEK_CUR ? sink->position + offset
                                          : sink->length + offset;
    return sink->position;
}
sf_count_t _sinkRead(void*, sf_count_t, void*) {
    return 0;
}
sf_count_t _sinkWrite(const void*, sf_count_t count, void* user) {
    _Sink* sink = (_Sink*)user;
    sink->position += count;
    sink->length = std::max(sink->length, sink->position);
    return count;
}
sf_count_t _sinkTell(void* user) {
    return ((_Sink*)user)->position;
}

/// "" when libsndfile writes the format at this rate and channel count, else its reason.
std::string _refusal(int format, int rate, int channels) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    if (!sf_format_check(&info))
        return "-";
    SF_VIRTUAL_IO io{_sinkLength, _sinkSeek, _sinkRead, _sinkWrite, _sinkTell};
    _Sink sink;
    SNDFILE* file = sf_open_virtual(&io, SFM_WRITE, &info, &sink);
    if (!file) {
        // "Error : Opus only supports sample rates of ...": the encoder's reason.
        std::string why = sf_strerror(nullptr);
        if (why.compare(0, 8, "Error : ") == 0)
            why = why.substr(8);
        while (!why.empty() && (why.back() == '.' || why.back() == '\n'))
            why.pop_back();
        return why.empty() ? "-" : why;
    }
    sf_close(file);
    return "";
}

std::string _extension(const std::string& path) {
    size_t slash = path.rfind('/');
    size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return "";
    return path.substr(dot + 1);
}

} // namespace

int outputFormat(const std::string& path, const std::string& typeName, const std::string& bits,
                 const SF_INFO& input) {
    std::string extension = typeName.empty() ? _extension(path) : typeName;
    std::string where = typeName.empty() ? path + ": " : "--type " + typeName + ": ";
    if (extension.empty())
        throw Failure(STATUS_USAGE, path == "-" ? "-: standard output needs --type to name the "
                                                  "output type"
                                                : path + ": no extension to tell the output type "
                                                         "(or give --type)");
    const _Type* type = nullptr;
    for (const _Type& t : _types)
        if (strcasecmp(t.extension, extension.c_str()) == 0)
            type = &t;
    if (!type)
        throw Failure(STATUS_USAGE,
                      where + "unknown output type ." + extension + " (" + _typeList + ")");
    if (!bits.empty()) {
        std::vector<int> subs = bits == "8" ? std::vector<int>{SF_FORMAT_PCM_S8, SF_FORMAT_PCM_U8}
                                : bits == "16" ? std::vector<int>{SF_FORMAT_PCM_16}
                                : bits == "24" ? std::vector<int>{SF_FORMAT_PCM_24}
                                : bits == "32" ? std::vector<int>{SF_FORMAT_PCM_32}
                                               : std::vector<int>{SF_FORMAT_FLOAT};
        std::string why;
        for (int sub : subs) {
            why = _refusal(type->major | sub, input.samplerate, input.channels);
            if (why.empty())
                return type->major | sub;
        }
        throw Failure(STATUS_USAGE, "--bits " + bits + ": ." + extension +
                                        " files cannot hold that sample format at " +
                                        std::to_string(input.channels) + " channels and " +
                                        std::to_string(input.samplerate) + " Hz");
    }
    std::vector<int> subs;
    if (_plainSamples(input.format))
        subs.push_back(input.format & SF_FORMAT_SUBMASK);
    subs.insert(subs.end(), {type->fallback, (int)SF_FORMAT_FLOAT, (int)SF_FORMAT_PCM_24,
                             (int)SF_FORMAT_PCM_16});
    std::string why;
    for (int sub : subs) {
        std::string refused = _refusal(type->major | sub, input.samplerate, input.channels);
        if (refused.empty())
            return type->major | sub;
        // The type's own codec says best why the rate or channels do not fit.
        if (sub == type->fallback)
            why = refused;
    }
    throw Failure(STATUS_USAGE, where + "." + extension + " cannot hold " +
                                    std::to_string(input.channels) + " channels at " +
                                    std::to_string(input.samplerate) + " Hz" +
                                    (why.empty() || why == "-" ? "" : " (" + why + ")") +
                                    "; resampling and remixing are not done here");
}

namespace {

std::string _folder(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

/// Follows a chain of symbolic links to the file it ends at, which need not exist yet: the
/// output replaces the link's target, not the link.
std::string _resolve(const std::string& path) {
    std::string at = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        if (lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return at;
        std::vector<char> link((size_t)(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
        ssize_t size = readlink(at.c_str(), link.data(), link.size() - 1);
        if (size < 0)
            throw Failure(STATUS_OUTPUT, path + ": " + strerror(errno));
        std::string next(link.data(), (size_t)size);
        at = next[0] == '/' || at.find('/') == std::string::npos
                 ? next
                 : at.substr(0, at.rfind('/') + 1) + next;
    }
    throw Failure(STATUS_OUTPUT, path + ": " + strerror(ELOOP));
}

/// A device or named pipe (/dev/null, a FIFO, /dev/stdout): written into, never replaced.
bool _device(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

} // namespace

void checkOutputFolder(const std::string& given, bool noClobber) {
    if (given == "-")
        return;
    struct stat st;
    if (noClobber && lstat(given.c_str(), &st) == 0)
        throw Failure(STATUS_EXISTS, given + ": exists (--no-clobber)");
    if (_device(given))
        return;
    std::string path = _resolve(given);
    std::string folder = _folder(path);
    if (stat(folder.c_str(), &st) != 0)
        throw Failure(STATUS_OUTPUT, given + ": folder " + folder + ": " + strerror(errno));
    if (!S_ISDIR(st.st_mode))
        throw Failure(STATUS_OUTPUT, given + ": " + folder + " is not a folder");
    if (access(folder.c_str(), W_OK | X_OK) != 0)
        throw Failure(STATUS_OUTPUT, given + ": folder " + folder + ": " + strerror(errno));
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        throw Failure(STATUS_OUTPUT, given + ": is a folder");
}

Output createOutput(const std::string& path, int format, int rate, int channels, int sourceFormat,
                    const Settings& settings) {
    Output output;
    output.name = _shown(path, true);
    output.noClobber = settings.noClobber;
    int fd = -1;
    if (path == "-" || _device(path)) {
        // Most types rewrite their header at the end, which a pipe cannot take: the file is
        // made aside and copied to standard output or into the device once complete.
        std::string why;
        fd = _anonymousFile(&why);
        if (fd < 0)
            throw Failure(STATUS_OUTPUT, output.name + ": " + why);
        output.spool = fd;
        output.target = output.name;
        if (path != "-")
            output.device = path;
    } else {
        output.target = _resolve(path);
        size_t slash = output.target.rfind('/');
        std::string base =
            slash == std::string::npos ? output.target : output.target.substr(slash + 1);
        std::string folder = slash == std::string::npos ? "" : output.target.substr(0, slash + 1);
        std::string pattern = folder + "." + base + ".partial-XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back(0);
        fd = mkostemp(name.data(), O_CLOEXEC);
        if (fd < 0)
            throw Failure(STATUS_OUTPUT,
                          path + ": cannot create a file beside it: " + strerror(errno));
        output.temporary = name.data();
        trackTemporary(output.temporary);
        struct stat st;
        if (stat(output.target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            // A replaced file keeps its owner where we may give it, then its mode (a change
            // of owner clears the set-id bits).
            if (fchown(fd, st.st_uid, st.st_gid) != 0 && fchown(fd, (uid_t)-1, st.st_gid) != 0) {
            }
            fchmod(fd, st.st_mode & 07777);
        } else {
            // mkostemp makes the file private; a new output gets the modes a new file would.
            mode_t mask = umask(0);
            umask(mask);
            fchmod(fd, 0666 & ~mask);
        }
    }
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    output.file = sf_open_fd(fd, SFM_WRITE, &info, output.spool < 0 ? SF_TRUE : SF_FALSE);
    if (!output.file) {
        std::string why = sf_strerror(nullptr);
        close(fd);
        output.spool = -1;
        if (!output.temporary.empty())
            unlink(output.temporary.c_str());
        trackTemporary("");
        throw Failure(STATUS_OUTPUT, path + ": " + why);
    }
    // Samples beyond full scale clip instead of wrapping around where libsndfile converts.
    sf_command(output.file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    if ((format & SF_FORMAT_SUBMASK) == SF_FORMAT_VORBIS) {
        double quality = 0.6;
        sf_command(output.file, SFC_SET_VBR_ENCODING_QUALITY, &quality, sizeof quality);
    }
    output.channels = channels;
    output.bits = _integerBits(format);
    // Fewer bits than the source had: the rounding error is decorrelated from the signal.
    // Never into 32 bits, which hold more than the float samples carry.
    output.dither = settings.dither && output.bits > 0 && output.bits < 32 &&
                    output.bits < _sourceBits(sourceFormat);
    return output;
}

namespace {

/// One step of xorshift64*: the dither's noise, the same sequence for every file.
uint64_t _next(uint64_t* state) {
    uint64_t x = *state;
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    *state = x;
    return x * 0x2545F4914F6CDD1DULL;
}

} // namespace

long long writeFrames(Output* output, const float* interleaved, long long frames) {
    if (output->bits == 0)
        return sf_writef_float(output->file, interleaved, frames);
    // Converted here rather than by libsndfile, to count the clipped samples and to dither.
    const int bits = output->bits;
    const double scale = std::ldexp(1.0, bits - 1);
    const double high = scale - 1, low = -scale;
    const int shift = 32 - bits;
    size_t count = (size_t)frames * output->channels;
    output->buffer.resize(count);
    int* out = output->buffer.data();
    for (size_t i = 0; i < count; ++i) {
        double v = (double)interleaved[i] * scale;
        long q;
        // Rounded to even, high + 0.5 becomes high + 1 (high is odd) and low - 0.5 becomes
        // low: these bounds are exactly the values whose nearest step is out of range.
        if (v >= high + 0.5) {
            // 32 bits: 1.0 is the nearest float to full scale (a 32-bit source's largest
            // value reads as 1.0), only what lies beyond it was clipped.
            output->clipped += bits < 32 || v > scale;
            q = (long)high;
        } else if (v < low - 0.5) {
            output->clipped++;
            q = (long)low;
        } else if (std::isnan(v)) {
            q = 0;
        } else {
            if (output->dither) {
                // TPDF: the sum of two uniform values, a triangle of two steps' width.
                uint64_t r = _next(&output->noise);
                v +=
                    (double)(uint32_t)r / 4294967296.0 - (double)(uint32_t)(r >> 32) / 4294967296.0;
            }
            // Adding 1.5 * 2^52 leaves no fraction bits: the sum is v rounded to even, without
            // a call into the maths library per sample.
            const double shifter = 6755399441055744.0;
            q = (long)((v + shifter) - shifter);
            q = q > (long)high ? (long)high : q < (long)low ? (long)low : q;
        }
        out[i] = (int)q * (1 << shift);
    }
    return sf_writef_int(output->file, out, frames);
}

void commitOutput(Output* output) {
    const std::string& name = output->name;
    int closed = sf_close(output->file);
    output->file = nullptr;
    if (closed != 0) {
        discardOutput(output);
        throw Failure(STATUS_OUTPUT, name + ": " + sf_error_number(closed));
    }
    if (output->spool >= 0) {
        int to = output->device.empty() ? 1 : open(output->device.c_str(), O_WRONLY | O_CLOEXEC);
        bool copied = to >= 0 && lseek(output->spool, 0, SEEK_SET) == 0 && _copy(output->spool, to);
        std::string why = strerror(errno);
        if (to > 1 && close(to) != 0 && copied) {
            copied = false;
            why = strerror(errno);
        }
        discardOutput(output);
        if (!copied)
            throw Failure(STATUS_OUTPUT, name + ": " + why);
    } else {
        int renamed = 0;
        if (output->noClobber) {
            // A file that appeared while we worked is not replaced either.
            renamed = renameat2(AT_FDCWD, output->temporary.c_str(), AT_FDCWD,
                                output->target.c_str(), RENAME_NOREPLACE);
            if (renamed != 0 && (errno == EINVAL || errno == ENOSYS)) {
                renamed = link(output->temporary.c_str(), output->target.c_str());
                if (renamed == 0)
                    unlink(output->temporary.c_str());
            }
        } else {
            renamed = rename(output->temporary.c_str(), output->target.c_str());
        }
        if (renamed != 0) {
            int error = errno;
            discardOutput(output);
            if (error == EEXIST)
                throw Failure(STATUS_EXISTS, name + ": exists (--no-clobber)");
            throw Failure(STATUS_OUTPUT, name + ": " + strerror(error));
        }
        trackTemporary("");
        output->temporary.clear();
    }
    if (output->clipped > 0)
        fprintf(stderr,
                "quorvst-process: warning: %lld sample%s clipped at full scale in %s (%d-bit); "
                "lower the level or write --bits float\n",
                output->clipped, output->clipped == 1 ? "" : "s", name.c_str(), output->bits);
}

void discardOutput(Output* output) {
    if (output->file)
        sf_close(output->file);
    output->file = nullptr;
    if (output->spool >= 0)
        close(output->spool);
    output->spool = -1;
    if (!output->temporary.empty())
        unlink(output->temporary.c_str());
    trackTemporary("");
    output->temporary.clear();
}

} // namespace qp
