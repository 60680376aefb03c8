// A phone that takes files from the send engine, for tests that do not need a whole phone
// session: it drains one connection's channel on a thread of its own and answers as a phone
// would (fileOffset for an offer, fileResult for fileEnd), recording what it received.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/src/files/sending.h"
#include "host/src/files/sending_server.h"

namespace lumenvale::host::testing {

class PhoneDouble {
  public:
    // Attaches a connection of `session` to `sender` and starts answering on it.
    // Offers are answered with `offer_position` from the start (a later change may come after
    // the first offer on a connection that already has a send waiting).
    PhoneDouble(std::shared_ptr<DeviceSender> sender, std::uint64_t session, bool resume,
                std::uint64_t offer_position = 0);
    ~PhoneDouble();
    PhoneDouble(const PhoneDouble&) = delete;
    PhoneDouble& operator=(const PhoneDouble&) = delete;

    // The position answered to offers (default 0).
    void answer_offers_with(std::uint64_t position);
    // Stops answering fileEnd (the phone stays silent).
    void stay_silent();
    // Stops answering offers.
    void ignore_offers();
    // Files whose names start with `prefix` are refused with `error`.
    void refuse_names(std::string prefix, std::string error);
    // The files received whole, by name: their bytes.
    std::map<std::string, std::string> files();
    // The names of every message received, in order ("chunk" for file data).
    std::vector<std::string> received();
    // Waits until a message named `name` has been received `count` times.
    bool wait_for(const std::string& name, int count = 1,
                  std::chrono::milliseconds limit = std::chrono::seconds(60));

  private:
    void run();

    std::shared_ptr<DeviceSender> sender_;
    std::uint64_t session_;
    FileItemsReceiver items_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stop_ = false;
    bool ready_ = false;  // the channel has items
    std::uint64_t offer_position_ = 0;
    bool silent_ = false;
    bool ignore_offers_ = false;
    std::string refused_prefix_;
    std::string refusal_;
    std::vector<std::string> received_;
    struct Incoming {
        std::string name;
        std::string bytes;
    };
    std::map<std::string, Incoming> incoming_;
    std::map<std::string, std::string> files_;
    std::thread thread_;
};

// A directory of phones for the send pipe: every phone added is listed.
class FixedDirectory final : public PhoneDirectory {
  public:
    void add(std::uint64_t session, std::string name, std::shared_ptr<DeviceSender> sender);
    std::vector<Listed> list_phone_sessions() override;
    std::expected<std::shared_ptr<DeviceSender>, std::string> find_phone_session(
        std::uint64_t session) override;
    int lookups() const { return lookups_.load(); }

  private:
    std::mutex mutex_;
    std::vector<std::pair<Listed, std::shared_ptr<DeviceSender>>> phones_;
    std::atomic<int> lookups_{0};
};

}  // namespace lumenvale::host::testing
