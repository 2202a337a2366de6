/*
 * A Link over a telnet connection that uses the Com Port Control option to set a device server's
 * serial line. open strips the prefix and opens a TelnetLink with no framing as the wire. start
 * then runs negotiate, which sends the option requests and all five settings in one write. It
 * waits up to answer_wait_ms for the answers and keeps any data that arrives meanwhile for the
 * first reads. option_command and subnegotiation record the server's answers in binary_out_,
 * binary_in_, com_port_ and confirmed_, which all_answered and check_answers judge. receive reads
 * from the wire, decodes, and sends the replies queued during decoding. do_write doubles each
 * 0xFF.
 */
#include "link/rfc2217.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "util/stop.h"

namespace kestro {

namespace {

using namespace telnet;

// The settings in the order of their command codes (SET-BAUDRATE is 1).
struct SettingName {
    std::string_view command;  // as RFC 2217 names it
    std::string_view what;     // for the messages
};
// The index into this table is the command code minus one, the same index that asked_value,
// value_text and confirmed_ use.
constexpr SettingName setting_names[] = {
    {"SET-BAUDRATE", "speed"},     {"SET-DATASIZE", "data size"},   {"SET-PARITY", "parity"},
    {"SET-STOPSIZE", "stop size"}, {"SET-CONTROL", "flow control"},
};

// The value asked for each setting, by its index (command code - 1).
uint32_t asked_value(const LineSettings& line, size_t index) {
    // Index 1 is the data size, always 8, because the line is always 8N1.
    switch (index) {
        case 0:
            return line.baud;
        case 1:
            return 8;
        case 2:
            return com_port_parity_none;
        case 3:
            return com_port_stopsize_one;
        default:
            // Index 4, flow control, and any higher index end up here.
            return line.flow == FlowControl::rtscts ? com_port_control_hardware
                                                    : com_port_control_none;
    }
}

// A value as the messages show it.
std::string value_text(size_t index, uint32_t value) {
    char text[48];
    switch (index) {
        case 0:
            snprintf(text, sizeof text, "%u baud", value);
            break;
        case 2:
            snprintf(text, sizeof text, "%u%s", value,
                     value == com_port_parity_none ? " (none)" : "");
            break;
        case 4:
            snprintf(text, sizeof text, "%u%s", value,
                     value == com_port_control_hardware ? " (RTS/CTS)"
                     : value == com_port_control_none   ? " (none)"
                                                        : "");
            break;
        default:
            snprintf(text, sizeof text, "%u", value);
    }
    return text;
}

// IAC SB COM-PORT-OPTION command value... IAC SE, the value's 0xFF doubled.
void append_command(std::vector<uint8_t>& out, ComPortCommand command,
                    std::span<const uint8_t> value) {
    // The header bytes are written as they are; only the value's bytes are doubled below.
    out.insert(out.end(), {IAC, SB, COM_PORT, static_cast<uint8_t>(command)});
    for (uint8_t b : value) {
        out.push_back(b);
        // A value byte 0xFF is sent as 0xFF 0xFF so the server does not read it as IAC.
        if (b == IAC) out.push_back(IAC);
    }
    out.insert(out.end(), {IAC, SE});
}

}  // namespace

std::optional<std::string_view> rfc2217_address(std::string_view text) {
    // A text shorter than the prefix cannot carry it.
    if (text.size() < rfc2217_prefix.size()) return std::nullopt;
    std::string_view head = text.substr(0, rfc2217_prefix.size());
    // The scheme is case-blind, as in any URL.
    for (size_t i = 0; i < head.size(); i++) {
        char c = head[i];
        // Each ASCII capital in the head is lowered before it is compared; the text after the
        // prefix keeps its case.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != rfc2217_prefix[i]) return std::nullopt;
    }
    return text.substr(rfc2217_prefix.size());
}

Result<std::unique_ptr<Link>, LinkError> ComPortLink::open(std::string_view address,
                                                           const LineSettings& line,
                                                           int read_timeout_ms, Reporter& report,
                                                           Clock& clock, const Resolver& resolve) {
    std::optional<std::string_view> host = rfc2217_address(address);
    if (!host) {
        report.error(ErrorKind::usage, "invalid address '%s'\n", std::string(address).c_str());
        return fail(LinkError::open);
    }
    auto wire =
        TelnetLink::open(std::string(*host), -1, report, clock, resolve, TelnetFraming::none);
    if (!wire) return fail(wire.error());
    // The reference is taken before *wire is moved into start. The object stays where it is,
    // because only its owning pointer moves.
    Link& w = **wire;
    auto link = start(w, std::move(*wire), std::string(address), line, read_timeout_ms);
    if (!link) return fail(link.error());
    return std::unique_ptr<Link>(std::move(*link));
}

Result<std::unique_ptr<ComPortLink>, LinkError> ComPortLink::start(Link& wire,
                                                                   std::unique_ptr<Link> owned,
                                                                   std::string name,
                                                                   const LineSettings& line,
                                                                   int read_timeout_ms) {
    std::unique_ptr<ComPortLink> link(
        new ComPortLink(wire, std::move(owned), std::move(name), line, read_timeout_ms));
    if (!link->negotiate()) {
        // The wire is closed before the failure is reported, so the connection is not held while
        // the link is dropped.
        link->close();
        link->report().error(ErrorKind::link, "Failed to set up '%s', aborting.\n",
                             link->name_.c_str());
        return fail(LinkError::open);
    }
    return link;
}

ComPortLink::ComPortLink(Link& wire, std::unique_ptr<Link> owned, std::string name,
                         const LineSettings& line, int read_timeout_ms)
    : Link(wire.report(), wire.clock()),
      wire_(&wire),
      owned_(std::move(owned)),
      name_(std::move(name)),
      line_(line),
      read_timeout_ms_(effective_timeout(read_timeout_ms)) {}

ComPortLink::~ComPortLink() {
    close();
}

void ComPortLink::close() {
    // A null wire_ marks the link closed: a second close does nothing, and do_read and do_write
    // fail.
    if (!wire_) return;
    wire_->close();
    wire_ = nullptr;
}

bool ComPortLink::negotiate() {
    report().info("Setting the device server's serial line: %u baud, 8N1, flow control %s...\n",
                  line_.baud, line_.flow == FlowControl::rtscts ? "rtscts" : "none");
    // The request offers binary output, asks for binary input and offers COM-PORT-OPTION, all in
    // the same write as the settings.
    std::vector<uint8_t> request{IAC, WILL, BINARY, IAC, DO, BINARY, IAC, WILL, COM_PORT};
    const uint32_t baud = line_.baud;
    // The baud rate goes in network order: 115200 is 0x0001C200, sent as 00 01 C2 00.
    const uint8_t speed[4] = {static_cast<uint8_t>(baud >> 24), static_cast<uint8_t>(baud >> 16),
                              static_cast<uint8_t>(baud >> 8), static_cast<uint8_t>(baud)};
    append_command(request, ComPortCommand::set_baudrate, speed);
    // Every setting after the speed is one byte, sent with command code i + 1.
    for (size_t i = 1; i < settings_count; i++) {
        const uint8_t value = static_cast<uint8_t>(asked_value(line_, i));
        append_command(request, static_cast<ComPortCommand>(i + 1), std::span(&value, 1));
    }
    IoResult w = wire_->write(request);
    // A short write counts as a failure, because the server would see half a request.
    if (!w || *w != request.size()) {
        report().error(ErrorKind::link, "Failed to send the line settings to '%s'.\n",
                       name_.c_str());
        return false;
    }

    // The answers, or the end of the wait. Data that comes meanwhile is kept
    // for the first reads.
    const int32_t start = clock().now_ms();
    std::array<uint8_t, RxBuffer::capacity> chunk;
    while (!all_answered()) {
        // The time left is recomputed on each pass, so the whole wait never runs past
        // answer_wait_ms from the write.
        const int left = answer_wait_ms - clock().elapsed_ms(start);
        if (left <= 0) break;
        bool arrived = false;
        auto data = receive(left, chunk, arrived);
        if (!data) return false;
        // The kept data is held to the read-ahead buffer's capacity, so it fits into rx_ below.
        const size_t room = RxBuffer::capacity - early_data_.size();
        early_data_.insert(early_data_.end(), chunk.begin(),
                           chunk.begin() + static_cast<ptrdiff_t>(std::min(*data, room)));
        // Nothing arrived, which means the time left ran out.
        if (!arrived) break;
    }
    if (!check_answers()) return false;

    // The data that came during the wait goes first to the reader.
    std::span<uint8_t> space = rx_.space();
    std::copy(early_data_.begin(), early_data_.end(), space.begin());
    rx_.filled(early_data_.size());
    early_data_.clear();
    return true;
}

bool ComPortLink::all_answered() const {
    // Any of the three options still unanswered keeps the wait going.
    if (binary_out_ == Answer::none || binary_in_ == Answer::none || com_port_ == Answer::none)
        return false;
    // A refused COM-PORT-OPTION means no setting answers will follow, so waiting longer gains
    // nothing.
    if (com_port_ == Answer::refused) return true;
    return std::all_of(confirmed_.begin(), confirmed_.end(),
                       [](const std::optional<uint32_t>& v) { return v.has_value(); });
}

bool ComPortLink::check_answers() {
    bool ok = true;
    // A refused binary mode in either direction fails the setup, but the checks go on so every
    // problem is reported.
    if (binary_out_ == Answer::refused || binary_in_ == Answer::refused) {
        report().error(ErrorKind::link,
                       "the device server refuses binary mode (TRANSMIT-BINARY) %s: 0xFF and CR "
                       "bytes would not pass unchanged\n",
                       binary_out_ == Answer::refused && binary_in_ == Answer::refused ? "both ways"
                       : binary_out_ == Answer::refused                                ? "toward it"
                                                                                       : "from it");
        ok = false;
    }
    if (com_port_ == Answer::refused) {
        report().error(ErrorKind::link,
                       "the device server refuses COM-PORT-OPTION: it cannot set its serial "
                       "line to %u baud, flow control %s (a plain telnet address, -x HOST, "
                       "reaches it without line settings)\n",
                       line_.baud, line_.flow == FlowControl::rtscts ? "rtscts" : "none");
        // With the option refused, the per-setting answers are meaningless, so the link fails at
        // once.
        return false;
    }
    for (size_t i = 0; i < settings_count; i++) {
        const uint32_t asked = asked_value(line_, i);
        // An unanswered setting is not a mismatch; it is only warned about below.
        if (!confirmed_[i] || *confirmed_[i] == asked) continue;
        report().error(ErrorKind::link, "the device server set its %s to %s, not %s (%s)\n",
                       std::string(setting_names[i].what).c_str(),
                       value_text(i, *confirmed_[i]).c_str(), value_text(i, asked).c_str(),
                       std::string(setting_names[i].command).c_str());
        ok = false;
    }
    if (!ok) return false;

    // Silence is no refusal: the server may set the line and not say so, or
    // have a fixed one. The run goes on, and the warnings say what is unknown.
    if (binary_out_ == Answer::none)
        report().warn(ErrorKind::link,
                      "the device server did not answer WILL TRANSMIT-BINARY within %d ms; "
                      "going on\n",
                      answer_wait_ms);
    if (binary_in_ == Answer::none)
        report().warn(ErrorKind::link,
                      "the device server did not answer DO TRANSMIT-BINARY within %d ms; going "
                      "on\n",
                      answer_wait_ms);
    if (com_port_ == Answer::none)
        report().warn(ErrorKind::link,
                      "the device server did not answer WILL COM-PORT-OPTION within %d ms; going "
                      "on\n",
                      answer_wait_ms);
    for (size_t i = 0; i < settings_count; i++) {
        if (confirmed_[i]) continue;
        report().warn(ErrorKind::link,
                      "the device server did not answer %s (%s %s) within %d ms; going on\n",
                      std::string(setting_names[i].command).c_str(),
                      std::string(setting_names[i].what).c_str(),
                      value_text(i, asked_value(line_, i)).c_str(), answer_wait_ms);
    }
    // The success message appears only when every option and every setting was confirmed.
    if (all_answered()) report().info("Device server's serial line set.\n");
    return true;
}

void ComPortLink::option_command(uint8_t verb, uint8_t option) {
    // WILL and DO agree; WONT and DONT refuse.
    const bool yes = verb == WILL || verb == DO;
    const Answer answer = yes ? Answer::agreed : Answer::refused;
    // DO or DONT BINARY answers this end's WILL, so it decides binary output. WILL or WONT BINARY
    // answers the DO, so it decides binary input.
    if (option == BINARY && (verb == DO || verb == DONT)) {
        binary_out_ = answer;
    } else if (option == BINARY) {
        binary_in_ = answer;
    } else if (option == COM_PORT && (verb == DO || verb == DONT)) {
        com_port_ = answer;
    } else if (yes) {
        // Anything else the server offers or asks for is declined, once:
        // this end only ever needs the two options above.
        const size_t way = verb == DO ? 0 : 1;
        // declined_ is kept per direction and option, so each offer is refused at most once. This
        // avoids an endless WILL/DONT exchange.
        if (declined_[way][option]) return;
        declined_[way][option] = true;
        reply(verb == DO ? WONT : DONT, option);
    }
}

void ComPortLink::subnegotiation(uint8_t option, std::span<const uint8_t> payload, bool cut) {
    // A subnegotiation that was cut short carries no trustworthy value, so it is ignored.
    if (option != COM_PORT || cut || payload.empty()) return;
    const uint8_t code = payload[0];
    const std::span<const uint8_t> value = payload.subspan(1);
    // The purge answer only marks that the server knows the option, which before_transfer accepts
    // in place of an agreed WILL.
    if (code == static_cast<uint8_t>(ComPortCommand::purge_data) + com_port_answer_offset) {
        purge_answered_ = true;
        return;
    }
    // SET-BAUDRATE's answer has four bytes (network order), the others one;
    // notifications and anything else are not this link's business.
    if (code < com_port_answer_offset + 1 || code > com_port_answer_offset + settings_count) return;
    const size_t index = code - com_port_answer_offset - 1;
    // An answer of the wrong length leaves the setting unconfirmed, so it is warned about as
    // unanswered.
    if (index == 0 && value.size() == 4)
        confirmed_[0] = uint32_t{value[0]} << 24 | uint32_t{value[1]} << 16 |
                        uint32_t{value[2]} << 8 | uint32_t{value[3]};
    else if (index > 0 && value.size() == 1)
        confirmed_[index] = value[0];
}

void ComPortLink::subnegotiation_dropped(uint8_t option, size_t bytes, UnendedSubnegotiation why) {
    // The message depends on why the subnegotiation was dropped: it grew past its size cap, or it
    // stayed open past the read time-out.
    if (why == UnendedSubnegotiation::cap)
        report().warn(ErrorKind::link,
                      "protocol error from the device server '%s': subnegotiation IAC SB %u still "
                      "open after %zu bytes; they are dropped and data goes on\n",
                      name_.c_str(), option, bytes);
    else
        report().warn(ErrorKind::link,
                      "protocol error from the device server '%s': subnegotiation IAC SB %u still "
                      "open after the read time-out (%d ms); its %zu bytes are dropped and data "
                      "goes on\n",
                      name_.c_str(), option, read_timeout_ms_, bytes);
}

void ComPortLink::reply(uint8_t verb, uint8_t option) {
    // Replies are queued during decoding and go out together in send_replies.
    replies_.insert(replies_.end(), {IAC, verb, option});
}

void ComPortLink::send_replies() {
    if (replies_.empty() || !wire_) return;
    std::vector<uint8_t> out;
    // Swapping empties replies_ before the write, so nothing is sent twice.
    out.swap(replies_);
    // A connection that fails here fails the caller's next write too, which
    // reports it where the run can act on it.
    static_cast<void>(wire_->write(out));
}

void ComPortLink::before_transfer() {
    // Only a server that took the option (or answered a purge) is asked.
    // No answer is awaited: some servers never acknowledge a purge, and the
    // server handles the purge before the bytes that follow it.
    if (!wire_ || (com_port_ != Answer::agreed && !purge_answered_)) return;
    std::vector<uint8_t> purge;
    // Both directions of the server's buffers are purged.
    const uint8_t both = com_port_purge_both;
    append_command(purge, ComPortCommand::purge_data, std::span(&both, 1));
    if (!wire_->write(purge))
        report().warn(ErrorKind::link, "could not ask the device server to purge its buffers\n");
}

Result<size_t, LinkError> ComPortLink::receive(int wait_ms, std::span<uint8_t> chunk,
                                               bool& arrived) {
    arrived = false;
    // A negative time left becomes 0, which waits no longer than the wire's own read with a 0 ms
    // time-out.
    const int ms = std::max(wait_ms, 0);
    // The wire's time-out is changed only when it differs.
    if (wire_->read_timeout() != ms) wire_->set_read_timeout(ms);
    // One byte is read with the wait; the rest of what the wire read in the same chunk is then
    // taken from its read-ahead.
    IoResult r = wire_->read_byte(chunk[0]);
    if (!r) return fail(r.error());
    // A subnegotiation left open past the read time-out ends before what
    // came after it is decoded, or with the silence.
    const int32_t now = clock().now_ms();
    decoder_.expire(now, read_timeout_ms_);
    if (*r == 0) return size_t{0};
    arrived = true;
    // The rest of what the wire read ahead, as far as the chunk holds.
    std::span<const uint8_t> ahead = wire_->read_ahead();
    // One place in the chunk is already used by the first byte.
    const size_t more = std::min(ahead.size(), chunk.size() - 1);
    std::copy_n(ahead.begin(), more, chunk.begin() + 1);
    wire_->consume_read_ahead(more);
    // Line bytes are counted before decoding, so telnet commands count toward the wait limits as
    // well.
    count_line_bytes(1 + more);
    // The decoder leaves the data bytes at the front of the chunk and returns their number, which
    // callers use as the length of the data.
    const size_t data = decoder_.decode(chunk.first(1 + more), now);
    send_replies();
    return data;
}

IoResult ComPortLink::do_write(std::span<const uint8_t> bytes) {
    if (!wire_) return fail(LinkError::write);
    write_buffer_.clear();
    // Reserving twice the size covers the case where every byte is 0xFF and doubled.
    write_buffer_.reserve(2 * bytes.size());
    for (uint8_t b : bytes) {
        write_buffer_.push_back(b);
        if (b == IAC) write_buffer_.push_back(IAC);
    }
    IoResult r = wire_->write(write_buffer_);
    if (!r) return r;
    // Example: the data 41 FF 42 goes out as 41 FF FF 42. If the wire took only 2 bytes, 0x41
    // counts, but 0xFF would need bytes 2 and 3, so the result is 1.
    if (*r < write_buffer_.size()) {
        // Short on the wire: the data bytes that went out whole.
        size_t wire_bytes = 0, data = 0;
        for (uint8_t b : bytes) {
            wire_bytes += b == IAC ? 2 : 1;
            if (wire_bytes > *r) break;
            data++;
        }
        return data;
    }
    return bytes.size();
}

IoResult ComPortLink::do_read(std::span<uint8_t> buf) {
    if (!wire_) return fail(LinkError::read);
    // Data kept from negotiation or from an earlier chunk is handed out first.
    size_t got = rx_.take(buf);
    if (got == buf.size()) return got;
    const int32_t start = clock().now_ms();
    const uint64_t line_start = line_bytes();
    while (got < buf.size()) {
        if (stop_pending()) break;
        bool arrived = false;
        // The wait passed is the read time-out minus the time already spent; a negative value is
        // clamped in receive. Data is decoded straight into rx_'s free space.
        auto data = receive(read_timeout_ms_ - clock().elapsed_ms(start), rx_.space(), arrived);
        if (!data) return got > 0 ? IoResult(got) : fail(data.error());
        if (!arrived) break;  // the read time-out has passed
        rx_.filled(*data);
        got += rx_.take(buf.subspan(got));
        // The read time-out counts from the call's start, so a steady trickle of bytes cannot
        // extend it.
        if (got < buf.size() && clock().elapsed_ms(start) > read_timeout_ms_) break;
        // A read-ahead's worth of telnet commands and no data: back to the
        // caller, whose wait has limits of its own.
        if (got == 0 && line_bytes() - line_start >= RxBuffer::capacity) break;
    }
    return got;
}

}  // namespace kestro
