// The daemon's identity on the private network: one X25519 secret in the file "key" of the
// service folder, 64 lower-case hexadecimal digits without a line end. The first start (of the
// daemon or of a command that needs the key) creates it; every later start reads it.
//
// Creation never shows a half-written key and lets two processes that start together end up
// with the same key: each writes its secret to its own temporary file "key.new-<public key in
// hex>", flushes it, and makes the key file a second name of it; the one whose link is refused
// because the key file now exists reads the winner's key instead.
//
// Any thread; the files are the caller's `DaemonFiles`.
#pragma once

#include <expected>
#include <filesystem>

#include "lumenvale-base/src/bytes.h"
#include "lumenvale-base/src/random.h"
#include "lumenvale-net/src/daemon_files.h"

namespace lumenvale::net {

// A key file is at most this long (64 digits and a line end written by hand).
inline constexpr std::size_t key_file_limit = 66;

// The key in the file; "invalid network key length" when the file holds more than 66 bytes,
// "invalid network key" when it is not 64 hexadecimal digits (white space around them allowed);
// the refusals of `DaemonFiles::read_protected` and the system's errors as they are.
std::expected<base::Secret<32>, FileError> read_network_key(DaemonFiles& files,
                                                            const std::filesystem::path& path);

// The key in the file, or a new one when the file does not exist. A damaged or unsafe key file
// is an error and is never replaced.
std::expected<base::Secret<32>, FileError> load_or_create_network_key(
    DaemonFiles& files, const std::filesystem::path& path,
    base::Random& random = base::system_random());

// Clamps 32 random bytes into an X25519 secret.
void clamp_secret(base::Secret<32>& secret);

}  // namespace lumenvale::net
