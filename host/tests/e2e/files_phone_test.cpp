// Files both ways end to end with every process real: the helper (its listening socket handed
// over as the service hands it), `lumenvale-host tray` as the signed-in user (the unprivileged
// account) whose files agent saves into that user's Downloads, the phone simulator as the phone
// and `lumenvale-send --quiet` run by the signed-in user. An upload cut in the middle lands whole
// after the phone comes back; a file and a folder go to the phone, the folder as an archive that
// `unzip` unpacks into the same tree, and a send whose connection drops goes on when the phone
// returns; forgetting the phone fails its send; other accounts cannot use the pipes.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <thread>

#include "host/src/common/text.h"
#include "host/src/files/files_store.h"
#include "host/src/files/sending.h"
#include "host/tests/support/helper_tray.h"
#include "host/tests/support/recorders.h"
#include "host/tests/support/sandbox.h"
#include "host/tests/support/zip_check.h"
#include "lumenvale-base/src/crypto.h"
#include "lumenvale-base/src/random.h"
#include "platform/src/downloads.h"
#include "platform/src/local_pipe.h"
#include "tools/phone/phone_client.h"

extern "C" char** environ;

namespace lumenvale::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;
using testing::write_file;
namespace cases = proto::cases;

constexpr std::string_view phone_name = "Files phone";

// A program running in the background with its standard output in a file, as this account or
// as `uid`; killed when dropped.
class BackgroundProgram {
  public:
    BackgroundProgram(const fs::path& program, std::vector<std::string> args,
                      const std::vector<std::string>& extra_environment, fs::path output,
                      std::optional<uid_t> uid = std::nullopt)
        : output_(std::move(output)) {
        std::vector<std::string> environment;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string text(*entry);
            if (!text.starts_with("LV_ROOT=")) environment.push_back(text);
        }
        environment.insert(environment.end(), extra_environment.begin(), extra_environment.end());
        args.insert(args.begin(), program.string());
        std::vector<char*> argv, envp;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        for (auto& entry : environment) envp.push_back(entry.data());
        envp.push_back(nullptr);
        const int out = ::open(output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out, STDOUT_FILENO);
            ::dup2(out, STDERR_FILENO);
            const int null = ::open("/dev/null", O_RDONLY);
            ::dup2(null, STDIN_FILENO);
            if (uid && !testing::become(*uid)) ::_exit(126);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(out);
    }
    ~BackgroundProgram() {
        if (!exit_code_ && pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    BackgroundProgram(const BackgroundProgram&) = delete;
    BackgroundProgram& operator=(const BackgroundProgram&) = delete;

    std::string output() const { return read_file(output_); }
    // Whether the output holds `text` within `limit`.
    bool says(std::string_view text, std::chrono::milliseconds limit = 30s) const {
        return testing::eventually([&] { return output().find(text) != std::string::npos; }, limit);
    }
    // Its exit code; none when it has not ended within `limit`.
    std::optional<int> wait(std::chrono::milliseconds limit = 60s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!exit_code_) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(20ms);
        }
        return exit_code_;
    }

  private:
    fs::path output_;
    pid_t pid_ = -1;
    std::optional<int> exit_code_;
};

std::string random_bytes(std::size_t size) {
    std::string bytes(size, '\0');
    base::system_random().fill(
        base::MutableByteView(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()));
    return bytes;
}

std::string sha256_hex(const std::string& bytes) {
    return lower_hex(base::crypto::sha256(base::as_bytes(bytes)));
}

class FilesPhone : public testing::HelperAndTrayTest {
  protected:
    void SetUp() override {
        // The signed-in user's profile (where its Downloads folder is made) and temporary
        // folder are that user's own.
        const fs::path profile = sandbox.roots.user_profile("nobody");
        fs::create_directories(profile);
        fs::create_directories(user_temp());
        for (const fs::path& folder : {profile, user_temp()}) {
            ASSERT_EQ(::chown(folder.c_str(), testing::other_uid, testing::other_uid), 0);
        }
        ASSERT_NO_FATAL_FAILURE(start_helper_and_tray(testing::other_uid, {}));
        ASSERT_TRUE(testing::wait_for_socket(sandbox.roots.pipe_path(platform::send_pipe_name)))
            << log();

        // The phone's key, kept where every run of the simulator finds it, and the phone paired
        // once by the person at the PC.
        const auto secret = base::system_random().secret32();
        write_file(key_file(), lower_hex(secret.view()));
        const proto::Identity identity =
            proto::identity_from_secret(secret, std::string(phone_name));
        auto client = phone::PhoneClient::connect("127.0.0.1", port);
        ASSERT_TRUE(client) << client.error();
        ASSERT_TRUE(client->handshake(identity, proto::HandshakeMode::Plain));
        // The phone confirms the code first: `pair` answers once the pairing is complete.
        client->send_message(cases::PairingConfirmed{});
        const auto paired = verb({"pair", client->code()});
        ASSERT_EQ(paired.code, 0) << paired.err << log();
        bool welcomed = false;
        for (int i = 0; i < 100 && !welcomed; ++i) {
            auto message = client->receive_message(200ms);
            welcomed = message && message->holds<cases::Welcome>();
        }
        ASSERT_TRUE(welcomed) << log();
        client->send_message(cases::Goodbye{});
    }

