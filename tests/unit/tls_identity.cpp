/*
 * Checks tls::load_or_create_identity against the files it leaves on disk and against OpenSSL's
 * own reading of the certificate and key. Nearly all tests share one path: call the function,
 * reread the JSON file or parse the returned DER, and compare both with the returned identity. The
 * helpers convert between raw bytes and hexadecimal and recompute the SHA-256 fingerprint
 * separately, so the code under test is not its own judge. The state shared between calls is the
 * working directory, since files are named by port alone: a second call with the same port meets
 * the file of the first.
 */
#include "tls/identity.hpp"

#include <array>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace tls_identity_test {

namespace fs = std::filesystem;
using namespace tessaly;

namespace {

// Each test runs in a fresh empty working directory, where the identity files land.
class IdentityTest : public ::testing::Test {
  protected:
    void SetUp() override {
        previous_ = fs::current_path();
        std::string pattern = (fs::temp_directory_path() / "tls_identity_XXXXXX").string();
        // mkdtemp overwrites the six X characters in place, so it needs a writable buffer, and
        // pattern holds the real directory name only after the call.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        // The identity files are opened by relative name, so changing directory is what isolates a
        // test. The working directory belongs to the whole process, so these tests cannot run on
        // parallel threads of one process.
        fs::current_path(dir_);
    }
    void TearDown() override {
        // Step out of the directory before deleting it, or the process would be left in a working
        // directory that no longer exists.
        fs::current_path(previous_);
        fs::remove_all(dir_);
    }

