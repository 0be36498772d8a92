// A scratch working directory holding a "received_media" folder, for the tests of handlers that read or
// change the received files.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace tessaly::test {

struct MediaFolderTest : ::testing::Test {
    std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::path root;
    // Never destroyed: the blocking pool may still be leaving the post that resumed a handler when a test
    // (or the program) ends, and must not find its io_context gone.
    static boost::asio::io_context& shared_context() {
        static auto* context = new boost::asio::io_context;
        return *context;
    }
    boost::asio::io_context& context = shared_context();

    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "tessaly_media_XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
        std::filesystem::create_directory(root / "received_media");
        std::filesystem::current_path(root);
    }
    void TearDown() override {
        std::filesystem::current_path(previous);
        std::filesystem::remove_all(root);
    }
    void write(const std::filesystem::path& path, const std::string& bytes) {
        std::ofstream(path, std::ios::binary) << bytes;
    }
};

} // namespace tessaly::test
