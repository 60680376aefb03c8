// Files between phones and this PC, beside their references:
//
//   scripts/bench files
//
// FilesPipeRoundTrip is one request and its answer between the helper's link and a files agent
// (a discard, and a 64 KiB write); UnixSocketEcho is the same bytes echoed over a bare socket
// pair, the floor for any exchange. UploadIntoDownloads runs a 20 MB upload through the upload
// engine, the files pipe and the agent into a real Downloads folder (hashing, framing, the
// agent's writes, keeping with the zone mark); CopyWithCp copies the same file with cp(1).
// SendToPhone sends a 20 MB file the way lumenvale-send does, over the real send pipe to the
// helper's send pipe server and send engine, whose phone is the tests' phone double (it takes
// the chunks off the connection's channel and answers as a phone would).
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "host/src/files.h"
#include "host/src/windows_files.h"
#include "host/src/windows_files_agent.h"
#include "host/src/windows_send.h"
#include "host/tests/support/files_support.h"
#include "host/tests/support/phone_double.h"
#include "lumenvale-base/src/crypto.h"

using namespace lumenvale;
using namespace lumenvale::host;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t upload_bytes = 20 << 20;

// A temporary folder for one benchmark, removed afterwards.
struct Folder {
    Folder() {
        std::string pattern = (fs::temp_directory_path() / "lv-bench-files-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        path = pattern;
    }
    ~Folder() { fs::remove_all(path); }
    fs::path path;
};

// A link connected to an agent on a thread that answers with `store` over a socket pair.
struct LinkedAgent {
    explicit LinkedAgent(DownloadStore& store)
        : link(std::make_shared<FilesAgentLink>(platform::PlatformRoots::under("/nonexistent"), 1,
                                                FilesLinkTimes{})) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
        agent_end = platform::UniqueFd(fds[1]);
        link->install_agent(platform::UniqueFd(fds[0]), link->admit_agent());
        agent = std::thread([this, &store] { serve_host_requests(agent_end.get(), store, clock); });
    }
    ~LinkedAgent() {
        ::shutdown(agent_end.get(), SHUT_RDWR);
        agent.join();
    }
    std::shared_ptr<FilesAgentLink> link;
    platform::UniqueFd agent_end;
    base::ManualClock clock;
    std::thread agent;
};

class NullStore final : public DownloadStore {
  public:
    std::expected<std::unique_ptr<OpenDownload>, std::string> open(std::string_view,
                                                                   std::uint64_t) override {
        class Null final : public OpenDownload {
          public:
            std::expected<void, std::string> write(base::ByteView) override { return {}; }
            std::expected<std::string, std::string> keep() override { return "kept"; }
        };
        return std::make_unique<Null>();
    }
};

