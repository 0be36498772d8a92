#include "main/discovery.hpp"

#include <net/if.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include "models/app_state.hpp"

namespace main_discovery_test {

namespace {

using namespace tessaly;
namespace asio = boost::asio;
using asio::ip::udp;

// The first is the identity of the node under test, as make_state sets it; the second belongs to
// some other node. Both have the form the decoder demands, 64 lower-case hex digits.
const std::string fp_a(64, 'a');
const std::string fp_b(64, 'b');

TEST(BeaconTargets, SubnetBroadcastOnlyForAnIpv4LanAddress) {
    const auto at = [](const char* address) {
        // The port is written out instead of taken from node::discovery_port, so a change of that
        // constant shows up here.
        return udp::endpoint(asio::ip::make_address_v4(address), 5354);
    };
    EXPECT_EQ(node::beacon_targets("192.168.1.20"),
              (std::vector<udp::endpoint>{at("192.168.1.255"), at("255.255.255.255")}));
    EXPECT_EQ(node::beacon_targets("10.0.7.255"),
              (std::vector<udp::endpoint>{at("10.0.7.255"), at("255.255.255.255")}));
    // Each of these, even the IPv4-mapped address and the one with leading zeros, counts as not
    // IPv4 and leaves just the limited broadcast.
    for (const char* not_ipv4 : {"fe80::1", "::ffff:192.168.1.20", "my-phone.local", "192.168.001.20", ""}) {
        EXPECT_EQ(node::beacon_targets(not_ipv4), std::vector<udp::endpoint>{at("255.255.255.255")})
            << not_ipv4;
    }
}

TEST(EncodeBeacon, CompactMembersInOrderWithPlainUtf8) {
    // Whole strings are compared, so the order of the members and the absence of spaces are part
    // of what is checked.
    EXPECT_EQ(node::encode_beacon({"Кухня 2", "192.168.1.20", 8443, fp_a}),
              R"({"name":"Кухня 2","ip":"192.168.1.20","port":8443,"fingerprint":")" + fp_a + R"("})");
    EXPECT_EQ(node::encode_beacon({"say \"hi\"\\\n", "", 0, "f"}),
              R"({"name":"say \"hi\"\\\n","ip":"","port":0,"fingerprint":"f"})");
    // A name that is not UTF-8 is still sent, with the bad byte replaced.
    EXPECT_EQ(node::encode_beacon({"a\xff", "1.2.3.4", 65535, "f"}),
              "{\"name\":\"a\xEF\xBF\xBD\",\"ip\":\"1.2.3.4\",\"port\":65535,\"fingerprint\":\"f\"}");
}

TEST(DecodeBeacon, RoundTripsAnEncodedBeacon) {
    // The quotes and the Cyrillic letters make the name pass through both escaping and unescaping.
    const node::BeaconPacket sent{"Гостиная \"TV\"", "10.0.0.5", 8080, fp_a};
    const auto received = node::decode_beacon(node::encode_beacon(sent));
    ASSERT_TRUE(received);
    EXPECT_EQ(received->name, sent.name);
    EXPECT_EQ(received->ip, sent.ip);
    EXPECT_EQ(received->port, sent.port);
    EXPECT_EQ(received->fingerprint, sent.fingerprint);
}

struct DecodeCase {
    const char* label;
    std::string bytes;
    bool valid;
    // Rows expected to be refused leave this out; it is compared for accepted beacons alone.
    std::uint16_t port = 0;
};

TEST(DecodeBeacon, AcceptsOnlyWellFormedBeacons) {
    // A bare member without comma or braces, so that each row can put it where it wants. Every row
    // expected to be valid uses it, which is why the loop can compare with fp_b.
    const std::string fp = R"("fingerprint":")" + fp_b + R"(")";
    // Unknown members, any order and surrounding white space are accepted, but a duplicated member
    // or anything else after the object is not. The port must be written as an integer from 0 to
    // 65535: 8443.0 is refused although its value is whole, and 18446744073709551616 is 2^64, one
    // more than an unsigned 64-bit integer holds.
    const std::vector<DecodeCase> cases = {
        {"valid", R"({"name":"N","ip":"10.0.0.5","port":8443,)" + fp + "}", true, 8443},
        {"other order", "{" + fp + R"(,"port":1,"ip":"","name":"N"})", true, 1},
        {"extra member", R"({"name":"N","ip":"","port":65535,"v":[1,{}],)" + fp + "}", true, 65535},
        {"port zero", R"({"name":"N","ip":"","port":0,)" + fp + "}", true, 0},
        {"white space around",
         " \t\r\n"
         R"({ "name" : "N", "ip" : "", "port" : 7, )" +
             fp + "}\n ",
         true, 7},
        {"missing fingerprint", R"({"name":"N","ip":"","port":8443})", false},
        {"missing name", R"({"ip":"","port":8443,)" + fp + "}", false},
        {"port 70000", R"({"name":"N","ip":"","port":70000,)" + fp + "}", false},
        {"port 65536", R"({"name":"N","ip":"","port":65536,)" + fp + "}", false},
        {"port string", R"({"name":"N","ip":"","port":"8443",)" + fp + "}", false},
        {"port -1", R"({"name":"N","ip":"","port":-1,)" + fp + "}", false},
        {"port 1.5", R"({"name":"N","ip":"","port":1.5,)" + fp + "}", false},
        {"port 8443.0", R"({"name":"N","ip":"","port":8443.0,)" + fp + "}", false},
        {"port huge", R"({"name":"N","ip":"","port":18446744073709551616,)" + fp + "}", false},
        {"name not a string", R"({"name":5,"ip":"","port":1,)" + fp + "}", false},
        {"ip null", R"({"name":"N","ip":null,"port":1,)" + fp + "}", false},
        {"duplicated member", R"({"name":"N","name":"M","ip":"","port":1,)" + fp + "}", false},
        {"trailing data", R"({"name":"N","ip":"","port":1,)" + fp + "}x", false},
        {"two objects", R"({"name":"N","ip":"","port":1,)" + fp + "}{}", false},
        {"not an object", "[1,2]", false},
        {"a string", R"("hello")", false},
        {"empty", "", false},
        {"invalid utf-8", "{\"name\":\"\xff\",\"ip\":\"\",\"port\":1," + fp + "}", false},
        // only 64 lower-case hex digits are a fingerprint
        {"short fingerprint", R"({"name":"N","ip":"","port":1,"fingerprint":"abcdef12"})", false},
        {"upper-case fingerprint",
         R"({"name":"N","ip":"","port":1,"fingerprint":")" + std::string(64, 'F') + R"("})", false},
        {"65 digits", R"({"name":"N","ip":"","port":1,"fingerprint":")" + fp_b + R"(0"})", false},
        {"not hex", R"({"name":"N","ip":"","port":1,"fingerprint":")" + std::string(64, 'z') + R"("})",
         false},
    };
    for (const auto& c : cases) {
        const auto beacon = node::decode_beacon(c.bytes);
        EXPECT_EQ(beacon.has_value(), c.valid) << c.label;
        // Checking both keeps an empty optional from being read, and avoids further failures for a
        // row that was wrongly accepted.
        if (beacon && c.valid) {
            EXPECT_EQ(beacon->port, c.port) << c.label;
            EXPECT_EQ(beacon->fingerprint, fp_b) << c.label;
        }
    }
}

TEST(DecodeBeacon, CutsTheNameToWholeCharacters) {
    std::string name;
    for (int i = 0; i < 900; ++i)
        name += "ж";
    const auto beacon = node::decode_beacon(node::encode_beacon(node::BeaconPacket{name, "", 1, fp_b}));
    ASSERT_TRUE(beacon);
    // Each letter takes two bytes, so 900 of them make 1800 bytes, and the 256 bytes kept are 128
    // whole letters.
    EXPECT_EQ(beacon->name, name.substr(0, 256));
}

// A beacon names an address on the subnet it came from, or it is registered at the datagram's source.
TEST(BeaconAddress, OnlyAHostOfTheSourceSubnetIsTakenAsAnnounced) {
    const std::vector<node::Subnet> subnets = {
        {{127, 0, 0, 1}, 8},
        {{192, 168, 1, 23}, 24},
        {{10, 20, 0, 5}, 16},
    };
    struct Case {
        const char* announced;
        const char* source;
        const char* registered;
    };
    const Case cases[] = {
        {"192.168.1.40", "192.168.1.40", "192.168.1.40"},
        {"192.168.1.41", "192.168.1.40", "192.168.1.41"},  // another host of the subnet: as announced
        {"10.213.77.200", "192.168.1.40", "192.168.1.40"}, // a third party elsewhere: the source
        {"192.168.2.41", "192.168.1.40", "192.168.1.40"},
        {"192.168.1.255", "192.168.1.40", "192.168.1.40"}, // the subnet's broadcast
        {"192.168.1.0", "192.168.1.40", "192.168.1.40"},   // and its own address
        {"10.20.99.7", "10.20.1.1", "10.20.99.7"},         // the interface's /16
        {"10.21.0.7", "10.20.1.1", "10.20.1.1"},
        {"172.16.5.9", "172.16.5.1", "172.16.5.9"}, // no interface of that net: the source's /24
        {"172.16.6.9", "172.16.5.1", "172.16.5.1"},
        {"", "192.168.1.40", "192.168.1.40"},
        {"0.0.0.0", "192.168.1.40", "192.168.1.40"},
        {"localhost", "192.168.1.40", "192.168.1.40"},
        {"phone.lan", "192.168.1.40", "192.168.1.40"},
        {"192.168.1.041", "192.168.1.40", "192.168.1.40"},
        {"fe80::1", "192.168.1.40", "192.168.1.40"},
        {"127.0.0.2", "192.168.1.40", "192.168.1.40"}, // loopback named from the LAN
        {"127.0.0.9", "127.0.0.5", "127.0.0.9"},       // on lo itself (its rule is upsert_peer's)
    };
    for (const auto& c : cases) {
        EXPECT_EQ(node::beacon_address(c.announced, asio::ip::make_address(c.source), subnets), c.registered)
            << c.announced << " from " << c.source;
    }
}

TEST(DecodeBeacon, LongDatagramCutAtTheBufferIsInvalid) {
    const std::string head = R"({"name":")";
    const std::string tail = R"(","ip":"","port":1,"fingerprint":")" + fp_b + R"("})";
    // The filler is 3000 bytes less the head and the tail, so the datagram is exactly 3000 bytes
    // whatever the length of the other members.
    const std::string datagram = head + std::string(3000 - head.size() - tail.size(), 'x') + tail;
    ASSERT_EQ(datagram.size(), 3000u);
    ASSERT_TRUE(node::decode_beacon(datagram)); // whole, it would be accepted
    // The cut falls inside the long name, so its string and the object are never closed. This
    // needs a buffer smaller than 3000 bytes: otherwise substr would return the whole, valid
    // datagram.
    EXPECT_FALSE(node::decode_beacon(std::string_view(datagram).substr(0, node::beacon_buffer_size)));
}

