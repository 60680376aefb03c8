// Finding desktop-sharing computers against a scripted DNS-SD: which records are followed, the
// port and name rules, the limit of 32 instances, this computer's own name, and the order.
#include <gtest/gtest.h>

#include <map>

#include "host/src/desktop/desktop_services.h"

namespace lumenvale::host {
namespace {

using platform::DnsRecord;
using platform::DnsRecordType;

// Answers from a table keyed by (name, type), recording every question.
struct ScriptedDns {
    std::map<std::pair<std::string, DnsRecordType>, std::vector<DnsRecord>> answers;
    std::vector<std::string> asked;

    DnsQuery query() {
        return [this](const std::string& name, DnsRecordType type) {
            asked.push_back((type == DnsRecordType::ptr ? "PTR " : "SRV ") + name);
            auto found = answers.find({name, type});
            return found == answers.end() ? std::vector<DnsRecord>{} : found->second;
        };
    }
    void instance(const std::string& instance, std::vector<DnsRecord> srv) {
        answers[{"_lv-desktop._tcp.local", DnsRecordType::ptr}].push_back(
            {DnsRecordType::ptr, instance + ".", 0});
        answers[{instance, DnsRecordType::srv}] = std::move(srv);
    }
};

DnsRecord srv(std::string target, std::uint16_t port = 47021) {
    return {DnsRecordType::srv, std::move(target), port};
}

TEST(DesktopServices, NamesOfTheAdvertisement) {
    EXPECT_EQ(desktop_instance_name("PC-1"), "PC-1._lv-desktop._tcp.local");
    EXPECT_EQ(desktop_host_name("PC-1"), "PC-1.local");
}

TEST(DesktopServices, FollowsInstancesToTheirHosts) {
    ScriptedDns dns;
    dns.instance("PC-1._lv-desktop._tcp.local", {srv("PC-1.local.")});
    // Another port is ignored, a second target on the right port is kept.
    dns.instance("zeta._lv-desktop._tcp.local", {srv("zeta.local", 47020), srv("DESK-2.local..")});
    // The same host through two instances appears once.
    dns.instance("desk two._LV-DESKTOP._TCP.LOCAL", {srv("DESK-2.local.")});
    // A PTR answer that names no instance of the service is not followed.
    dns.instance("printer._ipp._tcp.local", {srv("printer.local")});
    dns.instance("_lv-desktop._tcp.local", {srv("bare.local")});
    // A record of another type in the answer is not taken.
    dns.answers[{"_lv-desktop._tcp.local", DnsRecordType::ptr}].push_back(
        {DnsRecordType::srv, "odd._lv-desktop._tcp.local", 47021});
    // This computer's own name, in another case, is left out.
    dns.instance("me._lv-desktop._tcp.local", {srv("pc-9.LOCAL.")});
    // An answer with markup in it is a name like any other.
    dns.instance("x._lv-desktop._tcp.local", {srv("<img src=x onerror=alert(1)>.local")});

    const auto found = find_desktop_services(dns.query(), std::string("PC-9"));
    EXPECT_EQ(found, (std::vector<std::string>{"<img src=x onerror=alert(1)>.local", "DESK-2.local",
                                               "PC-1.local", "bare.local"}));
    EXPECT_EQ(std::count(dns.asked.begin(), dns.asked.end(), "SRV printer._ipp._tcp.local"), 0);
    EXPECT_EQ(std::count(dns.asked.begin(), dns.asked.end(), "SRV odd._lv-desktop._tcp.local"), 0);
    EXPECT_EQ(dns.asked.front(), "PTR _lv-desktop._tcp.local");
}

TEST(DesktopServices, AtMostTheFirst32InstancesInSortedOrder) {
    ScriptedDns dns;
    for (int i = 0; i < 40; ++i) {
        char label[8];
        std::snprintf(label, sizeof label, "h%02d", 39 - i);  // handed out in reverse
        dns.instance(std::string(label) + "._lv-desktop._tcp.local",
                     {srv(std::string(label) + ".local")});
    }
    const auto found = find_desktop_services(dns.query(), std::nullopt);
    ASSERT_EQ(found.size(), 32u);
    EXPECT_EQ(found.front(), "h00.local");
    EXPECT_EQ(found.back(), "h31.local");
    EXPECT_EQ(dns.asked.size(), 33u);
}

TEST(DesktopServices, NoAnswersGiveAnEmptyList) {
    ScriptedDns dns;
    EXPECT_TRUE(find_desktop_services(dns.query(), std::string("PC")).empty());
}

TEST(DesktopServices, WireNamesBecomeDottedText) {
    const std::uint8_t name[] = {4, 'P', 'C', '-', '1', 5, 'l', 'o', 'c', 'a', 'l', 0};
    EXPECT_EQ(platform::dns_wire_name_text(name, sizeof name), "PC-1.local.");
    const std::uint8_t dotted[] = {3, 'a', '.', 'b', 0};
    EXPECT_EQ(platform::dns_wire_name_text(dotted, sizeof dotted), "a\\.b.");
    const std::uint8_t cut[] = {5, 'a', 'b'};
    EXPECT_EQ(platform::dns_wire_name_text(cut, sizeof cut), std::nullopt);
    const std::uint8_t unterminated[] = {1, 'a'};
    EXPECT_EQ(platform::dns_wire_name_text(unterminated, sizeof unterminated), std::nullopt);
}

}  // namespace
}  // namespace lumenvale::host
