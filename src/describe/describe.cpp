// Describe action: the shell and effect description documents, their escaping, and the
// parameter probes that find stepped, continuous, linear and non-linear parameters.
#include "describe/describe.h"
#include "base/base.h"

#include <sys/stat.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>

enum {
    TEXT_BUFFER_SIZE = 256, ///< every text asked of a plug-in lands in a buffer this size
    VENDOR_CUT = 64,        ///< characters kept of the vendor text
    PRODUCT_CUT = 64,       ///< characters kept of the product text
    EFFECT_NAME_CUT = 32,   ///< characters kept of the effect name
    PROGRAM_NAME_CUT = 24,  ///< characters kept of a program name
    PARAM_TEXT_CUT = 8,     ///< characters kept of a parameter name or label
    DISPLAY_ZEROED = 8,     ///< bytes cleared before a display request
    GRID_POINTS = 101,      ///< points of the value scan grid
    MAX_TEXT_CHANGES = 25,  ///< text changes a stepped parameter may show over the grid
};

enum {
    VALUE_CLASS_NONE = 0,       ///< not probed
    VALUE_CLASS_STEPPED = 1,    ///< a few named steps
    VALUE_CLASS_CONTINUOUS = 2, ///< numbers, or too many texts
};

// Characters that may start a displayed number, and those that may follow inside it.
static const char* const _numberStartSet = "-+01234567890.eE";
static const char* const _numberBodySet = "-+01234567890.eE ";
// A display string is cut after its leading number (no exponent letter: "1.5e3" is "1.5").
static const char* const _displayCutSet = "0123456789.-+";

static const char* const _categoryNames[] = {
    "unknown", "effect",     "synth",       "analysis",          "mastering", "spacializer",
    "roomfx",  "surroundfx", "restoration", "offline_processor", "new",       "generator",
};

/// One named stretch of a stepped parameter's range.
struct _VstValueRange {
    char text[TEXT_BUFFER_SIZE]; ///< display text as the plug-in wrote it
    float first;                 ///< first grid point showing it
    float last;                  ///< last grid point showing it (1 for the last range)
};

/// Ranges of one stepped parameter; each opens at a distinct grid point, so the grid bounds
/// their number.
struct _VstValueRanges {
    int count;                         ///< ranges found
    _VstValueRange range[GRID_POINTS]; ///< in order of the scan
};

/// What the properties part knows about one parameter.
struct _VstParamInfo {
    int valueClass;    ///< VALUE_CLASS_...
    char typeName[16]; ///< "ptypeNN" for a stepped parameter, else empty
};

/// Outcome of the linearity test.
struct _VstLinearity {
    int linear; ///< 1 when the displayed number follows the value
    float at0;  ///< number displayed at 0 (when linear)
    float at1;  ///< number displayed at 1 (when linear)
};

// ---------------------------------------------------------------------------------------
// Texts

// Removes leading and trailing spaces (only 0x20) in place.
static char* _trimSpaces(char* text) {
    size_t lead = strspn(text, " ");
    size_t length = strlen(text + lead);
    if (lead > 0)
        memmove(text, text + lead, length + 1);
    while (length > 0 && text[length - 1] == ' ')
        text[--length] = 0;
    return text;
}

// Windows-1252 characters of the bytes 0x80 to 0x9F. The five bytes the code page leaves
// undefined become the C1 control of the same number, as Windows and web browsers decode them.
static const uint16_t _windows1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// Length of the well-formed UTF-8 sequence at text (at most `left` bytes readable), or 0 when
// the first byte starts none: overlong forms, surrogates and code points past U+10FFFF are
// not UTF-8. Sets *code to the sequence's code point.
static int _utf8Sequence(const unsigned char* text, size_t left, uint32_t* code) {
    unsigned char lead = text[0];
    int length;
    unsigned char low = 0x80, high = 0xBF; // allowed range of the second byte
    if (lead < 0x80) {
        *code = lead;
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        *code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        *code = lead & 0x0F;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        *code = lead & 0x07;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if ((size_t)length > left)
        return 0;
    for (int k = 1; k < length; ++k) {
        unsigned char next = text[k];
        if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF))
            return 0;
        *code = (*code << 6) | (next & 0x3F);
    }
    return length;
}

