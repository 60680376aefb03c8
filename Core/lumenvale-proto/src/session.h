// Sealed records: after the handshake every record in both directions is encrypted and
// authenticated with ChaCha20-Poly1305 under the key of its direction. The nonce of a record is
// four zero bytes and its 64-bit big-endian record number; numbers are never sent, both sides
// count, so a record that is lost, repeated or reordered does not authenticate.
//
// The plaintext of a record is a type byte (its meaning is the caller's) and the payload. A
// sealed record travels as the payload of a kind 1 frame: the ciphertext and the 16-byte tag.
//
// A `RecordCipher` belongs to one connection. Sealing changes only its send side and opening
// only its receive side; where one task seals and another opens, both hold one lock around every
// call. No plaintext of a record that fails to authenticate is ever returned.
#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <string_view>

#include "lumenvale-base/src/bytes.h"
#include "lumenvale-proto/src/message.h"

namespace lumenvale::proto {

// The number that is never used: sealing with it is refused.
inline constexpr std::uint64_t exhausted_record_number = std::numeric_limits<std::uint64_t>::max();
// The record type of a `WireMessage` in JSON.
inline constexpr std::uint8_t message_record_type = 0;
// Bytes a sealed frame adds to a payload: frame header (5), record type (1) and tag (16).
inline constexpr std::size_t sealed_frame_overhead_bytes = 22;

enum class RecordError {
    NotAuthentic,      // too short, a tag that does not verify, or no record type inside
    NumbersExhausted,  // the send record number reached 2^64 - 1
};

// "a record didn't authenticate", "the session ran out of record numbers".
std::string_view describe_record_error(RecordError error);

class RecordCipher {
  public:
    // A cipher as the handshake makes it: both numbers start at 0. Other starting numbers are
    // for checking the edges of the number space.
    RecordCipher(base::Secret<32> send_key, base::Secret<32> receive_key,
                 std::uint64_t send_number = 0, std::uint64_t receive_number = 0)
        : send_key_(std::move(send_key)),
          receive_key_(std::move(receive_key)),
          send_number_(send_number),
          receive_number_(receive_number) {}

    // Number of the next record to seal, and of the next record expected.
    std::uint64_t send_number() const { return send_number_; }
    std::uint64_t receive_number() const { return receive_number_; }
    // The keys, for comparing the two ends of a connection; never to be shown or logged.
    const base::Secret<32>& send_key() const { return send_key_; }
    const base::Secret<32>& receive_key() const { return receive_key_; }

  private:
    friend std::expected<base::Bytes, RecordError> seal_record(RecordCipher&, std::uint8_t,
                                                               base::ByteView);
    friend std::expected<base::Bytes, RecordError> open_record(RecordCipher&, base::ByteView);

    base::Secret<32> send_key_;
    base::Secret<32> receive_key_;
    std::uint64_t send_number_;
    std::uint64_t receive_number_;
};

// Seals `payload` as a record of `type` with the next send number and returns the whole kind 1
// frame (payload + 22 bytes). `NumbersExhausted` when the send number is 2^64 - 1; then nothing
// changes.
std::expected<base::Bytes, RecordError> seal_record(RecordCipher& cipher, std::uint8_t type,
                                                    base::ByteView payload);

// Seals the compact JSON text of `message` (`encode_message`) as a record of type 0.
std::expected<base::Bytes, RecordError> seal_message(RecordCipher& cipher,
                                                     const WireMessage& message);

// Opens the payload of a kind 1 frame with the next receive number and returns the plaintext
// (16 bytes shorter). The receive number advances only when the tag verifies.
std::expected<base::Bytes, RecordError> open_record(RecordCipher& cipher, base::ByteView sealed);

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
std::expected<OpenedRecord, RecordError> split_record_type(RecordCipher& cipher,
                                                           base::ByteView sealed);

}  // namespace lumenvale::proto