    // Binary mode keeps each byte as stored, which the byte-for-byte comparisons need. A file that
    // cannot be opened yields an empty string rather than an error.
    static std::string read_file(const std::string& name) {
        std::ifstream in(name, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    static void write_file(const std::string& name, const std::string& text) {
        // The stream is a temporary that is flushed and closed at the end of this statement, so
        // the full text is on disk before the next load reads it.
        std::ofstream(name, std::ios::binary | std::ios::trunc) << text;
    }

    fs::path previous_;
    fs::path dir_;
};

// Computes the digest directly through OpenSSL, giving the tests a reference that does not pass
// through tls::fingerprint_of.
std::string sha256_hex(const std::string& bytes) {
    std::array<unsigned char, 32> digest{};
    unsigned int length = 0;
    EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr), 1);
    std::string hex;
    // Two digits and the terminating null that snprintf writes.
    char two[3];
    for (unsigned i = 0; i < length; ++i) {
        std::snprintf(two, sizeof two, "%02x", digest[i]);
        hex += two;
    }
    return hex;
}

// Turns each pair of digits into one byte: "c0a8" gives 0xc0 and 0xa8. The bound i + 1 < size
// keeps substr to whole pairs, so a lone last digit is ignored. std::stoi throws if a pair does
// not start with a digit, which the callers rule out by matching file_layout first.
std::string unhex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

std::string hex_of(const std::string& bytes) {
    std::string hex;
    char two[3];
    // The unsigned type matters: a signed char of 0x80 would widen to ffffff80, and the three-byte
    // buffer would cut that to "ff" instead of "80".
    for (unsigned char c : bytes) {
        std::snprintf(two, sizeof two, "%02x", c);
        hex += two;
    }
    return hex;
}

std::string upper(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Lets unique_ptr release certificates through OpenSSL, also when an ASSERT leaves the test early.
struct X509Deleter {
    void operator()(X509* p) const { X509_free(p); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

// Returns null when the bytes do not parse, so callers assert on the result. d2i_X509 advances the
// pointer it is given, which is why it gets the local p.
X509Ptr parse_cert(const std::string& der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

struct SanEntry {
    int type;
    std::string value; // DNS text or raw IP bytes
};

// Lists the subject alternative names in certificate order. The decoded list is owned here and
// must be freed, so every value is copied out first. A certificate without the extension gives an
// empty vector.
std::vector<SanEntry> san_entries(X509* cert) {
    std::vector<SanEntry> out;
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    if (names == nullptr) return out;
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
        int type = 0;
        // GENERAL_NAME_get0_value returns an untyped pointer into name. Reading it as ASN1_STRING
        // fits DNS and IP entries, the kinds these tests expect. The explicit length below is
        // needed because an IP address may contain zero bytes.
        auto* value = static_cast<ASN1_STRING*>(GENERAL_NAME_get0_value(name, &type));
        out.push_back({type, std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                                         static_cast<std::size_t>(ASN1_STRING_length(value)))});
    }
    GENERAL_NAMES_free(names);
    return out;
}

// Gives UTC broken-down time, with tm_year counted from 1900 and tm_mon from 0.
std::tm time_of(const ASN1_TIME* time) {
    std::tm out{};
    EXPECT_EQ(ASN1_TIME_to_tm(time, &out), 1);
    return out;
}

// The "re" delimiter is needed because the pattern itself contains )" which would end a plain raw
// string. Groups 1, 2 and 3 are certificate, key and fingerprint; 64 digits are the 32 bytes of a
// SHA-256 digest. Nothing may follow the closing brace, not even a newline.
const std::regex file_layout(
    R"re(^\{\n  "cert_hex": "([0-9a-f]+)",\n  "key_hex": "([0-9a-f]+)",\n  "fingerprint": "([0-9a-f]{64})"\n\}$)re");

TEST_F(IdentityTest, NewIdentityIsWrittenInTheExactLayoutOwnerOnly) {
    auto identity = tls::load_or_create_identity("192.168.1.5", 8443);
    ASSERT_TRUE(identity) << identity.error();
    ASSERT_EQ(tls::identity_file_name(8443), ".identity_8443.json");

    std::string text = read_file(".identity_8443.json");
    std::smatch parts;
    // The matches in parts point into text, so text has to stay alive and unchanged while they are
    // used.
    ASSERT_TRUE(std::regex_match(text, parts, file_layout)) << text;
    EXPECT_EQ(unhex(parts[1]), identity->cert_der);
    EXPECT_EQ(unhex(parts[2]), identity->key_der);
    EXPECT_EQ(parts[3], identity->fingerprint);
    EXPECT_EQ(identity->fingerprint, sha256_hex(identity->cert_der));
    EXPECT_EQ(tls::fingerprint_of(identity->cert_der), identity->fingerprint);

    struct stat info {};
    ASSERT_EQ(::stat(".identity_8443.json", &info), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for group and others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // Nothing but the identity file is left behind (no temporary file).
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator("."))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{".identity_8443.json"});
}

// Decodes key and certificate with OpenSSL and checks the properties a peer would see: matching
// key pair, curve, signature, names and validity.
TEST_F(IdentityTest, KeyIsPkcs8AndBelongsToTheSelfSignedCertificate) {
    auto identity = tls::load_or_create_identity("192.168.1.5", 8443);
    ASSERT_TRUE(identity) << identity.error();

    const auto* p = reinterpret_cast<const unsigned char*>(identity->key_der.data());
    // This decoder expects the PKCS#8 wrapper with its algorithm identifier, so a bare EC private
    // key structure fails here.
    PKCS8_PRIV_KEY_INFO* info =
        d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(identity->key_der.size()));
    ASSERT_NE(info, nullptr) << "the key is not PrivateKeyInfo";
    // The result is a separate key object, so the PKCS#8 structure can be freed right after, and
    // key needs its own free below.
    EVP_PKEY* key = EVP_PKCS82PKEY(info);
    PKCS8_PRIV_KEY_INFO_free(info);
    ASSERT_NE(key, nullptr);

    X509Ptr cert = parse_cert(identity->cert_der);
    ASSERT_TRUE(cert);
    EXPECT_EQ(X509_check_private_key(cert.get(), key), 1);
    char group[64] = {};
    size_t group_length = 0;
    EXPECT_EQ(EVP_PKEY_get_group_name(key, group, sizeof group, &group_length), 1);
    EXPECT_STREQ(group, "prime256v1");
    EVP_PKEY_free(key);

    EXPECT_EQ(X509_get_version(cert.get()), X509_VERSION_3);
    EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_ecdsa_with_SHA256);
    // Self-signed takes two checks: the signature verifies with the certificate's own public key,
    // and subject equals issuer.
    EXPECT_EQ(X509_verify(cert.get(), X509_get0_pubkey(cert.get())), 1);
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert.get()), X509_get_issuer_name(cert.get())), 0);

    std::tm from = time_of(X509_get0_notBefore(cert.get()));
    std::tm until = time_of(X509_get0_notAfter(cert.get()));
    // tm_year is 75 for 1975 and 2196 for 4096.
    EXPECT_EQ(from.tm_year + 1900, 1975);
    EXPECT_EQ(until.tm_year + 1900, 4096);
    for (const std::tm& t : {from, until}) {
        EXPECT_EQ(t.tm_mon, 0);
        EXPECT_EQ(t.tm_mday, 1);
        // None of the three fields can be negative, so a zero sum means exactly midnight.
        EXPECT_EQ(t.tm_hour + t.tm_min + t.tm_sec, 0);
    }
}

