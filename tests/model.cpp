#include "model.h"

namespace {

std::uint32_t read_le32(const bytes& data, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 4; i-- > 0;) {
        value = value * 256 + static_cast<unsigned char>(data[at + i]);
    }
    return value;
}

} // namespace

bytes le32(std::uint32_t value) {
    bytes out;
    for (int i = 0; i < 4; ++i) {
        out += static_cast<char>(value % 256);
        value /= 256;
    }
    return out;
}

std::uint32_t model_checksum(const bytes& data) {
    std::int64_t sum = 0;
    for (char c : data) {
        const int byte = static_cast<unsigned char>(c);
        sum += byte < 128 ? byte : byte - 256;
    }
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(sum) % 4294967296u);
}

bytes make_checksum_file(const bytes& copy, std::uint32_t block_size) {
    bytes out = le32(block_size);
    for (std::size_t at = 0; at < copy.size(); at += block_size) {
        out += le32(model_checksum(copy.substr(at, block_size)));
    }
    return out;
}

bytes expected_parts_file(const bytes& original, const bytes& checksum_file) {
    const std::uint32_t block_size = read_le32(checksum_file, 0);
    bytes out = checksum_file.substr(0, 4);
    bool any = false;
    for (std::size_t at = 0, k = 0; at < original.size(); at += block_size, ++k) {
        const bytes block = original.substr(at, block_size);
        const std::size_t stored_at = 4 + 4 * k;
        if (stored_at + 4 > checksum_file.size() ||
            read_le32(checksum_file, stored_at) != model_checksum(block)) {
            out += le32(static_cast<std::uint32_t>(at)) + block;
            any = true;
        }
    }
    return any ? out : bytes();
}

bytes apply_parts(bytes copy, const bytes& parts_file) {
    const std::uint32_t block_size = read_le32(parts_file, 0);
    for (std::size_t at = 4; at < parts_file.size();) {
        const std::size_t offset = read_le32(parts_file, at);
        at += 4;
        const bytes data = parts_file.substr(at, block_size);
        at += data.size();
        if (copy.size() < offset + data.size()) {
            copy.resize(offset + data.size());
        }
        copy.replace(offset, data.size(), data);
    }
    return copy;
}
