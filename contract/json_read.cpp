/*
 * Parses JSON text within a size limit and a nesting limit, then gives typed, checked access to
 * its objects. parse_bounded checks the length first, then runs a SAX pass with DepthCheck that
 * builds nothing and stops at the first container past max_depth, and only after that builds the
 * value. Fields wraps one object together with a dotted path used in messages. Each accessor looks
 * up the key, checks its type and range, and throws Refused with a ReadError kind and that path,
 * so readers can chain lookups without checking each result.
 */
#include "contract/json_read.h"

#include <utility>

namespace kestro::contract::detail {

namespace {

using Kind = ReadError::Kind;

// The first pass of a parse: follows the nesting and stops at the first
// level too deep, or at the first error, without building anything.
class DepthCheck final : public nlohmann::json_sax<json> {
   public:
    explicit DepthCheck(int max_depth) : max_depth_(max_depth) {}

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return deeper(); }
    bool key(string_t&) override { return true; }
    bool end_object() override { return shallower(); }
    bool start_array(std::size_t) override { return deeper(); }
    bool end_array() override { return shallower(); }
    // Returning false stops sax_parse, which then returns false; the error recorded here tells
    // parse_bounded why.
    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& e) override {
        error_ = ReadError{Kind::not_json, e.what()};
        return false;
    }

    std::optional<ReadError> error() const { return error_; }

   private:
    // depth_ counts open containers. With max_depth 2, {"a":[1]} reaches depth 2 and passes, while
    // {"a":[[1]]} opens a third container and stops the parse as too_deep.
    bool deeper() {
        if (++depth_ <= max_depth_) return true;
        error_ = ReadError{Kind::too_deep,
                           "nested more than " + std::to_string(max_depth_) + " levels deep"};
        return false;
    }
    bool shallower() {
        depth_--;
        return true;
    }

    int max_depth_;
    int depth_ = 0;
    std::optional<ReadError> error_;
};

std::string size_limit_text(size_t limit) {
    // Example: 4194304 gives "4 MiB"; 65536 is below 1 MiB and gives "64 KiB".
    return limit % 1024 == 0 && limit >= 1024 * 1024 ? std::to_string(limit >> 20) + " MiB"
                                                     : std::to_string(limit >> 10) + " KiB";
}

}  // namespace

Result<json, ReadError> parse_bounded(std::string_view text, size_t limit, int max_depth) {
    if (text.size() > limit)
        return fail(ReadError{Kind::too_large, std::to_string(text.size()) + " bytes, more than " +
                                                   size_limit_text(limit)});
    DepthCheck check(max_depth);
    // The depth pass runs before the value is built, so text nested past the limit never reaches
    // the building parse.
    if (!json::sax_parse(text.begin(), text.end(), &check)) {
        if (auto e = check.error()) return fail(*e);
        return fail(ReadError{Kind::not_json, "not JSON"});
    }
    // With exceptions off, a failed parse returns a discarded value instead of throwing.
    json value = json::parse(text.begin(), text.end(), nullptr, false);
    if (value.is_discarded()) return fail(ReadError{Kind::not_json, "not JSON"});
    return value;
}

Fields::Fields(const json& value, std::string path) : value_(value), path_(std::move(path)) {
    // Every Fields wraps an object; when the path is empty, the message names the whole text.
    if (!value_.is_object())
        throw Refused{{Kind::wrong_type,
                       (path_.empty() ? std::string("the text") : path_) + ": expected an object"}};
}

const json* Fields::find(const char* key) const {
    auto it = value_.find(key);
    return it == value_.end() ? nullptr : &*it;
}

const json& Fields::at(const char* key) const {
    const json* v = find(key);
    // refuse always throws, so the dereference below never sees null.
    if (!v) refuse(Kind::missing, key, "missing");
    return *v;
}

bool Fields::has(const char* key) const {
    return find(key) != nullptr;
}

std::string Fields::where(const char* key) const {
    // Example: key kind under path link gives "link.kind"; at the top level it gives just "kind".
    return path_.empty() ? std::string(key) : path_ + "." + key;
}

