// The describe action's documents, byte for byte, through the real program and the fixture.
#include "describe/describe.h"
#include "base/base.h"
#include "schema.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The time stamp the editor expects when the program runs with TZ=UTC: UTC fields read back
// as UTC, so the plain modification time in milliseconds.
std::string timeStampLine(const std::string& path) {
    struct stat status;
    if (stat(path.c_str(), &status) != 0)
        return "\t<TimeStamp>-1</TimeStamp>\n";
    return "\t<TimeStamp>" + std::to_string((long long)status.st_mtime * 1000) + "</TimeStamp>\n";
}

std::string effectHeader(const std::string& path) {
    return "<QUORVST>\n\n\t<Filename>" + path + "</Filename>\n" + timeStampLine(path);
}

// Every document written here is also held to the schema: whatever the fixture answers, the
// editor must be able to validate what it reads.
RunResult describe(const std::string& config, const FixtureLog& log,
                   const std::string& path = fixturePath()) {
    std::vector<std::string> env = fixtureEnv(config, log);
    env.push_back("TZ=UTC");
    RunResult r = runQuorvst({"-i", path}, "", env);
    if (r.status == 0) {
        EXPECT_EQ("", schemaComplaint(r.out)) << config;
    }
    return r;
}

const char* const kDescription = "\t<VSTPluginDescription>\n"
                                 "\t\t<VendorString></VendorString>\n"
                                 "\t\t<ProductString></ProductString>\n"
                                 "\t\t<EffectName></EffectName>\n"
                                 "\t\t<Flags>16</Flags>\n"
                                 "\t\t<Version>1</Version>\n"
                                 "\t\t<NumInputs>2</NumInputs>\n"
                                 "\t\t<UniqueID>1363564593</UniqueID>\n"
                                 "\t\t<NumOutputs>2</NumOutputs>\n";

} // namespace

TEST(EffectDocument, WithoutParametersSelectsProgramsButWritesNoBlocks) {
    FixtureLog log;
    RunResult r = describe("params=0;progs=2;category=2", log);
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ(effectHeader(fixturePath()) + "\t<UniqueID>1363564593</UniqueID>\n" +
                  "\t<Category>synth</Category>\n\n" + kDescription +
                  "\t\t<NumParams>0</NumParams>\n" + "\t</VSTPluginDescription>\n\n" +
                  "\t<VSTPrograms>\n\t</VSTPrograms>\n</QUORVST>\n",
              r.out);
    EXPECT_EQ("entry\n"
              "op=35 index=0 value=0 opt=0\n"
              "op=0 index=0 value=0 opt=0\n"
              "op=35 index=0 value=0 opt=0\n"
              "op=47 index=0 value=0 opt=0\n"
              "op=48 index=0 value=0 opt=0\n"
              "op=45 index=0 value=0 opt=0\n"
              "op=2 index=0 value=0 opt=0\n"
              "op=5 index=0 value=0 opt=0\n"
              "op=2 index=0 value=1 opt=0\n"
              "op=5 index=0 value=0 opt=0\n"
              "op=1 index=0 value=0 opt=0\n",
              log.text());
}

TEST(EffectDocument, WithoutProgramsHoldsOnlyTheDefaultBlock) {
    FixtureLog log;
    RunResult r = describe("params=2;value=0.25;param.1.value=0.3", log);
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("\t<VSTPrograms>\n"
                                            "\t\t<DefaultProgram>\n"
                                            "\t\t\t<Param id=\"0\" value=\"0.25\" />\n"
                                            "\t\t\t<Param id=\"1\" value=\"0.3\" />\n"
                                            "\t\t</DefaultProgram>\n"
                                            "\t</VSTPrograms>\n"
                                            "\t<VSTPluginProperties>\n"))
        << r.out;
    EXPECT_EQ(std::string::npos, log.text().find("op=2 ")) << "no program may be selected";
}

