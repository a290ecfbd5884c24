// The description schema (docs/description.xsd) takes the documents the program writes, with
// every number as it prints it, and refuses a document whose elements stand out of order, lack
// an element or an attribute, or carry a value the program never writes.
#include "schema.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>

namespace {

// Runs the program with -i on the fixture plug-in, which the config string shapes, and hands back
// its status, output and error text. Both tests get their documents here: one breaks them edit by
// edit and expects complaints, the other looks up printed numbers in an intact one. The log is
// there because fixtureEnv takes one; nothing here reads it. TZ is pinned so that a printed time
// does not depend on the host's zone.
RunResult describe(const std::string& config) {
    FixtureLog log;
    std::vector<std::string> env = fixtureEnv(config, log);
    env.push_back("TZ=UTC");
    return runQuorvst({"-i", fixturePath()}, "", env);
}

// An effect with programs and one parameter of each kind the document distinguishes: a named
// switch, a stepped parameter without texts (an empty value type), a linear and a non-linear
// display with their labels, and a display whose ends read "-inf" and "+inf".
const char* const kEffectConfig = "params=5;progs=2;value=0.25;prog.0.name=Lo & Hi;"
                                  "prog.0.values=0.5,1,0.125,0.75,0;prog.1.name=Two;"
                                  "param.0.kind=switch;param.0.label=dB;param.1.kind=empty;"
                                  "param.2.kind=db;param.2.label=dB;param.3.kind=freq;"
                                  "param.4.kind=three:-2000000|5|1000000";
// The shell counterpart: two sub-plug-ins, one with a negative id, whose names hold & and < > and
// so have to come out escaped. The mutation table searches for that escaped form, &lt;Two&gt;.
const char* const kShellConfig = "category=10;uid=77;subplugins=11:Lo & Hi,-5:<Two>";

// The lines of a text, each with its line end.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // One past the line feed, so each piece keeps its own; a last piece without one is kept as
        // it is. Joining the pieces therefore gives back the text byte for byte, which mutate
        // relies on.
        end = end == std::string::npos ? text.size() : end + 1;
        lines.push_back(text.substr(start, end - start));
        start = end;
    }
    return lines;
}

// Index of the first line that starts with prefix, or npos. The match is tried at column 0 alone,
// so the tabs in a prefix fix the depth: "\t<Category>" does not match a line indented by two
// tabs.
size_t findLine(const std::vector<std::string>& lines, const std::string& prefix) {
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].rfind(prefix, 0) == 0)
            return i;
    return std::string::npos;
}

// The lines [first, end) of the element whose start line begins with prefix: one line for an
// empty element, else up to its end tag at the same indentation.
bool elementLines(const std::vector<std::string>& lines, const std::string& prefix, size_t* first,
                  size_t* end) {
    *first = findLine(lines, prefix);
    // On this path *end stays unset, so callers may read it only after a true result.
    if (*first == std::string::npos)
        return false;
    const std::string& start = lines[*first];
    // An element that closes on its start line, either as <Param ... /> or as <Flags>16</Flags>,
    // is a block of one line; looking for a separate end tag would run past it.
    if (start.find("/>") != std::string::npos || start.find("</") != std::string::npos) {
        *end = *first + 1;
        return true;
    }
    // The element's name lies between '<' and the first space or '>'. For "\t<VSTPrograms>\n"
    // indent is 1 and nameEnd 13, so the 11 characters from position 2 are taken and close becomes
    // "\t</VSTPrograms>\n".
    size_t indent = start.find('<');
    size_t nameEnd = start.find_first_of(" >", indent);
    std::string close =
        start.substr(0, indent) + "</" + start.substr(indent + 1, nameEnd - indent - 1) + ">\n";
    // The whole line is compared, tabs included, so an end tag of the same name at another depth
    // is passed over.
    for (size_t i = *first + 1; i < lines.size(); ++i)
        if (lines[i] == close) {
            *end = i + 1;
            return true;
        }
    return false;
}

// MOVE_BEFORE and REMOVE work on whole elements, found by their start line; REPLACE works on the
// raw text and may cut anywhere, even inside a tag.
enum Edit { MOVE_BEFORE, REMOVE, REPLACE };