// ---- The socket tasks, only ever inside a private network namespace
// ----------------------------------------

constexpr const char* in_namespace_variable = "TESSALY_DISCOVERY_TEST_NETNS";
// Used both for the script that configures lan0 and for the node's own state, so the two agree.
constexpr const char* lan_address = "10.213.77.1";

// Inside the namespace the outer test made: lo, and a veth pair lan0 (10.213.77.1/24) / lan1, nothing else.
bool in_private_namespace() {
    // The variable alone is not enough, since it could be set by hand on an ordinary network. The
    // interface names must match as well, exactly and with no extra one.
    if (!std::getenv(in_namespace_variable)) return false;
    std::set<std::string> names;
    auto* list = if_nameindex();
    if (!list) return false;
    // The array ends with an entry whose index is 0. The names are copied into the set before the
    // array is freed.
    for (auto* entry = list; entry->if_index != 0; ++entry)
        names.insert(entry->if_name);
    if_freenameindex(list);
    return names == std::set<std::string>{"lo", "lan0", "lan1"};
}

// The beacons of these tests come from the namespace's loopback: a node whose LAN that is.
std::shared_ptr<models::AppState> make_state(std::string name, std::string ip) {
    return std::make_shared<models::AppState>(std::move(name), std::move(ip), 8443, fp_a,
                                              std::make_shared<models::PeerTable>(),
                                              /*trusted_only=*/false, /*loopback_lan=*/true);
}

