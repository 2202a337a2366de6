// The update package parser.
//
// The whole file sits in one buffer (size bytes and a NUL behind them). The
// parser walks it once, ends every name and version text by writing a NUL
// into the buffer, and lets the records point into it; images stay where
// they are. Images are binary: a line may hold any byte but the line feed,
// NUL bytes included, so everything inside a line is bounded by the line end
// found with memchr, never by a NUL.
#include "package/parser.h"

#include <cstring>

#include "package/hex.h"
#include "util/msg.h"
#include "util/util.h"

namespace {

enum { HEADER_SIZE = 9, VERSION_TEXT_MAX = 64 };

bool is_upper(char c) {
    return c >= 'A' && c <= 'Z';
}
bool is_lower(char c) {
    return c >= 'a' && c <= 'z';
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_blank(uint8_t c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// One record line: from its record letter up to the line feed, which has
// already been replaced by a NUL.
struct line_view {
    char* begin;
    char* end;  // the former line feed
    size_t len() const { return static_cast<size_t>(end - begin); }
};

// The first ',' in [from, to), or nullptr.
char* find_comma(char* from, const char* to) {
    if (from >= to) return nullptr;
    return static_cast<char*>(memchr(from, ',', static_cast<size_t>(to - from)));
}

// The names of one list and its last cell, kept beside the list while the
// file is parsed. A package holds thousands of nodes, and walking the node
// list for every new node (duplicate check) and for every name on a
// controller or configuration line would make the parse quadratic. The index
// gives the same answers as list_append with the duplicate check and as
// list_find (names within a list are unique, so the first match is the only
// one) and appends in the same order, in constant time.
class name_index {
   public:
    explicit name_index(list_cell* head) : last_(head) {
        resize(16);
        for (list_cell* cell = head->next; cell; cell = cell->next) {
            last_ = cell;
            if (!find(name_of(cell->item))) insert(cell->item);
        }
    }
    ~name_index() { util_free(slots_); }
    name_index(const name_index&) = delete;
    name_index& operator=(const name_index&) = delete;

    void* find(const char* name) const {
        for (size_t i = hash(name) & mask_; slots_[i]; i = (i + 1) & mask_) {
            if (strcmp(name_of(slots_[i]), name) == 0) return slots_[i];
        }
        return nullptr;
    }

    // Appends the item at the end of the list unless its name is taken (-1).
    int append(void* item) {
        if (find(name_of(item))) return -1;
        insert(item);
        last_ = list_link_after(last_, item);
        return 0;
    }

   private:
    static const char* name_of(const void* item) { return *static_cast<char* const*>(item); }

    static size_t hash(const char* name) {
        uint32_t h = 2166136261u;  // FNV-1a
        for (; *name; ++name) h = (h ^ static_cast<uint8_t>(*name)) * 16777619u;
        return h;
    }

    void insert(void* item) {
        if (2 * (count_ + 1) > mask_ + 1) resize(2 * (mask_ + 1));
        size_t i = hash(name_of(item)) & mask_;
        while (slots_[i]) i = (i + 1) & mask_;
        slots_[i] = item;
        ++count_;
    }

    void resize(size_t capacity) {
        void** old = slots_;
        size_t old_capacity = old ? mask_ + 1 : 0;
        slots_ = static_cast<void**>(util_calloc(capacity * sizeof(void*)));
        mask_ = capacity - 1;
        count_ = 0;
        for (size_t i = 0; i < old_capacity; ++i) {
            if (old[i]) insert(old[i]);
        }
        util_free(old);
    }

    list_cell* last_;
    void** slots_ = nullptr;  // items, found by the hash of their names
    size_t mask_ = 0;         // capacity - 1, a power of two
    size_t count_ = 0;
};

// The package being parsed and the indexes of its three lists.
struct parse_state {
    update_package* pkg;
    name_index nodes{pkg->nodes};
    name_index ctrls{pkg->ctrls};
    name_index configs{pkg->configs};
};

// 'A', 'B', 'n': name, address, sub-address, version text, image.
int parse_node(line_view line, parse_state& st) {
    const update_package* pkg = st.pkg;
    const size_t min_len = pkg->format_version == 1 ? 25 : 13;
    if (line.len() < min_len || line.begin[1] != ':') return -4;
    char* name = line.begin + 2;
    int name_len = node_name_len(name);
    if (name_len < 0 || name[name_len] != ',') return -4;

    const char* cur = name + name_len + 1;
    uint32_t addr, sub_addr;
    if (pkg->format_version == 1) {
        if (hex_read_u32(&cur, &addr) < 0 || *cur++ != ',') return -4;
        if (hex_read_u32(&cur, &sub_addr) < 0 || *cur++ != ',') return -4;
    } else {
        uint8_t a, s;
        if (hex_read_u8(&cur, &a) < 0 || *cur++ != ',') return -4;
        if (hex_read_u8(&cur, &s) < 0 || *cur++ != ',') return -4;
        addr = a;
        sub_addr = s;
    }
    name[name_len] = '\0';

    // The version text holds at most 64 characters before its ','.
    char* version = line.begin + (cur - line.begin);
    size_t room = static_cast<size_t>(line.end - version);
    char* comma =
        find_comma(version, version + (room < VERSION_TEXT_MAX + 1 ? room : VERSION_TEXT_MAX + 1));
    if (!comma) return -4;
    *comma = '\0';

    auto* node = static_cast<node_entry*>(util_calloc(sizeof(node_entry)));
    node->name = name;
    node->name_len = static_cast<uint8_t>(name_len);
    node->addr = addr;
    node->sub_addr = sub_addr;
    node->kind = line.begin[0];
    node->target_version = version;
    node->image = reinterpret_cast<const uint8_t*>(comma + 1);
    node->image_len = static_cast<uint32_t>(line.end - (comma + 1));
    if (st.nodes.append(node) < 0) {
        node_release(node);
        return -4;
    }
    return 0;
}

// 'Q': controller name, the node of kind 'A' it belongs to, image.
int parse_ctrl(line_view line, parse_state& st) {
    if (line.begin[1] != ':') return -5;
    char* name = line.begin + 2;
    char* comma = find_comma(name, line.end);
    if (!comma) return -5;
    *comma = '\0';

    char* node_name = comma + 1;
    int name_len = node_name_len(node_name);
    if (name_len < 0 || node_name[name_len] != ',') return -5;
    node_name[name_len] = '\0';
    auto* node = static_cast<node_entry*>(st.nodes.find(node_name));
    if (!node || node->kind != 'A') return -5;

    const char* image = node_name + name_len + 1;
    auto* ctrl = static_cast<ctrl_entry*>(util_calloc(sizeof(ctrl_entry)));
    ctrl->name = name;
    ctrl->node = node;
    ctrl->image = reinterpret_cast<const uint8_t*>(image);
    ctrl->image_len = static_cast<uint32_t>(line.end - image);
    if (st.ctrls.append(ctrl) < 0) {
        ctrl_release(ctrl);
        return -5;
    }
    return 0;
}

// 'q': configuration name, then one or more node names separated by single ','.
int parse_config(line_view line, parse_state& st) {
    if (line.begin[1] != ':') return -6;
    char* name = line.begin + 2;
    char* comma = find_comma(name, line.end);
    if (!comma) return -6;
    *comma = '\0';

    list_cell* nodes = list_new();
    name_index members(nodes);
    uint32_t count = 0;
    for (char* cur = comma + 1;;) {
        int name_len = node_name_len(cur);
        if (name_len < 0) break;
        char* after = cur + name_len;
        bool last = after == line.end;
        if (!last && *after != ',') break;
        *after = '\0';
        void* node = st.nodes.find(cur);
        if (!node || members.append(node) < 0) break;
        ++count;
        if (last) {
            auto* config = static_cast<config_entry*>(util_calloc(sizeof(config_entry)));
            config->name = name;
            config->nodes = nodes;
            config->node_count = count;
            if (st.configs.append(config) < 0) {
                config_release(config);
                return -6;
            }
            return 0;
        }
        cur = after + 1;
    }
    list_free(nodes, nullptr);
    return -6;
}

}  // namespace

int node_name_len(const char* text) {
    if (!is_upper(text[0]) || !is_upper(text[1]) || !is_upper(text[2])) return -1;
    if (is_digit(text[3]) || is_upper(text[3])) return is_lower(text[4]) ? 5 : -1;
    return is_lower(text[3]) ? 4 : -1;
}

int pkg_parse(const char* path, update_package* pkg) {
    uint8_t* data = pkg->data;
    const uint32_t size = pkg->size;

    if (size <= 8 || memcmp(data, "[dax_v", 6) != 0 || data[7] != ']') {
        msg_error("file %s invalid\n", path);
        return -1;
    }
    if (!is_digit(static_cast<char>(data[6]))) {
        msg_error("file %s invalid ver char 0x%02x\n", path, data[6]);
        return -1;
    }
    unsigned version = data[6] - '0';
    if (version > 2) {
        msg_error("file %s unsupported version %u\n", path, version);
        return -1;
    }
    pkg->format_version = static_cast<uint8_t>(version);

    // Byte 8 normally ends the header line; it is not examined.
    parse_state st{pkg};
    uint32_t pos = HEADER_SIZE;
    while (pos < size) {
        if (is_blank(data[pos])) {
            ++pos;
            continue;
        }
        const uint32_t rest = size - pos;
        if (data[pos] == '#') {
            // A comment runs to its line feed, which the blank skipping eats.
            auto* lf = static_cast<uint8_t*>(memchr(data + pos, '\n', rest));
            if (!lf) return 0;
            pos = static_cast<uint32_t>(lf - data);
            continue;
        }

        auto* lf = static_cast<uint8_t*>(memchr(data + pos + 1, '\n', rest - 1));
        if (!lf) {
            msg_error("file %s offs %i..%i - invalid\n", path, static_cast<int>(pos),
                      static_cast<int>(size));
            return -2;
        }
        *lf = '\0';
        line_view line{reinterpret_cast<char*>(data + pos), reinterpret_cast<char*>(lf)};
        int result;
        switch (data[pos]) {
            case 'A':
            case 'B':
            case 'n':
                result = parse_node(line, st);
                break;
            case 'Q':
                result = parse_ctrl(line, st);
                break;
            case 'q':
                result = parse_config(line, st);
                break;
            default:
                result = -3;
                break;
        }
        if (result < 0) {
            msg_error("file %s offs %i..%i - invalid\n", path, static_cast<int>(pos),
                      static_cast<int>(lf - data));
            return result;
        }
        pos = static_cast<uint32_t>(lf - data) + 1;
    }
    return 0;
}
