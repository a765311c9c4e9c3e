/*
 * Works on whole files held as byte strings in memory. The checksum file and the parts file both
 * begin with the block size in four bytes, which is why the walks over them start at offset 4. A
 * file from make_checksum_file goes to scan_model, which builds the records; expected_parts_file
 * puts the same four header bytes before them, and apply_parts reads that layout back.
 */
#include "model.h"

bytes le32(std::uint32_t value) {
    bytes out;
    for (int i = 0; i < 4; ++i) {
        out += static_cast<char>(value % 256);
        value /= 256;
    }
    return out;
}

std::uint32_t le32_at(const bytes& data, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 4; i-- > 0;) {
        value = value * 256 + static_cast<unsigned char>(data[at + i]);
    }
    return value;
}

std::uint32_t model_checksum(const bytes& data) {
    std::int64_t sum = 0;
    for (char c : data) {
        const int byte = static_cast<unsigned char>(c);
        sum += byte < 128 ? byte : byte - 256;
    }
    // Going through an unsigned 64-bit value makes a negative sum wrap: the single byte 0xFF sums
    // to -1 and gives 4294967295.
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(sum) % 4294967296u);
}

bytes make_checksum_file(const bytes& copy, std::uint32_t block_size) {
    bytes out = le32(block_size);
    for (std::size_t at = 0; at < copy.size(); at += block_size) {
        out += le32(model_checksum(copy.substr(at, block_size)));
    }
    return out;
}

model_scan scan_model(const bytes& original, const bytes& checksum_file) {
    const std::uint32_t block_size = le32_at(checksum_file, 0);
    model_scan out;
    std::size_t next = 4;
    bool ended = false;
    for (std::size_t at = 0; at < original.size(); at += block_size) {
        const bytes block = original.substr(at, block_size);
        if (!ended && next + 4 <= checksum_file.size()) {
            const std::uint32_t stored = le32_at(checksum_file, next);
            next += 4;
            if (stored == model_checksum(block)) {
                continue;
            }
        } else {
            ended = true;
            // Stray bytes too few for a checksum count as read. With a 10-byte checksum file, the
            // first checksum ends at 8, 8 + 4 is past 10, and next becomes 10.
            next = checksum_file.size();
            ++out.blocks_without_checksum;
        }
        ++out.mismatches;
        out.records += le32(static_cast<std::uint32_t>(at)) + block;
    }
    out.checksum_bytes_read = next;
    return out;
}

bytes expected_parts_file(const bytes& original, const bytes& checksum_file) {
    const bytes records = scan_model(original, checksum_file).records;
    return records.empty() ? bytes() : checksum_file.substr(0, 4) + records;
}

bytes apply_parts(bytes copy, const bytes& parts_file) {
    const std::uint32_t block_size = le32_at(parts_file, 0);
    for (std::size_t at = 4; at < parts_file.size();) {
        const std::size_t offset = le32_at(parts_file, at);
        at += 4;
        // Only the last record can be short, because substr stops at the end of the file.
        const bytes data = parts_file.substr(at, block_size);
        at += data.size();
        if (copy.size() < offset + data.size()) {
            copy.resize(offset + data.size());
        }
        copy.replace(offset, data.size(), data);
    }
    return copy;
}
