// Standard output, checked.
//
// stdio keeps no more than a flag when a write fails, and by the time a
// program ends errno tells of something else: an Output keeps the reason of
// the first write that failed, so that the program can end with a status,
// and one line, that say its output did not all get there. A program goes on
// to its end whatever happens to its standard output.
//
// A reader that closed its end of a pipe (head, grep -q, a pager that was
// quit) stopped reading on purpose: EPIPE is no failure. It is seen where a
// program ignores SIGPIPE so that a run is never cut short; elsewhere the
// signal ends the program as it ends any filter.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace kestro {

class Output {
   public:
    // A stdio stream, written through its buffer.
    explicit Output(std::FILE* to) : file_(to) {}
    // A descriptor, each text written to it whole.
    explicit Output(int fd) : fd_(fd) {}
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    void write(std::string_view text);
    void put(char c);
    // What a stream holds in its buffer goes out.
    void flush();
    // Flushes; the errno of the first write that failed, 0 when all got
    // through.
    int finish();

   private:
    void check(bool written);

    std::FILE* file_ = nullptr;
    int fd_ = -1;
    int failure_ = 0;
};

// "cannot write standard output: No space left on device": the line a
// program shows, with its own prefix, for what Output::finish() returned.
std::string output_failure_text(int failure);

// A closed standard descriptor (0, 1 or 2) would be taken by the next file
// the program opens, and what is meant for standard output would land in a
// log, a package or on the link. Each closed one is held by /dev/null opened
// for reading only, so that every write to it fails as it would on the closed
// one. False when that could not be done.
bool hold_standard_descriptors();

}  // namespace kestro
