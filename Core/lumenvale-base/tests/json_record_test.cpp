#include "lumenvale-base/src/json_record.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace lumenvale::base::json {
namespace {

template <class T>
std::string error_of(const Read<T>& read) {
    return read ? "(read without error)" : read.error().text();
}

// " at line 1 column N" where N counts the bytes of `text` up to the end of the first `what`
// found at or after `from`.
std::string after(std::string_view text, std::string_view what, std::size_t from = 0) {
    const std::size_t at = text.find(what, from);
    EXPECT_NE(at, std::string_view::npos) << what;
    return " at line 1 column " + std::to_string(at + what.size());
}

// --- hand-written readers of the kind the file formats declare ---------------------------------

template <std::size_t N>
Read<std::array<std::uint8_t, N>> read_lower_hex(Reader& reader) {
    auto text = read_string(reader);
    if (!text) return std::unexpected(text.error());
    if (text->size() != 2 * N) return std::unexpected(DecodeError::custom("wrong length"));
    std::array<std::uint8_t, N> out{};
    for (std::size_t i = 0; i < 2 * N; ++i) {
        const char c = (*text)[i];
        const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (digit < 0) return std::unexpected(DecodeError::custom("not lowercase hex"));
        out[i / 2] = static_cast<std::uint8_t>(out[i / 2] * 16 + digit);
    }
    return out;
}
using Key = std::array<std::uint8_t, 32>;
using Id = std::array<std::uint8_t, 16>;
const auto read_key = read_lower_hex<32>;
const auto read_id = read_lower_hex<16>;

const std::string key_a(64, 'a');
const std::string id_b(32, 'b');

// --- a settings file: everything defaulted, unknown members skipped, array form accepted
// ----------

struct PeerEntry {
    std::string name;
    std::string public_key;
    bool lighthouse = false;
    std::optional<std::string> endpoint;
    bool offsite = false;
    std::vector<std::string> allow;
    std::optional<std::uint64_t> expires_at;
    bool helper = false;
    std::optional<std::vector<std::string>> reach;
};

const Record<PeerEntry> peer_entry{"PeerEntry",
                                   {
                                       member("name", &PeerEntry::name),
                                       member("public_key", &PeerEntry::public_key),
                                       member("lighthouse", &PeerEntry::lighthouse).or_default(),
                                       member("endpoint", &PeerEntry::endpoint),
                                       member("offsite", &PeerEntry::offsite).or_default(),
                                       member("allow", &PeerEntry::allow).or_default(),
                                       member("expires_at", &PeerEntry::expires_at),
                                       member("helper", &PeerEntry::helper).or_default(),
                                       member("reach", &PeerEntry::reach),
                                   }};

struct DaemonConfig {
    std::optional<std::string> private_key;
    std::uint16_t listen_port = 47200;
    bool lighthouse = false;
    std::uint32_t score = 0;
    bool capable = false;
    std::string role = "auto";
    std::vector<std::string> advertise;
    std::vector<PeerEntry> peers;
};

const Record<DaemonConfig> daemon_config{
    "DaemonConfig",
    {
        member("private_key", &DaemonConfig::private_key),
        member("listen_port", &DaemonConfig::listen_port).or_default(),
        member("lighthouse", &DaemonConfig::lighthouse).or_default(),
        member("score", &DaemonConfig::score).or_default(),
        member("capable", &DaemonConfig::capable).or_default(),
        member("role", &DaemonConfig::role).or_default(),
        member("advertise", &DaemonConfig::advertise).or_default(),
        member("peers", &DaemonConfig::peers, list_of(peer_entry)).or_default(),
    }};

TEST(JsonRecordSettings, EmptyObjectAndEmptyArrayGiveTheDefaults) {
    for (const char* text :
         {"{}", "[]", " \n{ } \n", R"({"comment":"x","comment":[1,{"a":null}]})"}) {
        auto config = daemon_config.read_text(text);
        ASSERT_TRUE(config) << text << ": " << config.error().text();
        EXPECT_FALSE(config->private_key);
        EXPECT_EQ(config->listen_port, 47200);
        EXPECT_FALSE(config->lighthouse);
        EXPECT_EQ(config->score, 0u);
        EXPECT_EQ(config->role, "auto");
        EXPECT_TRUE(config->advertise.empty());
        EXPECT_TRUE(config->peers.empty());
    }
    auto port_zero = daemon_config.read_text("[null, 0]");
    ASSERT_TRUE(port_zero);
    EXPECT_EQ(port_zero->listen_port, 0);
    EXPECT_EQ(port_zero->role, "auto");
}

TEST(JsonRecordSettings, MembersInAnyOrderWithNestedRecordsInBothForms) {
    const std::string text =
        R"({"peers":[{"public_key":"k1","name":"Mac","reach":null,"expires_at":9,
        "allow":["tcp:22"],"unknown":{"deep":[[]]}},["Pad","k2",true,"10.0.0.1:5",false,[],null,true,["x"]]],
        "score":4294967295,"role":"overseer","listen_port":0,"private_key":null,"advertise":["a:1"]})";
    auto config = daemon_config.read_text(text);
    ASSERT_TRUE(config) << config.error().text();
    EXPECT_EQ(config->listen_port, 0);
    EXPECT_EQ(config->score, 4294967295u);
    EXPECT_EQ(config->role, "overseer");
    EXPECT_EQ(config->advertise, std::vector<std::string>{"a:1"});
    ASSERT_EQ(config->peers.size(), 2u);
    EXPECT_EQ(config->peers[0].name, "Mac");
    EXPECT_EQ(config->peers[0].public_key, "k1");
    EXPECT_EQ(config->peers[0].expires_at, std::optional<std::uint64_t>(9));
    EXPECT_FALSE(config->peers[0].reach);
    EXPECT_EQ(config->peers[0].allow, std::vector<std::string>{"tcp:22"});
    EXPECT_EQ(config->peers[1].name, "Pad");
    EXPECT_TRUE(config->peers[1].lighthouse);
    EXPECT_EQ(config->peers[1].endpoint, std::optional<std::string>("10.0.0.1:5"));
    EXPECT_TRUE(config->peers[1].helper);
    EXPECT_EQ(config->peers[1].reach, std::optional<std::vector<std::string>>({"x"}));
}

