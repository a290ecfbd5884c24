// Preset files: every value big-endian; a program record is "CcnK", its size after the size
// field, "FxCk" (values) or "FPCh" (chunk), format version, plug-in id and version, the
// parameter count and a 28-byte name; a bank record is "CcnK", size, "FxBk" or "FBCh",
// version, id, plug-in version, the program count, a version 2 bank's current program and
// reserved bytes up to 156, then its program records or its chunk.
#include "render/engine.h"

#include <cstring>

namespace render {

namespace {

const size_t kProgramHead = 56; ///< bytes of a program record before its values or chunk
const size_t kBankHead = 156;   ///< bytes of a bank record before its programs or chunk
const size_t kNameSize = 28;    ///< program name field, terminator included

// The shifts run 24, 16, 8, 0, so the highest byte goes out first whatever the host's byte order:
// 0x01020304 becomes 01 02 03 04.
void putBig(std::string* out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8)
        *out += (char)(value >> shift & 0xFF);
}

// Copies the float's bit pattern instead of converting its value, so 1.0f is written as 3F 80 00
// 00.
void putBigFloat(std::string* out, float value) {
    uint32_t bits;
    memcpy(&bits, &value, 4);
    putBig(out, bits);
}

void putMagic(std::string* out, const char* magic) {
    out->append(magic, 4);
}

/// Reads values in order from a byte string, noting when it runs short.
struct Reader {
    const std::string& bytes;
    // Stays at or below bytes.size(), which keeps the subtraction in has() from wrapping.
    size_t at;
    // Sticky: after one read runs short, later reads give 0 or "" and do not move on, so a caller
    // may read several fields and test this once.
    bool shortOf = false;

    bool has(size_t count) {
        if (bytes.size() - at < count)
            shortOf = true;
        return !shortOf;
    }
    uint32_t word() {
        if (!has(4))
            return 0;
        uint32_t value = 0;
        for (int k = 0; k < 4; ++k)
            value = value << 8 | (uint8_t)bytes[at++];
        return value;
    }
    float real() {
        uint32_t bits = word();
        float value;
        memcpy(&value, &bits, 4);
        return value;
    }
    std::string take(size_t count) {
        if (!has(count))
            return "";
        std::string part = bytes.substr(at, count);
        at += count;
        return part;
    }
};

std::string magicOf(Reader& r) {
    return r.take(4);
}

// A program record from r's position: its values or its chunk.
bool readProgram(Reader& r, Preset* preset, PresetProgram* program, std::string* why) {
    // Inside a bank the record begins in the middle of the file, so the size check at the end
    // measures from here.
    size_t start = r.at;
    std::string magic = magicOf(r);
    uint32_t size = r.word();
    std::string kind = magicOf(r);
    if (r.shortOf) {
        *why = "truncated";
        return false;
    }
    if (magic != "CcnK" || (kind != "FxCk" && kind != "FPCh")) {
        *why = "not a program record";
        return false;
    }
    r.word(); // format version
    int32_t id = (int32_t)r.word();
    int32_t version = (int32_t)r.word();
    uint32_t count = r.word();
    std::string name = r.take(kNameSize);
    if (r.shortOf) {
        *why = "truncated";
        return false;
    }
    // Cuts the name at its first zero byte; a field without one is kept at its full 28 bytes.
    program->name = name.substr(0, name.find('\0'));
    preset->pluginId = id;
    preset->pluginVersion = version;
    if (kind == "FPCh") {
        preset->chunk = true;
        uint32_t length = r.word();
        preset->data = r.take(length);
    } else {
        // Checked before the resize, so a damaged count cannot ask for more memory than the file
        // has bytes to back.
        if (!r.has((size_t)count * 4)) {
            *why = "truncated";
            return false;
        }
        program->values.resize(count);
        for (uint32_t i = 0; i < count; ++i)
            program->values[i] = r.real();
    }
    if (r.shortOf) {
        *why = "truncated";
        return false;
    }
    // The size leaves out the magic and the size field itself, 8 bytes: a record of two values has
    // size 48 + 8 = 56 and spans 64 bytes.
    if ((size_t)size + 8 != r.at - start) {
        *why = "its size field says " + std::to_string(size) + " bytes, it holds " +
               std::to_string(r.at - start - 8);
        return false;
    }
    return true;
}

} // namespace

