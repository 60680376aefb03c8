// The rules of what crosses the adapter, above any device: only IPv4 packets of at least 20
// bytes that fit come in, and no packet over 65535 bytes reaches the device going out, alone or
// in a batch (the packets before it in the batch are written, none after it).
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "lumenvale-net/src/tun_adapter.h"

namespace lumenvale::net {
namespace {

class RecordingAdapter final : public TunAdapter {
  public:
    std::deque<base::Bytes> to_read;
    std::vector<base::Bytes> written;

    std::string name() const override { return "test"; }
    NativeSocket handle() const override { return no_socket; }

  protected:
    std::expected<std::optional<std::size_t>, AdapterError> read_packet(
        base::MutableByteView buffer) override {
        if (to_read.empty()) return std::nullopt;
        const base::Bytes packet = std::move(to_read.front());
        to_read.pop_front();
        std::copy_n(packet.begin(), std::min(packet.size(), buffer.size()), buffer.begin());
        return packet.size();
    }
    std::expected<void, AdapterError> write_packet(base::ByteView packet) override {
        written.emplace_back(packet.begin(), packet.end());
        return {};
    }
};

base::Bytes ipv4_packet(std::size_t size, std::uint8_t mark) {
    base::Bytes packet(size, mark);
    packet[0] = 0x45;
    return packet;
}

TEST(TunAdapterRules, OnlyWholeIpv4PacketsOfTwentyBytesOrMoreComeIn) {
    RecordingAdapter adapter;
    base::Bytes ipv6(60, 1);
    ipv6[0] = 0x60;
    adapter.to_read = {ipv4_packet(19, 1), ipv6, ipv4_packet(101, 2), ipv4_packet(20, 3),
                       ipv4_packet(4000, 4)};
    std::vector<std::uint8_t> buffer(1500);
    auto first = adapter.receive(buffer);
    ASSERT_TRUE(first && *first);
    EXPECT_EQ(**first, 101u);
    EXPECT_EQ(buffer[1], 2);
    auto second = adapter.receive(buffer);
    ASSERT_TRUE(second && *second);
    EXPECT_EQ(**second, 20u);
    // Longer than the buffer: dropped, and then nothing waits.
    auto third = adapter.receive(buffer);
    ASSERT_TRUE(third);
    EXPECT_FALSE(*third);
}

TEST(TunAdapterRules, NothingOver65535BytesReachesTheDevice) {
    struct Case {
        std::string name;
        std::vector<std::size_t> sizes;
        std::vector<std::size_t> written;
        bool refused;
    };
    const std::vector<Case> cases = {
        {"largest alone", {65535}, {65535}, false},
        {"one over alone", {65536}, {}, true},
        {"a batch that fits", {20, 1280, 65535}, {20, 1280, 65535}, false},
        {"one over in the middle", {100, 65536, 200}, {100}, true},
        {"one over first", {70000, 100}, {}, true},
        {"empty batch", {}, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingAdapter adapter;
        std::vector<base::Bytes> packets;
        for (std::size_t size : c.sizes) packets.push_back(ipv4_packet(size, 7));
        std::vector<base::ByteView> views(packets.begin(), packets.end());
        const auto sent = c.sizes.size() == 1 ? adapter.send(views[0]) : adapter.send_all(views);
        EXPECT_EQ(!sent, c.refused);
        if (!sent) {
            EXPECT_EQ(sent.error().text, "packet too large");
        }
        std::vector<std::size_t> written;
        for (const auto& packet : adapter.written) written.push_back(packet.size());
        EXPECT_EQ(written, c.written);
    }
}

}  // namespace
}  // namespace lumenvale::net
