// The instance engine: activation with its channel buffers, start and stop, audio blocks
// spread over the plug-in's channels, deactivation, and the time record plug-ins read.
#include "instance/instance.h"

#include "base/base.h"

#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>

/// Block size of the on-off cycle that precedes the requested size at activation.
static const VstIntPtr _WARM_UP_BLOCK_SIZE = 11025;

static int _isActive(_VstEffectInstance* instance) {
    return aeffectCheck(instance) && instance->isOpen && instance->engine;
}

static void _dispatch(_VstEffectInstance* instance, int32_t opcode, VstIntPtr value, float opt) {
    AEffect* effect = instance->effect;
    effect->dispatcher(effect, opcode, 0, value, nullptr, opt);
}

// The bar that holds the position, in quarter notes; a hair of tolerance keeps a position
// that lands on a bar line by sums of block lengths from falling into the bar before.
static void _placeBar(VstTimeInfo* time) {
    double quarters = 4.0 * time->timeSigNumerator / time->timeSigDenominator;
    time->barStartPos = floor(time->ppqPos / quarters + 1e-9) * quarters;
}

static void _applyTransport(VstTimeInfo* time, const _VstTransport* transport) {
    int32_t wasPlaying = (time->flags & kVstTransportPlaying) != 0;
    int32_t flags = kVstPpqPosValid | kVstTempoValid | kVstBarsValid | kVstTimeSigValid;
    if (transport->playing)
        flags |= kVstTransportPlaying;
    if (!(time->flags & kVstTempoValid) || wasPlaying != transport->playing)
        flags |= kVstTransportChanged;
    time->tempo = transport->tempo;
    time->timeSigNumerator = transport->numerator;
    time->timeSigDenominator = transport->denominator;
    time->flags = flags;
    _placeBar(time);
}

// After a block: the sample position always moves; the musical one while playing, by the
// block's length at the tempo in force, so a tempo change moves on from where it was.
static void _advance(_VstEffectInstance* instance, int frames) {
    VstTimeInfo* time = &instance->engine->timeInfo;
    time->samplePos += frames;
    if (!instance->transport.isSet)
        return;
    if (instance->transport.playing)
        time->ppqPos += frames * instance->transport.tempo / (60.0 * time->sampleRate);
    _placeBar(time);
    time->flags &= ~kVstTransportChanged;
}

void aeffectReleaseEngine(_VstEffectEngine* engine) {
    if (!engine)
        return;
    QUORVST_FreeBlocks(engine->inputs, engine->numInputs);
    QUORVST_FreeBlocks(engine->outputs, engine->numOutputs);
    free(engine->eventStore);
    free(engine);
}

int aeffectActivateEngine(_VstEffectInstance* instance, int blockSize, int sampleRate) {
    if (!aeffectCheck(instance) || sampleRate < QUORVST_MIN_SAMPLE_RATE || blockSize < 1 ||
        !instance->isOpen || instance->engine)
        return 0;
    _dispatch(instance, effSetSampleRate, 0, (float)sampleRate);
    _dispatch(instance, effSetBlockSize, _WARM_UP_BLOCK_SIZE, 0.0f);
    _dispatch(instance, effMainsChanged, 1, 0.0f);
    _dispatch(instance, effMainsChanged, 0, 0.0f);
    _dispatch(instance, effSetBlockSize, blockSize, 0.0f);
    _dispatch(instance, effMainsChanged, 1, 0.0f);

    _VstEffectEngine* engine = (_VstEffectEngine*)QUORVST_Allocate(1, sizeof(_VstEffectEngine));
    if (engine) {
        // The counts of activation size the buffers; every block and the release use them,
        // so a plug-in that changes its counts later cannot make the engine step outside them.
        engine->numInputs = instance->effect->numInputs > 0 ? instance->effect->numInputs : 0;
        engine->numOutputs = instance->effect->numOutputs > 0 ? instance->effect->numOutputs : 0;
        engine->inputs = QUORVST_AllocateBlocks(engine->numInputs, blockSize);
        engine->outputs = QUORVST_AllocateBlocks(engine->numOutputs, blockSize);
    }
    if (!engine || !engine->inputs || !engine->outputs) {
        // Without its buffers the engine cannot run: the plug-in is switched off again.
        aeffectReleaseEngine(engine);
        _dispatch(instance, effMainsChanged, 0, 0.0f);
        return 0;
    }
    engine->blockSize = blockSize;
    engine->sampleRate = sampleRate;
    engine->timeInfo.sampleRate = sampleRate;
    if (instance->transport.isSet)
        _applyTransport(&engine->timeInfo, &instance->transport);
    instance->engine = engine;
    return 1;
}

int aeffectStartEngine(_VstEffectInstance* instance) {
    if (!_isActive(instance))
        return 0;
    _dispatch(instance, effStartProcess, 0, 0.0f);
    return 1;
}

int aeffectStopEngine(_VstEffectInstance* instance) {
    if (!_isActive(instance))
        return 0;
    _dispatch(instance, effStopProcess, 0, 0.0f);
    return 1;
}

// The channel buffers hold blockSize frames; anything else would step outside them.
static int _canProcess(_VstEffectInstance* instance, int channels, int frames) {
    return _isActive(instance) && frames >= 0 && frames <= instance->engine->blockSize &&
           channels >= 1 && instance->effect->processReplacing;
}

