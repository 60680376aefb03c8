// The commit-reveal handshake that opens every connection of the app protocol, and its key
// schedule.
//
// The client commits to a fresh X25519 key and nonce (and the mode) before it sees the server's,
// the server answers with its own, the client reveals and signs the transcript hash, and the
// server checks the reveal against the commitment and signs the transcript hash with the finish
// context. Both sides then derive, from the X25519 shared secret salted with the transcript
// hash, one key per direction and a six-digit code a person compares on both screens.
//
// Steps do no input or output: the caller moves the messages (kind 0 frames) and decides on time
// limits and trust. A server whose commit or reveal step fails sends `rejected` with
// `name_handshake_error` as its reason and closes. A state is spent by its finishing step, by any
// step that fails and by being moved from: each wipes the state's copy of the identity's secret
// key and the ephemeral secret, and every later step on a spent state is `UnexpectedMessage`. A
// state dropped unfinished wipes them too.
//
// The server spends no X25519 operation before a well-formed commit has passed its checks: it
// draws its ephemeral secret and nonce when it answers the commit. A client that knows which
// server it means (desktop sharing, the daemon's join) starts with the server's key, and a
// `serverHello` under any other key fails before any agreement is made.
//
// A handshake state belongs to one connection task; nothing here locks or keeps shared data.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "lumenvale-base/src/bytes.h"
#include "lumenvale-base/src/crypto.h"
#include "lumenvale-base/src/random.h"
#include "lumenvale-proto/src/handshake_message.h"
#include "lumenvale-proto/src/session.h"

namespace lumenvale::proto {

namespace testing {
struct HandshakeAccess;  // test support: whether a state still holds its secrets
}  // namespace testing

inline constexpr std::uint16_t protocol_version = 1;

// Chosen by the client; the server reads it from the commit case.
enum class HandshakeMode : std::uint8_t { Plain = 0, Invite = 1, Probe = 2, Desktop = 3 };

// A display name and an Ed25519 key pair. The secret key never leaves this process; the name is
// valid UTF-8, so it reaches the peer as it is hashed here.
class Identity {
  public:
    Identity(Identity&&) noexcept = default;
    Identity& operator=(Identity&&) noexcept = default;

    const std::string& name() const { return name_; }
    const base::ByteArray<32>& public_key() const { return key_.public_key(); }
    Identity copy() const { return Identity(name_, key_.copy()); }

  private:
    friend Identity identity_from_secret(const base::Secret<32>&, std::string_view);
    friend class ClientHandshake;
    friend class ServerHandshake;
    friend struct testing::HandshakeAccess;

    Identity(std::string name, base::crypto::Ed25519KeyPair key)
        : name_(std::move(name)), key_(std::move(key)) {}

    std::string name_;
    base::crypto::Ed25519KeyPair key_;
};

// The identity of a 32-byte secret key. A name that is not valid UTF-8 (a computer's host name
// can hold any bytes) has each ill-formed part replaced with U+FFFD.
[[nodiscard]] Identity identity_from_secret(const base::Secret<32>& secret_key,
                                            std::string_view name);

class HandshakeError {
  public:
    enum class Kind {
        UnexpectedMessage,
        VersionMismatch,
        CommitmentMismatch,
        BadSignature,
        BadKey,
        Rejected,
        UnexpectedServerKey,  // the server's key is not the one the client started with
    };

    static HandshakeError unexpected_message() { return HandshakeError(Kind::UnexpectedMessage); }
    static HandshakeError version_mismatch(std::uint16_t version) {
        HandshakeError e(Kind::VersionMismatch);
        e.version_ = version;
        return e;
    }
    static HandshakeError commitment_mismatch() { return HandshakeError(Kind::CommitmentMismatch); }
    static HandshakeError bad_signature() { return HandshakeError(Kind::BadSignature); }
    static HandshakeError bad_key() { return HandshakeError(Kind::BadKey); }
    static HandshakeError unexpected_server_key() {
        return HandshakeError(Kind::UnexpectedServerKey);
    }
    static HandshakeError rejected(std::string reason) {
        HandshakeError e(Kind::Rejected);
        e.reason_ = std::move(reason);
        return e;
    }

    Kind kind() const { return kind_; }
    std::uint16_t version() const { return version_; }     // of VersionMismatch
    const std::string& reason() const { return reason_; }  // of Rejected

