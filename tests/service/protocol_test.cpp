// The protocol table: the code values the editor relies on, and the fuzz dictionary, which
// must hold every code of the table and nothing that is not one.
#include "testkit.h"
#include "wire.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>

TEST(Protocol, CodeValuesAsTheWireCarriesThem) {
    EXPECT_EQ(0x20746567u, quorvstCode("get "));
    EXPECT_EQ(0x20204B4Fu, QUORVST_OK);
    EXPECT_EQ(0x4C494146u, QUORVST_FAIL);
    EXPECT_EQ(0x54414443u, QUORVST_CDAT);
    EXPECT_EQ(0x74697865u, QUORVST_EXIT);
    EXPECT_EQ(26, QUORVST_COMMAND_COUNT);
    std::set<uint32_t> codes;
    for (const QuorvstCommand& command : QUORVST_COMMANDS) {
        EXPECT_EQ(Wire().code(command.name).bytes, Wire().code(command.code).bytes) << command.name;
        EXPECT_EQ(&command, quorvstFindCommand(command.code)) << command.name;
        EXPECT_TRUE(codes.insert(command.code).second) << command.name;
        EXPECT_EQ(std::string::npos, std::string(command.request).find_first_not_of("ifusva"))
            << command.name;
        EXPECT_EQ(std::string::npos, std::string(command.answer).find_first_not_of("ifsv"))
            << command.name;
    }
    EXPECT_EQ(nullptr, quorvstFindCommand(QUORVST_OK));
}

TEST(Protocol, FuzzDictionaryHoldsEveryCode) {
    std::string dictionary = readFile(std::string(QUORVST_SOURCE_DIR) + "/fuzz/service.dict");
    ASSERT_FALSE(dictionary.empty());
    std::set<std::string> listed, table;
    std::istringstream lines(dictionary);
    std::string line;
    // Codes are the entries of four plain characters; the others are values in escapes.
    while (std::getline(lines, line))
        if (line.size() == 6 && line[0] == '"' && line[5] == '"' && line.find('\\') == line.npos)
            listed.insert(line.substr(1, 4));
    for (const QuorvstCommand& command : QUORVST_COMMANDS)
        table.insert(command.name);
    EXPECT_EQ(table, listed);
}
