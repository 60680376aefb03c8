#include "platform/src/input.h"

#include <cstdio>

namespace lumenvale::platform {

std::string describe(const InputRecord& record) {
    char text[96];
    if (record.type == input_keyboard) {
        std::snprintf(text, sizeof text, "key vk=0x%x scan=0x%x flags=0x%x",
                      record.keyboard.virtual_key, record.keyboard.scan_code,
                      record.keyboard.flags);
    } else {
        std::snprintf(text, sizeof text, "mouse dx=%d dy=%d data=%d flags=0x%x", record.mouse.dx,
                      record.mouse.dy, static_cast<std::int32_t>(record.mouse.mouse_data),
                      record.mouse.flags);
    }
    return text;
}

}  // namespace lumenvale::platform
