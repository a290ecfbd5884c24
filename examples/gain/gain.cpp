// Example plug-in: a stereo gain in dB with a mode switch (stereo, swapped, mono, left
// only, right only) and a few programs. It exports its entry point as "VSTPluginMain" and
// as "main", the two names Linux hosts look for.
#include "plugin/vst2.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#define GAIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

enum { PARAM_GAIN, PARAM_MODE, PARAM_COUNT };
enum { MODE_STEREO, MODE_SWAP, MODE_MONO, MODE_LEFT, MODE_RIGHT, MODE_COUNT };

const char* const kModeNames[MODE_COUNT] = {"Stereo", "Swap", "Mono", "Left", "Right"};
const float kMinDb = -24.0f;
const float kMaxDb = 24.0f;
// Short texts of the interface: parameter texts 8 bytes, program names 24, effect name 32,
// vendor and product 64 (each with its terminating zero).
const size_t kParamTextSize = 8;
const size_t kProgramNameSize = 24;
const size_t kEffectNameSize = 32;
const size_t kVendorTextSize = 64;
const int32_t kVstVersion = 2400;
const int32_t kUniqueId = ('Q' << 24) | ('v' << 16) | ('G' << 8) | 'n';

struct Program {
    char name[kProgramNameSize];
    float values[PARAM_COUNT];
};

// Mode values sit in the middle of their steps so they survive rounding by hosts.
float modeValue(int mode) {
    return (mode + 0.5f) / MODE_COUNT;
}

float gainValue(float db) {
    return (db - kMinDb) / (kMaxDb - kMinDb);
}

const Program kFactoryPrograms[] = {
    {"Unity", {gainValue(0.0f), modeValue(MODE_STEREO)}},
    {"Quieter", {gainValue(-12.0f), modeValue(MODE_STEREO)}},
    {"Mono Boost", {gainValue(6.0f), modeValue(MODE_MONO)}},
    {"Swapped", {gainValue(0.0f), modeValue(MODE_SWAP)}},
};
const int32_t kProgramCount = sizeof kFactoryPrograms / sizeof kFactoryPrograms[0];

struct Gain {
    AEffect effect; // first, so an AEffect* is a Gain*
    Program programs[kProgramCount];
    int32_t program;
    bool bypass;
};

Gain* gainOf(AEffect* effect) {
    return (Gain*)effect;
}

float* currentValues(Gain* gain) {
    return gain->programs[gain->program].values;
}

float clampUnit(float value) {
    if (!(value >= 0.0f))
        return 0.0f;
    return value > 1.0f ? 1.0f : value;
}

float decibels(float value) {
    return kMinDb + clampUnit(value) * (kMaxDb - kMinDb);
}

int mode(float value) {
    int step = (int)(clampUnit(value) * MODE_COUNT);
    return step < MODE_COUNT ? step : MODE_COUNT - 1;
}

void copyText(void* ptr, size_t size, const char* text) {
    if (ptr)
        snprintf((char*)ptr, size, "%s", text);
}

// Parses a display text back into a normalised value: a number of dB for the gain, a mode
// name (or its step number) for the mode.
bool parseValue(int32_t index, const char* text, float* value) {
    if (!text)
        return false;
    char* end = nullptr;
    double number = strtod(text, &end);
    bool isNumber = end != text;
    if (index == PARAM_GAIN) {
        if (!isNumber)
            return false;
        *value = clampUnit(gainValue((float)number));
        return true;
    }
    for (int m = 0; m < MODE_COUNT; ++m) {
        if (strcmp(text, kModeNames[m]) == 0) {
            *value = modeValue(m);
            return true;
        }
    }
    if (isNumber && number >= 0 && number < MODE_COUNT) {
        *value = modeValue((int)number);
        return true;
    }
    return false;
}

void display(Gain* gain, int32_t index, char* text) {
    float value = currentValues(gain)[index];
    if (index == PARAM_GAIN)
        snprintf(text, kParamTextSize, "%.1f", decibels(value));
    else
        snprintf(text, kParamTextSize, "%s", kModeNames[mode(value)]);
}

VstIntPtr dispatcher(AEffect* effect, int32_t opcode, int32_t index, VstIntPtr value, void* ptr,
                     float) {
    Gain* gain = gainOf(effect);
    bool validParam = index >= 0 && index < PARAM_COUNT;
    switch (opcode) {
    case effClose:
        free(gain);
        return 1;
    case effSetProgram:
        if (value >= 0 && value < kProgramCount)
            gain->program = (int32_t)value;
        return 0;
    case effGetProgram:
        return gain->program;
    case effSetProgramName:
        if (ptr)
            copyText(gain->programs[gain->program].name, kProgramNameSize, (const char*)ptr);
        return 0;
    case effGetProgramName:
        copyText(ptr, kProgramNameSize, gain->programs[gain->program].name);
        return 0;
    case effGetParamLabel:
        if (validParam)
            copyText(ptr, kParamTextSize, index == PARAM_GAIN ? "dB" : "");
        return 0;
    case effGetParamDisplay:
        if (validParam && ptr)
            display(gain, index, (char*)ptr);
        return 0;
    case effGetParamName:
        if (validParam)
            copyText(ptr, kParamTextSize, index == PARAM_GAIN ? "Gain" : "Mode");
        return 0;
    case effString2Parameter: {
        // Without a text the host only asks whether the parameter takes texts at all.
        if (!ptr)
            return validParam ? 1 : 0;
        float parsed = 0.0f;
        if (!validParam || !parseValue(index, (const char*)ptr, &parsed))
            return 0;
        currentValues(gain)[index] = parsed;
        return 1;
    }
    case effGetPlugCategory:
        return kPlugCategEffect;
    case effSetBypass:
        gain->bypass = value != 0;
        return 1;
    case effGetEffectName:
        copyText(ptr, kEffectNameSize, "Example Gain");
        return 1;
    case effGetVendorString:
        copyText(ptr, kVendorTextSize, "quorvst examples");
        return 1;
    case effGetProductString:
        copyText(ptr, kVendorTextSize, "Example Gain");
        return 1;
    case effGetVendorVersion:
        return 1000;
    case effCanDo:
        // The soft bypass of effSetBypass is the one optional feature hosts ask about.
        return ptr && strcmp((const char*)ptr, "bypass") == 0 ? 1 : 0;
    case effGetVstVersion:
        return kVstVersion;
    default:
        return 0;
    }
}

