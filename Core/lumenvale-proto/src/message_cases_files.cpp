// Files, sources, access and Mac control cases: their readers and writers.
#include "lumenvale-proto/src/message_dispatch.h"

namespace lumenvale::proto::codec {

constinit const std::array<CaseCodec, files_count> files_case_codecs =
    case_codecs<files_first, files_count>();

}  // namespace lumenvale::proto::codec
