// The VST 2 records are compiled into every plug-in: their sizes and field offsets must be
// those of the published interface for the word size of this build.
#include "plugin/vst2.h"

#include <gtest/gtest.h>

#include <cstddef>

// The expected numbers are written out instead of computed, so an inserted, dropped or retyped
// field in the header fails here. Both branches describe one field order; only pointer-sized
// members and their alignment move it. From resvd1 to initialDelay, for example, is 16 bytes in
// the 64-bit branch (80 - 64) and 8 in the other (48 - 40).
TEST(Abi, AEffectLayout) {
#if QUORVST_BITS == 64
    EXPECT_EQ(192u, sizeof(AEffect));
    EXPECT_EQ(112u, offsetof(AEffect, uniqueID));
    EXPECT_EQ(120u, offsetof(AEffect, processReplacing));
    EXPECT_EQ(64u, offsetof(AEffect, resvd1));
    EXPECT_EQ(80u, offsetof(AEffect, initialDelay));
#else
    EXPECT_EQ(144u, sizeof(AEffect));
    EXPECT_EQ(72u, offsetof(AEffect, uniqueID));
    EXPECT_EQ(80u, offsetof(AEffect, processReplacing));
    EXPECT_EQ(40u, offsetof(AEffect, resvd1));
    EXPECT_EQ(48u, offsetof(AEffect, initialDelay));
#endif
    EXPECT_EQ(0u, offsetof(AEffect, magic));
    EXPECT_EQ(sizeof(void*), sizeof(VstIntPtr));
}

// These expectations stand outside any word-size branch, so both builds must meet the same
// numbers.
TEST(Abi, SmallRecords) {
    EXPECT_EQ(88u, sizeof(VstTimeInfo));
    EXPECT_EQ(64u, offsetof(VstTimeInfo, timeSigNumerator));
    EXPECT_EQ(84u, offsetof(VstTimeInfo, flags));
    EXPECT_EQ(8u, sizeof(ERect));
    EXPECT_EQ(0x56737450, kEffectMagic);
}

TEST(Abi, EventAndPropertyRecords) {
    EXPECT_EQ(32u, sizeof(VstMidiEvent));
    EXPECT_EQ(24u, offsetof(VstMidiEvent, midiData));
    EXPECT_EQ(152u, sizeof(VstParameterProperties));
    EXPECT_EQ(76u, offsetof(VstParameterProperties, flags));
    EXPECT_EQ(104u, offsetof(VstParameterProperties, displayIndex));
    EXPECT_EQ(112u, offsetof(VstParameterProperties, categoryLabel));
#if QUORVST_BITS == 64
    // From sysexDump to the end takes 16 bytes here (48 - 32) and 8 in the 32-bit branch (32 -
    // 24).
    EXPECT_EQ(48u, sizeof(VstMidiSysexEvent));
    EXPECT_EQ(32u, offsetof(VstMidiSysexEvent, sysexDump));
    EXPECT_EQ(16u, offsetof(VstEvents, events));
#else
    EXPECT_EQ(32u, sizeof(VstMidiSysexEvent));
    EXPECT_EQ(24u, offsetof(VstMidiSysexEvent, sysexDump));
    EXPECT_EQ(8u, offsetof(VstEvents, events));
#endif
}