// One parameter of each display kind: value types, names, labels, linear and non-linear
// lines, in the order the editor reads them.
TEST(EffectDocument, ParameterKindsWholeDocument) {
    FixtureLog log;
    const std::string config = "params=14;progs=1;prog.0.name=Lo & Hi;prog.0.values=0.5,1,0.25;"
                               "value=0.75;param.9.value=0.125;"
                               "param.0.kind=switch;param.1.kind=auto;param.2.kind=empty;"
                               "param.3.kind=steps30;param.4.kind=db;param.4.label=dB;"
                               "param.5.kind=freq;param.5.label= Hz ;param.6.kind=const0;"
                               "param.7.kind=big;param.8.kind=text:A<B;param.8.name=Frequency;"
                               "param.9.label=   ;"
                               "param.10.kind=three:-2000000|5|1000000;"
                               "param.11.kind=three:1.5e3 x|7 dB|+3dB;"
                               "param.12.kind=three:|1|Off;"
                               "param.13.kind=three:-999999|0|999999";
    RunResult r = describe(config, log);
    ASSERT_EQ(0, r.status) << r.err;
    std::string values;
    std::string programValues;
    for (int i = 0; i < 14; ++i) {
        const char* value = i == 9 ? "0.125" : "0.75";
        const char* program = i == 0 ? "0.5" : i == 1 ? "1" : i == 2 ? "0.25" : value;
        values += "\t\t\t<Param id=\"" + std::to_string(i) + "\" value=\"" + value + "\" />\n";
        programValues +=
            "\t\t\t<Param id=\"" + std::to_string(i) + "\" value=\"" + program + "\" />\n";
    }
    std::string expected =
        effectHeader(fixturePath()) + "\t<UniqueID>1363564593</UniqueID>\n" +
        "\t<Category>effect</Category>\n\n" + kDescription + "\t\t<NumParams>14</NumParams>\n" +
        "\t</VSTPluginDescription>\n\n" + "\t<VSTPrograms>\n" + "\t\t<DefaultProgram>\n" + values +
        "\t\t</DefaultProgram>\n" + "\t\t<Program name=\"Lo &amp; Hi\" id=\"0\">\n" +
        programValues + "\t\t</Program>\n" + "\t</VSTPrograms>\n" +
        R"(	<VSTPluginProperties>
		<VSTParametersStructure>

			<ValueType name="ptype00">
				<Entry name="Off" value="[0, 0.5]" />
				<Entry name="On" value="[0.51, 1]" />
			</ValueType>

			<ValueType name="ptype01">
				<Entry name="Auto" value="[0, 1]" />
			</ValueType>

			<ValueType name="ptype02">
			</ValueType>

			<ValueType name="ptype08">
				<Entry name="A&lt;B" value="[0, 1]" />
			</ValueType>

			<Param name="P0" shortName="P0" type="ptype00" id="0" />
			<Param name="P1" shortName="P1" type="ptype01" id="1" />
			<Param name="P2" shortName="P2" type="ptype02" id="2" />
			<Param name="P3" shortName="P3" id="3" />
			<Param name="P4" shortName="P4" label="dB" id="4" />
			<Param name="P5" shortName="P5" label="Hz" id="5" />
			<Param name="P6" shortName="P6" id="6" />
			<Param name="P7" shortName="P7" id="7" />
			<Param name="Frequenc" shortName="Frequenc" type="ptype08" id="8" />
			<Param name="P9" shortName="P9" id="9" />
			<Param name="P10" shortName="P10" id="10" />
			<Param name="P11" shortName="P11" id="11" />
			<Param name="P12" shortName="P12" id="12" />
			<Param name="P13" shortName="P13" id="13" />
		</VSTParametersStructure>
	</VSTPluginProperties>

	<QUORVSTPluginProperties>
		<QUORVSTParametersStructure>
			<Param id="3" kind="nonlinear" minDisplayValue="S0" maxDisplayValue="S29" />
			<Param id="4" kind="linear" minDisplayValue="-60" maxDisplayValue="0" label="dB" />
			<Param id="5" kind="nonlinear" minDisplayValue="20" maxDisplayValue="20000" label="Hz" />
			<Param id="6" kind="linear" minDisplayValue="0" maxDisplayValue="0" />
			<Param id="7" kind="linear" minDisplayValue="-2e+06" maxDisplayValue="1e+06" />
			<Param id="9" kind="linear" minDisplayValue="0" maxDisplayValue="1" />
			<Param id="10" kind="nonlinear" minDisplayValue="-inf" maxDisplayValue="+inf" />
			<Param id="11" kind="nonlinear" minDisplayValue="1.5" maxDisplayValue="+3" label="dB" />
			<Param id="12" kind="nonlinear" minDisplayValue="" maxDisplayValue="Off" />
			<Param id="13" kind="nonlinear" minDisplayValue="-999999" maxDisplayValue="999999" />
		</QUORVSTParametersStructure>
	</QUORVSTPluginProperties>

</QUORVST>
)";
    EXPECT_EQ(expected, r.out);
}

