#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "lumenvale-base/src/json.h"
#include "lumenvale-net/src/grant_records.h"
#include "support/grant_fixture.h"

namespace lumenvale::net {
namespace {

using namespace testing;
namespace json = base::json;

const std::string network_hex = std::string(32, '1');
const std::string id_hex = std::string(32, '2');
const std::string device_hex = std::string(64, 'a');
const std::string network_key_hex = std::string(64, 'b');
const std::string issuer_hex = std::string(64, 'c');

std::string subject_json(std::string_view name = "Pixel") {
    return R"({"name":")" + std::string(name) + R"(","deviceKey":")" + device_hex +
           R"(","networkKey":")" + network_key_hex + R"("})";
}

const std::string permissions_json =
    R"({"screen":true,"audio":true,"control":true,"clipboard":false,"files":false,)"
    R"("privateNetwork":true,"console":false})";

// A complete grant body with every member.
std::string grant_json() {
    return R"({"v":1,"network":")" + network_hex + R"(","id":")" + id_hex + R"(","subject":)" +
           subject_json() + R"(,"targets":"all","permissions":)" + permissions_json +
           R"(,"ports":["tcp:22"],"role":"member","issued":1700000000,"expires":1700003600,)"
           R"("issuer":")" +
           issuer_hex + R"("})";
}

json::Value parsed(std::string_view text) {
    auto value = json::parse(text);
    EXPECT_TRUE(value.has_value()) << text;
    return value ? *value : json::Value();
}

// Replaces member `name` of a parsed grant body (or removes it when `value` is empty).
std::string with_member(std::string_view name, std::string_view value) {
    auto body = parsed(grant_json());
    if (value.empty()) {
        body.as_object().erase(name);
    } else {
        body.as_object().insert_or_assign(std::string(name), parsed(value));
    }
    return json::write(body);
}

TEST(GrantRecordValue, ReadsACompleteGrantBody) {
    auto grant = read_grant_body(parsed(grant_json()));
    ASSERT_TRUE(grant) << grant.error().text();
    EXPECT_EQ(grant->version, 1);
    EXPECT_EQ(hex(grant->network), network_hex);
    EXPECT_EQ(hex(grant->id), id_hex);
    EXPECT_EQ(grant->subject.name, "Pixel");
    EXPECT_EQ(hex(grant->subject.device_key), device_hex);
    ASSERT_TRUE(grant->subject.network_key);
    EXPECT_EQ(hex(*grant->subject.network_key), network_key_hex);
    EXPECT_TRUE(grant->targets.is_all());
    EXPECT_TRUE(grant->permissions.control);
    EXPECT_TRUE(grant->permissions.private_network);
    EXPECT_FALSE(grant->permissions.files);
    EXPECT_EQ(grant->ports, std::vector<std::string>{"tcp:22"});
    EXPECT_EQ(grant->role, Role::member);
    EXPECT_EQ(grant->issued, 1700000000u);
    EXPECT_EQ(grant->expires, 1700003600u);
    EXPECT_EQ(hex(grant->issuer), issuer_hex);
}

TEST(GrantRecordValue, OptionalMembersTakeTheirDefaults) {
    auto body = parsed(with_member("ports", ""));
    body.as_object().insert_or_assign("expires", json::Value(nullptr));
    auto grant = read_grant_body(body);
    ASSERT_TRUE(grant) << grant.error().text();
    EXPECT_TRUE(grant->ports.empty());
    EXPECT_FALSE(grant->expires);

    // A version of 2 reads here; refusing it is the token reader's business.
    auto v2 = read_grant_body(parsed(with_member("v", "2")));
    ASSERT_TRUE(v2);
    EXPECT_EQ(v2->version, 2);
    EXPECT_FALSE(check_grant_body(*v2));
}

struct ValueErrorCase {
    std::string name;
    std::string member;
    std::string value;  // empty: the member is left out
    std::string error;
};