// Runs the context until the condition holds or the time passes.
bool run_until(asio::io_context& context, const std::function<bool()>& condition,
               std::chrono::seconds limit = std::chrono::seconds(2)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is looked at between slices of 20 ms, so the wait may pass the limit by about
    // one slice. The context is not restarted here: if it runs out of work it stays stopped, and
    // later slices return at once without running handlers.
    while (!condition() && std::chrono::steady_clock::now() < deadline) {
        context.run_for(std::chrono::milliseconds(20));
    }
    // Asked once more, so that a condition met during the last slice still counts.
    return condition();
}

class DiscoveryInNamespace : public ::testing::Test {
  protected:
    void SetUp() override {
        // Without the variable the tests are skipped; with it but with the wrong interfaces they
        // fail. Either way the test body does not run, so no socket is opened.
        if (!std::getenv(in_namespace_variable)) GTEST_SKIP() << "runs only inside its own network namespace";
        ASSERT_TRUE(in_private_namespace()) << "not the expected private namespace: refusing to use sockets";
    }
};

TEST_F(DiscoveryInNamespace, SenderBroadcastsTheBeaconFromTheLanAddress) {
    asio::io_context context;
    udp::socket listener(context, udp::v4());
    // The socket is opened unbound because this option has to be set before bind to affect it.
    listener.set_option(asio::socket_base::reuse_address(true));
    listener.bind({asio::ip::address_v4::any(), node::discovery_port});

    const auto state = make_state("Кухня", lan_address);
    // The coroutine does not start before the context runs, so the listener is bound and already
    // waiting when the first beacon goes out.
    asio::co_spawn(context, node::run_beacon_sender(state), asio::detached);

    std::vector<std::pair<std::string, udp::endpoint>> received;
    std::array<char, 4096> buffer{};
    // Each completed receive stores its datagram and starts the next, so one buffer is enough: no
    // two receives are pending at once. An error ends the chain.
    std::function<void()> receive = [&] {
        // The endpoint must outlive this call, because it is filled in when the datagram arrives;
        // the handler's copy of the pointer keeps it alive.
        auto source = std::make_shared<udp::endpoint>();
        listener.async_receive_from(asio::buffer(buffer), *source, [&, source](auto error, std::size_t size) {
            if (error) return;
            received.emplace_back(std::string(buffer.data(), size), *source);
            receive();
        });
    };
    receive();
    // The subnet broadcast and the limited broadcast of the first round.
    ASSERT_TRUE(run_until(context, [&] { return received.size() >= 2; }));
    const auto expected = node::encode_beacon({"Кухня", lan_address, 8443, fp_a});
    for (const auto& [bytes, source] : received) {
        EXPECT_EQ(bytes, expected);
        // The source address shows that the sender sends from the LAN address and does not merely
        // write it into the beacon.
        EXPECT_EQ(source.address().to_string(), lan_address);
    }
}

