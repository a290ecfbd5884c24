// Instance service contract: the serve action's driver and its notification callback.
#pragma once

#include "plugin/vst2.h"

struct _VstEffectInstance;
struct _VstEffectMessage;

/// Remembers the process that started this one; called first thing at process start, so a
/// parent that dies while the plug-in loads is noticed.
void quorvstRecordParent();
/// Checks starter, the process id one of our own tools names on the command line: 1 when it
/// is the parent recorded at start (and still is) or still runs behind a wrapper that
/// forked, 0 when it is gone (it ended before this process began, which was adopted).
int quorvstRecordStarter(long starter);
/// Serves the plug-in as a remote instance on standard input/output: 0 or 14 (or exits 13).
int quorvstExecuteFxInstance(VstPluginMainProc entry);
/// Writes a window size request as the 16-byte "CDAT" notification: 1, or 0 for null.
int quorvstHostCallback(void* userData, _VstEffectMessage* message);
/// Registers the instance's operations with the command loop as the serve action does: 1.
int quorvstRegisterEffectInstance(_VstEffectInstance* instance);
