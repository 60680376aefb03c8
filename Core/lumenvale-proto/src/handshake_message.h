// The messages of the handshake and their JSON text.
//
// Each handshake message travels alone in one kind 0 frame as compact JSON: an object with one
// key, the case name, whose value holds the case's fields, written in declaration order with the
// shared JSON writer. The reader is the shared record kit over the text (no value tree in
// between): the fields may come in any order or as an array in declaration order, unknown
// members are skipped, a repeated key is refused. The codec checks only the JSON form and the
// value types; lengths and values are the handshake's business.
//
// Plain values and pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "lumenvale-base/src/bytes.h"

namespace lumenvale::proto {

// The four commit cases share their fields; the case alone tells the handshake mode.
template <std::size_t Case>
struct CommitMessage {
    std::uint16_t version = 0;
    std::string name;
    base::Bytes signing_key;
    base::Bytes commitment;
    friend bool operator==(const CommitMessage&, const CommitMessage&) = default;
};
using ClientCommit = CommitMessage<0>;
using InviteCommit = CommitMessage<1>;
using DesktopCommit = CommitMessage<2>;
using ProbeCommit = CommitMessage<3>;

struct ServerHello {
    std::string name;
    base::Bytes signing_key;
    base::Bytes ephemeral_key;
    base::Bytes nonce;
    friend bool operator==(const ServerHello&, const ServerHello&) = default;
};

struct ClientReveal {
    base::Bytes ephemeral_key;
    base::Bytes nonce;
    base::Bytes signature;
    friend bool operator==(const ClientReveal&, const ClientReveal&) = default;
};

struct ServerFinish {
    base::Bytes signature;
    friend bool operator==(const ServerFinish&, const ServerFinish&) = default;
};

struct Rejected {
    std::string reason;
    friend bool operator==(const Rejected&, const Rejected&) = default;
};

// The cases in declaration order: the variant index is the case index.
using HandshakeMessage = std::variant<ClientCommit, InviteCommit, DesktopCommit, ProbeCommit,
                                      ServerHello, ClientReveal, ServerFinish, Rejected>;

// The compact JSON text of a message, the payload of a kind 0 frame.
[[nodiscard]] base::Bytes encode_handshake_message(const HandshakeMessage& message);

// The message in the payload of a kind 0 frame; none when the text is not one (the reader's
// detail is of no use to anyone: the handshake counts every such payload as out of turn).
[[nodiscard]] std::optional<HandshakeMessage> decode_handshake_message(base::ByteView payload);

}  // namespace lumenvale::proto