TEST(JsonRecordSettings, ErrorTextsWithPositions) {
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {R"({"peers":[{"name":"a"}]})", "missing field `public_key` at line 1 column 22"},
        {"{\n  \"peers\": [\n    {\"name\": \"a\"}\n  ]\n}",
         "missing field `public_key` at line 3 column 17"},
        {R"({"peers":[{"public_key":"k"}]})", "missing field `name` at line 1 column 28"},
        {R"({"peers":[["a"]]})",
         "invalid length 1, expected struct PeerEntry with 9 elements at line 1 column 15"},
        {R"({"peers":[1]})",
         "invalid type: integer `1`, expected struct PeerEntry at line 1 column 11"},
        {R"({"peers":null})", "invalid type: null, expected a sequence at line 1 column 13"},
        {R"({"peers":[{"name":"a","public_key":"k","allow":null}]})",
         "invalid type: null, expected a sequence at line 1 column 51"},
        {R"({"peers":[{"name":"a","public_key":"k","name":"b"}]})",
         "duplicate field `name` at line 1 column 45"},
        {R"({"score":1,"score":2})", "duplicate field `score` at line 1 column 18"},
        {R"({"listen_port":65536})",
         "invalid value: integer `65536`, expected u16 at line 1 column 20"},
        {R"({"listen_port":-1})", "invalid value: integer `-1`, expected u16 at line 1 column 17"},
        {R"({"listen_port":1.0})",
         "invalid type: floating point `1.0`, expected u16 at line 1 column 18"},
        {R"({"listen_port":"1"})", "invalid type: string \"1\", expected u16 at line 1 column 18"},
        {R"({"score":4294967296})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 19"},
        {R"({"lighthouse":1})",
         "invalid type: integer `1`, expected a boolean at line 1 column 15"},
        {R"({"role":{}})", "invalid type: map, expected a string at line 1 column 8"},
        {R"({"role":null})", "invalid type: null, expected a string at line 1 column 12"},
        {R"({"advertise":[1]})",
         "invalid type: integer `1`, expected a string at line 1 column 15"},
        {R"("x")", "invalid type: string \"x\", expected struct DaemonConfig at line 1 column 3"},
        {"true", "invalid type: boolean `true`, expected struct DaemonConfig at line 1 column 4"},
        {R"([null,1,false,0,false,"auto",[],[],9])", "trailing characters at line 1 column 36"},
        {"{} x", "trailing characters at line 1 column 4"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {R"({"peers":[})", "expected value at line 1 column 11"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of(daemon_config.read_text(c.text)), c.error) << c.text;
}

// --- a file with a refusing record, a nested record and custom member readers --------------------

struct BookState {
    std::optional<Id> network;
    std::vector<Key> owners;
    std::vector<std::string> grants, removals, outbox, carried;
};

const Record<BookState> book_state{
    "BookState",
    {
        member("network", &BookState::network, optional_of(read_id)),
        member("owners", &BookState::owners, list_of(read_key)).or_default(),
        member("grants", &BookState::grants).or_default(),
        member("removals", &BookState::removals).or_default(),
        member("outbox", &BookState::outbox).or_default(),
        member("carried", &BookState::carried).or_default(),
    }};

struct GrantsFile {
    Key me{};
    BookState state;
};

const Record<GrantsFile> grants_file{
    "GrantsFile",
    {
        member("me", &GrantsFile::me, read_key),
        member("state", &GrantsFile::state, book_state).or_default(),
    },
    {.unknown = UnknownMembers::refuse}};

TEST(JsonRecordGrantsFile, ReadsBothFormsWithDefaults) {
    const std::string only_me = R"({"me":")" + key_a + R"("})";
    auto file = grants_file.read_text(only_me);
    ASSERT_TRUE(file) << file.error().text();
    EXPECT_EQ(file->me[0], 0xaa);
    EXPECT_FALSE(file->state.network);
    EXPECT_TRUE(file->state.owners.empty());

    auto as_array = grants_file.read_text(R"([")" + key_a + R"("])");
    ASSERT_TRUE(as_array) << as_array.error().text();
    EXPECT_EQ(as_array->me[31], 0xaa);

    const std::string state_array =
        R"({"state":[")" + id_b + R"(",[")" + key_a + R"("]],"me":")" + key_a + R"("})";
    auto two = grants_file.read_text(state_array);
    ASSERT_TRUE(two) << two.error().text();
    ASSERT_TRUE(two->state.network);
    EXPECT_EQ((*two->state.network)[15], 0xbb);
    EXPECT_EQ(two->state.owners.size(), 1u);
    EXPECT_TRUE(two->state.grants.empty());

    const std::string skipped =
        R"({"me":")" + key_a +
        R"(","state":{"network":null,"note":[1,{"a":null}],"grants":["t1","t2"]}})";
    auto with_note = grants_file.read_text(skipped);
    ASSERT_TRUE(with_note) << with_note.error().text();
    EXPECT_FALSE(with_note->state.network);
    EXPECT_EQ(with_note->state.grants, (std::vector<std::string>{"t1", "t2"}));
}

