#include "tools/phone/phone_sim_files.h"

#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>

namespace lumenvale::phone {

namespace {

struct NextUpload {
    std::optional<std::string> id;
    std::optional<std::uint64_t> stop_at;
};

// Ends the program at once without a goodbye: the PC sees the connection drop.
[[noreturn]] void drop_connection(PhoneClient& client, void (*say)(const std::string&),
                                  const std::string& line) {
    ::shutdown(client.handle(), SHUT_RDWR);
    say(line);
    std::cout.flush();
    std::_Exit(0);
}

}  // namespace

std::optional<std::size_t> run_file_action(const std::vector<std::string>& args, std::size_t at,
                                           PhoneClient& client, PhoneFiles& files,
                                           void (*say)(const std::string&),
                                           void (*fail)(const std::string&)) {
    static NextUpload next;
    static std::size_t reported = 0;
    const std::string& action = args[at];
    const auto value = [&]() -> std::string {
        if (at + 1 >= args.size()) fail(action + " needs a value");
        return args[at + 1];
    };
    if (action == "--upload-id") {
        next.id = value();
        return 2;
    }
    if (action == "--upload-stop-at") {
        next.stop_at = std::stoull(value());
        return 2;
    }
    if (action == "--upload") {
        const std::filesystem::path path = value();
        UploadOptions options;
        options.stop_at = next.stop_at;
        const std::string id = next.id.value_or(new_file_id());
        next = {};
        const UploadOutcome outcome = files.upload(id, path.filename().string(), path, options);
        const std::string from = " from " + std::to_string(outcome.from);
        switch (outcome.end) {
            case UploadOutcome::End::saved:
                say("saved " + outcome.text + from);
                break;
            case UploadOutcome::End::stopped:
                say("stopped at " + std::to_string(outcome.from + outcome.sent) + from);
                break;
            case UploadOutcome::End::failed:
            case UploadOutcome::End::lost:
                say("upload failed: " + outcome.text);
                break;
        }
        return 2;
    }
    if (action == "--take-files") {
        client.send_message(proto::cases::PhoneFeatures{{"files.receive", "files.resume"}});
        say("taking files");
        return 1;
    }
    if (action == "--wait-files") {
        const auto count = static_cast<std::size_t>(std::stoul(value()));
        if (!files.wait_received(count, std::chrono::minutes(2))) {
            std::string why;
            for (const auto& failure : files.failures()) why += "; " + failure;
            fail("only " + std::to_string(files.received().size()) + " files came" + why);
        }
        const auto received = files.received();
        for (; reported < received.size(); ++reported) {
            const ReceivedFile& file = received[reported];
            say("received " + file.name + " " + std::to_string(file.size) + " from " +
                std::to_string(file.resumed_from));
        }
        return 2;
    }
    if (action == "--cut-after") {
        const std::uint64_t bytes = std::stoull(value());
        std::mutex mutex;
        std::condition_variable cut;
        bool done = false;
        files.cut_after(bytes, [&] {
            std::lock_guard lock(mutex);
            done = true;
            cut.notify_all();
        });
        std::unique_lock lock(mutex);
        if (!cut.wait_for(lock, std::chrono::minutes(2), [&] { return done; })) {
            fail("fewer than " + std::to_string(bytes) + " bytes of files came");
        }
        drop_connection(client, say, "cut");
    }
    if (action == "--drop") drop_connection(client, say, "dropped");
    return std::nullopt;
}

}  // namespace lumenvale::phone