TEST_F(DiscoveryInNamespace, ReceiverRegistersOtherNodesAndDropsTheRest) {
    asio::io_context context;
    const auto state = make_state("Me", lan_address);
    asio::co_spawn(context, node::run_beacon_receiver(state), asio::detached);
    context.run_for(std::chrono::milliseconds(50)); // let it bind

    udp::socket sender(context, udp::endpoint(asio::ip::make_address_v4("127.0.0.5"), 0));
    const udp::endpoint target(asio::ip::make_address_v4("127.0.0.1"), node::discovery_port);
    const std::string fp_c(64, 'c'), fp_d(64, 'd'), fp_e(64, 'e'), fp_last(64, '9');
    const std::string fp_near(64, '7'), fp_named(64, '8'), fp_self(64, '6');
    for (const auto& datagram : {
             node::encode_beacon({"Own", "10.0.0.9", 1, fp_a}), // the node's own identity
             std::string("not a beacon"),
             std::string(R"({"name":"X","ip":"10.0.0.8","port":"1","fingerprint":")") + fp_e + "\"}",
             node::encode_beacon({"Empty ip", "", 1001, fp_b}),
             node::encode_beacon({"Any ip", "0.0.0.0", 1002, fp_c}),
             // an address off the datagram's subnet, or a name, is replaced by the source
             node::encode_beacon({"Named ip", "10.0.0.5", 1003, fp_d}),
             node::encode_beacon({"Host name", "localhost", 1006, fp_named}),
             // on the subnet of the source (lo's 127.0.0.0/8 here): taken as announced
             node::encode_beacon({"Near", "127.0.0.9", 1007, fp_near}),
             // the source itself, named
             node::encode_beacon({"Self", "127.0.0.5", 1008, fp_self}),
             // whole it would be valid; the receive buffer cuts it
             node::encode_beacon({std::string(3000, 'x'), "10.0.0.7", 1004, std::string(64, 'f')}),
             // last, and good: the receiver takes datagrams in order, so once it is listed every one before
             // it has been decided
             node::encode_beacon({"Last", "10.0.0.6", 1005, fp_last}),
         }) {
        sender.send_to(asio::buffer(datagram), target);
    }
    const auto& entries = *state->peers;
    ASSERT_TRUE(run_until(context, [&] { return entries.find(fp_last).has_value(); }));

    ASSERT_EQ(entries.size(), 7u);
    ASSERT_TRUE(entries.find(fp_b) && entries.find(fp_c) && entries.find(fp_d));
    ASSERT_TRUE(entries.find(fp_named) && entries.find(fp_near) && entries.find(fp_self));
    EXPECT_EQ(entries.find(fp_b)->ips.front(), "127.0.0.5");
    EXPECT_EQ(entries.find(fp_b)->port, 1001);
    EXPECT_EQ(entries.find(fp_b)->name, "Empty ip");
    EXPECT_EQ(entries.find(fp_c)->ips.front(), "127.0.0.5");
    EXPECT_EQ(entries.find(fp_d)->ips.front(), "127.0.0.5");
    EXPECT_EQ(entries.find(fp_named)->ips.front(), "127.0.0.5");
    EXPECT_EQ(entries.find(fp_near)->ips.front(), "127.0.0.9");
    // Another host named by this one is relayed: polling leaves it alone until it is heard from itself.
    EXPECT_EQ(entries.find(fp_near)->relayed_ips, std::vector<std::string>{"127.0.0.9"});
    for (const auto& heard_from_itself : {fp_b, fp_c, fp_d, fp_named, fp_self})
        EXPECT_TRUE(entries.find(heard_from_itself)->relayed_ips.empty()) << heard_from_itself;
    EXPECT_EQ(entries.find(fp_self)->ips, std::vector<std::string>{"127.0.0.5"});
}