// One character of a plug-in text: a UTF-8 sequence, or else a single byte read as
// Windows-1252. Returns the bytes it takes and sets *code.
static int _nextCharacter(const unsigned char* text, size_t left, uint32_t* code) {
    int length = _utf8Sequence(text, left, code);
    if (length > 0)
        return length;
    *code = text[0] >= 0xA0 ? text[0] : _windows1252High[text[0] - 0x80];
    return 1;
}

// Cuts text (a buffer of `size` bytes) after at most `cut` bytes, before the character that
// would not fit whole; the character boundaries are those of the whole, uncut text.
static void _cutText(char* buffer, size_t size, size_t cut) {
    const unsigned char* text = (const unsigned char*)buffer;
    size_t length = strnlen(buffer, size);
    if (cut > size - 1)
        cut = size - 1;
    size_t end = 0;
    while (end < length) {
        uint32_t code;
        size_t next = end + (size_t)_nextCharacter(text + end, length - end, &code);
        if (next > cut)
            break;
        end = next;
    }
    buffer[end] = 0;
}

// Escapes the XML specials and makes the text UTF-8: well-formed UTF-8 passes unchanged, any
// other byte is read as Windows-1252 and written as its UTF-8 character. Characters XML
// cannot carry even as references (C0 controls other than tab, line feed and carriage
// return; U+FFFE, U+FFFF) are left out, since the editor's parser would reject the whole
// document. A piece that does not fit whole, terminator included, ends the output, so a cut
// never leaves half an entity or half a character behind.
static char* _xmlEncode(const char* text, char* out, int size) {
    if (!text || !out)
        return nullptr;
    if (size <= 0)
        return out;
    int used = 0;
    out[0] = 0;
    const unsigned char* scan = (const unsigned char*)text;
    size_t left = strlen(text);
    while (left > 0) {
        uint32_t code;
        int taken = _nextCharacter(scan, left, &code);
        char piece[8] = {0};
        const char* written = piece;
        if (code == '"') {
            written = "&quot;";
        } else if (code == '&') {
            written = "&amp;";
        } else if (code == '<') {
            written = "&lt;";
        } else if (code == '>') {
            written = "&gt;";
        } else if ((code < 0x20 && code != '\t' && code != '\n' && code != '\r') ||
                   code == 0xFFFE || code == 0xFFFF) {
            written = "";
        } else if (code < 0x80) {
            piece[0] = (char)code;
        } else if (code < 0x800) {
            piece[0] = (char)(0xC0 | (code >> 6));
            piece[1] = (char)(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            piece[0] = (char)(0xE0 | (code >> 12));
            piece[1] = (char)(0x80 | ((code >> 6) & 0x3F));
            piece[2] = (char)(0x80 | (code & 0x3F));
        } else {
            piece[0] = (char)(0xF0 | (code >> 18));
            piece[1] = (char)(0x80 | ((code >> 12) & 0x3F));
            piece[2] = (char)(0x80 | ((code >> 6) & 0x3F));
            piece[3] = (char)(0x80 | (code & 0x3F));
        }
        scan += taken;
        left -= (size_t)taken;
        int length = (int)strlen(written);
        if (used + length + 1 > size)
            break;
        memcpy(out + used, written, length);
        used += length;
        out[used] = 0;
    }
    return out;
}

// Asks the plug-in for a text: clears `zeroed` bytes first and keeps at most `cut` bytes,
// never part of a character. The last byte is always a terminator, whatever the plug-in left
// there.
static char* _requestText(AEffect* effect, int32_t opcode, int32_t index, char* buffer,
                          size_t zeroed, size_t cut) {
    memset(buffer, 0, zeroed);
    effect->dispatcher(effect, opcode, index, 0, buffer, 0.0f);
    _cutText(buffer, TEXT_BUFFER_SIZE, cut);
    return buffer;
}

static char* _requestDisplay(AEffect* effect, int32_t index, char* buffer) {
    return _requestText(effect, effGetParamDisplay, index, buffer, DISPLAY_ZEROED,
                        TEXT_BUFFER_SIZE);
}

// One float read the way the editor reads a display: white space skipped, rest ignored.
// Texts whose first character cannot begin a number (names, "Off") skip the costly scan.
static bool _readNumber(const char* text, float* number) {
    const char* first = text + strspn(text, " \t\n\v\f\r");
    if (!*first || !strchr("+-.0123456789iInN", *first))
        return false;
    return QUORVST_ScanC(first, "%f", number) == 1;
}

// ---------------------------------------------------------------------------------------
// Parameter probes

// Next point of the scan grid. The sum is rounded to double before it is rounded to float,
// even where the FPU keeps more precision, so both builds walk the same points.
static float _nextGridPoint(float point) {
    volatile double sum = (double)point + 0.01;
    return (float)sum;
}

static bool _gridGoesOn(float point) {
    return point <= 1.0;
}

static int _probeValueClass(AEffect* effect, int32_t index) {
    if (effect->magic != kEffectMagic)
        return VALUE_CLASS_NONE;
    float saved = effect->getParameter(effect, index);
    char text[TEXT_BUFFER_SIZE];
    static const float numericPoints[] = {0.2f, 0.4f, 0.6f, 0.8f};
    int valueClass = VALUE_CLASS_CONTINUOUS;
    for (float point : numericPoints) {
        effect->setParameter(effect, index, point);
        _requestDisplay(effect, index, text);
        float number;
        if (!_readNumber(text, &number)) {
            valueClass = VALUE_CLASS_STEPPED;
            break;
        }
    }
    if (valueClass == VALUE_CLASS_STEPPED) {
        char previous[TEXT_BUFFER_SIZE] = "";
        int changes = 0;
        for (float point = 0.0f; _gridGoesOn(point); point = _nextGridPoint(point)) {
            effect->setParameter(effect, index, point);
            _requestDisplay(effect, index, text);
            if (strcmp(text, previous) == 0)
                continue;
            strcpy(previous, text);
            if (changes >= MAX_TEXT_CHANGES) {
                valueClass = VALUE_CLASS_CONTINUOUS;
                break;
            }
            ++changes;
        }
    }
    effect->setParameter(effect, index, saved);
    return valueClass;
}

// Fills ranges with the named stretches of a stepped parameter. Empty texts form no range.
static _VstValueRanges* _scanValueRanges(AEffect* effect, int32_t index, _VstValueRanges* ranges) {
    float saved = effect->getParameter(effect, index);
    char current[TEXT_BUFFER_SIZE];
    char previous[TEXT_BUFFER_SIZE];
    memset(current, 0, sizeof current);
    memset(previous, 0, sizeof previous);
    ranges->count = 0;
    float previousPoint = 0.0f;
    for (float point = 0.0f; _gridGoesOn(point); point = _nextGridPoint(point)) {
        effect->setParameter(effect, index, point);
        _requestDisplay(effect, index, current);
        if (strcmp(current, previous) != 0) {
            if (previous[0] && ranges->count > 0)
                ranges->range[ranges->count - 1].last = previousPoint;
            if (current[0] && ranges->count < GRID_POINTS) {
                _VstValueRange* range = &ranges->range[ranges->count++];
                strcpy(range->text, current);
                range->first = point;
                range->last = point;
            }
            strcpy(previous, current);
        }
        previousPoint = point;
    }
    if (previous[0] && ranges->count > 0)
        ranges->range[ranges->count - 1].last = 1.0f;
    effect->setParameter(effect, index, saved);
    return ranges;
}

// Distance of the reading at a probe point from the straight line through the two ends.
// The ratio is single precision and the distance double, each rounded as stored (volatile)
// so the i386 FPU's wider registers give the same answer as x86-64.
static double _linearDeviation(float reading, float at0, float at1, double expected) {
    volatile float rise = reading - at0;
    volatile float span = at1 - at0;
    volatile float ratio = rise / span;
    volatile double deviation = fabs(expected - (double)ratio);
    return deviation;
}

// A deviation that is not a number (all readings equal) passes; only > 0.1 fails.
static _VstLinearity _probeLinearity(AEffect* effect, int32_t index) {
    _VstLinearity result = {0, 0.0f, 0.0f};
    float saved = effect->getParameter(effect, index);
    char text[TEXT_BUFFER_SIZE];
    float at0, at1, at33, at67;
    do {
        effect->setParameter(effect, index, 0.0f);
        if (!_readNumber(_requestDisplay(effect, index, text), &at0))
            break;
        effect->setParameter(effect, index, 1.0f);
        if (!_readNumber(_requestDisplay(effect, index, text), &at1))
            break;
        effect->setParameter(effect, index, 0.33f);
        if (!_readNumber(_requestDisplay(effect, index, text), &at33))
            break;
        if (_linearDeviation(at33, at0, at1, 0.33) > 0.1)
            break;
        effect->setParameter(effect, index, 0.67f);
        if (!_readNumber(_requestDisplay(effect, index, text), &at67))
            break;
        if (_linearDeviation(at67, at0, at1, 0.67) > 0.1)
            break;
        result.linear = 1;
        result.at0 = at0;
        result.at1 = at1;
    } while (false);
    effect->setParameter(effect, index, saved);
    return result;
}

// The display at value, trimmed, cut after a leading number, huge numbers as "-inf"/"+inf".
// An empty display gives an empty destination, so no earlier text is carried over.
static char* _displayString(AEffect* effect, int32_t index, char* destination, float value) {
    char text[TEXT_BUFFER_SIZE];
    float saved = effect->getParameter(effect, index);
    effect->setParameter(effect, index, value);
    _requestDisplay(effect, index, text);
    effect->setParameter(effect, index, saved);
    _trimSpaces(text);
    if (text[0] && strchr(_displayCutSet, text[0]))
        text[strspn(text, _displayCutSet)] = 0;
    float number;
    if (_readNumber(text, &number)) {
        if (number < -999999)
            strcpy(text, "-inf");
        else if (number > 999999)
            strcpy(text, "+inf");
    }
    strcpy(destination, text);
    return destination;
}

// 1 when the display at 0.5 is a number followed by a unit label (copied to destination).
static int _hasParamDisplayLabel(AEffect* effect, int32_t index, char* destination) {
    char text[TEXT_BUFFER_SIZE];
    float saved = effect->getParameter(effect, index);
    effect->setParameter(effect, index, 0.5f);
    _requestDisplay(effect, index, text);
    effect->setParameter(effect, index, saved);
    _trimSpaces(text);
    if (!text[0] || !strchr(_numberStartSet, text[0]))
        return 0;
    size_t number = strspn(text, _numberBodySet);
    if (!text[number])
        return 0;
    if (destination)
        strcpy(destination, text + number);
    return 1;
}

// ---------------------------------------------------------------------------------------
// Documents

// Modification time of the bundle as its UTC calendar fields read back as local time, in
// milliseconds; -1 when the path cannot be queried.
static long long _timeStamp(const char* path) {
    struct stat status;
    if (!path || stat(path, &status) != 0)
        return -1;
    time_t modified = status.st_mtime;
    struct tm* calendar = gmtime(&modified);
    if (!calendar)
        return -1;
    return (long long)mktime(calendar) * 1000LL;
}

// The path is escaped like every other text, in a buffer of its own size: paths may be
// longer than the texts plug-ins give.
static void _writeFilename(FILE* out, const char* path) {
    const char* text = path ? path : "";
    size_t size = strlen(text) * 6 + 1;
    char* escaped = size <= INT_MAX ? (char*)malloc(size) : nullptr;
    fprintf(out, "\t<Filename>%s</Filename>\n",
            escaped ? _xmlEncode(text, escaped, (int)size) : "");
    free(escaped);
}

static const char* _categoryName(int32_t category) {
    if (category < 0 || category >= (int32_t)(sizeof _categoryNames / sizeof _categoryNames[0]))
        return "new";
    return _categoryNames[category];
}

static int32_t _askCategory(AEffect* effect) {
    return (int32_t)effect->dispatcher(effect, effGetPlugCategory, 0, 0, nullptr, 0.0f);
}

static void _writeParamValues(AEffect* effect, FILE* out) {
    for (int32_t i = 0; i < effect->numParams; ++i)
        QUORVST_PrintC(out, "\t\t\t<Param id=\"%d\" value=\"%g\" />\n", i,
                       effect->getParameter(effect, i));
}

static void _writePrograms(AEffect* effect, FILE* out, char* work, char* escaped) {
    fprintf(out, "\t<VSTPrograms>\n");
    if (effect->numParams > 0) {
        fprintf(out, "\t\t<DefaultProgram>\n");
        _writeParamValues(effect, out);
        fprintf(out, "\t\t</DefaultProgram>\n");
    }
    for (int32_t p = 0; p < effect->numPrograms; ++p) {
        effect->dispatcher(effect, effSetProgram, 0, p, nullptr, 0.0f);
        _requestText(effect, effGetProgramName, 0, work, PROGRAM_NAME_CUT, PROGRAM_NAME_CUT);
        if (effect->numParams <= 0)
            continue;
        _xmlEncode(_trimSpaces(work), escaped, TEXT_BUFFER_SIZE);
        fprintf(out, "\t\t<Program name=\"%s\" id=\"%d\">\n", escaped, p);
        _writeParamValues(effect, out);
        fprintf(out, "\t\t</Program>\n");
    }
    fprintf(out, "\t</VSTPrograms>\n");
}

// ranges is scratch room for the scan (null when it could not be had: no entries).
static void _writeValueType(AEffect* effect, FILE* out, int32_t index, const char* typeName,
                            _VstValueRanges* ranges, char* escaped) {
    // The plug-in is scanned whole before the block's first line, like every other probe
    // whose answers a line carries.
    if (ranges)
        _scanValueRanges(effect, index, ranges);
    fprintf(out, "\t\t\t<ValueType name=\"%s\">\n", typeName);
    if (ranges) {
        for (int r = 0; r < ranges->count; ++r) {
            const _VstValueRange* range = &ranges->range[r];
            _xmlEncode(range->text, escaped, TEXT_BUFFER_SIZE);
            QUORVST_PrintC(out, "\t\t\t\t<Entry name=\"%s\" value=\"[%g, ", escaped, range->first);
            QUORVST_PrintC(out, "%g]\" />\n", range->last);
        }
    }
    fprintf(out, "\t\t\t</ValueType>\n\n");
}

static void _writeParamNames(AEffect* effect, FILE* out, int32_t count, const _VstParamInfo* params,
                             char* escaped) {
    char name[TEXT_BUFFER_SIZE];
    char label[TEXT_BUFFER_SIZE];
    for (int32_t j = 0; j < count; ++j) {
        _requestText(effect, effGetParamName, j, name, PARAM_TEXT_CUT, PARAM_TEXT_CUT);
        _requestText(effect, effGetParamLabel, j, label, PARAM_TEXT_CUT, PARAM_TEXT_CUT);
        _xmlEncode(_trimSpaces(name), escaped, TEXT_BUFFER_SIZE);
        fprintf(out, "\t\t\t<Param name=\"%s\" shortName=\"%s\"", escaped, escaped);
        if (_trimSpaces(label)[0])
            fprintf(out, " label=\"%s\"", _xmlEncode(label, escaped, TEXT_BUFFER_SIZE));
        if (params[j].typeName[0])
            fprintf(out, " type=\"%s\"", params[j].typeName);
        fprintf(out, " id=\"%d\" />\n", j);
    }
}

static void _writeDisplayKinds(AEffect* effect, FILE* out, int32_t count,
                               const _VstParamInfo* params, char* work, char* escaped) {
    for (int32_t i = 0; i < count; ++i) {
        if (params[i].valueClass != VALUE_CLASS_CONTINUOUS)
            continue;
        _VstLinearity linearity = _probeLinearity(effect, i);
        if (linearity.linear) {
            QUORVST_PrintC(out,
                           "\t\t\t<Param id=\"%d\" kind=\"linear\" minDisplayValue=\"%g\" "
                           "maxDisplayValue=\"%g\" ",
                           i, linearity.at0, linearity.at1);
        } else {
            fprintf(out, "\t\t\t<Param id=\"%d\" kind=\"nonlinear\" ", i);
            _xmlEncode(_displayString(effect, i, work, 0.0f), escaped, TEXT_BUFFER_SIZE);
            fprintf(out, "minDisplayValue=\"%s\" ", escaped);
            _xmlEncode(_displayString(effect, i, work, 1.0f), escaped, TEXT_BUFFER_SIZE);
            fprintf(out, "maxDisplayValue=\"%s\" ", escaped);
        }
        if (_hasParamDisplayLabel(effect, i, work) == 1)
            fprintf(out, "label=\"%s\" ", _xmlEncode(_trimSpaces(work), escaped, TEXT_BUFFER_SIZE));
        fprintf(out, "/>\n");
    }
}

// The probed structure of the parameters: value types, names and labels, display kinds.
static void _writeProperties(AEffect* effect, FILE* out, char* work, char* escaped) {
    int32_t count = effect->numParams;
    fprintf(out, "\t<VSTPluginProperties>\n");
    fprintf(out, "\t\t<VSTParametersStructure>\n\n");
    _VstParamInfo* params = (_VstParamInfo*)calloc(count, sizeof(_VstParamInfo));
    // One scratch list for every stepped parameter; the scan sets what it uses.
    _VstValueRanges* ranges = (_VstValueRanges*)malloc(sizeof(_VstValueRanges));
    // Without the table no parameter is probed: the parts stay well-formed but empty.
    if (!params)
        count = 0;
    for (int32_t i = 0; i < count; ++i) {
        params[i].valueClass = _probeValueClass(effect, i);
        if (params[i].valueClass != VALUE_CLASS_STEPPED)
            continue;
        snprintf(params[i].typeName, sizeof params[i].typeName, "ptype%02d", i);
        _writeValueType(effect, out, i, params[i].typeName, ranges, escaped);
    }
    _writeParamNames(effect, out, count, params, escaped);
    fprintf(out, "\t\t</VSTParametersStructure>\n");
    fprintf(out, "\t</VSTPluginProperties>\n\n");
    fprintf(out, "\t<QUORVSTPluginProperties>\n");
    fprintf(out, "\t\t<QUORVSTParametersStructure>\n");
    _writeDisplayKinds(effect, out, count, params, work, escaped);
    fprintf(out, "\t\t</QUORVSTParametersStructure>\n");
    fprintf(out, "\t</QUORVSTPluginProperties>\n\n");
    free(ranges);
    free(params);
}

// 0 when the whole document reached the stream, else the output-failure status: a full disk
// or a closed standard output must not pass for a description.
static int _finishDocument(FILE* out) {
    if (fflush(out) != 0 || ferror(out))
        return RESULT_OUTPUT_FAILED;
    return RESULT_OK;
}

int QUORVST_CreateShellXML(AEffect* effect, FILE* out, const char* path) {
    if (!effect || effect->magic != kEffectMagic || _askCategory(effect) != kPlugCategShell)
        return RESULT_INVALID_PLUGIN;
    char escaped[TEXT_BUFFER_SIZE];
    char name[TEXT_BUFFER_SIZE];
    fprintf(out, "<QUORVST>\n");
    _writeFilename(out, path);
    fprintf(out, "\t<TimeStamp>%lld</TimeStamp>\n", _timeStamp(path));
    fprintf(out, "\t<Category>%s</Category>\n", "shell");
    fprintf(out, "\t<UniqueID>%d</UniqueID>\n", effect->uniqueID);
    fprintf(out, "\n");
    for (;;) {
        // Cleared each time: a plug-in that writes no name must not repeat the previous one.
        memset(name, 0, sizeof name);
        int32_t id = (int32_t)effect->dispatcher(effect, effShellGetNextPlugin, 0, 0, name, 0.0f);
        _cutText(name, sizeof name, sizeof name - 1);
        if (id == 0)
            break;
        fprintf(out, "\t<VSTPlugin id=\"%d\" name=\"%s\"/>\n", id,
                _xmlEncode(name, escaped, TEXT_BUFFER_SIZE));
    }
    fprintf(out, "</QUORVST>\n");
    return _finishDocument(out);
}

int QUORVST_CreateEffectXML(AEffect* effect, FILE* out, const char* path) {
    if (!effect || effect->magic != kEffectMagic)
        return RESULT_INVALID_PLUGIN;
    int32_t category = _askCategory(effect);
    if (category == kPlugCategShell)
        return RESULT_INVALID_PLUGIN;
    char work[TEXT_BUFFER_SIZE];
    char escaped[TEXT_BUFFER_SIZE];
    fprintf(out, "<QUORVST>\n\n");
    _writeFilename(out, path);
    fprintf(out, "\t<TimeStamp>%lld</TimeStamp>\n", _timeStamp(path));
    fprintf(out, "\t<UniqueID>%d</UniqueID>\n", effect->uniqueID);
    fprintf(out, "\t<Category>%s</Category>\n", _categoryName(category));
    fprintf(out, "\n");
    fprintf(out, "\t<VSTPluginDescription>\n");
    _requestText(effect, effGetVendorString, 0, work, TEXT_BUFFER_SIZE, VENDOR_CUT);
    fprintf(out, "\t\t<VendorString>%s</VendorString>\n",
            _xmlEncode(_trimSpaces(work), escaped, TEXT_BUFFER_SIZE));
    _requestText(effect, effGetProductString, 0, work, PRODUCT_CUT, PRODUCT_CUT);
    fprintf(out, "\t\t<ProductString>%s</ProductString>\n",
            _xmlEncode(_trimSpaces(work), escaped, TEXT_BUFFER_SIZE));
    _requestText(effect, effGetEffectName, 0, work, EFFECT_NAME_CUT, EFFECT_NAME_CUT);
    fprintf(out, "\t\t<EffectName>%s</EffectName>\n",
            _xmlEncode(_trimSpaces(work), escaped, TEXT_BUFFER_SIZE));
    fprintf(out, "\t\t<Flags>%d</Flags>\n", effect->flags);
    fprintf(out, "\t\t<Version>%d</Version>\n", effect->version);
    fprintf(out, "\t\t<NumInputs>%d</NumInputs>\n", effect->numInputs);
    fprintf(out, "\t\t<UniqueID>%d</UniqueID>\n", effect->uniqueID);
    fprintf(out, "\t\t<NumOutputs>%d</NumOutputs>\n", effect->numOutputs);
    fprintf(out, "\t\t<NumParams>%d</NumParams>\n", effect->numParams);
    fprintf(out, "\t</VSTPluginDescription>\n\n");
    _writePrograms(effect, out, work, escaped);
    if (effect->numParams > 0)
        _writeProperties(effect, out, work, escaped);
    fprintf(out, "</QUORVST>\n");
    return _finishDocument(out);
}
