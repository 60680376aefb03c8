#include "platform/src/loop_wake.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace lumenvale::platform {

namespace {

class EventWake final : public net::LoopWake {
  public:
    explicit EventWake(UniqueFd fd) : fd_(std::move(fd)) {}
    net::NativeSocket handle() const override { return fd_.get(); }
    void signal() override {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t wrote = ::write(fd_.get(), &one, sizeof one);
    }
    void drain() override {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t got = ::read(fd_.get(), &count, sizeof count);
    }

  private:
    UniqueFd fd_;
};

}  // namespace

std::expected<std::unique_ptr<net::LoopWake>, OsError> make_loop_wake() {
    UniqueFd fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!fd) return std::unexpected(last_os_error());
    return std::make_unique<EventWake>(std::move(fd));
}

}  // namespace lumenvale::platform
