// The send pipe server: the helper's end of "lumenvale-host-send", through which the
// Send-to-Phone client lists the phones that can take files and sends files to one of them.
//
// At most four clients are served at once (a fifth gets "Other files are being sent from this
// PC. Try again when they're done." as the answer to its first request). Each client's requests
// are handled one after another, each with one answer; a client has at most one file in
// progress, a `PhoneSend` of the send engine. While a file is in progress the next request must
// come within 120 seconds and each step must end within 120 seconds. A client that closes the
// pipe (or writes more) while its request waits abandons the request; whenever a connection
// ends, its unfinished file is given up and the phone told fileCancel.
//
// Every client runs as a task of the helper's runtime, on a strand of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "host/src/common/log_sink.h"
#include "host/src/files/sending.h"
#include "host/src/files/sending_records.h"
#include "platform/src/roots.h"

namespace lumenvale::host {

inline constexpr std::size_t send_clients_at_once = 4;

inline constexpr std::string_view other_files_sending_text =
    "Other files are being sent from this PC. Try again when they're done.";
inline constexpr std::string_view send_request_not_understood_text =
    "The request wasn't understood.";
inline constexpr std::string_view no_file_being_sent_text = "No file is being sent.";
inline constexpr std::string_view read_again_text = "The file needs to be read again to resume.";
inline constexpr std::string_view phone_not_connected_text = "That phone isn't connected any more.";

// What the send pipe needs of the session server: the phones whose current connection can take
// files, and the sender of one of them.
class PhoneDirectory {
  public:
    virtual ~PhoneDirectory() = default;
    virtual std::vector<Listed> list_phone_sessions() = 0;
    virtual std::expected<std::shared_ptr<DeviceSender>, std::string> find_phone_session(
        std::uint64_t session) = 0;
};

struct SendPipeLimits {
    // A file's next request, and each offer, data and finish step.
    std::chrono::milliseconds request{send_request_deadline};
    // From fileEnd to the phone's final answer.
    std::chrono::milliseconds result_wait{phone_result_wait};
};

// Serves the send pipe on `executor` for as long as it runs.
void start_send_pipe_server(const boost::asio::any_io_executor& executor,
                            const platform::PlatformRoots& roots,
                            std::shared_ptr<PhoneDirectory> phones, LogSink log,
                            SendPipeLimits limits = {});

// One admitted client's requests, until the connection ends.
boost::asio::awaitable<void> handle_send_client(boost::asio::local::stream_protocol::socket pipe,
                                                std::shared_ptr<PhoneDirectory> phones,
                                                SendPipeLimits limits);

// A client beyond the four: its first request is refused.
boost::asio::awaitable<void> refuse_send_client(boost::asio::local::stream_protocol::socket pipe,
                                                std::chrono::milliseconds limit);

}  // namespace lumenvale::host
