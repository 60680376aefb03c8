// Sealed records: after the handshake every record in both directions is encrypted and
// authenticated with ChaCha20-Poly1305 under the key of its direction. The nonce of a record is
// four zero bytes and its 64-bit big-endian record number; numbers are never sent, both sides
// count, so a record that is lost, repeated or reordered does not authenticate.
//
// The plaintext of a record is a type byte (its meaning is the caller's) and the payload. A
// sealed record travels as the payload of a kind 1 frame: the ciphertext and the 16-byte tag.
//
// The hot path works in place: a sender builds its payload behind `record_header_bytes` of room
// and `seal_record_in_place` turns the buffer into the whole frame (one pass of the AEAD, no
// copy); a receiver opens a frame where `take_frame_in_place` left it (frame.h). The one-call
// forms (`seal_record`, `open_record`, `split_record_type`) copy the payload once.
//
// A `RecordCipher` belongs to one connection. Sealing changes only its send side and opening
// only its receive side; where one task seals and another opens, both hold one lock around every
// call. No plaintext of a record that fails to authenticate is ever returned. The keys live only
// inside the cipher (in cipher contexts of its own) and are wiped when it is dropped or moved
// from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <string_view>

#include "lumenvale-base/src/bytes.h"
#include "lumenvale-base/src/crypto.h"

namespace lumenvale::proto {

class WireMessage;  // message.h

namespace testing {
struct RecordCipherAccess;  // test support: starting numbers near the end of the number space
}  // namespace testing

// The number that is never used: sealing with it is refused.
inline constexpr std::uint64_t exhausted_record_number = std::numeric_limits<std::uint64_t>::max();
// The record type of a `WireMessage` in JSON.
inline constexpr std::uint8_t message_record_type = 0;
// Room a record buffer keeps in front of its payload: the frame header (5) and the type (1).
inline constexpr std::size_t record_header_bytes = 6;
// Bytes a sealed frame adds to a payload: frame header (5), record type (1) and tag (16).
inline constexpr std::size_t sealed_frame_overhead_bytes = 22;

enum class RecordError {
    NotAuthentic,      // too short, a tag that does not verify, or no record type inside
    NumbersExhausted,  // the send record number reached 2^64 - 1
};

// "a record didn't authenticate", "the session ran out of record numbers".
std::string_view describe_record_error(RecordError error);

struct OpenedRecordView;

class RecordCipher {
  public:
    // Both numbers start at 0. The keys are taken over (and wiped where they were).
    RecordCipher(base::Secret<32> send_key, base::Secret<32> receive_key);
    // A moved-from cipher holds no keys: it has no record numbers left to seal with
    // (`NumbersExhausted`) and authenticates nothing (`NotAuthentic`).
    RecordCipher(RecordCipher&& other) noexcept;
    RecordCipher& operator=(RecordCipher&& other) noexcept;
    RecordCipher(const RecordCipher&) = delete;
    RecordCipher& operator=(const RecordCipher&) = delete;
    ~RecordCipher();

    // Number of the next record to seal, and of the next record expected.
    std::uint64_t send_number() const { return send_number_; }
    std::uint64_t receive_number() const { return receive_number_; }
    // False once moved from.
    bool has_keys() const { return send_.has_key(); }

  private:
    friend struct testing::RecordCipherAccess;
    friend std::expected<void, RecordError> seal_record_in_place(RecordCipher&, std::uint8_t,
                                                                 base::Bytes&);
    friend std::expected<base::Bytes, RecordError> open_record(RecordCipher&, base::ByteView);
    friend std::expected<OpenedRecordView, RecordError> open_record_in_place(RecordCipher&,
                                                                             base::MutableByteView);

    // Opens `sealed` into `out` (may be the front of `sealed`) with the next receive number and
    // advances it; false when the tag does not verify.
    bool open_next(base::ByteView sealed, base::MutableByteView out);

    base::crypto::ChaCha20Poly1305 send_;
    base::crypto::ChaCha20Poly1305 receive_;
    std::uint64_t send_number_ = 0;
    std::uint64_t receive_number_ = 0;
};

// A buffer for one outgoing record: `record_header_bytes` of room and space reserved for a
// payload of `payload_capacity` bytes and the tag. The caller appends the payload, then seals.
base::Bytes begin_record(std::size_t payload_capacity);

// Seals in place. `frame` holds `record_header_bytes` of room followed by the payload; on success
// it holds the whole kind 1 frame (header and type written, payload encrypted where it lies, tag
// appended: payload + 22 bytes) sealed with the next send number. `NumbersExhausted` when the
// send number is 2^64 - 1; then nothing changes. A payload too long for one frame stops the
// program.
[[nodiscard]] std::expected<void, RecordError> seal_record_in_place(RecordCipher& cipher,
                                                                    std::uint8_t type,
                                                                    base::Bytes& frame);

// Seals `payload` (copied once) as a record of `type` and returns the whole kind 1 frame.
[[nodiscard]] std::expected<base::Bytes, RecordError> seal_record(RecordCipher& cipher,
                                                                  std::uint8_t type,
                                                                  base::ByteView payload);

// Seals the compact JSON text of `message` (`encode_message`) as a record of type 0.
[[nodiscard]] std::expected<base::Bytes, RecordError> seal_message(RecordCipher& cipher,
                                                                   const WireMessage& message);

// Opens the payload of a kind 1 frame with the next receive number and returns the plaintext
// (16 bytes shorter). The receive number advances only when the tag verifies.
[[nodiscard]] std::expected<base::Bytes, RecordError> open_record(RecordCipher& cipher,
                                                                  base::ByteView sealed);

// An opened record: its type and its payload.
class OpenedRecord {
  public:
    std::uint8_t type() const { return plaintext_[0]; }
    base::ByteView payload() const { return base::ByteView(plaintext_).subspan(1); }

  private:
    friend std::expected<OpenedRecord, RecordError> split_record_type(RecordCipher&,
                                                                      base::ByteView);
    explicit OpenedRecord(base::Bytes plaintext) : plaintext_(std::move(plaintext)) {}
    base::Bytes plaintext_;  // the type byte, then the payload
};

// `open_record`, then the first byte as the record type. An authentic record without a type
// byte is `NotAuthentic` (the receive number has advanced by then).
[[nodiscard]] std::expected<OpenedRecord, RecordError> split_record_type(RecordCipher& cipher,
                                                                         base::ByteView sealed);

// A record opened where it lay: its type and a view of its payload inside the caller's buffer.
struct OpenedRecordView {
    std::uint8_t type = 0;
    base::MutableByteView payload;
};

// `split_record_type` in place: the plaintext replaces the ciphertext at the front of `sealed`
// and is handed out only once the tag has verified. On `NotAuthentic` for a tag that does not
// verify (or a record shorter than 16 bytes) `sealed` is left as it was.
[[nodiscard]] std::expected<OpenedRecordView, RecordError> open_record_in_place(
    RecordCipher& cipher, base::MutableByteView sealed);

}  // namespace lumenvale::proto
