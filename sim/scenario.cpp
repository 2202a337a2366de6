/*
 * Turns a scenario text into a sim_scenario one line at a time: split_words breaks a line into
 * words, decoding quoted parts with sim_unescape, and sim_scenario_apply_line hands "node" lines
 * to apply_node and every other line, as a key and a value, to apply_key. Lines apply in file
 * order on top of whatever the scenario already holds, so a repeated setting keeps its last value
 * while each node line appends a node. sim_scenario_load sets the scenario's directory before any
 * line is applied, because relative package paths are resolved against it.
 * sim_scenario_assign_addresses belongs after all nodes are in, since a 'b' node's address depends
 * on the nodes before it.
 */
#include "sim/scenario.h"

#include "util/file.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace {

// One line split into words. A word may hold quoted parts ("...", with
// escapes); a '#' at the start of a word begins a comment.
bool split_words(const std::string& line, std::vector<std::string>* words, std::string* err) {
    // Quoted parts join the text around them into one word, and blanks inside quotes do not split:
    // text="x y"z gives the single word text=x yz.
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) i++;
        // A '#' inside a word is kept; only at the start of a word does it end the line.
        if (i >= line.size() || line[i] == '#') break;
        std::string word;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') {
            if (line[i] != '"') {
                word += line[i++];
                continue;
            }
            size_t j = ++i;
            std::string raw;
            while (j < line.size() && line[j] != '"') {
                // A backslash and the character after it are copied undecoded, so \" does not
                // close the quote; sim_unescape decodes the raw text afterwards.
                if (line[j] == '\\' && j + 1 < line.size()) raw += line[j++];
                raw += line[j++];
            }
            if (j >= line.size()) {
                *err = "unterminated quote";
                return false;
            }
            std::string text;
            if (!sim_unescape(raw, &text)) {
                *err = "bad escape in \"" + raw + "\"";
                return false;
            }
            word += text;
            i = j + 1;
        }
        words->push_back(word);
    }
    return true;
}

// The whole string must be consumed, so "12x" fails; strtol still takes a leading sign, so "-5"
// reads as -5.
bool parse_long(const std::string& s, long* out, int base = 10) {
    if (s.empty()) return false;
    char* end = nullptr;
    long v = std::strtol(s.c_str(), &end, base);
    if (*end != '\0') return false;
    *out = v;
    return true;
}

bool parse_double(const std::string& s, double* out) {
    if (s.empty()) return false;
    char* end = nullptr;
    double v = std::strtod(s.c_str(), &end);
    // Negative values are refused here, so callers only check upper bounds.
    if (*end != '\0' || v < 0) return false;
    *out = v;
    return true;
}

bool parse_bool(const std::string& s, bool* out) {
    if (s == "yes" || s == "on" || s == "true" || s == "1") {
        *out = true;
        return true;
    }
    if (s == "no" || s == "off" || s == "false" || s == "0") {
        *out = false;
        return true;
    }
    return false;
}

bool parse_ms(const std::string& s, int* out) {
    long v;
    // The range 0 to 3600000 is checked on the long before narrowing to int.
    if (!parse_long(s, &v) || v < 0 || v > 3600000) return false;
    *out = static_cast<int>(v);
    return true;
}

// One 'Y' answer: k, n, silent, a single character or 0xHH.
bool parse_answer(const std::string& s, int* out) {
    // silent is stored as -1, outside the byte range, so it cannot collide with a character
    // answer.
    if (s == "silent") {
        *out = -1;
        return true;
    }
    // A one-character item is taken as its byte value; this is how k and n are read.
    if (s.size() == 1) {
        *out = static_cast<unsigned char>(s[0]);
        return true;
    }
    long v;
    // At least one hex digit must follow 0x and the value must be at most 255: 0x1A gives 26,
    // 0x100 fails.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X') &&
        parse_long(s.substr(2), &v, 16) && v >= 0 && v <= 255) {
        *out = static_cast<int>(v);
        return true;
    }
    return false;
}

