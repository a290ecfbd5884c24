// Instance service contract: the serve action's driver.
#pragma once

#include "plugin/vst2.h"

/// Serves the plug-in as a remote instance on standard input/output: 0 or 14 (or exits 13).
int quorvstExecuteFxInstance(VstPluginMainProc entry);
