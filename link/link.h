// The link to the gateway console: one interface, implemented by the serial
// port, the TCP (telnet) connection and the tests' scripted fake. The code
// that talks to the gateway is handed a Link and never knows which one it is.
//
// Time-outs are milliseconds. Both real links send every byte 0xFF as
// 0xFF 0xFF; only the telnet link undoes the doubling on input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "util/result.h"

namespace kestro {

enum class LinkError {
    read,   // the read failed
    write,  // the write failed
    open,   // the link could not be opened (reported)
};

// Bytes moved by a read or write, or what failed.
using IoResult = Result<size_t, LinkError>;

// The number the protocol messages show for a read or write: the byte count,
// or -1 for a failure.
inline int io_code(const IoResult& r) {
    return r ? static_cast<int>(*r) : -1;
}

class Link {
   public:
    static constexpr int default_read_timeout_ms = 200;

    virtual ~Link() = default;

    // Reads up to buf.size() bytes. Returns once the buffer is full or the
    // read time-out has passed since the call began, with what arrived
    // (0: nothing came).
    virtual IoResult read(std::span<uint8_t> buf) = 0;
    // Writes all the bytes; the count taken (short only when a link says so).
    virtual IoResult write(std::span<const uint8_t> bytes) = 0;
    // A negative value restores the default of 200 ms.
    virtual void set_read_timeout(int ms) = 0;
    virtual int read_timeout() const = 0;
    // The device path or the address text.
    virtual std::string_view name() const = 0;
    // Closes the link ("Closing ..."); again or from the destructor it does
    // nothing. Reads and writes on a closed link fail.
    virtual void close() = 0;

    // One byte; 1 with the byte, 0 on time-out.
    IoResult read_byte(uint8_t& c) { return read(std::span<uint8_t>(&c, 1)); }
    IoResult write(std::string_view text) {
        return write(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    }
};

inline int effective_timeout(int ms) {
    return ms < 0 ? Link::default_read_timeout_ms : ms;
}

}  // namespace kestro
