// Greeting, input and desktop cases: their readers and writers.
#include "lumenvale-proto/src/message_dispatch.h"

namespace lumenvale::proto::codec {

constinit const std::array<CaseCodec, greeting_count> greeting_case_codecs =
    case_codecs<greeting_first, greeting_count>();

}  // namespace lumenvale::proto::codec
