#include "host/src/desktop/viewer_page.h"

#include "platform/src/viewer_browser.h"

namespace lumenvale::host {

PageResources viewer_page_resources() {
    PageResources resources{std::string(viewer_page_html), std::string(viewer_page_script),
                            std::string(viewer_page_style)};
    constexpr std::string_view browser_mark = "@BROWSER@";
    if (const auto at = resources.script.find(browser_mark); at != std::string::npos)
        resources.script.replace(at, browser_mark.size(), platform::viewer_browser_name());
    return resources;
}

}  // namespace lumenvale::host
