// The platform services that every system keeps alike: the gathered write of many pieces.
#include "platform.h"

#include "harness.h"

#include <cerrno>
#include <cstdio>
#include <vector>

namespace {

class write_pieces_test : public temp_folder_test {};

// Bytes still in the stream's buffer come first, then every piece in order, empty ones and more
// of them than one system call takes included, and a later fwrite follows them.
TEST_F(write_pieces_test, writes_every_piece_in_order_behind_the_buffered_bytes) {
    const bytes data = random_bytes(200000, 5);
    const std::size_t lengths[] = {0, 1, 3, 4096, 0, 7, 65536, 1, 2};
    for (std::size_t count :
         {std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{65}, std::size_t{300}}) {
        SCOPED_TRACE(testing::Message() << count << " pieces");
        std::vector<byte_piece> pieces;
        bytes expected = "head";
        std::size_t at = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t length = lengths[i % std::size(lengths)] % (data.size() - at);
            pieces.push_back({as_bytes(data) + at, length});
            expected += data.substr(at, length);
            at = (at + length) % 100000;
        }
        expected += "tail";
        {
            const stream_handle out = open_stream("pieces.bin", "wb");
            ASSERT_EQ(std::fwrite("head", 1, 4, out.get()), 4u);
            EXPECT_EQ(write_pieces(out.get(), pieces.data(), pieces.size()), 0);
            ASSERT_EQ(std::fwrite("tail", 1, 4, out.get()), 4u);
        }
        EXPECT_EQ(read_file("pieces.bin"), expected);
    }
}

TEST_F(write_pieces_test, a_full_device_fails_with_its_error) {
    std::FILE* full = std::fopen("/dev/full", "wb");
    if (!full) {
        GTEST_SKIP() << "no /dev/full here";
    }
    const stream_handle out(full);
    const bytes data = random_bytes(10000, 6);
    const byte_piece pieces[] = {{as_bytes(data), 5000}, {as_bytes(data) + 5000, 5000}};
    EXPECT_EQ(write_pieces(out.get(), pieces, 2), ENOSPC);
}

} // namespace