    fs::path key_file() const { return sandbox.path() / "phone.key"; }
    fs::path user_temp() const { return sandbox.path() / "nobody-tmp"; }
    fs::path downloads() const { return sandbox.roots.downloads_folder("nobody"); }
    fs::path phone_folder() const { return sandbox.path() / "phone"; }

    // The phone simulator with the phone's key, its files kept in the phone's folder.
    std::vector<std::string> phone_args(std::vector<std::string> actions) const {
        std::vector<std::string> args{
            "--port", std::to_string(port), "--name",  std::string(phone_name),
            "--key",  key_file().string(),  "--files", phone_folder().string()};
        args.insert(args.end(), actions.begin(), actions.end());
        return args;
    }
    testing::RunResult run_phone(std::vector<std::string> actions) {
        fs::create_directories(phone_folder());
        return testing::run_program(LV_PHONE_SIMULATOR, phone_args(std::move(actions)), {}, 60s);
    }
    std::unique_ptr<BackgroundProgram> start_phone(std::vector<std::string> actions,
                                                   const std::string& name) {
        fs::create_directories(phone_folder());
        return std::make_unique<BackgroundProgram>(
            LV_PHONE_SIMULATOR, phone_args(std::move(actions)), std::vector<std::string>{},
            sandbox.path() / (name + ".out"));
    }
    // `lumenvale-send --quiet` run by the signed-in user.
    std::unique_ptr<BackgroundProgram> start_send(std::vector<std::string> paths) {
        std::vector<std::string> args{"--quiet"};
        args.insert(args.end(), paths.begin(), paths.end());
        return std::make_unique<BackgroundProgram>(
            testing::built_host_program().parent_path() / "lumenvale-send", args,
            std::vector<std::string>{sandbox.environment(), "TMPDIR=" + user_temp().string()},
            sandbox.path() / "send.out", testing::other_uid);
    }
    // Files the signed-in user can read, to send.
    fs::path to_send() const { return sandbox.path() / "to send"; }
};