    friend bool operator==(const HandshakeError&, const HandshakeError&) = default;

  private:
    explicit HandshakeError(Kind kind) : kind_(kind) {}
    Kind kind_;
    std::uint16_t version_ = 0;
    std::string reason_;
};

// The sentence for a person or a log, such as "the other side answered out of turn".
std::string describe_handshake_error(const HandshakeError& error);
// The case name a server sends as the reason of `rejected`, such as "BadKey" or
// "VersionMismatch(2)". (Only a client meets `Rejected`; its name is "Rejected".)
std::string name_handshake_error(const HandshakeError& error);

struct SessionKeys {
    std::string code;  // exactly six ASCII digits
    base::Secret<32> client_to_server_key;
    base::Secret<32> server_to_client_key;
};

// The nine items of the transcript, in the order they are hashed.
struct TranscriptItems {
    base::ByteView client_signing_key;
    base::ByteView commitment;
    base::ByteView client_name;
    base::ByteView server_signing_key;
    base::ByteView server_ephemeral_key;
    base::ByteView server_nonce;
    base::ByteView server_name;
    base::ByteView client_ephemeral_key;
    base::ByteView client_nonce;
};

// SHA-256 over the transcript label and each item as its 32-bit big-endian length and bytes.
[[nodiscard]] base::ByteArray<32> hash_transcript(const TranscriptItems& items);
// HKDF-SHA256 with the transcript hash as salt: the code and the two direction keys.
[[nodiscard]] SessionKeys derive_session_keys(const base::Secret<32>& shared_secret,
                                              const base::ByteArray<32>& transcript_hash);
// Exactly 32 bytes that are the canonical encoding of a curve point not of small order, else
// `BadKey`. No genuine device makes a small-order key, and with one anyone could make signatures
// that verify.
[[nodiscard]] std::expected<base::ByteArray<32>, HandshakeError> parse_verifying_key(
    base::ByteView bytes);
// X25519 of the own secret and exactly 32 peer bytes; `BadKey` for another length or an all-zero
// result.
[[nodiscard]] std::expected<base::Secret<32>, HandshakeError> agree_x25519(
    const base::Secret<32>& secret, base::ByteView peer_public);

struct HandshakeOutcome {
    std::string peer_name;
    std::string code;
    RecordCipher cipher;
    base::ByteArray<32> peer_signing_key{};
    HandshakeMode mode = HandshakeMode::Plain;
};

struct ClientStart;
struct ServerFinishStep;

namespace detail {
// A flag that a move leaves set on its source: a moved-from handshake state is spent.
struct SpentFlag {
    bool value = false;
    SpentFlag() = default;
    SpentFlag(SpentFlag&& other) noexcept : value(std::exchange(other.value, true)) {}
    SpentFlag& operator=(SpentFlag&& other) noexcept {
        value = std::exchange(other.value, true);
        return *this;
    }
};
}  // namespace detail

// ---- client side

class ClientHandshake {
  public:
    ClientHandshake(ClientHandshake&&) noexcept = default;
    ClientHandshake& operator=(ClientHandshake&&) noexcept = default;

    HandshakeMode mode() const { return mode_; }
    // True once finished, failed or moved from: every further step is `UnexpectedMessage`.
    bool spent() const { return spent_.value; }

  private:
    friend struct testing::HandshakeAccess;
    friend ClientStart start_client_handshake(const Identity&, HandshakeMode,
                                              std::optional<base::ByteArray<32>>, base::Random&);
    friend std::expected<HandshakeMessage, HandshakeError> answer_server_hello(
        ClientHandshake&, const HandshakeMessage&);
    friend std::expected<HandshakeOutcome, HandshakeError> finish_client_handshake(
        ClientHandshake&&, const HandshakeMessage&);

    ClientHandshake(Identity identity, HandshakeMode mode,
                    std::optional<base::ByteArray<32>> expected_server_key)
        : identity_(std::move(identity)), mode_(mode), expected_server_key_(expected_server_key) {}
    // Wipes the secrets and marks the state spent.
    void spend();
    base::ByteArray<64> sign(base::ByteView message) const { return identity_.key_.sign(message); }

    struct AfterHello {
        std::string server_name;
        base::ByteArray<32> server_signing_key{};
        base::ByteArray<32> transcript_hash{};
        SessionKeys keys;
    };

