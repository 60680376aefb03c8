#include "lumenvale-net/src/wireguard_keypair.h"

#include <algorithm>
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

std::size_t padded_size(std::size_t size, std::size_t mtu) {
    const auto round_up = [](std::size_t n) {
        return (n + transport_padding - 1) / transport_padding * transport_padding;
    };
    if (mtu == 0) return round_up(size);
    const std::size_t last_unit = size > mtu ? size % mtu : size;
    const std::size_t padded_unit = std::min(round_up(last_unit), mtu);
    return size + (padded_unit - last_unit);
}

std::size_t transport_message_size(std::size_t size, std::size_t mtu) {
    return transport_header_size + padded_size(size, mtu) + tag_size;
}

Keypair::Keypair(SessionKeys keys, base::MonotonicTime created)
    : send_(keys.send),
      receive_(keys.receive),
      local_index_(keys.local_index),
      remote_index_(keys.remote_index),
      initiator_(keys.initiator),
      created_(created) {}

Keypair::Keypair(CopyOf, const Keypair& other)
    : rekey_requested_on_receive(other.rekey_requested_on_receive),
      send_(other.send_.copy()),
      receive_(other.receive_.copy()),
      local_index_(other.local_index_),
      remote_index_(other.remote_index_),
      initiator_(other.initiator_),
      created_(other.created_),
      send_counter_(other.send_counter_),
      replay_(other.replay_) {}

Keypair Keypair::copy() const {
    return Keypair(CopyOf{}, *this);
}

void Keypair::copy_from(const Keypair& other) {
    rekey_requested_on_receive = other.rekey_requested_on_receive;
    send_.copy_key_from(other.send_);
    receive_.copy_key_from(other.receive_);
    local_index_ = other.local_index_;
    remote_index_ = other.remote_index_;
    initiator_ = other.initiator_;
    created_ = other.created_;
    send_counter_ = other.send_counter_;
    replay_ = other.replay_;
}

std::optional<std::uint64_t> Keypair::take_counter() {
    if (send_counter_ >= reject_after_messages) return std::nullopt;
    return send_counter_++;
}

std::size_t Keypair::seal(MutableByteView storage, std::size_t offset, std::size_t size,
                          std::size_t padded, std::uint64_t counter) {
    std::uint8_t* body = storage.data() + offset;
    std::uint8_t* header = body - transport_header_size;
    std::memset(body + size, 0, padded - size);
    wire::put_u32_le(header, message_transport_data);
    wire::put_u32_le(header + transport_receiver_offset, remote_index_);
    wire::put_u64_le(header + transport_counter_offset, counter);
    send_.seal(nonce_for(counter), {}, ByteView(body, padded),
               MutableByteView(body, padded + tag_size));
    return transport_header_size + padded + tag_size;
}

std::expected<std::size_t, WireGuardError> Keypair::open(MutableByteView message) {
    if (message.size() < transport_min_size)
        return std::unexpected(WireGuardError::invalid_message);
    const std::size_t size = message.size() - transport_min_size;
    const std::uint64_t counter = wire::get_u64_le(message.data() + transport_counter_offset);
    // Cheap refusal of replays before any decryption; the window only moves once the message
    // has proved authentic.
    if (!replay_.check(counter)) return std::unexpected(WireGuardError::invalid_counter);
    const MutableByteView body = message.subspan(transport_header_size);
    if (!receive_.open(nonce_for(counter), {}, body, body.first(size))) {
        return std::unexpected(WireGuardError::invalid_aead_tag);
    }
    if (!replay_.accept(counter)) return std::unexpected(WireGuardError::invalid_counter);
    return size;
}

}  // namespace lumenvale::net::wireguard