TEST_F(FilesPhone, AnUploadCutInTheMiddleLandsWholeInDownloads) {
    const std::string content = random_bytes(20 * 1024 * 1024);
    const fs::path file = sandbox.path() / "holiday video.mov";
    write_file(file, content);
    const std::string id = "0123abcd-4567-89ef-0123-456789abcdef";
    const std::string half = std::to_string(10 * 1024 * 1024);

    // The agent may still be connecting: the first upload is tried until the agent takes it.
    testing::RunResult cut;
    for (int attempt = 0; attempt < 10; ++attempt) {
        cut = run_phone(
            {"--upload-id", id, "--upload-stop-at", half, "--upload", file.string(), "--drop"});
        if (cut.out.find("stopped at") != std::string::npos) break;
        std::this_thread::sleep_for(500ms);
    }
    ASSERT_NE(cut.out.find("stopped at " + half + " from 0\ndropped"), std::string::npos)
        << cut.out << log();

    // A new connection offers the same file again and goes on from where the PC stands.
    const auto resumed = run_phone({"--upload-id", id, "--upload", file.string()});
    ASSERT_EQ(resumed.code, 0) << resumed.out << log();
    std::uint64_t from = 0;
    ASSERT_EQ(std::sscanf(resumed.out.c_str() + resumed.out.find("saved"),
                          "saved holiday video.mov from %lu", &from),
              1)
        << resumed.out;
    EXPECT_GT(from, 0u);
    EXPECT_LE(from, 10u * 1024 * 1024);

    const fs::path saved = downloads() / "holiday video.mov";
    EXPECT_EQ(sha256_hex(read_file(saved)), sha256_hex(content));
    struct stat info {};
    ASSERT_EQ(::stat(saved.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, testing::other_uid);
    char mark[256] = {};
    const ssize_t length = ::getxattr(
        saved.c_str(), std::string(platform::zone_mark_attribute).c_str(), mark, sizeof mark);
    ASSERT_GT(length, 0);
    EXPECT_EQ(std::string(mark, static_cast<std::size_t>(length)), internet_zone_mark);
    // Nothing else is left in Downloads: no temporary file of the interrupted upload.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(downloads()))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"holiday video.mov"});
}

TEST_F(FilesPhone, AFileAndAFolderGoToThePhoneAndADroppedConnectionResumes) {
    fs::create_directories(to_send() / "Holiday" / "day 1");
    fs::create_directories(to_send() / "Holiday" / "empty");
    const std::string big = random_bytes(6 * 1024 * 1024);
    write_file(to_send() / "notes.bin", big);
    write_file(to_send() / "Holiday" / "a.txt", "first");
    write_file(to_send() / "Holiday" / "day 1" / "b.jpg", random_bytes(70000));

    // The phone takes files and drops its connection in the middle of the first.
    auto first = start_phone({"--take-files", "--cut-after", "2000000"}, "phone1");
    ASSERT_TRUE(first->says("taking files")) << first->output();
    // The phone's session is its device's connection once the helper handled its features.
    std::this_thread::sleep_for(300ms);
    auto send = start_send({(to_send() / "notes.bin").string(), (to_send() / "Holiday").string()});
    ASSERT_TRUE(first->says("cut")) << first->output() << send->output() << log();
    EXPECT_EQ(first->wait(), 0);

    // It comes back and the send goes on where the phone stands.
    auto second = run_phone({"--take-files", "--wait-files", "2"});
    ASSERT_EQ(second.code, 0) << second.out << send->output() << log();
    EXPECT_EQ(send->wait(), 0) << send->output();
    EXPECT_EQ(send->output(), "saved as notes.bin\nsaved as Holiday.zip\n");

    std::uint64_t from = 0;
    ASSERT_EQ(std::sscanf(second.out.c_str() + second.out.find("received notes.bin"),
                          "received notes.bin 6291456 from %lu", &from),
              1)
        << second.out;
    EXPECT_GE(from, 2000000u);
    EXPECT_EQ(read_file(phone_folder() / "notes.bin"), big);

    const auto unzipped = testing::run_program(
        testing::find_program("unzip"), {"-q", (phone_folder() / "Holiday.zip").string(), "-d",
                                         (sandbox.path() / "unzipped").string()});
    ASSERT_EQ(unzipped.code, 0) << unzipped.out << unzipped.err;
    EXPECT_EQ(testing::tree_of(sandbox.path() / "unzipped" / "Holiday"),
              testing::tree_of(to_send() / "Holiday"));
}

TEST_F(FilesPhone, ForgettingThePhoneFailsItsSend) {
    fs::create_directories(to_send());
    write_file(to_send() / "big.bin", random_bytes(4 * 1024 * 1024));
    auto phone = start_phone({"--take-files", "--cut-after", "500000"}, "phone");
    ASSERT_TRUE(phone->says("taking files")) << phone->output();
    std::this_thread::sleep_for(300ms);
    auto send = start_send({(to_send() / "big.bin").string()});
    ASSERT_TRUE(phone->says("cut")) << phone->output() << send->output() << log();

    // The send waits for the phone to come back; forgetting the phone ends it.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(send->wait(0ms));
    const auto forgot = verb({"forget", std::string(phone_name)});
    ASSERT_EQ(forgot.code, 0) << forgot.out << forgot.err;
    EXPECT_EQ(send->wait(), 1);
    EXPECT_EQ(send->output(), "failed: " + std::string(device_forgotten_send_text) + "\n");
}

TEST_F(FilesPhone, AnotherAccountCannotUseTheFilesOrSendPipes) {
    // Accounts other than the signed-in one: the administrator running the test and others.
    for (const uid_t uid : {::getuid(), static_cast<uid_t>(1), static_cast<uid_t>(2)}) {
        for (const std::string_view name : {platform::files_pipe_name, platform::send_pipe_name}) {
            const fs::path pipe = sandbox.roots.pipe_path(name);
            const int result = testing::run_as(uid, [&] {
                const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_un address{};
                address.sun_family = AF_UNIX;
                std::strncpy(address.sun_path, pipe.c_str(), sizeof address.sun_path - 1);
                if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
                    return 2;
                // A request the send pipe would answer: list the phones.
                ::send(fd, "\x05\x00\x00\x00\x0b\x00\x00\x00\x00", 9, MSG_NOSIGNAL);
                timeval timeout{5, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
                char byte;
                const ssize_t got = ::recv(fd, &byte, 1, 0);
                // Closed without a byte (a reset when what it sent was never read).
                return got == 0 || (got < 0 && errno == ECONNRESET) ? 0 : 3;
            });
            EXPECT_EQ(result, 0) << name << " as " << uid;
        }
    }
    // The tray's agent is still the helper's: an upload is saved.
    fs::create_directories(phone_folder());
    write_file(sandbox.path() / "small.txt", "small");
    testing::RunResult upload;
    for (int attempt = 0; attempt < 10; ++attempt) {
        upload = run_phone({"--upload", (sandbox.path() / "small.txt").string()});
        if (upload.out.find("saved small.txt") != std::string::npos) break;
        std::this_thread::sleep_for(500ms);
    }
    EXPECT_NE(upload.out.find("saved small.txt from 0"), std::string::npos) << upload.out;
    EXPECT_EQ(read_file(downloads() / "small.txt"), "small");
}

}  // namespace
}  // namespace lumenvale::host