TEST_F(IdentityTest, SubjectAlternativeNamesNameLocalhostThenTheLanAddress) {
    struct Case {
        std::string lan;
        std::uint16_t port;
        int type;
        std::string value;
    };
    // Each case has its own port, because a stored identity is reused whatever the LAN address,
    // and a shared port would return the first certificate again. IP values are raw network-order
    // bytes: four for IPv4, and 2 + 13 + 1 = 16 for fe80::1. The last case is a label of 63
    // characters, the DNS maximum.
    const Case cases[] = {
        {"192.168.1.5", 9001, GEN_IPADD, std::string("\xc0\xa8\x01\x05", 4)},
        {"fe80::1", 9002, GEN_IPADD, std::string("\xfe\x80", 2) + std::string(13, '\0') + "\x01"},
        {"my-node.local", 9003, GEN_DNS, "my-node.local"},
        {std::string(63, 'a'), 9004, GEN_DNS, std::string(63, 'a')},
    };
    for (const Case& c : cases) {
        const std::string& lan = c.lan;
        auto identity = tls::load_or_create_identity(lan, c.port);
        ASSERT_TRUE(identity) << lan << ": " << identity.error();
        X509Ptr cert = parse_cert(identity->cert_der);
        ASSERT_TRUE(cert);
        auto names = san_entries(cert.get());
        ASSERT_EQ(names.size(), 2u) << lan;
        EXPECT_EQ(names[0].type, GEN_DNS);
        EXPECT_EQ(names[0].value, "localhost");
        EXPECT_EQ(names[1].type, c.type) << lan;
        EXPECT_EQ(names[1].value, c.value) << lan;
    }
}

TEST_F(IdentityTest, AnAddressNoCertificateCanNameIsAnError) {
    // The refused names cover non-ASCII text, spaces, empty input, empty labels, hyphens at a
    // label's edge, underscores, a trailing dot, a label of 64 characters, a name of 63 + 1 + 63 +
    // 1 + 63 + 1 + 62 = 254, and an IPv6 address with a zone.
    const std::string refused[] = {"кухня",
                                   "my host",
                                   "",
                                   "-node.local",
                                   "node-.local",
                                   "a..b",
                                   "host_name",
                                   "node.local.",
                                   std::string(64, 'a'),
                                   std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                                       std::string(63, 'c') + "." + std::string(62, 'd'), // 254 characters
                                   "fe80::1%eth0"};
    for (const std::string& lan : refused) {
        auto identity = tls::load_or_create_identity(lan, 8443);
        EXPECT_FALSE(identity) << "accepted '" << lan << "'";
        if (!identity) {
            EXPECT_FALSE(identity.error().empty());
        }
        // A refusal must leave no file. All calls here share one port, so a leftover would be
        // loaded by the next call and hide its result.
        EXPECT_FALSE(fs::exists(".identity_8443.json")) << lan;
    }
    // The longest name allowed: 253 characters.
    auto longest = tls::load_or_create_identity(std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                                                    std::string(63, 'c') + "." + std::string(61, 'd'),
                                                8443);
    EXPECT_TRUE(longest) << (longest ? "" : longest.error());
}

