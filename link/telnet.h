// Telnet link: a TCP stream to a host and port with IAC (0xFF) doubling.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "link/address.h"
#include "link/link.h"

namespace kestro {

namespace telnet {
inline constexpr uint8_t IAC = 0xFF;
inline constexpr uint8_t DONT = 0xFE;
inline constexpr uint8_t DO = 0xFD;
inline constexpr uint8_t WONT = 0xFC;
inline constexpr uint8_t WILL = 0xFB;
inline constexpr uint8_t SB = 0xFA;  // a subnegotiation starts: IAC SB option ... IAC SE
inline constexpr uint8_t SE = 0xF0;
inline constexpr uint8_t BINARY = 0;     // TRANSMIT-BINARY: 8-bit data, no CR padding
inline constexpr uint8_t COM_PORT = 44;  // COM-PORT-OPTION (RFC 2217)
}  // namespace telnet

// Where a decoder that understands options hands them: the peer's requests
// and answers (WILL, WONT, DO, DONT and the option) and its subnegotiations.
class TelnetOptionHandler {
   public:
    virtual void option_command(uint8_t verb, uint8_t option) = 0;
    // The payload between IAC SB option and IAC SE, IAC IAC un-doubled. A
    // payload longer than TelnetDecoder::max_subnegotiation is cut there
    // (`cut` true): no option this program uses has one that long.
    virtual void subnegotiation(uint8_t option, std::span<const uint8_t> payload, bool cut) = 0;

   protected:
    ~TelnetOptionHandler() = default;
};

// Removes the telnet framing from received bytes: IAC IAC is one data byte
// 0xFF. Without a handler, IAC and any other byte is a command and dropped
// (the plain telnet link: no options are negotiated). With one, option
// commands (IAC WILL/WONT/DO/DONT option) and subnegotiations (IAC SB ...
// IAC SE) are taken out whole and handed to it, wherever they fall, and other
// two-byte commands are dropped. A command cut between chunks is completed by
// the next one. The state is a small fixed machine; a subnegotiation's payload
// is kept in a fixed buffer.
class TelnetDecoder {
   public:
    static constexpr size_t max_subnegotiation = 64;

    TelnetDecoder() = default;
    explicit TelnetDecoder(TelnetOptionHandler& handler) : handler_(&handler) {}

    // Decodes bytes in place; returns the number of data bytes left at the front.
    size_t decode(std::span<uint8_t> bytes);

   private:
    enum class State : uint8_t {
        data,
        iac,        // after IAC
        option,     // after IAC and WILL/WONT/DO/DONT: the option comes
        sb_option,  // after IAC SB: the option comes
        sb,         // in a subnegotiation's payload
        sb_iac,     // after IAC in a payload: IAC (data 0xFF) or SE (the end)
    };
    // The byte after an IAC outside a subnegotiation.
    void command(uint8_t b);
    // A payload byte, as far as the buffer holds.
    void keep(uint8_t b);

    TelnetOptionHandler* handler_ = nullptr;
    State state_ = State::data;
    uint8_t verb_ = 0;
    uint8_t sb_option_ = 0;
    std::array<uint8_t, max_subnegotiation> sb_{};
    size_t sb_len_ = 0;
    bool sb_cut_ = false;
};

// How the link frames the bytes: the telnet link's IAC handling, or none at
// all (the connection under an RFC 2217 link, which does its own).
enum class TelnetFraming { iac, none };

class TelnetLink final : public Link {
   public:
    // "Opening telnet connection to ...", the connect, "Telnet connection
    // opened successfully."; LinkError::open after the reasons. The host is
    // resolved by `resolve` and its addresses are tried in that order; a
    // failure before the last one is a warning that names the address.
    static Result<std::unique_ptr<TelnetLink>, LinkError> open(
        std::string address, int read_timeout_ms, Reporter& report, Clock& clock,
        const Resolver& resolve = resolve_address, TelnetFraming framing = TelnetFraming::iac);

    ~TelnetLink() override;
    void set_read_timeout(int ms) override { read_timeout_ms_ = effective_timeout(ms); }
    int read_timeout() const override { return read_timeout_ms_; }
    std::string_view name() const override { return address_; }
    void close() override;

   protected:
    IoResult do_read(std::span<uint8_t> buf) override;
    IoResult do_write(std::span<const uint8_t> bytes) override;

   private:
    TelnetLink(std::string address, int socket, int read_timeout_ms, TelnetFraming framing,
               Reporter& report, Clock& clock)
        : Link(report, clock),
          address_(std::move(address)),
          socket_(socket),
          read_timeout_ms_(read_timeout_ms),
          framing_(framing) {}

    std::string address_;
    int socket_;
    int read_timeout_ms_;
    TelnetFraming framing_;
    TelnetDecoder decoder_;
    std::vector<uint8_t> write_buffer_;
    bool peer_closed_ = false;  // the close comes after the data that preceded it
};

}  // namespace kestro
