// Parameters by the names a plug-in shows and values in its own units. A plug-in converts
// only from its normalised values to texts, so a text is turned back into a value by reading
// the display texts: over the range for words and steps, by bisection for a monotonic number.
#include "render/engine.h"

#include "plugin/vst2.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <map>

namespace render {

namespace {

std::string _trim(const std::string& text) {
    size_t begin = 0, end = text.size();
    while (begin < end && isspace((unsigned char)text[begin]))
        ++begin;
    while (end > begin && isspace((unsigned char)text[end - 1]))
        --end;
    return text.substr(begin, end - begin);
}

// Letters folded, white space dropped: "320 MS" and "320ms" read alike.
std::string _fold(const std::string& text) {
    std::string folded;
    for (char c : text)
        if (!isspace((unsigned char)c))
            folded += (char)tolower((unsigned char)c);
    return folded;
}

bool _startsWith(const char* at, const char* word) {
    return strncasecmp(at, word, strlen(word)) == 0;
}

std::string _quoted(const std::string& text) {
    return "\"" + text + "\"";
}

} // namespace

bool parseUnitNumber(const std::string& text, UnitNumber* number) {
    const char* at = text.c_str();
    while (isspace((unsigned char)*at))
        ++at;
    double sign = 1;
    if (*at == '+' || *at == '-') {
        sign = *at == '-' ? -1 : 1;
        ++at;
    } else if (_startsWith(at, "\xE2\x88\x92")) { // U+2212, the typographic minus
        sign = -1;
        at += 3;
    }
    *number = UnitNumber();
    if (_startsWith(at, "infinity") || _startsWith(at, "inf") || _startsWith(at, "\xE2\x88\x9E")) {
        at += _startsWith(at, "infinity") ? 8 : 3;
        number->value = sign * INFINITY;
    } else {
        std::string digits;
        bool point = false;
        for (; isdigit((unsigned char)*at) ||
               ((*at == '.' || *at == ',') && !point && isdigit((unsigned char)at[1]));
             ++at) {
            if (*at == '.' || *at == ',') {
                // A comma is a decimal comma only where no point follows in the number.
                if (*at == ',' && strchr(at + 1, '.'))
                    break;
                point = true;
                digits += '.';
                continue;
            }
            digits += *at;
            number->decimals += point ? 1 : 0;
        }
        if (digits.empty() || digits[0] == '.')
            return false;
        // An exponent only where a digit follows it: "5 e" is a unit, "1e-3" a number.
        if ((*at == 'e' || *at == 'E') &&
            (isdigit((unsigned char)at[1]) ||
             ((at[1] == '-' || at[1] == '+') && isdigit((unsigned char)at[2])))) {
            const char* start = at;
            digits += *at++;
            if (*at == '-' || *at == '+')
                digits += *at++;
            while (isdigit((unsigned char)*at))
                digits += *at++;
            int exponent = atoi(start + 1);
            number->decimals = std::max(0, number->decimals - exponent);
        }
        number->value = sign * strtod(digits.c_str(), nullptr);
    }
    number->unit = _trim(at);
    return true;
}

int matchParameter(const std::vector<ParameterInfo>& infos, const std::vector<std::string>& names,
                   const std::string& key, const std::string& who) {
    std::vector<std::string> sources[3];
    for (const ParameterInfo& info : infos) {
        sources[0].push_back(_trim(info.name));
        sources[1].push_back(_trim(info.propertyLabel));
    }
    sources[2] = names;
    const std::string wanted = _trim(key);
    for (const std::vector<std::string>& source : sources) {
        for (int folded = 0; folded < 2; ++folded) {
            std::vector<int> found;
            for (size_t i = 0; i < source.size(); ++i)
                if (!source[i].empty() &&
                    (folded ? strcasecmp(source[i].c_str(), wanted.c_str()) == 0
                            : source[i] == wanted))
                    found.push_back((int)i);
            if (found.size() == 1)
                return found[0];
            if (found.size() > 1) {
                std::string list;
                for (size_t j = 0; j < found.size() && j < 8; ++j)
                    list += (j ? ", " : "") + std::to_string(found[j]);
                throw Failure(STATUS_SETTING, who + " has several parameters named " +
                                                  _quoted(key) + " (" + list + "); give the index");
            }
        }
    }
    return -1;
}

namespace {

/// One display text read at a normalised value.
struct Reading {
    float value;
    std::string text;
    bool numeric;
    UnitNumber number;
    std::string unit;  ///< the number's unit, else the parameter's label; folded
    std::string base;  ///< that unit without its prefix: "khz" and "hz" are "hz"
    double factor = 1; ///< to the base unit: 1000 for "khz"
    double scaled = 0; ///< the number in the base unit
};

// The time and frequency units plug-ins switch between along a range ("950 Hz", "1.20 kHz").
double _factor(const std::string& unit, std::string* base) {
    static const struct {
        const char* unit;
        const char* base;
        double factor;
    } units[] = {{"hz", "hz", 1},          {"khz", "hz", 1e3}, {"s", "s", 1},
                 {"sec", "s", 1},          {"ms", "s", 1e-3},  {"us", "s", 1e-6},
                 {"\xC2\xB5s", "s", 1e-6}, {"min", "s", 60}};
    for (const auto& known : units)
        if (unit == known.unit) {
            *base = known.base;
            return known.factor;
        }
    *base = unit;
    return 1;
}

void _inUnits(Reading* reading, const std::string& label) {
    if (!reading->numeric)
        return;
    reading->unit = _fold(reading->number.unit.empty() ? label : reading->number.unit);
    reading->factor = _factor(reading->unit, &reading->base);
    reading->scaled = reading->number.value * reading->factor;
}

Reading _read(const DisplayAt& display, float value) {
    Reading reading;
    reading.value = value;
    reading.text = _trim(display(value));
    reading.numeric = parseUnitNumber(reading.text, &reading.number);
    return reading;
}

// Whether a display's number is the wanted one as far as the display shows it: "3.0" stands
// for 2.95 up to 3.05. decimals are the most the parameter's texts show: a display that drops
// trailing zeros ("1" beside "0.25") is no coarser than the others.
bool _near(const Reading& shown, double wanted, int decimals) {
    if (std::isinf(shown.scaled) || std::isinf(wanted))
        return shown.scaled == wanted;
    double half = 0.5 * std::pow(10.0, -std::max(decimals, shown.number.decimals)) * shown.factor;
    return std::fabs(shown.scaled - wanted) <= half * (1 + 1e-9) + 1e-12 * std::fabs(wanted);
}

// The middle of the first run of readings that match: a step's middle, not its edge.
float _middleOfRun(const std::vector<Reading>& readings, const std::vector<bool>& matches) {
    size_t first = 0;
    while (!matches[first])
        ++first;
    size_t last = first;
    while (last + 1 < readings.size() && matches[last + 1])
        ++last;
    return (readings[first].value + readings[last].value) / 2;
}

// A few of the texts the parameter shows, for the message.
std::string _examples(const std::vector<Reading>& readings) {
    std::vector<std::string> seen;
    for (const Reading& reading : readings)
        if (std::find(seen.begin(), seen.end(), reading.text) == seen.end())
            seen.push_back(reading.text);
    std::string list;
    size_t shown = std::min<size_t>(seen.size(), 6);
    for (size_t i = 0; i < shown; ++i) {
        // The ends of the range and some of what lies between.
        size_t at = seen.size() <= 6 ? i : i * (seen.size() - 1) / (shown - 1);
        list += (i ? ", " : "") + _quoted(seen[at]);
    }
    return list;
}

} // namespace

float valueForText(const DisplayAt& display, const ParameterInfo& info, const std::string& text,
                   const std::string& who) {
    const std::string wanted = _trim(text);
    std::string what = who + ": parameter ";
    if (info.index >= 0)
        what += std::to_string(info.index) + " ";
    what += _quoted(_trim(info.name));
    if (!info.propertyLabel.empty() && _trim(info.propertyLabel) != _trim(info.name))
        what += " (" + _quoted(_trim(info.propertyLabel)) + ")";
    // Stepped parameters that say their integer range are read at every step, up to 1000;
    // others at 101 points, which finds every text of a switch or a short list.
    int points = 101;
    if ((info.flags & kVstParameterUsesIntegerMinMax) && info.maxInteger > info.minInteger &&
        info.maxInteger - info.minInteger <= 1000)
        points = std::max(2, info.maxInteger - info.minInteger + 1);
    if (info.flags & kVstParameterIsSwitch)
        points = std::max(points, 2);
    std::vector<Reading> readings;
    for (int i = 0; i < points; ++i)
        readings.push_back(_read(display, (float)i / (float)(points - 1)));

    UnitNumber target;
    std::vector<bool> matches(readings.size());
    bool any = false;
    if (!parseUnitNumber(wanted, &target)) {
        // A word: one of the texts the parameter shows, with or without its unit.
        for (size_t i = 0; i < readings.size(); ++i) {
            const std::string& shown = readings[i].text;
            matches[i] = _fold(shown) == _fold(wanted) ||
                         (!info.label.empty() && _fold(shown + info.label) == _fold(wanted));
            any = any || matches[i];
        }
        // Texts the plug-in cut at 7 characters, as the interface's 8-byte field asks:
        // "Feed-forward" reads "Feed-fo", where no other text starts the same.
        std::string cut;
        for (size_t i = 0; i < readings.size() && !any; ++i) {
            const std::string& shown = readings[i].text;
            if (shown.size() == 7 && _fold(wanted).rfind(_fold(shown), 0) == 0 &&
                shown.size() < wanted.size()) {
                if (!cut.empty() && cut != shown) {
                    cut.clear();
                    break;
                }
                cut = shown;
            }
        }
        for (size_t i = 0; i < readings.size() && !cut.empty(); ++i) {
            matches[i] = readings[i].text == cut;
            any = any || matches[i];
        }
        if (!any)
            throw Failure(STATUS_SETTING, what + " has no value that reads " + _quoted(wanted) +
                                              "; it reads " + _examples(readings));
        return _middleOfRun(readings, matches);
    }

    // A number: its unit, where given, is the parameter's label or what its texts end with,
    // or one of these with another prefix; without one, the label or the texts' first unit.
    std::string unit = _fold(target.unit);
    for (size_t i = 0; i < readings.size() && unit.empty(); ++i)
        if (readings[i].numeric)
            unit = _fold(readings[i].number.unit.empty() ? info.label : readings[i].number.unit);
    std::string base;
    const double targetFactor = _factor(unit, &base);
    const double wantedScaled = target.value * targetFactor;
    std::string labelBase;
    _factor(_fold(info.label), &labelBase);
    bool known = target.unit.empty() || base == labelBase;
    std::map<std::string, int> decimals; // the most each unit's texts show
    for (Reading& reading : readings) {
        _inUnits(&reading, info.label);
        // Numbers in another unit cannot be compared: they count as words.
        reading.numeric = reading.numeric && reading.base == base;
        known = known || reading.numeric;
        if (reading.numeric)
            decimals[reading.unit] = std::max(decimals[reading.unit], reading.number.decimals);
    }
    if (!known)
        throw Failure(STATUS_SETTING,
                      what + " is not in " + _quoted(target.unit) + "; it reads " +
                          _examples(readings) +
                          (info.label.empty() ? "" : " (unit " + _quoted(info.label) + ")"));
    for (size_t i = 0; i < readings.size(); ++i) {
        matches[i] =
            readings[i].numeric && _near(readings[i], wantedScaled, decimals[readings[i].unit]);
        any = any || matches[i];
    }
    if (any)
        return _middleOfRun(readings, matches);

    // Between two readings: bisection, where the numbers only rise or only fall.
    std::vector<const Reading*> numbers;
    for (const Reading& reading : readings)
        if (reading.numeric)
            numbers.push_back(&reading);
    if (numbers.size() < 2)
        throw Failure(STATUS_SETTING, what + " shows no numbers to find " + _quoted(wanted) +
                                          " among; it reads " + _examples(readings));
    bool rises = false, falls = false;
    for (size_t i = 1; i < numbers.size(); ++i) {
        rises = rises || numbers[i]->scaled > numbers[i - 1]->scaled;
        falls = falls || numbers[i]->scaled < numbers[i - 1]->scaled;
    }
    if (rises && falls)
        throw Failure(STATUS_SETTING, what + " does not show its values in order, so " +
                                          _quoted(wanted) +
                                          " cannot be looked for; give a normalised value (0 to "
                                          "1); it reads " +
                                          _examples(readings));
    const Reading* low = nullptr;
    const Reading* high = nullptr;
    for (size_t i = 1; i < numbers.size() && !low; ++i) {
        double a = numbers[i - 1]->scaled, b = numbers[i]->scaled;
        if ((a < wantedScaled && wantedScaled < b) || (b < wantedScaled && wantedScaled < a)) {
            low = numbers[i - 1];
            high = numbers[i];
        }
    }
    if (!low)
        throw Failure(STATUS_SETTING, what + " reads from " + _quoted(numbers.front()->text) +
                                          " to " + _quoted(numbers.back()->text) + ", not " +
                                          _quoted(wanted));
    // low's number lies on the near side of the target, high's on the far side.
    bool lowBelow = low->scaled < wantedScaled;
    Reading a = *low, b = *high;
    for (int step = 0; step < 40; ++step) {
        float middle = a.value + (b.value - a.value) / 2;
        if (middle == a.value || middle == b.value)
            break;
        Reading reading = _read(display, middle);
        _inUnits(&reading, info.label);
        if (!reading.numeric || reading.base != base)
            break;
        if (_near(reading, wantedScaled, decimals[reading.unit]))
            return middle;
        ((reading.scaled < wantedScaled) == lowBelow ? a : b) = reading;
    }
    // A display with more digits than a float's steps reach ("3000.000000" Hz): the nearer of
    // two values that close in on the number, where no jump lies between them.
    double gap = std::fabs(a.scaled - b.scaled) / targetFactor;
    if (gap <= 1e-4 * std::max(1.0, std::fabs(target.value)))
        return std::fabs(a.scaled - wantedScaled) <= std::fabs(b.scaled - wantedScaled) ? a.value
                                                                                        : b.value;
    throw Failure(STATUS_SETTING, what + " has no value that reads " + _quoted(wanted) +
                                      " within its display's precision; the nearest read " +
                                      _quoted(a.text) + " and " + _quoted(b.text));
}

} // namespace render