// Each row: fixture configuration and one line the document must hold.
struct TextCase {
    const char* config;
    std::string line;
};

// Describes the fixture configured by c.config: the document holds c.line (and, as every
// document described here, is valid).
static void expectValidLine(const TextCase& c) {
    FixtureLog log;
    RunResult r = describe(c.config, log);
    ASSERT_EQ(0, r.status) << c.config << "\n" << r.err;
    EXPECT_NE(std::string::npos, r.out.find(c.line)) << c.config << "\n" << r.out;
}

TEST(EffectDocument, TextsAreCutTrimmedAndEscaped) {
    const std::string quotes64(64, '"');
    const std::string amps64(64, '&');
    std::string quoted, amped;
    for (int i = 0; i < 42; ++i) // 42 * 6 = 252; a 43rd entity would not fit whole
        quoted += "&quot;";
    for (int i = 0; i < 51; ++i) // 51 * 5 = 255, the terminator fills the buffer
        amped += "&amp;";
    const std::string product70 = std::string(60, 'p') + "0123456789";
    const std::string name40 = std::string(30, 'n') + "0123456789";
    const std::string program30 = std::string(20, 'g') + "0123456789";
    const std::string vendorQuotes = "vendor=" + quotes64;
    const std::string vendorAmps = "vendor=" + amps64;
    const std::string vendor = "vendor=" + product70;
    const std::string product = "product=" + product70;
    const std::string name = "name=" + name40;
    const std::string program = "params=1;progs=1;prog.0.name=" + program30;
    const TextCase cases[] = {
        {"vendor=  Vendor X  ", "\t\t<VendorString>Vendor X</VendorString>\n"},
        {"", "\t\t<VendorString></VendorString>\n"},
        {vendor.c_str(), "\t\t<VendorString>" + product70.substr(0, 64) + "</VendorString>\n"},
        {product.c_str(), "\t\t<ProductString>" + product70.substr(0, 64) + "</ProductString>\n"},
        {name.c_str(), "\t\t<EffectName>" + name40.substr(0, 32) + "</EffectName>\n"},
        {program.c_str(), "\t\t<Program name=\"" + program30.substr(0, 24) + "\" id=\"0\">\n"},
        {"params=1;progs=1;prog.0.name=  It's <2> ", "\t\t<Program name=\"It's &lt;2&gt;\""},
        {"params=1;param.0.name=Frequency", "<Param name=\"Frequenc\" shortName=\"Frequenc\" id"},
        {"params=1;param.0.label=Kilohertz", "shortName=\"P0\" label=\"Kilohert\" id=\"0\" />\n"},
        {"params=1;param.0.label=    ", "<Param name=\"P0\" shortName=\"P0\" id=\"0\" />\n"},
        {"params=1;param.0.label=a\"b", "shortName=\"P0\" label=\"a&quot;b\" id=\"0\" />\n"},
        // Control characters cannot appear in XML at all; tab stays.
        {"vendor=A%01B%1F%09C%7F", "\t\t<VendorString>AB\tC\x7f</VendorString>\n"},
        {vendorQuotes.c_str(), "\t\t<VendorString>" + quoted + "</VendorString>\n"},
        {vendorAmps.c_str(), "\t\t<VendorString>" + amped + "</VendorString>\n"},
        // A display that fills its buffer without a terminator ends at the buffer's last byte.
        {"params=1;kind=long",
         "\t\t\t\t<Entry name=\"" + std::string(255, 'x') + "\" value=\"[0, 1]\" />\n"},
        {"params=1;fill.op7=7",
         "<Param id=\"0\" kind=\"linear\" minDisplayValue=\"inf\" maxDisplayValue=\"inf\" />\n"},
        {"category=0", "\t<Category>unknown</Category>\n"},
        {"category=3", "\t<Category>analysis</Category>\n"},
        {"category=5", "\t<Category>spacializer</Category>\n"},
        {"category=9", "\t<Category>offline_processor</Category>\n"},
        {"category=11", "\t<Category>generator</Category>\n"},
        {"category=12", "\t<Category>new</Category>\n"},
        {"category=-1", "\t<Category>new</Category>\n"},
    };
    for (const TextCase& c : cases)
        expectValidLine(c);
}

