// The phone simulator's console actions: a phone that opens shells on the PC, types into them,
// prints what they write, resizes and closes them, as the app's console screen would.
//
//   --console-open ID COLSxROWS     opens shell ID (a new one; its output is counted from 0)
//   --console-type ID TEXT          types TEXT; "\n", "\r", "\t", "\\" and "\xHH" are escapes
//   --console-read ID TEXT          prints the shell's output until TEXT has appeared in it
//   --console-resize ID COLSxROWS   resizes the shell
//   --console-close ID              closes the shell and waits for its end
//   --console-wait-end ID           waits for the shell to end by itself
//   --console-list                  lists the shells this phone has open on the PC
//
// Lines written: "console ID opened", "console ID typed", "console ID| LINE" for each line of
// output (carriage returns dropped, other control bytes as "\xHH"), "console ID saw TEXT",
// "console ID resized", "console ID ended status S reason R" (either may be "-"),
// "consoles N" followed by "console ID TITLE" for each shell. The output of a shell must come
// without gaps: a piece whose offset is not the count received so far is a failure, as is a
// shell that ends (or is refused) before the TEXT a read waits for.
//
// One thread (the simulator's) runs the actions; the messages come from the simulator's reader.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/phone/phone_client.h"

namespace lumenvale::phone {

// The next message that the predicate accepts, skipping the others; none after the limit or
// once the connection has ended.
using NextMessage = std::function<std::optional<proto::WireMessage>(
    const std::function<bool(const proto::WireMessage&)>&, std::chrono::milliseconds)>;

class ConsoleActions {
  public:
    // `say` writes one line; `fail` writes the failure and ends the program.
    ConsoleActions(PhoneClient& client, NextMessage next,
                   std::function<void(const std::string&)> say,
                   std::function<void(const std::string&)> fail);

    // Whether `action` is one of the console actions.
    static bool is_console_action(std::string_view action);
    // Runs the console action at `args[at]`; answers how many arguments it used (the action's
    // name included).
    std::size_t run(const std::vector<std::string>& args, std::size_t at);

  private:
    struct Size {
        std::int64_t columns = 0;
        std::int64_t rows = 0;
    };
    Size parse_size(const std::string& text) const;
    // Prints the output of shell `id` until `wanted` has appeared in it (none), or until the
    // shell ends (its consoleEnded); without `wanted`, until the end.
    std::optional<proto::cases::ConsoleEnded> read_output(const std::string& id,
                                                          std::optional<std::string_view> wanted);
    proto::cases::ConsoleEnded wait_for_end(const std::string& id);
    // The next console message that `wanted` accepts; console messages it does not accept are
    // kept, in order, for a later action.
    std::optional<proto::WireMessage> take(
        const std::function<bool(const proto::WireMessage&)>& wanted,
        std::chrono::milliseconds limit);
    void print_lines(const std::string& id, std::string_view bytes, bool flush);
    void say_ended(const proto::cases::ConsoleEnded& ended);

    PhoneClient& client_;
    NextMessage next_;
    std::function<void(const std::string&)> say_;
    std::function<void(const std::string&)> fail_;
    // Per shell: the bytes of output received so far, and a line not yet printed.
    std::map<std::string, std::uint64_t> received_;
    std::map<std::string, std::string> partial_line_;
    // Per shell: what a read has gathered and not yet matched.
    std::map<std::string, std::string> seen_;
    // Console messages taken from the simulator while an action waited for another one.
    std::deque<proto::WireMessage> kept_;
};

// "\n", "\r", "\t", "\\" and "\xHH" turned into the bytes they name; other text as it is.
std::string unescape_console_text(std::string_view text);

}  // namespace lumenvale::phone