    Identity identity_;
    HandshakeMode mode_;
    std::optional<base::ByteArray<32>> expected_server_key_;
    base::Secret<32> ephemeral_secret_;
    base::ByteArray<32> ephemeral_public_{};
    base::ByteArray<32> nonce_{};
    base::ByteArray<32> commitment_{};
    std::optional<AfterHello> after_hello_;
    detail::SpentFlag spent_;
};

struct ClientStart {
    ClientHandshake state;
    HandshakeMessage commit;
};

// Draws the ephemeral secret, then the nonce, from `random` and returns the state with the
// commit message of `mode` to send.
//
// Without `expected_server_key` the outcome names the server by the key it presented: the
// handshake proves the server holds that key, not that it is the server the caller meant. A
// caller that expects a particular server (desktop sharing, the daemon's join) passes that
// server's key; a `serverHello` under another key then fails with `UnexpectedServerKey` before
// the client agrees a key or signs anything.
[[nodiscard]] ClientStart start_client_handshake(
    const Identity& identity, HandshakeMode mode,
    std::optional<base::ByteArray<32>> expected_server_key,
    base::Random& random = base::system_random());
[[nodiscard]] ClientStart start_client_handshake(const Identity& identity, HandshakeMode mode,
                                                 base::Random& random = base::system_random());
// Checks `serverHello` and returns the `clientReveal` to send. `rejected` gives `Rejected`.
// Any error spends the state.
[[nodiscard]] std::expected<HandshakeMessage, HandshakeError> answer_server_hello(
    ClientHandshake& state, const HandshakeMessage& message);
// Checks `serverFinish` and returns the outcome. Spends the state, whatever the result.
[[nodiscard]] std::expected<HandshakeOutcome, HandshakeError> finish_client_handshake(
    ClientHandshake&& state, const HandshakeMessage& message);

// ---- server side

class ServerHandshake {
  public:
    ServerHandshake(ServerHandshake&&) noexcept = default;
    ServerHandshake& operator=(ServerHandshake&&) noexcept = default;

    // True once finished, failed or moved from: every further step is `UnexpectedMessage`.
    bool spent() const { return spent_.value; }

  private:
    friend struct testing::HandshakeAccess;
    friend ServerHandshake start_server_handshake(const Identity&, base::Random&);
    friend std::expected<HandshakeMessage, HandshakeError> answer_client_commit(
        ServerHandshake&, const HandshakeMessage&);
    friend std::expected<ServerFinishStep, HandshakeError> finish_server_handshake(
        ServerHandshake&&, const HandshakeMessage&);

    ServerHandshake(Identity identity, base::Random& random)
        : identity_(std::move(identity)), random_(&random) {}
    // Wipes the secrets and marks the state spent.
    void spend();
    base::ByteArray<64> sign(base::ByteView message) const { return identity_.key_.sign(message); }

    struct AfterCommit {
        std::string client_name;
        base::ByteArray<32> client_signing_key{};
        base::ByteArray<32> commitment{};
        HandshakeMode mode = HandshakeMode::Plain;
    };

    Identity identity_;
    base::Random* random_;
    base::Secret<32> ephemeral_secret_;  // drawn when a commit is accepted
    base::ByteArray<32> ephemeral_public_{};
    base::ByteArray<32> nonce_{};
    std::optional<AfterCommit> after_commit_;
    detail::SpentFlag spent_;
};

struct ServerFinishStep {
    HandshakeMessage finish;  // the `serverFinish` to send
    HandshakeOutcome outcome;
};

// A server state for one connection. Draws nothing yet: the ephemeral secret and then the nonce
// are drawn from `random` (which must outlive the state) once a commit passes its checks.
[[nodiscard]] ServerHandshake start_server_handshake(const Identity& identity,
                                                     base::Random& random = base::system_random());
// Checks a commit and returns the `serverHello` to send. Any error spends the state.
[[nodiscard]] std::expected<HandshakeMessage, HandshakeError> answer_client_commit(
    ServerHandshake& state, const HandshakeMessage& message);
// Checks `clientReveal` and returns the `serverFinish` to send with the outcome. Spends the
// state, whatever the result.
[[nodiscard]] std::expected<ServerFinishStep, HandshakeError> finish_server_handshake(
    ServerHandshake&& state, const HandshakeMessage& message);

}  // namespace lumenvale::proto
