// Telnet link: a TCP stream to a host and port with IAC (0xFF) doubling.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "link/address.h"
#include "link/link.h"

namespace kestro {

// Removes the telnet framing from received bytes: IAC IAC is one data byte
// 0xFF, IAC and any other byte is a command and dropped. An IAC at the end of
// a chunk waits for its partner in the next one.
class TelnetDecoder {
   public:
    // Decodes bytes in place; returns the number of data bytes left at the front.
    size_t decode(std::span<uint8_t> bytes);

   private:
    bool escape_pending_ = false;
};

class TelnetLink final : public Link {
   public:
    // "Opening telnet connection to ...", the connect, "Telnet connection
    // opened successfully."; LinkError::open after the reasons. The host is
    // resolved by `resolve` and its addresses are tried in that order; a
    // failure before the last one is a warning that names the address.
    static Result<std::unique_ptr<TelnetLink>, LinkError> open(
        std::string address, int read_timeout_ms, Reporter& report, Clock& clock,
        const Resolver& resolve = resolve_address);

    ~TelnetLink() override;
    void set_read_timeout(int ms) override { read_timeout_ms_ = effective_timeout(ms); }
    int read_timeout() const override { return read_timeout_ms_; }
    std::string_view name() const override { return address_; }
    void close() override;

   protected:
    IoResult do_read(std::span<uint8_t> buf) override;
    IoResult do_write(std::span<const uint8_t> bytes) override;

   private:
    TelnetLink(std::string address, int socket, int read_timeout_ms, Reporter& report, Clock& clock)
        : Link(report, clock),
          address_(std::move(address)),
          socket_(socket),
          read_timeout_ms_(read_timeout_ms) {}

    std::string address_;
    int socket_;
    int read_timeout_ms_;
    TelnetDecoder decoder_;
    std::vector<uint8_t> write_buffer_;
    bool peer_closed_ = false;  // the close comes after the data that preceded it
};

}  // namespace kestro
