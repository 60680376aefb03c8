# The user-space TCP/IP stack under the overlay streams: Debian's lwIP.
pkg_check_modules(LV_LWIP REQUIRED IMPORTED_TARGET lwip)
target_link_libraries(lumenvale-net PUBLIC PkgConfig::LV_LWIP)
