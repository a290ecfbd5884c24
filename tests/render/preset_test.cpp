// Preset files byte by byte: a fixed table of program and bank files of both kinds, each read
// into its fields and written back to the same bytes; every shortened file, a byte too many,
// a size field that lies and a foreign record are refused.
#include "render/engine.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Takes ints so that values above 0x7F, such as 0x9B, can stand in the braces without a narrowing
// error where char is signed. Appending one char at a time keeps zero bytes.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values)
        out += (char)v;
    return out;
}

// Built by count, since a string made from a literal would end at its first zero byte.
std::string zeros(size_t count) {
    return std::string(count, '\0');
}

// "QFX1", version 1.
const std::string kId = bytes({0x51, 0x46, 0x58, 0x31, 0, 0, 0, 1});

// The same content in two forms: the exact bytes of the file and the fields they stand for.
struct Row {
    const char* what;
    std::string file;
    render::Preset preset;
};

// Numbers are stored high byte first, and the size field counts what follows its own eight bytes.
// For the first row that is 4 + 4 + 8 + 4 + 28 + 8 = 56, or 0x38.
std::vector<Row> table() {
    std::vector<Row> rows;
    // Holds the id and version that kId spells in bytes; each row starts from its own copy, so no
    // flag carries over.
    render::Preset p;
    p.pluginId = 0x51465831;
    p.pluginVersion = 1;

    render::Preset program = p;
    program.programCount = 1;
    // The 2 in the file's count field is the number of values, not of programs. The name is padded
    // with zeros to 28 bytes, and 0.5 is stored as 3F 00 00 00.
    program.programs = {{"Init", {0.5f, 1.0f}}};
    rows.push_back({"program of values",
                    "CcnK" + bytes({0, 0, 0, 0x38}) + "FxCk" + bytes({0, 0, 0, 1}) + kId +
                        bytes({0, 0, 0, 2}) + "Init" + zeros(24) +
                        bytes({0x3F, 0, 0, 0, 0x3F, 0x80, 0, 0}),
                    program});

    render::Preset chunk = p;
    chunk.chunk = true;
    chunk.programCount = 1;
    chunk.programs = {{"Lead", {}}};
    chunk.data = "abc";
    rows.push_back({"program of a chunk",
                    "CcnK" + bytes({0, 0, 0, 0x37}) + "FPCh" + bytes({0, 0, 0, 1}) + kId +
                        bytes({0, 0, 0, 0}) + "Lead" + zeros(24) + bytes({0, 0, 0, 3}) + "abc",
                    chunk});

    // The data is opaque, so programs stays empty and the count of 3 comes from its own field; the
    // 1 after it in the file is the current program.
    render::Preset bankChunk = p;
    bankChunk.bank = true;
    bankChunk.chunk = true;
    bankChunk.programCount = 3;
    bankChunk.currentProgram = 1;
    bankChunk.data = "xyz";
    rows.push_back({"bank of a chunk",
                    "CcnK" + bytes({0, 0, 0, 0x9B}) + "FBCh" + bytes({0, 0, 0, 2}) + kId +
                        bytes({0, 0, 0, 3, 0, 0, 0, 1}) + zeros(124) + bytes({0, 0, 0, 3}) + "xyz",
                    bankChunk});

    render::Preset bank = p;
    bank.bank = true;
    bank.programCount = 2;
    bank.programs = {{"A", {0.25f}}, {"B", {-2.0f}}};
    // Each program in a bank of values is a complete program file with its own header and size: 4
    // + 4 + 8 + 4 + 28 + 4 = 52, or 0x34.
    std::string a = "CcnK" + bytes({0, 0, 0, 0x34}) + "FxCk" + bytes({0, 0, 0, 1}) + kId +
                    bytes({0, 0, 0, 1}) + "A" + zeros(27) + bytes({0x3E, 0x80, 0, 0});
    std::string b = "CcnK" + bytes({0, 0, 0, 0x34}) + "FxCk" + bytes({0, 0, 0, 1}) + kId +
                    bytes({0, 0, 0, 1}) + "B" + zeros(27) + bytes({0xC0, 0, 0, 0});
    // 148 bytes of bank fields plus two programs of 60 bytes make 268, or 0x010C, so this row also
    // fills the second size byte.
    rows.push_back({"bank of values",
                    "CcnK" + bytes({0, 0, 0x01, 0x0C}) + "FxBk" + bytes({0, 0, 0, 2}) + kId +
                        bytes({0, 0, 0, 2, 0, 0, 0, 0}) + zeros(124) + a + b,
                    bank});
    return rows;
}

} // namespace

TEST(Preset, FixedTableReadsAndWritesByteForByte) {
    for (const Row& row : table()) {
        EXPECT_EQ(row.file, render::writePreset(row.preset)) << row.what;
        render::Preset read;
        std::string why;
        // Fatal, as the field checks below mean nothing after a failed read.
        ASSERT_TRUE(render::readPreset(row.file, &read, &why)) << row.what << ": " << why;
        EXPECT_EQ(row.preset.bank, read.bank) << row.what;
        EXPECT_EQ(row.preset.chunk, read.chunk) << row.what;
        EXPECT_EQ(row.preset.pluginId, read.pluginId) << row.what;
        EXPECT_EQ(row.preset.pluginVersion, read.pluginVersion) << row.what;
        EXPECT_EQ(row.preset.programCount, read.programCount) << row.what;
        EXPECT_EQ(row.preset.currentProgram, read.currentProgram) << row.what;
        EXPECT_EQ(row.preset.data, read.data) << row.what;
        // Fatal, because the loop indexes both lists with one counter.
        ASSERT_EQ(row.preset.programs.size(), read.programs.size()) << row.what;
        for (size_t i = 0; i < read.programs.size(); ++i) {
            EXPECT_EQ(row.preset.programs[i].name, read.programs[i].name) << row.what;
            EXPECT_EQ(row.preset.programs[i].values, read.programs[i].values) << row.what;
        }
    }
}

TEST(Preset, DamagedFilesAreRefused) {
    for (const Row& row : table()) {
        render::Preset read;
        std::string why;
        // Tries each length from the empty file to one byte short, so cuts fall inside every
        // field.
        for (size_t size = 0; size < row.file.size(); ++size)
            EXPECT_FALSE(render::readPreset(row.file.substr(0, size), &read, &why))
                << row.what << " cut to " << size << " bytes";
        EXPECT_FALSE(render::readPreset(row.file + std::string(1, '\0'), &read, &why)) << row.what;
        std::string lying = row.file;
        // Raises the low size byte by 4, for example 0x38 to 0x3C; no row carries into the next
        // byte. The four bytes added below make the size agree with the file's length, so the
        // refusal has to come from the contents.
        lying[7] = (char)(lying[7] + 4);
        EXPECT_FALSE(render::readPreset(lying + "1234", &read, &why)) << row.what;
        std::string foreign = row.file;
        // Overwrites the four-letter record type after the size field with one of equal length,
        // leaving the size true.
        foreign.replace(8, 4, "RIFF");
        EXPECT_FALSE(render::readPreset(foreign, &read, &why)) << row.what;
    }
}