TEST(JsonRecordGrantsFile, ErrorTextsWithPositions) {
    const std::string me = R"("me":")" + key_a + R"(")";
    const std::string upper_owner = std::string(63, 'a') + "A";
    const std::string null_state = "{" + me + R"(,"state":null})";
    const std::string extra = "{" + me + R"(,"extra":1})";
    const std::string twice = "{" + me + R"(,"state":{"owners":[],"owners":[]}})";
    const std::string upper = "{" + me + R"(,"state":{"owners":[")" + upper_owner + R"("]}})";
    const std::string long_id = "{" + me + R"(,"state":{"network":")" + key_a + R"("}})";
    const std::string long_array = "[\"" + key_a + "\",{},1]";
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {null_state, "invalid type: null, expected struct BookState" + after(null_state, "null")},
        {extra, "unknown field `extra`, expected `me` or `state`" + after(extra, R"("extra")")},
        {twice, "duplicate field `owners`" + after(twice, R"("owners")", twice.find("owners") + 7)},
        {upper, "not lowercase hex" + after(upper, upper_owner + "\"")},
        {long_id, "wrong length" + after(long_id, key_a + "\"", long_id.find("network"))},
        {R"({"me":"abc"})", "wrong length at line 1 column 11"},
        {R"({"me":")" + std::string(63, 'a') + R"("})", "wrong length at line 1 column 71"},
        {R"({"me":5})", "invalid type: integer `5`, expected a string at line 1 column 7"},
        {R"({"state":{}})", "missing field `me` at line 1 column 12"},
        {"[]", "invalid length 0, expected struct GrantsFile with 2 elements at line 1 column 2"},
        {long_array, "trailing characters" + after(long_array, ",1")},
        {"5", "invalid type: integer `5`, expected struct GrantsFile at line 1 column 1"},
        {"null", "invalid type: null, expected struct GrantsFile at line 1 column 4"},
        {"{" + me + "} {}", "trailing characters at line 1 column 75"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of(grants_file.read_text(c.text)), c.error) << c.text;
}

