// lumenvaled: the private-network daemon and its verbs.
#include <string>
#include <vector>

#include "lumenvale-net/bin/lumenvaled/program.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    return lumenvale::daemon::run_program(args);
}