/// One broken document: the edit applied to the effect or the shell document.
struct Mutation {
    // Names the case in the failure messages.
    const char* what;
    // True takes the shell document, false the effect document.
    bool shell;
    Edit edit;
    std::string a; ///< MOVE_BEFORE, REMOVE: the element's start line prefix; REPLACE: the text
    std::string b; ///< MOVE_BEFORE: the line prefix it moves in front of; REPLACE: new text
};

// The mutated document, or "" when the edit does not apply (the table has gone stale).
std::string mutate(const std::string& document, const Mutation& m) {
    if (m.edit == REPLACE) {
        // Only the first occurrence is changed, so the text has to be specific enough to hit the
        // intended place. Rows such as "<Flags>16<" include the next '<' so that they match the
        // complete number.
        size_t at = document.find(m.a);
        if (at == std::string::npos)
            return "";
        return document.substr(0, at) + m.b + document.substr(at + m.a.size());
    }
    std::vector<std::string> lines = splitLines(document);
    size_t first, end;
    if (!elementLines(lines, m.a, &first, &end))
        return "";
    std::vector<std::string> block(lines.begin() + first, lines.begin() + end);
    // The block goes out before the target is looked up. The index found below then counts in the
    // shortened list, and a moved element cannot be found as its own target.
    lines.erase(lines.begin() + first, lines.begin() + end);
    if (m.edit == MOVE_BEFORE) {
        size_t before = findLine(lines, m.b);
        if (before == std::string::npos)
            return "";
        // The target may also be an end tag: in front of "\t\t</VSTParametersStructure>" the block
        // becomes that element's last child. REMOVE skips this step and ignores b.
        lines.insert(lines.begin() + before, block.begin(), block.end());
    }
    std::string text;
    for (const std::string& line : lines)
        text += line;
    return text;
}

} // namespace