int aeffectProcessAudio(_VstEffectInstance* instance, float* input, float* output, int channels,
                        int frames) {
    if (!_canProcess(instance, channels, frames))
        return 0;
    _VstEffectEngine* engine = instance->engine;
    AEffect* effect = instance->effect;
    int32_t numInputs = engine->numInputs;
    int32_t numOutputs = engine->numOutputs;
    int32_t nIn = numInputs < channels ? numInputs : channels;
    int32_t nOut = numOutputs < channels ? numOutputs : channels;

    // Everything is copied in before the plug-in runs, so input and output may share memory.
    if (input && nIn > 0) {
        QUORVST_Deinterleave(engine->inputs, nIn, input, channels, frames);
        // Inputs beyond the caller's channels repeat its last one: mono feeds every input.
        for (int32_t j = nIn; j < numInputs; ++j)
            memcpy(engine->inputs[j], engine->inputs[nIn - 1], sizeof(float) * (size_t)frames);
    } else {
        for (int32_t j = 0; j < numInputs; ++j)
            memset(engine->inputs[j], 0, sizeof(float) * (size_t)frames);
    }
    effect->processReplacing(effect, engine->inputs, engine->outputs, frames);
    if (output) {
        // Channels the plug-in has no output for carry the input, in one buffer or in two.
        if (input && input != output && nOut < channels)
            memmove(output, input, sizeof(float) * (size_t)channels * (size_t)frames);
        if (nOut > 0)
            QUORVST_Interleave(output, engine->outputs, nOut, channels, frames);
    }
    _advance(instance, frames);
    return 1;
}

/// One event as the plug-in reads it: the record of its type, in room for the larger one.
union _EventRecord {
    VstMidiEvent midi;
    VstMidiSysexEvent sysex;
};

/// The pointer list of VstEvents with room for count pointers, rounded to the records' needs.
static size_t _eventListSize(int count) {
    size_t size = offsetof(VstEvents, events) + sizeof(VstEvent*) * (size_t)(count > 2 ? count : 2);
    return (size + alignof(_EventRecord) - 1) / alignof(_EventRecord) * alignof(_EventRecord);
}

// The list and its records live in one block of the engine, grown to the largest count seen,
// so steady playing allocates nothing.
static VstEvents* _eventStore(_VstEffectEngine* engine, int count) {
    if (count > engine->eventCapacity) {
        void* grown = realloc(engine->eventStore,
                              _eventListSize(count) + sizeof(_EventRecord) * (size_t)count);
        if (!grown)
            return nullptr;
        engine->eventStore = grown;
        engine->eventCapacity = count;
    }
    return (VstEvents*)engine->eventStore;
}

static const int32_t _MAX_SYSEX = 1 << 16;

int aeffectProcessEvents(_VstEffectInstance* instance, const QuorvstMidiEvent* events, int count,
                         float* input, float* output, int channels, int frames) {
    if (!_canProcess(instance, channels, frames) || count < 0 || (count > 0 && !events))
        return 0;
    for (int i = 0; i < count; ++i)
        if (events[i].offset < 0 || events[i].offset >= frames ||
            !QUORVST_CheckMidiMessage(events[i].data, events[i].size, _MAX_SYSEX))
            return 0;
    if (count > 0) {
        VstEvents* list = _eventStore(instance->engine, count);
        if (!list)
            return 0;
        _EventRecord* records = (_EventRecord*)((char*)list + _eventListSize(count));
        memset(records, 0, sizeof(_EventRecord) * (size_t)count);
        list->numEvents = count;
        list->reserved = 0;
        // The list is declared with two entries and allocated with count.
        VstEvent** slots = list->events;
        for (int i = 0; i < count; ++i) {
            _EventRecord* record = &records[i];
            if (events[i].data[0] == 0xF0) {
                record->sysex.type = kVstSysExType;
                record->sysex.byteSize = (int32_t)sizeof(VstMidiSysexEvent);
                record->sysex.deltaFrames = events[i].offset;
                record->sysex.dumpBytes = events[i].size;
                record->sysex.sysexDump = (char*)events[i].data;
            } else {
                record->midi.type = kVstMidiType;
                record->midi.byteSize = (int32_t)sizeof(VstMidiEvent);
                record->midi.deltaFrames = events[i].offset;
                memcpy(record->midi.midiData, events[i].data, (size_t)events[i].size);
            }
            // Insertion keeps events of one offset in the order they came: a note-off and a
            // note-on of one key on one frame must not swap.
            VstEvent* event = (VstEvent*)record;
            int at = i;
            while (at > 0 && slots[at - 1]->deltaFrames > event->deltaFrames) {
                slots[at] = slots[at - 1];
                --at;
            }
            slots[at] = event;
        }
        instance->effect->dispatcher(instance->effect, effProcessEvents, 0, 0, list, 0.0f);
    }
    return aeffectProcessAudio(instance, input, output, channels, frames);
}

int aeffectSetTransport(_VstEffectInstance* instance, double tempo, int numerator, int denominator,
                        int playing) {
    int powerOfTwo =
        denominator >= 1 && denominator <= 64 && (denominator & (denominator - 1)) == 0;
    if (!aeffectCheck(instance) || !(tempo > 0.0 && tempo <= 999.0) || numerator < 1 ||
        numerator > 64 || !powerOfTwo || (playing != 0 && playing != 1))
        return 0;
    instance->transport = {tempo, numerator, denominator, playing, 1};
    if (instance->engine)
        _applyTransport(&instance->engine->timeInfo, &instance->transport);
    return 1;
}

int aeffectDeactivateEngine(_VstEffectInstance* instance) {
    if (!_isActive(instance))
        return 0;
    _dispatch(instance, effMainsChanged, 0, 0.0f);
    aeffectReleaseEngine(instance->engine);
    instance->engine = nullptr;
    return 1;
}

VstTimeInfo* aeffectGetTime(_VstEffectInstance* instance) {
    if (!aeffectCheck(instance) || !instance->engine)
        return nullptr;
    return &instance->engine->timeInfo;
}