TEST(GrantRecordValue, ErrorTable) {
    const std::string keys_upper = "[\"" + std::string(64, 'A') + "\"]";
    const ValueErrorCase cases[] = {
        {"unknown member", "note", "\"hi\"",
         "unknown field `note`, expected one of `v`, `network`, `id`, `subject`, `targets`, "
         "`permissions`, `ports`, `role`, `issued`, `expires`, `issuer`"},
        {"missing issuer", "issuer", "", "missing field `issuer`"},
        {"missing subject", "subject", "", "missing field `subject`"},
        {"negative version", "v", "-1", "invalid value: integer `-1`, expected u8"},
        {"version 256", "v", "256", "invalid value: integer `256`, expected u8"},
        {"fractional version", "v", "1.5", "invalid type: floating point `1.5`, expected u8"},
        {"negative time", "issued", "-5", "invalid value: integer `-5`, expected u64"},
        {"fractional time", "issued", "1.0", "invalid type: floating point `1.0`, expected u64"},
        {"string time", "expires", "\"soon\"", "invalid type: string \"soon\", expected u64"},
        {"network of 64 digits", "network", "\"" + std::string(64, '1') + "\"", "wrong length"},
        {"id not a string", "id", "7", "invalid type: integer `7`, expected a string"},
        {"issuer of 63 digits", "issuer", "\"" + std::string(63, 'c') + "\"", "wrong length"},
        {"issuer with a G", "issuer", "\"G" + std::string(63, 'c') + "\"", "not lowercase hex"},
        {"issuer in upper case", "issuer", "\"" + std::string(64, 'C') + "\"", "not lowercase hex"},
        {"targets ALL", "targets", "\"ALL\"", "unknown targets"},
        {"targets with an upper-case key", "targets", keys_upper,
         "data did not match any variant of untagged enum TargetsText"},
        {"targets of a short key", "targets", "[\"abc\"]",
         "data did not match any variant of untagged enum TargetsText"},
        {"targets a number", "targets", "5",
         "data did not match any variant of untagged enum TargetsText"},
        {"targets an object", "targets", "{}",
         "data did not match any variant of untagged enum TargetsText"},
        {"subject a number", "subject", "5", "invalid type: integer `5`, expected struct Subject"},
        {"subject without a key", "subject", R"({"name":"x"})", "missing field `deviceKey`"},
        {"subject with an extra member", "subject",
         R"({"name":"x","deviceKey":")" + device_hex + R"(","os":1})",
         "unknown field `os`, expected one of `name`, `deviceKey`, `networkKey`"},
        {"short subject array", "subject", R"(["x"])",
         "invalid length 1, expected struct Subject with 3 elements"},
        {"long subject array", "subject", R"(["x",")" + device_hex + R"(",null,1])",
         "invalid length 4, expected fewer elements in array"},
        {"permissions a string", "permissions", "\"all\"",
         "invalid type: string \"all\", expected struct Permissions"},
        {"permissions of six", "permissions", "[true,true,true,true,true,true]",
         "invalid length 6, expected struct Permissions with 7 elements"},
        {"permission a number", "permissions",
         R"({"screen":1,"audio":true,"control":true,"clipboard":false,"files":false,)"
         R"("privateNetwork":true,"console":false})",
         "invalid type: integer `1`, expected a boolean"},
        {"ports a string", "ports", "\"tcp:22\"",
         "invalid type: string \"tcp:22\", expected a sequence"},
        {"port a number", "ports", "[22]", "invalid type: integer `22`, expected a string"},
        {"role unknown", "role", "\"admin\"",
         "unknown variant `admin`, expected `member` or `owner`"},
        {"role in upper case", "role", "\"Owner\"",
         "unknown variant `Owner`, expected `member` or `owner`"},
        {"role a number", "role", "1", "invalid type: integer `1`, expected string or map"},
        {"role an object of two", "role", R"({"owner":null,"member":null})",
         "invalid value: map, expected map with a single key"},
        {"role an unknown object", "role", R"({"admin":null})",
         "unknown variant `admin`, expected `member` or `owner`"},
    };
    for (const auto& c : cases) {
        auto grant = read_grant_body(parsed(with_member(c.member, c.value)));
        ASSERT_FALSE(grant) << c.name;
        EXPECT_EQ(grant.error().text(), c.error) << c.name;
        EXPECT_FALSE(grant.error().has_position()) << c.name;
    }
}

