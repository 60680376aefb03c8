#include "lumenvale-proto/src/handshake.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "lumenvale-base/src/crypto.h"
#include "lumenvale-proto/src/frame.h"
#include "lumenvale-base/tests/support/fixed_random.h"
#include "lumenvale-proto/tests/support/handshake_fixtures.h"

namespace lumenvale::proto {
namespace {

using base::Bytes;
using testing::from_hex;
using testing::to_hex;
namespace crypto = base::crypto;

constexpr HandshakeMode all_modes[] = {HandshakeMode::Plain, HandshakeMode::Invite,
                                       HandshakeMode::Probe, HandshakeMode::Desktop};

template <class F>
void with_commit(HandshakeMessage& message, F f) {
    std::visit(
        [&](auto& m) {
            if constexpr (requires { m.commitment; }) f(m);
        },
        message);
}

// The messages as they went over the wire, after any tampering.
struct Exchange {
    HandshakeMessage commit, hello, reveal, finish;
};
using Tamper = std::function<void(HandshakeMessage&, const Exchange&)>;

struct Flow {
    HandshakeMode mode = HandshakeMode::Plain;
    Tamper commit = {}, hello = {}, reveal = {}, finish = {};
    std::optional<base::ByteArray<32>> expected_server_key = {};
    std::string client_name = "Ana's iPhone";
};

struct FlowResult {
    int failed_step = 0;  // 1 commit, 2 hello, 3 reveal, 4 finish; 0 when both finished
    std::optional<HandshakeError> error;
    std::optional<HandshakeOutcome> client, server;
    Exchange sent;
    bool server_finish_called = false, client_finish_called = false;
    bool server_holds_secrets_after = true, client_holds_secrets_after = true;
};

FlowResult failed(FlowResult r, int step, HandshakeError error) {
    r.failed_step = step;
    r.error = std::move(error);
    return r;
}

// A message as the peer reads it: written as JSON and read back, as a frame carries it.
std::expected<HandshakeMessage, HandshakeError> over_the_wire(const HandshakeMessage& message) {
    auto read = decode_handshake_message(encode_handshake_message(message));
    if (!read) return std::unexpected(HandshakeError::unexpected_message());
    return std::move(*read);
}

// Runs one handshake in this process, letting each row change a message before the peer reads
// it. Every message crosses as JSON text.
FlowResult run_flow(const Flow& flow) {
    FlowResult r;
    const Identity client_identity = identity_from_secret(
        testing::secret_from_hex<32>(testing::client_seed_hex), flow.client_name);
    auto [client, commit] =
        start_client_handshake(client_identity, flow.mode, flow.expected_server_key);
    ServerHandshake server = start_server_handshake(testing::server_identity());

    r.sent.commit = std::move(commit);
    if (flow.commit) flow.commit(r.sent.commit, r.sent);
    auto commit_read = over_the_wire(r.sent.commit);
    if (!commit_read) return failed(std::move(r), 1, commit_read.error());
    auto hello = answer_client_commit(server, *commit_read);
    if (!hello) return failed(std::move(r), 1, hello.error());

    r.sent.hello = std::move(*hello);
    if (flow.hello) flow.hello(r.sent.hello, r.sent);
    auto hello_read = over_the_wire(r.sent.hello);
    if (!hello_read) return failed(std::move(r), 2, hello_read.error());
    auto reveal = answer_server_hello(client, *hello_read);
    if (!reveal) return failed(std::move(r), 2, reveal.error());

    r.sent.reveal = std::move(*reveal);
    if (flow.reveal) flow.reveal(r.sent.reveal, r.sent);
    auto reveal_read = over_the_wire(r.sent.reveal);
    if (!reveal_read) return failed(std::move(r), 3, reveal_read.error());
    auto finished = finish_server_handshake(std::move(server), *reveal_read);
    r.server_finish_called = true;
    r.server_holds_secrets_after = testing::holds_secrets(server);  // still addressable
    if (!finished) return failed(std::move(r), 3, finished.error());
    r.server = std::move(finished->outcome);

    r.sent.finish = std::move(finished->finish);
    if (flow.finish) flow.finish(r.sent.finish, r.sent);
    auto finish_read = over_the_wire(r.sent.finish);
    if (!finish_read) return failed(std::move(r), 4, finish_read.error());
    auto outcome = finish_client_handshake(std::move(client), *finish_read);
    r.client_finish_called = true;
    r.client_holds_secrets_after = testing::holds_secrets(client);
    if (!outcome) return failed(std::move(r), 4, outcome.error());
    r.client = std::move(*outcome);
    return r;
}

// True when a record sealed by `from` opens with `to` (and so their keys match), checked with
// a record of each of two types so that the numbers advance in step.
bool records_cross(RecordCipher& from, RecordCipher& to) {
    for (std::uint8_t type : {0, 3}) {
        auto frame = seal_record(from, type, base::as_bytes("over"));
        if (!frame) return false;
        auto opened = split_record_type(to, base::ByteView(*frame).subspan(frame_header_bytes));
        if (!opened || opened->type() != type) return false;
    }
    return true;
}

// Whether a fresh `cipher` seals, and opens, under the key `key_hex`: checked against a cipher
// built apart from that key.
bool seals_with_key(RecordCipher& cipher, std::string_view key_hex) {
    RecordCipher independent(testing::secret_from_hex<32>(key_hex),
                             testing::secret_from_hex<32>(key_hex));
    return records_cross(cipher, independent);
}
bool opens_with_key(RecordCipher& cipher, std::string_view key_hex) {
    RecordCipher independent(testing::secret_from_hex<32>(key_hex),
                             testing::secret_from_hex<32>(key_hex));
    return records_cross(independent, cipher);
}

base::ByteArray<32> transcript_of(const Exchange& sent) {
    Bytes signing_key, commitment;
    std::string name;
    HandshakeMessage commit = sent.commit;
    with_commit(commit, [&](auto& c) {
        signing_key = c.signing_key;
        commitment = c.commitment;
        name = c.name;
    });
    const auto& hello = std::get<ServerHello>(sent.hello);
    const auto& reveal = std::get<ClientReveal>(sent.reveal);
    return hash_transcript({signing_key, commitment, base::as_bytes(name), hello.signing_key,
                            hello.ephemeral_key, hello.nonce, base::as_bytes(hello.name),
                            reveal.ephemeral_key, reveal.nonce});
}

TEST(Handshake, AllFourModesCompleteWithEqualCodesAndMirroredCiphers) {
    for (const HandshakeMode mode : all_modes) {
        SCOPED_TRACE(static_cast<int>(mode));
        FlowResult r = run_flow({.mode = mode});
        ASSERT_EQ(r.failed_step, 0) << describe_handshake_error(*r.error);
        auto& client = *r.client;
        auto& server = *r.server;

        EXPECT_EQ(client.code, server.code);
        ASSERT_EQ(client.code.size(), 6u);
        for (char c : client.code) EXPECT_TRUE(c >= '0' && c <= '9');
        EXPECT_EQ(client.mode, mode);
        EXPECT_EQ(server.mode, mode);
        EXPECT_EQ(client.peer_name, "DESKTOP-7Q");
        EXPECT_EQ(server.peer_name, "Ana's iPhone");
        EXPECT_EQ(to_hex(client.peer_signing_key), testing::server_public_hex);
        EXPECT_EQ(to_hex(server.peer_signing_key), testing::client_public_hex);

        EXPECT_TRUE(records_cross(client.cipher, server.cipher));
        EXPECT_TRUE(records_cross(server.cipher, client.cipher));
        // Each side's two directions have different keys.
        auto own = seal_record(client.cipher, 1, {});
        ASSERT_TRUE(own);
        EXPECT_EQ(split_record_type(client.cipher, base::ByteView(*own).subspan(5)).error(),
                  RecordError::NotAuthentic);
        EXPECT_EQ(client.cipher.send_number(), 3u);
        EXPECT_EQ(client.cipher.receive_number(), 2u);
        EXPECT_EQ(server.cipher.send_number(), 2u);
        EXPECT_EQ(server.cipher.receive_number(), 2u);

        EXPECT_FALSE(r.server_holds_secrets_after);
        EXPECT_FALSE(r.client_holds_secrets_after);
    }
}

TEST(Handshake, CommitCaseFollowsTheMode) {
    const std::pair<HandshakeMode, std::size_t> expected[] = {{HandshakeMode::Plain, 0},
                                                              {HandshakeMode::Invite, 1},
                                                              {HandshakeMode::Desktop, 2},
                                                              {HandshakeMode::Probe, 3}};
    for (const auto& [mode, index] : expected) {
        auto start = start_client_handshake(testing::client_identity(), mode);
        EXPECT_EQ(start.commit.index(), index);
        EXPECT_EQ(start.state.mode(), mode);
    }
}

// Fixed identities (RFC 8032 tests 1 and 2), ephemeral secrets (RFC 7748 section 6.1) and
// nonces. The expected values were computed apart from this code base, from the published
// primitives and the labels; any change of a label or of the schedule changes them.
TEST(Handshake, KnownAnswer) {
    const std::string_view client_ephemeral =
        "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
    const std::string_view server_ephemeral =
        "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb";
    const std::string_view client_nonce =
        "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
    const std::string_view server_nonce =
        "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f";

    // The commitment of each mode.
    const std::pair<HandshakeMode, std::string_view> commitments[] = {
        {HandshakeMode::Plain, "8590183361e8403ea4a232159f1f9e6bad121e48b755decb6a38214626cd697a"},
        {HandshakeMode::Invite, "7bb5b081983ad186d9c1ee81c248dee0a19adab3b55efa1b3360b40586d9ee8a"},
        {HandshakeMode::Probe, "266c2685073a310a83c0e62fa5b33acb44fee8a5d9df13587bed8ea41f5d878b"},
        {HandshakeMode::Desktop,
         "d88e359e30eeaf1f48d9f869ca84b818b1aa7c8a63158cf9f948b305b40b23c4"},
    };
    for (const auto& [mode, hex] : commitments) {
        base::FixedRandom random;
        random.push(from_hex(client_ephemeral));
        random.push(from_hex(client_nonce));
        auto start = start_client_handshake(testing::client_identity(), mode, random);
        HandshakeMessage commit = start.commit;
        with_commit(commit, [&](auto& c) {
            EXPECT_EQ(to_hex(c.commitment), hex);
            EXPECT_EQ(c.version, 1);
            EXPECT_EQ(c.name, "Ana's iPhone");
            EXPECT_EQ(to_hex(c.signing_key),
                      "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
        });
    }

    // A whole handshake in Invite mode.
    base::FixedRandom client_random, server_random;
    client_random.push(from_hex(client_ephemeral));
    client_random.push(from_hex(client_nonce));
    server_random.push(from_hex(server_ephemeral));
    server_random.push(from_hex(server_nonce));
    auto [client, commit] =
        start_client_handshake(testing::client_identity(), HandshakeMode::Invite, client_random);
    ServerHandshake server = start_server_handshake(testing::server_identity(), server_random);
    EXPECT_EQ(client_random.queued(), 0u);
    EXPECT_EQ(server_random.queued(), 64u);  // the server draws once it accepts a commit

    auto hello = answer_client_commit(server, commit);
    ASSERT_TRUE(hello);
    EXPECT_EQ(server_random.queued(), 0u);
    const auto& h = std::get<ServerHello>(*hello);
    EXPECT_EQ(to_hex(h.ephemeral_key),
              "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    EXPECT_EQ(to_hex(h.nonce), server_nonce);

    auto reveal = answer_server_hello(client, *hello);
    ASSERT_TRUE(reveal);
    const auto& rv = std::get<ClientReveal>(*reveal);
    EXPECT_EQ(to_hex(rv.ephemeral_key),
              "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    EXPECT_EQ(to_hex(rv.signature),
              "e7a7f5bc66ca193fd11ed4ae9fa56a91bcd6234884b723ac1b36036742222bf3"
              "c249b417172add4b2685d61e87078c3341e4241a42f2e2b5a1838a5c93c4800b");
    const Exchange sent{commit, *hello, *reveal, {}};
    EXPECT_EQ(to_hex(transcript_of(sent)),
              "c93e55afe0422d5f56a73614b8a6c7451813d3051be81eab30ff9f75cdd8d832");

    auto finished = finish_server_handshake(std::move(server), *reveal);
    ASSERT_TRUE(finished);
    EXPECT_EQ(to_hex(std::get<ServerFinish>(finished->finish).signature),
              "eddb875ced1a3d2ddcaa1cac8ad76120402188a83b3b6017809e286b990c4474"
              "deb206387f134ca506cf13b43e7087ca059ee5229538a2960490a2689a1b000b");
    auto outcome = finish_client_handshake(std::move(client), finished->finish);
    ASSERT_TRUE(outcome);

    const std::string c2s = "4104ed12d8730bd3e6aaa883dabb4d67fcd3e63f2eb5eb7cfbf74957ea38128f";
    const std::string s2c = "685d8540a295cfc8c5d4451783732aef4c2080f4c373c0ecf44d5251b6363e7f";
    EXPECT_EQ(outcome->code, "511211");
    EXPECT_EQ(finished->outcome.code, "511211");
    EXPECT_TRUE(seals_with_key(outcome->cipher, c2s));
    EXPECT_TRUE(opens_with_key(outcome->cipher, s2c));
    EXPECT_TRUE(seals_with_key(finished->outcome.cipher, s2c));
    EXPECT_TRUE(opens_with_key(finished->outcome.cipher, c2s));
    EXPECT_FALSE(opens_with_key(finished->outcome.cipher, s2c));
}

TEST(Handshake, CodeKeepsLeadingZeros) {
    // With this shared secret and transcript hash the code's 32-bit number is 1098019093.
    const auto shared = testing::secret_from_hex<32>(
        "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
    base::ByteArray<32> transcript_hash;
    transcript_hash.fill(0x0b);
    const SessionKeys keys = derive_session_keys(shared, transcript_hash);
    EXPECT_EQ(keys.code, "019093");
    EXPECT_EQ(to_hex(keys.client_to_server_key.view()),
              "4bf0275b6e306ccb82d7ce181a5c81974e8ef584854f7133771880a9df5586c3");
    EXPECT_EQ(to_hex(keys.server_to_client_key.view()),
              "56e82d87f69fe39418c941fd61cf18bc1cb0483156bc37d6899c9628388d75ff");
}

// ---- the edge cases, one engine

Bytes non_point_key() {
    Bytes key(32, 0);
    key[0] = 2;  // y = 2 has no x on the curve
    return key;
}

struct EdgeRow {
    const char* name;
    Flow flow;
    int failed_step;
    HandshakeError error;
    std::string reason_sent;  // what a server puts into `rejected`, for steps 1 and 3
};

TEST(Handshake, EdgeTable) {
    auto flip_nonce_bit = [](HandshakeMessage& m, const Exchange&) {
        std::get<ClientReveal>(m).nonce[7] ^= 0x10;
    };
    const HandshakeError unexpected = HandshakeError::unexpected_message();
    const std::vector<EdgeRow> rows = {
        {"version 2",
         {.commit = [](auto& m, auto&) { with_commit(m, [](auto& c) { c.version = 2; }); }},
         1,
         HandshakeError::version_mismatch(2),
         "VersionMismatch(2)"},
        {"version before key",
         {.commit =
              [](auto& m, auto&) {
                  with_commit(m, [](auto& c) {
                      c.version = 0;
                      c.signing_key.pop_back();
                  });
              }},
         1,
         HandshakeError::version_mismatch(0),
         "VersionMismatch(0)"},
        {"31-byte signing key",
         {.commit = [](auto& m,
                       auto&) { with_commit(m, [](auto& c) { c.signing_key.pop_back(); }); }},
         1,
         HandshakeError::bad_key(),
         "BadKey"},
        {"33-byte signing key",
         {.commit = [](auto& m,
                       auto&) { with_commit(m, [](auto& c) { c.signing_key.push_back(0); }); }},
         1,
         HandshakeError::bad_key(),
         "BadKey"},
        {"signing key not a curve point",
         {.commit =
              [](auto& m, auto&) {
                  with_commit(m, [](auto& c) { c.signing_key = non_point_key(); });
              }},
         1,
         HandshakeError::bad_key(),
         "BadKey"},
        {"31-byte commitment",
         {.commit = [](auto& m,
                       auto&) { with_commit(m, [](auto& c) { c.commitment.pop_back(); }); }},
         1,
         HandshakeError::bad_key(),
         "BadKey"},
        {"server answers with a commit",
         {.hello = [](auto& m, const Exchange& sent) { m = sent.commit; }},
         2,
         unexpected,
         ""},
        {"server refuses",
         {.hello = [](auto& m, auto&) { m = Rejected{"busy"}; }},
         2,
         HandshakeError::rejected("busy"),
         ""},
        {"server hello key not a point",
         {.hello = [](auto& m, auto&) { std::get<ServerHello>(m).signing_key = non_point_key(); }},
         2,
         HandshakeError::bad_key(),
         ""},
        {"server ephemeral key of 31 bytes",
         {.hello = [](auto& m, auto&) { std::get<ServerHello>(m).ephemeral_key.pop_back(); }},
         2,
         HandshakeError::bad_key(),
         ""},
        {"all-zero server ephemeral key",
         {.hello = [](auto& m, auto&) { std::get<ServerHello>(m).ephemeral_key.assign(32, 0); }},
         2,
         HandshakeError::bad_key(),
         ""},
        {"5-byte server nonce is accepted by the client, so the transcripts differ",
         {.hello = [](auto& m, auto&) { std::get<ServerHello>(m).nonce.resize(5); }},
         3,
         HandshakeError::bad_signature(),
         "BadSignature"},
        {"one bit of the revealed nonce",
         {.reveal =
              [&](auto& m, auto& sent) {
                  flip_nonce_bit(m, sent);
                  std::get<ClientReveal>(m).signature.pop_back();  // checked after the commitment
              }},
         3,
         HandshakeError::commitment_mismatch(),
         "CommitmentMismatch"},
        {"commit sent as inviteCommit for a plain commitment",
         {.commit =
              [](auto& m, auto&) {
                  const auto plain = std::get<ClientCommit>(m);
                  m = InviteCommit{plain.version, plain.name, plain.signing_key, plain.commitment};
              }},
         3,
         HandshakeError::commitment_mismatch(),
         "CommitmentMismatch"},
        {"63-byte reveal signature",
         {.reveal = [](auto& m, auto&) { std::get<ClientReveal>(m).signature.pop_back(); }},
         3,
         HandshakeError::bad_signature(),
         "BadSignature"},
        {"changed client name in the commit",
         {.commit = [](auto& m, auto&) { with_commit(m, [](auto& c) { c.name += "!"; }); }},
         3,
         HandshakeError::bad_signature(),
         "BadSignature"},
        {"client answers with a second commit",
         {.reveal = [](auto& m, const Exchange& sent) { m = sent.commit; }},
         3,
         unexpected,
         "UnexpectedMessage"},
        {"finish signed without the finish context",
         {.finish =
              [](auto& m, const Exchange& sent) {
                  const auto seed = testing::secret_from_hex<32>(testing::server_seed_hex);
                  const auto signature = crypto::ed25519_sign(seed, transcript_of(sent));
                  std::get<ServerFinish>(m).signature.assign(signature.begin(), signature.end());
              }},
         4,
         HandshakeError::bad_signature(),
         ""},
        {"65-byte finish signature",
         {.finish = [](auto& m, auto&) { std::get<ServerFinish>(m).signature.push_back(0); }},
         4,
         HandshakeError::bad_signature(),
         ""},
        {"finish refused",
         {.finish = [](auto& m, auto&) { m = Rejected{"CommitmentMismatch"}; }},
         4,
         HandshakeError::rejected("CommitmentMismatch"),
         ""},
        {"hello instead of finish",
         {.finish = [](auto& m, const Exchange& sent) { m = sent.hello; }},
         4,
         unexpected,
         ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const FlowResult r = run_flow(row.flow);
        EXPECT_EQ(r.failed_step, row.failed_step);
        ASSERT_TRUE(r.error.has_value());
        EXPECT_EQ(*r.error, row.error) << describe_handshake_error(*r.error);
        if (row.failed_step == 1 || row.failed_step == 3) {
            EXPECT_EQ(name_handshake_error(*r.error), row.reason_sent);
        }
        // A finishing step wipes its state's secrets whether it succeeds or fails.
        if (r.server_finish_called) {
            EXPECT_FALSE(r.server_holds_secrets_after);
        }
        if (r.client_finish_called) {
            EXPECT_FALSE(r.client_holds_secrets_after);
        }
    }
}

TEST(Handshake, FiveByteServerNonceIsHashedWithItsLength) {
    Exchange sent;
    auto [client, commit] =
        start_client_handshake(testing::client_identity(), HandshakeMode::Plain);
    ServerHandshake server = start_server_handshake(testing::server_identity());
    sent.commit = commit;
    auto hello = answer_client_commit(server, commit);
    ASSERT_TRUE(hello);
    std::get<ServerHello>(*hello).nonce.resize(5);
    sent.hello = *hello;
    auto reveal = answer_server_hello(client, *hello);
    ASSERT_TRUE(reveal);
    sent.reveal = *reveal;
    base::ByteArray<64> signature;
    const auto& s = std::get<ClientReveal>(*reveal).signature;
    std::copy(s.begin(), s.end(), signature.begin());
    EXPECT_TRUE(crypto::ed25519_verify(testing::client_identity().public_key(), transcript_of(sent),
                                       signature));
}

TEST(Handshake, ServerStateRefusesOutOfTurnMessages) {
    auto [client, commit] =
        start_client_handshake(testing::client_identity(), HandshakeMode::Plain);
    {
        // A reveal before any commit.
        ServerHandshake server = start_server_handshake(testing::server_identity());
        auto r = finish_server_handshake(std::move(server),
                                         ClientReveal{Bytes(32, 9), Bytes(32, 1), Bytes(64, 2)});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), HandshakeError::unexpected_message());
        EXPECT_FALSE(testing::holds_secrets(server));
    }
    ServerHandshake server = start_server_handshake(testing::server_identity());
    ASSERT_TRUE(answer_client_commit(server, commit));
    // A second commit on the same state.
    EXPECT_EQ(answer_client_commit(server, commit).error(), HandshakeError::unexpected_message());
    EXPECT_TRUE(server.spent());
    EXPECT_FALSE(testing::holds_secrets(server));
}

TEST(Handshake, ClientStateRefusesASecondHelloAndAnEarlyFinish) {
    auto [client, commit] =
        start_client_handshake(testing::client_identity(), HandshakeMode::Plain);
    ServerHandshake server = start_server_handshake(testing::server_identity());
    auto hello = answer_client_commit(server, commit);
    ASSERT_TRUE(hello);
    ASSERT_TRUE(answer_server_hello(client, *hello));
    EXPECT_EQ(answer_server_hello(client, *hello).error(), HandshakeError::unexpected_message());

    auto [early, early_commit] =
        start_client_handshake(testing::client_identity(), HandshakeMode::Plain);
    EXPECT_TRUE(testing::holds_secrets(early));
    auto r = finish_client_handshake(std::move(early), ServerFinish{Bytes(64, 1)});
    EXPECT_EQ(r.error(), HandshakeError::unexpected_message());
    EXPECT_FALSE(testing::holds_secrets(early));
}

// ---- states that are spent

// A moved-from state is spent. Before, a client state moved from after its hello still
// finished, with an outcome whose cipher held the moved-away (all-zero) keys.
TEST(Handshake, MovedFromStatesCannotBeDriven) {
    auto [client, commit] =
        start_client_handshake(testing::client_identity(), HandshakeMode::Plain);
    ServerHandshake server = start_server_handshake(testing::server_identity());
    auto hello = answer_client_commit(server, commit);
    ASSERT_TRUE(hello);
    auto reveal = answer_server_hello(client, *hello);
    ASSERT_TRUE(reveal);

    ServerHandshake server_taken = std::move(server);
    EXPECT_TRUE(server.spent());
    EXPECT_FALSE(server_taken.spent());
    EXPECT_EQ(finish_server_handshake(std::move(server), *reveal).error(),
              HandshakeError::unexpected_message());
    auto finished = finish_server_handshake(std::move(server_taken), *reveal);
    ASSERT_TRUE(finished);

    ClientHandshake client_taken = std::move(client);
    EXPECT_TRUE(client.spent());
    EXPECT_EQ(finish_client_handshake(std::move(client), finished->finish).error(),
              HandshakeError::unexpected_message());
    EXPECT_TRUE(finish_client_handshake(std::move(client_taken), finished->finish));

    // Before any message: a moved-from server answers no commit, a moved-from client no hello.
    ServerHandshake fresh = start_server_handshake(testing::server_identity());
    ServerHandshake fresh_taken = std::move(fresh);
    EXPECT_EQ(answer_client_commit(fresh, commit).error(), HandshakeError::unexpected_message());
    auto [client2, commit2] =
        start_client_handshake(testing::client_identity(), HandshakeMode::Plain);
    ClientHandshake client2_taken = std::move(client2);
    auto hello2 = answer_client_commit(fresh_taken, commit2);
    ASSERT_TRUE(hello2);
    EXPECT_EQ(answer_server_hello(client2, *hello2).error(), HandshakeError::unexpected_message());
    EXPECT_TRUE(answer_server_hello(client2_taken, *hello2));
}

// A step that fails spends its state, so a good message after a bad one gets nothing (before, a
// failed commit or hello left the state as it was, ready for another try).
TEST(Handshake, AFailedStepSpendsTheState) {
    auto [client, commit] =
        start_client_handshake(testing::client_identity(), HandshakeMode::Plain);
    ServerHandshake server = start_server_handshake(testing::server_identity());
    HandshakeMessage bad = commit;
    with_commit(bad, [](auto& c) { c.version = 7; });
    EXPECT_EQ(answer_client_commit(server, bad).error(), HandshakeError::version_mismatch(7));
    EXPECT_TRUE(server.spent());
    EXPECT_FALSE(testing::holds_secrets(server));
    EXPECT_EQ(answer_client_commit(server, commit).error(), HandshakeError::unexpected_message());

    ServerHandshake other_server = start_server_handshake(testing::server_identity());
    EXPECT_EQ(answer_client_commit(other_server, ServerFinish{Bytes(64)}).error(),
              HandshakeError::unexpected_message());
    EXPECT_TRUE(other_server.spent());

    ServerHandshake good_server = start_server_handshake(testing::server_identity());
    auto hello = answer_client_commit(good_server, commit);
    ASSERT_TRUE(hello);
    HandshakeMessage bad_hello = *hello;
    std::get<ServerHello>(bad_hello).signing_key = non_point_key();
    EXPECT_EQ(answer_server_hello(client, bad_hello).error(), HandshakeError::bad_key());
    EXPECT_TRUE(client.spent());
    EXPECT_FALSE(testing::holds_secrets(client));
    EXPECT_EQ(answer_server_hello(client, *hello).error(), HandshakeError::unexpected_message());
}

// ---- the server's key, pinned by a client that knows it

TEST(Handshake, ClientPinnedToTheServerKeyRefusesAnyOther) {
    const base::ByteArray<32> server_key = testing::server_identity().public_key();
    const base::ByteArray<32> other_key = testing::client_identity().public_key();

    FlowResult pinned = run_flow({.expected_server_key = server_key});
    ASSERT_EQ(pinned.failed_step, 0) << describe_handshake_error(*pinned.error);
    EXPECT_EQ(pinned.client->peer_signing_key, server_key);

    FlowResult wrong = run_flow({.expected_server_key = other_key});
    EXPECT_EQ(wrong.failed_step, 2);
    EXPECT_EQ(wrong.error, HandshakeError::unexpected_server_key());

    // The refusal comes before any agreement: even an all-zero ephemeral key (which the
    // agreement would refuse as BadKey) is not looked at.
    FlowResult before_agreement = run_flow(
        {.hello = [](auto& m, auto&) { std::get<ServerHello>(m).ephemeral_key.assign(32, 0); },
         .expected_server_key = other_key});
    EXPECT_EQ(before_agreement.error, HandshakeError::unexpected_server_key());
}

// ---- signing keys of small order

// Identity-point R and zero S: with a small-order key the equation [S]B = R + [k]A holds for
// every transcript, so such a key would let anyone sign as its device.
void forge_reveal_signature(HandshakeMessage& m, const Exchange&) {
    auto& signature = std::get<ClientReveal>(m).signature;
    signature.assign(64, 0);
    signature[0] = 1;
}

TEST(Handshake, SmallOrderAndNonCanonicalSigningKeysAreRefused) {
    const char* refused_keys[] = {
        "0100000000000000000000000000000000000000000000000000000000000000",  // identity
        "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // order 2
        "0000000000000000000000000000000000000000000000000000000000000000",  // order 4
        "0000000000000000000000000000000000000000000000000000000000000080",  // order 4
        "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",  // order 8
        "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",  // order 8
        "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",  // order 8
        "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",  // order 8
        "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // y = p + 1
        "0100000000000000000000000000000000000000000000000000000000000080",  // identity, x sign
    };
    for (const char* key_hex : refused_keys) {
        SCOPED_TRACE(key_hex);
        const Bytes key = from_hex(key_hex);
        EXPECT_EQ(parse_verifying_key(key).error(), HandshakeError::bad_key());

        // A client presenting the key, with the forged signature: refused at the commit.
        FlowResult client = run_flow(
            {.commit = [&](auto& m,
                           auto&) { with_commit(m, [&](auto& c) { c.signing_key = key; }); },
             .reveal = forge_reveal_signature});
        EXPECT_EQ(client.failed_step, 1);
        EXPECT_EQ(client.error, HandshakeError::bad_key());

        // A server presenting it: refused at the hello.
        FlowResult server = run_flow(
            {.hello = [&](auto& m, auto&) { std::get<ServerHello>(m).signing_key = key; }});
        EXPECT_EQ(server.failed_step, 2);
        EXPECT_EQ(server.error, HandshakeError::bad_key());
    }
}

// ---- no agreement for bytes that are not a good first message

TEST(Handshake, ServerMakesNoEphemeralKeyBeforeACommitPassesItsChecks) {
    auto [client, commit] =
        start_client_handshake(testing::client_identity(), HandshakeMode::Plain);
    using Change = std::function<void(HandshakeMessage&)>;
    const std::pair<const char*, Change> bad_first_messages[] = {
        {"not a commit", [](HandshakeMessage& m) { m = ServerFinish{Bytes(64, 1)}; }},
        {"version 2", [](HandshakeMessage& m) { with_commit(m, [](auto& c) { c.version = 2; }); }},
        {"key not a point",
         [](HandshakeMessage& m) {
             with_commit(m, [](auto& c) { c.signing_key = non_point_key(); });
         }},
        {"identity key",
         [](HandshakeMessage& m) {
             with_commit(m, [](auto& c) {
                 c.signing_key =
                     from_hex("0100000000000000000000000000000000000000000000000000000000000000");
             });
         }},
        {"31-byte commitment",
         [](HandshakeMessage& m) { with_commit(m, [](auto& c) { c.commitment.pop_back(); }); }},
    };
    for (const auto& [name, change] : bad_first_messages) {
        SCOPED_TRACE(name);
        base::FixedRandom random;
        random.push(Bytes(64, 0x77));
        ServerHandshake server = start_server_handshake(testing::server_identity(), random);
        EXPECT_EQ(random.queued(), 64u);
        HandshakeMessage message = commit;
        change(message);
        EXPECT_FALSE(answer_client_commit(server, message));
        EXPECT_EQ(random.queued(), 64u) << "an ephemeral secret was drawn";
    }
    base::FixedRandom random;
    random.push(Bytes(64, 0x77));
    ServerHandshake server = start_server_handshake(testing::server_identity(), random);
    ASSERT_TRUE(answer_client_commit(server, commit));
    EXPECT_EQ(random.queued(), 0u);
}

// ---- names

// A name that is not UTF-8 (a host name can hold any bytes) becomes valid where the identity is
// made, so the JSON the peer reads holds the very bytes both sides hash. Before, the raw bytes
// went into the JSON text, which the peer must refuse: the handshake failed for good.
TEST(Handshake, NamesThatAreNotUtf8AreMadeValidAndTheHandshakeCompletes) {
    const Identity made = identity_from_secret(
        testing::secret_from_hex<32>(testing::server_seed_hex), "DESKTOP-\xff\xfe 7Q \xc3");
    EXPECT_EQ(made.name(), "DESKTOP-\xEF\xBF\xBD\xEF\xBF\xBD 7Q \xEF\xBF\xBD");

    FlowResult r = run_flow({.client_name = "Ana\xc0\xa0iPhone \xed\xa0\x80"});
    ASSERT_EQ(r.failed_step, 0) << describe_handshake_error(*r.error);
    EXPECT_EQ(r.server->peer_name,
              "Ana\xEF\xBF\xBD\xEF\xBF\xBDiPhone \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(r.client->code, r.server->code);
}

TEST(HandshakeError, TextsAndNames) {
    struct Row {
        HandshakeError error;
        std::string text, name;
    };
    const Row rows[] = {
        {HandshakeError::unexpected_message(), "the other side answered out of turn",
         "UnexpectedMessage"},
        {HandshakeError::version_mismatch(2), "the other side speaks protocol version 2",
         "VersionMismatch(2)"},
        {HandshakeError::version_mismatch(65535), "the other side speaks protocol version 65535",
         "VersionMismatch(65535)"},
        {HandshakeError::commitment_mismatch(), "the other side's key didn't match its commitment",
         "CommitmentMismatch"},
        {HandshakeError::bad_signature(), "the other side's signature didn't check out",
         "BadSignature"},
        {HandshakeError::bad_key(), "the other side sent an invalid key", "BadKey"},
        {HandshakeError::rejected("CommitmentMismatch"),
         "the other side refused the connection (CommitmentMismatch)", "Rejected"},
        {HandshakeError::unexpected_server_key(),
         "the other side is not the computer this connection was meant for (its key differs)",
         "UnexpectedServerKey"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(describe_handshake_error(row.error), row.text);
        EXPECT_EQ(name_handshake_error(row.error), row.name);
    }
}

TEST(Handshake, BuildingBlocksRefuseBadKeys) {
    const auto good = testing::client_identity().public_key();
    EXPECT_TRUE(parse_verifying_key(good));
    EXPECT_FALSE(parse_verifying_key(Bytes(good.begin(), good.end() - 1)));
    EXPECT_FALSE(parse_verifying_key(non_point_key()));

    const auto alice = testing::secret_from_hex<32>(
        "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    const Bytes bob_public =
        from_hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    auto shared = agree_x25519(alice, bob_public);
    ASSERT_TRUE(shared);
    EXPECT_EQ(to_hex(shared->view()),
              "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
    EXPECT_EQ(agree_x25519(alice, Bytes(32, 0)).error(), HandshakeError::bad_key());
    EXPECT_EQ(agree_x25519(alice, Bytes(33, 9)).error(), HandshakeError::bad_key());
}

}  // namespace
}  // namespace lumenvale::proto
