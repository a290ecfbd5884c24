// Standard MIDI Files (type 0 and 1) into timed events for an instrument, read with libsmf,
// which merges the tracks and times every event through the file's tempo map. Only what a
// plug-in plays is kept: channel messages and whole system-exclusive messages; notes still
// held when the file ends are released at its last event, so no voice hangs into the tail.
#include "render/engine.h"

#include "service/protocol.h"

#ifdef QUORVST_HAVE_SMF
#include <smf.h>
#endif

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>

namespace render {

namespace {

// Bytes of a channel message by its status byte's high nibble.
int _channelLength(unsigned char status) {
    switch (status & 0xF0) {
    case 0xC0:
    case 0xD0:
        return 2;
    default:
        return 3;
    }
}

#ifdef QUORVST_HAVE_SMF

// libsmf reports through GLib's log, which would print on our standard error, and it loads a
// truncated track as far as it goes after a warning: any message it logs makes the file bad.
void _noteLog(const gchar*, GLogLevelFlags, const gchar*, gpointer data) {
    *(bool*)data = true;
}
#endif

} // namespace

bool readMidi(const std::string& path, MidiSong* song, std::string* why) {
    *song = MidiSong();
    struct stat info;
    if (stat(path.c_str(), &info) != 0) {
        *why = path + ": " + strerror(errno);
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        *why = path + ": not a regular file";
        return false;
    }
#ifndef QUORVST_HAVE_SMF
    *why = path + ": this build reads no MIDI files (built without libsmf)";
    return false;
#else
    // libsmf refuses other types without saying which: the header tells.
    unsigned char header[10] = {0};
    if (FILE* in = fopen(path.c_str(), "rb")) {
        size_t got = fread(header, 1, sizeof header, in);
        fclose(in);
        int type = header[8] << 8 | header[9];
        if (got == sizeof header && memcmp(header, "MThd", 4) == 0 && type > 1) {
            *why = path + ": a MIDI file of type " + std::to_string(type) +
                   " (types 0 and 1 are played)";
            return false;
        }
    }
    // libsmf reads past its buffer when a chunk's length runs beyond the file's end: every
    // chunk is checked to lie whole within the file before it is handed over.
    if (FILE* in = fopen(path.c_str(), "rb")) {
        std::string bytes;
        char buffer[65536];
        size_t got;
        while ((got = fread(buffer, 1, sizeof buffer, in)) > 0 && bytes.size() < (1u << 28))
            bytes.append(buffer, got);
        fclose(in);
        size_t at = 0;
        bool whole = bytes.size() >= 14 && memcmp(bytes.data(), "MThd", 4) == 0;
        while (whole && at < bytes.size()) {
            if (bytes.size() - at < 8) {
                whole = false;
                break;
            }
            const unsigned char* chunk = (const unsigned char*)bytes.data() + at;
            size_t length = (size_t)chunk[4] << 24 | (size_t)chunk[5] << 16 |
                            (size_t)chunk[6] << 8 | (size_t)chunk[7];
            if (length > bytes.size() - at - 8 || (at == 0 && length < 6))
                whole = false;
            at += 8 + length;
        }
        if (!whole) {
            *why = path + ": not a Standard MIDI File, or cut short";
            return false;
        }
    }
    bool complained = false;
    guint handler = g_log_set_handler(
        "libsmf", (GLogLevelFlags)(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
        _noteLog, &complained);
    smf_t* smf = smf_load(path.c_str());
    g_log_remove_handler("libsmf", handler);
    if (smf && complained) {
        smf_delete(smf);
        smf = nullptr;
    }
    if (!smf) {
        *why = path + ": not a Standard MIDI File, or cut short";
        return false;
    }
    if (smf->format > 1) {
        *why = path + ": a MIDI file of type " + std::to_string(smf->format) +
               " (types 0 and 1 are played)";
        smf_delete(smf);
        return false;
    }
    smf_tempo_t* first = smf_get_tempo_by_pulses(smf, 0);
    if (first) {
        song->bpm = 60e6 / (double)first->microseconds_per_quarter_note;
        if (first->numerator > 0 && first->denominator > 0) {
            song->numerator = first->numerator;
            song->denominator = first->denominator;
        }
    }
    for (int n = 1;; ++n) {
        smf_tempo_t* tempo = smf_get_tempo_by_number(smf, n);
        if (!tempo)
            break;
        if (tempo->microseconds_per_quarter_note > 0 && tempo->numerator > 0 &&
            tempo->denominator > 0)
            song->tempos.push_back(MidiTempo{tempo->time_seconds,
                                             60e6 / tempo->microseconds_per_quarter_note,
                                             tempo->numerator, tempo->denominator});
    }
    std::map<int, int> held; // channel * 128 + key: note-ons not yet ended
    smf_rewind(smf);
    for (smf_event_t* event = smf_get_next_event(smf); event; event = smf_get_next_event(smf)) {
        song->endSeconds = std::max(song->endSeconds, event->time_seconds);
        if (smf_event_is_metadata(event) || event->midi_buffer_length < 1)
            continue;
        const unsigned char* bytes = event->midi_buffer;
        size_t size = (size_t)event->midi_buffer_length;
        unsigned char status = bytes[0];
        if (status >= 0x80 && status < 0xF0) {
            if (size < (size_t)_channelLength(status))
                continue;
            size = (size_t)_channelLength(status);
            int key = (status & 0x0F) * 128 + (bytes[1] & 0x7F);
            if ((status & 0xF0) == 0x90 && bytes[2] > 0)
                held[key]++;
            else if (((status & 0xF0) == 0x80 || (status & 0xF0) == 0x90) && held[key] > 0)
                held[key]--;
        } else if (status == 0xF0) {
            // A whole system-exclusive message, as the service takes it; parts are dropped.
            if (size < 2 || size > (size_t)QUORVST_SERVICE_MAX_SYSEX || bytes[size - 1] != 0xF7)
                continue;
        } else {
            continue;
        }
        song->events.push_back(
            MidiEvent{event->time_seconds, std::vector<unsigned char>(bytes, bytes + size)});
    }
    for (const auto& note : held)
        for (int n = 0; n < note.second; ++n)
            song->events.push_back(MidiEvent{song->endSeconds,
                                             {(unsigned char)(0x80 | (note.first / 128)),
                                              (unsigned char)(note.first % 128), 0}});
    smf_delete(smf);
    song->tempoMap = true;
    return true;
#endif
}

bool midiFromList(const double* seconds, const unsigned char* data, const int* sizes, int count,
                  MidiSong* song, std::string* why) {
    *song = MidiSong();
    if (count < 0 || (count > 0 && (!seconds || !data || !sizes))) {
        *why = "MIDI messages need their times, bytes and sizes";
        return false;
    }
    size_t at = 0;
    for (int k = 0; k < count; ++k) {
        const std::string which = "MIDI message " + std::to_string(k);
        if (!std::isfinite(seconds[k]) || seconds[k] < 0) {
            *why = which + ": a time of 0 seconds or more is needed";
            return false;
        }
        const int size = sizes[k];
        const unsigned char* bytes = data + at;
        bool whole = false;
        if (size >= 1 && bytes[0] >= 0x80 && bytes[0] < 0xF0) {
            whole = size == _channelLength(bytes[0]);
            for (int b = 1; b < size && whole; ++b)
                whole = bytes[b] < 0x80;
        } else if (size >= 2 && bytes[0] == 0xF0) {
            // One whole system-exclusive message, as the service takes it.
            whole = size <= QUORVST_SERVICE_MAX_SYSEX && bytes[size - 1] == 0xF7;
        }
        if (!whole) {
            *why = which + ": not one channel message of its length nor one whole "
                           "system-exclusive message";
            return false;
        }
        song->events.push_back(
            MidiEvent{seconds[k], std::vector<unsigned char>(bytes, bytes + size)});
        song->endSeconds = std::max(song->endSeconds, seconds[k]);
        at += (size_t)size;
    }
    return true;
}

} // namespace render
