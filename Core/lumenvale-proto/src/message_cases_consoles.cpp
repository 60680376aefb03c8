// Console, app, menu, script and health cases: their readers and writers.
#include "lumenvale-proto/src/message_dispatch.h"

namespace lumenvale::proto::codec {

constinit const std::array<CaseCodec, consoles_count> consoles_case_codecs =
    case_codecs<consoles_first, consoles_count>();

}  // namespace lumenvale::proto::codec
