// Describe action contract: the two XML description documents.
#pragma once

#include "plugin/vst2.h"

#include <cstdio>

/// Writes the shell description document; 0, 5 with nothing written, or 9 when the stream
/// did not take the whole document.
int QUORVST_CreateShellXML(AEffect* effect, FILE* out, const char* path);
/// Writes the effect description document; 0, 5 with nothing written, or 9 when the stream
/// did not take the whole document.
int QUORVST_CreateEffectXML(AEffect* effect, FILE* out, const char* path);
