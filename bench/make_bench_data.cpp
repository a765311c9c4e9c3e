// Makes the benchmark's files: a random original, checksum files for it in which no block,
// every block or one block in a hundred (blocks 0, 100, 200 ...) differs, and a damaged copy that
// such a checksum file describes: the original with each of those blocks changed so that its sum
// is the stored one. The checksum is computed here by the plainest loop, on its own, so that the
// files do not depend on the code they are meant to measure.
//
//   make_bench_data original PATH BYTES
//   make_bench_data checksums ORIGINAL BLOCK_SIZE same|differ|one-in-100 OUT
//   make_bench_data damaged ORIGINAL BLOCK_SIZE same|differ|one-in-100 OUT
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

namespace {

// Shifts rather than a memory copy fix the order as lowest byte first on any host: 0x01020304 is
// stored as 04 03 02 01.
void put_u32(unsigned char* bytes, std::uint32_t value) {
    bytes[0] = static_cast<unsigned char>(value);
    bytes[1] = static_cast<unsigned char>(value >> 8);
    bytes[2] = static_cast<unsigned char>(value >> 16);
    bytes[3] = static_cast<unsigned char>(value >> 24);
}

// Returns 1 so that a caller can report and give up in one statement; main passes that value on as
// the exit status.
int fail(const char* what, const char* name) {
    std::fprintf(stderr, "make_bench_data: %s %s\n", what, name);
    return 1;
}

int make_original(const char* path, unsigned long long bytes) {
    std::FILE* out = std::fopen(path, "wb");
    if (!out) {
        return fail("cannot create", path);
    }
    std::vector<unsigned char> chunk(1 << 20);
    // The state must not start at zero, since the shifts and xors below would then yield zero
    // forever. As the seed is fixed, equal sizes give equal files.
    std::uint64_t state = 0x9E3779B97F4A7C15u;
    while (bytes != 0) {
        for (std::size_t i = 0; i < chunk.size(); i += 8) {
            // xorshift64*: fast and every byte value equally likely.
            state ^= state >> 12;
            state ^= state << 25;
            state ^= state >> 27;
            const std::uint64_t value = state * 0x2545F4914F6CDD1Du;
            for (std::size_t b = 0; b < 8; ++b) {
                chunk[i + b] = static_cast<unsigned char>(value >> (8 * b));
            }
        }
        // Only the last write can be short: 1500000 bytes go out as 1048576 and then 451424. With
        // 0 bytes the loop is skipped and the file stays empty.
        const std::size_t n = bytes < chunk.size() ? static_cast<std::size_t>(bytes) : chunk.size();
        if (std::fwrite(chunk.data(), 1, n, out) != n) {
            std::fclose(out);
            return fail("cannot write", path);
        }
        bytes -= n;
    }
    return std::fclose(out) == 0 ? 0 : fail("cannot write", path);
}

// Reads the original block by block and writes `path` from it: `start` writes its head, `each`
// whatever the k-th block (its first n bytes, which `each` may change) gives. 0, or 1 with the
// failure said.
int from_blocks(
    const char* original_path, std::uint32_t block_size, const char* path,
    const std::function<bool(std::FILE*)>& start,
    const std::function<bool(std::FILE*, unsigned char*, std::size_t, std::uint64_t)>& each) {
    std::FILE* in = std::fopen(original_path, "rb");
    if (!in) {
        return fail("cannot open", original_path);
    }
    std::FILE* out = std::fopen(path, "wb");
    if (!out) {
        std::fclose(in);
        return fail("cannot create", path);
    }
    bool ok = start(out);
    std::vector<unsigned char> block(block_size);
    std::size_t n = 0;
    for (std::uint64_t k = 0; ok && (n = std::fread(block.data(), 1, block.size(), in)) != 0; ++k) {
        ok = each(out, block.data(), n, k);
    }
    ok = ok && !std::ferror(in);
    std::fclose(in);
    ok = std::fclose(out) == 0 && ok;
    return ok ? 0 : fail("cannot make", path);
}

// Every `differ_every`th block differs (0: none).
int make_checksums(const char* original_path, std::uint32_t block_size, unsigned differ_every,
                   const char* path) {
    const auto write_word = [](std::FILE* out, std::uint32_t value) {
        unsigned char word[4];
        put_u32(word, value);
        return std::fwrite(word, 1, 4, out) == 4;
    };
    return from_blocks(
        original_path, block_size, path,
        [&](std::FILE* out) { return write_word(out, block_size); },
        [&](std::FILE* out, unsigned char* block, std::size_t n, std::uint64_t k) {
            std::uint32_t sum = 0;
            for (std::size_t i = 0; i < n; ++i) {
                sum += static_cast<std::uint32_t>(static_cast<signed char>(block[i]));
            }
            return write_word(out, differ_every != 0 && k % differ_every == 0 ? sum + 1 : sum);
        });
}

// A copy of the original in which every `differ_every`th block (0: none) has the sum that
// make_checksums stores for it, one more than the original's: its first byte other than 0x7F
// goes up by one, which as a signed byte raises the sum by exactly one.
int make_damaged(const char* original_path, std::uint32_t block_size, unsigned differ_every,
                 const char* path) {
    return from_blocks(
        original_path, block_size, path, [](std::FILE*) { return true; },
        [&](std::FILE* out, unsigned char* block, std::size_t n, std::uint64_t k) {
            if (differ_every != 0 && k % differ_every == 0) {
                std::size_t i = 0;
                while (i < n && block[i] == 0x7F) {
                    ++i;
                }
                // A block of nothing but 0x7F can't be raised by one byte; random data has none.
                if (i == n) {
                    return false;
                }
                ++block[i];
            }
            return std::fwrite(block, 1, n, out) == n;
        });
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "original") == 0) {
        return make_original(argv[2], std::strtoull(argv[3], nullptr, 10));
    }
    const bool checksums = argc == 6 && std::strcmp(argv[1], "checksums") == 0;
    if (checksums || (argc == 6 && std::strcmp(argv[1], "damaged") == 0)) {
        const unsigned long size = std::strtoul(argv[3], nullptr, 10);
        const char* const kind = argv[4];
        const bool known = std::strcmp(kind, "same") == 0 || std::strcmp(kind, "differ") == 0 ||
                           std::strcmp(kind, "one-in-100") == 0;
        if (size == 0 || size > 0xFFFFFFFFul || !known) {
            return fail("bad arguments for", argv[2]);
        }
        const unsigned every = std::strcmp(kind, "same") == 0     ? 0
                               : std::strcmp(kind, "differ") == 0 ? 1
                                                                  : 100;
        const auto block_size = static_cast<std::uint32_t>(size);
        return checksums ? make_checksums(argv[2], block_size, every, argv[5])
                         : make_damaged(argv[2], block_size, every, argv[5]);
    }
    std::fprintf(stderr, "usage: make_bench_data original PATH BYTES\n"
                         "       make_bench_data checksums ORIGINAL BLOCK_SIZE "
                         "same|differ|one-in-100 OUT\n"
                         "       make_bench_data damaged ORIGINAL BLOCK_SIZE "
                         "same|differ|one-in-100 OUT\n");
    return 2;
}