TEST(JsonRecordGrantsFile, ASkippedMemberIsStillHeldToTheDepthLimit) {
    // The file object and "state" are two levels, so "x" may nest 125 more.
    auto nested = [](std::size_t depth) {
        return R"({"me":")" + key_a + R"(","state":{"x":)" + std::string(depth, '[') +
               std::string(depth, ']') + "}}";
    };
    EXPECT_TRUE(grants_file.read_text(nested(125)));
    const std::string too_deep = nested(126);
    EXPECT_EQ(
        error_of(grants_file.read_text(too_deep)),
        "recursion limit exceeded at line 1 column " + std::to_string(too_deep.find('[') + 126));
}

// --- the same record read from text and from a value tree
// ------------------------------------------

struct Subject {
    std::string name;
    Key device_key{};
    std::optional<Key> network_key;
};

const Record<Subject> subject{
    "Subject",
    {
        member("name", &Subject::name),
        member("deviceKey", &Subject::device_key, read_key),
        member("networkKey", &Subject::network_key, optional_of(read_key)),
    },
    {.unknown = UnknownMembers::refuse}};

TEST(JsonRecordFromValue, TextAndTreeDifferAsTheyShould) {
    const std::string k = "\"" + key_a + "\"";
    // A repeated member: refused in text; in a tree the last one was kept when it was parsed.
    const std::string repeated = R"({"name":"a","name":"b","deviceKey":)" + k + "}";
    EXPECT_EQ(error_of(subject.read_text(repeated)),
              "duplicate field `name`" + after(repeated, R"("name")", 5));
    auto tree = parse(repeated);
    ASSERT_TRUE(tree);
    auto from_tree = subject.read_value(*tree);
    ASSERT_TRUE(from_tree) << from_tree.error().text();
    EXPECT_EQ(from_tree->name, "b");

    // Several faults: text order in text, key order in a tree; no position in a tree.
    const std::string two_faults = R"({"name":1,"deviceKey":"x"})";
    EXPECT_EQ(error_of(subject.read_text(two_faults)),
              "invalid type: integer `1`, expected a string at line 1 column 9");
    EXPECT_EQ(error_of(subject.read_value(*parse(two_faults))), "wrong length");

    // Arrays: too short the same way; too long at the extra element, or by the whole length.
    EXPECT_EQ(error_of(subject.read_text(R"(["a"])")),
              "invalid length 1, expected struct Subject with 3 elements at line 1 column 5");
    EXPECT_EQ(error_of(subject.read_value(*parse(R"(["a"])"))),
              "invalid length 1, expected struct Subject with 3 elements");
    const std::string too_long = R"(["a",)" + k + R"(,null,[1]])";
    EXPECT_EQ(error_of(subject.read_text(too_long)),
              "trailing characters" + after(too_long, "null,["));
    EXPECT_EQ(error_of(subject.read_value(*parse(too_long))),
              "invalid length 4, expected fewer elements in array");

    const std::string unknown = R"({"name":"a","deviceKey":)" + k + R"(,"note":1})";
    EXPECT_EQ(error_of(subject.read_value(*parse(unknown))),
              "unknown field `note`, expected one of `name`, `deviceKey`, `networkKey`");
    EXPECT_EQ(error_of(subject.read_value(Value(true))),
              "invalid type: boolean `true`, expected struct Subject");
    EXPECT_EQ(error_of(subject.read_value(*parse(R"({"deviceKey":)" + k + "}"))),
              "missing field `name`");
}