TEST(GrantRecordValue, PiecesInTheirOtherForms) {
    // The array form of a subject, with the optional network key left off the end.
    auto subject = read_subject_value(parsed(R"(["Mac",")" + device_hex + R"("])"));
    ASSERT_TRUE(subject) << subject.error().text();
    EXPECT_EQ(subject->name, "Mac");
    EXPECT_FALSE(subject->network_key);

    auto permissions = read_permissions_value(parsed("[true,false,false,false,false,false,true]"));
    ASSERT_TRUE(permissions) << permissions.error().text();
    EXPECT_TRUE(permissions->screen);
    EXPECT_TRUE(permissions->console);
    EXPECT_FALSE(permissions->audio);

    EXPECT_EQ(read_role_value(parsed(R"({"owner":null})")), Role::owner);
    EXPECT_EQ(read_role_value(parsed(R"("member")")), Role::member);

    auto targets = read_targets_value(parsed("[\"" + device_hex + "\",\"" + issuer_hex + "\"]"));
    ASSERT_TRUE(targets);
    ASSERT_TRUE(targets->list);
    ASSERT_EQ(targets->list->size(), 2u);
    EXPECT_EQ(hex((*targets->list)[1]), issuer_hex);
    auto empty = read_targets_value(parsed("[]"));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->list && empty->list->empty());

    const auto null_id = read_optional_id_value(parsed("null"));
    ASSERT_TRUE(null_id);
    EXPECT_FALSE(*null_id);
    const auto null_time = read_optional_u64_value(parsed("null"));
    ASSERT_TRUE(null_time);
    EXPECT_FALSE(*null_time);
    const auto largest = read_optional_u64_value(parsed("18446744073709551615"));
    ASSERT_TRUE(largest);
    EXPECT_EQ(*largest, 18446744073709551615u);
    const auto null_key = read_optional_key_value(parsed("null"));
    ASSERT_TRUE(null_key);
    EXPECT_FALSE(*null_key);
}

TEST(GrantRecordValue, FindVersionMember) {
    EXPECT_EQ(find_version_member(parsed(R"({"a":1,"v":"x"})"))->as_string(), "x");
    EXPECT_EQ(find_version_member(parsed(R"({"a":1})")), nullptr);
    EXPECT_EQ(find_version_member(parsed(R"([1])")), nullptr);
}

TEST(RemovalRecordValue, ReadsAnyCombinationOfGrantAndSubject) {
    const std::string base =
        R"({"v":1,"network":")" + network_hex + R"(","issued":5,"issuer":")" + issuer_hex + "\"";
    auto neither = read_removal_body(parsed(base + "}"));
    ASSERT_TRUE(neither) << neither.error().text();
    EXPECT_FALSE(neither->grant);
    EXPECT_FALSE(neither->subject);
    auto both = read_removal_body(parsed(base + R"(,"grant":")" + id_hex + R"(","subject":")" +
                                         device_hex + R"(","until":9})"));
    ASSERT_TRUE(both) << both.error().text();
    EXPECT_TRUE(both->grant && both->subject);
    EXPECT_EQ(both->until, 9u);
    auto extra = read_removal_body(parsed(base + R"(,"reason":"x"})"));
    ASSERT_FALSE(extra);
    EXPECT_EQ(extra.error().text(),
              "unknown field `reason`, expected one of `v`, `network`, `grant`, `subject`, "
              "`issued`, `until`, `issuer`");
    auto subject_null = read_removal_body(parsed(base + R"(,"subject":null})"));
    ASSERT_TRUE(subject_null);
    EXPECT_FALSE(subject_null->subject);
}

// ---- check_grant_body

struct BodyCase {
    std::string name;
    std::function<void(Grant&)> change;
    bool well_formed;
};

