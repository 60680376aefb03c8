#include "lumenvale-proto/src/session.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "lumenvale-proto/src/frame.h"
#include "lumenvale-proto/src/message.h"

namespace lumenvale::proto {

namespace {

namespace crypto = base::crypto;

base::ByteArray<12> record_nonce(std::uint64_t number) {
    base::ByteArray<12> nonce{};
    for (int i = 0; i < 8; ++i) nonce[11 - i] = static_cast<std::uint8_t>(number >> (8 * i));
    return nonce;
}

}  // namespace

std::string_view describe_record_error(RecordError error) {
    switch (error) {
        case RecordError::NotAuthentic:
            return "a record didn't authenticate";
        case RecordError::NumbersExhausted:
            return "the session ran out of record numbers";
    }
    return "a record didn't authenticate";
}

RecordCipher::RecordCipher(base::Secret<32> send_key, base::Secret<32> receive_key)
    : send_(send_key), receive_(receive_key) {}

RecordCipher::RecordCipher(RecordCipher&& other) noexcept
    : send_(std::move(other.send_)),
      receive_(std::move(other.receive_)),
      send_number_(std::exchange(other.send_number_, exhausted_record_number)),
      receive_number_(other.receive_number_) {}

RecordCipher& RecordCipher::operator=(RecordCipher&& other) noexcept {
    if (this != &other) {
        send_ = std::move(other.send_);
        receive_ = std::move(other.receive_);
        send_number_ = std::exchange(other.send_number_, exhausted_record_number);
        receive_number_ = other.receive_number_;
    }
    return *this;
}

RecordCipher::~RecordCipher() = default;

bool RecordCipher::open_next(base::ByteView sealed, base::MutableByteView out) {
    if (!receive_.has_key()) return false;
    if (!receive_.open(record_nonce(receive_number_), {}, sealed, out)) return false;
    ++receive_number_;
    return true;
}

base::Bytes begin_record(std::size_t payload_capacity) {
    base::Bytes frame(record_header_bytes);
    frame.reserve(payload_capacity + sealed_frame_overhead_bytes);
    return frame;
}

std::expected<void, RecordError> seal_record_in_place(RecordCipher& cipher, std::uint8_t type,
                                                      base::Bytes& frame) {
    if (frame.size() < record_header_bytes) {
        std::fputs("a record buffer keeps room for the header\n", stderr);
        std::abort();
    }
    if (cipher.send_number_ == exhausted_record_number || !cipher.send_.has_key())
        return std::unexpected(RecordError::NumbersExhausted);
    const std::size_t plain_size = frame.size() - frame_header_bytes;  // type and payload
    const std::size_t sealed_size = plain_size + crypto::aead_tag_size;
    if (sealed_size > max_frame_payload_bytes) {
        std::fputs("a sealed record must fit in one frame\n", stderr);
        std::abort();
    }
    const auto length = static_cast<std::uint32_t>(sealed_size + 1);
    frame[0] = static_cast<std::uint8_t>(length >> 24);
    frame[1] = static_cast<std::uint8_t>(length >> 16);
    frame[2] = static_cast<std::uint8_t>(length >> 8);
    frame[3] = static_cast<std::uint8_t>(length);
    frame[4] = sealed_frame_kind;
    frame[5] = type;
    frame.resize(frame.size() + crypto::aead_tag_size);

    const base::MutableByteView body(frame.data() + frame_header_bytes, sealed_size);
    cipher.send_.seal(record_nonce(cipher.send_number_), {}, body.first(plain_size), body);
    ++cipher.send_number_;
    return {};
}

std::expected<base::Bytes, RecordError> seal_record(RecordCipher& cipher, std::uint8_t type,
                                                    base::ByteView payload) {
    // Refused before the copy: an exhausted cipher gains nothing from it.
    if (cipher.send_number() == exhausted_record_number || !cipher.has_keys())
        return std::unexpected(RecordError::NumbersExhausted);
    base::Bytes frame = begin_record(payload.size());
    frame.insert(frame.end(), payload.begin(), payload.end());
    if (auto sealed = seal_record_in_place(cipher, type, frame); !sealed)
        return std::unexpected(sealed.error());
    return frame;
}

std::expected<base::Bytes, RecordError> seal_message(RecordCipher& cipher,
                                                     const WireMessage& message) {
    if (cipher.send_number() == exhausted_record_number || !cipher.has_keys())
        return std::unexpected(RecordError::NumbersExhausted);
    const std::string text = encode_message(message);
    return seal_record(cipher, message_record_type, base::as_bytes(text));
}

std::expected<base::Bytes, RecordError> open_record(RecordCipher& cipher, base::ByteView sealed) {
    if (sealed.size() < crypto::aead_tag_size) return std::unexpected(RecordError::NotAuthentic);
    base::Bytes plain(sealed.size() - crypto::aead_tag_size);
    if (!cipher.open_next(sealed, plain)) return std::unexpected(RecordError::NotAuthentic);
    return plain;
}

std::expected<OpenedRecord, RecordError> split_record_type(RecordCipher& cipher,
                                                           base::ByteView sealed) {
    auto plain = open_record(cipher, sealed);
    if (!plain) return std::unexpected(plain.error());
    if (plain->empty()) return std::unexpected(RecordError::NotAuthentic);
    return OpenedRecord(std::move(*plain));
}

std::expected<OpenedRecordView, RecordError> open_record_in_place(RecordCipher& cipher,
                                                                  base::MutableByteView sealed) {
    if (sealed.size() < crypto::aead_tag_size) return std::unexpected(RecordError::NotAuthentic);
    const base::MutableByteView plain = sealed.first(sealed.size() - crypto::aead_tag_size);
    if (!cipher.open_next(sealed, plain)) return std::unexpected(RecordError::NotAuthentic);
    if (plain.empty()) return std::unexpected(RecordError::NotAuthentic);
    return OpenedRecordView{plain[0], plain.subspan(1)};
}

}  // namespace lumenvale::proto
