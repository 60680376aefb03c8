#include "lumenvale-proto/src/handshake.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <type_traits>
#include <utility>

#include "lumenvale-base/src/crypto.h"
#include "lumenvale-base/src/utf8.h"
#include "lumenvale-proto/src/labels.h"

namespace lumenvale::proto {

namespace {

namespace crypto = base::crypto;
using base::ByteArray;
using base::Bytes;
using base::ByteView;
using base::Secret;

constexpr std::size_t key_bytes = 32;
constexpr std::size_t signature_bytes = 64;
constexpr std::uint32_t code_modulus = 1'000'000;

// Each mode: the commit case that carries it and the label mixed into the commitment.
struct ModeInfo {
    HandshakeMode mode;
    std::size_t commit_case;  // index in HandshakeMessage
    std::string_view label;
};
constexpr std::array<ModeInfo, 4> modes = {{
    {HandshakeMode::Plain, 0, {}},
    {HandshakeMode::Invite, 1, labels::invite_mode},
    {HandshakeMode::Probe, 3, labels::probe_mode},
    {HandshakeMode::Desktop, 2, labels::desktop_mode},
}};

const ModeInfo& mode_info(HandshakeMode mode) {
    for (const auto& m : modes)
        if (m.mode == mode) return m;
    std::abort();  // every enumerator has a row
}
const ModeInfo* mode_of_case(std::size_t commit_case) {
    for (const auto& m : modes)
        if (m.commit_case == commit_case) return &m;
    return nullptr;
}

template <class T>
struct IsCommit : std::false_type {};
template <std::size_t Case>
struct IsCommit<CommitMessage<Case>> : std::true_type {};

template <std::size_t... Cases>
HandshakeMessage make_commit_message(std::size_t commit_case, ClientCommit fields,
                                     std::index_sequence<Cases...>) {
    HandshakeMessage message;
    ((commit_case == Cases ? (message = CommitMessage<Cases>{fields.version, fields.name,
                                                             fields.signing_key, fields.commitment},
                              0)
                           : 0),
     ...);
    return message;
}

ByteArray<32> compute_commitment(ByteView ephemeral_public, ByteView nonce, HandshakeMode mode) {
    crypto::Sha256 hash;
    hash.update(ephemeral_public);
    hash.update(nonce);
    hash.update(base::as_bytes(mode_info(mode).label));
    return hash.finish();
}

Bytes to_bytes(ByteView view) {
    return Bytes(view.begin(), view.end());
}

void stop(const char* why) {
    std::fputs(why, stderr);
    std::fputc('\n', stderr);
    std::abort();
}

}  // namespace

// ---- identities, errors and the building blocks

Identity identity_from_secret(const Secret<32>& secret_key, std::string_view name) {
    // The name goes into the transcript as these bytes and to the peer as JSON text, which must
    // be valid UTF-8: made valid here, both sides hash the same bytes.
    return Identity(base::utf8::make_valid(name), crypto::Ed25519KeyPair(secret_key));
}

std::string describe_handshake_error(const HandshakeError& error) {
    switch (error.kind()) {
        case HandshakeError::Kind::UnexpectedMessage:
            return "the other side answered out of turn";
        case HandshakeError::Kind::VersionMismatch:
            return "the other side speaks protocol version " + std::to_string(error.version());
        case HandshakeError::Kind::CommitmentMismatch:
            return "the other side's key didn't match its commitment";
        case HandshakeError::Kind::BadSignature:
            return "the other side's signature didn't check out";
        case HandshakeError::Kind::BadKey:
            return "the other side sent an invalid key";
        case HandshakeError::Kind::Rejected:
            return "the other side refused the connection (" + error.reason() + ")";
        case HandshakeError::Kind::UnexpectedServerKey:
            return "the other side is not the computer this connection was meant for (its key "
                   "differs)";
    }
    return {};
}

std::string name_handshake_error(const HandshakeError& error) {
    switch (error.kind()) {
        case HandshakeError::Kind::UnexpectedMessage:
            return "UnexpectedMessage";
        case HandshakeError::Kind::VersionMismatch:
            return "VersionMismatch(" + std::to_string(error.version()) + ")";
        case HandshakeError::Kind::CommitmentMismatch:
            return "CommitmentMismatch";
        case HandshakeError::Kind::BadSignature:
            return "BadSignature";
        case HandshakeError::Kind::BadKey:
            return "BadKey";
        case HandshakeError::Kind::Rejected:
            return "Rejected";
        case HandshakeError::Kind::UnexpectedServerKey:
            return "UnexpectedServerKey";
    }
    return {};
}

ByteArray<32> hash_transcript(const TranscriptItems& items) {
    crypto::Sha256 hash;
    hash.update(base::as_bytes(labels::transcript));
    for (const ByteView item :
         {items.client_signing_key, items.commitment, items.client_name, items.server_signing_key,
          items.server_ephemeral_key, items.server_nonce, items.server_name,
          items.client_ephemeral_key, items.client_nonce}) {
        const auto n = static_cast<std::uint32_t>(item.size());
        const std::uint8_t length[4] = {
            static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
            static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
        hash.update(length);
        hash.update(item);
    }
    return hash.finish();
}

SessionKeys derive_session_keys(const Secret<32>& shared_secret,
                                const ByteArray<32>& transcript_hash) {
    SessionKeys keys;
    std::uint8_t code_bytes[4];
    if (!crypto::hkdf_sha256(transcript_hash, shared_secret.view(),
                             base::as_bytes(labels::code_derivation), code_bytes) ||
        !crypto::hkdf_sha256(transcript_hash, shared_secret.view(),
                             base::as_bytes(labels::client_to_server_derivation),
                             keys.client_to_server_key.span()) ||
        !crypto::hkdf_sha256(transcript_hash, shared_secret.view(),
                             base::as_bytes(labels::server_to_client_derivation),
                             keys.server_to_client_key.span()))
        stop("expansions of 4 and 32 bytes always succeed");
    const std::uint32_t n = (std::uint32_t{code_bytes[0]} << 24) |
                            (std::uint32_t{code_bytes[1]} << 16) |
                            (std::uint32_t{code_bytes[2]} << 8) | std::uint32_t{code_bytes[3]};
    std::uint32_t rest = n % code_modulus;
    keys.code.assign(6, '0');
    for (std::size_t i = 6; i-- > 0; rest /= 10) keys.code[i] = static_cast<char>('0' + rest % 10);
    return keys;
}

std::expected<ByteArray<32>, HandshakeError> parse_verifying_key(ByteView bytes) {
    if (bytes.size() != key_bytes) return std::unexpected(HandshakeError::bad_key());
    ByteArray<32> key;
    std::copy(bytes.begin(), bytes.end(), key.begin());
    if (!crypto::ed25519_is_strict_public_key(key))
        return std::unexpected(HandshakeError::bad_key());
    return key;
}

std::expected<Secret<32>, HandshakeError> agree_x25519(const Secret<32>& secret,
                                                       ByteView peer_public) {
    if (peer_public.size() != key_bytes) return std::unexpected(HandshakeError::bad_key());
    ByteArray<32> peer;
    std::copy(peer_public.begin(), peer_public.end(), peer.begin());
    // The crypto module hands the result back in a wiping buffer and refuses an all-zero one.
    auto shared = crypto::x25519(secret, peer);
    if (!shared) return std::unexpected(HandshakeError::bad_key());
    return std::move(*shared);
}

// ---- client

void ClientHandshake::spend() {
    identity_.key_.wipe_secret();
    base::wipe(ephemeral_secret_.data(), ephemeral_secret_.size());
    spent_.value = true;
}

ClientStart start_client_handshake(const Identity& identity, HandshakeMode mode,
                                   std::optional<ByteArray<32>> expected_server_key,
                                   base::Random& random) {
    ClientHandshake state(identity.copy(), mode, expected_server_key);
    state.ephemeral_secret_ = random.secret32();
    state.nonce_ = random.draw32();
    state.ephemeral_public_ = crypto::x25519_public_key(state.ephemeral_secret_);
    state.commitment_ = compute_commitment(state.ephemeral_public_, state.nonce_, mode);

    ClientCommit fields{protocol_version, identity.name(), to_bytes(identity.public_key()),
                        to_bytes(state.commitment_)};
    HandshakeMessage commit = make_commit_message(mode_info(mode).commit_case, std::move(fields),
                                                  std::make_index_sequence<4>{});
    return ClientStart{std::move(state), std::move(commit)};
}

ClientStart start_client_handshake(const Identity& identity, HandshakeMode mode,
                                   base::Random& random) {
    return start_client_handshake(identity, mode, std::nullopt, random);
}

std::expected<HandshakeMessage, HandshakeError> answer_server_hello(
    ClientHandshake& state, const HandshakeMessage& message) {
    auto answer = [&]() -> std::expected<HandshakeMessage, HandshakeError> {
        if (const auto* rejected = std::get_if<Rejected>(&message))
            return std::unexpected(HandshakeError::rejected(rejected->reason));
        const auto* hello = std::get_if<ServerHello>(&message);
        if (hello == nullptr || state.after_hello_ || state.spent())
            return std::unexpected(HandshakeError::unexpected_message());
        auto server_key = parse_verifying_key(hello->signing_key);
        if (!server_key) return std::unexpected(server_key.error());
        if (state.expected_server_key_ && *state.expected_server_key_ != *server_key)
            return std::unexpected(HandshakeError::unexpected_server_key());
        if (hello->ephemeral_key.size() != key_bytes)
            return std::unexpected(HandshakeError::bad_key());
        auto shared = agree_x25519(state.ephemeral_secret_, hello->ephemeral_key);
        if (!shared) return std::unexpected(shared.error());

        const ByteArray<32> transcript_hash = hash_transcript({
            .client_signing_key = state.identity_.public_key(),
            .commitment = state.commitment_,
            .client_name = base::as_bytes(state.identity_.name()),
            .server_signing_key = hello->signing_key,
            .server_ephemeral_key = hello->ephemeral_key,
            .server_nonce = hello->nonce,
            .server_name = base::as_bytes(hello->name),
            .client_ephemeral_key = state.ephemeral_public_,
            .client_nonce = state.nonce_,
        });
        const ByteArray<64> signature = state.sign(transcript_hash);
        state.after_hello_ =
            ClientHandshake::AfterHello{hello->name, *server_key, transcript_hash,
                                        derive_session_keys(*shared, transcript_hash)};
        return ClientReveal{to_bytes(state.ephemeral_public_), to_bytes(state.nonce_),
                            to_bytes(signature)};
    };
    auto reveal = answer();
    if (!reveal) state.spend();
    return reveal;
}

std::expected<HandshakeOutcome, HandshakeError> finish_client_handshake(
    ClientHandshake&& state, const HandshakeMessage& message) {
    const bool spent_before = state.spent();
    state.spend();  // whatever the result: nothing after this step signs or agrees

    if (const auto* rejected = std::get_if<Rejected>(&message))
        return std::unexpected(HandshakeError::rejected(rejected->reason));
    const auto* finish = std::get_if<ServerFinish>(&message);
    if (finish == nullptr || !state.after_hello_ || spent_before)
        return std::unexpected(HandshakeError::unexpected_message());
    if (finish->signature.size() != signature_bytes)
        return std::unexpected(HandshakeError::bad_signature());

    auto& hello = *state.after_hello_;
    Bytes signed_message(hello.transcript_hash.begin(), hello.transcript_hash.end());
    signed_message.insert(signed_message.end(), labels::finish_context.begin(),
                          labels::finish_context.end());
    ByteArray<64> signature;
    std::copy(finish->signature.begin(), finish->signature.end(), signature.begin());
    if (!crypto::ed25519_verify(hello.server_signing_key, signed_message, signature))
        return std::unexpected(HandshakeError::bad_signature());

    HandshakeOutcome outcome{
        .peer_name = std::move(hello.server_name),
        .code = std::move(hello.keys.code),
        .cipher = RecordCipher(std::move(hello.keys.client_to_server_key),
                               std::move(hello.keys.server_to_client_key)),
        .peer_signing_key = hello.server_signing_key,
        .mode = state.mode_,
    };
    state.after_hello_.reset();
    return outcome;
}

// ---- server

void ServerHandshake::spend() {
    identity_.key_.wipe_secret();
    base::wipe(ephemeral_secret_.data(), ephemeral_secret_.size());
    spent_.value = true;
}

ServerHandshake start_server_handshake(const Identity& identity, base::Random& random) {
    return ServerHandshake(identity.copy(), random);
}

std::expected<HandshakeMessage, HandshakeError> answer_client_commit(
    ServerHandshake& state, const HandshakeMessage& message) {
    auto answer = std::visit(
        [&](const auto& commit) -> std::expected<HandshakeMessage, HandshakeError> {
            using M = std::decay_t<decltype(commit)>;
            if constexpr (!IsCommit<M>::value) {
                return std::unexpected(HandshakeError::unexpected_message());
            } else {
                if (state.after_commit_ || state.spent())
                    return std::unexpected(HandshakeError::unexpected_message());
                if (commit.version != protocol_version)
                    return std::unexpected(HandshakeError::version_mismatch(commit.version));
                auto client_key = parse_verifying_key(commit.signing_key);
                if (!client_key) return std::unexpected(client_key.error());
                if (commit.commitment.size() != key_bytes)
                    return std::unexpected(HandshakeError::bad_key());

                ServerHandshake::AfterCommit accepted{
                    commit.name, *client_key, {}, mode_of_case(message.index())->mode};
                std::copy(commit.commitment.begin(), commit.commitment.end(),
                          accepted.commitment.begin());
                state.after_commit_ = std::move(accepted);
                // Only now, for a commit that passed every check, is the ephemeral key made.
                state.ephemeral_secret_ = state.random_->secret32();
                state.nonce_ = state.random_->draw32();
                state.ephemeral_public_ = crypto::x25519_public_key(state.ephemeral_secret_);
                return ServerHello{state.identity_.name(), to_bytes(state.identity_.public_key()),
                                   to_bytes(state.ephemeral_public_), to_bytes(state.nonce_)};
            }
        },
        message);
    if (!answer) state.spend();
    return answer;
}

std::expected<ServerFinishStep, HandshakeError> finish_server_handshake(
    ServerHandshake&& state, const HandshakeMessage& message) {
    // Spent on every way out; the ephemeral secret is still needed for the agreement below.
    const bool spent_before = state.spent();
    struct SpendOnExit {
        ServerHandshake& state;
        ~SpendOnExit() { state.spend(); }
    } spend_on_exit{state};

    const auto* reveal = std::get_if<ClientReveal>(&message);
    if (reveal == nullptr || !state.after_commit_ || spent_before)
        return std::unexpected(HandshakeError::unexpected_message());
    const auto& commit = *state.after_commit_;

    const ByteArray<32> recomputed =
        compute_commitment(reveal->ephemeral_key, reveal->nonce, commit.mode);
    if (!base::equal_constant_time(recomputed, commit.commitment))
        return std::unexpected(HandshakeError::commitment_mismatch());

    const ByteArray<32> transcript_hash = hash_transcript({
        .client_signing_key = commit.client_signing_key,
        .commitment = commit.commitment,
        .client_name = base::as_bytes(commit.client_name),
        .server_signing_key = state.identity_.public_key(),
        .server_ephemeral_key = state.ephemeral_public_,
        .server_nonce = state.nonce_,
        .server_name = base::as_bytes(state.identity_.name()),
        .client_ephemeral_key = reveal->ephemeral_key,
        .client_nonce = reveal->nonce,
    });
    if (reveal->signature.size() != signature_bytes)
        return std::unexpected(HandshakeError::bad_signature());
    ByteArray<64> client_signature;
    std::copy(reveal->signature.begin(), reveal->signature.end(), client_signature.begin());
    if (!crypto::ed25519_verify(commit.client_signing_key, transcript_hash, client_signature))
        return std::unexpected(HandshakeError::bad_signature());
    auto shared = agree_x25519(state.ephemeral_secret_, reveal->ephemeral_key);
    if (!shared) return std::unexpected(shared.error());

    SessionKeys keys = derive_session_keys(*shared, transcript_hash);
    Bytes signed_message(transcript_hash.begin(), transcript_hash.end());
    signed_message.insert(signed_message.end(), labels::finish_context.begin(),
                          labels::finish_context.end());
    const ByteArray<64> signature = state.sign(signed_message);

    return ServerFinishStep{
        .finish = ServerFinish{to_bytes(signature)},
        .outcome =
            HandshakeOutcome{
                .peer_name = commit.client_name,
                .code = std::move(keys.code),
                .cipher = RecordCipher(std::move(keys.server_to_client_key),
                                       std::move(keys.client_to_server_key)),
                .peer_signing_key = commit.client_signing_key,
                .mode = commit.mode,
            },
    };
}

}  // namespace lumenvale::proto
