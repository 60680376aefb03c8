// The phone simulator's file actions: uploading a file to the PC (with a cut in the middle and
// resume) and taking the files the PC sends.
//
//   --upload-id ID        the id of the next upload (default: a fresh one)
//   --upload-stop-at N    the next upload stops once the PC holds N bytes
//   --upload PATH         uploads the file: "saved NAME from N", "stopped at N from M" or
//                         "upload failed: TEXT"
//   --take-files          tells the PC this phone takes files (and resumes them): "taking files"
//   --wait-files N        waits until N files came whole: "received NAME SIZE from N" for each
//   --cut-after N         once N bytes of files came, drops the connection and ends: "cut"
//   --drop                drops the connection and ends at once: "dropped"
//
// Files from the PC are saved in the folder of the global option --files DIR.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "tools/phone/phone_files.h"

namespace lumenvale::phone {

// Runs the action at args[at] when it is a file action; the number of arguments it used, none
// when it is not one. `say` writes one line of output, `fail` ends the program.
std::optional<std::size_t> run_file_action(const std::vector<std::string>& args, std::size_t at,
                                           PhoneClient& client, PhoneFiles& files,
                                           void (*say)(const std::string&),
                                           void (*fail)(const std::string&));

}  // namespace lumenvale::phone
