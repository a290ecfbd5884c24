// MIDI message checks shared by every host of ours that hands events to a plug-in: a plug-in
// reads a message by its status byte, so a wrong length would make it read past the bytes.
#include "plugin/plugin.h"

// Bytes of a message by its status byte; 0 for a status that starts no message by itself
// (system exclusive is told apart, the undefined F4 and F5, the lone end F7).
static int32_t _lengthOf(uint8_t status) {
    switch (status & 0xF0) {
    case 0x80:
    case 0x90:
    case 0xA0:
    case 0xB0:
    case 0xE0:
        return 3;
    case 0xC0:
    case 0xD0:
        return 2;
    default:
        break;
    }
    switch (status) {
    case 0xF1:
    case 0xF3:
        return 2;
    case 0xF2:
        return 3;
    case 0xF6:
    case 0xF8:
    case 0xF9:
    case 0xFA:
    case 0xFB:
    case 0xFC:
    case 0xFD:
    case 0xFE:
    case 0xFF:
        return 1;
    default:
        return 0;
    }
}

int QUORVST_CheckMidiMessage(const uint8_t* data, int32_t size, int32_t maxSysex) {
    if (!data || size < 1)
        return 0;
    if (data[0] == 0xF0) {
        if (size < 2 || size > maxSysex || data[size - 1] != 0xF7)
            return 0;
        for (int32_t i = 1; i < size - 1; ++i)
            if (data[i] & 0x80)
                return 0;
        return 1;
    }
    if (size != _lengthOf(data[0]))
        return 0;
    for (int32_t i = 1; i < size; ++i)
        if (data[i] & 0x80)
            return 0;
    return 1;
}