// Every text field at its own cut, with characters of one to four bytes and Latin-1 bytes on
// both sides of the cut: a cut ends before a character that does not fit whole, a byte that
// is not UTF-8 becomes its Windows-1252 character, and the document stays well-formed.
TEST(EffectDocument, TextsAreUtf8AndCutsNeverSplitACharacter) {
    struct Field {
        size_t cut;
        std::string config; ///< the key that takes the text
        std::string before; ///< the line up to the text
        std::string after;  ///< the line after the text
    };
    const Field fields[] = {
        {64, "vendor=", "\t\t<VendorString>", "</VendorString>\n"},
        {64, "product=", "\t\t<ProductString>", "</ProductString>\n"},
        {32, "name=", "\t\t<EffectName>", "</EffectName>\n"},
        {24, "params=1;progs=1;prog.0.name=", "\t\t<Program name=\"", "\" id=\"0\">\n"},
        {8, "params=1;param.0.name=", "\t\t\t<Param name=\"", "\" shortName=\""},
        {8, "params=1;param.0.label=", " label=\"", "\" id=\"0\" />\n"},
    };
    const std::string e = "\xC3\xA9", euro = "\xE2\x82\xAC", smile = "\xF0\x9F\x98\x80";
    for (const Field& f : fields) {
        const std::string a1(f.cut - 1, 'a'), a2(f.cut - 2, 'a'), a3(f.cut - 3, 'a');
        const struct {
            std::string text;     ///< as the plug-in writes it
            std::string expected; ///< as the document holds it
        } rows[] = {
            // UTF-8: a character across the cut is left out whole; one that ends on it stays.
            {a1 + e + "b", a1},
            {a2 + e + "b", a2 + e},
            {a2 + euro, a2},
            {a3 + euro + "b", a3 + euro},
            {a3 + smile, a3},
            // Latin-1 and Windows-1252: one byte is one character, so the cut is exact.
            {a1 + "\xE9"
                  "b",
             a1 + e},
            {a2 + "\x80\x99", a2 + euro + "\xE2\x84\xA2"},
            // A lead byte without its continuation is a Windows-1252 character of its own.
            {a1 + "\xC3(", a1 + "\xC3\x83"},
            {a2 + "\xE2\x82(", a2 + "\xC3\xA2\xE2\x80\x9A"},
        };
        for (const auto& row : rows) {
            std::string encoded;
            for (unsigned char c : row.text) {
                char hex[4];
                snprintf(hex, sizeof hex, "%%%02X", c);
                encoded += hex;
            }
            FixtureLog log;
            RunResult r = describe(f.config + encoded, log);
            ASSERT_EQ(0, r.status) << f.config << encoded << "\n" << r.err;
            EXPECT_NE(std::string::npos, r.out.find(f.before + row.expected + f.after))
                << f.config << encoded << "\n"
                << r.out;
        }
    }
}

