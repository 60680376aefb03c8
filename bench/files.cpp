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
//
// UploadThroughSession and SendThroughSession run a file of the argument's size in MB (200)
// through a real phone session (TCP, handshake, sealed records, the session's file worker or its
// writer) between a phone client and a session server in this process, into a real Downloads
// folder through the files agent, and from the send pipe to the phone. The send pipe is served on
// the session server's first loop, a single thread, as the helper serves its pipes: with two
// loops (loops:2) the phone's session runs on the other one, as in a helper with more than one
// processor; with one (loops:1) pipe and session share it, as on a single processor. Each
// iteration also times, in the same run, the same bytes as a raw record stream
// through the same session (records the session opens and drops, then a ping) and cp(1) of the
// same file, so the rounds go A B A B. The counters give the speeds and the ratios: of_stream is
// the feature's speed as a share of the raw record stream's, of_cp the same beside cp. The
// *_cpu_ms_per_MB counters say where the processor time of the feature's runs goes (main: the
// benchmark's thread, which is the phone in an upload and lumenvale-send in a send; reader: the
// phone's reading thread; others: the session server, its file workers and the files agent), and
// busiest_other_ms_per_MB the share of the busiest of those other threads, named in the label: a
// pipeline runs no faster than its busiest thread.
//
//   scripts/bench files -- --benchmark_filter=ThroughSession
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "bench/thread_times.h"
#include "host/src/files/files.h"
#include "host/src/files/files_agent.h"
#include "host/src/files/files_link.h"
#include "host/src/files/send_client.h"
#include "host/src/session/session_files.h"
#include "host/tests/support/files_support.h"
#include "host/tests/support/phone_double.h"
#include "host/tests/support/sandbox.h"
#include "lumenvale-base/src/crypto.h"
#include "lumenvale-base/src/random.h"
#include "tools/phone/phone_files.h"
#include "tools/phone/quiet_services.h"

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

using BenchClock = std::chrono::steady_clock;

double seconds_of(BenchClock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// A phone connected to a quiet session server, with a reader thread that hands every record to
// the phone's file handling and counts pongs.
struct SessionPhone {
    explicit SessionPhone(std::optional<fs::path> inbox, int loops = 2)
        : identity(phone::new_phone_identity("Bench phone")),
          quiet(identity, loops),
          inbox_folder(std::move(inbox)) {}

    // Connects once the server is set up.
    void connect() {
        auto connected = phone::PhoneClient::connect("127.0.0.1", quiet.port);
        if (!connected || !connected->handshake(identity, proto::HandshakeMode::Plain))
            std::abort();
        client.emplace(std::move(*connected));
        while (client->receive_message(std::chrono::milliseconds(200))) {
        }  // the greeting
        files.emplace(*client, inbox_folder);
        reader = std::thread([this] {
            reader_thread = ::gettid();
            while (auto record = client->receive_in_place(std::chrono::hours(1))) {
                if (files->take(*record)) continue;
                auto message = proto::decode_message(record->content);
                if (message && message->holds<proto::cases::Pong>()) {
                    std::lock_guard lock(mutex);
                    ++pongs;
                    pong.notify_all();
                }
            }
            files->connection_ended();
        });
    }
    ~SessionPhone() {
        if (client) ::shutdown(client->handle(), SHUT_RDWR);
        if (reader.joinable()) reader.join();
    }

    // The same bytes as records of an inner kind the session drops, then a ping and its pong.
    BenchClock::duration record_stream(const std::string& bytes) {
        const auto started = BenchClock::now();
        for (std::size_t at = 0; at < bytes.size(); at += chunk_data_limit_bytes) {
            const auto piece = std::string_view(bytes).substr(at, chunk_data_limit_bytes);
            client->send_record(3, phone::file_chunk({}, at, base::as_bytes(piece)));
        }
        std::unique_lock lock(mutex);
        const int wanted = pongs + 1;
        client->send_message(proto::cases::Ping{static_cast<std::uint64_t>(wanted)});
        pong.wait(lock, [&] { return pongs >= wanted; });
        return BenchClock::now() - started;
    }

    proto::Identity identity;
    phone::QuietServer quiet;
    std::optional<fs::path> inbox_folder;
    std::optional<phone::PhoneClient> client;
    std::optional<phone::PhoneFiles> files;
    std::thread reader;
    std::atomic<pid_t> reader_thread{0};
    std::mutex mutex;
    std::condition_variable pong;
    int pongs = 0;
};

BenchClock::duration copy_with_cp(const fs::path& from, const fs::path& to) {
    const std::string command = "cp '" + from.string() + "' '" + to.string() + "'";
    const auto started = BenchClock::now();
    if (std::system(command.c_str()) != 0) std::abort();
    const auto took = BenchClock::now() - started;
    fs::remove(to);
    return took;
}

void report(benchmark::State& state, std::size_t size, BenchClock::duration feature,
            BenchClock::duration stream, BenchClock::duration cp) {
    const double bytes = static_cast<double>(state.iterations()) * static_cast<double>(size);
    state.counters["MB_per_s"] = bytes / seconds_of(feature) / 1e6;
    state.counters["stream_MB_per_s"] = bytes / seconds_of(stream) / 1e6;
    state.counters["cp_MB_per_s"] = bytes / seconds_of(cp) / 1e6;
    state.counters["of_stream"] = seconds_of(stream) / seconds_of(feature);
    state.counters["of_cp"] = seconds_of(cp) / seconds_of(feature);
}

// Processor time of the whole process so far (threads that ended included), in nanoseconds.
std::uint64_t process_time() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto ns = [](const timeval& t) {
        return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000u +
               static_cast<std::uint64_t>(t.tv_usec) * 1'000u;
    };
    return ns(usage.ru_utime) + ns(usage.ru_stime);
}

