/*
 * Checks the parsing and cleaning of text that comes from outside: IPv4 addresses and scan ranges,
 * percent-encoded text, file and folder names, and fingerprints. Most tests walk a local table of
 * inputs and expected results and print the input on a mismatch, so one run shows all failing
 * rows. The range test is parameterised instead: its rows are built with small address-list
 * helpers, and a printer gives them stable names. Error messages are compared word for word, so
 * rewording one in the parser means changing it here too. Encoders are checked by feeding their
 * output back to the matching decoder.
 */
#include <cctype>
#include <cstring>
#include <gtest/gtest.h>
#include <ostream>

#include <string>
#include <vector>

#include "models/input.hpp"

namespace models_input_test {

namespace m = tessaly::models;

namespace {

// Both ends are included, so 10 to 20 gives eleven addresses; a first above last gives an empty
// list.
std::vector<std::string> span(const std::string& prefix, int first, int last) {
    std::vector<std::string> out;
    for (int i = first; i <= last; ++i)
        out.push_back(prefix + std::to_string(i));
    return out;
}

// The first list is taken by value, so appending to it leaves the caller's list as it was.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

} // namespace

TEST(ParseIpv4, Strict) {
    struct Case {
        const char* text;
        bool ok;
    };
    // Exactly four decimal parts from 0 to 255 pass, with nothing around them. A lone 0 is fine,
    // but a leading zero is refused even when the value fits, as in 010 or 00, and so are signs,
    // spaces and hexadecimal.
    const Case cases[] = {
        {"0.0.0.0", true},     {"255.255.255.255", true}, {"192.168.1.23", true}, {"10.0.0.1", true},
        {"256.0.0.1", false},  {"010.0.0.1", false},      {"1.2.3.00", false},    {"1.2.3", false},
        {"1.2.3.4.5", false},  {"1.2.3.4.", false},       {".1.2.3.4", false},    {" 1.2.3.4", false},
        {"1.2.3.4 ", false},   {"+1.2.3.4", false},       {"1.-2.3.4", false},    {"1..3.4", false},
        {"1.2.3.1000", false}, {"0001.2.3.4", false},     {"a.b.c.d", false},     {"", false},
        {"1.2.3.4/24", false}, {"1.2.3.0x1", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(m::parse_ipv4(c.text).has_value(), c.ok) << c.text;
    // The bytes come in written order: the first number of the text is at index 0.
    EXPECT_EQ(*m::parse_ipv4("192.168.0.255"), (std::array<std::uint8_t, 4>{192, 168, 0, 255}));
}

TEST(TrimWhiteSpace, UnicodeWhiteSpace) {
    EXPECT_EQ(m::trim_white_space(" \t\n\v\f\r x y \r\n"), "x y");
    // The literal is split because a hex escape takes in every hex digit that follows: without the
    // break, \x80 and "abc" would be read as one number.
    EXPECT_EQ(m::trim_white_space("\xC2\xA0\xE3\x80\x80"
                                  "abc"
                                  "\xE2\x80\xAF\xC2\x85\xE2\x80\xA8"),
              "abc");
    EXPECT_EQ(m::trim_white_space("\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A\xE2\x80\xA9\xE2\x81\x9F"
                                  "z"),
              "z");
    EXPECT_EQ(m::trim_white_space(" \xE2\x80\x8B "), "\xE2\x80\x8B"); // zero width space is not white space
    EXPECT_EQ(m::trim_white_space("\xC2\xA0"), "");
    EXPECT_EQ(m::trim_white_space(""), "");
}

// One input of the range parser with the outcome expected for it. A row fills either the label and
// the addresses or the error.
struct RangeCase {
    std::string text;
    std::string my_ip;
    std::string label; // empty when a failure is expected
    std::vector<std::string> addresses;
    // Empty when success is expected; the test chooses its branch by this field.
    std::string error;
};

class ParseIpRange : public ::testing::TestWithParam<RangeCase> {};

TEST_P(ParseIpRange, Table) {
    const RangeCase& c = GetParam();
    const auto result = m::parse_ip_range(c.text, c.my_ip);
    if (c.error.empty()) {
        // Stops the case here on a failure, since the checks below read the value.
        ASSERT_TRUE(result.has_value()) << result.error();
        // The label is the input as typed, inner spaces included. The exception is the automatic
        // subnet, which gets a range written out from the node's own address whatever word asked
        // for it.
        EXPECT_EQ(result->label, c.label);
        EXPECT_EQ(result->addresses, c.addresses);
    } else {
        ASSERT_FALSE(result.has_value()) << "accepted " << c.text;
        EXPECT_EQ(result.error(), c.error);
    }
}

// Has to match the gap in subnet_without_own, which leaves out number 23.
const std::string own = "192.168.1.23";

// ctest names each case after what this prints (a struct would print as its raw bytes, pointers included,
// which change from run to run): the input and, where it is not the usual one, the node's own address, with
// every byte but letters, digits and ".-+,/" written as %XX
void PrintTo(const RangeCase& c, std::ostream* os) {
    const auto escaped = [os](const std::string& text) {
        // Read as unsigned char because std::isalnum is undefined for negative values, and because
        // the shift below needs 0 to 255 to index the digit string: a space, 0x20, becomes %20.
        for (const unsigned char byte : text) {
            if (std::isalnum(byte) || std::strchr(".-+,/", byte) != nullptr)
                *os << byte;
            else
                *os << '%' << "0123456789ABCDEF"[byte >> 4] << "0123456789ABCDEF"[byte & 0xF];
        }
    };
    // Without this the row with an empty input would print as nothing.
    if (c.text.empty()) *os << "(empty)";
    escaped(c.text);
    // Several rows share the input "all" and differ only in the node's address; this tells them
    // apart, for example as all@not-an-ip.
    if (c.my_ip != own) {
        *os << "@";
        escaped(c.my_ip);
    }
}
// The whole automatic subnet without the node itself: 22 addresses below it and 231 above, 253 in
// all.
const auto subnet_without_own = concat(span("192.168.1.", 1, 22), span("192.168.1.", 24, 254));

std::vector<std::string> span_1024() {
    std::vector<std::string> out;
    for (std::uint32_t a = (10u << 24) + 1; a <= (10u << 24) + 1 + 1024; ++a) {
        if ((a & 0xFF) == 0 || (a & 0xFF) == 255) continue;
        out.push_back("10.0." + std::to_string((a >> 8) & 0xFF) + "." + std::to_string(a & 0xFF));
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseIpRange,
    ::testing::Values(
        RangeCase{"192.168.1.10-20", own, "192.168.1.10-20", span("192.168.1.", 10, 20), ""},
        RangeCase{"192.168.1.250-255", own, "192.168.1.250-255", span("192.168.1.", 250, 254), ""},
        RangeCase{"192.168.1.0-3", own, "192.168.1.0-3", span("192.168.1.", 1, 3), ""},
        RangeCase{"192.168.1.7 - +010", own, "192.168.1.7 - +010", span("192.168.1.", 7, 10), ""},
        RangeCase{"10.0.0.5-3", own, "", {}, "Конец диапазона (3) меньше начала (5)"},
        RangeCase{"10.0.0.1-10.0.4.1", own, "10.0.0.1-10.0.4.1", span_1024(), ""},
        RangeCase{"10.0.0.1-10.0.4.2", own, "", {}, "Диапазон слишком велик (максимум 1024 адреса за раз)"},
        RangeCase{"10.0.1.0-10.0.0.9", own, "", {}, "Конечный IP меньше начального"},
        RangeCase{"10.0.0.250 - 10.0.1.2", own, "10.0.0.250 - 10.0.1.2",
                  concat(span("10.0.0.", 250, 254), span("10.0.1.", 1, 2)), ""},
        RangeCase{"192.168.5.77/24", own, "192.168.5.77/24", span("192.168.5.", 1, 254), ""},
        RangeCase{"192.168.5.77 /24", own, "192.168.5.77 /24", span("192.168.5.", 1, 254), ""},
        RangeCase{"192.168.5.0/16", own, "", {}, "Некорректный IP-адрес: 192.168.5.0/16"},
        RangeCase{"192.168.5/24", own, "", {}, "Некорректный CIDR адрес: 192.168.5/24"},
        RangeCase{"1.2.3.4-5.6/24", own, "", {}, "Некорректный CIDR адрес: 1.2.3.4-5.6/24"},
        RangeCase{"", own, "192.168.1.1-254", subnet_without_own, ""},
        RangeCase{"all", own, "192.168.1.1-254", subnet_without_own, ""},
        RangeCase{"ALL", own, "192.168.1.1-254", subnet_without_own, ""},
        RangeCase{"All", own, "192.168.1.1-254", subnet_without_own, ""},
        RangeCase{"  full \t", own, "192.168.1.1-254", subnet_without_own, ""},
        RangeCase{"\xC2\xA0"
                  "fULl\xE3\x80\x80",
                  own, "192.168.1.1-254", subnet_without_own, ""},
        RangeCase{"all",
                  "not-an-ip",
                  "",
                  {},
                  "Не удалось определить подсеть автоматически. Введите диапазон вручную."},
        RangeCase{"all",
                  " 192.168.1.23",
                  "",
                  {},
                  "Не удалось определить подсеть автоматически. Введите диапазон вручную."},
        RangeCase{"10.0.0.1-2", "not-an-ip", "10.0.0.1-2", {"10.0.0.1", "10.0.0.2"}, ""},
        RangeCase{"alls", own, "", {}, "Некорректный IP-адрес: alls"},
        RangeCase{"10.0.0.1, ,10.0.0.2", own, "10.0.0.1, ,10.0.0.2", {"10.0.0.1", "10.0.0.2"}, ""},
        RangeCase{"10.0.0.1,10.0.0.1", own, "10.0.0.1,10.0.0.1", {"10.0.0.1"}, ""},
        RangeCase{"10.0.0.1, 10.0.0.2, 10.0.0.1",
                  own,
                  "10.0.0.1, 10.0.0.2, 10.0.0.1",
                  {"10.0.0.1", "10.0.0.2", "10.0.0.1"},
                  ""},
        RangeCase{"10.0.0.1, 10.0.0.2-3, 10.0.0.3",
                  own,
                  "10.0.0.1, 10.0.0.2-3, 10.0.0.3",
                  {"10.0.0.1", "10.0.0.2", "10.0.0.3"},
                  ""},
        // removing an excluded address can make equal addresses adjacent
        RangeCase{"10.0.0.1, 127.0.0.1, 10.0.0.1", own, "10.0.0.1, 127.0.0.1, 10.0.0.1", {"10.0.0.1"}, ""},
        RangeCase{"10.0.0.0, 10.0.0.255", own, "10.0.0.0, 10.0.0.255", {"10.0.0.0", "10.0.0.255"}, ""},
        RangeCase{"127.0.0.1", own, "", {}, "Диапазон не содержит доступных для сканирования IP-адресов"},
        RangeCase{"0.0.0.0, 192.168.1.23",
                  own,
                  "",
                  {},
                  "Диапазон не содержит доступных для сканирования IP-адресов"},
        RangeCase{" , ", own, "", {}, "Диапазон не содержит доступных для сканирования IP-адресов"},
        RangeCase{
            "10.0.0.255-255", own, "", {}, "Диапазон не содержит доступных для сканирования IP-адресов"},
        RangeCase{"010.0.0.1", own, "", {}, "Некорректный IP-адрес: 010.0.0.1"},
        RangeCase{"10.0.0.1, 10.0.0.x", own, "", {}, "Некорректный IP-адрес: 10.0.0.x"},
        RangeCase{"10.0.0-5", own, "", {}, "Некорректный начальный IP: 10.0.0"},
        RangeCase{" - 5", own, "", {}, "Некорректный начальный IP: "},
        RangeCase{"10.0.0.1 - 10.0.0", own, "", {}, "Некорректный конечный IP: 10.0.0"},
        RangeCase{"10.0.0.1-256", own, "", {}, "Некорректный конец диапазона: 256"},
        RangeCase{"10.0.0.1-", own, "", {}, "Некорректный конец диапазона: "},
        RangeCase{"10.0.0.1-++5", own, "", {}, "Некорректный конец диапазона: ++5"},
        RangeCase{"10.0.0.1-5-7", own, "", {}, "Некорректный конец диапазона: 5-7"},
        RangeCase{"10.0.0.1-99999999999999999999",
                  own,
                  "",
                  {},
                  "Некорректный конец диапазона: 99999999999999999999"},
        RangeCase{"10.0.0.1-0005", own, "10.0.0.1-0005", span("10.0.0.", 1, 5), ""}));

TEST(UrlDecode, Table) {
    struct Case {
        std::string in, out;
    };
    // A plus turns into a space even inside an escape, where a leading space is skipped: "%+A"
    // reads as 0x0A, a newline. A bad or cut-off escape vanishes with up to two characters after
    // the percent sign, so "%zz1" leaves "1". Bytes that are not valid UTF-8 are then replaced,
    // raw ones too. E2 82 is the start of a valid character and gives one replacement, but 80
    // cannot follow F0, so F0 80 80 gives three.
    const Case cases[] = {
        {"a+b%20c", "a b c"},
        {"%D0%9F", "П"},
        {"%d0%9f%D1%80", "Пр"},
        {"100%", "100"},
        {"100%2", "100"},
        {"%zz1", "1"},
        {"%2", ""},
        {"a%+Ab", "a\nb"},
        {"%+a", "\n"},
        {"%A+", ""},
        {"%%41", "1"}, // "%%4" is one bad escape, then "1"
        {"%FF", "\xEF\xBF\xBD"},
        {"plain-text", "plain-text"},
        {"", ""},
        {"%00", std::string(1, '\0')},
        // one U+FFFD per maximal invalid subpart
        {"%E2%82", "\xEF\xBF\xBD"},
        {"%E2%82x", "\xEF\xBF\xBDx"},
        {"%F0%80%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"%ED%A0%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"%C0%AF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"%F4%90%80%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"%F1%80%80%E1%80%C0", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"%F0%9F%98%80", "\xF0\x9F\x98\x80"},
        {"\xD0\x9F raw", "\xD0\x9F raw"},
        {"raw \xFF", "raw \xEF\xBF\xBD"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(m::url_decode(c.in), c.out) << c.in;
}

TEST(SanitizeFilename, Table) {
    struct Case {
        std::string in, out;
    };
    // The input is percent-decoded before it is cleaned, so an encoded slash ends up as "_" like a
    // plain one. Dots and white space go from both ends until neither is left: "../../etc/passwd"
    // loses its first two dots and keeps the inner pair. The default name appears only when
    // nothing remains, so "%2F" gives "_" and not the default.
    const Case cases[] = {
        {"../../etc/passwd", "_.._etc_passwd"},
        {"a:b*c?.txt", "a_b_c_.txt"},
        {"...", "media_file.bin"},
        {"%20", "media_file.bin"},
        {"", "media_file.bin"},
        {".hidden.jpg", "hidden.jpg"},
        {"photo%20one.jpg", "photo one.jpg"},
        {"%D1%84%D0%BE%D1%82%D0%BE.jpg", "фото.jpg"},
        {"a%5Cb%7Cc%22d%3Ce%3Ef", "a_b_c_d_e_f"},
        {"%2F", "_"},
        {"nul%00byte", "nul_byte"},
        // control characters and the bidirectional controls become "_" (those at the ends are trimmed as
        // white space first)
        {"tab%09inside", "tab_inside"},
        {"%09tab", "tab"},
        {"a%01b%1Fc%7Fd", "a_b_c_d"},
        {"nel%C2%85c1%C2%9Fend", "nel_c1_end"},
        {"gpj.%E2%80%AEexe", "gpj._exe"},
        {"%E2%80%AA%E2%80%AB%E2%80%AC%E2%80%AD%E2%80%AEx", "_____x"},
        {"%E2%81%A6%E2%81%A7%E2%81%A8%E2%81%A9y", "____y"},
        // neighbours of the ranges stay
        {"z%E2%80%A9z%E2%80%AFz%E2%81%A5z%E2%81%AAz",
         "z\xE2\x80\xA9z\xE2\x80\xAFz\xE2\x81\xA5z\xE2\x81\xAAz"},
        {"%C2%A0nbsp%C2%A0", "nbsp"},
        {"  spaced name.txt  ", "spaced name.txt"},
        {"name.txt...", "name.txt"},
        {"%E2%80%83wide%E2%80%83", "wide"},
        // dots and white space alternate at the ends: none of these may name this or the parent folder
        {"+..+", "media_file.bin"},
        {"%20.%20", "media_file.bin"},
        {"%20..%20", "media_file.bin"},
        {" . name . ", "name"},
        {"bad%FF.txt", "bad\xEF\xBF\xBD.txt"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(m::sanitize_filename(c.in), c.out) << c.in;
}

// The folder a sender names for a file: whatever it says, the result is a relative path of visible parts
// below the media folder, each cleaned as a file name is.
TEST(CleanFolderPath, Table) {
    // Twenty parts, of which the row below expects the first 16; that number is written out there,
    // so a change of the depth limit has to be made in the row too.
    const std::string deep = [] {
        std::string path;
        for (int i = 1; i <= 20; ++i)
            path += "d" + std::to_string(i) + "/";
        return path;
    }();
    // Has to stay longer than max_folder_part_bytes, or the row would show no cut.
    const std::string wide_part(300, 'w');
    // Twelve parts stay under the depth limit, so only the total length can drop any. Each takes
    // 101 bytes with its slash: ten make 1009 without the last slash, and an eleventh would make
    // 1110. Different letters show which parts were kept.
    const std::string long_parts = [] {
        std::string path;
        for (int i = 0; i < 12; ++i)
            path += std::string(100, static_cast<char>('a' + i)) + "/";
        return path;
    }();
    struct Case {
        std::string in, out;
    };
    // The path is split at plain slashes first and each part is decoded afterwards. That is why
    // "%2E%2E/x" loses its first part as a parent folder, while "..%2F..%2Fetc" is one part whose
    // slashes become "_". Parts left empty by the cleaning are dropped without a default name, and
    // ".." does not remove the part before it.
    const Case cases[] = {
        {"", ""},
        {"Photos", "Photos"},
        {"Photos/2026/summer", "Photos/2026/summer"},
        {"%D0%A4%D0%BE%D1%82%D0%BE/%D0%BB%D0%B5%D1%82%D0%BE", "Фото/лето"},
        // traversal: parts that name this or the parent folder are dropped, never climbed
        {"..", ""},
        {"../../etc", "etc"},
        {"a/../../b", "a/b"},
        {"a/./b", "a/b"},
        {"%2E%2E/x", "x"},
        {"+..+/x", "x"},
        // an encoded separator is a character of its part, not a separator
        {"..%2F..%2Fetc", "_.._etc"},
        {"a%5Cb", "a_b"},
        // absolute and empty parts
        {"/etc/ssh", "etc/ssh"},
        {"a//b/", "a/b"},
        {"///", ""},
        // hidden parts come out visible
        {".git/objects", "git/objects"},
        {"a/.ssh", "a/ssh"},
        {"...", ""},
        // control characters and bidirectional controls
        {"a%0Ab/c%00d", "a_b/c_d"},
        {"%E2%80%AEevil", "_evil"},
        {"%09tab%09", "tab"},
        // too deep: the parts beyond the bound are dropped
        {deep, "d1/d2/d3/d4/d5/d6/d7/d8/d9/d10/d11/d12/d13/d14/d15/d16"},
        // too long: a part is cut, and the parts beyond the total are dropped
        {wide_part, std::string(m::max_folder_part_bytes, 'w')},
        {long_parts, long_parts.substr(0, 101 * 10 - 1)},
    };
    for (const auto& c : cases) {
        const std::string out = m::clean_folder_path(c.in);
        EXPECT_EQ(out, c.out) << c.in;
        EXPECT_LE(out.size(), m::max_folder_path_bytes) << c.in;
        // what comes out reads back as itself, and travels in the form it is read from
        EXPECT_EQ(m::clean_folder_path(m::encode_folder_path(out)), out) << c.in;
    }
}

// A received file's name as the page asks for it: each part cleaned, so that nothing above the folder or
// hidden in it can be named; a name deeper than any received file is nothing.
TEST(CleanReceivedName, Table) {
    struct Case {
        std::string in;
        // Empty when the name is expected to be refused as too deep.
        std::optional<std::string> out;
    };
    // One folder more than max_folder_depth allows. With "x" added the name is refused; taking off
    // the first "d/" leaves exactly the limit and it passes, so the file name itself does not
    // count towards the depth.
    std::string too_deep;
    for (std::size_t i = 0; i <= m::max_folder_depth; ++i)
        too_deep += "d/";
    // Unlike in a folder path, a part with nothing left is not dropped but becomes the default
    // name, so "a/../b" still has three parts and a leading slash gives a first part of its own.
    const Case cases[] = {
        {"1700000000_a.png", "1700000000_a.png"},
        {"Photos/2026/1700000000_a.png", "Photos/2026/1700000000_a.png"},
        {"../secret.txt", "media_file.bin/secret.txt"},
        {"a/../b", "a/media_file.bin/b"},
        {"/etc/passwd", "media_file.bin/etc/passwd"},
        {".part_t1_x.bin", "part_t1_x.bin"},
        {"a/.resume_x", "a/resume_x"},
        {"a\\b", "a_b"},
        {too_deep + "x", std::nullopt},
        {too_deep.substr(2) + "x", too_deep.substr(2) + "x"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(m::clean_received_name(c.in), c.out) << c.in;
}

TEST(Fingerprint, OnlySixtyFourLowerCaseHexDigits) {
    const std::string good = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    EXPECT_TRUE(m::is_fingerprint(good));
    // The first three have the wrong length: 0, 63 and 65. The other four are 64 bytes long, so
    // only the check of the characters can refuse them; the last ends in one two-byte letter.
    for (const std::string& bad :
         {std::string(), good.substr(1), good + "a", "0123456789ABCDEF" + good.substr(16),
          good.substr(0, 63) + "g", good.substr(0, 63) + "\n", good.substr(0, 62) + "\xD0\x96"})
        EXPECT_FALSE(m::is_fingerprint(bad)) << bad;
}

TEST(CutName, KeepsWholeCharactersWithinTheLimit) {
    struct Case {
        std::string in;
        std::size_t limit;
        std::string out;
    };
    // The limit counts bytes, and a character that does not fit whole is left out. Three two-byte
    // letters in 5 bytes leave two, 4 bytes long. A four-byte character after "a" needs a limit of
    // 5; with 4 only "a" stays.
    const Case cases[] = {
        {"short", 256, "short"},
        {"abcdef", 3, "abc"},
        {"жжж", 5, "жж"},
        {"a\xF0\x9F\x98\x80"
         "b",
         4, "a"},
        {"a\xF0\x9F\x98\x80"
         "b",
         5, "a\xF0\x9F\x98\x80"},
        {"\xFF\xFE\xFD", 2, "\xFF\xFE"}, // stray bytes count one each
        {"", 0, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(m::cut_name(c.in, c.limit), c.out) << c.in;
    // Called without a limit, the function cuts at max_name_bytes.
    EXPECT_EQ(m::cut_name(std::string(1000, 'x')).size(), m::max_name_bytes);
}

TEST(FitFilename, CutsTheStemAtAWholeCharacterAndKeepsTheExtension) {
    struct Case {
        std::string in;
        std::size_t limit;
        std::string out;
    };
    const std::string cyrillic = "Видео с дачи"; // 22 bytes: two per letter, one per space
    // The extension's bytes are set aside first and the stem gets the rest: for "abcdefgh.mp4" in
    // 10, four go to ".mp4" and six to "abcdef". Only the last extension counts, so ".tar" is cut
    // as part of the stem. With no extension, or one that is too long, the name is cut as plain
    // text.
    const Case cases[] = {
        {"fits.mp4", 8, "fits.mp4"},
        {"abcdefgh.mp4", 10, "abcdef.mp4"},
        {cyrillic + ".mp4", 15, "Видео.mp4"}, // "Видео " is 11 bytes: the space at the cut goes too
        {cyrillic + ".mp4", 13, "Виде.mp4"},  // not half a letter
        {"abc...defgh.mp4", 10, "abc.mp4"},   // dots left at the cut go
        {"no extension at all", 8, "no exten"},
        {"name.a-very-long-extension-indeed", 20, "name.a-very-long-ext"}, // too long to be one
        {"abcdefghij.tar.gz", 8, "abcde.gz"},
        {"ab.mkv", 5, "ab.mk"}, // no room to keep it whole
    };
    for (const auto& c : cases) {
        const std::string fitted = m::fit_filename(c.in, c.limit);
        EXPECT_EQ(fitted, c.out) << c.in << " in " << c.limit;
        // The result may be shorter than the limit: "Видео.mp4" takes 14 of its 15 bytes once the
        // space is gone.
        EXPECT_LE(fitted.size(), c.limit) << c.in;
    }
}

// For names that are already plain text: "%20" and "+" stay as they are, while the rules for
// separators, end dots and the default name match those of sanitize_filename.
TEST(CleanFilename, DoesNotDecode) {
    EXPECT_EQ(m::clean_filename("a+b%20c.txt"), "a+b%20c.txt");
    EXPECT_EQ(m::clean_filename("../x"), "_x");
    EXPECT_EQ(m::clean_filename(" .. "), "media_file.bin");
    EXPECT_EQ(m::clean_filename("."), "media_file.bin");
    EXPECT_EQ(m::clean_filename("Отчёт 2024.pdf"), "Отчёт 2024.pdf");
}

TEST(PercentEncodeName, EncodesAllButUnreserved) {
    EXPECT_EQ(m::percent_encode_name("AZaz09-_.!~*'()"), "AZaz09-_.!~*'()");
    // A space becomes %20 and a plus %2B, because url_decode would turn a bare plus into a space.
    EXPECT_EQ(m::percent_encode_name("a b+c/%"), "a%20b%2Bc%2F%25");
    EXPECT_EQ(m::percent_encode_name("Ф"), "%D0%A4");
    // The length is given because the text starts with a zero byte, at which a plain literal would
    // end. Encoding works byte by byte, so even a byte that is not valid UTF-8 is kept.
    EXPECT_EQ(m::percent_encode_name(std::string("\0\xFF", 2)), "%00%FF");
    // The round trip is checked with valid UTF-8 only: url_decode would return a stray 0xFF as the
    // replacement character.
    for (const std::string name : {"Телефон Анны", "a+b %zz", "x\ty\"z", "ok"})
        EXPECT_EQ(m::url_decode(m::percent_encode_name(name)), name);
}

} // namespace models_input_test