std::string utf8_of(char32_t c) {
    std::string out;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

// "a" and the character (appended: g++ 12 at -O3 reports a false overlap in `"a" + std::string`).
std::string a_then(char32_t c) {
    return std::string("a").append(utf8_of(c));
}

std::vector<Key> keys(std::size_t count) {
    std::vector<Key> list;
    for (std::size_t i = 0; i < count; ++i)
        list.push_back(filled_key(static_cast<std::uint8_t>(i)));
    return list;
}

TEST(CheckGrantBody, RuleTable) {
    const auto with_network_key = [](Grant& g) {
        g.permissions.private_network = true;
        g.subject.network_key = filled_key(0xbb);
    };
    const BodyCase cases[] = {
        {"the sample", [](Grant&) {}, true},
        {"version 2", [](Grant& g) { g.version = 2; }, false},
        {"version 0", [](Grant& g) { g.version = 0; }, false},
        {"name of 256 bytes", [](Grant& g) { g.subject.name = std::string(256, 'n'); }, true},
        {"name of 257 bytes", [](Grant& g) { g.subject.name = std::string(257, 'n'); }, false},
        {"name of 256 bytes in two-byte characters",
         [](Grant& g) {
             g.subject.name.clear();
             for (int i = 0; i < 128; ++i) g.subject.name += utf8_of(0xE9);
         },
         true},
        {"empty name", [](Grant& g) { g.subject.name.clear(); }, false},
        {"name with U+001F", [](Grant& g) { g.subject.name = a_then(0x1F); }, false},
        {"name with U+0020", [](Grant& g) { g.subject.name = "a b"; }, true},
        {"name with U+007F", [](Grant& g) { g.subject.name = a_then(0x7F); }, false},
        {"name with U+0085", [](Grant& g) { g.subject.name = a_then(0x85); }, false},
        {"name with U+009F", [](Grant& g) { g.subject.name = a_then(0x9F); }, false},
        {"name with U+00A0", [](Grant& g) { g.subject.name = a_then(0xA0); }, true},
        {"name with U+2028", [](Grant& g) { g.subject.name = a_then(0x2028); }, true},
        {"name that is not UTF-8", [](Grant& g) { g.subject.name = "a\xff"; }, false},
        {"no targets", [](Grant& g) { g.targets = Targets::keys({}); }, false},
        {"one target", [](Grant& g) { g.targets = Targets::keys(keys(1)); }, true},
        {"64 targets", [](Grant& g) { g.targets = Targets::keys(keys(64)); }, true},
        {"65 targets", [](Grant& g) { g.targets = Targets::keys(keys(65)); }, false},
        {"control without screen",
         [](Grant& g) {
             g.permissions.control = true;
             g.permissions.screen = false;
         },
         false},
        {"control with screen", [](Grant& g) { g.permissions.control = true; }, true},
        {"screen without control", [](Grant& g) { g.permissions.control = false; }, true},
        {"privateNetwork with a network key", with_network_key, true},
        {"privateNetwork without a network key",
         [](Grant& g) { g.permissions.private_network = true; }, false},
        {"a network key without privateNetwork",
         [](Grant& g) { g.subject.network_key = filled_key(0xbb); }, false},
        {"32 ports",
         [&](Grant& g) {
             with_network_key(g);
             g.ports.assign(32, "tcp:22");
         },
         true},
        {"33 ports",
         [&](Grant& g) {
             with_network_key(g);
             g.ports.assign(33, "tcp:22");
         },
         false},
        {"a port without a network key", [](Grant& g) { g.ports = {"tcp:22"}; }, false},
        {"a port the rule reader refuses",
         [&](Grant& g) {
             with_network_key(g);
             g.ports = {"tcp:22", "tcp:90-80"};
         },
         false},
        {"expires equal to issued", [](Grant& g) { g.expires = g.issued; }, false},
        {"expires before issued", [](Grant& g) { g.expires = g.issued - 1; }, false},
        {"expires a second after issued", [](Grant& g) { g.expires = g.issued + 1; }, true},
    };
    for (const auto& c : cases) {
        Grant grant = sample_grant(filled_id(1), filled_key(0xaa), filled_key(0xcc));
        c.change(grant);
        EXPECT_EQ(check_grant_body(grant).has_value(), c.well_formed) << c.name;
        if (!c.well_formed) {
            EXPECT_EQ(check_grant_body(grant).error(), RefusalCode::malformed) << c.name;
        }
    }
}

TEST(IsGrantRemoved, ByIdAndByDeviceUpToTheIssueTime) {
    const Grant grant = sample_grant(filled_id(1), filled_key(0xdd), filled_key(0xcc), 7);
    RemovedGrants grants;
    RemovedDevices devices;
    EXPECT_FALSE(is_grant_removed(grants, devices, grant));
    grants.insert(filled_id(8));
    EXPECT_FALSE(is_grant_removed(grants, devices, grant));
    grants.insert(filled_id(7));
    EXPECT_TRUE(is_grant_removed(grants, devices, grant));
    grants.clear();
    devices[filled_key(0xdd)] = grant.issued - 1;  // a second earlier: not removed
    EXPECT_FALSE(is_grant_removed(grants, devices, grant));
    devices[filled_key(0xdd)] = grant.issued;  // the same second: removed
    EXPECT_TRUE(is_grant_removed(grants, devices, grant));
    Grant later = grant;
    later.issued += 1;
    EXPECT_FALSE(is_grant_removed(grants, devices, later));
    devices.clear();
    devices[filled_key(0xee)] = grant.issued + 100;  // another device
    EXPECT_FALSE(is_grant_removed(grants, devices, grant));
}

// ---- writers

TEST(GrantRecordWriters, GrantBodyIsCompactInDeclarationOrder) {
    Grant grant = sample_grant(filled_id(0x11), filled_key(0xaa), filled_key(0xcc), 0x22);
    grant.subject.name = "Tom's \"Mac\"";
    std::string minimal;
    write_grant_body(grant, minimal);
    EXPECT_EQ(minimal, R"({"v":1,"network":")" + network_hex + R"(","id":")" + id_hex +
                           R"(","subject":{"name":"Tom's \"Mac\"","deviceKey":")" + device_hex +
                           R"("},"targets":"all","permissions":{"screen":true,"audio":false,)"
                           R"("control":false,"clipboard":false,"files":false,)"
                           R"("privateNetwork":false,"console":false},"role":"member",)"
                           R"("issued":1700000000,"issuer":")" +
                           issuer_hex + R"("})");

    grant.version = 9;  // writers always put 1
    grant.subject.name = "Pixel";
    grant.permissions.private_network = true;
    grant.subject.network_key = filled_key(0xbb);
    grant.ports = {"tcp:22", "udp:53"};
    grant.targets = Targets::keys({filled_key(0xaa)});
    grant.role = Role::owner;
    grant.expires = t0 + 60;
    std::string full;
    write_grant_body(grant, full);
    EXPECT_EQ(full, R"({"v":1,"network":")" + network_hex + R"(","id":")" + id_hex +
                        R"(","subject":{"name":"Pixel","deviceKey":")" + device_hex +
                        R"(","networkKey":")" + network_key_hex + R"("},"targets":[")" +
                        device_hex +
                        R"("],"permissions":{"screen":true,"audio":false,"control":false,)"
                        R"("clipboard":false,"files":false,"privateNetwork":true,)"
                        R"("console":false},"ports":["tcp:22","udp:53"],"role":"owner",)"
                        R"("issued":1700000000,"expires":1700000060,"issuer":")" +
                        issuer_hex + R"("})");
}

