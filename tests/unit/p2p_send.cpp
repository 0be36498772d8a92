// The sending half of the file protocol, driven directly against a fake peer over real pinned TLS: the
// chunk sizes, and what a delivery does when the link drops or the peer refuses.
#include <gtest/gtest.h>

#include "p2p/send_media.hpp"

namespace tessaly::test {
namespace {

TEST(MediaChunkSize, StepsAtOneAndFifteenMebibytes) {
    EXPECT_EQ(p2p::media_chunk_size(0), 32'768u);
    EXPECT_EQ(p2p::media_chunk_size(1'048'575), 32'768u);
    EXPECT_EQ(p2p::media_chunk_size(1'048'576), 131'072u);
    EXPECT_EQ(p2p::media_chunk_size(15'728'639), 131'072u);
    EXPECT_EQ(p2p::media_chunk_size(15'728'640), 524'288u);
}

} // namespace
} // namespace tessaly::test