// Commas and spaces both separate, and empty items are dropped: "1,,2 3" gives 1, 2 and 3.
std::vector<std::string> split_list(const std::string& s) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : s) {
        if (c == ',' || c == ' ') {
            if (!cur.empty()) out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
}

// One value per request, the last one repeating: the items of a comma or
// space separated list, each read by `parse`; an empty list holds `none`.
// False with the message in `err` at the first item that cannot be read.
bool parse_list(const std::string& s, bool (*parse)(const std::string&, int*), int none,
                std::vector<int>* out, std::string* err, const char* what, const char* want) {
    // Clearing first makes a repeated option replace the earlier list instead of extending it.
    out->clear();
    for (const std::string& item : split_list(s)) {
        int v;
        if (!parse(item, &v)) {
            *err = std::string("bad ") + what + " '" + item + "' (" + want + ")";
            return false;
        }
        out->push_back(v);
    }
    // After a successful parse the list is never empty, so the last entry can always be read.
    if (out->empty()) out->push_back(none);
    return true;
}

bool parse_crc(const std::string& s, uint32_t* out) {
    long v;
    // One to eight characters, read as hex.
    if (s.size() < 1 || s.size() > 8 || !parse_long(s, &v, 16)) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

bool apply_node(const std::vector<std::string>& w, sim_scenario* sc, std::string* err) {
    if (w.size() < 3) {
        *err = "a node needs a tag and a text: node g01 \"NAME version\"";
        return false;
    }
    sim_node n;
    const std::string& tag = w[1];
    long number;
    // The tag is g, a or b followed by one to eight hex digits: g01 gives letter g and number 1,
    // a1F gives number 31.
    if (tag.size() < 2 || tag.size() > 9 || (tag[0] != 'g' && tag[0] != 'a' && tag[0] != 'b') ||
        !parse_long(tag.substr(1), &number, 16)) {
        *err = "bad node tag '" + tag + "' (want g, a or b and a hex number, e.g. g01)";
        return false;
    }
    n.letter = tag[0];
    n.number = static_cast<uint32_t>(number);
    n.text = w[2];
    // Options after the text are key=value words; a repeated key overwrites the earlier one, and
    // has_after and has_target are set even when the value is empty.
    for (size_t i = 3; i < w.size(); i++) {
        size_t eq = w[i].find('=');
        if (eq == std::string::npos) {
            *err = "node option '" + w[i] + "' is not key=value";
            return false;
        }
        std::string key = w[i].substr(0, eq), val = w[i].substr(eq + 1);
        if (key == "y") {
            if (!parse_list(val, parse_answer, -1, &n.y_answers, err, "'Y' answer",
                            "k, n, silent, a character or 0xHH"))
                return false;
        } else if (key == "y_delay") {
            if (!parse_list(val, parse_ms, 0, &n.y_delays_ms, err, "'Y' delay",
                            "milliseconds, 0 to 3600000"))
                return false;
        } else if (key == "after") {
            n.has_after = true;
            n.after = val;
        } else if (key == "end_mark") {
            if (!parse_bool(val, &n.end_mark)) {
                *err = "end_mark wants yes or no";
                return false;
            }
        } else if (key == "v") {
            if (val != "silent" && val != "normal") {
                *err = "v wants silent or normal";
                return false;
            }
            n.v_silent = val == "silent";
        } else if (key == "target") {
            n.has_target = true;
            n.target = val;
        } else if (key == "crc32") {
            if (!parse_crc(val, &n.crc)) {
                *err = "crc32 wants up to 8 hex digits";
                return false;
            }
            n.has_crc = true;
        } else {
            *err = "unknown node option '" + key + "'";
            return false;
        }
    }
    sc->nodes.push_back(n);
    return true;
}

// Any non-empty word other than any, ctrl and node names a single node; only the empty string
// fails.
bool apply_scope(const std::string& v, sim_fault_scope* scope) {
    if (v == "any") {
        scope->kind = sim_fault_scope::ANY;
    } else if (v == "ctrl") {
        scope->kind = sim_fault_scope::CTRL;
    } else if (v == "node") {
        scope->kind = sim_fault_scope::NODE;
    } else if (!v.empty()) {
        scope->kind = sim_fault_scope::NAMED;
        scope->name = v;
    } else {
        return false;
    }
    return true;
}

// WHERE of an endless-output fault: no, console, boot, or ctrl, node or a
// node name, each optionally followed by ":N" (after N blocks, default 0).
bool parse_place(const std::string& v, sim_fault_place* p) {
    *p = sim_fault_place{};
    if (v == "no" || v == "off") return true;
    if (v == "console") {
        p->kind = sim_fault_place::CONSOLE;
        return true;
    }
    if (v == "boot") {
        p->kind = sim_fault_place::BOOT;
        return true;
    }
    size_t colon = v.find(':');
    std::string scope = v.substr(0, colon);
    // node:3 gives an XMODEM place in node scope after 3 blocks; without a colon blocks stays 0,
    // and a negative count fails.
    if (colon != std::string::npos &&
        (!parse_long(v.substr(colon + 1), &p->blocks) || p->blocks < 0))
        return false;
    // any is refused for a place, as is an empty scope such as ":2".
    if (scope.empty() || scope == "any" || !apply_scope(scope, &p->scope)) return false;
    p->kind = sim_fault_place::XMODEM;
    return true;
}

std::string trimmed(const std::string& s) {
    // Only spaces are trimmed, not tabs; an all-space string gives an empty result.
    size_t b = s.find_first_not_of(' '), e = s.find_last_not_of(' ');
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// WHERE[,MS] of the trickle.
bool parse_trickle(const std::string& v, sim_scenario* sc) {
    size_t comma = v.find(',');
    // Without a comma the interval is 100 ms; "ctrl:5, 250" gives a place of ctrl after 5 blocks
    // and an interval of 250 ms, which must be above zero.
    std::string ms = comma == std::string::npos ? "100" : trimmed(v.substr(comma + 1));
    return parse_place(trimmed(v.substr(0, comma)), &sc->trickle) &&
           parse_ms(ms, &sc->trickle_ms) && sc->trickle_ms > 0;
}

bool apply_key(const std::string& key, const std::string& v, sim_scenario* sc, std::string* err) {
    // Each branch only sets ok, so one message built at the end covers every value that fails to
    // parse or is out of range.
    bool ok = true;
    long l = 0;
    if (key == "code1") {
        sc->code1 = v;
    } else if (key == "code2") {
        sc->code2 = v;
    } else if (key == "code1_reply") {
        sc->code1_reply = v;
    } else if (key == "console") {
        sc->console_text = v;
    } else if (key == "console_delay_ms") {
        ok = parse_ms(v, &sc->console_delay_ms);
    } else if (key == "busy") {
        if (v == "no") {
            sc->busy = SIM_BUSY_NO;
        } else if (v == "code1") {
            sc->busy = SIM_BUSY_CODE1;
        } else if (v == "code2") {
            sc->busy = SIM_BUSY_CODE2;
        } else if (v == "console") {
            sc->busy = SIM_BUSY_CONSOLE;
        } else {
            ok = false;
        }
    } else if (key == "busy_text") {
        sc->busy_text = v;
    } else if (key == "package") {
        // A relative package path is joined to the scenario's directory, so sc->dir must already
        // be set when this line is applied.
        sc->package_path = (v.empty() || v[0] == '/') ? v : sc->dir + "/" + v;
    } else if (key == "boot") {
        if (v == "silent") {
            sc->boot_silent = true;
        } else if (v == "normal") {
            sc->boot_silent = false;
        } else {
            ok = false;
        }
    } else if (key == "boot_delay_ms") {
        ok = parse_ms(v, &sc->boot_delay_ms);
    } else if (key == "boot_reply") {
        sc->boot_reply = v;
    } else if (key == "accept") {
        // accept replaces the whole previous list: "none" alone leaves nothing accepted, and items
        // may mix, so "crc32:12AB, NAME" accepts one checksum and one name.
        sc->accept_any = false;
        sc->accept_names.clear();
        sc->accept_crcs.clear();
        for (const std::string& item : split_list(v)) {
            if (item == "any") {
                sc->accept_any = true;
            } else if (item == "none") {
                // nothing accepted
            } else if (item.rfind("crc32:", 0) == 0) {
                uint32_t crc;
                if (!parse_crc(item.substr(6), &crc)) {
                    *err = "bad checksum in '" + item + "'";
                    return false;
                }
                sc->accept_crcs.push_back(crc);
            } else {
                sc->accept_names.push_back(item);
            }
        }
    } else if (key == "protocol") {
        if (v == "silent") {
            sc->protocol_silent = true;
        } else if (parse_long(v, &l) && l >= 0 && l <= 255) {
            sc->protocol_silent = false;
            sc->protocol = static_cast<uint32_t>(l);
        } else {
            ok = false;
        }
    } else if (key == "protocol_reply") {
        sc->has_protocol_reply = true;
        sc->protocol_reply = v;
    } else if (key == "inventory_reply") {
        sc->has_inventory_reply = true;
        sc->inventory_reply = v;
    } else if (key == "inventory_prefix") {
        sc->inventory_prefix = v;
    } else if (key == "flash_ms") {
        ok = parse_ms(v, &sc->flash_ms);
    } else if (key == "end_mark") {
        ok = parse_bool(v, &sc->end_mark);
    } else if (key == "nak_interval_ms") {
        ok = parse_ms(v, &sc->nak_interval_ms) && sc->nak_interval_ms > 0;
    } else if (key == "nak_tries") {
        // From 1 to 999 tries.
        ok = parse_long(v, &l) && l > 0 && l < 1000;
        sc->nak_tries = static_cast<int>(l);
    } else if (key == "xm_idle_ms") {
        ok = parse_ms(v, &sc->xm_idle_ms) && sc->xm_idle_ms > 0;
    } else if (key == "turnaround_ms") {
        // From 0 to 60000 ms, fractions allowed.
        ok = parse_double(v, &sc->turnaround_ms) && sc->turnaround_ms <= 60000;
    } else if (key == "baud") {
        ok = parse_long(v, &sc->baud) && sc->baud >= 0 && sc->baud <= 100000000;
    } else if (key == "noise") {
        // A percentage from 0 to 100, fractions allowed.
        ok = parse_double(v, &sc->noise_pct) && sc->noise_pct <= 100;
    } else if (key == "garbage") {
        ok = parse_double(v, &sc->garbage_pct) && sc->garbage_pct <= 100;
    } else if (key == "seed") {
        ok = parse_long(v, &l) && l >= 0;
        sc->seed = static_cast<uint64_t>(l);
    } else if (key == "cancel_at") {
        ok = parse_long(v, &sc->cancel_at) && sc->cancel_at >= 0;
    } else if (key == "drop_after") {
        ok = parse_long(v, &sc->drop_after) && sc->drop_after >= 0;
    } else if (key == "silence_after") {
        ok = parse_long(v, &sc->silence_after) && sc->silence_after >= 0;
    } else if (key == "fault_in") {
        ok = apply_scope(v, &sc->fault_in);
    } else if (key == "flood") {
        ok = parse_place(v, &sc->flood);
    } else if (key == "trickle") {
        ok = parse_trickle(v, sc);
    } else if (key == "iac_flood") {
        ok = parse_place(v, &sc->iac_flood);
    } else if (key == "endless_console") {
        ok = parse_bool(v, &sc->endless_console);
    } else {
        *err = "unknown setting '" + key + "'";
        return false;
    }
    if (!ok) *err = "bad value '" + v + "' for " + key;
    return ok;
}

}  // namespace

bool sim_unescape(const std::string& in, std::string* out) {
    out->clear();
    for (size_t i = 0; i < in.size(); i++) {
        if (in[i] != '\\') {
            *out += in[i];
            continue;
        }
        // A lone backslash at the end of the text fails.
        if (++i >= in.size()) return false;
        switch (in[i]) {
            case 'r':
                *out += '\r';
                break;
            case 'n':
                *out += '\n';
                break;
            case 't':
                *out += '\t';
                break;
            // \0 gives a NUL byte, so decoded text may hold zeros.
            case '0':
                *out += '\0';
                break;
            case '\\':
                *out += '\\';
                break;
            case '"':
                *out += '"';
                break;
            case 'x': {
                // \x needs exactly two hex digits after it, which i += 2 then skips: \x0A gives
                // byte 10, and \x4 at the end fails.
                if (i + 2 >= in.size()) return false;
                std::string hex = in.substr(i + 1, 2);
                long v;
                if (hex.size() != 2 || !parse_long(hex, &v, 16)) return false;
                *out += static_cast<char>(v);
                i += 2;
                break;
            }
            default:
                return false;
        }
    }
    return true;
}

std::string sim_quote(const std::string& bytes) {
    std::string out = "\"";
    char buf[8];
    for (unsigned char c : bytes) {
        switch (c) {
            case '\r':
                out += "\\r";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            default:
                // Bytes below 0x20 and from 0x7F up become \xHH with uppercase digits, which
                // sim_unescape reads back, so unescaping the quoted text between the quotes
                // returns the original bytes; buf holds the four characters and the NUL.
                if (c < 0x20 || c >= 0x7F) {
                    std::snprintf(buf, sizeof buf, "\\x%02X", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

bool sim_scenario_apply_line(const std::string& line, sim_scenario* sc, std::string* err) {
    std::vector<std::string> w;
    if (!split_words(line, &w, err)) return false;
    if (w.empty()) return true;
    if (w[0] == "node") return apply_node(w, sc, err);
    std::string key, value;
    // Three forms give the same key: key=value, key = value and key =value. Later words are joined
    // with single spaces, so blanks outside quotes collapse: console = a   b gives "a b", while
    // console = "a   b" keeps them.
    size_t eq = w[0].find('=');
    if (eq != std::string::npos) {
        // key=value, possibly continued by further words
        key = w[0].substr(0, eq);
        value = w[0].substr(eq + 1);
        for (size_t i = 1; i < w.size(); i++) value += " " + w[i];
    } else if (w.size() >= 2 && w[1] == "=") {
        key = w[0];
        for (size_t i = 2; i < w.size(); i++) value += (i > 2 ? " " : "") + w[i];
    } else if (w.size() >= 2 && w[1][0] == '=') {
        key = w[0];
        value = w[1].substr(1);
        for (size_t i = 2; i < w.size(); i++) value += " " + w[i];
    } else {
        *err = "expected 'key = value' or 'node ...', got '" + w[0] + "'";
        return false;
    }
    return apply_key(key, value, sc, err);
}

std::string sim_file_error(const kestro::FileFailure& f) {
    // Open failures are reported as the path and the reason; other failures use the failure's own
    // message.
    if (f.kind == kestro::FileError::open) return f.path + ": " + f.reason();
    return f.message();
}

bool sim_scenario_load(const std::string& path, sim_scenario* sc, std::string* err) {
    // A scenario is a short text: refused when it is no regular file or
    // larger than any hand-written text (a FIFO is never waited on).
    auto bytes = kestro::load_file(path.c_str(), kestro::file_limit::text);
    if (!bytes) {
        *err = sim_file_error(bytes.error());
        return false;
    }
    size_t slash = path.rfind('/');
    // The directory is the part before the last slash: "dir/x.scn" gives "dir", "/x.scn" gives
    // "/", and "x.scn" gives ".".
    sc->dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    std::istringstream in(std::string(bytes->begin(), bytes->end()));
    std::string line;
    int lineno = 0;
    // Lines are counted from 1 for messages; a '\r' that getline leaves at a line's end is blank
    // space to split_words.
    while (std::getline(in, line)) {
        lineno++;
        std::string e;
        // The first bad line stops loading, but the lines before it have already changed sc.
        if (!sim_scenario_apply_line(line, sc, &e)) {
            *err = path + ":" + std::to_string(lineno) + ": " + e;
            return false;
        }
    }
    return true;
}

uint32_t sim_protocol(const sim_scenario& sc) {
    return sc.protocol_silent ? 0 : sc.protocol;
}

int sim_payload_len(const sim_scenario& sc) {
    // Protocol 1 gives 8-byte payloads; any other protocol, silent included, gives 2.
    return sim_protocol(sc) == 1 ? 8 : 2;
}

void sim_scenario_assign_addresses(sim_scenario* sc) {
    // A 'b' node takes the number of the latest 'a' node before it as its address and its own
    // number as its sub-address, and 'g' nodes do not change that: for a05, b02, g07, b03 the
    // results are (5,0), (5,2), (7,0), (5,3). A 'b' node before any 'a' node gets address 0.
    uint32_t last_a = 0;
    for (sim_node& n : sc->nodes) {
        if (n.letter == 'b') {
            n.addr = last_a;
            n.sub_addr = n.number;
        } else {
            n.addr = n.number;
            n.sub_addr = 0;
            if (n.letter == 'a') last_a = n.number;
        }
    }
}