TEST(GrantRecordWriters, RemovalBodyLeavesOutWhatIsUnset) {
    Removal removal = sample_removal(filled_id(0x11), filled_key(0xcc));
    removal.grant = filled_id(0x22);
    std::string by_grant;
    write_removal_body(removal, by_grant);
    EXPECT_EQ(by_grant, R"({"v":1,"network":")" + network_hex + R"(","grant":")" + id_hex +
                            R"(","issued":1700000000,"issuer":")" + issuer_hex + R"("})");
    removal.grant.reset();
    removal.subject = filled_key(0xaa);
    removal.until = t0 + 5;
    std::string by_device;
    write_removal_body(removal, by_device);
    EXPECT_EQ(by_device, R"({"v":1,"network":")" + network_hex + R"(","subject":")" + device_hex +
                             R"(","issued":1700000000,"until":1700000005,)"
                             R"("issuer":")" +
                             issuer_hex + R"("})");
}

TEST(GrantRecordWriters, AccessAndParcelEntries) {
    AccessEntry entry;
    entry.subject = Subject{"Pixel", filled_key(0xaa), std::nullopt};
    entry.permissions.screen = true;
    entry.grants = {filled_id(0x22)};
    entry.issuer = filled_key(0xcc);
    std::string access;
    write_access_entry(entry, access);
    EXPECT_EQ(access, R"({"subject":{"name":"Pixel","deviceKey":")" + device_hex +
                          R"("},"permissions":{"screen":true,"audio":false,"control":false,)"
                          R"("clipboard":false,"files":false,"privateNetwork":false,)"
                          R"("console":false},"ports":[],"role":"member","grants":[")" +
                          id_hex + R"("],"issuer":")" + issuer_hex + R"("})");
    entry.expires = 7;
    entry.role = Role::owner;
    entry.ports = {"tcp:22"};
    access.clear();
    write_access_entry(entry, access);
    EXPECT_NE(access.find(R"("ports":["tcp:22"],"expires":7,"role":"owner",)"), std::string::npos)
        << access;

    ParcelEntry parcel;
    parcel.text = "lvr1.x.y";
    parcel.kind = "removal";
    parcel.subject = filled_key(0xaa);
    parcel.issuer = filled_key(0xcc);
    std::string removal;
    write_parcel_entry(parcel, removal);
    EXPECT_EQ(removal, R"({"text":"lvr1.x.y","kind":"removal","subject":")" + device_hex +
                           R"(","issuer":")" + issuer_hex + R"("})");
    parcel.kind = "grant";
    parcel.id = filled_id(0x22);
    parcel.targets = Targets::keys({filled_key(0xaa)});
    parcel.expires = 9;
    parcel.name = "P";
    parcel.network_key = filled_key(0xbb);
    parcel.role = Role::member;
    std::string grant;
    write_parcel_entry(parcel, grant);
    EXPECT_EQ(grant, R"({"text":"lvr1.x.y","kind":"grant","id":")" + id_hex + R"(","subject":")" +
                         device_hex + R"(","targets":[")" + device_hex +
                         R"("],"expires":9,"name":"P","networkKey":")" + network_key_hex +
                         R"(","role":"member","issuer":")" + issuer_hex + R"("})");
}

}  // namespace
}  // namespace lumenvale::net
