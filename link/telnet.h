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

// Why the decoder gave up a subnegotiation that had no end (IAC SE).
enum class UnendedSubnegotiation : uint8_t {
    cap,       // its payload reached TelnetDecoder::subnegotiation_cap bytes
    time_out,  // it was open longer than the time handed to TelnetDecoder::expire
};

// Where a decoder that understands options hands them: the peer's requests
// and answers (WILL, WONT, DO, DONT and the option) and its subnegotiations.
class TelnetOptionHandler {
   public:
    virtual void option_command(uint8_t verb, uint8_t option) = 0;
    // The payload between IAC SB option and IAC SE, IAC IAC un-doubled. A
    // payload longer than TelnetDecoder::max_subnegotiation is cut there
    // (`cut` true): no option this program uses has one that long.
    virtual void subnegotiation(uint8_t option, std::span<const uint8_t> payload, bool cut) = 0;
    // A subnegotiation given up without its end, a protocol error of the
    // peer's: its `bytes` of payload are dropped, and data follows.
    virtual void subnegotiation_dropped(uint8_t option, size_t bytes,
                                        UnendedSubnegotiation why) = 0;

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
//
// A subnegotiation is bounded in length and time. One whose payload (IAC IAC
// counting one byte) reaches subnegotiation_cap bytes without IAC SE, or that
// has been open longer than the time the link hands to expire() (from its
// option byte on), is given up as a protocol error: the handler hears of it,
// its bytes so far are dropped, and what follows is data again. An IAC pair
// that the time-out falls into is completed as the subnegotiation's: IAC IAC
// and IAC SE go with it, IAC and a command is that command. So no byte of a
// subnegotiation ever becomes data. What a server sends after the cap cannot
// be told from data, even if it meant it as part of the subnegotiation; no
// option needs more than a few bytes, so it is data, and an IAC SE that comes
// later is a two-byte command, dropped.
class TelnetDecoder {
   public:
    static constexpr size_t max_subnegotiation = 64;
    static constexpr size_t subnegotiation_cap = 4096;

    TelnetDecoder() = default;
    explicit TelnetDecoder(TelnetOptionHandler& handler) : handler_(&handler) {}

    // Decodes bytes in place; returns the number of data bytes left at the
    // front. `now_ms` is when they arrived (Clock::now_ms): a subnegotiation
    // is timed from the arrival of its option byte.
    size_t decode(std::span<uint8_t> bytes, int32_t now_ms = 0);
    // Gives up a subnegotiation open longer than `limit_ms` at `now_ms`; the
    // link calls it when it hears from the peer and when a read times out.
    void expire(int32_t now_ms, int limit_ms);

   private:
    enum class State : uint8_t {
        data,
        iac,          // after IAC
        option,       // after IAC and WILL/WONT/DO/DONT: the option comes
        sb_option,    // after IAC SB: the option comes
        sb,           // in a subnegotiation's payload
        sb_iac,       // after IAC in a payload: IAC (data 0xFF) or SE (the end)
        dropped_iac,  // after IAC in a payload given up: IAC or SE goes with it
    };
    // The byte after an IAC outside a subnegotiation.
    void command(uint8_t b);
    // A payload byte, as far as the buffer holds; at the cap the
    // subnegotiation is given up.
    void keep(uint8_t b);
    void drop(UnendedSubnegotiation why);

    TelnetOptionHandler* handler_ = nullptr;
    State state_ = State::data;
    uint8_t verb_ = 0;
    uint8_t sb_option_ = 0;
    std::array<uint8_t, max_subnegotiation> sb_{};
    size_t sb_len_ = 0;     // the whole payload so far; the buffer holds the first bytes
    int32_t sb_since_ = 0;  // when the option byte came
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
