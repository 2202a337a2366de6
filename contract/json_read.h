// What the readers of the event lines and the run report share: a bounded
// parse, and typed look-ups that name the key of a value they refuse.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "contract/read_error.h"
#include "util/report.h"
#include "util/result.h"

namespace kestro::contract::detail {

using json = nlohmann::json;

// Parses `text` of at most `limit` bytes. The nesting is checked in a first
// pass that builds nothing, so that a deep text costs neither stack nor
// memory; only then is the value built.
Result<json, ReadError> parse_bounded(std::string_view text, size_t limit, int max_depth);

// A refusal inside a reader, caught at its entry and returned there as its
// error.
struct Refused {
    ReadError error;
};

// The members of one object, looked up by key. `path` names the object in
// a reason ("link.line", "nodes[3]"); empty for the outermost one.
class Fields {
   public:
    Fields(const json& value, std::string path);

    // A key that must be there.
    std::string text(const char* key) const;
    int64_t integer(const char* key, int64_t min, int64_t max) const;
    uint64_t unsigned_integer(const char* key, uint64_t max) const;
    double number(const char* key, double min, double max) const;
    bool boolean(const char* key) const;
    Fields object(const char* key) const;
    const json& array(const char* key) const;
    // A key whose value may be null (and so may be absent).
    std::optional<std::string> text_or_null(const char* key) const;
    std::optional<uint64_t> unsigned_or_null(const char* key, uint64_t max) const;
    std::optional<int64_t> integer_or_null(const char* key, int64_t min, int64_t max) const;
    std::optional<Fields> object_or_null(const char* key) const;
    // A word of util's cause vocabulary, or null for none.
    Cause cause(const char* key) const;
    // A word the writer took from `name_of`, one of the values from `first`
    // to `last` of its enum.
    template <typename E, typename NameOf>
    E word(const char* key, E first, E last, NameOf name_of) const {
        const std::string w = text(key);
        for (auto i = static_cast<int>(first); i <= static_cast<int>(last); i++)
            if (name_of(static_cast<E>(i)) == w) return static_cast<E>(i);
        refuse(ReadError::Kind::bad_value, key, "unknown word '" + w + "'");
    }

    bool has(const char* key) const;
    // "path.key" (or "key").
    std::string where(const char* key) const;
    [[noreturn]] void refuse(ReadError::Kind kind, const char* key, std::string what) const;

   private:
    const json* find(const char* key) const;  // null: absent
    const json& at(const char* key) const;    // refuses an absent key

    const json& value_;
    std::string path_;
};

// `reader(fields)` on the object that `text` holds, its refusals returned
// as errors.
template <typename T, typename Reader>
Result<T, ReadError> read_object(std::string_view text, size_t limit, Reader&& reader) {
    auto parsed = parse_bounded(text, limit, read_limit::depth);
    if (!parsed) return fail(parsed.error());
    try {
        return reader(Fields(*parsed, ""));
    } catch (const Refused& r) {
        return fail(r.error);
    }
}

}  // namespace kestro::contract::detail