// The receiver remembers each source's last beacon so as not to decode it again: a changed beacon from the
// same source, and the same bytes from another source, are each taken for what they are.
TEST_F(DiscoveryInNamespace, ARepeatedBeaconIsTakenAgainWhenItChangesOrComesFromElsewhere) {
    asio::io_context context;
    const auto state = make_state("Me", lan_address);
    asio::co_spawn(context, node::run_beacon_receiver(state), asio::detached);
    context.run_for(std::chrono::milliseconds(50)); // let it bind

    udp::socket first(context, udp::endpoint(asio::ip::make_address_v4("127.0.0.5"), 0));
    udp::socket second(context, udp::endpoint(asio::ip::make_address_v4("127.0.0.6"), 0));
    const udp::endpoint target(asio::ip::make_address_v4("127.0.0.1"), node::discovery_port);
    const std::string fp(64, 'c');
    const auto& entries = *state->peers;
    const auto listed = [&](const char* name, std::uint16_t port, const char* address) {
        const auto peer = entries.find(fp);
        return peer && peer->name == name && peer->port == port &&
               std::ranges::find(peer->ips, address) != peer->ips.end();
    };

    const auto before = node::encode_beacon({"Before", "", 1001, fp});
    first.send_to(asio::buffer(before), target);
    first.send_to(asio::buffer(before), target); // its copy to the other broadcast address
    ASSERT_TRUE(run_until(context, [&] { return listed("Before", 1001, "127.0.0.5"); }));

    const auto renamed = node::encode_beacon({"After", "", 1002, fp});
    first.send_to(asio::buffer(renamed), target);
    ASSERT_TRUE(run_until(context, [&] { return listed("After", 1002, "127.0.0.5"); }));

    // the same bytes from another host: registered at that host
    second.send_to(asio::buffer(renamed), target);
    ASSERT_TRUE(run_until(context, [&] { return listed("After", 1002, "127.0.0.6"); }));

    // and what is no beacon after a good one from the same source changes nothing
    first.send_to(asio::buffer(std::string("not a beacon")), target);
    first.send_to(asio::buffer(before), target);
    ASSERT_TRUE(run_until(context, [&] { return listed("Before", 1001, "127.0.0.5"); }));
    EXPECT_EQ(entries.size(), 1u);
}

