#include "host/tests/support/tray_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "host/tests/support/processes.h"
#include "platform/src/console_session.h"
#include "platform/tests/support/sandbox.h"

extern char** environ;

namespace lumenvale::host::testing {

void sign_in(const platform::PlatformRoots& roots, uid_t uid) {
    const auto path = platform::console_seat_file(roots);
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << "ACTIVE=c1\nACTIVE_UID=" << uid << "\n";
    ::chmod(path.c_str(), 0644);
}

std::vector<pid_t> processes_running(uid_t uid, const std::string& command) {
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        struct stat info {};
        if (::stat(entry.path().c_str(), &info) != 0 || info.st_uid != uid) continue;
        std::ifstream cmdline(entry.path() / "cmdline", std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(cmdline)), {});
        if (text.empty()) continue;  // a zombie, or gone
        if (text.back() == '\0') text.pop_back();
        for (char& c : text)
            if (c == '\0') c = ' ';
        if (text == command) found.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return found;
}

TrayProcess::TrayProcess(const std::filesystem::path& program, uid_t uid,
                         const std::vector<std::string>& environment,
                         const std::filesystem::path& output_file) {
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text(*entry);
        if (text.starts_with("LV_") || text.starts_with("HOME=")) continue;
        env.push_back(text);
    }
    env.insert(env.end(), environment.begin(), environment.end());
    std::vector<char*> envp;
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string path = program.string();
    std::string verb = "tray";
    char* argv[] = {path.data(), verb.data(), nullptr};
    const int output = ::open(output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);

    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(output, STDOUT_FILENO);
        ::dup2(output, STDERR_FILENO);
        const int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, STDIN_FILENO);
        if (!platform::testing::become(uid)) ::_exit(126);
        end_with_parent(parent);
        ::execve(path.c_str(), argv, envp.data());
        ::_exit(127);
    }
    ::close(output);
}

TrayProcess::~TrayProcess() {
    stop();
}

int TrayProcess::stop() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 500; ++i) {
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return -1;
}

}  // namespace lumenvale::host::testing