// Where the processor time of the timed runs goes: the benchmark's own thread (the phone that
// uploads, or lumenvale-send's side of a send), the phone's reader thread, and every other
// thread (the session server's loops, its file workers, the files agent and its flushes), with
// the busiest single one of those, which bounds a pipeline as much as the total does.
class ProcessorSplit {
  public:
    explicit ProcessorSplit(const std::atomic<pid_t>& reader) : reader_(reader) {}

    template <class Run>
    auto measure(Run run) {
        const auto before = bench::thread_times();
        const auto process_before = process_time();
        auto result = run();
        const auto after = bench::thread_times();
        process_ += process_time() - process_before;
        for (const auto& [id, thread] : after) {
            const auto earlier = before.find(id);
            auto& total = threads_[id];
            total.name = thread.name;
            total.on_cpu_ns +=
                thread.on_cpu_ns - (earlier == before.end() ? 0 : earlier->second.on_cpu_ns);
        }
        return result;
    }

    void report(benchmark::State& state, std::size_t size) const {
        const double megabytes =
            static_cast<double>(state.iterations()) * static_cast<double>(size) / 1e6;
        std::uint64_t main = 0, reader = 0, busiest = 0;
        for (const auto& [id, thread] : threads_) {
            if (id == main_) {
                main = thread.on_cpu_ns;
            } else if (id == reader_.load()) {
                reader = thread.on_cpu_ns;
            } else if (thread.on_cpu_ns > busiest) {
                busiest = thread.on_cpu_ns;
                state.SetLabel("busiest other: " + thread.name);
            }
        }
        const std::uint64_t others = process_ > main + reader ? process_ - main - reader : 0;
        const auto ms_per_mb = [&](std::uint64_t ns) {
            return static_cast<double>(ns) / 1e6 / megabytes;
        };
        state.counters["main_cpu_ms_per_MB"] = ms_per_mb(main);
        state.counters["reader_cpu_ms_per_MB"] = ms_per_mb(reader);
        state.counters["others_cpu_ms_per_MB"] = ms_per_mb(others);
        state.counters["busiest_other_ms_per_MB"] = ms_per_mb(busiest);
    }

  private:
    const std::atomic<pid_t>& reader_;
    const pid_t main_ = ::gettid();
    std::uint64_t process_ = 0;
    std::map<pid_t, bench::ThreadTime> threads_;  // processor time within the runs
};