TEST_F(DiscoveryInNamespace, ReceiverLogsAndEndsWhenThePortIsTaken) {
    asio::io_context context;
    // Bound without address reuse, so Linux refuses a second bind to the port even if the receiver
    // asks for reuse.
    udp::socket squatter(context, udp::endpoint(asio::ip::address_v4::any(), node::discovery_port));
    const auto state = make_state("Me", lan_address);
    bool ended = false;
    // The handler runs when the coroutine finishes, whether it returned or threw; the exception is
    // not looked at.
    asio::co_spawn(context, node::run_beacon_receiver(state), [&](std::exception_ptr) { ended = true; });
    ASSERT_TRUE(run_until(context, [&] { return ended; }));
    ASSERT_EQ(state->logs().size(), 1u);
    // Only the fixed part of the message is compared. The reason between the parentheses is left
    // open, and the next check just makes sure that they are closed at the end.
    EXPECT_NE(state->logs().front().find("] UDP порт 5354 занят ("), std::string::npos)
        << state->logs().front();
    EXPECT_EQ(state->logs().front().back(), ')');
}

// The Udp counters of this namespace's /proc/net/snmp, by name.
std::map<std::string, long> udp_counters() {
    std::ifstream snmp("/proc/net/snmp");
    std::string names, values, line;
    while (std::getline(snmp, line)) {
        // The file has two lines for each protocol, names first and then values, both with the
        // same prefix. The colon keeps UdpLite out.
        if (!line.starts_with("Udp:")) continue;
        (names.empty() ? names : values) = line;
    }
    std::istringstream name_words(names), value_words(values);
    std::map<std::string, long> counters;
    std::string name, skip;
    long value = 0;
    // The prefix is the first word on both lines; dropping it from each keeps names and values in
    // step.
    name_words >> skip;
    value_words >> skip;
    while (name_words >> name && value_words >> value)
        counters[name] = value;
    return counters;
}

long kernel_receive_queue_cap() {
    // Stays 0 if the file cannot be opened, and the test below then skips itself.
    long cap = 0;
    std::ifstream("/proc/sys/net/core/rmem_max") >> cap;
    return cap;
}

