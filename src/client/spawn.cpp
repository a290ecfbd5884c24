// Child processes with pipes to their standard streams: the one place that forks, so the
// client, the tests and the benchmarks start programs alike.
#include "client/client.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

static void _closePair(int pair[2]) {
    for (int k = 0; k < 2; ++k)
        if (pair[k] >= 0)
            close(pair[k]);
}

// The inherited environment with each entry of env replacing one of the same name.
static std::vector<std::string> _environment(const std::vector<std::string>& env) {
    std::vector<std::string> merged;
    for (char** entry = environ; entry && *entry; ++entry) {
        const char* equals = strchr(*entry, '=');
        size_t name = equals ? (size_t)(equals - *entry) + 1 : strlen(*entry);
        int replaced = 0;
        for (const std::string& add : env)
            replaced |= add.compare(0, name, *entry, name) == 0;
        if (!replaced)
            merged.push_back(*entry);
    }
    merged.insert(merged.end(), env.begin(), env.end());
    return merged;
}

static std::vector<char*> _pointers(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (std::string& text : texts)
        pointers.push_back(&text[0]);
    pointers.push_back(nullptr);
    return pointers;
}

// Forks with the asked pipes; in the child the pipes become its standard streams and
// body runs (it does not return). The pipes close on exec, the standard streams stay.
// With report, body returns only when it could not start its program: the error number
// then comes back through a pipe that a successful exec closes, so the caller learns of
// the failure before it sends the program anything.
static int _start(QuorvstChild* child, int pipes, int (*body)(void*), void* data, int report) {
    int ends[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
    int reported[2] = {-1, -1};
    for (int k = 0; k < 3; ++k) {
        if ((pipes & (1 << k)) && pipe2(ends[k], O_CLOEXEC)) {
            for (int j = 0; j < k; ++j)
                _closePair(ends[j]);
            return 0;
        }
    }
    if (report && pipe2(reported, O_CLOEXEC)) {
        for (int k = 0; k < 3; ++k)
            _closePair(ends[k]);
        return 0;
    }
    pid_t pid = fork();
    if (pid == 0) {
        // Our read end of the child's input is [0]; of its output and error it is [1].
        for (int k = 0; k < 3; ++k)
            if (ends[k][0] >= 0)
                dup2(ends[k][k == 0 ? 0 : 1], k);
        // An ignored SIGPIPE would stay ignored across exec.
        signal(SIGPIPE, SIG_DFL);
        int error = body(data);
        if (reported[1] >= 0)
            (void)!write(reported[1], &error, sizeof error);
        _exit(127);
    }
    int error = pid < 0 ? errno : 0;
    for (int k = 0; k < 3; ++k)
        if (ends[k][0] >= 0)
            close(ends[k][k == 0 ? 0 : 1]);
    int* mine[3] = {&child->input, &child->output, &child->error};
    for (int k = 0; k < 3; ++k)
        *mine[k] = ends[k][k == 0 ? 1 : 0];
    if (reported[0] >= 0) {
        close(reported[1]);
        // The end of the pipe without a number: the exec closed it, the program runs.
        int failed = 0;
        ssize_t got;
        while ((got = read(reported[0], &failed, sizeof failed)) < 0 && errno == EINTR) {
        }
        close(reported[0]);
        if (pid > 0 && got == (ssize_t)sizeof failed) {
            error = failed;
            while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
    }
    if (pid < 0 || error) {
        for (int k = 0; k < 3; ++k)
            if (*mine[k] >= 0)
                close(*mine[k]);
        *mine[0] = *mine[1] = *mine[2] = -1;
        errno = error;
        return 0;
    }
    child->pid = pid;
    return 1;
}

/// What the child of quorvstSpawn needs, prepared before the fork.
struct _Exec {
    std::vector<char*> argv;
    std::vector<char*> envp;
    std::vector<std::string> paths; ///< where to look for the program, in order
};

// The places a shell tries for a program name: the name itself when it holds a slash, else
// the name in each folder of PATH (an empty entry is the current folder).
static std::vector<std::string> _candidates(const std::string& name) {
    if (name.find('/') != std::string::npos)
        return {name};
    const char* path = getenv("PATH");
    std::string dirs = path ? path : "/bin:/usr/bin";
    std::vector<std::string> found;
    for (size_t start = 0; start <= dirs.size();) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        found.push_back((dir.empty() ? "." : dir) + "/" + name);
        start = end + 1;
    }
    return found;
}

// Tries the candidates as execvp does, but never hands a file the kernel refuses to a
// shell: a program built for another machine is reported, not run as a script.
static int _exec(void* data) {
    _Exec* exec = (_Exec*)data;
    int denied = 0;
    for (const std::string& path : exec->paths) {
        execve(path.c_str(), exec->argv.data(), exec->envp.data());
        if (errno == EACCES)
            denied = 1;
        else if (errno != ENOENT && errno != ENOTDIR && errno != ESTALE && errno != ENODEV &&
                 errno != ETIMEDOUT)
            return errno;
    }
    return denied ? EACCES : ENOENT;
}

int quorvstSpawn(QuorvstChild* child, const std::vector<std::string>& argv,
                 const std::vector<std::string>& env, int pipes) {
    if (argv.empty())
        return 0;
    // Built before the fork: the child of a threaded process must not allocate.
    std::vector<std::string> args = argv, environment = _environment(env);
    _Exec exec{_pointers(args), _pointers(environment), _candidates(argv[0])};
    return _start(child, pipes, _exec, &exec, 1);
}

/// What the child of quorvstSpawnFunction runs.
struct _Function {
    int (*body)(void*);
    void* data;
};

int quorvstRunsNatively(const std::string& program) {
    QuorvstChild child;
    if (!quorvstSpawn(&child, {program, "--false"}, {}, 0))
        return 0;
    int status = 0;
    while (waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

static int _function(void* data) {
    // Also the pipes of other children, so their ends see the end of input when closed.
    for (int fd = 3; fd < 1024; ++fd)
        close(fd);
    _Function* function = (_Function*)data;
    _exit(function->body(function->data));
}

int quorvstSpawnFunction(QuorvstChild* child, int (*body)(void*), void* data, int pipes) {
    _Function function{body, data};
    return _start(child, pipes, _function, &function, 0);
}