void FilesPipeRoundTrip(benchmark::State& state) {
    NullStore store;
    LinkedAgent agent(store);
    const auto size = static_cast<std::size_t>(state.range(0));
    const base::Bytes payload(size, 7);
    const std::uint8_t kind = size == 0 ? files_kind::discard : files_kind::write;
    // A write needs an open file to be answered with success.
    if (!agent.link->call(files_kind::open, 1, base::as_bytes(write_start_record("f", 1)),
                          std::chrono::seconds(5), std::nullopt))
        state.SkipWithError("open failed");
    for (auto _ : state) {
        auto answer = agent.link->call(kind, 1, payload, std::chrono::seconds(5), std::nullopt);
        if (!answer) state.SkipWithError("the exchange failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(FilesPipeRoundTrip)->Arg(0)->Arg(65536)->UseRealTime();

void UnixSocketEcho(benchmark::State& state) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    const auto size = static_cast<std::size_t>(state.range(0));
    // The same framing sizes as the pipe: a 9-byte request header, a 5-byte answer.
    const std::size_t out_bytes = 9 + size, back_bytes = 5;
    std::thread echo([&] {
        std::vector<char> buffer(out_bytes);
        for (;;) {
            if (::recv(fds[1], buffer.data(), out_bytes, MSG_WAITALL) !=
                static_cast<ssize_t>(out_bytes))
                return;
            if (::send(fds[1], buffer.data(), back_bytes, MSG_NOSIGNAL) !=
                static_cast<ssize_t>(back_bytes))
                return;
        }
    });
    std::vector<char> out(out_bytes, 7), back(back_bytes);
    for (auto _ : state) {
        ::send(fds[0], out.data(), out.size(), MSG_NOSIGNAL);
        ::recv(fds[0], back.data(), back.size(), MSG_WAITALL);
    }
    ::shutdown(fds[0], SHUT_RDWR);
    echo.join();
    ::close(fds[0]);
    ::close(fds[1]);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(UnixSocketEcho)->Arg(0)->Arg(65536)->UseRealTime();

void UploadIntoDownloads(benchmark::State& state) {
    Folder folder;
    const std::string content(upload_bytes, 'u');
    const auto digest = base::crypto::sha256(base::as_bytes(content));
    const base::Bytes digest_bytes(digest.begin(), digest.end());
    auto downloads = DownloadsFolder::create(folder.path, false, true);
    if (!downloads) std::abort();
    LinkedAgent agent(**downloads);
    auto store = std::make_shared<AgentDownloads>(agent.link);
    base::ManualClock clock;
    auto shelf = start_file_shelf(clock, std::chrono::hours(24));
    unsigned n = 0;
    for (auto _ : state) {
        FileWorker worker(store, DeviceKey{}, shelf);
        char id[33];
        std::snprintf(id, sizeof id, "%032x", ++n);
        worker.start_upload(id, "upload.bin", upload_bytes);
        for (std::size_t at = 0; at < upload_bytes; at += chunk_data_limit_bytes) {
            worker.receive_upload_chunk(build_file_chunk(
                *parse_hex_id(id), at,
                base::as_bytes(std::string_view(content).substr(at, chunk_data_limit_bytes))));
        }
        auto saved = worker.finish_upload(id, digest_bytes);
        if (saved.kind != UploadAnswer::Kind::saved) state.SkipWithError("not saved");
        state.PauseTiming();
        fs::remove(folder.path / saved.text);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * upload_bytes));
}
BENCHMARK(UploadIntoDownloads)->Unit(benchmark::kMillisecond)->UseRealTime();

void CopyWithCp(benchmark::State& state) {
    Folder folder;
    std::ofstream(folder.path / "source.bin", std::ios::binary) << std::string(upload_bytes, 'u');
    const std::string command = "cp '" + (folder.path / "source.bin").string() + "' '" +
                                (folder.path / "copy.bin").string() + "'";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) state.SkipWithError("cp failed");
        state.PauseTiming();
        fs::remove(folder.path / "copy.bin");
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * upload_bytes));
}
BENCHMARK(CopyWithCp)->Unit(benchmark::kMillisecond)->UseRealTime();

void SendToPhone(benchmark::State& state) {
    testing::SendServer server;
    auto sender = new_device_sender("Bench phone");
    testing::PhoneDouble phone(sender, 5, true);
    server.phones->add(5, sender->name, sender);
    const fs::path source = server.sandbox.path() / "send.bin";
    std::ofstream(source, std::ios::binary) << std::string(upload_bytes, 's');
    SendEnvironment env = send_environment(server.sandbox.roots);
    env.archive_folder = server.sandbox.path() / "archives";
    const std::vector<std::string> paths{source.string()};
    for (auto _ : state) {
        SendProgress progress;
        const auto results = transfer_files(env, 5, paths, progress);
        if (results.size() != 1 || !results[0].sent) state.SkipWithError("not sent");
    }
    if (phone.files().at("send.bin").size() != upload_bytes) state.SkipWithError("phone short");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * upload_bytes));
}
// The phone double keeps every file it took in memory.
BENCHMARK(SendToPhone)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);

}  // namespace