// A round of a 250-node LAN (two datagrams per node) arriving while the receiver waits for a thread, as it
// does when the machine's cores are busy: every beacon is kept by the kernel and registered afterwards.
TEST_F(DiscoveryInNamespace, ReceiverKeepsARoundOfALargeLanThatArrivesWhileItWaits) {
    constexpr std::size_t datagrams = 2 * 250;
    const long cap = kernel_receive_queue_cap();
    // Linux limits a requested receive buffer to rmem_max and then doubles it, hence the factor of
    // 2. A cap of 400000, for example, gives at most 800000 bytes, less than the 1048576 asked for
    // here, and the test is skipped.
    if (2 * std::min<long>(node::beacon_receive_queue_bytes, cap) < (1 << 20))
        GTEST_SKIP() << "net.core.rmem_max (" << cap << " bytes) caps the receive queue below 1 MiB";

    asio::io_context context;
    const auto state = make_state("Me", lan_address);
    asio::co_spawn(context, node::run_beacon_receiver(state), asio::detached);
    context.run_for(std::chrono::milliseconds(50)); // let it bind
    // The counters run for the whole life of the namespace, including the earlier tests, so only
    // differences from this point are compared.
    const auto before = udp_counters();

    // Sent while the context does not run: nothing is taken off the socket until all have arrived.
    udp::socket sender(context, udp::endpoint(asio::ip::make_address_v4("127.0.0.5"), 0));
    const udp::endpoint target(asio::ip::make_address_v4("127.0.0.1"), node::discovery_port);
    for (std::size_t i = 0; i < datagrams; ++i) {
        std::array<char, 65> fingerprint{};
        // Pads i + 1 with zeros to 64 lower-case hex digits, which with the terminator fill all 65
        // bytes. The values 1 to 500 are all distinct, so each beacon makes its own entry, and
        // none equals fp_a, which would be dropped as the node's own.
        std::snprintf(fingerprint.data(), fingerprint.size(), "%064zx", i + 1);
        const auto beacon = node::encode_beacon({"n" + std::to_string(i), "", 8443, fingerprint.data()});
        sender.send_to(asio::buffer(beacon), target);
    }
    const auto& entries = *state->peers;
    // Kept in a variable, not asserted, so that the kernel's counters are still read and reported
    // when some beacons are missing.
    const bool all = run_until(
        context, [&] { return entries.size() == datagrams; }, std::chrono::seconds(30));
    const auto after = udp_counters();
    EXPECT_TRUE(all) << entries.size() << " of " << datagrams << " registered";
    // Separates the two ways of losing a beacon: a rise here means that the queue overflowed
    // before the receiver could read it.
    EXPECT_EQ(after.at("RcvbufErrors"), before.at("RcvbufErrors")) << "datagrams dropped by the kernel";
    EXPECT_EQ(after.at("InDatagrams") - before.at("InDatagrams"), static_cast<long>(datagrams));
}

// The command that runs this test program again; a cross build's tests run under an emulator, and the build
// names the command that goes through it.
std::string this_program() {
    if (const char* again = std::getenv("TESSALY_TEST_PROGRAM")) return again;
    // The process number is filled in here because /proc/self/exe would be resolved by the shell
    // that runs the script, and would name the shell. The path stays valid since this process
    // waits for the command to end.
    return "/proc/" + std::to_string(getpid()) + "/exe";
}

// Runs the tests above in a fresh network namespace, so that no beacon ever leaves this machine.
TEST(DiscoverySockets, RunInAPrivateNetworkNamespace) {
    // Keeps a program started with the variable already set from starting itself yet again.
    if (std::getenv(in_namespace_variable)) GTEST_SKIP() << "already inside";
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    // The variable is inherited through unshare and sh by the program started at the end. The
    // steps are joined with &&, so a failed ip command ends the script with a non-zero status and
    // no test runs on a half-configured network. Because of exec, the status that comes back is
    // the test program's own. The inner command stands in single quotes, so the program's path
    // must not contain one.
    const std::string script =
        std::string(in_namespace_variable) +
        "=1 unshare --net sh -c 'ip link set lo up && ip link add lan0 type veth peer name lan1 && "
        "ip link set lan1 up && ip addr add " +
        lan_address +
        "/24 dev lan0 && ip link set lan0 up && "
        "exec " +
        this_program() + " --gtest_filter=DiscoveryInNamespace.* --gtest_brief=1'";
    const int status = std::system(script.c_str());
    // system() returns a wait status, which holds an exit code only if the shell ended normally.
    ASSERT_TRUE(WIFEXITED(status));
    // GoogleTest also returns 0 when tests were skipped, so a low rmem_max does not make this test
    // fail.
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace

} // namespace main_discovery_test
