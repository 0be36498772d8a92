// Hex text, SHA-256 fingerprints and OpenSSL's error queue.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include <openssl/err.h>
#include <openssl/x509.h>

#include "util/hex.hpp"
#include "util/openssl.hpp"

namespace util_hex_test {

namespace {

using namespace tessaly::util;

// Every byte value, high bytes included (`char` is signed on x86-64 and unsigned on 64-bit ARM).
TEST(Hex, DigitValueOfEveryByte) {
    constexpr std::string_view lower = "0123456789abcdef";
    constexpr std::string_view upper = "0123456789ABCDEF";
    // The counter is an int because an eight-bit one would wrap before passing 0xFF and the loop
    // would never end.
    for (int byte = 0; byte <= 0xFF; ++byte) {
        const char c = static_cast<char>(byte);
        // The position in the digit string is the value: "b" is at index 11 in lower and "B" at 11
        // in upper. Bytes found in neither keep -1.
        int expected = -1;
        if (lower.find(c) != std::string_view::npos) expected = static_cast<int>(lower.find(c));
        if (upper.find(c) != std::string_view::npos) expected = static_cast<int>(upper.find(c));
        EXPECT_EQ(hex_digit_value(c), expected) << byte;
    }
}

TEST(Hex, EncodesLowerCaseAndDecodesEitherCase) {
    struct Case {
        std::string bytes;
        std::string hex;
    };
    // The explicit length keeps the leading zero byte, at which a plain literal would end.
    const Case cases[] = {
        {"", ""},
        {std::string("\x00\xFF\x10", 3), "00ff10"},
        {"\x7F\x80\xAB", "7f80ab"},
        {"\xD0\x9F", "d09f"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(to_hex(c.bytes), c.hex);
        EXPECT_EQ(from_hex(c.hex), c.bytes);
    }
    // Upper and mixed case stand apart from the table because to_hex writes lower case and could
    // not give them back.
    EXPECT_EQ(from_hex("00FF10"), std::string("\x00\xFF\x10", 3));
    EXPECT_EQ(from_hex("aBcD"), "\xAB\xCD");

    std::string every_byte;
    for (int byte = 0; byte <= 0xFF; ++byte)
        every_byte += static_cast<char>(byte);
    EXPECT_EQ(from_hex(to_hex(every_byte)), every_byte);
    EXPECT_EQ(to_hex(every_byte).size(), 512u);
    EXPECT_TRUE(is_lower_hex(to_hex(every_byte)));

    // Covers odd lengths, a wrong character in either place of a pair, and the blanks, sign and 0x
    // prefix that number parsers such as strtol accept.
    for (const std::string_view bad : {"0", "abc", "0g", "0 ", " 0", "+1", "\xD0\x9F", "0x00", "0\xB0"})
        EXPECT_EQ(from_hex(bad), std::nullopt) << testing::PrintToString(std::string(bad));
}

TEST(Hex, LowerHexIsDigitsAndSmallLettersOnly) {
    EXPECT_TRUE(is_lower_hex(""));
    EXPECT_TRUE(is_lower_hex("0123456789abcdef"));
    // One text is wrong only in its last character, so the check has to reach the end; another
    // holds a zero byte, kept by its explicit length.
    const std::string_view bad_texts[] = {"A",    "0123456789abcdeF",        "g", " ",
                                          "\xB0", std::string_view("0\0", 2)};
    for (const std::string_view bad : bad_texts)
        EXPECT_FALSE(is_lower_hex(bad)) << testing::PrintToString(std::string(bad));
}

TEST(Hex, Sha256OfKnownTexts) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // A single zero byte is input like any other, so its digest differs from that of the empty
    // text.
    EXPECT_EQ(sha256_hex(std::string(1, '\0')),
              "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d");
}

TEST(OpensslError, TakesTheQueuedErrorOnceAndLeavesTheQueueEmpty) {
    // The queue belongs to the thread, so an error left by an earlier test would spoil the first
    // check.
    ERR_clear_error();
    EXPECT_EQ(take_openssl_error(), std::nullopt);

    // not a certificate: the library queues why
    const unsigned char garbage[] = {0x30, 0x03, 0x02, 0x01};
    // d2i_X509 takes the address of the pointer and may advance it, so the array needs a separate
    // one.
    const unsigned char* in = garbage;
    EXPECT_EQ(d2i_X509(nullptr, &in, sizeof garbage), nullptr);
    // Peeking leaves the error in place for the call below.
    ASSERT_NE(ERR_peek_error(), 0u);
    const auto error = take_openssl_error();
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->starts_with("error:")) << *error;
    // One call must empty the queue, however many entries the failed parse left there.
    EXPECT_EQ(ERR_peek_error(), 0u);
    EXPECT_EQ(take_openssl_error(), std::nullopt);
}

} // namespace

} // namespace util_hex_test
