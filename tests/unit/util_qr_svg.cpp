// QR codes drawn as SVG: the drawing is read back into modules and checked against the rules of the symbol
// (finder and timing patterns, quiet zone, the format information and its error correction level), which a
// misplaced, transposed or clipped run breaks.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "util/qr_svg.hpp"

namespace util_qr_svg_test {

namespace {

using tessaly::util::qr_quiet_zone;
using tessaly::util::qr_svg;

struct Grid {
    int side = 0; // with the quiet zone
    std::vector<std::vector<bool>> dark;
    bool at(int x, int y) const { return dark[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)]; }
};

// The number that starts at `pos` (moved past it), or -1.
int read_number(std::string_view text, std::size_t& pos) {
    int value = 0;
    const std::size_t start = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9')
        value = value * 10 + (text[pos++] - '0');
    return pos == start ? -1 : value;
}

bool expect_literal(std::string_view text, std::size_t& pos, std::string_view literal) {
    if (text.substr(pos, literal.size()) != literal) return false;
    pos += literal.size();
    return true;
}

// Reads the viewBox and the path's runs ("Mx yhNv1h-Nz") back into a grid of modules; fails on anything else.
// (A hand-written reader: std::regex recurses per character and overflows the stack on a large symbol.)
Grid read_svg(const std::string& svg) {
    Grid grid;
    constexpr std::string_view box = "viewBox=\"0 0 ";
    std::size_t pos = svg.find(box);
    EXPECT_NE(pos, std::string::npos) << svg.substr(0, 200);
    if (pos == std::string::npos) return grid;
    pos += box.size();
    const int width = read_number(svg, pos);
    const bool space = expect_literal(svg, pos, " ");
    const int height = read_number(svg, pos);
    EXPECT_TRUE(space && width > 0 && width == height) << svg.substr(0, 200);
    if (!space || width <= 0 || width != height) return grid;
    grid.side = width;
    grid.dark.assign(static_cast<std::size_t>(grid.side),
                     std::vector<bool>(static_cast<std::size_t>(grid.side)));

    constexpr std::string_view path = "<path fill=\"#000\" d=\"";
    pos = svg.find(path);
    EXPECT_NE(pos, std::string::npos);
    if (pos == std::string::npos) return grid;
    pos += path.size();
    const std::string_view text(svg);
    while (pos < text.size() && text[pos] == 'M') {
        ++pos;
        const int x = read_number(text, pos);
        const bool ok1 = expect_literal(text, pos, " ");
        const int y = read_number(text, pos);
        const bool ok2 = expect_literal(text, pos, "h");
        const int n = read_number(text, pos);
        const bool ok3 = expect_literal(text, pos, "v1h-");
        const int back = read_number(text, pos);
        const bool ok4 = expect_literal(text, pos, "z");
        EXPECT_TRUE(ok1 && ok2 && ok3 && ok4 && x >= 0 && y >= 0 && n > 0 && back == n)
            << "malformed run near " << pos;
        if (!(ok1 && ok2 && ok3 && ok4 && x >= 0 && y >= 0 && n > 0 && back == n)) return grid;
        EXPECT_LT(y, grid.side);
        EXPECT_LE(x + n, grid.side);
        if (y >= grid.side || x + n > grid.side) return grid;
        for (int i = 0; i < n; ++i) {
            EXPECT_FALSE(grid.at(x + i, y)) << "module drawn twice at " << x + i << "," << y;
            grid.dark[static_cast<std::size_t>(y)][static_cast<std::size_t>(x + i)] = true;
        }
    }
    EXPECT_EQ(text.substr(pos), "\"/></svg>") << "the path holds something other than runs";
    return grid;
}

// The 15 format bits of the first copy (around the top-left finder) or the second (split beside the other
// two finders), bit 0 first, as the symbol places them; x is the column, y the row, both without the margin.
int format_bits(const Grid& g, int size, bool second) {
    auto dark = [&](int x, int y) { return g.at(x + qr_quiet_zone, y + qr_quiet_zone); };
    int bits = 0;
    for (int i = 0; i < 15; ++i) {
        bool bit;
        if (!second) {
            if (i <= 5)
                bit = dark(8, i);
            else if (i == 6)
                bit = dark(8, 7);
            else if (i == 7)
                bit = dark(8, 8);
            else if (i == 8)
                bit = dark(7, 8);
            else
                bit = dark(14 - i, 8);
        } else {
            bit = i < 8 ? dark(size - 1 - i, 8) : dark(8, size - 15 + i);
        }
        bits |= (bit ? 1 : 0) << i;
    }
    return bits;
}

void expect_valid_symbol(const std::string& svg, int* version_out = nullptr) {
    const Grid g = read_svg(svg);
    ASSERT_GT(g.side, 2 * qr_quiet_zone);
    const int size = g.side - 2 * qr_quiet_zone;
    ASSERT_EQ((size - 17) % 4, 0) << size;
    const int version = (size - 17) / 4;
    ASSERT_GE(version, 1);
    ASSERT_LE(version, 40);
    if (version_out) *version_out = version;

    // The quiet zone is light all round.
    for (int y = 0; y < g.side; ++y) {
        for (int x = 0; x < g.side; ++x) {
            const bool margin = x < qr_quiet_zone || y < qr_quiet_zone || x >= g.side - qr_quiet_zone ||
                                y >= g.side - qr_quiet_zone;
            if (margin) {
                ASSERT_FALSE(g.at(x, y)) << "dark module in the margin at " << x << "," << y;
            }
        }
    }

    auto dark = [&](int x, int y) { return g.at(x + qr_quiet_zone, y + qr_quiet_zone); };
    // Three finders (dark ring, light ring, dark 3x3 core) with their light separators.
    for (auto [fx, fy] : {std::pair{0, 0}, std::pair{size - 7, 0}, std::pair{0, size - 7}}) {
        for (int dy = -1; dy <= 7; ++dy)
            for (int dx = -1; dx <= 7; ++dx) {
                const int x = fx + dx, y = fy + dy;
                if (x < 0 || y < 0 || x >= size || y >= size) continue;
                const int ring = std::max(std::abs(dx - 3), std::abs(dy - 3));
                const bool want = ring == 3 || ring <= 1;
                EXPECT_EQ(dark(x, y), want)
                    << "finder at " << fx << "," << fy << " module " << dx << "," << dy;
            }
    }
    // Timing patterns between the finders: dark on even positions.
    for (int i = 8; i < size - 8; ++i) {
        EXPECT_EQ(dark(i, 6), i % 2 == 0) << "row timing at " << i;
        EXPECT_EQ(dark(6, i), i % 2 == 0) << "column timing at " << i;
    }
    // The always-dark module beside the bottom-left finder.
    EXPECT_TRUE(dark(8, size - 8));

    // Both copies of the format information agree, carry a valid BCH(15,5) codeword and say level M.
    const int first = format_bits(g, size, false);
    EXPECT_EQ(first, format_bits(g, size, true));
    const int unmasked = first ^ 0x5412;
    const int data = unmasked >> 10;
    int rem = data;
    for (int i = 0; i < 10; ++i)
        rem = (rem << 1) ^ ((rem >> 9) * 0x537);
    EXPECT_EQ(unmasked, (data << 10) | (rem & 0x3FF)) << "format bits are no codeword";
    EXPECT_EQ(data >> 3, 0) << "error correction level is not M";
}

TEST(QrSvg, DrawsWellFormedSymbolsOfEverySize) {
    struct Case {
        std::string text;
        int min_version, max_version;
    };
    const std::vector<Case> cases = {
        {"A", 1, 1},
        {"http://10.213.0.1:8090/g/0123456789abcdef0123456789abcdef", 3, 4},
        {"TESSALY:1:10.213.0.1:8443:" + std::string(64, 'F') + ':' + std::string(32, 'A'), 5, 6},
        {std::string(1000, 'x'), 20, 40}, // version info blocks appear from 7 on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        const auto svg = qr_svg(c.text);
        ASSERT_TRUE(svg.has_value()) << svg.error();
        int version = 0;
        expect_valid_symbol(*svg, &version);
        EXPECT_GE(version, c.min_version);
        EXPECT_LE(version, c.max_version);
    }
}

TEST(QrSvg, UpperCaseTextGetsTheSmallerSymbol) {
    const std::string lower =
        "tessaly:1:10.213.0.1:8443:" + std::string(64, 'f') + ':' + std::string(32, 'a');
    std::string upper = lower;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    int v_lower = 0, v_upper = 0;
    expect_valid_symbol(qr_svg(lower).value(), &v_lower);
    expect_valid_symbol(qr_svg(upper).value(), &v_upper);
    EXPECT_LT(v_upper, v_lower);
}

TEST(QrSvg, DifferentTextsDrawDifferentModules) {
    const auto a = qr_svg("TESSALY:1:10.213.0.1:8443:AA");
    const auto b = qr_svg("TESSALY:1:10.213.0.1:8443:AB");
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
}

TEST(QrSvg, RefusesWhatNoSymbolCarries) {
    EXPECT_FALSE(qr_svg("").has_value());
    EXPECT_FALSE(qr_svg(std::string_view("a\0b", 3)).has_value());
    EXPECT_FALSE(qr_svg(std::string(3000, 'x')).has_value()); // the largest byte-mode symbol at M holds 2331
    EXPECT_TRUE(qr_svg(std::string(2331, 'x')).has_value());
}

TEST(QrSvg, IsSelfContained) {
    const auto svg = qr_svg("<script>alert(1)</script>\"&'");
    ASSERT_TRUE(svg.has_value());
    EXPECT_EQ(svg->rfind("<svg xmlns=\"http://www.w3.org/2000/svg\"", 0), 0u);
    for (const char* never : {"<script", "href", "url(", "<image", "<text", "alert"})
        EXPECT_EQ(svg->find(never), std::string::npos) << never;
}

} // namespace

} // namespace util_qr_svg_test
