#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "main/command_line.hpp"
#include "main/startup.hpp"

namespace main_command_line_test {

using namespace tessaly::node;

namespace {

Settings parse(std::vector<std::string_view> args) {
    return parse_command_line(args);
}

std::string fixed_lan() {
    return "10.1.2.3";
}

struct CommandLineCase {
    // The views point at string literals, which live as long as the program, so copying a row or
    // its list leaves them valid.
    std::vector<std::string_view> args;
    std::string name;
    std::optional<std::string> ip;
    // Rows are filled by position, and both ports have the same type: swapping them in a row still
    // compiles.
    std::uint16_t p2p;
    std::uint16_t ui;
};

} // namespace

TEST(CommandLine, TableOfArguments) {
    // Positions mean name, peer port, UI port and address, in that order, and are counted apart
    // from options. Options and positions write the same fields and the later one wins: "--name A
    // B" gives B, while "B --name A" gives A. A port that does not parse or exceeds 65535 leaves
    // the default in place.
    const std::vector<CommandLineCase> cases = {
        {{}, "My-Device", std::nullopt, 8443, 8080},
        {{"Kitchen", "9443", "9080", "192.168.1.5"}, "Kitchen", "192.168.1.5", 9443, 9080},
        // invalid values are consumed and never become positional arguments
        {{"--ui-port", "abc", "--p2p-port", "70000"}, "My-Device", std::nullopt, 8443, 8080},
        {{"--p2p-port", "+9000"}, "My-Device", std::nullopt, 9000, 8080},
        {{"--p2p-port", "-1"}, "My-Device", std::nullopt, 8443, 8080},
        {{"--p2p-port", ""}, "My-Device", std::nullopt, 8443, 8080},
        {{"--p2p-port", "++1"}, "My-Device", std::nullopt, 8443, 8080},
        {{"--p2p-port", " 1"}, "My-Device", std::nullopt, 8443, 8080},
        {{"--p2p-port", "65535"}, "My-Device", std::nullopt, 65535, 8080},
        {{"--p2p-port", "0"}, "My-Device", std::nullopt, 0, 8080},
        {{"--p2p-port", "99999999999999999999"}, "My-Device", std::nullopt, 8443, 8080},
        {{"--ip"}, "My-Device", std::nullopt, 8443, 8080}, // an option written last has no value
        {{"--verbose"}, "My-Device", std::nullopt, 8443, 8080},
        {{"-v"}, "-v", std::nullopt, 8443, 8080},
        {{"--name", "A", "B"}, "B", std::nullopt, 8443, 8080},
        {{"B", "--name", "A"}, "A", std::nullopt, 8443, 8080},
        {{"--name", "--ip"}, "--ip", std::nullopt, 8443, 8080}, // the value may itself look like an option
        // a positional port that fails to parse still counts as a position
        {{"N", "bad", "9090", "1.2.3.4", "extra"}, "N", "1.2.3.4", 8443, 9090},
        {{"--ip", "1.1.1.1", "N", "1", "2", "2.2.2.2"}, "N", "2.2.2.2", 1, 2},
        {{"-"}, "-", std::nullopt, 8443, 8080},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (auto a : c.args)
            joined += std::string(a) + " ";
        SCOPED_TRACE(joined);
        Settings s = parse(c.args);
        EXPECT_EQ(s.device_name, c.name);
        EXPECT_EQ(s.ip, c.ip);
        EXPECT_EQ(s.p2p_port, c.p2p);
        EXPECT_EQ(s.ui_port, c.ui);
    }
}

TEST(CommandLine, TrustedOnlyIsAFlagAnywhereOffByDefault) {
    struct Case {
        std::vector<std::string_view> args;
        bool trusted_only;
        std::string name;
        std::uint16_t p2p;
    };
    // The name and port columns show that the flag uses up no position. Only the exact spelling
    // turns it on: "--trusted-only=yes" is dropped and does not become the device name either.
    const std::vector<Case> cases = {
        {{}, false, "My-Device", 8443},
        {{"--trusted-only"}, true, "My-Device", 8443},
        // a flag takes no value and is no position
        {{"--trusted-only", "Kitchen", "9443"}, true, "Kitchen", 9443},
        {{"Kitchen", "--trusted-only", "9443"}, true, "Kitchen", 9443},
        // the value of an option is never the flag
        {{"--name", "--trusted-only"}, false, "--trusted-only", 8443},
        {{"--trusted-only=yes"}, false, "My-Device", 8443},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (auto a : c.args)
            joined += std::string(a) + " ";
        SCOPED_TRACE(joined);
        const Settings s = parse(c.args);
        EXPECT_EQ(s.trusted_only, c.trusted_only);
        EXPECT_EQ(s.device_name, c.name);
        EXPECT_EQ(s.p2p_port, c.p2p);
    }
}

TEST(CommandLine, GuestPortIsAnOptionOnly) {
    struct Case {
        std::vector<std::string_view> args;
        std::uint16_t guest;
        std::uint16_t ui;
        std::string name;
    };
    const std::vector<Case> cases = {
        {{}, 8090, 8080, "My-Device"},
        {{"--guest-port", "9099"}, 9099, 8080, "My-Device"},
        // an invalid value is consumed and leaves the default
        {{"--guest-port", "70000", "N"}, 8090, 8080, "N"},
        // not a position: the third positional stays the UI port
        {{"N", "9443", "9080", "--guest-port", "1"}, 1, 9080, "N"},
        {{"--guest-port", "1", "--guest-port", "2"}, 2, 8080, "My-Device"},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (auto a : c.args)
            joined += std::string(a) + " ";
        SCOPED_TRACE(joined);
        const Settings s = parse(c.args);
        EXPECT_EQ(s.guest_port, c.guest);
        EXPECT_EQ(s.ui_port, c.ui);
        EXPECT_EQ(s.device_name, c.name);
    }
}

TEST(CommandLine, AddressChoice) {
    Settings none;
    EXPECT_EQ(choose_addresses(none, fixed_lan).bind_address, "0.0.0.0");
    EXPECT_EQ(choose_addresses(none, fixed_lan).lan_address, "10.1.2.3");
    Settings any;
    any.ip = "0.0.0.0";
    EXPECT_EQ(choose_addresses(any, fixed_lan).lan_address, "10.1.2.3");
    Settings given;
    given.ip = "10.0.0.300"; // unchecked here; the peer listener's address refuses it later
    EXPECT_EQ(choose_addresses(given, fixed_lan).bind_address, "10.0.0.300");
    EXPECT_EQ(choose_addresses(given, fixed_lan).lan_address, "10.0.0.300");
}

TEST(Banner, ValuesStartAtTheThirtySecondCharacter) {
    std::string text =
        banner("Кухня", "0.0.0.0", 8443, "10.1.2.3", "3FA9C0D1", 8080, "00112233445566778899aabbccddeeff");
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        ASSERT_NE(end, std::string::npos) << "every line ends with a line feed";
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(lines[0], std::string(62, '='));
    EXPECT_EQ(lines[7], std::string(62, '-'));
    EXPECT_EQ(lines[9], std::string(62, '='));
    // Count characters, not bytes: the labels are Cyrillic.
    auto value_at_32 = [](const std::string& line) {
        std::size_t chars = 0, i = 0;
        while (i < line.size() && chars < 31) {
            unsigned char c = line[i];
            i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
            ++chars;
        }
        return line.substr(i);
    };
    EXPECT_EQ(value_at_32(lines[1]), "Кухня");
    EXPECT_EQ(value_at_32(lines[2]), "https://0.0.0.0:8443");
    EXPECT_EQ(value_at_32(lines[3]), "10.1.2.3");
    EXPECT_EQ(value_at_32(lines[4]), "[ 3FA9C0D1 ]");
    EXPECT_EQ(value_at_32(lines[5]), ".identity_8443.json");
    EXPECT_EQ(value_at_32(lines[6]), "./received_media/");
    EXPECT_EQ(lines[8],
              " ОТКРОЙТЕ ИНТЕРФЕЙС В БРАУЗЕРЕ: http://127.0.0.1:8080/?k=00112233445566778899aabbccddeeff");
}

} // namespace main_command_line_test
