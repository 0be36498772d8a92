// Camera frames sent by a browser that cannot read QR codes: the node finds the pairing code in a grey frame,
// answers null for a frame without one, and refuses frames of the wrong size before decoding.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>
#include <qrencode.h>

#include "support/ui.hpp"
#include "ui/handlers.hpp"
#include "util/qr_decode.hpp"

namespace tessaly::ui {
namespace ui_pair_decode_test {
namespace {

struct Frame {
    int width = 0;
    int height = 0;
    std::string bytes;
};

// A QR code of the text drawn as a camera would see it: `scale` pixels per module, a quiet zone of four
// modules, set at (left, top) in a mid-grey frame of the given size.
Frame frame_with_code(const std::string& text, int width, int height, int scale, int left, int top) {
    Frame frame{width, height,
                std::string(static_cast<std::size_t>(width) * height, static_cast<char>(0x90))};
    std::unique_ptr<QRcode, void (*)(QRcode*)> code(
        QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1), QRcode_free);
    EXPECT_NE(code, nullptr);
    if (!code) return frame;
    const int side = (code->width + 8) * scale;
    EXPECT_LE(left + side, width);
    EXPECT_LE(top + side, height);
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) {
            const int mx = x / scale - 4, my = y / scale - 4;
            const bool dark = mx >= 0 && my >= 0 && mx < code->width && my < code->width &&
                              (code->data[my * code->width + mx] & 1);
            // not pure black and white: a frame from a camera is never that
            frame.bytes[static_cast<std::size_t>(top + y) * width + left + x] =
                static_cast<char>(dark ? 0x28 : 0xe0);
        }
    return frame;
}

http::Request frame_request(const Frame& frame) {
    http::Request request = test::json_request("");
    request.headers = {{"X-Frame-Width", std::to_string(frame.width)},
                       {"X-Frame-Height", std::to_string(frame.height)},
                       {"Content-Type", "application/octet-stream"}};
    request.body = frame.bytes;
    return request;
}

class UiPairDecode : public ::testing::Test {
  protected:
    http::Response decode(const http::Request& request) {
        return test::run_handler(io, ui_decode_pair_frame(*state, request));
    }
    boost::asio::io_context io;
    std::shared_ptr<models::AppState> state =
        test::make_state({.ip = "10.213.0.1", .loopback_lan = false, .clients = false});
};

TEST_F(UiPairDecode, ReadsThePairingCodeOutOfAFrame) {
    if (!util::qr_decoding_built_in()) GTEST_SKIP() << "built without the QR decoder";
    // the code the node shows: its address, port, fingerprint and secret
    const auto shown = test::run_handler(io, ui_show_pair_code(*state, test::json_request("")));
    ASSERT_EQ(shown.status, 200u) << shown.body;
    const std::string code = nlohmann::json::parse(shown.body)["code"];
    struct Case {
        int width, height, scale, left, top;
    };
    for (const Case c : {Case{640, 480, 4, 150, 40}, Case{1280, 720, 6, 300, 20}, Case{333, 333, 2, 1, 2}}) {
        const auto frame = frame_with_code(code, c.width, c.height, c.scale, c.left, c.top);
        const auto answer = decode(frame_request(frame));
        ASSERT_EQ(answer.status, 200u) << answer.body;
        EXPECT_EQ(nlohmann::json::parse(answer.body)["text"], code) << c.width << "x" << c.height;
    }
}

TEST_F(UiPairDecode, AFrameWithoutACodeAnswersNull) {
    if (!util::qr_decoding_built_in()) GTEST_SKIP() << "built without the QR decoder";
    Frame plain{320, 240, std::string(320 * 240, static_cast<char>(0x80))};
    // stripes, so that the decoder has edges to look at
    for (std::size_t i = 0; i < plain.bytes.size(); ++i)
        if ((i % 320) / 16 % 2) plain.bytes[i] = static_cast<char>(0x20);
    const auto answer = decode(frame_request(plain));
    ASSERT_EQ(answer.status, 200u) << answer.body;
    const auto document = nlohmann::json::parse(answer.body);
    ASSERT_TRUE(document.contains("text"));
    EXPECT_TRUE(document["text"].is_null());
}

TEST_F(UiPairDecode, FramesOfTheWrongSizeAreRefused) {
    if (!util::qr_decoding_built_in()) {
        EXPECT_EQ(decode(frame_request({2, 2, "abcd"})).status, 501u);
        GTEST_SKIP() << "built without the QR decoder";
    }
    const Frame small{4, 4, std::string(16, 'x')};
    struct Case {
        const char* what;
        http::Request request;
        unsigned status;
    };
    auto without_height = frame_request(small);
    without_height.headers.erase(without_height.headers.begin() + 1);
    auto zero_width = frame_request(small);
    zero_width.headers[0].second = "0";
    auto not_a_number = frame_request(small);
    not_a_number.headers[1].second = "4x";
    auto short_body = frame_request(small);
    short_body.body.pop_back();
    auto long_body = frame_request(small);
    long_body.body += 'x';
    // larger than the limit even though the body is short: refused on the declared size alone
    auto oversized = frame_request(small);
    oversized.headers[0].second = "1281";
    oversized.headers[1].second = "1280";
    auto huge = frame_request(small);
    huge.headers[0].second = huge.headers[1].second = "65536";
    for (const auto& c : {Case{"no height", without_height, 400}, Case{"zero width", zero_width, 400},
                          Case{"not a number", not_a_number, 400}, Case{"short body", short_body, 400},
                          Case{"long body", long_body, 400}, Case{"over the limit", oversized, 413},
                          Case{"sides whose product overflows 32 bits", huge, 413}}) {
        const auto answer = decode(c.request);
        EXPECT_EQ(answer.status, c.status) << c.what << ": " << answer.body;
    }
}

} // namespace
} // namespace ui_pair_decode_test
} // namespace tessaly::ui