// --- a message case: a fixed expectation text, one member, the array form ------------------------

struct ServerFinish {
    std::string signature;
};

const Record<ServerFinish> server_finish{
    "ServerFinish",
    {member("signature", &ServerFinish::signature)},
    {.expecting = "struct variant HandshakeMessage::ServerFinish"}};

TEST(JsonRecordCase, OneMemberRecordInBothForms) {
    auto object = server_finish.read_text(R"({"signature":"s","extra":[1,{"a":null}]})");
    ASSERT_TRUE(object);
    EXPECT_EQ(object->signature, "s");
    auto array = server_finish.read_text(R"(["busy"])");
    ASSERT_TRUE(array);
    EXPECT_EQ(array->signature, "busy");
    EXPECT_EQ(error_of(server_finish.read_text("[]")),
              "invalid length 0, expected struct variant HandshakeMessage::ServerFinish with 1 "
              "element at line 1 "
              "column 2");
    EXPECT_EQ(error_of(server_finish.read_text(R"(["a","b"])")),
              "trailing characters at line 1 column 6");
    EXPECT_EQ(error_of(server_finish.read_text(R"(["a",])")), "trailing comma at line 1 column 6");
    EXPECT_EQ(error_of(server_finish.read_text(R"({})")),
              "missing field `signature` at line 1 column 2");
    EXPECT_EQ(error_of(server_finish.read_text(R"({"signature":"s","signature":"t"})")),
              "duplicate field `signature` at line 1 column 28");
    EXPECT_EQ(error_of(server_finish.read_text(R"("serverFinish")")),
              "invalid type: string \"serverFinish\", expected struct variant "
              "HandshakeMessage::ServerFinish at "
              "line 1 column 14");

    const Record<ServerFinish> object_only{"ServerFinish",
                                           {member("signature", &ServerFinish::signature)},
                                           {.array = ArrayForm::refused}};
    EXPECT_EQ(error_of(object_only.read_text(R"(["s"])")),
              "invalid type: sequence, expected struct ServerFinish at line 1 column 0");
}

// --- a pipe answer: lists of nested records, unsigned ids ----------------------------------------

struct WaitingPhone {
    std::uint64_t id = 0;
    std::string name;
};
struct Waiting {
    std::string name;
    std::vector<WaitingPhone> waiting;
    bool console = false;
};

const Record<WaitingPhone> waiting_phone{
    "WaitingPhone", {member("id", &WaitingPhone::id), member("name", &WaitingPhone::name)}};
const Record<Waiting> waiting{"Waiting",
                              {
                                  member("name", &Waiting::name),
                                  member("waiting", &Waiting::waiting, list_of(waiting_phone)),
                                  member("console", &Waiting::console),
                              }};

TEST(JsonRecordAnswer, ListsOfRecordsAndTheirErrors) {
    auto answer = waiting.read_text(
        R"({"console":false,"waiting":[{"name":"Pad","id":7},[18446744073709551615,"Phone"]],"name":"PC","x":{}})");
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(answer->name, "PC");
    ASSERT_EQ(answer->waiting.size(), 2u);
    EXPECT_EQ(answer->waiting[0].id, 7u);
    EXPECT_EQ(answer->waiting[1].id, 18446744073709551615u);
    EXPECT_EQ(answer->waiting[1].name, "Phone");

    EXPECT_EQ(error_of(waiting.read_text(
                  R"({"name":"PC","waiting":[{"id":-1,"name":"a"}],"console":true})")),
              "invalid value: integer `-1`, expected u64 at line 1 column 32");
    EXPECT_EQ(error_of(waiting.read_text(R"({"name":"PC","waiting":[{"id":1.5}],"console":true})")),
              "invalid type: floating point `1.5`, expected u64 at line 1 column 33");
    EXPECT_EQ(error_of(waiting.read_text(R"({"name":"PC","waiting":[]})")),
              "missing field `console` at line 1 column 26");
    EXPECT_EQ(error_of(waiting.read_text(R"({"name":"PC","console":true})")),
              "missing field `waiting` at line 1 column 28");
}

// --- names and tagged values
// -----------------------------------------------------------------------

struct Rejected {
    std::string reason;
};
using Answer = std::variant<Rejected, ServerFinish>;

