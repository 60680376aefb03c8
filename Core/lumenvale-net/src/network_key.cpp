#include "lumenvale-net/src/network_key.h"

#include <array>

#include "lumenvale-base/src/hex.h"
#include "lumenvale-net/src/node_state.h"

namespace lumenvale::net {

void clamp_secret(base::Secret<32>& secret) {
    secret.data()[0] &= 0xF8;
    secret.data()[31] &= 0x7F;
    secret.data()[31] |= 0x40;
}

std::expected<base::Secret<32>, FileError> read_network_key(DaemonFiles& files,
                                                            const std::filesystem::path& path) {
    auto content = files.read_protected(path, key_file_limit);
    if (!content) return std::unexpected(content.error());
    std::string text = std::move(*content);
    std::optional<base::Secret<32>> key;
    if (text.size() <= key_file_limit) key = base::parse_hex_secret_key(text);
    const bool too_long = text.size() > key_file_limit;
    base::wipe(text.data(), text.size());
    if (too_long) {
        return std::unexpected(
            FileError::fixed(FileError::Kind::other, "invalid network key length"));
    }
    if (!key)
        return std::unexpected(FileError::fixed(FileError::Kind::other, "invalid network key"));
    return std::move(*key);
}

std::expected<base::Secret<32>, FileError> load_or_create_network_key(
    DaemonFiles& files, const std::filesystem::path& path, base::Random& random) {
    auto existing = read_network_key(files, path);
    if (existing || !existing.error().is_not_found()) return existing;

    base::Secret<32> secret = random.secret32();
    clamp_secret(secret);
    const PeerKey public_key = public_key_from_secret(secret);
    std::filesystem::path temporary = path;
    temporary += ".new-" + base::key_to_hex(public_key);

    std::array<char, base::key_hex_digits> digits{};
    base::key_to_hex(secret.span(), digits);
    auto created =
        files.create_protected(temporary, std::string_view(digits.data(), digits.size()));
    base::wipe(digits.data(), digits.size());
    if (!created) return std::unexpected(created.error());

    // The first process to move its key into place wins; the others read the winner's.
    auto moved = files.move_new(temporary, path);
    if (moved) return secret;
    files.remove(temporary);
    if (moved.error().kind == FileError::Kind::already_exists)
        return read_network_key(files, path);
    return std::unexpected(moved.error());
}

}  // namespace lumenvale::net
