// lumenvale-host: one program file, one entry; the first argument names the verb.
#include <iostream>
#include <string>
#include <vector>

#include "host/src/cli.h"

int main(int argc, char** argv) {
    using namespace lumenvale::host;
    const std::vector<std::string> args(argv + 1, argv + argc);
    const HostPipeConnector connect = [](const Request&) {
        return std::expected<lumenvale::base::json::Value, std::string>(
            std::unexpect,
            "Lumenvale Host isn't running: install it with `lumenvale-host install`, or start the "
            "Lumenvale Host service");
    };
    return run_host_main(args, {std::cout, std::cerr}, connect);
}
