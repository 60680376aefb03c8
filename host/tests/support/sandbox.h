// A temporary folder for one test, removed with everything in it when the test ends. Tests that
// start programs point LV_ROOT at it so nothing outside the sandbox is touched.
#pragma once

#include <filesystem>
#include <string>

namespace lumenvale::host::testing {

class Sandbox {
  public:
    Sandbox();
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

// The content of a file ("" when it cannot be read) and writing one whole.
std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& content);

}  // namespace lumenvale::host::testing
