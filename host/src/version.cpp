#include "host/src/cli.h"

#ifndef LV_HOST_VERSION_TEXT
#error "the build defines LV_HOST_VERSION_TEXT"
#endif

namespace lumenvale::host {

std::string_view host_version_text() {
    return LV_HOST_VERSION_TEXT;
}

}  // namespace lumenvale::host
