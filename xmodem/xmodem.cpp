// XMODEM in its checksum form: 128-byte blocks, a one-byte block number with
// its complement and an 8-bit sum of the data bytes. The gateway's boot loader
// is the receiver and paces the transfer with NAK and ACK; we send. The
// receiver is there for tests and tools that take an image back.
//
// Line noise turns an answer into some other byte. Once a frame went out, such
// a byte is taken as a refusal: the line is drained until it has been quiet
// and the same frame goes out again, counted with the NAKs against
// max_retries. A receiver that takes the frame again ACKs a repeated block,
// so an ACK lost to noise costs a resend, never a block. Only a byte in place
// of the start NAK ends the transfer (a receiver asking for CRC with 'C'
// speaks another variant). Whenever the sender gives up, it cancels the
// receiver (CAN CAN) before it returns: a boot loader left waiting for a
// block would take the next command's bytes for image data.
#include "xmodem/xmodem.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "link/quiet_wait.h"
#include "util/abort.h"
#include "util/stop.h"
#include "xmodem/progress.h"

namespace kestro::xm {

namespace {

using Frame = std::array<uint8_t, frame_size>;

// Two CANs cancel a transfer at either end.
constexpr uint8_t cancel_bytes[2] = {CAN, CAN};

// How long the line must stay quiet before the sender goes on: after a byte
// that was no answer, before the frame goes out again, and after the CAN CAN
// of a cancel. One default read time-out, 200 ms: the receiver answers a
// frame within a few milliseconds, so what is still coming after a stray
// byte (a burst of noise, the rest of a text line: 2300 characters at
// 115200 baud) is over by then, and it is far below the receiver's own wait
// for a block (seconds), so the receiver still waits for the frame we resend.
// The drain is bounded like every wait for a quiet line (link/quiet_wait.h):
// a receiver that keeps sending ends the run.
constexpr int quiet_ms = Link::default_read_timeout_ms;

uint32_t blocks_for(size_t len) {
    return static_cast<uint32_t>(len / block_size + (len % block_size != 0 ? 1 : 0));
}

// Summed in eight bits, as the checksum keeps only those: the compiler adds
// the block sixteen or thirty-two bytes at a time instead of widening each byte.
uint8_t block_sum(const uint8_t* bytes) {
    uint8_t sum = 0;
    for (int i = 0; i < block_size; i++) sum = static_cast<uint8_t>(sum + bytes[i]);
    return sum;
}

void report_garbage(Link& link, uint8_t c) {
    link.report().info("xm: garbage '%c' (0x%02x)\n", c, c);
}

bool write_all(Link& link, std::span<const uint8_t> bytes) {
    IoResult written = link.write(bytes);
    if (written && *written >= bytes.size()) return true;
    link.report().error(ErrorKind::transfer, "xm write error: %i\n", io_code(written));
    return false;
}

// Reads until the line has been quiet for quiet_ms, then puts the read
// time-out back as it was; false when a read failed.
bool drain(Link& link, const char* phase) {
    const int before = link.read_timeout();
    if (before != quiet_ms) link.set_read_timeout(quiet_ms);
    QuietWait wait(link, phase);
    const QuietWait::End end = wait.until([](uint8_t) { return false; });
    if (before != quiet_ms) link.set_read_timeout(before);
    return end != QuietWait::End::read_error;
}

// CAN CAN, whatever the receiver said before, then the drain of what it
// answers; the read time-out is the default afterwards. `sent` is set once
// the CAN CAN went out.
Result<void, Error> cancel_receiver(Link& link, bool& sent) {
    if (!write_all(link, cancel_bytes)) return fail(Error::write);
    sent = true;
    if (link.read_timeout() != Link::default_read_timeout_ms) link.set_read_timeout(-1);
    if (!drain(link, "xm cancel")) return fail(Error::read);
    return {};
}

// The read time-out of a transfer, and the default again afterwards, also
// when the transfer is stopped (unless it is the default already).
class TransferTimeout {
   public:
    explicit TransferTimeout(Link& link) : link_(link) { link_.set_read_timeout(timeout_ms); }
    ~TransferTimeout() {
        if (link_.read_timeout() != Link::default_read_timeout_ms) link_.set_read_timeout(-1);
    }
    TransferTimeout(const TransferTimeout&) = delete;
    TransferTimeout& operator=(const TransferTimeout&) = delete;

   private:
    Link& link_;
};

class Sender {
   public:
    Sender(Link& link, std::span<const uint8_t> image, std::string_view label)
        : link_(link),
          image_(image),
          block_count_(blocks_for(image.size())),
          progress_(link.report(), link.clock(), label, image.size()) {
        frame_[0] = SOH;
        next_frame();
        retries_ = -1;  // nothing sent yet: the receiver's first NAK starts the transfer
    }

