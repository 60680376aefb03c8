// The rules of the sanitised builds' leak checker for memory that libraries keep on purpose
// (read only by the leak checker; other builds never call them). Every module that uses such a
// library calls `keep_leak_check_rules`, so that the rules are linked into its programs.
#pragma once

namespace lumenvale::platform {

void keep_leak_check_rules();

}  // namespace lumenvale::platform
