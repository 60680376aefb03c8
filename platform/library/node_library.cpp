// The embedding library as it ships on this machine (liblumenvale-node.so): the C interface of
// lumenvale-net, whose nodes reach the network through the Linux sockets of the platform layer.
// Loading the library installs them.
#include "lumenvale-net/src/ffi.h"
#include "platform/src/net_system.h"

namespace {

[[maybe_unused]] const bool installed = [] {
    lumenvale::net::set_ffi_net_system(lumenvale::platform::system_net());
    return true;
}();

}  // namespace
