// The program's icon: drawn in three sizes (16, 32 and 64 pixels square) and picked for the
// size a window, a dialog or the tray asks for: up to 16 pixels the 16-pixel picture, 17 to 32
// the 32-pixel one, anything larger the 64-pixel one, each scaled to the size asked for.
#pragma once

#include <cstdint>
#include <string>

namespace lumenvale::platform {

// The size of the picture used for an icon of `size` pixels: 16, 32 or 64.
int app_icon_source_size(int size);

// The icon at `size` pixels square, as PNG bytes; empty when it could not be made.
std::string app_icon_png(int size);

}  // namespace lumenvale::platform
