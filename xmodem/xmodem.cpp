// XMODEM in its checksum form: 128-byte blocks, a one-byte block number with
// its complement and an 8-bit sum of the data bytes. The gateway's boot loader
// is the receiver and paces the transfer with NAK and ACK; we send. The
// receiver is there for tests and tools that take an image back.
#include "xmodem/xmodem.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "util/abort.h"
#include "util/stop.h"
#include "xmodem/progress.h"

namespace kestro::xm {

namespace {

using Frame = std::array<uint8_t, frame_size>;

// Two CANs cancel a transfer at either end.
constexpr uint8_t cancel_bytes[2] = {CAN, CAN};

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

// The read time-out of a transfer, and the default again afterwards, also
// when the transfer is stopped.
class TransferTimeout {
   public:
    explicit TransferTimeout(Link& link) : link_(link) { link_.set_read_timeout(timeout_ms); }
    ~TransferTimeout() { link_.set_read_timeout(-1); }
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

    // A stop requested during the transfer cancels it at once (CAN CAN), so
    // that the receiver does not wait for blocks that will never come.
    Result<void, Error> exchange_or_cancel() {
        try {
            return exchange();
        } catch (const RunAbort& abort) {
            if (abort.kind == RunAbort::Kind::interrupted) {
                begin_cleanup();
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
                    return fail(Error::garbage);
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
    TransferProgress progress_;
};

// One response byte of the receiver during a cancel: 0 when it is still
// waiting (ACK, NAK) or has cancelled (CAN), 1 for any other byte.
Result<int, Error> cancel_read(Link& link, uint8_t& c) {
    IoResult got = link.read_byte(c);
    if (!got) return fail(Error::read);
    if (*got == 0) return fail(Error::timeout);
    return (c == ACK || c == NAK || c == CAN) ? 0 : 1;
}

Result<void, Error> cancel_exchange(Link& link) {
    uint8_t c = 0;
    Result<int, Error> r = cancel_read(link, c);
    if (!r) return fail(r.error());
    if (*r == 1) {
        report_garbage(link, c);
        return fail(Error::garbage);
    }
    if (c == CAN) return {};  // the receiver gave up by itself

    // ACK or NAK: the receiver still waits for data.
    IoResult written = link.write(cancel_bytes);
    if (!written || *written < 2) {
        link.report().error(ErrorKind::transfer, "xm write error: %i\n", io_code(written));
        return fail(Error::write);
    }
    r = cancel_read(link, c);
    if (!r) return fail(r.error());
    if (*r == 1) return fail(Error::retries);
    return {};
}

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
    TransferTimeout timeout(link);
    return cancel_exchange(link);
}

Received receive(Link& link, uint32_t expected_len) {
    return Receiver(link, expected_len).run();
}

}  // namespace kestro::xm