void Fields::refuse(Kind kind, const char* key, std::string what) const {
    throw Refused{{kind, where(key) + ": " + what}};
}

std::string Fields::text(const char* key) const {
    const json& v = at(key);
    if (!v.is_string()) refuse(Kind::wrong_type, key, "expected a string");
    return v.get<std::string>();
}

int64_t Fields::integer(const char* key, int64_t min, int64_t max) const {
    const json& v = at(key);
    // Unsigned is tested first because a parsed non-negative integer is stored as unsigned and
    // also counts as number_integer; reading it as int64 would wrap values above the int64 range.
    if (v.is_number_unsigned()) {
        if (v.get<uint64_t>() > static_cast<uint64_t>(max))
            refuse(Kind::out_of_range, key, "out of range");
        return static_cast<int64_t>(v.get<uint64_t>());
    }
    if (v.is_number_integer()) {
        const auto i = v.get<int64_t>();
        if (i < min || i > max) refuse(Kind::out_of_range, key, "out of range");
        return i;
    }
    // A float beyond the range (1e30, or an integer past 64 bits) is out of
    // it; any other is no integer.
    if (v.is_number_float() &&
        (v.get<double>() < static_cast<double>(min) || v.get<double>() > static_cast<double>(max)))
        refuse(Kind::out_of_range, key, "out of range");
    // Examples: 3.0 and 1.5 are refused as wrong_type, and 1e30 as out_of_range. refuse throws, so
    // nothing is returned here.
    refuse(Kind::wrong_type, key, "expected an integer");
}

uint64_t Fields::unsigned_integer(const char* key, uint64_t max) const {
    return static_cast<uint64_t>(integer(key, 0, static_cast<int64_t>(max)));
}

double Fields::number(const char* key, double min, double max) const {
    const json& v = at(key);
    if (!v.is_number()) refuse(Kind::wrong_type, key, "expected a number");
    const auto d = v.get<double>();
    // The negated test also refuses NaN, which fails both comparisons.
    if (!(d >= min && d <= max)) refuse(Kind::out_of_range, key, "out of range");
    return d;
}

bool Fields::boolean(const char* key) const {
    const json& v = at(key);
    if (!v.is_boolean()) refuse(Kind::wrong_type, key, "expected true or false");
    return v.get<bool>();
}

Fields Fields::object(const char* key) const {
    const json& v = at(key);
    if (!v.is_object()) refuse(Kind::wrong_type, key, "expected an object");
    return Fields(v, where(key));
}

const json& Fields::array(const char* key) const {
    const json& v = at(key);
    if (!v.is_array()) refuse(Kind::wrong_type, key, "expected an array");
    return v;
}

std::optional<std::string> Fields::text_or_null(const char* key) const {
    const json* v = find(key);
    if (!v || v->is_null()) return std::nullopt;
    // A present, non-null value still goes through text, so a number here is refused as wrong_type
    // instead of being treated as missing.
    return text(key);
}

std::optional<uint64_t> Fields::unsigned_or_null(const char* key, uint64_t max) const {
    const json* v = find(key);
    if (!v || v->is_null()) return std::nullopt;
    return unsigned_integer(key, max);
}

std::optional<int64_t> Fields::integer_or_null(const char* key, int64_t min, int64_t max) const {
    const json* v = find(key);
    if (!v || v->is_null()) return std::nullopt;
    return integer(key, min, max);
}

std::optional<Fields> Fields::object_or_null(const char* key) const {
    const json* v = find(key);
    if (!v || v->is_null()) return std::nullopt;
    return object(key);
}

Cause Fields::cause(const char* key) const {
    const json* v = find(key);
    // An absent or null cause reads as none; any other value goes to word over the causes from
    // usage_error to out_of_memory.
    if (!v || v->is_null()) return Cause::none;
    return word(key, Cause::usage_error, Cause::out_of_memory, cause_name);
}

}  // namespace kestro::contract::detail
