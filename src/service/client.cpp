// Protocol client: process start, whole reads and writes, answers with notifications in
// front of them, and the plain text form of the commands.
#include "service/client.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Turns one line of text into one request on a child process's standard input and turns the bytes
// that come back into text. quorvstRemoteStart forks the service and leaves two pipe ends and the
// pid in the QuorvstRemote, which the other remote calls share until quorvstRemoteFinish closes
// and reaps it. quorvstRemoteCommand looks the first word up in _commands, lets _request encode
// the arguments, writes the bytes, waits in quorvstRemoteAnswer and decodes with _readAnswer.
// Requests and answers carry no overall length, so both sides must agree on each command's shape,
// and each answer must be read to its end before the next request.
static uint32_t _code(const char* text) {
    return (uint32_t)(uint8_t)text[0] | (uint32_t)(uint8_t)text[1] << 8 |
           (uint32_t)(uint8_t)text[2] << 16 | (uint32_t)(uint8_t)text[3] << 24;
}

/// Longest string answer the client accepts; the service sends at most 255 bytes.
static const int32_t _MaxAnswerText = 1 << 16;
/// Longest vector answer the client accepts.
static const int32_t _MaxAnswerValues = 1 << 24;

// Returning 1 means the fork worked, not that the program ran: if execv fails, the child exits
// with 127, which quorvstRemoteFinish later reports.
int quorvstRemoteStart(QuorvstRemote* remote, const std::vector<std::string>& argv,
                       const std::vector<std::string>& env) {
    if (argv.empty())
        return 0;
    int in[2], out[2];
    // Close-on-exec keeps the service from inheriting the client's ends. If it held the write end
    // of its own input, it would never see end of file when the client closes. The dup2 copies at
    // 0 and 1 do not carry the flag and survive execv.
    if (pipe2(in, O_CLOEXEC))
        return 0;
    if (pipe2(out, O_CLOEXEC)) {
        close(in[0]);
        close(in[1]);
        return 0;
    }
    // A service that ends early must fail the next write, not end the client.
    signal(SIGPIPE, SIG_IGN);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        // putenv keeps the pointer it is given, so each entry needs its own copy. This runs in the
        // child, so the client's environment stays as it was.
        for (const std::string& entry : env)
            putenv(strdup(entry.c_str()));
        // An ignored signal stays ignored across execv, so the default is restored for the
        // service.
        signal(SIGPIPE, SIG_DFL);
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        // _exit skips exit handlers and stdio flushing, which would otherwise act on the child's
        // copy of the client's state.
        _exit(127);
    }
    // The client must drop the service's ends: while it held the write end of the output pipe
    // itself, a read would never report end of file after the service ends.
    close(in[0]);
    close(out[1]);
    if (pid < 0) {
        close(in[1]);
        close(out[0]);
        return 0;
    }
    remote->pid = pid;
    remote->toService = in[1];
    remote->fromService = out[0];
    remote->notifications = 0;
    return 1;
}

// A pipe may take fewer bytes than offered, so the loop advances by what was written. On failure,
// part of the data may already have been sent.
int quorvstRemoteWrite(QuorvstRemote* remote, const void* data, size_t size) {
    const char* at = (const char*)data;
    while (size > 0) {
        ssize_t done = write(remote->toService, at, size);
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0)
            return 0;
        at += done;
        size -= (size_t)done;
    }
    return 1;
}

int quorvstRemoteRead(QuorvstRemote* remote, void* data, size_t size) {
    char* at = (char*)data;
    while (size > 0) {
        ssize_t done = read(remote->fromService, at, size);
        if (done < 0 && errno == EINTR)
            continue;
        // A result of 0 is end of file; reaching it before size bytes have arrived counts as
        // failure, even if data is partly filled.
        if (done <= 0)
            return 0;
        at += done;
        size -= (size_t)done;
    }
    return 1;
}

int quorvstRemoteAnswer(QuorvstRemote* remote, uint32_t* code) {
    for (;;) {
        if (!quorvstRemoteRead(remote, code, 4))
            return 0;
        if (*code != _code("CDAT"))
            return 1;
        // The three values follow every notification and are read even without an observer; left
        // in the pipe, they would be taken for the next answer code.
        int32_t values[3];
        if (!quorvstRemoteRead(remote, values, sizeof values))
            return 0;
        remote->notifications++;
        // The observer runs while an answer is still due, so it must not send a command on the
        // same remote: that command would read the outer one's answer.
        if (remote->onNotify)
            remote->onNotify(remote->notifyData, values[0], values[1], values[2]);
    }
}