std::size_t session_bytes(const benchmark::State& state) {
    return static_cast<std::size_t>(state.range(0)) * 1'000'000;
}

std::string random_content(std::size_t size) {
    std::string content(size, '\0');
    base::system_random().fill(
        base::MutableByteView(reinterpret_cast<std::uint8_t*>(content.data()), content.size()));
    return content;
}

void UploadThroughSession(benchmark::State& state) {
    Folder folder;
    const fs::path source = folder.path / "upload.bin";
    std::ofstream(source, std::ios::binary) << random_content(session_bytes(state));
    const std::string content = testing::read_file(source);
    fs::create_directories(folder.path / "Downloads");
    auto downloads = DownloadsFolder::create(folder.path / "Downloads", false, true);
    if (!downloads) std::abort();
    LinkedAgent agent(**downloads);
    SessionPhone phone(std::nullopt);
    enable_files_to_phone(*phone.quiet.server, std::make_shared<AgentDownloads>(agent.link));
    phone.connect();

    BenchClock::duration upload{}, stream{}, cp{};
    ProcessorSplit split(phone.reader_thread);
    for (auto _ : state) {
        auto started = BenchClock::now();
        const auto outcome = split.measure(
            [&] { return phone.files->upload(phone::new_file_id(), "upload.bin", source, {}); });
        upload += BenchClock::now() - started;
        if (outcome.end != phone::UploadOutcome::End::saved) state.SkipWithError("not saved");
        fs::remove(folder.path / "Downloads" / outcome.text);
        stream += phone.record_stream(content);
        cp += copy_with_cp(source, folder.path / "copy.bin");
    }
    report(state, content.size(), upload, stream, cp);
    split.report(state, content.size());
}
BENCHMARK(UploadThroughSession)
    ->Arg(200)
    ->Iterations(4)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void SendThroughSession(benchmark::State& state) {
    Folder folder;
    const fs::path source = folder.path / "send.bin";
    std::ofstream(source, std::ios::binary) << random_content(session_bytes(state));
    const std::string content = testing::read_file(source);
    fs::create_directories(folder.path / "phone");
    SessionPhone phone(folder.path / "phone", static_cast<int>(state.range(1)));
    enable_files_to_phone(*phone.quiet.server, std::make_shared<NullStore>());
    testing::SendServer server(phone_directory(phone.quiet.server),
                               phone.quiet.loops().first().get_executor());
    phone.connect();
    phone.client->send_message(proto::cases::PhoneFeatures{{"files.receive", "files.resume"}});
    ServerFiles& table = *phone.quiet.server->files;
    for (int i = 0; table.list_phone_sessions().empty(); ++i) {
        if (i == 10000) std::abort();  // the phone never became a connection for sends
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const std::uint64_t session = table.list_phone_sessions()[0].session;
    SendEnvironment env = send_environment(server.sandbox.roots);
    env.archive_folder = server.sandbox.path() / "archives";
    const std::vector<std::string> paths{source.string()};

    BenchClock::duration send{}, stream{}, cp{};
    std::size_t received = 0;
    ProcessorSplit split(phone.reader_thread);
    for (auto _ : state) {
        SendProgress progress;
        // The time is the send's own, as lumenvale-send sees it; the processor time also takes in
        // the phone's writing of what it received.
        const auto results = split.measure([&] {
            auto started = BenchClock::now();
            auto sent = transfer_files(env, session, paths, progress);
            send += BenchClock::now() - started;
            if (!phone.files->wait_received(++received, std::chrono::seconds(10)))
                state.SkipWithError("the phone has no file");
            return sent;
        });
        if (results.size() != 1 || !results[0].sent) state.SkipWithError("not sent");
        fs::remove(phone.files->received().back().path);
        stream += phone.record_stream(content);
        cp += copy_with_cp(source, folder.path / "copy.bin");
    }
    report(state, content.size(), send, stream, cp);
    split.report(state, content.size());
}
BENCHMARK(SendThroughSession)
    ->ArgNames({"MB", "loops"})
    ->Args({200, 2})
    ->Args({200, 1})
    ->Iterations(4)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
