// The viewer window's side in the tray process after its page connected: the page protocol
// (JSON text commands from the page, JSON and binary video to it) and one session at a time
// with another computer, over the remote desktop link. Through it the user views (and, once
// allowed, controls) another computer, offers one of this PC's displays to another computer,
// or forgets the key pinned for an address.
//
// The other computer's identity is pinned per address in "computers.json" once a confirmed
// session was granted view or control; a later answer with another key ends the session.
// Names that reach the page (DNS-SD answers, the other computer's name) are passed as JSON text
// values; the page puts them in as text.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "host/src/desktop/desktop_access.h"
#include "host/src/desktop/desktop_client.h"
#include "lumenvale-proto/src/handshake.h"
#include "lumenvale-proto/src/message_records.h"

namespace lumenvale::host {

inline constexpr std::string_view computers_file_name = "computers.json";
inline constexpr std::string_view connection_timed_out_text = "Connection timed out";
inline constexpr std::string_view other_offerer_text =
    "The computer answering differs from the one offering its screen.";
inline constexpr std::string_view identity_changed_text =
    "The host identity changed. Verify the computer before pairing again.";
inline constexpr std::string_view connection_interrupted_text = "Connection interrupted.";
inline constexpr std::string_view host_silent_text = "The host stopped responding.";

// The address the user typed, trimmed and normalised: an IPv6 address in brackets with port
// 47021, a text that ends in a colon and a port kept as it is, anything else with ":47021"
// added. None when it is empty, longer than 255 bytes, or holds white space or a control
// character.
std::optional<std::string> normalise_viewer_address(std::string_view text);

// The known computers: normalised address -> pinned host key, kept in "computers.json".
class KnownComputers {
  public:
    explicit KnownComputers(std::optional<std::filesystem::path> folder,
                            std::map<std::string, std::string> keys = {})
        : folder_(std::move(folder)), keys_(std::move(keys)) {}

    std::vector<std::string> addresses();
    std::optional<std::string> pinned(const std::string& address);
    // Sets or removes the key and rewrites the file through "computers.tmp"; the file error.
    std::optional<std::string> pin(const std::string& address, const std::string& key);
    std::optional<std::string> forget(const std::string& address);

  private:
    std::optional<std::string> save_locked();
    std::optional<std::filesystem::path> folder_;
    std::mutex mutex_;
    std::map<std::string, std::string> keys_;
};

// Reads "computers.json" from `folder` (a missing file: none known); the error's text.
std::expected<std::map<std::string, std::string>, std::string> read_known_computers(
    const std::filesystem::path& folder);

// A screen offer to redeem (the "Accept Screen" case).
struct ViewerRequest {
    std::string address;
    std::string host_key;
    std::string token;
};

// What a page connection gives: a text message, a binary one, or its end.
struct PageText {
    std::string text;
};
struct PageBinary {};
struct PageEnd {};
using PageItem = std::variant<PageText, PageBinary, PageEnd>;

// The arguments are references: callers keep them in named variables across the wait (this
// compiler's coroutines mishandle temporaries inside a co_await expression).
class PageChannel {
  public:
    virtual ~PageChannel() = default;
    virtual boost::asio::awaitable<PageItem> read() = 0;
    virtual boost::asio::awaitable<std::expected<void, std::string>> send_text(
        const std::string& text) = 0;
    virtual boost::asio::awaitable<std::expected<void, std::string>> send_binary(
        const base::Bytes& bytes) = 0;
};

// What one window's sessions work with.
struct ViewerContext {
    std::optional<proto::Identity> identity;  // this computer's desktop identity
    std::shared_ptr<DesktopAccess> access;
    std::shared_ptr<KnownComputers> computers;
    std::function<std::vector<proto::DisplayInfo>()> local_displays;
    // The names offered in the page's list besides the known computers (hosts file, DNS-SD);
    // run on a thread of its own, waited for at most `names_wait`.
    std::function<std::vector<std::string>()> other_names;
    std::chrono::milliseconds names_wait{3000};
    HostResolver resolve = system_host_resolver();
    // Asks the user whether to forget the address; true for "Forget".
    std::function<bool(const std::string& address)> confirm_forget;
    std::chrono::milliseconds connect_limit{10'000};
    std::chrono::milliseconds tick{2000};
    std::chrono::milliseconds silence{10'000};
};

// Runs until the page's connection ends; the error's text when it ended with one.
boost::asio::awaitable<std::expected<void, std::string>> run_viewer_session(
    PageChannel& page, const ViewerContext& context, std::optional<ViewerRequest> request);

}  // namespace lumenvale::host
