// The inventory's CSV (RFC 4180): fields separated by commas, a field in
// double quotes may hold commas, line breaks and doubled quotes; lines end
// in LF or CRLF; a UTF-8 byte-order mark at the start is skipped. Between
// records, blank lines and lines starting with '#' are comments. The reading
// itself is libcsv's (strict mode); this part keeps count of the file's
// lines, so that each record and each problem is named by the line it
// starts on.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::fleet {

struct CsvRecord {
    uint32_t line = 0;                // where the record starts, counted from 1
    std::vector<std::string> fields;  // each trimmed of spaces and tabs outside quotes

    bool operator==(const CsvRecord&) const = default;
};

// A stretch of the file that is not CSV: the rest of its record is skipped
// and reading goes on at the next line.
struct CsvProblem {
    uint32_t line = 0;
    std::string reason;  // "not CSV: ..."
};

struct CsvFile {
    std::vector<CsvRecord> records;
    std::vector<CsvProblem> problems;
    uint32_t lines = 0;  // the file's lines (a last line without its line end counts)
};

CsvFile read_csv(std::string_view text);

}  // namespace kestro::fleet