TEST(EffectDocument, BytesThatAreNotUtf8AreReadAsWindows1252) {
    std::string quotes;
    for (int i = 0; i < 42; ++i)
        quotes += "&quot;";
    const std::string quoteVendor = "vendor=" + std::string(42, '"') + "%80%80";
    const TextCase cases[] = {
        // Real names: Latin-1 and UTF-8 spellings of the same word give the same text.
        {"params=1;param.0.name=Gr%F6%DFe", "<Param name=\"Gr\xC3\xB6\xC3\x9F"
                                            "e\""},
        {"params=1;param.0.name=Lautst%E4rke", "<Param name=\"Lautst\xC3\xA4r\""},
        {"params=1;param.0.name=Lautst%C3%A4rke", "<Param name=\"Lautst\xC3\xA4\""},
        {"params=1;param.0.label=%B5s", "label=\"\xC2\xB5s\""},
        // 0x80 to 0x9F: Windows-1252, the five undefined bytes as their C1 controls.
        {"vendor=%80%81%82%83%84%85%86%87%88%89%8A%8B%8C%8D%8E%8F",
         "<VendorString>\xE2\x82\xAC\xC2\x81\xE2\x80\x9A\xC6\x92\xE2\x80\x9E\xE2\x80\xA6"
         "\xE2\x80\xA0\xE2\x80\xA1\xCB\x86\xE2\x80\xB0\xC5\xA0\xE2\x80\xB9\xC5\x92\xC2\x8D"
         "\xC5\xBD\xC2\x8F</VendorString>"},
        {"vendor=%90%91%92%93%94%95%96%97%98%99%9A%9B%9C%9D%9E%9F",
         "<VendorString>\xC2\x90\xE2\x80\x98\xE2\x80\x99\xE2\x80\x9C\xE2\x80\x9D\xE2\x80\xA2"
         "\xE2\x80\x93\xE2\x80\x94\xCB\x9C\xE2\x84\xA2\xC5\xA1\xE2\x80\xBA\xC5\x93\xC2\x9D"
         "\xC5\xBE\xC5\xB8</VendorString>"},
        {"vendor=%A0%A9%C0%FF", "<VendorString>\xC2\xA0\xC2\xA9\xC3\x80\xC3\xBF</VendorString>"},
        // Not UTF-8: overlong forms, surrogates, past U+10FFFF, a lone continuation byte.
        {"vendor=%C0%AF%E0%80%AF", "<VendorString>\xC3\x80\xC2\xAF\xC3\xA0\xE2\x82\xAC\xC2\xAF<"},
        {"vendor=%ED%A0%80", "<VendorString>\xC3\xAD\xC2\xA0\xE2\x82\xAC</VendorString>"},
        {"vendor=%F4%90%80%80x", "<VendorString>\xC3\xB4\xC2\x90\xE2\x82\xAC\xE2\x82\xAC"
                                 "x<"},
        {"vendor=%F5%A9", "<VendorString>\xC3\xB5\xC2\xA9</VendorString>"},
        // UTF-8 passes unchanged, C1 controls and U+FFFD included; U+FFFE and U+FFFF are no
        // XML characters and are left out like the C0 controls.
        {"vendor=%C2%81%EF%BF%BD%F4%8F%BF%BF",
         "<VendorString>\xC2\x81\xEF\xBF\xBD\xF4\x8F\xBF\xBF<"},
        {"vendor=a%EF%BF%BEb%EF%BF%BFc", "<VendorString>abc</VendorString>"},
        // The escape buffer ends before a character that would not fit whole.
        {quoteVendor.c_str(), "<VendorString>" + quotes + "\xE2\x82\xAC<"},
    };
    for (const TextCase& c : cases)
        expectValidLine(c);
}

// Texts that fill the whole 256-byte buffer without a terminator end at its last byte, or
// before the character that byte would split.
TEST(EffectDocument, FullBuffersEndBeforeASplitCharacter) {
    std::string utf8, aEuro;
    for (int i = 0; i < 127; ++i)
        utf8 += "\xC3\xA9";
    for (int i = 0; i < 63; ++i)
        aEuro += "a\xE2\x82\xAC";
    const TextCase cases[] = {
        {"params=1;fill.op7=%C3%A9", "\t\t\t\t<Entry name=\"" + utf8 + "\" value=\"[0, 1]\" />\n"},
        // 255 Latin-1 bytes take 510 bytes as UTF-8; the escape buffer keeps 127 characters.
        {"params=1;fill.op7=%E9", "\t\t\t\t<Entry name=\"" + utf8 + "\" value=\"[0, 1]\" />\n"},
        // 64 times "a" and a three-byte character: the last one is split, its "a" stays.
        {"params=1;fill.op7=a%E2%82%AC",
         "\t\t\t\t<Entry name=\"" + aEuro + "a\" value=\"[0, 1]\" />\n"},
        {"category=10;subplugins=4:A;fill.op70=%C3%A9",
         "\t<VSTPlugin id=\"4\" name=\"" + utf8 + "\"/>\n"},
        {"category=10;subplugins=4:A;fill.op70=%E9",
         "\t<VSTPlugin id=\"4\" name=\"" + utf8 + "\"/>\n"},
    };
    for (const TextCase& c : cases)
        expectValidLine(c);
}

