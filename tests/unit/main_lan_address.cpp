// The LAN address a node announces when none is given, from the route's source address and the interfaces.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "main/command_line.hpp"

namespace main_lan_address_test {

namespace {

using tessaly::node::choose_lan_ip;
using tessaly::node::InterfaceAddress;

// The only entry whose third field is true. The choice passes over it while a LAN interface is
// listed, yet its address is what the cases with nothing usable expect.
const InterfaceAddress lo{"lo", "127.0.0.1", true};
const InterfaceAddress wlan{"wlan0", "192.168.1.23", false};
const InterfaceAddress hotspot{"swlan0", "192.168.43.1", false};
const InterfaceAddress docker{"docker0", "172.17.0.1", false};
const InterfaceAddress eth{"eth0", "10.0.0.5", false};
const InterfaceAddress rmnet{"rmnet_data0", "10.151.7.9", false};
const InterfaceAddress rmnet_old{"rmnet0", "100.72.1.2", false};
const InterfaceAddress clat{"v4-rmnet_data2", "192.0.0.4", false};
const InterfaceAddress ccmni{"ccmni1", "10.33.0.8", false};

struct Case {
    const char* what;
    // Empty when there is no route; the choice then rests on the interfaces alone.
    std::optional<std::string> route_source;
    std::vector<InterfaceAddress> found;
    std::string expected;
};

TEST(LanAddress, ChoiceFromRouteAndInterfaces) {
    const std::vector<Case> cases = {
        {"route through Wi-Fi", "192.168.1.23", {lo, rmnet, wlan}, "192.168.1.23"},
        {"route through an interface after docker's", "10.0.0.5", {lo, docker, eth}, "10.0.0.5"},
        {"route through mobile data, Wi-Fi up", "10.151.7.9", {lo, rmnet, wlan}, "192.168.1.23"},
        {"route through mobile data, the phone is the hotspot",
         "10.151.7.9",
         {lo, rmnet, hotspot},
         "192.168.43.1"},
        {"older modem name", "100.72.1.2", {lo, rmnet_old, wlan}, "192.168.1.23"},
        {"MediaTek modem", "10.33.0.8", {ccmni, wlan}, "192.168.1.23"},
        {"translation interface in front of mobile data",
         "192.0.0.4",
         {lo, clat, rmnet, wlan},
         "192.168.1.23"},
        {"mobile data only", "10.151.7.9", {lo, rmnet}, "10.151.7.9"},
        {"no route: the first LAN interface", std::nullopt, {lo, rmnet, hotspot, wlan}, "192.168.43.1"},
        {"route through loopback", "127.0.0.1", {lo, wlan}, "192.168.1.23"},
        {"route source on no listed interface", "10.9.8.7", {lo, wlan}, "10.9.8.7"},
        {"nothing but loopback", std::nullopt, {lo}, "127.0.0.1"},
        {"no route and mobile data only", std::nullopt, {lo, rmnet, ccmni}, "127.0.0.1"},
        {"nothing at all", std::nullopt, {}, "127.0.0.1"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(choose_lan_ip(c.route_source, c.found), c.expected) << c.what;
}

} // namespace

} // namespace main_lan_address_test
