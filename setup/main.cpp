// lumenvale-host-setup: the installer. It carries the host, the uninstaller, the send program and
// the network daemon as they were built beside it, in its own read-only data.
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/src/roots.h"
#include "platform/src/windows_ui.h"
#include "setup/src/setup_window.h"

// The images, between these symbols (see payload.S).
extern "C" const std::uint8_t lv_payload_host[], lv_payload_host_end[];
extern "C" const std::uint8_t lv_payload_uninstaller[], lv_payload_uninstaller_end[];
extern "C" const std::uint8_t lv_payload_send[], lv_payload_send_end[];
extern "C" const std::uint8_t lv_payload_daemon[], lv_payload_daemon_end[];

namespace {

using namespace lumenvale;

base::ByteView image(const std::uint8_t* begin, const std::uint8_t* end) {
    return {begin, static_cast<std::size_t>(end - begin)};
}

// The processor the images were built for.
constexpr platform::Processor built_for =
#if defined(__x86_64__)
    platform::Processor::x64;
#elif defined(__aarch64__)
    platform::Processor::arm64;
#else
    platform::Processor::unsupported;
#endif

}  // namespace

int main(int argc, char** argv) {
    // Nothing the installer runs may pick anything up from the folder it was started in.
    if (::chdir("/") != 0) {
        // the working folder stays as it was
    }
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    const platform::PlatformRoots roots = platform::PlatformRoots::from_environment();
    const auto view = platform::make_task_dialog_view();

    setup::SetupRun run;
    run.environment = setup::machine_entry_environment(roots, view.get());
    run.processor = platform::native_processor;
    run.payload = [](platform::Processor processor) -> std::optional<setup::PayloadTable> {
        if (processor != built_for || processor == platform::Processor::unsupported)
            return std::nullopt;
        return setup::PayloadTable{image(lv_payload_host, lv_payload_host_end),
                                   image(lv_payload_uninstaller, lv_payload_uninstaller_end),
                                   image(lv_payload_send, lv_payload_send_end),
                                   image(lv_payload_daemon, lv_payload_daemon_end)};
    };
    run.steps.roots = roots;
    run.steps.clock = &base::system_clock();
    run.steps.sleep = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
    run.steps.run = setup::run_program;
    const std::uint32_t code = setup::run_setup(run, arguments);
    // The worker thread of the last attempt has ended; nothing else runs.
    std::exit(static_cast<int>(code & 0xFF));
}