    Result<void, Error> run() {
        TransferTimeout timeout(link_);
        return exchange_or_cancel();
    }

   private:
    // Prepares the frame that follows the acknowledged one; true once the
    // EOT itself was acknowledged.
    bool next_frame() {
        total_retries_ += retries_;
        retries_ = 0;
        if (block_ == block_count_) {
            if (frame_[0] == EOT) return true;
            frame_[0] = EOT;
            frame_len_ = 1;
            pos_ = image_.size();
            return false;
        }
        block_++;
        pos_ = static_cast<size_t>(block_ - 1) * block_size;
        frame_[1] = static_cast<uint8_t>(block_);
        frame_[2] = static_cast<uint8_t>(255 - frame_[1]);
        uint8_t* payload = frame_.data() + 3;
        const size_t left = image_.size() - pos_;
        if (left >= block_size) {
            // Every block but the last: one copy of a known size.
            memcpy(payload, image_.data() + pos_, block_size);
        } else {
            memcpy(payload, image_.data() + pos_, left);
            memset(payload + left, PAD, block_size - left);
        }
        frame_[frame_size - 1] = block_sum(payload);
        return false;
    }

    // A failed transfer leaves the receiver cancelled. A stop requested
    // during the transfer, or a receiver that keeps sending while the line
    // is drained, cancels it at once (CAN CAN, no drain), so that the
    // receiver does not wait for blocks that will never come.
    Result<void, Error> exchange_or_cancel() {
        try {
            Result<void, Error> r = exchange();
            if (!r) {
                // A failed write of the CAN CAN is reported; the transfer's
                // own error is what the caller learns.
                Result<void, Error> ignored = cancel_receiver(link_, cancelled_);
                (void)ignored;
            }
            return r;
        } catch (const RunAbort& abort) {
            if (abort.kind == RunAbort::Kind::interrupted) begin_cleanup();
            if (abort.kind != RunAbort::Kind::link_lost && !cancelled_) {
                IoResult ignored = link_.write(cancel_bytes);
                (void)ignored;
            }
            throw;
        }
    }

    // Before each answer is read: the start line before the first, the
    // bytes acknowledged so far while data frames go out, and the EOT line
    // each time the EOT went out (the whole image is acknowledged by then).
    void show_progress() {
        if (pos_ == 0 && retries_ == -1) {
            progress_.start_line(block_count_, static_cast<uint32_t>(image_.size()));
        } else if (frame_[0] == EOT) {
            progress_.update(image_.size(), total_retries_);
            progress_.eot_line(total_retries_);
        } else {
            progress_.update(pos_, total_retries_ + retries_);
        }
    }

    // One answer of the receiver and the frame that answers it.
    Result<void, Error> exchange() {
        for (;;) {
            show_progress();
            uint8_t c = 0;
            IoResult got = link_.read_byte(c);
            if (!got || *got == 0) return fail(got ? Error::timeout : Error::read);
            switch (c) {
                case ACK:
                    if (retries_ == -1) {
                        // An ACK before anything was sent acknowledges nothing:
                        // taking it for the first block's would skip that block
                        // and flash an image without it.
                        report_garbage(link_, c);
                        return fail(Error::garbage);
                    }
                    if (next_frame()) {
                        progress_.done();
                        return {};
                    }
                    break;
                case NAK:
                    if (retries_ == -1) progress_.begin();  // the receiver is ready
                    if (++retries_ > max_retries) return fail(Error::retries);
                    break;
                case CAN:
                    link_.report().info("xm: cancel\n");
                    return fail(Error::cancel);
                default:
                    report_garbage(link_, c);
                    if (retries_ == -1) return fail(Error::garbage);  // no XMODEM we speak
                    // A damaged answer: refused, as a NAK is, once the line is quiet.
                    if (++retries_ > max_retries) return fail(Error::retries);
                    if (!drain(link_, "xm garbage")) return fail(Error::read);
                    break;
            }
            // The frame as it stands goes out in one write.
            if (!write_all(link_, std::span(frame_.data(), frame_len_))) return fail(Error::write);
        }
    }

