// Serial link: 8N1 at the speed and flow control of the line settings
// (115200 baud with RTS/CTS unless set otherwise), reads bounded by VTIME
// polls of 0.2 s.
#pragma once

#include <termios.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "link/link.h"
#include "link/open.h"

namespace kestro {

class SerialLink final : public Link {
   public:
    static constexpr const char* default_path = "/dev/ttyUSB0";

    // "Opening USB device ...", the line settings, "uart communication opened
    // successfully."; LinkError::open after the reasons.
    static Result<std::unique_ptr<SerialLink>, LinkError> open(std::string path,
                                                               const LineSettings& line,
                                                               Reporter& report, Clock& clock);
    static Result<std::unique_ptr<SerialLink>, LinkError> open(std::string path, Reporter& report,
                                                               Clock& clock) {
        return open(std::move(path), LineSettings{}, report, clock);
    }
    // The line settings on an open descriptor (also used on a pseudo-terminal
    // by tests); false for a speed termios does not name.
    static bool setup(int fd, Reporter& report, const LineSettings& line = {});
    // The termios speed constant of a rate in baud, or none.
    static std::optional<speed_t> speed_constant(uint32_t baud);

    ~SerialLink() override;
    void set_read_timeout(int ms) override { read_timeout_ms_ = effective_timeout(ms); }
    int read_timeout() const override { return read_timeout_ms_; }
    std::string_view name() const override { return path_; }
    void close() override;

   protected:
    IoResult do_read(std::span<uint8_t> buf) override;
    IoResult do_write(std::span<const uint8_t> bytes) override;

   private:
    SerialLink(std::string path, int fd, Reporter& report, Clock& clock)
        : Link(report, clock), path_(std::move(path)), fd_(fd) {}

    static constexpr size_t write_buffer_size = 252;
    std::string path_;
    int fd_;
    int read_timeout_ms_ = default_read_timeout_ms;
    uint8_t write_buffer_[write_buffer_size];
};

}  // namespace kestro
