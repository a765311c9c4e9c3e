// The two file formats: the checksum file's block size and stored checksums, the parts file's
// header, and the blocks that both describe.
#include "file_formats.h"

#include "stream_io.h"

std::uint32_t block_count(std::uint32_t file_size, std::uint32_t block_size) {
    return file_size / block_size + (file_size % block_size != 0 ? 1 : 0);
}

header_result read_block_size(std::FILE* checksums) {
    header_result result;
    unsigned char bytes[4];
    const read_outcome read = read_bytes(checksums, bytes, sizeof bytes);
    if (read.got != sizeof bytes) {
        result.status = read.error != 0 ? header_status::read_error : header_status::too_short;
        result.error = read.error;
        return result;
    }
    result.block_size = get_le32(bytes);
    if (result.block_size == 0) {
        result.status = header_status::zero_block;
    }
    return result;
}

std::uint32_t stored_checksum_count(std::uint64_t file_bytes) {
    if (file_bytes < 4) {
        return 0;
    }
    const std::uint64_t count = (file_bytes - 4) / 4;
    return count > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(count);
}

std::uint32_t stray_checksum_bytes(std::uint64_t file_bytes) {
    return file_bytes < 4 ? 0 : static_cast<std::uint32_t>((file_bytes - 4) % 4);
}

int write_block_size(std::FILE* parts, std::uint32_t block_size) {
    unsigned char bytes[4];
    put_le32(bytes, block_size);
    return write_bytes(parts, bytes, sizeof bytes);
}