const Record<Rejected> rejected{"Rejected",
                                {member("reason", &Rejected::reason)},
                                {.expecting = "struct variant HandshakeMessage::Rejected"}};
constexpr std::array<std::string_view, 2> answer_names{"rejected", "serverFinish"};

Read<Answer> read_answer(Reader& reader) {
    return read_tagged(reader, answer_names, "enum HandshakeMessage",
                       [](std::size_t index, Reader& r) -> Read<Answer> {
                           if (index == 0) {
                               auto value = rejected(r);
                               if (!value) return std::unexpected(value.error());
                               return Answer(*value);
                           }
                           auto value = server_finish(r);
                           if (!value) return std::unexpected(value.error());
                           return Answer(*value);
                       });
}

TEST(JsonRecordTagged, OneMemberObjectsNameTheirCase) {
    auto finish = read_text(R"({"serverFinish":{"signature":"s"}})", read_answer);
    ASSERT_TRUE(finish) << finish.error().text();
    EXPECT_EQ(std::get<ServerFinish>(*finish).signature, "s");
    auto busy = read_text(R"( {"rejected":["busy"]} )", read_answer);
    ASSERT_TRUE(busy) << busy.error().text();
    EXPECT_EQ(std::get<Rejected>(*busy).reason, "busy");

    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {R"({"ServerFinish":{}})",
         "unknown variant `ServerFinish`, expected `rejected` or `serverFinish` at line 1 column "
         "15"},
        {R"("serverFinish")",
         "invalid type: unit variant, expected enum HandshakeMessage at line 1 column 14"},
        {R"("finish")",
         "unknown variant `finish`, expected `rejected` or `serverFinish` at line 1 column 8"},
        {R"({"serverFinish":{"signature":"s"},"x":1})",
         "invalid value: map, expected map with a single key at line 1 column 37"},
        {"{}", "invalid value: map, expected map with a single key at line 1 column 2"},
        {"5", "invalid type: integer `5`, expected enum HandshakeMessage at line 1 column 1"},
        {"[]", "invalid type: sequence, expected enum HandshakeMessage at line 1 column 0"},
        {R"({"rejected":[]})",
         "invalid length 0, expected struct variant HandshakeMessage::Rejected with 1 element at "
         "line 1 column 14"},
        {R"({"rejected":{"reason":1}})",
         "invalid type: integer `1`, expected a string at line 1 column 23"},
        {R"({"serverFinish":{"signature":"s"}} x)", "trailing characters at line 1 column 36"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of(read_text(c.text, read_answer)), c.error) << c.text;
}

TEST(JsonRecordTagged, NamesFromAList) {
    constexpr std::array<std::string_view, 2> roles{"member", "owner"};
    auto read_role = [&](Reader& r) { return read_name(r, roles, "a role"); };
    EXPECT_EQ(*read_text(R"("owner")", read_role), 1u);
    EXPECT_EQ(error_of(read_text(R"("Owner")", read_role)),
              "unknown variant `Owner`, expected `member` or `owner` at line 1 column 7");
    EXPECT_EQ(error_of(read_text("1", read_role)),
              "invalid type: integer `1`, expected a role at line 1 column 1");
}

// --- primitive readers ---------------------------------------------------------------------------