// Readings on the edge of the 0.1 deviation: the ratio is rounded to single precision and
// compared with the double-precision 0.33 or 0.67, which decides each of these rows.
TEST(EffectDocument, LinearityRoundsTheRatioToFloatAndTheDeviationToDouble) {
    const TextCase cases[] = {
        // 129 / 300 is 0.43 as a float, 0.1000000072 away from 0.33.
        {"split:0|129|201|300", "kind=\"nonlinear\" minDisplayValue=\"0\" maxDisplayValue=\"300\""},
        // 0.69 / 3 is 0.23 as a float, 0.0999999958 away; in double it would be past 0.1.
        {"split:0|0.69|2.01|3", "kind=\"linear\" minDisplayValue=\"0\" maxDisplayValue=\"3\""},
        // 0.43f is 0.1000000072 away from the double 0.33 (but not from 0.33f).
        {"split:0|0.43|0.67|1", "kind=\"nonlinear\" minDisplayValue=\"0\" maxDisplayValue=\"1\""},
        // 1.71 / 3 is 0.57 as a float, past 0.1 from 0.67; in double it would pass.
        {"split:0|0.99|1.71|3", "kind=\"nonlinear\" minDisplayValue=\"0\" maxDisplayValue=\"3\""},
        // Equal ends and a different middle: an infinite ratio fails.
        {"split:5|7|7|5", "kind=\"nonlinear\" minDisplayValue=\"5\" maxDisplayValue=\"5\""},
    };
    for (const TextCase& c : cases) {
        FixtureLog log;
        RunResult r = describe(std::string("params=1;kind=") + c.config, log);
        ASSERT_EQ(0, r.status) << c.config << "\n" << r.err;
        EXPECT_NE(std::string::npos, r.out.find("\t\t\t<Param id=\"0\" " + c.line + " />\n"))
            << c.config << "\n"
            << r.out;
    }
}

// The path is escaped and made UTF-8 like the plug-in's texts: a folder named in Latin-1
// (as older systems and archives leave them) must not make the document unreadable.
TEST(EffectDocument, PathIsEscapedAndUtf8InFilename) {
    const struct {
        const char* folder;
        const char* written;
    } rows[] = {
        {"a&b<c", "a&amp;b&lt;c"},
        {"caf\xE9", "caf\xC3\xA9"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"\x80%\x81", "\xE2\x82\xAC%\xC2\x81"},
    };
    for (const auto& row : rows) {
        char dir[] = "/tmp/qv_describe_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(dir));
        const std::string odd = std::string(dir) + "/" + row.folder;
        ASSERT_EQ(0, mkdir(odd.c_str(), 0755));
        const std::string path = odd + "/fixture.so";
        ASSERT_EQ(0, symlink(fixturePath().c_str(), path.c_str()));
        for (const char* config : {"category=1", "category=10"}) {
            FixtureLog log;
            RunResult r = describe(config, log, path);
            ASSERT_EQ(0, r.status) << r.err;
            EXPECT_NE(std::string::npos,
                      r.out.find("\t<Filename>" + std::string(dir) + "/" + row.written +
                                 "/fixture.so</Filename>\n" + timeStampLine(fixturePath())))
                << r.out;
        }
        unlink(path.c_str());
        rmdir(odd.c_str());
        rmdir(dir);
    }
}

TEST(ShellDocument, ListsSubPluginsEscapedAndNeverRepeatsAName) {
    struct ShellCase {
        const char* config;
        const char* entries;
    };
    const ShellCase cases[] = {
        {"category=10;uid=77;subplugins=11:Lo & Hi,-5:<Two>,9",
         "\t<VSTPlugin id=\"11\" name=\"Lo &amp; Hi\"/>\n"
         "\t<VSTPlugin id=\"-5\" name=\"&lt;Two&gt;\"/>\n"
         "\t<VSTPlugin id=\"9\" name=\"\"/>\n"},
        {"category=10;uid=77", ""},
    };
    for (const ShellCase& c : cases) {
        FixtureLog log;
        RunResult r = describe(c.config, log);
        ASSERT_EQ(0, r.status) << r.err;
        EXPECT_EQ("<QUORVST>\n\t<Filename>" + fixturePath() + "</Filename>\n" +
                      timeStampLine(fixturePath()) +
                      "\t<Category>shell</Category>\n\t<UniqueID>77</UniqueID>\n\n" + c.entries +
                      "</QUORVST>\n",
                  r.out);
    }
    // A shell is described without being opened and is asked nothing else.
    FixtureLog log;
    RunResult r = describe("category=10;subplugins=3:A", log);
    EXPECT_EQ("entry\n"
              "op=35 index=0 value=0 opt=0\n"
              "op=35 index=0 value=0 opt=0\n"
              "op=70 index=0 value=0 opt=0\n"
              "op=70 index=0 value=0 opt=0\n"
              "op=1 index=0 value=0 opt=0\n",
              log.text());
}

