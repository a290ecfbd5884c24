// Engine helpers shared inside the instance folder.
#pragma once

#include "instance/instance.h"

/// Releases an engine record and its channel buffers (counts of activation); null is ignored.
void aeffectReleaseEngine(_VstEffectEngine* engine);
