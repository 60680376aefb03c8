#include "platform/src/threads.h"

#include <pthread.h>

#include <system_error>
#include <thread>

namespace lumenvale::platform {

void set_current_thread_name(const std::string& name) {
    // The system keeps 15 characters and the terminating NUL.
    ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
}

std::expected<void, std::string> start_detached_thread(std::string name,
                                                       std::function<void()> body) {
    try {
        std::thread thread([name = std::move(name), body = std::move(body)] {
            set_current_thread_name(name);
            body();
        });
        thread.detach();
        return {};
    } catch (const std::system_error& error) {
        return std::unexpected(error.code().message());
    }
}

}  // namespace lumenvale::platform