TEST(ShellDocument, UnterminatedNameEndsAtTheBuffersLastByte) {
    FixtureLog log;
    RunResult r = describe("category=10;subplugins=4:A;fill.op70=y", log);
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_NE(std::string::npos,
              r.out.find("\t<VSTPlugin id=\"4\" name=\"" + std::string(255, 'y') + "\"/>\n"))
        << r.out;
}

// Away from UTC the editor expects the UTC calendar fields of the modification time read back
// as local time: three hours east of UTC that is three hours before the modification time.
TEST(Writers, TimeStampReadsUtcFieldsAsLocalTime) {
    struct stat status;
    ASSERT_EQ(0, stat(fixturePath().c_str(), &status));
    const std::string line = "\t<TimeStamp>" +
                             std::to_string(((long long)status.st_mtime - 3 * 3600) * 1000) +
                             "</TimeStamp>\n\t<";
    for (const char* config : {"category=1", "category=10"}) {
        FixtureLog log;
        std::vector<std::string> env = fixtureEnv(config, log);
        env.push_back("TZ=<+03>-3");
        RunResult r = runQuorvst({"-i", fixturePath()}, "", env);
        ASSERT_EQ(0, r.status) << r.err;
        EXPECT_NE(std::string::npos, r.out.find(line)) << config << "\n" << r.out;
        EXPECT_EQ("", schemaComplaint(r.out)) << config;
    }
}

// The writers refuse what they cannot describe, writing nothing; the front end never hands
// them such plug-ins, so they are called directly here.
TEST(Writers, RefuseWrongPluginsWithoutOutputAndStampMissingPaths) {
    struct WriterCase {
        const char* config;
        bool shellWriter;
        bool nullEffect;
        int result;
        const char* start;
    };
    const WriterCase cases[] = {
        {"", false, true, RESULT_INVALID_PLUGIN, ""},
        {"", true, true, RESULT_INVALID_PLUGIN, ""},
        {"magic=1", false, false, RESULT_INVALID_PLUGIN, ""},
        {"magic=1;category=10", true, false, RESULT_INVALID_PLUGIN, ""},
        {"category=10", false, false, RESULT_INVALID_PLUGIN, ""},
        {"category=1", true, false, RESULT_INVALID_PLUGIN, ""},
        {"category=1", false, false, RESULT_OK,
         "<QUORVST>\n\n\t<Filename>/no/such/bundle</Filename>\n\t<TimeStamp>-1</TimeStamp>\n"},
        {"category=10", true, false, RESULT_OK,
         "<QUORVST>\n\t<Filename>/no/such/bundle</Filename>\n\t<TimeStamp>-1</TimeStamp>\n"},
    };
    VstPluginMainProc entry = nullptr;
    for (const WriterCase& c : cases) {
        FixtureLog log;
        setFixtureConfig(c.config, log);
        if (!entry)
            entry = loadFixtureEntry();
        ASSERT_NE(nullptr, entry);
        AEffect* effect = c.nullEffect ? nullptr
                                       : entry([](AEffect*, int32_t, int32_t, VstIntPtr, void*,
                                                  float) -> VstIntPtr { return 0; });
        FILE* out = tmpfile();
        ASSERT_NE(nullptr, out);
        int result = c.shellWriter ? QUORVST_CreateShellXML(effect, out, "/no/such/bundle")
                                   : QUORVST_CreateEffectXML(effect, out, "/no/such/bundle");
        EXPECT_EQ(c.result, result) << c.config;
        std::string text;
        rewind(out);
        for (int ch; (ch = fgetc(out)) != EOF;)
            text += (char)ch;
        fclose(out);
        EXPECT_EQ(c.start, text.substr(0, strlen(c.start))) << c.config;
        if (c.result != RESULT_OK) {
            EXPECT_EQ("", text) << c.config;
        } else {
            EXPECT_EQ("", schemaComplaint(text)) << c.config;
        }
        if (effect)
            effect->dispatcher(effect, effClose, 0, 0, nullptr, 0.0f);
    }
}

