// The three forms of the list: a table for people, JSON and the description documents under
// one XML root for programs.
#include "scan.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>

using nlohmann::json;

namespace qs {

// Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole text is returned.
static std::string _baseName(const std::string& path) {
    return path.substr(path.rfind('/') + 1);
}

// A row's path: a shell's sub-plug-in is the shell's file and the id it answers to.
static std::string _where(const Entry& e, const Plugin& p) {
    // An id of 0 stands for the whole file, so only sub-plug-ins get the suffix, as in "/a/b.so
    // (id 7)".
    return p.id != 0 ? e.path + " (id " + std::to_string(p.id) + ")" : e.path;
}

// Only the table uses the friendlier wording; JSON and XML give the state's own word,
// "not-a-plugin".
static std::string _status(const Plugin& p) {
    return p.state == STATE_NO_PLUGIN ? "no plug-in" : p.state;
}

// A dash stands both for a plug-in that was not described, which cannot be checked, and for one
// without a verdict yet.
static std::string _checkText(const Plugin& p) {
    if (p.state != STATE_OK)
        return "-";
    return p.check == STATE_OK ? "passed" : p.check.empty() ? "-" : p.check;
}

// Builds all rows first, because a column's width is known only after its longest cell has been
// seen. The reasons are gathered meanwhile and follow the table after an empty line.
std::string tableText(const std::vector<Entry>& entries, bool check) {
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> head = {"Name",   "Vendor", "Category", "Type",  "In/Out",
                                     "Params", "Progs",  "Bits",     "Status"};
    // Check comes between Status and Path here and in each row below. The two orders must agree,
    // and a row must not have more cells than the head, since widths is sized by the head.
    if (check)
        head.push_back("Check");
    head.push_back("Path");
    rows.push_back(head);
    std::vector<std::string> notes;
    for (const Entry& e : entries) {
        for (const Plugin& p : e.plugins) {
            bool ok = p.state == STATE_OK;
            // A word size of 0 means none is known and is shown as a dash.
            std::string bits = e.bits ? std::to_string(e.bits) : "-";
            std::vector<std::string> row;
            if (ok)
                row = {p.name.empty() ? _baseName(e.path) : p.name,
                       p.vendor.empty() ? "-" : p.vendor,
                       p.category,
                       p.instrument ? "instrument" : "effect",
                       std::to_string(p.inputs) + "/" + std::to_string(p.outputs),
                       std::to_string(p.params),
                       std::to_string(p.programs),
                       bits,
                       _status(p)};
            else
                row = {_baseName(e.path), "-", "-", "-", "-", "-", "-", bits, _status(p)};
            if (check)
                row.push_back(_checkText(p));
            // The path is the last cell, so its length does not push other columns apart.
            row.push_back(_where(e, p));
            rows.push_back(row);
            if (!ok)
                notes.push_back(_where(e, p) + ": " + _status(p) + ": " + p.reason);
            else if (check && !p.check.empty() && p.check != STATE_OK &&
                     p.check != STATE_NOT_CHECKED)
                notes.push_back(_where(e, p) + ": check " + p.check + ": " + p.checkReason);
        }
    }
    // The heading row is counted too: a column holding only "64" under "Bits" is 4 wide, and each
    // "64" is followed by 2 + 2 blanks.
    std::vector<size_t> widths(head.size(), 0);
    for (const auto& row : rows)
        for (size_t k = 0; k < row.size(); ++k)
            widths[k] = std::max(widths[k], row[k].size());
    std::string out;
    for (const auto& row : rows) {
        std::string line;
        for (size_t k = 0; k < row.size(); ++k) {
            line += row[k];
            // The last cell gets no padding, so lines do not end in blanks.
            if (k + 1 < row.size())
                line += std::string(widths[k] - row[k].size() + 2, ' ');
        }
        out += line + "\n";
    }
    if (!notes.empty()) {
        out += "\n";
        for (const std::string& note : notes)
            out += note + "\n";
    }
    return out;
}

// Gives one flat list: a shell has no item of its own, its sub-plug-ins each repeat the shell's
// path and add subPluginId.
std::string jsonText(const std::vector<Entry>& entries, bool check) {
    json list = json::array();
    for (const Entry& e : entries) {
        for (const Plugin& p : e.plugins) {
            json item{{"path", e.path}, {"bits", e.bits}, {"status", p.state}};
            if (e.shell)
                item["subPluginId"] = p.id;
            // The descriptive keys exist only for a plug-in with status "ok"; the others carry a
            // reason instead, so a reader has to look at the status first.
            if (p.state == STATE_OK) {
                item.update(json{{"name", p.name},
                                 {"vendor", p.vendor},
                                 {"product", p.product},
                                 {"category", p.category},
                                 {"type", p.instrument ? "instrument" : "effect"},
                                 {"inputs", p.inputs},
                                 {"outputs", p.outputs},
                                 {"parameters", p.params},
                                 {"programs", p.programs},
                                 {"uniqueId", p.uniqueId},
                                 {"version", p.version},
                                 {"flags", p.flags}});
                if (check) {
                    // Present whenever --check was given, even if the verdict is empty, whereas
                    // checkReason is left out when there is none.
                    item["check"] = p.check;
                    if (!p.checkReason.empty())
                        item["checkReason"] = p.checkReason;
                }
            } else {
                item["reason"] = p.reason;
            }
            list.push_back(item);
        }
    }
    json root{{"version", packageVersion()}, {"plugins", list}};
    // By default dump throws on a string that is not UTF-8, and one odd path or plug-in name would
    // lose the whole list; with replace the bad bytes become U+FFFD.
    return root.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

// An attribute value: escaped, and valid UTF-8 (a byte that is not becomes U+FFFD), since a
// path may hold any byte but an XML document may not.
static std::string _attribute(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        unsigned char c = (unsigned char)text[i];
        // The leading bits give the sequence's length: 0xC3 >> 5 is 6, so two bytes; 0xE2 >> 4 is
        // 14, so three; 0xF0 >> 3 is 30, so four. A stray continuation byte such as 0x80 fits none
        // and gets 0.
        size_t length = c < 0x80         ? 1
                        : (c >> 5) == 6  ? 2
                        : (c >> 4) == 14 ? 3
                        : (c >> 3) == 30 ? 4
                                         : 0;
        // The length is compared with what is left before the loop reads ahead, so a sequence cut
        // off at the end is not read past the text. Each following byte must have 10 as its top
        // bits.
        bool valid = length > 0 && i + length <= text.size();
        for (size_t k = 1; valid && k < length; ++k)
            valid = ((unsigned char)text[i + k] >> 6) == 2;
        if (!valid) {
            out += "\xEF\xBF\xBD";
            // Skips one byte only, so that a good character after a broken one survives: 0xC3
            // followed by "A" gives U+FFFD and then "A".
            ++i;
            continue;
        }
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else if (c == '"')
            out += "&quot;";
        else if (c < 0x20 && c != '\t' && c != '\n' && c != '\r')
            out += "";
        else
            out.append(text, i, length);
        i += length;
    }
    return out;
}

// Path and word size are written here only for a plain plug-in; for a sub-plug-in the enclosing
// Shell element has them and the id tells the siblings apart.
static std::string _plugin(const Entry& e, const Plugin& p, bool check, const char* indent) {
    std::string out = std::string(indent) + "<Plugin";
    if (!e.shell)
        out += " path=\"" + _attribute(e.path) + "\" bits=\"" + std::to_string(e.bits) + "\"";
    else
        out += " id=\"" + std::to_string(p.id) + "\"";
    out += " status=\"" + p.state + "\"";
    if (p.state != STATE_OK)
        return out + " reason=\"" + _attribute(p.reason) + "\"/>\n";
    if (check) {
        out += " check=\"" + p.check + "\"";
        if (!p.checkReason.empty())
            out += " checkReason=\"" + _attribute(p.checkReason) + "\"";
    }
    // The document is inserted as it is, without escaping, because it is markup already. It must
    // have been loaded, which _main sees to for cached entries when --xml is given.
    return out + ">\n" + p.document + indent + "</Plugin>\n";
}

std::string xmlText(const std::vector<Entry>& entries, bool check) {
    std::string out = "<QUORVSTScan version=\"" + _attribute(packageVersion()) + "\">\n";
    for (const Entry& e : entries) {
        if (!e.shell) {
            for (const Plugin& p : e.plugins)
                out += _plugin(e, p, check, "");
            continue;
        }
        // The shell's own document comes first, then its sub-plug-ins, one tab deeper, inside the
        // same element.
        out += "<Shell path=\"" + _attribute(e.path) + "\" bits=\"" + std::to_string(e.bits) +
               "\">\n" + e.shellDocument;
        for (const Plugin& p : e.plugins)
            out += _plugin(e, p, check, "\t");
        out += "</Shell>\n";
    }
    return out + "</QUORVSTScan>\n";
}

} // namespace qs
