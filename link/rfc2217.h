// RFC 2217 link: the gateway console behind a device server that speaks
// telnet with the Com Port Control option (COM-PORT-OPTION, 44), so that the
// server's serial side can be set from here.
//
// At the start the link asks for binary mode both ways (TRANSMIT-BINARY:
// without it 0xFF and CR bytes are doubled or padded and XMODEM breaks),
// offers the option, and sets the serial side: the speed and flow control of
// the line settings, 8 data bits, no parity, one stop bit. Then it waits at
// most answer_wait_ms for the server's answers (their command codes are the
// request's plus 100):
//   - an answer with another value than asked, or a refused option: an error
//     that names it, and the link is not opened (nothing reaches the gateway);
//   - no answer at all to an option or setting: a warning that names it, and
//     the run goes on with whatever the server's line is set to.
// Before each XMODEM transfer the server's buffers are purged (PURGE-DATA,
// both), when the server took the option.
//
// The server may send notifications (line and modem state) and other
// subnegotiations at any time: the reader takes them out of the stream
// wherever they fall, and only data reaches the caller. A subnegotiation the
// server leaves open for TelnetDecoder::subnegotiation_cap bytes, or longer
// than the link's read time-out, is a protocol error: a warning names the
// server, its bytes are dropped and data goes on (see TelnetDecoder). The
// time-out is checked whenever bytes come and when a read times out. Other
// options the server offers or asks for are declined once. Data bytes 0xFF
// are doubled on output and un-doubled on input, as telnet wants.
//
// The link runs over another link that carries the connection's bytes as
// they are: the TCP connection (TelnetLink without framing), or in tests a
// scripted fake, where every byte of the negotiation can be seen.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "link/address.h"
#include "link/link.h"
#include "link/open.h"
#include "link/telnet.h"

namespace kestro {

// The Com Port Control commands this link sends (client to server); the
// server's answers carry the code plus 100.
enum class ComPortCommand : uint8_t {
    set_baudrate = 1,
    set_datasize = 2,
    set_parity = 3,
    set_stopsize = 4,
    set_control = 5,
    purge_data = 12,
};
inline constexpr uint8_t com_port_answer_offset = 100;

// The values the link sets: parity NONE is 1, stop size 1 is 1, control 1 is
// no flow control and 3 hardware (RTS/CTS); PURGE-DATA 3 purges both buffers.
inline constexpr uint8_t com_port_parity_none = 1;
inline constexpr uint8_t com_port_stopsize_one = 1;
inline constexpr uint8_t com_port_control_none = 1;
inline constexpr uint8_t com_port_control_hardware = 3;
inline constexpr uint8_t com_port_purge_both = 3;

// "rfc2217://" followed by the host and port as for the telnet link.
inline constexpr std::string_view rfc2217_prefix = "rfc2217://";
// The address after the prefix, or none when the text has no such prefix.
std::optional<std::string_view> rfc2217_address(std::string_view text);

class ComPortLink final : public Link, private TelnetOptionHandler {
   public:
    // How long the link waits for the server's answers at the start.
    static constexpr int answer_wait_ms = 3000;

    // Connects to `address` ("rfc2217://HOST[:PORT]", the telnet link's
    // messages) and sets the serial side; LinkError::open after the reasons.
    static Result<std::unique_ptr<Link>, LinkError> open(std::string_view address,
                                                         const LineSettings& line,
                                                         int read_timeout_ms, Reporter& report,
                                                         Clock& clock,
                                                         const Resolver& resolve = resolve_address);
    // Negotiates over `wire`, a link that carries the bytes as they are, and
    // reports to the wire's reporter on its clock. `owned` is the wire when the
    // new link is to own it (else the caller keeps the wire alive).
    static Result<std::unique_ptr<ComPortLink>, LinkError> start(Link& wire,
                                                                 std::unique_ptr<Link> owned,
                                                                 std::string name,
                                                                 const LineSettings& line,
                                                                 int read_timeout_ms);

    ~ComPortLink() override;
    void set_read_timeout(int ms) override { read_timeout_ms_ = effective_timeout(ms); }
    int read_timeout() const override { return read_timeout_ms_; }
    std::string_view name() const override { return name_; }
    void close() override;
    void before_transfer() override;

   protected:
    IoResult do_read(std::span<uint8_t> buf) override;
    IoResult do_write(std::span<const uint8_t> bytes) override;

   private:
    // What the server said to one request: nothing yet, yes, or no.
    enum class Answer : uint8_t { none, agreed, refused };
    static constexpr size_t settings_count = 5;

    ComPortLink(Link& wire, std::unique_ptr<Link> owned, std::string name, const LineSettings& line,
                int read_timeout_ms);

    void option_command(uint8_t verb, uint8_t option) override;
    void subnegotiation(uint8_t option, std::span<const uint8_t> payload, bool cut) override;
    void subnegotiation_dropped(uint8_t option, size_t bytes, UnendedSubnegotiation why) override;

    // The requests of the start, their answers, and what they came to.
    bool negotiate();
    bool all_answered() const;
    bool check_answers();
    // Reads what the wire brings within `wait_ms` (one chunk at most) and
    // decodes it into `chunk`: the count of data bytes at its front. Nothing
    // within the time: 0 data and `arrived` false.
    Result<size_t, LinkError> receive(int wait_ms, std::span<uint8_t> chunk, bool& arrived);
    // Sends the replies the decoder's handler queued.
    void send_replies();
    void reply(uint8_t verb, uint8_t option);

    Link* wire_;
    std::unique_ptr<Link> owned_;
    std::string name_;
    LineSettings line_;
    int read_timeout_ms_;
    TelnetDecoder decoder_{*this};
    std::vector<uint8_t> replies_;
    std::vector<uint8_t> write_buffer_;
    // Options the server asked for or offered that were declined, once each
    // way: [0] its DO, [1] its WILL.
    std::array<std::array<bool, 256>, 2> declined_{};

    Answer binary_out_ = Answer::none;  // the server's DO/DONT TRANSMIT-BINARY
    Answer binary_in_ = Answer::none;   // its WILL/WONT TRANSMIT-BINARY
    Answer com_port_ = Answer::none;    // its DO/DONT COM-PORT-OPTION
    // The values the server confirmed for SET-BAUDRATE .. SET-CONTROL.
    std::array<std::optional<uint32_t>, settings_count> confirmed_{};
    bool purge_answered_ = false;
    // Data that came during the negotiation, handed out first.
    std::vector<uint8_t> early_data_;
};

}  // namespace kestro
