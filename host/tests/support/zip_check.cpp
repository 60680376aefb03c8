#include "host/tests/support/zip_check.h"

#include "host/tests/support/processes.h"
#include "host/tests/support/sandbox.h"

namespace lumenvale::host::testing {

std::string python_zip_listing(const std::filesystem::path& archive, bool check_data) {
    const std::string script = R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    for i in z.infolist():
        print(i.filename, oct(i.external_attr >> 16), i.compress_type, i.create_system,
              hex(i.flag_bits), i.file_size)
    if sys.argv[2] == "1":
        print("testzip", z.testzip())
)";
    auto result = run_program(find_program("python3"),
                              {"-c", script, archive.string(), check_data ? "1" : "0"}, {},
                              std::chrono::minutes(5));
    return result.code == 0 ? result.out : "python failed: " + result.err;
}

std::map<std::string, std::string> tree_of(const std::filesystem::path& folder) {
    std::map<std::string, std::string> tree;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        const std::string relative = entry.path().lexically_relative(folder).string();
        if (entry.is_directory()) {
            tree[relative + "/"] = "";
        } else {
            tree[relative] = read_file(entry.path());
        }
    }
    return tree;
}

}  // namespace lumenvale::host::testing
