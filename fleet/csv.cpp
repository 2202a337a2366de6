#include "fleet/csv.h"

#include <csv.h>

#include <memory>
#include <new>

namespace kestro::fleet {
namespace {

constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// A line that holds nothing but blanks, or a comment.
bool skipped_between_records(std::string_view line) {
    size_t i = 0;
    while (i < line.size() && is_blank(line[i])) ++i;
    return i == line.size() || line[i] == '#';
}

// What libcsv's callbacks fill in.
struct Reader {
    CsvFile file;
    std::vector<std::string> fields;  // of the record being read
    uint32_t record_line = 0;
    bool ended_record = false;  // a record ended in the text just given to libcsv

    static void on_field(void* data, size_t size, void* self) {
        auto& r = *static_cast<Reader*>(self);
        r.fields.emplace_back(static_cast<const char*>(data), data ? size : 0);
    }
    static void on_record(int, void* self) {
        auto& r = *static_cast<Reader*>(self);
        r.file.records.push_back({r.record_line, std::move(r.fields)});
        r.fields.clear();
        r.ended_record = true;
    }
};

// libcsv's parser, freed on every path.
class Parser {
   public:
    Parser() {
        if (csv_init(&p_, CSV_STRICT | CSV_STRICT_FINI | CSV_APPEND_NULL) != 0)
            throw std::bad_alloc();
    }
    ~Parser() { csv_free(&p_); }
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;
    csv_parser* get() { return &p_; }

   private:
    csv_parser p_{};
};

}  // namespace

CsvFile read_csv(std::string_view text) {
    if (text.starts_with(byte_order_mark)) text.remove_prefix(byte_order_mark.size());
    Reader r;
    auto parser = std::make_unique<Parser>();
    bool between_records = true;
    uint32_t line = 0;
    // A record that cannot be read: named, then dropped, and a new parser
    // takes over at the next line.
    auto give_up = [&](uint32_t where, std::string_view why) {
        r.file.problems.push_back({where, "not CSV: " + std::string(why)});
        r.fields.clear();
        parser = std::make_unique<Parser>();
        between_records = true;
    };
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        end = end == std::string_view::npos ? text.size() : end + 1;
        std::string_view piece = text.substr(at, end - at);
        at = end;
        ++line;
        if (between_records) {
            if (skipped_between_records(piece)) continue;
            r.record_line = line;
        }
        r.ended_record = false;
        const size_t used = csv_parse(parser->get(), piece.data(), piece.size(), Reader::on_field,
                                      Reader::on_record, &r);
        if (csv_error(parser->get()) == CSV_ENOMEM) throw std::bad_alloc();
        if (used < piece.size()) {
            give_up(line,
                    "a quote inside a field that is not quoted, or text after a closing quote");
            continue;
        }
        // A line that is not inside quotes ends its record with its line end.
        between_records = r.ended_record && piece.ends_with('\n');
    }
    r.file.lines = line;
    if (!between_records) {
        r.ended_record = false;
        if (csv_fini(parser->get(), Reader::on_field, Reader::on_record, &r) != 0)
            give_up(r.record_line, "a quoted field is not closed");
    }
    return std::move(r.file);
}

}  // namespace kestro::fleet
