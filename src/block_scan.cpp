/*
 * Compares a file block by block with a list of stored checksums and copies each block that
 * differs, or has no stored checksum, to an output stream. The checksum stream starts with a
 * four-byte block size followed by one four-byte sum per block, all little-endian. read_block_size
 * has to consume that header before scan_blocks runs, because the scan reads sums from wherever
 * the stream stands. Failures come back as status and errno values.
 */
#include "block_scan.h"

#include <cerrno>

namespace {

// errno after a failed stream call; a library that left it unset still yields an error.
int last_error() {
    return errno != 0 ? errno : EIO;
}

enum class stored_status { ok, missing, read_error };

// Reads the next stored checksum; once the file has ended, every later block is missing too.
stored_status read_stored_checksum(std::FILE* checksums, bool& ended, std::int32_t& checksum) {
    if (ended) {
        return stored_status::missing;
    }
    unsigned char bytes[4];
    errno = 0;
    // A tail of one to three bytes counts as missing, just like a clean end of file.
    if (std::fread(bytes, 1, sizeof bytes, checksums) != sizeof bytes) {
        if (std::ferror(checksums)) {
            return stored_status::read_error;
        }
        ended = true;
        return stored_status::missing;
    }
    checksum = static_cast<std::int32_t>(get_le32(bytes));
    return stored_status::ok;
}

// A record is the offset followed by the raw data, with no length field. A failure can leave a
// partial record behind.
int write_record(std::FILE* parts, std::uint32_t offset, const unsigned char* data,
                 std::size_t length) {
    unsigned char bytes[4];
    put_le32(bytes, offset);
    errno = 0;
    if (std::fwrite(bytes, 1, sizeof bytes, parts) != sizeof bytes ||
        std::fwrite(data, 1, length, parts) != length) {
        return last_error();
    }
    return 0;
}

} // namespace

std::uint32_t get_le32(const unsigned char* bytes) {
    // Widening before the shift keeps a top byte of 0x80 or more out of the sign bit of an int.
    // Bytes 78 56 34 12 give 0x12345678.
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

void put_le32(unsigned char* bytes, std::uint32_t value) {
    bytes[0] = static_cast<unsigned char>(value);
    bytes[1] = static_cast<unsigned char>(value >> 8);
    bytes[2] = static_cast<unsigned char>(value >> 16);
    bytes[3] = static_cast<unsigned char>(value >> 24);
}

std::int32_t block_checksum(const unsigned char* bytes, std::size_t length) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < length; ++i) {
        // Bytes count as signed, so FF adds -1 and FF 02 sums to 1. Adding in unsigned arithmetic
        // makes overflow wrap instead of being undefined.
        sum += static_cast<std::uint32_t>(
            static_cast<std::int32_t>(static_cast<signed char>(bytes[i])));
    }
    return static_cast<std::int32_t>(sum);
}

std::uint32_t block_count(std::uint32_t file_size, std::uint32_t block_size) {
    // Rounds up without a sum that could wrap: 10 bytes in blocks of 4 give 2 + 1 = 3. block_size
    // must not be zero.
    return file_size / block_size + (file_size % block_size != 0 ? 1 : 0);
}

header_result read_block_size(std::FILE* checksums) {
    header_result result;
    unsigned char bytes[4];
    errno = 0;
    if (std::fread(bytes, 1, sizeof bytes, checksums) != sizeof bytes) {
        if (std::ferror(checksums)) {
            result.status = header_status::read_error;
            result.error = last_error();
        } else {
            result.status = header_status::too_short;
        }
        return result;
    }
    result.block_size = get_le32(bytes);
    if (result.block_size == 0) {
        result.status = header_status::zero_block;
    }
    return result;
}

int write_block_size(std::FILE* parts, std::uint32_t block_size) {
    unsigned char bytes[4];
    put_le32(bytes, block_size);
    errno = 0;
    return std::fwrite(bytes, 1, sizeof bytes, parts) == sizeof bytes ? 0 : last_error();
}

scan_result scan_blocks(std::FILE* original, std::FILE* checksums, std::FILE* parts,
                        std::uint32_t file_size, std::uint32_t block_size,
                        std::span<unsigned char> buffer) {
    scan_result result;
    bool checksums_ended = false;
    const std::uint32_t blocks = block_count(file_size, block_size);
    for (std::uint32_t k = 0; k < blocks; ++k) {
        // The offset is below file_size, so k * block_size never wraps.
        const std::uint32_t offset = k * block_size;
        // The last block may be short: with sizes 10 and 4, offset 8 leaves 2 bytes. The buffer
        // must hold the longest such block.
        const std::size_t length =
            file_size - offset < block_size ? file_size - offset : block_size;
        errno = 0;
        if (std::fread(buffer.data(), 1, length, original) != length) {
            const int error = last_error();
            // A short read without the error flag means the file ended before file_size, so no
            // errno value is reported.
            const bool failed = std::ferror(original) != 0;
            result.failure = failed ? scan_failure::read_original : scan_failure::original_ended;
            result.error = failed ? error : 0;
            return result;
        }
        std::int32_t stored = 0;
        switch (read_stored_checksum(checksums, checksums_ended, stored)) {
        case stored_status::read_error:
            result.failure = scan_failure::read_checksums;
            result.error = last_error();
            return result;
        case stored_status::missing:
            ++result.blocks_without_checksum;
            break;
        case stored_status::ok:
            if (block_checksum(buffer.data(), length) == stored) {
                // Moves on to the next block, while break only leaves the switch and falls through
                // to the write. A missing checksum therefore counts as a mismatch too.
                continue;
            }
            break;
        }
        ++result.mismatches;
        if (int error = write_record(parts, offset, buffer.data(), length); error != 0) {
            result.failure = scan_failure::write_parts;
            result.error = error;
            return result;
        }
    }
    return result;
}