TEST_F(IdentityTest, SecondStartReusesTheFileWithoutRewritingIt) {
    auto first = tls::load_or_create_identity("192.168.1.5", 8443);
    ASSERT_TRUE(first);
    struct stat before {};
    ASSERT_EQ(::stat(".identity_8443.json", &before), 0);

    // A changed LAN address does not matter to a stored identity.
    auto second = tls::load_or_create_identity("10.0.0.7", 8443);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->cert_der, first->cert_der);
    EXPECT_EQ(second->key_der, first->key_der);
    EXPECT_EQ(second->fingerprint, first->fingerprint);

    struct stat after {};
    ASSERT_EQ(::stat(".identity_8443.json", &after), 0);
    // The two kinds of check complement each other: replacing the file by rename would change the
    // inode, while rewriting it in place would change the modification time.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

TEST_F(IdentityTest, EachPortHasItsOwnIdentity) {
    auto a = tls::load_or_create_identity("192.168.1.5", 8443);
    auto b = tls::load_or_create_identity("192.168.1.5", 9443);
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);
    EXPECT_NE(a->fingerprint, b->fingerprint);
    EXPECT_NE(a->key_der, b->key_der);
    EXPECT_TRUE(fs::exists(".identity_8443.json"));
    EXPECT_TRUE(fs::exists(".identity_9443.json"));
    // Loading the first port again shows that creating the second identity left the first file
    // intact.
    EXPECT_EQ(tls::load_or_create_identity("192.168.1.5", 8443)->fingerprint, a->fingerprint);
}

TEST_F(IdentityTest, AcceptedVariantsOfTheFileKeepTheIdentity) {
    auto stored = tls::load_or_create_identity("192.168.1.5", 8443);
    ASSERT_TRUE(stored);
    const std::string cert = hex_of(stored->cert_der);
    const std::string key = hex_of(stored->key_der);
    const std::string fp = stored->fingerprint;
    // All variants carry the same certificate and key, so only their spelling is under test. The
    // fingerprint stays in lower case even in the last one, since an upper-case fingerprint is
    // among the broken files of the next test.
    const std::string variants[] = {
        // other order, extra member
        "{\"fingerprint\":\"" + fp + "\",\"extra\":[1,2],\"key_hex\":\"" + key + "\",\"cert_hex\":\"" + cert +
            "\"}",
        // any white space, also after the object
        " \r\n\t{ \"cert_hex\" :\n\"" + cert + "\" , \"key_hex\":\"" + key + "\",\"fingerprint\":\"" + fp +
            "\"}\n\n ",
        // hexadecimal digits in upper case
        "{\"cert_hex\":\"" + upper(cert) + "\",\"key_hex\":\"" + upper(key) + "\",\"fingerprint\":\"" + fp +
            "\"}",
    };
    for (const std::string& text : variants) {
        write_file(".identity_8443.json", text);
        auto again = tls::load_or_create_identity("192.168.1.5", 8443);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->fingerprint, fp) << text;
        EXPECT_FALSE(again->replaced) << text;
        EXPECT_EQ(again->cert_der, stored->cert_der);
        EXPECT_EQ(again->key_der, stored->key_der);
        EXPECT_EQ(read_file(".identity_8443.json"), text) << "an accepted file must not be rewritten";
    }
}

