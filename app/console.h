// What the operator sees of a run, and the log file: the text rendering of
// the run's events.
//
// Info lines, warnings and errors go to the error stream, the bytes the
// gateway console sends to the output stream, and a copy of both into the
// log file when one is open. The console level decides what shows: errors
// and notices when > 0, info lines, warnings and the echo when > 1 (quiet
// mode is 1). The log receives every line whatever the level.
//
// Long steps (a transfer, the wait for the boot loader) show their progress
// in one of two forms, by where the console goes. On a terminal a live line
// is rewritten in place; into a pipe, a file or a CI log, and always into the
// log file, a few whole lines stand for it (the tenth lines and the line of
// the whole transfer), so that no line there is ever joined by carriage
// returns:
//
//     xm: GWCa 42%, 896/2100 B, 10.9 KiB/s, 0:01 left, retries 2   (live)
//     xm: GWCa 40%, 896/2100 B, 10.9 KiB/s, retries 2              (tenth)
//     xm: GWCa done, 2100 B, 0.2 s, 10.9 KiB/s
//
// The rate is cut to the digit shown, and needs a millisecond to have passed:
// before that it shows as "-- B/s" and the time left as "--:--". The time left
// is rounded up to whole seconds.
//
// Nothing from the device or a file drives the terminal: every line, on the
// console and in the log, has its control characters shown as \xNN (see
// util/terminal_text.h), a tab and the line feeds kept. The echo keeps the
// console's carriage returns too. The run report and the event stream get
// the events' texts as they are.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "util/output.h"
#include "util/report.h"
#include "util/terminal_text.h"

namespace kestro {

class Console final : public Reporter {
   public:
    // err, out: where the lines and the echo go. Whether the console is a
    // terminal is taken from `err` unless `terminal` says.
    Console(std::FILE* err, std::FILE* out, std::optional<bool> terminal = std::nullopt);
    ~Console() override;
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    void report(const Event& e) override;
    bool shows_live() const override { return terminal_ && shows_info(); }

    void set_level(int level) { level_ = level; }
    int level() const { return level_; }
    bool is_terminal() const { return terminal_; }

    // The log: every line from here on is copied into it. Creates the file
    // only if no file of that name exists.
    enum class Created { yes, name_taken, failed };
    Created create_log(const char* path);
    bool log_is_open() const { return log_ != nullptr; }
    // Closes the log; a close that fails (what was written did not reach
    // the file) counts as a failed write.
    void close_log();
    // True once a write into the log, or its close, failed: the log is
    // missing lines, and a run that went well ends with status 1.
    bool log_failed() const { return log_failed_; }

    // Flushes the echo's stream; the errno of the first write to it that
    // failed, 0 when all got through.
    int finish_output() { return out_.finish(); }

    // "kestro_up: out of memory!" straight to the error stream: no prefix,
    // never in the log, and no formatting that could ask for memory.
    void out_of_memory();

   private:
    void line(Level level, std::string_view text);
    void show_echo(uint8_t c);
    // The end of the echo: the bytes held of a character it did not finish.
    void end_echo();
    // Shows echo_text_ on the output stream and in the log, and empties it.
    void put_echo(bool flush);
    // `text` in its shown form, in shown_.
    std::string_view shown(std::string_view text, LineEnds ends);
    void show_system_error(const event::SystemError& e);
    void progress(const event::Progress& p);
    void summary(const event::End& e);
    // Whole lines that stand for the live line: on the console only when it
    // is not a terminal, in the log always.
    void progress_line(std::string_view text);
    void live(std::string_view text);
    void end_live();
    bool shows_info() const { return level_ > 1; }
    void log_write(std::string_view text);
    void log_give_up();

    std::FILE* err_;
    Output out_;
    bool terminal_;
    int level_ = 2;
    bool live_standing_ = false;  // a live line stands, without its line end
    std::FILE* log_ = nullptr;
    bool log_failed_ = false;
    // Where each text is escaped: its room is taken once, so that a message
    // (of at most MessageText::size bytes) asks for no memory on its way.
    std::string shown_;
    TerminalText echo_{LineEnds::cr_lf};
    std::string echo_text_;  // the shown form of the echo's last byte
};

}  // namespace kestro
