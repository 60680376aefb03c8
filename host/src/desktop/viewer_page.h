// The viewer page that a viewer window's page server serves: the page, its script and its style
// sheet, carried in the program as constant texts (written from host/src/desktop/page/ when the
// program is built).
//
// The page decodes the other computer's H.264 video in the browser and draws it, and sends the
// pointer and keys of the person as wire messages; see page/desktop.js.
#pragma once

#include <string_view>

#include "host/src/desktop/page_server.h"

namespace lumenvale::host {

// The texts as the files hold them.
extern const std::string_view viewer_page_html;
extern const std::string_view viewer_page_script;
extern const std::string_view viewer_page_style;

// The resources to serve: the texts above, with the browser's name of this platform put into
// the script's one text that names it.
PageResources viewer_page_resources();

}  // namespace lumenvale::host