    Link& link_;
    std::span<const uint8_t> image_;
    uint32_t block_count_;
    Frame frame_{};
    size_t frame_len_ = frame_size;  // 132, or 1 for the EOT
    size_t pos_ = 0;                 // offset of the current block's data
    uint32_t block_ = 0;             // current block, from 1
    int retries_ = 0;                // NAKs for the current frame
    int total_retries_ = 0;          // of all frames acknowledged so far
    bool cancelled_ = false;         // the CAN CAN of a failure went out
    TransferProgress progress_;
};

class Receiver {
   public:
    Receiver(Link& link, uint32_t expected_len)
        : link_(link),
          expected_len_(expected_len),
          block_count_(blocks_for(expected_len)),
          progress_(link.report(), link.clock(), "receive",
                    expected_len ? std::optional<size_t>(expected_len) : std::nullopt) {}

    Received run() {
        Received r;
        {
            TransferTimeout timeout(link_);
            receive_into(r);
        }
        if (!r.error) data_.resize(final_length());
        r.data = std::move(data_);
        return r;
    }

   private:
    void receive_into(Received& r) {
        for (;;) {
            // The line for the frame just read (an EOT gives the end line).
            if (retries_ == -1 && received_ == 0) {
                progress_.start_line(block_count_, expected_len_ ? expected_len_ : UINT32_MAX);
                progress_.begin();
            } else if (frame_[0] == EOT) {
                progress_.update(received_, total_retries_);
                progress_.eot_line(total_retries_);
            } else {
                progress_.update(received_, total_retries_ + retries_);
            }
            Result<bool, Error> step = this->step();
            if (!step) {
                r.error = step.error();
                break;
            }
            if (*step) {
                progress_.done();
                break;
            }
        }
    }

    bool frame_is_expected_block() const {
        const uint8_t* f = frame_.data();
        return frame_len_ == frame_size && f[0] == SOH && f[1] == static_cast<uint8_t>(block_) &&
               f[2] == static_cast<uint8_t>(255 - f[1]) && f[frame_size - 1] == block_sum(f + 3);
    }

    // The length handed out after the EOT: what arrived, unless the expected
    // length is known and what arrived is exactly that rounded up to whole
    // blocks (the sender's padding).
    size_t final_length() const {
        if (expected_len_ != 0 && received_ > expected_len_ &&
            received_ - 1 == (expected_len_ | (block_size - 1)))
            return expected_len_;
        return received_;
    }

    // Checks the last frame, answers it and reads the next; true after the EOT.
    Result<bool, Error> step() {
        uint8_t answer;
        if (frame_is_expected_block()) {
            data_.insert(data_.end(), frame_.begin() + 3, frame_.begin() + 3 + block_size);
            received_ += block_size;
            block_++;
            total_retries_ += retries_;
            retries_ = 0;
            answer = ACK;
        } else if (frame_len_ == 1 && frame_[0] == EOT) {
            block_++;
            total_retries_ += retries_;
            retries_ = 0;
            if (!answer_with(std::span(&ACK, 1))) return fail(Error::write);
            return true;
        } else {
            // Nothing yet (the start NAK), a short or damaged frame, or a
            // repeated block.
            if (++retries_ > max_retries) return fail(Error::retries);
            answer = NAK;
        }
        if (!answer_with(std::span(&answer, 1))) return fail(Error::write);

        // The header byte first: a lone EOT is answered at once instead of after
        // the read time-out, which the sender waits out for its ACK as well.
        IoResult got = link_.read_byte(frame_[0]);
        size_t len = got ? *got : 0;
        if (got && *got == 1 && frame_[0] != EOT) {
            IoResult rest = link_.read(std::span(frame_.data() + 1, frame_size - 1));
            got = rest;
            len = rest ? 1 + *rest : 0;
        }
        if (!got) {
            link_.report().error(ErrorKind::transfer, "xm read error: %i\n", -1);
            return fail(Error::read);
        }
        frame_len_ = len;
        return false;
    }

    bool answer_with(std::span<const uint8_t> answer) {
        IoResult written = link_.write(answer);
        if (written && *written > 0) return true;
        link_.report().error(ErrorKind::transfer, "xm write error: %i\n", io_code(written));
        return false;
    }

    Link& link_;
    uint32_t expected_len_;  // 0: unknown
    uint32_t block_count_;
    std::vector<uint8_t> data_;
    size_t received_ = 0;
    Frame frame_{};
    size_t frame_len_ = 0;  // bytes of the last frame read
    uint32_t block_ = 1;    // the block expected next
    int retries_ = -1;      // -1 until the transfer started
    int total_retries_ = 0;
    TransferProgress progress_;
};

}  // namespace

Result<void, Error> send(Link& link, std::span<const uint8_t> image, std::string_view label) {
    return Sender(link, image, label).run();
}

Result<void, Error> cancel(Link& link) {
    bool sent = false;
    return cancel_receiver(link, sent);
}

Received receive(Link& link, uint32_t expected_len) {
    return Receiver(link, expected_len).run();
}

}  // namespace kestro::xm