// Chooses the layout by the kind at byte 8 and returns false with the reason in *why; *preset may
// then be partly filled.
bool readPreset(const std::string& bytes, Preset* preset, std::string* why) {
    *preset = Preset();
    Reader r{bytes, 0};
    if (bytes.size() < 12) {
        *why = "truncated";
        return false;
    }
    std::string kind = bytes.substr(8, 4);
    if (kind == "FxCk" || kind == "FPCh") {
        preset->programs.resize(1);
        if (!readProgram(r, preset, &preset->programs[0], why))
            return false;
        preset->programCount = 1;
    } else if (kind == "FxBk" || kind == "FBCh") {
        preset->bank = true;
        std::string magic = magicOf(r);
        uint32_t size = r.word();
        // The kind was already taken from byte 8; this read only moves past it.
        magicOf(r);
        uint32_t format = r.word();
        preset->pluginId = (int32_t)r.word();
        preset->pluginVersion = (int32_t)r.word();
        uint32_t count = r.word();
        uint32_t current = r.word();
        // Eight 4-byte fields, 32 bytes, have been read; this skips the other 124 of the head.
        r.take(kBankHead - 32);
        if (r.shortOf) {
            *why = "truncated";
            return false;
        }
        // The limit of 65536 programs holds before the list is resized to the count.
        if (magic != "CcnK" || count > (1u << 16)) {
            *why = "not a bank";
            return false;
        }
        preset->programCount = (int32_t)count;
        // A version 1 bank, or a current program outside the count, gives program 0.
        preset->currentProgram = format >= 2 && current < count ? (int32_t)current : 0;
        if (kind == "FBCh") {
            preset->chunk = true;
            uint32_t length = r.word();
            preset->data = r.take(length);
        } else {
            int32_t id = preset->pluginId, version = preset->pluginVersion;
            preset->programs.resize(count);
            for (uint32_t i = 0; i < count; ++i) {
                // Takes the record's id, version and chunk flag for comparison with the bank,
                // while its name and values go straight into programs[i].
                Preset inner;
                if (!readProgram(r, &inner, &preset->programs[i], why))
                    return false;
                if (inner.chunk || inner.pluginId != id) {
                    *why = "program " + std::to_string(i) + " is not of the bank's plug-in";
                    return false;
                }
            }
            preset->pluginId = id;
            preset->pluginVersion = version;
        }
        if (r.shortOf) {
            *why = "truncated";
            return false;
        }
        if ((size_t)size + 8 != r.at) {
            *why = "its size field says " + std::to_string(size) + " bytes, it holds " +
                   std::to_string(r.at - 8);
            return false;
        }
    } else {
        *why = "not a preset file (no FxCk, FPCh, FxBk or FBCh record)";
        return false;
    }
    // The file must end exactly where its one record ends.
    if (r.at != bytes.size()) {
        *why = std::to_string(bytes.size() - r.at) + " bytes after its end";
        return false;
    }
    return true;
}

namespace {

// The body is built first because its length has to be written in front of it.
std::string programRecord(const Preset& preset, const PresetProgram& program, bool chunk) {
    std::string body;
    putMagic(&body, chunk ? "FPCh" : "FxCk");
    putBig(&body, 1u);
    putBig(&body, (uint32_t)preset.pluginId);
    putBig(&body, (uint32_t)preset.pluginVersion);
    putBig(&body, chunk ? 0u : (uint32_t)program.values.size());
    // Keeps at most 27 characters and fills with zeros to 28, so a terminator is present even
    // after a 40-character name is cut.
    std::string name = program.name.substr(0, kNameSize - 1);
    name.resize(kNameSize, '\0');
    body += name;
    if (chunk) {
        putBig(&body, (uint32_t)preset.data.size());
        body += preset.data;
    } else {
        for (float value : program.values)
            putBigFloat(&body, value);
    }
    std::string out;
    putMagic(&out, "CcnK");
    putBig(&out, (uint32_t)body.size());
    return out + body;
}

} // namespace

// A single program with an empty program list is still written, with an empty name and no values.
std::string writePreset(const Preset& preset) {
    if (!preset.bank) {
        PresetProgram none;
        return programRecord(preset, preset.programs.empty() ? none : preset.programs[0],
                             preset.chunk);
    }
    std::string body;
    putMagic(&body, preset.chunk ? "FBCh" : "FxBk");
    putBig(&body, 2u);
    putBig(&body, (uint32_t)preset.pluginId);
    putBig(&body, (uint32_t)preset.pluginVersion);
    // A chunk bank writes no program records, so its count cannot come from the list and is taken
    // from programCount.
    int32_t count = preset.chunk ? preset.programCount : (int32_t)preset.programs.size();
    putBig(&body, (uint32_t)count);
    putBig(&body, (uint32_t)preset.currentProgram);
    // Eight words of the head come before or are already in place, counting the magic and size
    // added below; zeros fill it up to 156 bytes.
    body.append(kBankHead - 32, '\0');
    if (preset.chunk) {
        putBig(&body, (uint32_t)preset.data.size());
        body += preset.data;
    } else {
        for (const PresetProgram& program : preset.programs)
            body += programRecord(preset, program, false);
    }
    std::string out;
    putMagic(&out, "CcnK");
    putBig(&out, (uint32_t)body.size());
    return out + body;
}

} // namespace render
