// Removing files where other accounts have a say, as the superuser, without being led astray.
//
// `remove_from_every_profile` deletes one file by its path inside every user's profile (the
// "Send to" entry the tray made there). The profiles and the folders below them belong to their
// users, who can put links anywhere in that path: every step is opened without following a
// link (openat with O_NOFOLLOW) from the folder opened before it, and only a plain file is
// deleted at the end, so a planted link can neither lead the walk into another folder nor be
// deleted in place of the file it points to.
//
// `remove_tree` deletes a folder with everything in it; links inside it are deleted, never
// followed.
//
// Blocking calls; any thread.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>

#include "platform/src/os_error.h"

namespace lumenvale::platform {

// For every entry of `profiles`: deletes <entry>/<relative> when it is a plain file reached
// through folders only. Answers how many files were deleted; fails when `profiles` cannot be
// listed.
std::expected<std::size_t, OsError> remove_from_every_profile(
    const std::filesystem::path& profiles, const std::filesystem::path& relative);

// Deletes `folder` and everything in it. Success also when it does not exist; the first error
// otherwise (what could be deleted is gone).
std::expected<void, OsError> remove_tree(const std::filesystem::path& folder);

}  // namespace lumenvale::platform