void setParameter(AEffect* effect, int32_t index, float value) {
    if (index >= 0 && index < PARAM_COUNT)
        currentValues(gainOf(effect))[index] = clampUnit(value);
}

float getParameter(AEffect* effect, int32_t index) {
    if (index >= 0 && index < PARAM_COUNT)
        return currentValues(gainOf(effect))[index];
    return 0.0f;
}

// One frame of a mode: what goes to the left and right outputs before the gain.
template <int Mode> inline void mix(float l, float r, float& a, float& b) {
    switch (Mode) {
    case MODE_SWAP:
        a = r, b = l;
        break;
    case MODE_MONO:
        a = b = 0.5f * (l + r);
        break;
    case MODE_LEFT:
        a = b = l;
        break;
    case MODE_RIGHT:
        a = b = r;
        break;
    default:
        a = l, b = r;
        break;
    }
}

// A loop per mode and process call, so each one is a straight loop the compiler vectorizes.
template <int Mode, bool Accumulate>
void renderAs(const float* left, const float* right, float* outLeft, float* outRight,
              int32_t frames, float factor) {
    for (int32_t i = 0; i < frames; ++i) {
        float a, b;
        mix<Mode>(left[i], right[i], a, b);
        a *= factor;
        b *= factor;
        if (Accumulate) {
            outLeft[i] += a;
            outRight[i] += b;
        } else {
            outLeft[i] = a;
            outRight[i] = b;
        }
    }
}

template <bool Accumulate>
void renderMode(int m, float** inputs, float** outputs, int32_t frames, float factor) {
    static void (*const loops[MODE_COUNT])(const float*, const float*, float*, float*, int32_t,
                                           float) = {
        renderAs<MODE_STEREO, Accumulate>, renderAs<MODE_SWAP, Accumulate>,
        renderAs<MODE_MONO, Accumulate>, renderAs<MODE_LEFT, Accumulate>,
        renderAs<MODE_RIGHT, Accumulate>};
    loops[m](inputs[0], inputs[1], outputs[0], outputs[1], frames, factor);
}

// One routine for both process calls: the replacing one writes, the old accumulating one adds.
void render(AEffect* effect, float** inputs, float** outputs, int32_t frames, bool accumulate) {
    Gain* gain = gainOf(effect);
    const float* values = currentValues(gain);
    float factor = gain->bypass ? 1.0f : powf(10.0f, decibels(values[PARAM_GAIN]) / 20.0f);
    int m = gain->bypass ? MODE_STEREO : mode(values[PARAM_MODE]);
    if (accumulate)
        renderMode<true>(m, inputs, outputs, frames, factor);
    else
        renderMode<false>(m, inputs, outputs, frames, factor);
}

void processReplacing(AEffect* effect, float** inputs, float** outputs, int32_t frames) {
    render(effect, inputs, outputs, frames, false);
}

void processAccumulating(AEffect* effect, float** inputs, float** outputs, int32_t frames) {
    render(effect, inputs, outputs, frames, true);
}

// The example asks nothing of its host, so the callback is not kept.
AEffect* createEffect(audioMasterCallback) {
    Gain* gain = (Gain*)calloc(1, sizeof(Gain));
    if (!gain)
        return nullptr;
    memcpy(gain->programs, kFactoryPrograms, sizeof gain->programs);
    AEffect* effect = &gain->effect;
    effect->magic = kEffectMagic;
    effect->dispatcher = dispatcher;
    effect->process = processAccumulating;
    effect->setParameter = setParameter;
    effect->getParameter = getParameter;
    effect->processReplacing = processReplacing;
    effect->numPrograms = kProgramCount;
    effect->numParams = PARAM_COUNT;
    effect->numInputs = 2;
    effect->numOutputs = 2;
    effect->flags = effFlagsCanReplacing;
    effect->ioRatio = 1.0f;
    effect->uniqueID = kUniqueId;
    effect->version = 1000;
    return effect;
}

} // namespace

GAIN_EXPORT AEffect* VSTPluginMain(audioMasterCallback host) {
    return createEffect(host);
}

// Linux hosts of old look the entry point up as "main"; the alias keeps one definition.
GAIN_EXPORT AEffect* gainMainEntry(audioMasterCallback host) __asm__("main");
AEffect* gainMainEntry(audioMasterCallback host) {
    return createEffect(host);
}