TEST_F(IdentityTest, EveryBrokenFileLeadsToANewIdentityAndIsReplaced) {
    auto stored = tls::load_or_create_identity("192.168.1.5", 8443);
    ASSERT_TRUE(stored);
    const std::string cert = hex_of(stored->cert_der);
    const std::string key = hex_of(stored->key_der);
    const std::string fp = stored->fingerprint;
    auto doc = [](const std::string& c, const std::string& k, const std::string& f) {
        return "{\"cert_hex\":\"" + c + "\",\"key_hex\":\"" + k + "\",\"fingerprint\":\"" + f + "\"}";
    };
    std::string bad_hex_cert = cert;
    // 'g' is the first letter past the hexadecimal digits, and the length stays even, so only the
    // digit check can object.
    bad_hex_cert[10] = 'g';
    std::string other_fp = fp;
    // Changes one digit to another valid one: "0" becomes "1", anything else becomes "0". The form
    // stays correct, so only comparison with the certificate's digest can refuse it.
    other_fp[0] = other_fp[0] == '0' ? '1' : '0';
    // Each text has one defect where possible, built from an otherwise valid identity. In the
    // UTF-8 case, insert(1, ...) puts an extra member right after the opening brace; 0xff never
    // occurs in UTF-8.
    const std::pair<const char*, std::string> cases[] = {
        {"empty", ""},
        {"not JSON", "cert_hex=" + cert},
        {"not an object", "[\"" + cert + "\"]"},
        {"member missing", "{\"cert_hex\":\"" + cert + "\",\"key_hex\":\"" + key + "\"}"},
        {"member not a string",
         "{\"cert_hex\":\"" + cert + "\",\"key_hex\":\"" + key + "\",\"fingerprint\":1}"},
        {"cert truncated by one digit", doc(cert.substr(0, cert.size() - 1), key, fp)},
        {"key of odd length", doc(cert, key + "a", fp)},
        {"not a hexadecimal digit", doc(bad_hex_cert, key, fp)},
        {"fingerprint in upper case", doc(cert, key, upper(fp))},
        {"fingerprint of something else", doc(cert, key, other_fp)},
        {"not UTF-8", doc(cert, key, fp).insert(1, " \"n\":\"\xff\xfe\",")},
        {"garbage after the object", doc(cert, key, fp) + " x"},
    };
    for (const auto& [what, text] : cases) {
        // Overwrites the identity that the previous round created. The texts derive from the first
        // identity, so fp remains the right value to differ from.
        write_file(".identity_8443.json", text);
        auto fresh = tls::load_or_create_identity("192.168.1.5", 8443);
        ASSERT_TRUE(fresh) << what;
        EXPECT_NE(fresh->fingerprint, fp) << what;
        // the damaged file is kept beside, byte for byte, and named for the log
        ASSERT_TRUE(fresh->replaced) << what;
        EXPECT_EQ(fresh->replaced->path, ".identity_8443.json");
        EXPECT_FALSE(fresh->replaced->reason.empty()) << what;
        // The kept name is the same in every round, so a later damaged file takes the place of the
        // earlier one.
        EXPECT_EQ(fresh->replaced->kept_as, std::optional<std::string>(".identity_8443.json.damaged"))
            << what;
        EXPECT_EQ(read_file(".identity_8443.json.damaged"), text) << what;
        std::string written = read_file(".identity_8443.json");
        std::smatch parts;
        ASSERT_TRUE(std::regex_match(written, parts, file_layout)) << what;
        EXPECT_EQ(parts[3], fresh->fingerprint) << what;
        struct stat info {};
        ASSERT_EQ(::stat(".identity_8443.json", &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u) << what;
    }
}

TEST_F(IdentityTest, AnUnwritableFileStillGivesAWorkingIdentity) {
    // A directory in the file's place can be neither read as a file nor replaced by rename().
    fs::create_directory(".identity_8443.json");
    auto first = tls::load_or_create_identity("192.168.1.5", 8443);
    auto second = tls::load_or_create_identity("192.168.1.5", 8443);
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    EXPECT_EQ(first->fingerprint, sha256_hex(first->cert_der));
    // Nothing could be stored, so the second call had to generate a new key instead of finding the
    // first.
    EXPECT_NE(first->fingerprint, second->fingerprint);
    ASSERT_TRUE(first->replaced) << "an unreadable file is named for the log";
    EXPECT_FALSE(first->replaced->kept_as) << "a folder is left where it is";
    // The one entry counted is the directory created above.
    std::size_t entries = std::distance(fs::directory_iterator("."), fs::directory_iterator());
    EXPECT_EQ(entries, 1u) << "a temporary file was left behind";
}

// Literal digests pin the result without relying on sha256_hex. No file is touched, so the fixture
// is not needed.
TEST(Fingerprint, IsTheLowerCaseSha256OfTheBytes) {
    EXPECT_EQ(tls::fingerprint_of("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(tls::fingerprint_of(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

} // namespace

} // namespace tls_identity_test
