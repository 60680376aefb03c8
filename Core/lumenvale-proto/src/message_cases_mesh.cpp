// Invite, mesh, relay and stream-setting cases: their readers and writers.
#include "lumenvale-proto/src/message_dispatch.h"

namespace lumenvale::proto::codec {

constinit const std::array<CaseCodec, mesh_count> mesh_case_codecs =
    case_codecs<mesh_first, mesh_count>();

}  // namespace lumenvale::proto::codec