TEST(DescriptionSchema, RefusesElementsOutOfOrderMissingPartsAndForeignValues) {
    RunResult effect = describe(kEffectConfig);
    ASSERT_EQ(0, effect.status) << effect.err;
    // The untouched documents have to pass first; otherwise a complaint about an edited one would
    // not show that the edit caused it.
    ASSERT_EQ("", schemaComplaint(effect.out));
    RunResult shell = describe(kShellConfig);
    ASSERT_EQ(0, shell.status) << shell.err;
    ASSERT_EQ("", schemaComplaint(shell.out));

    // The search texts are exact, tabs and quotes included, and depend on the two configs above:
    // value="0.25" comes from value=0.25, name="Two" from prog.1.name. A change to a config or to
    // the document's layout has to be followed here. An empty replacement drops the attribute.
    const Mutation mutations[] = {
        // Elements out of order.
        {"time stamp before file name", false, MOVE_BEFORE, "\t<TimeStamp>", "\t<Filename>"},
        {"shell order in an effect", false, MOVE_BEFORE, "\t<Category>", "\t<UniqueID>"},
        {"effect order in a shell", true, MOVE_BEFORE, "\t<UniqueID>", "\t<Category>"},
        {"product before vendor", false, MOVE_BEFORE, "\t\t<ProductString>", "\t\t<VendorString>"},
        {"outputs before inputs", false, MOVE_BEFORE, "\t\t<NumOutputs>", "\t\t<NumInputs>"},
        {"description first", false, MOVE_BEFORE, "\t<VSTPluginDescription>", "\t<UniqueID>"},
        {"programs after properties", false, MOVE_BEFORE, "\t<VSTPrograms>",
         "\t<QUORVSTPluginProperties>"},
        {"display kinds first", false, MOVE_BEFORE, "\t<QUORVSTPluginProperties>",
         "\t<VSTPluginProperties>"},
        {"program before default", false, MOVE_BEFORE, "\t\t<Program name=\"Two\"",
         "\t\t<DefaultProgram>"},
        {"value type after parameters", false, MOVE_BEFORE, "\t\t\t<ValueType name=\"ptype01\"",
         "\t\t</VSTParametersStructure>"},
        {"sub-plug-in first", true, MOVE_BEFORE, "\t<VSTPlugin id=\"11\"", "\t<Category>"},
        // Elements missing.
        {"no time stamp", false, REMOVE, "\t<TimeStamp>", ""},
        {"no flags", false, REMOVE, "\t\t<Flags>", ""},
        {"no programs", false, REMOVE, "\t<VSTPrograms>", ""},
        {"no display kinds", false, REMOVE, "\t<QUORVSTPluginProperties>", ""},
        {"structure without defaults", false, REMOVE, "\t\t<DefaultProgram>", ""},
        {"type never declared", false, REMOVE, "\t\t\t<ValueType name=\"ptype00\"", ""},
        {"shell without id", true, REMOVE, "\t<UniqueID>", ""},
        // Attributes missing.
        {"value without id", false, REPLACE, "<Param id=\"0\" value=\"0.25\" />",
         "<Param value=\"0.25\" />"},
        {"value without value", false, REPLACE, "<Param id=\"0\" value=\"0.25\" />",
         "<Param id=\"0\" />"},
        {"program without name", false, REPLACE, "<Program name=\"Two\" id", "<Program id"},
        {"program without id", false, REPLACE, "<Program name=\"Two\" id=\"1\">",
         "<Program name=\"Two\">"},
        {"value type without name", false, REPLACE, "<ValueType name=\"ptype01\">", "<ValueType>"},
        {"entry without name", false, REPLACE, "<Entry name=\"Off\" value", "<Entry value"},
        {"entry without range", false, REPLACE, "<Entry name=\"Off\" value=\"[0, 0.5]\" />",
         "<Entry name=\"Off\" />"},
        {"parameter without name", false, REPLACE, "<Param name=\"P1\" shortName",
         "<Param shortName"},
        {"parameter without short name", false, REPLACE, " shortName=\"P1\"", ""},
        {"parameter without id", false, REPLACE, "type=\"ptype01\" id=\"1\" />",
         "type=\"ptype01\" />"},
        {"display without kind", false, REPLACE, " kind=\"linear\"", ""},
        {"display without minimum", false, REPLACE, " minDisplayValue=\"-60\"", ""},
        {"display without maximum", false, REPLACE, " maxDisplayValue=\"20000\"", ""},
        {"display without id", false, REPLACE, "<Param id=\"2\" kind", "<Param kind"},
        {"sub-plug-in without name", true, REPLACE, " name=\"&lt;Two&gt;\"", ""},
        {"sub-plug-in without id", true, REPLACE, "<VSTPlugin id=\"11\" ", "<VSTPlugin "},
        // Values the program never prints.
        {"integer with a leading zero", false, REPLACE, "<Flags>16<", "<Flags>016<"},
        {"integer with a plus", false, REPLACE, "<Flags>16<", "<Flags>+16<"},
        {"integer with a point", false, REPLACE, "<Flags>16<", "<Flags>16.0<"},
        {"integer beyond 32 bits", false, REPLACE, "<Version>1<", "<Version>4294967297<"},
        {"time stamp as a float", false, REPLACE, "<TimeStamp>", "<TimeStamp>0.5"},
        {"category misspelt", false, REPLACE, "<Category>effect<", "<Category>Effect<"},
        {"shell's category elsewhere", true, REPLACE, "<Category>shell<", "<Category>effect<"},
        {"trailing zero", false, REPLACE, "value=\"0.25\"", "value=\"0.250\""},
        {"no leading zero", false, REPLACE, "value=\"0.25\"", "value=\".25\""},
        {"exponent where %g prints none", false, REPLACE, "value=\"0.25\"", "value=\"2.5e-01\""},
        {"seven significant digits", false, REPLACE, "value=\"0.25\"", "value=\"0.2500001\""},
        {"schema infinity", false, REPLACE, "value=\"0.25\"", "value=\"INF\""},
        {"schema not-a-number", false, REPLACE, "value=\"0.25\"", "value=\"NaN\""},
        {"range without spaces", false, REPLACE, "value=\"[0, 0.5]\"", "value=\"[0,0.5]\""},
        {"range beyond the grid", false, REPLACE, "value=\"[0, 0.5]\"", "value=\"[0, 2]\""},
        {"unknown kind", false, REPLACE, "kind=\"linear\"", "kind=\"log\""},
        {"type name of one digit", false, REPLACE, "type=\"ptype00\"", "type=\"ptype0\""},
        {"type that is not there", false, REPLACE, "type=\"ptype01\"", "type=\"ptype03\""},
        {"two parameters with one type", false, REPLACE, "type=\"ptype01\"", "type=\"ptype00\""},
        {"display of no parameter", false, REPLACE, "<Param id=\"3\" kind", "<Param id=\"7\" kind"},
        {"program value of no parameter", false, REPLACE, "<Param id=\"4\" value=\"0\" />",
         "<Param id=\"9\" value=\"0\" />"},
        {"parameter id twice", false, REPLACE, "type=\"ptype01\" id=\"1\"",
         "type=\"ptype01\" id=\"0\""},
        {"negative index", false, REPLACE, "<Program name=\"Two\" id=\"1\">",
         "<Program name=\"Two\" id=\"-1\">"},
        {"program id twice", false, REPLACE, "<Program name=\"Two\" id=\"1\">",
         "<Program name=\"Two\" id=\"0\">"},
        {"sub-plug-in id 0", true, REPLACE, "<VSTPlugin id=\"11\"", "<VSTPlugin id=\"0\""},
        // Anything else.
        {"foreign element", false, REPLACE, "\t<VSTPrograms>\n", "\t<Extra/>\n\t<VSTPrograms>\n"},
        {"foreign attribute", false, REPLACE, "<Program name=\"Two\"",
         "<Program extra=\"1\" name=\"Two\""},
        {"text in an empty element", false, REPLACE, "<Param id=\"0\" value=\"0.25\" />",
         "<Param id=\"0\" value=\"0.25\">x</Param>"},
    };
    for (const Mutation& m : mutations) {
        std::string broken = mutate(m.shell ? shell.out : effect.out, m);
        // Without this check a stale row would go unnoticed: mutate returns "", xmllint rejects an
        // empty document, and the row would count as refused.
        ASSERT_NE("", broken) << m.what << ": the edit no longer applies";
        // Here a complaint is the wanted result. The expectation does not stop the loop, so one
        // run reports every row that was accepted.
        EXPECT_NE("", schemaComplaint(broken)) << m.what << ": accepted\n" << broken;
    }
}