TEST(JsonRecordPrimitives, IntegersByWidthAndSign) {
    const struct {
        const char* text;
        std::string (*read)(std::string_view);
        const char* result;
    } cases[] = {
        {"65535", [](std::string_view t) { return std::to_string(*read_text(t, read_u16)); },
         "65535"},
        {"65536", [](std::string_view t) { return error_of(read_text(t, read_u16)); },
         "invalid value: integer `65536`, expected u16 at line 1 column 5"},
        {"-1", [](std::string_view t) { return error_of(read_text(t, read_u16)); },
         "invalid value: integer `-1`, expected u16 at line 1 column 2"},
        {"1e0", [](std::string_view t) { return error_of(read_text(t, read_u16)); },
         "invalid type: floating point `1.0`, expected u16 at line 1 column 3"},
        {"null", [](std::string_view t) { return error_of(read_text(t, read_u16)); },
         "invalid type: null, expected u16 at line 1 column 4"},
        {" [1]", [](std::string_view t) { return error_of(read_text(t, read_u16)); },
         "invalid type: sequence, expected u16 at line 1 column 1"},
        {"256", [](std::string_view t) { return error_of(read_text(t, read_u8)); },
         "invalid value: integer `256`, expected u8 at line 1 column 3"},
        {"255", [](std::string_view t) { return std::to_string(*read_text(t, read_u8)); }, "255"},
        {"18446744073709551615",
         [](std::string_view t) { return std::to_string(*read_text(t, read_u64)); },
         "18446744073709551615"},
        {"18446744073709551616",
         [](std::string_view t) { return error_of(read_text(t, read_u64)); },
         "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 20"},
        {"-1", [](std::string_view t) { return error_of(read_text(t, read_usize)); },
         "invalid value: integer `-1`, expected usize at line 1 column 2"},
        {"-2147483648", [](std::string_view t) { return std::to_string(*read_text(t, read_i32)); },
         "-2147483648"},
        {"-2147483649", [](std::string_view t) { return error_of(read_text(t, read_i32)); },
         "invalid value: integer `-2147483649`, expected i32 at line 1 column 11"},
        {"2147483648", [](std::string_view t) { return error_of(read_text(t, read_i32)); },
         "invalid value: integer `2147483648`, expected i32 at line 1 column 10"},
        {"9223372036854775807",
         [](std::string_view t) { return std::to_string(*read_text(t, read_i64)); },
         "9223372036854775807"},
        {"9223372036854775808", [](std::string_view t) { return error_of(read_text(t, read_i64)); },
         "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
        {"-9223372036854775808",
         [](std::string_view t) { return std::to_string(*read_text(t, read_i64)); },
         "-9223372036854775808"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.result) << c.text;
}

TEST(JsonRecordPrimitives, OtherKindsOptionalsListsAndMaps) {
    EXPECT_EQ(*read_text("2", read_f64), 2.0);
    EXPECT_EQ(*read_text("-0.5", read_f64), -0.5);
    EXPECT_EQ(error_of(read_text(R"("2")", read_f64)),
              "invalid type: string \"2\", expected f64 at line 1 column 3");
    EXPECT_EQ(error_of(read_text("1", read_bool)),
              "invalid type: integer `1`, expected a boolean at line 1 column 1");
    EXPECT_EQ(error_of(read_text("null", read_string)),
              "invalid type: null, expected a string at line 1 column 4");
    EXPECT_EQ(*read_text(R"("a\nb")", read_string), "a\nb");

    const auto optional_string = optional_of(read_string);
    EXPECT_EQ(*read_text(" null ", optional_string), std::nullopt);
    EXPECT_EQ(*read_text(R"("x")", optional_string), std::optional<std::string>("x"));
    EXPECT_EQ(error_of(read_text("1", optional_string)),
              "invalid type: integer `1`, expected a string at line 1 column 1");

    const auto optional_list = optional_of(list_of(read_string));
    EXPECT_EQ(*read_text("null", optional_list), std::nullopt);
    EXPECT_EQ(read_text("[]", optional_list)->value(), std::vector<std::string>{});
    EXPECT_EQ(error_of(read_text(R"(["a",1])", optional_list)),
              "invalid type: integer `1`, expected a string at line 1 column 6");
    EXPECT_EQ(error_of(read_text("{}", list_of(read_string))),
              "invalid type: map, expected a sequence at line 1 column 0");
    EXPECT_EQ(error_of(read_text("[\"a\" \"b\"]", list_of(read_string))),
              "expected `,` or `]` at line 1 column 6");

    const auto counts = map_of(read_u32);
    auto map = read_text(R"({"b":2,"a":1,"b":3})", counts);
    ASSERT_TRUE(map);
    EXPECT_EQ(map->size(), 2u);
    EXPECT_EQ(map->at("b"), 3u);
    EXPECT_EQ(error_of(read_text("[]", counts)),
              "invalid type: sequence, expected a map at line 1 column 0");

    auto any = read_text(R"({"b":[1,2.5],"a":null})", read_any);
    ASSERT_TRUE(any);
    EXPECT_EQ(write(*any), R"({"a":null,"b":[1,2.5]})");
}

}  // namespace
}  // namespace lumenvale::base::json
