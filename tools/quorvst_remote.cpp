// quorvst-remote: starts the serve action on a plug-in, performs the commands given as
// arguments (or read line by line from standard input), prints each answer as text and
// every "CDAT" notification it meets, and ends with the service's exit status.
#include "client/client.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

// The real path of a file, or "" when it does not exist.
static std::string _realPath(const char* path) {
    char resolved[PATH_MAX];
    return realpath(path, resolved) ? resolved : "";
}

// Where a shell finds a program: a name with a slash as it is, else the first executable
// file of that name in a folder of PATH; "" and errno set (ENOENT, EACCES) when none.
static std::string _lookUp(const std::string& name) {
    if (name.find('/') != std::string::npos) {
        if (access(name.c_str(), X_OK) == 0)
            return name;
        return "";
    }
    const char* path = getenv("PATH");
    std::string dirs = path ? path : "/bin:/usr/bin";
    int denied = 0;
    for (size_t start = 0; start <= dirs.size();) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        std::string candidate = (end > start ? dirs.substr(start, end - start) : ".") + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
        denied |= errno == EACCES;
        start = end + 1;
    }
    errno = denied ? EACCES : ENOENT;
    return "";
}

// A program that cannot be started ends the tool before any command is sent, with the
// status a shell gives: 127 when it is not found, 126 when it is found but cannot run.
static int _cannotStart(const std::string& program, int error) {
    fprintf(stderr, "quorvst-remote: cannot start %s: %s\n", program.c_str(), strerror(error));
    return error == ENOENT ? 127 : 126;
}

// The service program started when -p is not given. Run from where it was built, the tool
// keeps the build tree's program; installed, it takes its sibling, then the first on PATH;
// "" when there is none.
static std::string _defaultProgram() {
    std::string self = _realPath("/proc/self/exe");
    if (!self.empty() && self == _realPath(QUORVST_REMOTE_BUILD_PATH))
        return QUORVST_PROGRAM_PATH;
    const std::string name = QUORVST_PROGRAM_NAME;
    if (!self.empty()) {
        std::string sibling = self.substr(0, self.rfind('/') + 1) + name;
        if (access(sibling.c_str(), X_OK) == 0)
            return sibling;
    }
    return _lookUp(name);
}

static void _usage(FILE* stream, const std::string& program) {
    fprintf(stream,
            "usage: quorvst-remote [-p PROGRAM] [-e EMULATOR] [-T MASK] [-I ID] PLUGIN "
            "[COMMAND...]\n"
            "       quorvst-remote -h|--help\n"
            "  Starts PROGRAM --fxinstance PLUGIN (default %s%s%s) and sends each COMMAND,\n"
            "  one argument each, or one per line from standard input when none is given:\n"
            "    chck npar dlay gets nprg gprg prgn canE edtS edtI edtC dteg steg speg exit\n"
            "    get I | set I V | sets V... | dspl I | dspv I V | ssp I TEXT | sprg I\n"
            "    byps 0|1 | edtO HANDLE | ateg BLOCKSIZE RATE | aud CHANNELS FRAMES\n"
            "  extensions:\n"
            "    audm CHANNELS FRAMES [OFFSET:HEX...] | gchk 0|1 [FILE] | schk 0|1 FILE\n"
            "    pinf I | trns BPM NUMERATOR DENOMINATOR 0|1\n"
            "    audb BLOCKS CHANNELS FRAMES [OFFSET:HEX...]\n"
            "  \"aud\", \"audm\" and \"audb\" send a generated sine and print its size, peak\n"
            "  and rms; \"audm\" adds MIDI events (\"100:903c7f\": a note-on at frame 100),\n"
            "  \"audb\" cuts the sine into BLOCKS blocks, its event offsets counting from the\n"
            "  first.\n"
            "  Exits with the service's exit status, 128+N when signal N ended the service,\n"
            "  127 when PROGRAM or EMULATOR is not found, 126 when it is found but cannot be\n"
            "  started (nothing is sent then), 2 for wrong arguments.\n",
            QUORVST_REMOTE_EMULATOR, QUORVST_REMOTE_EMULATOR[0] ? " " : "",
            program.empty() ? QUORVST_PROGRAM_NAME " (not found)" : program.c_str());
}

static void _notify(void*, int32_t type, int32_t width, int32_t height) {
    printf("CDAT type=%d width=%d height=%d\n", type, width, height);
}

// Performs one text command; 0 once the service is gone.
static int _perform(QuorvstRemote* remote, const std::string& text) {
    std::string answer;
    int result = quorvstRemoteCommand(remote, text, &answer);
    printf("%s -> %s\n", text.c_str(), answer.c_str());
    fflush(stdout);
    return result != -2;
}

int main(int argc, char** argv) {
    // A service that ended must fail our write, not end this program (also its own output
    // into a closed pipe).
    signal(SIGPIPE, SIG_IGN);
    const std::string fallback = _defaultProgram();
    std::string program = fallback;
    std::string emulator = QUORVST_REMOTE_EMULATOR;
    std::vector<std::string> options;
    int i = 1;
    for (; i < argc && argv[i][0] == '-' && argv[i][1]; ++i) {
        std::string option = argv[i];
        if (option == "-h" || option == "--help") {
            _usage(stdout, fallback);
            return 0;
        }
        if (i + 1 >= argc) {
            _usage(stderr, fallback);
            return 2;
        }
        if (option == "-p") {
            program = argv[++i];
        } else if (option == "-e") {
            emulator = argv[++i];
        } else if (option == "-T" || option == "-I") {
            options.push_back(option);
            options.push_back(argv[++i]);
        } else {
            _usage(stderr, fallback);
            return 2;
        }
    }
    if (i >= argc) {
        _usage(stderr, fallback);
        return 2;
    }
    if (program.empty()) {
        fprintf(stderr, "quorvst-remote: no %s beside quorvst-remote or on PATH; give -p PROGRAM\n",
                QUORVST_PROGRAM_NAME);
        return 2;
    }
    std::vector<std::string> command;
    if (!emulator.empty()) {
        // The emulator takes the program's path as it is: look it up here, as for the
        // emulator itself.
        command.push_back(emulator);
        std::string found = _lookUp(program);
        if (found.empty())
            return _cannotStart(program, errno);
        program = found;
    }
    command.push_back(program);
    command.insert(command.end(), options.begin(), options.end());
    command.push_back("--fxinstance");
    command.push_back(argv[i++]);

    QuorvstRemote remote;
    remote.onNotify = _notify;
    if (!quorvstRemoteStart(&remote, command))
        return _cannotStart(command[0], errno);
    int alive = 1;
    if (i < argc) {
        for (; alive && i < argc; ++i)
            alive = _perform(&remote, argv[i]);
    } else {
        std::string line;
        while (alive && std::getline(std::cin, line))
            if (!line.empty() && line[0] != '#')
                alive = _perform(&remote, line);
    }
    int status = quorvstRemoteFinish(&remote);
    if (WIFSIGNALED(remote.waitStatus)) {
        int signal = WTERMSIG(remote.waitStatus);
        fprintf(stderr, "quorvst-remote: the service was killed by signal %d (%s)\n", signal,
                strsignal(signal));
        return 128 + signal;
    }
    fprintf(stderr, "quorvst-remote: service exit status %d\n", status);
    return status < 0 ? 2 : status;
}