// A document that does not reach the caller whole is a failure (9), for an effect and a shell,
// whether standard output is full or closed. With standard output closed, a file the plug-in
// opens must not take its place and receive the document.
TEST(Writers, LostOutputEndsWithTheOutputFailureStatus) {
    const std::string program = std::string(QUORVST_EMULATOR[0] ? QUORVST_EMULATOR " " : "") +
                                QUORVST_PROGRAM_PATH + " -i ";
    const std::string pluginFile = "/tmp/quorvst-pluginfile-" + std::to_string(getpid());
    const std::string real = realPluginRoot() + "/usr/lib/vst/3BandEQ-vst.so";
    const struct {
        std::string plugin;
        std::string config;
        const char* redirect;
        int status;
    } rows[] = {
        {fixturePath(), "params=3;progs=2", "> /dev/full", 9},
        {fixturePath(), "params=3;progs=2", ">&-", 9},
        {fixturePath(), "params=3;progs=2;open.file=" + pluginFile, ">&-", 9},
        {fixturePath(), "params=3;progs=2;open.file=" + pluginFile, "> /dev/null", 0},
        {fixturePath(), "category=10;subplugins=1:A,2:B", "> /dev/full", 9},
        {fixturePath(), "category=10;subplugins=1:A,2:B", ">&-", 9},
        {real, "", "> /dev/full", 9},
        {real, "", ">&-", 9},
    };
    for (const auto& row : rows) {
        if (readFile(row.plugin).empty())
            continue; // the real plug-in is not installed for this build
        FixtureLog log;
        std::vector<std::string> env = fixtureEnv(row.config, log);
        for (const std::string& entry : realPluginEnv())
            env.push_back(entry);
        const std::string script = "exec " + program + row.plugin + " " + row.redirect;
        RunResult r = runCommand({"/bin/sh", "-c", script}, "", env);
        EXPECT_EQ(0, r.signal) << script;
        EXPECT_EQ(row.status, r.status) << row.config << " " << script << "\n" << r.err;
        // The plug-in's own files (its call log as well) never receive the document.
        EXPECT_EQ("", readFile(pluginFile)) << script;
        EXPECT_EQ(std::string::npos, log.text().find("<QUORVST>")) << script;
        unlink(pluginFile.c_str());
    }
}

// A plug-in that sets a decimal-comma locale in its entry point changes neither the numbers
// the document prints nor how its display texts are read: the document is the one written
// without that locale.
TEST(EffectDocument, PluginLocaleChangesNoNumber) {
    const std::string config = "params=3;value=0.5;param.1.value=0.25;param.0.kind=switch;"
                               "param.1.kind=split:0.5|1.5|2.5|3.5;"
                               "param.2.kind=three:1.5e3 x|7 dB|+3.5dB";
    FixtureLog plain;
    RunResult expected = describe(config, plain);
    ASSERT_EQ(0, expected.status) << expected.err;
    for (const char* line : {"\t\t\t<Param id=\"1\" value=\"0.25\" />\n",
                             "\t\t\t\t<Entry name=\"On\" value=\"[0.51, 1]\" />\n",
                             "<Param id=\"1\" kind=\"linear\" minDisplayValue=\"0.5\" "
                             "maxDisplayValue=\"3.5\" />\n",
                             "<Param id=\"2\" kind=\"nonlinear\" minDisplayValue=\"1.5\" "
                             "maxDisplayValue=\"+3.5\" label=\"dB\" />\n"})
        EXPECT_NE(std::string::npos, expected.out.find(line)) << line << expected.out;
    FixtureLog log;
    RunResult r = describe(config + ";locale=de_DE.UTF-8", log);
    ASSERT_EQ(0, r.status) << r.err;
    ASSERT_NE(std::string::npos, log.text().find("locale de_DE.UTF-8\n"))
        << "de_DE.UTF-8 is not installed (scripts/test.sh generates it)";
    // The plug-in itself formats in its locale.
    EXPECT_NE(std::string::npos, log.text().find("set 1 0,25\n")) << log.text();
    EXPECT_EQ(expected.out, r.out);
}
