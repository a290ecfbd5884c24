// Protocol client: starts a service process and speaks the command protocol to it, either
// with raw values or with commands in a plain text form ("get 0", "set 0 0.5", "aud 2 512").
// Used by quorvst-remote and by the tests that drive real plug-ins.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

/// Called for every "CDAT" notification met while an answer is awaited.
typedef void (*quorvstNotifyProc)(void* data, int32_t type, int32_t width, int32_t height);

/// One running service and the pipes to it.
struct QuorvstRemote {
    pid_t pid = -1;                       ///< the service process
    int toService = -1;                   ///< its standard input
    int fromService = -1;                 ///< its standard output
    int notifications = 0;                ///< "CDAT" messages met so far
    quorvstNotifyProc onNotify = nullptr; ///< optional notification observer
    void* notifyData = nullptr;           ///< handed to onNotify
};

/// Starts argv (argv[0] is a path); env entries "NAME=value" are added. 1 on success.
int quorvstRemoteStart(QuorvstRemote* remote, const std::vector<std::string>& argv,
                       const std::vector<std::string>& env = {});
/// Writes all bytes to the service; 1 on success.
int quorvstRemoteWrite(QuorvstRemote* remote, const void* data, size_t size);
/// Reads exactly size bytes from the service; 1 on success, 0 at end or error.
int quorvstRemoteRead(QuorvstRemote* remote, void* data, size_t size);
/// Reads the next answer code, consuming any "CDAT" notifications before it; 1 on success.
int quorvstRemoteAnswer(QuorvstRemote* remote, uint32_t* code);
/// Closes the service's input, waits for it and returns its exit status (-1 if killed).
int quorvstRemoteFinish(QuorvstRemote* remote);

/// Generates an interleaved test block: a sine per channel, phase-shifted by channel.
std::vector<float> quorvstRemoteTestBlock(int channels, int frames);

/// Performs one command given as text and describes its answer as text in *answer
/// ("OK 0.5", "OK \"-6.0 dB\"", "FAIL"). 1 for "OK", 0 for "FAIL", -1 when the text is not
/// a command (nothing sent), -2 when the service is gone or its answer is broken (*answer
/// then tells why). With values non-null, a vector answer ("gets", "aud") is stored there.
int quorvstRemoteCommand(QuorvstRemote* remote, const std::string& text, std::string* answer,
                         std::vector<float>* values = nullptr);
