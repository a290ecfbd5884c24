// Protocol client: process start, whole reads and writes, answers with notifications in
// front of them, and the plain text form of the commands.
#include "client/client.h"

#include "service/protocol.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

/// Longest string answer the client accepts: the service's texts end before its capacity.
static const int32_t _MaxAnswerText = QUORVST_SERVICE_TEXT_CAPACITY - 1;
/// Longest vector answer the client accepts: an audio block, the larger of the two vectors.
static const int32_t _MaxAnswerValues = QUORVST_SERVICE_MAX_SAMPLES;
static_assert(QUORVST_SERVICE_MAX_SAMPLES >= QUORVST_SERVICE_MAX_PARAMETERS, "vector bound");

std::vector<std::string> quorvstStarterOption() {
    return {"--parent-pid", std::to_string(getpid())};
}

int quorvstRemoteStart(QuorvstRemote* remote, const std::vector<std::string>& argv,
                       const std::vector<std::string>& env, int starter) {
    // A service whose starter is gone before its first instruction would otherwise take the
    // process that adopted it for its parent and serve on.
    std::vector<std::string> command = argv;
    auto serve = std::find(command.begin(), command.end(), "--fxinstance");
    if (serve != command.end() && starter) {
        std::vector<std::string> option = quorvstStarterOption();
        command.insert(serve, option.begin(), option.end());
    }
    QuorvstChild child;
    if (!quorvstSpawn(&child, command, env, QUORVST_PIPE_INPUT | QUORVST_PIPE_OUTPUT))
        return 0;
    remote->pid = child.pid;
    remote->toService = child.input;
    remote->fromService = child.output;
    remote->notifications = 0;
    return 1;
}

// Moves all size bytes with read or write, continuing short and interrupted transfers. With
// a time-out, each transfer first waits for the pipe (events) and moves at most PIPE_BUF
// bytes, which a pipe that polled ready takes or gives without blocking.
static int _whole(ssize_t (*transfer)(int, void*, size_t), int fd, char* at, size_t size,
                  short events, int timeoutMs) {
    while (size > 0) {
        size_t step = size;
        if (timeoutMs > 0) {
            struct pollfd ready = {fd, events, 0};
            int got = poll(&ready, 1, timeoutMs);
            if (got < 0 && errno == EINTR)
                continue;
            if (got == 0)
                errno = ETIMEDOUT;
            if (got <= 0)
                return 0;
            step = size < PIPE_BUF ? size : PIPE_BUF;
        }
        ssize_t done = transfer(fd, at, step);
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0)
            return 0;
        at += done;
        size -= (size_t)done;
    }
    return 1;
}

static ssize_t _write(int fd, void* data, size_t size) {
    return write(fd, data, size);
}

int quorvstRemoteWrite(QuorvstRemote* remote, const void* data, size_t size) {
    // A thread's own mask: the caller's process keeps whatever SIGPIPE disposition it has.
    sigset_t pipe, previous;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &previous);
    int done = _whole(_write, remote->toService, (char*)data, size, POLLOUT, remote->timeoutMs);
    if (!done && errno == EPIPE && !sigismember(&previous, SIGPIPE)) {
        // The signal is pending on this thread; take it before the mask opens again.
        int saved = errno;
        struct timespec now = {0, 0};
        while (sigtimedwait(&pipe, nullptr, &now) < 0 && errno == EINTR) {
        }
        errno = saved;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return done;
}

int quorvstRemoteRead(QuorvstRemote* remote, void* data, size_t size) {
    return _whole(read, remote->fromService, (char*)data, size, POLLIN, remote->timeoutMs);
}

int quorvstRemoteAnswer(QuorvstRemote* remote, uint32_t* code) {
    for (;;) {
        if (!quorvstRemoteRead(remote, code, 4))
            return 0;
        if (*code != QUORVST_CDAT)
            return 1;
        int32_t values[3];
        if (!quorvstRemoteRead(remote, values, sizeof values))
            return 0;
        remote->notifications++;
        if (remote->onNotify)
            remote->onNotify(remote->notifyData, values[0], values[1], values[2]);
    }
}