// Values printed as %g prints floats, special ones included, in a document the program
// writes: the schema takes every one, and each is in the document as C's %g prints it.
TEST(DescriptionSchema, TakesEveryFloatAsPrinted) {
    // Several values sit at the edges where %g changes form: 1e-4 prints as 0.0001 but 9.99999e-5
    // with an exponent, and 999999 stays plain while 999999.5 rounds at six digits to 1e+06.
    std::vector<float> values = {
        INFINITY,    -INFINITY, NAN,          -NAN,      0.0f,  -0.0f,    1e-4f,
        9.99999e-5f, 999999.0f, 999999.5f,    123456.7f, 0.1f,  1.0f / 3, FLT_MAX,
        -FLT_MAX,    FLT_MIN,   FLT_TRUE_MIN, 1e6f,      -2e6f, 1.5e-7f,
    };
    // The fixed seed gives the same numbers on each run, so a failure can be repeated.
    std::mt19937 random(19);
    // Adds 100 random values to the 20 listed.
    while (values.size() < 120) {
        uint32_t bits = random();
        float value;
        // Takes the 32 random bits as a float's representation, which spreads the values over
        // signs and exponents, and can also yield subnormals, infinities or NaNs.
        memcpy(&value, &bits, sizeof value);
        values.push_back(value);
    }
    std::string config = "params=" + std::to_string(values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        char text[64];
        // %a writes the float exactly in hexadecimal, 1/3 as 0x1.555556p-2. Six decimal digits
        // would already have rounded the value before the program printed it.
        snprintf(text, sizeof text, ";param.%zu.value=%a", i, values[i]);
        config += text;
    }
    RunResult r = describe(config);
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ("", schemaComplaint(r.out));
    for (size_t i = 0; i < values.size(); ++i) {
        char line[96];
        // The index in the line ties each number to its own parameter, so a right value under a
        // wrong id fails. With six significant digits 123456.7 is expected as 123457.
        snprintf(line, sizeof line, "\t\t\t<Param id=\"%zu\" value=\"%g\" />\n", i, values[i]);
        EXPECT_NE(std::string::npos, r.out.find(line)) << line;
    }
    // Spelled out by hand because the loop above formats its expectation with the same %g; this
    // also shows that the list still produces the special forms.
    for (const char* printed :
         {"\"inf\"", "\"-inf\"", "\"nan\"", "\"-nan\"", "\"-0\"", "\"1e+06\""})
        EXPECT_NE(std::string::npos, r.out.find(printed)) << printed;
}
