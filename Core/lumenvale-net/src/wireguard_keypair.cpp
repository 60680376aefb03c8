#include "lumenvale-net/src/wireguard_keypair.h"

#include <cstring>

#include "lumenvale-base/src/crypto.h"
#include "lumenvale-net/src/wireguard_wire.h"

namespace lumenvale::net::wireguard {

namespace {

constexpr std::size_t block_bits = 64;

ByteArray<12> nonce_for(std::uint64_t counter) {
    ByteArray<12> nonce{};
    wire::put_u64_le(nonce.data() + 4, counter);
    return nonce;
}

}  // namespace

bool ReplayWindow::check(std::uint64_t counter) const {
    if (counter >= reject_after_messages) return false;
    if (counter > highest_) return true;
    if (highest_ - counter >= replay_window_bits) return false;
    const std::uint64_t block = (counter / block_bits) % replay_window_blocks;
    return (blocks_[block] & (std::uint64_t{1} << (counter % block_bits))) == 0;
}

bool ReplayWindow::accept(std::uint64_t counter) {
    if (!check(counter)) return false;
    if (counter > highest_) {
        // Clear the blocks that the window slides over.
        const std::uint64_t current = highest_ / block_bits;
        std::uint64_t steps = counter / block_bits - current;
        if (steps > replay_window_blocks) steps = replay_window_blocks;
        for (std::uint64_t i = 1; i <= steps; ++i)
            blocks_[(current + i) % replay_window_blocks] = 0;
        highest_ = counter;
    }
    blocks_[(counter / block_bits) % replay_window_blocks] |= std::uint64_t{1}
                                                              << (counter % block_bits);
    return true;
}

std::size_t transport_message_size(std::size_t size) {
    const std::size_t padded =
        (size + transport_padding - 1) / transport_padding * transport_padding;
    return transport_header_size + padded + tag_size;
}

Keypair::Keypair(SessionKeys keys, base::MonotonicTime created)
    : send_key_(std::move(keys.send)),
      receive_key_(std::move(keys.receive)),
      local_index_(keys.local_index),
      remote_index_(keys.remote_index),
      initiator_(keys.initiator),
      created_(created) {}

std::expected<std::size_t, WireGuardError> Keypair::encrypt(ByteView plain, MutableByteView out) {
    const std::size_t total = transport_message_size(plain.size());
    if (out.size() < total) return std::unexpected(WireGuardError::destination_buffer_too_small);
    if (send_counter_ >= reject_after_messages) {
        return std::unexpected(WireGuardError::expired_session);
    }
    const std::uint64_t counter = send_counter_++;
    const std::size_t padded = total - transport_header_size - tag_size;
    std::uint8_t* body = out.data() + transport_header_size;
    if (!plain.empty()) std::memmove(body, plain.data(), plain.size());
    std::memset(body + plain.size(), 0, padded - plain.size());
    wire::put_u32_le(out.data(), message_transport_data);
    wire::put_u32_le(out.data() + transport_receiver_offset, remote_index_);
    wire::put_u64_le(out.data() + transport_counter_offset, counter);
    base::crypto::chacha20poly1305_seal(send_key_, nonce_for(counter), {}, ByteView(body, padded),
                                        MutableByteView(body, padded + tag_size));
    return total;
}

std::expected<std::size_t, WireGuardError> Keypair::decrypt(ByteView message, MutableByteView out) {
    if (message.size() < transport_min_size)
        return std::unexpected(WireGuardError::invalid_message);
    const std::size_t size = message.size() - transport_min_size;
    if (out.size() < size) return std::unexpected(WireGuardError::destination_buffer_too_small);
    const std::uint64_t counter = wire::get_u64_le(message.data() + transport_counter_offset);
    // Cheap refusal of replays before any decryption; the window only moves once the message
    // has proved authentic.
    if (!replay_.check(counter)) return std::unexpected(WireGuardError::invalid_counter);
    if (!base::crypto::chacha20poly1305_open(receive_key_, nonce_for(counter), {},
                                             message.subspan(transport_header_size),
                                             out.first(size))) {
        return std::unexpected(WireGuardError::invalid_aead_tag);
    }
    if (!replay_.accept(counter)) return std::unexpected(WireGuardError::invalid_counter);
    return size;
}

}  // namespace lumenvale::net::wireguard