int quorvstRemoteFinish(QuorvstRemote* remote) {
    if (remote->pid < 0)
        return -1;
    // Closing comes before waiting: end of file on its input is what tells the service to stop,
    // and waiting first could block both processes.
    close(remote->toService);
    close(remote->fromService);
    remote->toService = remote->fromService = -1;
    int status = 0;
    while (waitpid(remote->pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Clearing the pid makes a second call return -1 instead of closing or waiting again.
    remote->pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<float> quorvstRemoteTestBlock(int channels, int frames) {
    std::vector<float> block((size_t)channels * (size_t)frames);
    // A period is 64 frames and each channel is a quarter period ahead of the one before. With two
    // channels, frame 0 holds 0 and 0.5, and frame 16, at indexes 32 and 33, holds 0.5 and about
    // 0.
    for (int k = 0; k < frames; ++k)
        for (int c = 0; c < channels; ++c)
            block[(size_t)k * channels + c] =
                0.5f * (float)sin(2.0 * M_PI * (k / 64.0) + c * (M_PI / 2));
    return block;
}

/// One command of the text form: its name, code, arguments and answer values.
/// Arguments: i int32, f float32, u uint64, s the rest of the line as a string,
/// v the rest as a float vector, a "channels frames" and a generated block.
/// Answers: i int32, f float32, s string, v float vector, b audio block.
struct _RemoteCommand {
    const char* name;
    // Exactly four characters, padded with blanks where the name is shorter, because _request
    // copies four bytes.
    const char* code;
    // The letters s, v and a take the rest of the line and end the encoding, so they can only
    // stand last.
    const char* arguments;
    const char* answer;
};

static const _RemoteCommand _commands[] = {
    {"chck", "chck", "", ""},   {"npar", "npar", "", "i"},  {"dlay", "dlay", "", "i"},
    {"get", "get ", "i", "f"},  {"gets", "gets", "", "v"},  {"set", "set ", "if", ""},
    {"sets", "sets", "v", ""},  {"dspl", "dspl", "i", "s"}, {"dspv", "dspv", "if", "s"},
    {"ssp", "ssp ", "is", ""},  {"nprg", "nprg", "", "i"},  {"sprg", "sprg", "i", ""},
    {"gprg", "gprg", "", "i"},  {"prgn", "prgn", "", "s"},  {"canE", "canE", "", ""},
    {"edtS", "edtS", "", "ii"}, {"edtO", "edtO", "u", ""},  {"edtI", "edtI", "", ""},
    {"edtC", "edtC", "", ""},   {"byps", "byps", "i", ""},  {"ateg", "ateg", "ii", ""},
    {"dteg", "dteg", "", ""},   {"steg", "steg", "", ""},   {"speg", "speg", "", ""},
    {"aud", "aud ", "a", "b"},  {"exit", "exit", "", ""},
};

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
    // The whole word must be consumed: "0.5" passes, while "0.5x" stops at the x and is refused.
    return *end == 0;
}

// Builds the request bytes of a text command; 0 with a reason when the text is not one.
static int _request(const _RemoteCommand& command, const std::string& text, size_t at,
                    std::string* bytes, std::string* why) {
    bytes->append(command.code, 4);
    for (const char* kind = command.arguments; *kind; ++kind) {
        double value = 0;
        if (*kind == 's') {
            // Only leading blanks are dropped: "ssp 3 a b" sends length 3 and the text "a b". With
            // nothing left, length 0 is sent.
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
            // The count goes in front of the values but is known only after parsing. "sets 0.1
            // 0.2" becomes the code, count 2 and 8 bytes of floats, 16 bytes in all.
            int32_t count = (int32_t)values.size();
            _append(bytes, &count, 4);
            _append(bytes, values.data(), values.size() * 4);
            return 1;
        }
        if (*kind == 'a') {
            double channels = 0, frames = 0;
            // The product is tested as a double, before the int32 multiplication below: 70000 by
            // 70000 gives 4.9e9 and is refused here, where int32 would overflow.
            if (!_number(_word(text, &at), &channels) || !_number(_word(text, &at), &frames) ||
                channels < 1 || frames < 0 || channels > INT32_MAX || frames > INT32_MAX ||
                channels * frames > (1 << 24)) {
                *why = "expected: aud CHANNELS FRAMES";
                return 0;
            }
            // "aud 2 512" sends 2, 512 and the count 1024, then 4096 bytes of samples.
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
            *why = std::string("missing or bad argument for ") + command.name;
            return 0;
        }
        if (*kind == 'i') {
            // Converting a value outside int32 would be undefined; such a text is no command.
            if (!(value >= INT32_MIN && value <= INT32_MAX)) {
                *why = std::string("argument out of range for ") + command.name;
                return 0;
            }
            // The range test above is written negated so that NaN, which fails both comparisons,
            // is refused too. A fraction is cut off: 2.7 is sent as 2.
            int32_t v = (int32_t)value;
            _append(bytes, &v, 4);
        } else if (*kind == 'f') {
            float v = (float)value;
            _append(bytes, &v, 4);
        } else {
            // The word is parsed again as an integer because a double cannot hold every value
            // above 2^53. Base 0 also accepts hexadecimal with 0x.
            uint64_t v = strtoull(word.c_str(), nullptr, 0);
            _append(bytes, &v, 8);
        }
    }
    if (!_word(text, &at).empty()) {
        *why = std::string("too many arguments for ") + command.name;
        return 0;
    }
    return 1;
}

static int _readVector(QuorvstRemote* remote, std::vector<float>* values) {
    int32_t count;
    // The count is checked before the resize, so a broken answer cannot demand more than 2^24
    // floats, 64 MiB.
    if (!quorvstRemoteRead(remote, &count, 4) || count < 0 || count > _MaxAnswerValues)
        return 0;
    values->resize((size_t)count);
    return quorvstRemoteRead(remote, values->data(), (size_t)count * 4);
}

static std::string _format(const char* format, double value) {
    char text[64];
    snprintf(text, sizeof text, format, value);
    return text;
}

// Reads the values of an "OK  " answer and describes them after "OK".
static int _readAnswer(QuorvstRemote* remote, const char* kinds, std::string* answer,
                       std::vector<float>* values) {
    *answer = "OK";
    // Values are read in the order of the letters. A failure part way leaves a partial description
    // in *answer, which quorvstRemoteCommand replaces with "broken answer".
    for (const char* kind = kinds; *kind; ++kind) {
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
            // Letters v and b arrive alike, as a count and floats; only the description differs.
            std::vector<float> got;
            if (!_readVector(remote, &got))
                return 0;
            if (*kind == 'v') {
                for (float v : got)
                    *answer += " " + _format("%g", v);
            } else {
                // A block is summarized rather than listed: samples 0.5 and -1 give peak 1 and rms
                // sqrt(1.25 / 2), shown as 0.7906. An empty block gives 0 instead of dividing by
                // zero.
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

int quorvstRemoteCommand(QuorvstRemote* remote, const std::string& text, std::string* answer,
                         std::vector<float>* values) {
    size_t at = 0;
    std::string name = _word(text, &at);
    const _RemoteCommand* command = nullptr;
    for (const _RemoteCommand& c : _commands)
        if (name == c.name)
            command = &c;
    if (!command) {
        *answer = "unknown command: " + name;
        return -1;
    }
    std::string bytes;
    // Encoding finishes before anything is written, so a bad argument leaves the pipe untouched.
    // The reason goes straight into *answer.
    if (!_request(*command, text, at, &bytes, answer))
        return -1;
    if (!quorvstRemoteWrite(remote, bytes.data(), bytes.size())) {
        *answer = "the service is gone";
        return -2;
    }
    uint32_t code;
    if (!quorvstRemoteAnswer(remote, &code)) {
        *answer = "the service is gone";
        return -2;
    }
    // "FAIL" carries no values, so the stream is already at the next answer.
    if (code == _code("FAIL")) {
        *answer = "FAIL";
        return 0;
    }
    // The values are read only once the code is "OK  ", padded to four bytes. After a broken
    // answer unread bytes may remain, so the next command could take them for its own answer.
    if (code != _code("OK  ") || !_readAnswer(remote, command->answer, answer, values)) {
        *answer = "broken answer";
        return -2;
    }
    return 1;
}
