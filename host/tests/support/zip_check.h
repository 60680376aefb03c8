// Checks of ZIP archives with the programs people unpack them with: Info-ZIP's `unzip -t` and
// `zipinfo`, and Python's zipfile, which reads every entry's header and checks its CRC-32.
#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace lumenvale::host::testing {

// What Python's zipfile reports for each entry: "name mode(octal) method system flags size",
// one line per entry in archive order, then "testzip None" when every CRC-32 matched. With
// `check_data` false the data is not read (for very large archives).
std::string python_zip_listing(const std::filesystem::path& archive, bool check_data = true);

// Every file and folder below `folder` (relative paths; folders end in "/") with the files'
// contents.
std::map<std::string, std::string> tree_of(const std::filesystem::path& folder);

}  // namespace lumenvale::host::testing
