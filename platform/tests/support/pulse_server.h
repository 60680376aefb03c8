// A private PulseAudio server for the sound tests: its own temporary home and runtime folder, a
// null sink "lvnull" at 48 kHz as the only (and so default) sink, and a native socket that
// takes clients without a cookie. The server is ended (and its folder removed) when the fixture
// is dropped, and dies with the test process if that ends first.
//
// A null sink renders in blocks as long as the lowest latency any client asks of it, 2 s while
// nobody asks, and a block once started runs to its end: a capture that connects to a fresh
// sink hears nothing for up to 2 s. So that tests take milliseconds, every sink gets a "pacer"
// at once, a recorder of its monitor asking for 10 ms, and the sink is restarted (suspended and
// resumed) so that its next block already has the short length.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern "C" char** environ;

namespace lumenvale::platform::testing {

class PulseServer {
  public:
    PulseServer() {
        std::string pattern = "/tmp/lv-pulse-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) return;
        folder_ = pattern;
        std::filesystem::create_directories(folder_ / "run");
        std::filesystem::permissions(folder_ / "run", std::filesystem::perms::owner_all);
        socket_ = folder_ / "native";
        pid_ =
            spawn({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disable-shm=yes",
                   "--use-pid-file=no", "--realtime=no", "--high-priority=no",
                   "--log-target=stderr", "-L", "module-null-sink sink_name=lvnull rate=48000",
                   "-L", "module-native-protocol-unix auth-anonymous=1 socket=" + socket_.string()},
                  folder_ / "server.log");
        ready_ = pid_ > 0 && wait_until_listening(std::chrono::seconds(10)) && pace_sink("lvnull");
    }

    ~PulseServer() {
        for (pid_t pacer : pacers_) stop_client(pacer);
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            if (!wait_for_exit(pid_, std::chrono::seconds(3))) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
            }
        }
        std::error_code ignored;
        if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
    }
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    bool ready() const { return ready_; }
    // The server's address as clients name it.
    std::string server() const { return "unix:" + socket_.string(); }
    const std::filesystem::path& folder() const { return folder_; }
    std::string log() const {
        std::ifstream in(folder_ / "server.log");
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }

    // Runs one of PulseAudio's client tools (pactl, pacat) against this server to its end;
    // answers its exit code.
    int run(std::vector<std::string> args) const {
        args.insert(args.begin() + 1, "--server=" + server());
        pid_t pid = spawn(args, folder_ / "client.log");
        if (pid <= 0) return -1;
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Adds another null sink at 48 kHz (not made the default).
    bool add_sink(const std::string& name) {
        return run({"pactl", "load-module", "module-null-sink", "sink_name=" + name,
                    "rate=48000"}) == 0 &&
               pace_sink(name);
    }

    // Starts a client tool without waiting for it; `stop_client` ends it.
    pid_t start(std::vector<std::string> args) const {
        args.insert(args.begin() + 1, "--server=" + server());
        return spawn(args, folder_ / "client.log");
    }
    static void stop_client(pid_t pid) {
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        if (!wait_for_exit(pid, std::chrono::seconds(3))) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

  private:
    bool pace_sink(const std::string& name) {
        std::vector<std::string> args = {
            "pacat", "--server=" + server(), "--record",
            "--raw", "--latency-msec=10",    "--device=" + name + ".monitor"};
        const std::size_t before = recorders();
        pid_t pacer = spawn(args, "/dev/null");
        if (pacer <= 0) return false;
        pacers_.push_back(pacer);
        // Restart the sink once the pacer's stream is there.
        for (int i = 0; i < 100 && recorders() <= before; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return run({"pactl", "suspend-sink", name, "1"}) == 0 &&
               run({"pactl", "suspend-sink", name, "0"}) == 0;
    }

    // How many recording streams the server has.
    std::size_t recorders() const {
        const auto listing = folder_ / "outputs.txt";
        std::vector<std::string> args = {"pactl", "--server=" + server(), "list", "short",
                                         "source-outputs"};
        pid_t pid = spawn(args, listing);
        if (pid <= 0) return 0;
        ::waitpid(pid, nullptr, 0);
        std::ifstream in(listing);
        std::stringstream all;
        all << in.rdbuf();
        std::error_code ignored;
        std::filesystem::remove(listing, ignored);
        std::size_t lines = 0;
        for (char c : all.str()) lines += c == '\n' ? 1 : 0;
        return lines;
    }

    // Everything the child needs is made before fork: the child of a threaded process may only
    // make async-signal-safe calls.
    pid_t spawn(const std::vector<std::string>& args, const std::filesystem::path& output) const {
        const std::string program = find_program(args[0]);
        std::vector<std::string> environment;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            std::string_view text(*entry);
            if (text.starts_with("DISPLAY=") || text.starts_with("PULSE_SERVER=") ||
                text.starts_with("HOME=") || text.starts_with("XDG_RUNTIME_DIR=") ||
                text.starts_with("XDG_CONFIG_HOME=") ||
                text.starts_with("DBUS_SESSION_BUS_ADDRESS="))
                continue;
            environment.emplace_back(text);
        }
        environment.push_back("HOME=" + folder_.string());
        environment.push_back("XDG_RUNTIME_DIR=" + (folder_ / "run").string());
        environment.push_back("XDG_CONFIG_HOME=" + (folder_ / "config").string());
        environment.push_back("DBUS_SESSION_BUS_ADDRESS=disabled:");
        std::vector<char*> argv, envp;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (out < 0) return -1;
        const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        pid_t pid = ::fork();
        if (pid != 0) {
            if (out >= 0) ::close(out);
            if (null >= 0) ::close(null);
            return pid;
        }
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (out >= 0) {
            ::dup2(out, 1);
            ::dup2(out, 2);
        }
        if (null >= 0) ::dup2(null, 0);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }

    static std::string find_program(const std::string& name) {
        const char* path = ::getenv("PATH");
        std::stringstream folders(path != nullptr ? path : "/usr/bin:/bin");
        std::string folder;
        while (std::getline(folders, folder, ':')) {
            std::filesystem::path candidate = std::filesystem::path(folder) / name;
            if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
        }
        return name;
    }

    bool wait_until_listening(std::chrono::milliseconds limit) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) return false;
            int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strncpy(address.sun_path, socket_.c_str(), sizeof address.sun_path - 1);
            bool connected =
                ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
            ::close(fd);
            if (connected) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    static bool wait_for_exit(pid_t pid, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (::waitpid(pid, nullptr, WNOHANG) == pid) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    std::filesystem::path folder_;
    std::filesystem::path socket_;
    pid_t pid_ = -1;
    bool ready_ = false;
    std::vector<pid_t> pacers_;
};

}  // namespace lumenvale::platform::testing
