#include "lumenvale-proto/src/session.h"

#include <cstdio>
#include <cstdlib>

#include "lumenvale-base/src/crypto.h"
#include "lumenvale-proto/src/frame.h"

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

std::expected<base::Bytes, RecordError> seal_record(RecordCipher& cipher, std::uint8_t type,
                                                    base::ByteView payload) {
    if (cipher.send_number_ == exhausted_record_number)
        return std::unexpected(RecordError::NumbersExhausted);
    const std::size_t plain_size = payload.size() + 1;
    const std::size_t sealed_size = plain_size + crypto::aead_tag_size;
    if (sealed_size > max_frame_payload_bytes) {
        std::fputs("a sealed record must fit in one frame\n", stderr);
        std::abort();
    }
    const auto length = static_cast<std::uint32_t>(sealed_size + 1);

    // The frame is built once: header, type and payload, then sealed in place behind the header.
    base::Bytes frame;
    frame.reserve(payload.size() + sealed_frame_overhead_bytes);
    frame.push_back(static_cast<std::uint8_t>(length >> 24));
    frame.push_back(static_cast<std::uint8_t>(length >> 16));
    frame.push_back(static_cast<std::uint8_t>(length >> 8));
    frame.push_back(static_cast<std::uint8_t>(length));
    frame.push_back(sealed_frame_kind);
    frame.push_back(type);
    frame.insert(frame.end(), payload.begin(), payload.end());
    frame.resize(frame.size() + crypto::aead_tag_size);

    const base::MutableByteView body(frame.data() + frame_header_bytes, sealed_size);
    crypto::chacha20poly1305_seal(cipher.send_key_, record_nonce(cipher.send_number_), {},
                                  body.first(plain_size), body);
    ++cipher.send_number_;
    return frame;
}

std::expected<base::Bytes, RecordError> seal_message(RecordCipher& cipher,
                                                     const WireMessage& message) {
    // Refused before encoding: an exhausted cipher gains nothing from the text.
    if (cipher.send_number() == exhausted_record_number)
        return std::unexpected(RecordError::NumbersExhausted);
    const std::string text = encode_message(message);
    return seal_record(cipher, message_record_type, base::as_bytes(text));
}

std::expected<base::Bytes, RecordError> open_record(RecordCipher& cipher, base::ByteView sealed) {
    if (sealed.size() < crypto::aead_tag_size) return std::unexpected(RecordError::NotAuthentic);
    base::Bytes plain(sealed.size() - crypto::aead_tag_size);
    if (!crypto::chacha20poly1305_open(cipher.receive_key_, record_nonce(cipher.receive_number_),
                                       {}, sealed, plain))
        return std::unexpected(RecordError::NotAuthentic);
    ++cipher.receive_number_;
    return plain;
}

std::expected<OpenedRecord, RecordError> split_record_type(RecordCipher& cipher,
                                                           base::ByteView sealed) {
    auto plain = open_record(cipher, sealed);
    if (!plain) return std::unexpected(plain.error());
    if (plain->empty()) return std::unexpected(RecordError::NotAuthentic);
    return OpenedRecord(std::move(*plain));
}

}  // namespace lumenvale::proto