int quorvstRemoteFinish(QuorvstRemote* remote) {
    if (remote->pid < 0)
        return -1;
    close(remote->toService);
    close(remote->fromService);
    remote->toService = remote->fromService = -1;
    int status = 0;
    while (waitpid(remote->pid, &status, 0) < 0 && errno == EINTR) {
    }
    remote->pid = -1;
    remote->waitStatus = status;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<float> quorvstRemoteTestBlock(int channels, int frames) {
    std::vector<float> block((size_t)channels * (size_t)frames);
    for (int k = 0; k < frames; ++k)
        for (int c = 0; c < channels; ++c)
            block[(size_t)k * channels + c] =
                0.5f * (float)sin(2.0 * M_PI * (k / 64.0) + c * (M_PI / 2));
    return block;
}

// The text form names a command by its code without trailing blanks ("get" for "get ").
// Its arguments follow the request shape: numbers for i, f and u, the rest of the line as
// the string of s or as the values of v, and "channels frames" for a, whose block is a
// generated test block. An audio block's answer is described by its size, peak and rms.
static std::string _name(const QuorvstCommand& command) {
    std::string name(command.name, 4);
    return name.erase(name.find_last_not_of(' ') + 1);
}

static const QuorvstCommand* _command(const std::string& name) {
    for (int i = 0; i < QUORVST_ROW_COUNT; ++i)
        if (name == _name(quorvstRow(i)))
            return &quorvstRow(i);
    return nullptr;
}

static void _append(std::string* bytes, const void* data, size_t size) {
    bytes->append((const char*)data, size);
}

// Splits off the next blank-separated word of text at *at.
static std::string _word(const std::string& text, size_t* at) {
    size_t start = text.find_first_not_of(" \t", *at);
    if (start == std::string::npos) {
        *at = text.size();
        return "";
    }
    size_t end = text.find_first_of(" \t", start);
    if (end == std::string::npos)
        end = text.size();
    *at = end;
    return text.substr(start, end - start);
}

static int _number(const std::string& word, double* value) {
    if (word.empty())
        return 0;
    char* end = nullptr;
    *value = strtod(word.c_str(), &end);
    return *end == 0;
}

// An event word "OFFSET:HEX" ("0:903c64", "12:f07e7ff7") as its wire bytes.
static int _event(const std::string& word, std::string* bytes) {
    size_t colon = word.find(':');
    double offset = 0;
    if (colon == std::string::npos || !_number(word.substr(0, colon), &offset) ||
        !(offset >= INT32_MIN && offset <= INT32_MAX))
        return 0;
    std::string hex = word.substr(colon + 1), message;
    if (hex.empty() || hex.size() % 2 != 0 ||
        hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return 0;
    for (size_t i = 0; i < hex.size(); i += 2)
        message += (char)strtol(hex.substr(i, 2).c_str(), nullptr, 16);
    int32_t head[2] = {(int32_t)offset, (int32_t)message.size()};
    _append(bytes, head, sizeof head);
    bytes->append(message);
    return 1;
}

static int _readFile(const std::string& path, std::string* bytes) {
    FILE* file = fopen(path.c_str(), "rb");
    if (!file)
        return 0;
    char chunk[65536];
    size_t got;
    bytes->clear();
    while ((got = fread(chunk, 1, sizeof chunk, file)) > 0)
        bytes->append(chunk, got);
    int failed = ferror(file);
    fclose(file);
    return !failed;
}

// Builds the request bytes of a text command; 0 with a reason when the text is not one.
static int _request(const QuorvstCommand& command, const std::string& text, size_t at,
                    std::string* bytes, std::string* why) {
    _append(bytes, &command.code, 4);
    for (const char* kind = command.request; *kind; ++kind) {
        double value = 0;
        if (*kind == 'e') {
            // "CHANNELS FRAMES EVENT...": the block's size comes first in the text, the
            // events first on the wire; the block is a generated test block.
            double channels = 0, frames = 0;
            if (!_number(_word(text, &at), &channels) || !_number(_word(text, &at), &frames) ||
                channels < 1 || frames < 0 || channels > INT32_MAX || frames > INT32_MAX ||
                channels * frames > QUORVST_SERVICE_MAX_SAMPLES) {
                *why = "expected: " + _name(command) + " CHANNELS FRAMES [OFFSET:HEX...]";
                return 0;
            }
            std::string events;
            int32_t count = 0;
            for (std::string word = _word(text, &at); !word.empty(); word = _word(text, &at)) {
                if (!_event(word, &events)) {
                    *why = "not an event (OFFSET:HEX): " + word;
                    return 0;
                }
                ++count;
            }
            int32_t c = (int32_t)channels, f = (int32_t)frames, samples = c * f;
            std::vector<float> block = quorvstRemoteTestBlock(c, f);
            _append(bytes, &count, 4);
            bytes->append(events);
            _append(bytes, &c, 4);
            _append(bytes, &f, 4);
            _append(bytes, &samples, 4);
            _append(bytes, block.data(), block.size() * 4);
            return 1;
        }
        if (*kind == 'k') {
            // "BLOCKS CHANNELS FRAMES EVENT...": one generated test signal cut into BLOCKS
            // blocks; an event's offset counts from the first block's start and lands in the
            // block holding that frame.
            double blocks = 0, channels = 0, frames = 0;
            if (!_number(_word(text, &at), &blocks) || !_number(_word(text, &at), &channels) ||
                !_number(_word(text, &at), &frames) || blocks < 1 ||
                blocks > QUORVST_SERVICE_MAX_BLOCK_RUN || channels < 1 || frames < 0 ||
                channels > INT32_MAX || frames > INT32_MAX ||
                blocks * channels * frames > QUORVST_SERVICE_MAX_SAMPLES) {
                *why = "expected: " + _name(command) + " BLOCKS CHANNELS FRAMES [OFFSET:HEX...]";
                return 0;
            }
            const int32_t k = (int32_t)blocks, c = (int32_t)channels, f = (int32_t)frames;
            std::vector<std::string> events((size_t)k);
            std::vector<int32_t> counts((size_t)k, 0);
            for (std::string word = _word(text, &at); !word.empty(); word = _word(text, &at)) {
                std::string one;
                if (!_event(word, &one)) {
                    *why = "not an event (OFFSET:HEX): " + word;
                    return 0;
                }
                int32_t offset;
                memcpy(&offset, one.data(), 4);
                int32_t in = offset > 0 && f > 0 ? std::min(offset / f, k - 1) : 0;
                offset -= in * f;
                memcpy(&one[0], &offset, 4);
                events[(size_t)in] += one;
                counts[(size_t)in]++;
            }
            std::vector<float> signal = quorvstRemoteTestBlock(c, k * f);
            const int32_t samples = c * f;
            _append(bytes, &k, 4);
            for (int32_t i = 0; i < k; ++i) {
                _append(bytes, &counts[(size_t)i], 4);
                bytes->append(events[(size_t)i]);
                _append(bytes, &c, 4);
                _append(bytes, &f, 4);
                _append(bytes, &samples, 4);
                _append(bytes, signal.data() + (size_t)i * samples, (size_t)samples * 4);
            }
            return 1;
        }
        if (*kind == 'b') {
            // The bytes of the file the rest of the line names.
            size_t start = text.find_first_not_of(" \t", at);
            std::string path = start == std::string::npos ? "" : text.substr(start), content;
            if (path.empty() || !_readFile(path, &content)) {
                *why = "cannot read the file: " + path;
                return 0;
            }
            int32_t length = (int32_t)content.size();
            _append(bytes, &length, 4);
            bytes->append(content);
            return 1;
        }
        if (*kind == 's') {
            size_t start = text.find_first_not_of(" \t", at);
            std::string rest = start == std::string::npos ? "" : text.substr(start);
            int32_t length = (int32_t)rest.size();
            _append(bytes, &length, 4);
            bytes->append(rest);
            return 1;
        }
        if (*kind == 'v') {
            std::vector<float> values;
            for (std::string word = _word(text, &at); !word.empty(); word = _word(text, &at)) {
                if (!_number(word, &value)) {
                    *why = "not a number: " + word;
                    return 0;
                }
                values.push_back((float)value);
            }
            int32_t count = (int32_t)values.size();
            _append(bytes, &count, 4);
            _append(bytes, values.data(), values.size() * 4);
            return 1;
        }
        if (*kind == 'a') {
            double channels = 0, frames = 0;
            if (!_number(_word(text, &at), &channels) || !_number(_word(text, &at), &frames) ||
                channels < 1 || frames < 0 || channels > INT32_MAX || frames > INT32_MAX ||
                channels * frames > QUORVST_SERVICE_MAX_SAMPLES) {
                *why = "expected: aud CHANNELS FRAMES";
                return 0;
            }
            int32_t c = (int32_t)channels, f = (int32_t)frames, count = c * f;
            std::vector<float> block = quorvstRemoteTestBlock(c, f);
            _append(bytes, &c, 4);
            _append(bytes, &f, 4);
            _append(bytes, &count, 4);
            _append(bytes, block.data(), block.size() * 4);
            return 1;
        }
        std::string word = _word(text, &at);
        if (!_number(word, &value)) {
            *why = "missing or bad argument for " + _name(command);
            return 0;
        }
        if (*kind == 'i') {
            // Converting a value outside int32 would be undefined; such a text is no command.
            if (!(value >= INT32_MIN && value <= INT32_MAX)) {
                *why = "argument out of range for " + _name(command);
                return 0;
            }
            int32_t v = (int32_t)value;
            _append(bytes, &v, 4);
        } else if (*kind == 'f') {
            float v = (float)value;
            _append(bytes, &v, 4);
        } else {
            uint64_t v = strtoull(word.c_str(), nullptr, 0);
            _append(bytes, &v, 8);
        }
    }
    // A command answering bytes takes one more word: the file they are saved to.
    std::string extra = _word(text, &at);
    if (strchr(command.answer, 'b') && !extra.empty())
        extra = _word(text, &at);
    if (!extra.empty()) {
        *why = "too many arguments for " + _name(command);
        return 0;
    }
    return 1;
}

// The file a bytes answer is saved to: the word after the request's values, or "".
static std::string _saveTo(const QuorvstCommand& command, const std::string& text) {
    size_t at = 0;
    _word(text, &at);
    for (size_t k = strlen(command.request); k > 0; --k)
        _word(text, &at);
    return _word(text, &at);
}

static int _readVector(QuorvstRemote* remote, std::vector<float>* values) {
    int32_t count;
    if (!quorvstRemoteRead(remote, &count, 4) || count < 0 || count > _MaxAnswerValues)
        return 0;
    values->resize((size_t)count);
    return quorvstRemoteRead(remote, values->data(), (size_t)count * 4);
}

static int _readBytes(QuorvstRemote* remote, std::string* bytes) {
    int32_t size;
    if (!quorvstRemoteRead(remote, &size, 4) || size < 0 || size > QUORVST_SERVICE_MAX_CHUNK)
        return 0;
    bytes->assign((size_t)size, '\0');
    return size == 0 || quorvstRemoteRead(remote, &(*bytes)[0], (size_t)size);
}

static std::string _format(const char* format, double value) {
    char text[64];
    snprintf(text, sizeof text, format, value);
    return text;
}

// Reads the values of an "OK  " answer and describes them after "OK".
static int _readAnswer(QuorvstRemote* remote, const QuorvstCommand& command, std::string* answer,
                       std::vector<float>* values, std::string* bytes) {
    const char* kinds = command.answer;
    *answer = "OK";
    for (const char* kind = kinds; *kind; ++kind) {
        if (*kind == 'b') {
            std::string got;
            if (!_readBytes(remote, &got))
                return 0;
            uint32_t sum = 2166136261u;
            for (unsigned char c : got)
                sum = (sum ^ c) * 16777619u;
            char text[64];
            snprintf(text, sizeof text, " %zu bytes, fnv1a %08x", got.size(), sum);
            *answer += text;
            if (bytes)
                *bytes = got;
            continue;
        }
        if (*kind == 'i') {
            int32_t v;
            if (!quorvstRemoteRead(remote, &v, 4))
                return 0;
            *answer += " " + std::to_string(v);
        } else if (*kind == 'f') {
            float v;
            if (!quorvstRemoteRead(remote, &v, 4))
                return 0;
            *answer += " " + _format("%g", v);
        } else if (*kind == 's') {
            int32_t length;
            if (!quorvstRemoteRead(remote, &length, 4) || length < 0 || length > _MaxAnswerText)
                return 0;
            std::string text((size_t)length, '\0');
            if (!quorvstRemoteRead(remote, &text[0], (size_t)length))
                return 0;
            *answer += " \"" + text + "\"";
        } else {
            std::vector<float> got;
            if (!_readVector(remote, &got))
                return 0;
            if (!strchr(command.request, 'a') && !strchr(command.request, 'k')) {
                for (float v : got)
                    *answer += " " + _format("%g", v);
            } else {
                double peak = 0, sum = 0;
                for (float v : got) {
                    peak = fabs(v) > peak ? fabs(v) : peak;
                    sum += (double)v * v;
                }
                double rms = got.empty() ? 0 : sqrt(sum / (double)got.size());
                *answer += " " + std::to_string(got.size()) + " samples, peak " +
                           _format("%.4g", peak) + ", rms " + _format("%.4g", rms);
            }
            if (values)
                *values = got;
        }
    }
    return 1;
}

int quorvstRemoteRequest(const std::string& text, std::string* bytes, std::string* why) {
    size_t at = 0;
    std::string name = _word(text, &at);
    const QuorvstCommand* command = _command(name);
    if (!command) {
        *why = "unknown command: " + name;
        return 0;
    }
    bytes->clear();
    return _request(*command, text, at, bytes, why);
}

int quorvstRemoteCommand(QuorvstRemote* remote, const std::string& text, std::string* answer,
                         std::vector<float>* values, std::string* bytes) {
    size_t at = 0;
    std::string name = _word(text, &at);
    const QuorvstCommand* command = _command(name);
    if (!command) {
        *answer = "unknown command: " + name;
        return -1;
    }
    std::string request;
    if (!_request(*command, text, at, &request, answer))
        return -1;
    // The whole request in one write: the service reads it in one go.
    if (!quorvstRemoteWrite(remote, request.data(), request.size())) {
        *answer = "the service is gone";
        return -2;
    }
    uint32_t code;
    if (!quorvstRemoteAnswer(remote, &code)) {
        *answer = "the service is gone";
        return -2;
    }
    if (code == QUORVST_FAIL) {
        *answer = "FAIL";
        return 0;
    }
    std::string got;
    if (code != QUORVST_OK || !_readAnswer(remote, *command, answer, values, &got)) {
        *answer = "broken answer";
        return -2;
    }
    if (bytes)
        *bytes = got;
    std::string path = strchr(command->answer, 'b') ? _saveTo(*command, text) : "";
    if (!path.empty()) {
        FILE* file = fopen(path.c_str(), "wb");
        int saved = file && fwrite(got.data(), 1, got.size(), file) == got.size();
        if (file && fclose(file) != 0)
            saved = 0;
        *answer += saved ? ", saved to " + path : ", cannot write " + path;
    }
    return 1;
}
