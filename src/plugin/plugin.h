// Plug-in access contract: loading a module, finding its entry point, opening,
// closing and unloading the effect for the front end's actions.
#pragma once

#include "plugin/vst2.h"

/// 1 when path is not null and the file system can report its status, else 0.
int QUORVST_FileExists(const char* path);

/// Loads the module named by path and finds its entry point: 0, 3 or 4.
int QUORVST_LoadPlugin(const char* path, VstPluginMainProc* entry);
/// Calls the entry point with the front end's host callback, tests the magic, asks the
/// category and opens non-shell effects: 0, 5 or 15.
int QUORVST_OpenPlugin(VstPluginMainProc entry, AEffect** effect, int32_t* category);
/// Closes the effect (when there is one) and unloads the module: 0.
int QUORVST_UnloadPlugin(AEffect* effect);
