#include "platform/src/leak_checks.h"

namespace lumenvale::platform {

void keep_leak_check_rules() {}

// libx265 3.5 keeps about 12 kB of every encoder it opens after the encoder is closed. GTK and
// the libraries under it (GLib's type system, fontconfig, Pango, the accessibility and
// StatusNotifierItem bridges) keep their caches and registries for the life of the process.
extern "C" __attribute__((used, visibility("default"))) const char* __lsan_default_suppressions() {
    return "leak:libx265.so\n"
           "leak:libgtk-3.so\n"
           "leak:libgdk-3.so\n"
           "leak:libglib-2.0.so\n"
           "leak:libgobject-2.0.so\n"
           "leak:libgio-2.0.so\n"
           "leak:libfontconfig.so\n"
           "leak:libpango\n"
           "leak:libcairo.so\n"
           "leak:libharfbuzz.so\n"
           "leak:libatk\n"
           "leak:libatspi.so\n"
           "leak:libdbus\n"
           "leak:libayatana\n"
           "leak:libgdk_pixbuf\n";
}

}  // namespace lumenvale::platform
