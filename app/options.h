// The command line: "kestro_up [OPTIONS] vXX.dax".
#pragma once

#include <cstdint>

struct run_options {
    int32_t link_type;
    const char* link_name;
    int32_t read_timeout_ms;
    int32_t second_timeout_ms;
    const char* mode;
};

extern const char build_stamp[];

// Parses the options among args[0..*argc). Returns the index of the package
// path, or -1 when the run must end (reason shown). *argc becomes the number of
// arguments from the returned index on.
int parse_options(int* argc, char** args, run_options* opts);

// Reads a -t value; -1 when invalid.
int32_t options_parse_timeout(const char* text);
