// The Russian wording of failed calls to peers: every failure kind names its cause and a way out, and no
// English text of the system or the TLS library reaches the user.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "p2p/failure_text.hpp"

namespace tessaly::test {
namespace p2p_failure_text_test {
namespace {

using tls::ErrorKind;

// Erases the allowed words, then looks for three ASCII letters in a row. Shorter runs pass, so a
// unit such as "ms" goes unnoticed, while "TLS" or any longer English word is caught.
bool has_latin_word(const std::string& text) {
    // "Tessaly", "Wi-Fi", "P2P" and "PIN" are the node's own words
    std::string rest = text;
    // Matching is case-sensitive, hence both spellings of one word. Each erase shifts the text, so
    // the search starts again from the front. Erasing also joins the neighbours: "xPINyz" becomes
    // "xyz" and is still reported.
    for (const char* own : {"Tessaly", "tessaly", "Wi-Fi", "P2P", "PIN"})
        for (auto at = rest.find(own); at != std::string::npos; at = rest.find(own))
            rest.erase(at, std::string(own).size());
    int run = 0;
    for (char c : rest) {
        // A Cyrillic letter in UTF-8 consists of bytes above 0x7F, which fall outside both ranges
        // and set the run back to 0, as digits, spaces and punctuation do.
        run = ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) ? run + 1 : 0;
        if (run >= 3) return true;
    }
    return false;
}

TEST(FailureText, EachKindIsToldInRussianWithItsCause) {
    struct Case {
        ErrorKind kind;
        std::string description; // as the client writes it
        std::string cause;       // what the text must say
    };
    // The kind alone does not settle the wording: unreachable appears three times, and the
    // description that begins "cannot resolve" must give another cause than the two routing
    // errors. The English in each description is what has_latin_word must not find in the result.
    const std::vector<Case> cases = {
        {ErrorKind::refused, "connect to 10.0.0.7:8443 failed: Connection refused",
         "на устройстве не запущен узел или порт закрыт"},
        {ErrorKind::unreachable, "connect to 10.0.0.7:8443 failed: No route to host",
         "устройство не в этой сети"},
        {ErrorKind::unreachable, "connect to 10.0.0.7:8443 failed: Network is unreachable",
         "устройство не в этой сети"},
        {ErrorKind::unreachable, "cannot resolve 'https': Host not found (authoritative)",
         "адрес не распознан"},
        {ErrorKind::timed_out, "connect timed out (limit 4000 ms)", "не ответило вовремя"},
        {ErrorKind::connection_lost, "reading the answer from 10.0.0.7:8443 failed: Connection reset by peer",
         "связь с устройством оборвалась"},
        {ErrorKind::tls, "TLS handshake failed: wrong version number",
         "защищённое соединение не установилось"},
        {ErrorKind::protocol, "reading the answer failed: bad version", "не по протоколу узла"},
        {ErrorKind::answer_too_large, "reading the answer failed: body limit exceeded", "слишком велик"},
        {ErrorKind::internal, "request failed: bad_alloc", "внутренняя ошибка"},
        {ErrorKind::certificate_rejected,
         "TLS handshake failed: the server presented no readable certificate",
         "Сертификат устройства не совпадает с заверенным"},
    };
    for (const auto& c : cases) {
        const std::string text = p2p::failure_text(tls::ClientError{c.kind, c.description});
        EXPECT_NE(text.find(c.cause), std::string::npos) << c.description << " -> " << text;
        EXPECT_FALSE(has_latin_word(text)) << c.description << " -> " << text;
        EXPECT_TRUE(text.ends_with(".")) << "a remedy follows the cause: " << text;
    }
}

// Some descriptions already carry text meant for the user, and that text has to survive, unlike
// the English certificate description in the table above.
TEST(FailureText, TheNodesOwnRussianTextsAreKept) {
    // the certificate check's refusal names the device and what to do; the client's own address refusal too
    const std::string refusal = "Неизвестный сертификат устройства [PIN: 643C4364]. Дождитесь обнаружения.";
    // The prefix "TLS handshake failed: " must be gone, since the result has to begin with the
    // refusal itself; the general certificate cause still has to appear as well.
    const auto rejected =
        p2p::failure_text({ErrorKind::certificate_rejected, "TLS handshake failed: " + refusal});
    EXPECT_TRUE(rejected.starts_with(refusal)) << rejected;
    EXPECT_NE(rejected.find("не совпадает с заверенным"), std::string::npos);
    // Returned unchanged: nothing is put before or after it, and the Latin "host" from the address
    // stays.
    EXPECT_EQ(p2p::failure_text({ErrorKind::invalid_request, "Некорректный адрес узла: host/#"}),
              "Некорректный адрес узла: host/#");
}

TEST(FailureText, OnlyCallsThatGotNoAnswerAtAllMarkThePeerSilent) {
    EXPECT_TRUE(p2p::is_no_answer({ErrorKind::refused, ""}));
    EXPECT_TRUE(p2p::is_no_answer({ErrorKind::unreachable, ""}));
    EXPECT_TRUE(p2p::is_no_answer({ErrorKind::timed_out, ""}));
    // For connection_lost the third value decides: false means the peer was not met before the
    // loss and counts as silent, true means it was.
    EXPECT_TRUE(p2p::is_no_answer({ErrorKind::connection_lost, "", false}));
    EXPECT_FALSE(p2p::is_no_answer({ErrorKind::connection_lost, "", true})) << "it was met";
    EXPECT_FALSE(p2p::is_no_answer({ErrorKind::certificate_rejected, ""})) << "someone answered";
    EXPECT_FALSE(p2p::is_no_answer({ErrorKind::invalid_request, ""}));
}

TEST(FailureText, APeersReasonIsShownCutAndWithoutControls) {
    const std::string limit = "Текст слишком большой: принимается не больше 4194304 байт";
    // The separator comes with the reason, so an empty reason adds nothing and a caller can append
    // the result to its sentence unconditionally.
    EXPECT_EQ(p2p::with_peer_reason(limit), ": " + limit);
    EXPECT_EQ(p2p::with_peer_reason(""), "");
    // CR and LF together become one space, the escape character becomes another, and the trailing
    // line feed disappears. The "[31m" stays because without its escape character it is ordinary
    // text.
    EXPECT_EQ(p2p::peer_reason("line one\r\nline\x1b[31m two\n"), "line one line [31m two");
    // The bytes 0xFF and 0xFE cannot occur in UTF-8. One such byte discards the whole reason,
    // including the readable word after it.
    EXPECT_EQ(p2p::peer_reason("\xff\xfe binary"), "") << "not UTF-8 text";
    // cut at a whole character within the bound
    const std::string long_text(p2p::max_peer_reason_bytes - 1, 'x');
    // With one byte left before the bound, the two-byte "Ё" would end one byte past it, so the cut
    // falls before that letter and the result is one byte shorter than the maximum.
    const std::string cut = p2p::peer_reason(long_text + "Ё and more");
    EXPECT_EQ(cut, long_text);
    EXPECT_LE(p2p::peer_reason(std::string(1000, 'y')).size(), p2p::max_peer_reason_bytes);
}

} // namespace
} // namespace p2p_failure_text_test
} // namespace tessaly::test
