// How the console manager reaches the shells: it opens them through a `ShellOpener` (the
// console broker in the helper; a scripted one in tests) and drives each open shell through its
// `ShellControl`. What a shell produces comes back as `ShellEvent`s on the events channel that
// the opener was given.
//
// The opener and the controls are used from the helper's runtime threads, several at once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "host/src/common/async_channel.h"
#include "lumenvale-base/src/bytes.h"

namespace lumenvale::host {

struct ShellOutput {
    base::Bytes bytes;
};
struct ShellEnded {
    std::optional<std::int32_t> exit_code;  // none when the shell was ended, not by itself
};
struct ShellFailed {
    std::string text;
};
using ShellEvent = std::variant<ShellOutput, ShellEnded, ShellFailed>;

// Room in a shell's events channel.
inline constexpr std::size_t shell_events_capacity = 16;

// One open shell. None of the operations reports a failure: after the shell has gone they do
// nothing.
class ShellControl {
  public:
    virtual ~ShellControl() = default;
    // Types the bytes, without waiting: input that the shell cannot take yet is held for it up to
    // a bound, and input beyond that bound is dropped.
    virtual void input(base::Bytes bytes) = 0;
    virtual void resize(std::uint16_t columns, std::uint16_t rows) = 0;
    virtual void close() = 0;
};

class ShellOpener {
  public:
    virtual ~ShellOpener() = default;
    // Starts a shell whose events go to `events`; the started shell's control, or a failure
    // text. Dropping the wait abandons the open, and a shell that starts anyway is closed.
    virtual boost::asio::awaitable<std::expected<std::unique_ptr<ShellControl>, std::string>>
    open_shell(std::uint16_t columns, std::uint16_t rows, AsyncSender<ShellEvent> events) = 0;
    // The title every shell is shown with.
    virtual std::string shell_title() const = 0;
};

}  // namespace lumenvale::host
