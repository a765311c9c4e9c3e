// The scan's fast paths: sums many bytes and many blocks at a time, reads of the original and the
// checksum file in spans, records gathered before they are written, and the progress display.
// Tiny spans put the edges of blocks, spans and checksums anywhere in small files; every result is
// compared with the straightforward scan below, one block and one checksum at a time.
#include "block_scan.h"
#include "byte_sum.h"
#include "progress.h"

#include "harness.h"
#include "model.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
extern char** environ;
#endif

namespace {

const unsigned char* as_bytes(const bytes& data) {
    return reinterpret_cast<const unsigned char*>(data.data());
}

std::uint32_t stored_at(const bytes& checksum_file, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 4; i-- > 0;) {
        value = value * 256 + static_cast<unsigned char>(checksum_file[at + i]);
    }
    return value;
}

std::vector<sum_kernel> available_kernels() {
    std::vector<sum_kernel> kernels;
    for (sum_kernel k : {sum_kernel::portable, sum_kernel::sse2, sum_kernel::avx2}) {
        if (sum_kernel_available(k)) {
            kernels.push_back(k);
        }
    }
    return kernels;
}

// ---- sums ---------------------------------------------------------------------------------

TEST(byte_sum, every_kernel_agrees_with_the_model_at_every_length_and_alignment) {
    const bytes data = random_bytes(700, 11);
    for (sum_kernel kernel : available_kernels()) {
        for (std::size_t start = 0; start < 33; ++start) {
            for (std::size_t length = 0; start + length <= data.size(); ++length) {
                ASSERT_EQ(signed_byte_sum(kernel, as_bytes(data) + start, length),
                          model_checksum(data.substr(start, length)))
                    << "kernel " << static_cast<int>(kernel) << ", start " << start << ", length "
                    << length;
            }
        }
    }
}

TEST(byte_sum, every_kernel_wraps_like_the_model) {
    const bytes cases[] = {bytes(16909321, '\x7f'), bytes(16777217, '\x80'),
                           bytes(5000000, '\xff')};
    for (sum_kernel kernel : available_kernels()) {
        for (const bytes& data : cases) {
            EXPECT_EQ(signed_byte_sum(kernel, as_bytes(data), data.size()), model_checksum(data))
                << "kernel " << static_cast<int>(kernel) << ", length " << data.size();
        }
    }
}

TEST(byte_sum, block_sums_agree_with_one_sum_per_block) {
    const bytes data = random_bytes(40000, 12);
    std::vector<std::size_t> sizes;
    for (std::size_t size = 1; size <= 70; ++size) {
        sizes.push_back(size);
    }
    for (std::size_t size : {96u, 128u, 144u, 1000u, 4096u}) {
        sizes.push_back(size);
    }
    for (sum_kernel kernel : available_kernels()) {
        for (std::size_t size : sizes) {
            for (std::size_t count = 0; count <= 9 && (count + 1) * size < data.size(); ++count) {
                // Start one byte in, so that no block lies aligned.
                std::vector<std::uint32_t> sums(count + 1, 0xDEADBEEFu);
                signed_block_sums(kernel, as_bytes(data) + 1, size, count, sums.data());
                for (std::size_t i = 0; i < count; ++i) {
                    ASSERT_EQ(sums[i], model_checksum(data.substr(1 + i * size, size)))
                        << "kernel " << static_cast<int>(kernel) << ", size " << size << ", block "
                        << i << " of " << count;
                }
                EXPECT_EQ(sums[count], 0xDEADBEEFu) << "wrote past the last block";
            }
        }
    }
}

// ---- the scan against the straightforward one --------------------------------------------

struct scan_outcome {
    std::uint32_t mismatches = 0;
    std::uint32_t blocks_without_checksum = 0;
    bytes records;
    long checksum_position = 0;
};

// The straightforward scan: per block, its bytes, then its stored checksum if the file still
// holds a complete one, then its record if it differs.
scan_outcome reference_scan(const bytes& original, const bytes& checksum_file) {
    const std::uint32_t block_size = stored_at(checksum_file, 0);
    scan_outcome out;
    std::size_t next = 4;
    bool ended = false;
    for (std::size_t at = 0; at < original.size(); at += block_size) {
        const bytes block = original.substr(at, block_size);
        if (!ended && next + 4 <= checksum_file.size()) {
            const std::uint32_t stored = stored_at(checksum_file, next);
            next += 4;
            if (stored == model_checksum(block)) {
                continue;
            }
        } else {
            ended = true;
            next = checksum_file.size();
            ++out.blocks_without_checksum;
        }
        ++out.mismatches;
        out.records += le32(static_cast<std::uint32_t>(at)) + block;
    }
    out.checksum_position = static_cast<long>(next);
    return out;
}

struct file_closer {
    void operator()(std::FILE* file) const {
        std::fclose(file);
    }
};
using file_handle = std::unique_ptr<std::FILE, file_closer>;

struct scan_call {
    scan_result result;
    scan_outcome outcome;
};

// Runs the scan with `options` over files holding `original` and `checksum_file`, the parts file
// started with its header as the run sequence does; `file_size` is what the scan is told.
scan_call scan_with(const bytes& original, const bytes& checksum_file, const scan_options& options,
                    std::uint32_t file_size) {
    write_file("data.bin", original);
    write_file("data.pcs", checksum_file);
    const file_handle in(std::fopen("data.bin", "rb"));
    const file_handle sums(std::fopen("data.pcs", "rb"));
    const file_handle out(std::fopen("data.prt", "wb"));
    const std::uint32_t block_size = stored_at(checksum_file, 0);
    std::fseek(sums.get(), 4, SEEK_SET);
    std::fwrite(checksum_file.data(), 1, 4, out.get());
    // On the heap and exactly as large as the scan asks, so that any access past it is caught.
    std::vector<unsigned char> memory(scan_memory_size(options, block_size, file_size));
    scan_call call;
    call.result =
        scan_blocks(in.get(), sums.get(), out.get(), file_size, block_size, memory, options);
    call.outcome.mismatches = call.result.mismatches;
    call.outcome.blocks_without_checksum = call.result.blocks_without_checksum;
    call.outcome.checksum_position = std::ftell(sums.get());
    std::fflush(out.get());
    call.outcome.records = read_file("data.prt").substr(4);
    return call;
}

scan_call scan_with(const bytes& original, const bytes& checksum_file,
                    const scan_options& options) {
    return scan_with(original, checksum_file, options, static_cast<std::uint32_t>(original.size()));
}

void expect_same(const scan_outcome& actual, const scan_outcome& expected) {
    EXPECT_EQ(actual.mismatches, expected.mismatches);
    EXPECT_EQ(actual.blocks_without_checksum, expected.blocks_without_checksum);
    EXPECT_EQ(actual.checksum_position, expected.checksum_position);
    EXPECT_EQ(actual.records, expected.records);
}

// A copy in which about every third block, chosen at random, has one byte changed.
bytes damaged_copy(const bytes& original, std::uint32_t block_size, unsigned seed) {
    bytes copy = original;
    const bytes pick = random_bytes(original.size() / block_size + 1, seed);
    for (std::size_t k = 0; k * block_size < copy.size(); ++k) {
        if (static_cast<unsigned char>(pick[k]) % 3 == 0) {
            const std::size_t at =
                k * block_size + static_cast<unsigned char>(pick[k]) % block_size;
            if (at < copy.size()) {
                copy[at] = static_cast<char>(copy[at] ^ 0x41);
            }
        }
    }
    return copy;
}

scan_options tiny_spans(std::size_t original, std::size_t checksums, std::size_t parts,
                        sum_kernel kernel) {
    scan_options options;
    options.original_span = original;
    options.checksum_span = checksums;
    options.parts_span = parts;
    options.kernel = kernel;
    return options;
}

class scan_span_test : public temp_folder_test {};

TEST_F(scan_span_test, matches_the_straightforward_scan_wherever_blocks_and_spans_meet) {
    // Blocks of up to a quarter of the 64-byte span are compared where they lie, and sizes that
    // don't divide it straddle span edges; larger ones, up to beyond a whole span, are read in
    // pieces. Both file sizes leave a final partial block for most sizes.
    const std::uint32_t block_sizes[] = {1,  2,  3,  4,  5,  7,  8,  9,  15,  16,  17,
                                         24, 31, 32, 33, 48, 63, 64, 65, 100, 130, 1000};
    const struct {
        std::size_t original, checksums, parts;
    } spans[] = {
        {64, 5, 16},    // checksums one at a time, cut across reads; records in many writes
        {64, 13, 8192}, // checksums cut across reads; parts pieces of whole pages
        {96, 4096, 5},  // a span that is no power of two
    };
    for (sum_kernel kernel : available_kernels()) {
        for (const auto& span : spans) {
            for (std::uint32_t block_size : block_sizes) {
                for (std::size_t file_size : {std::size_t{1000}, std::size_t{2053}}) {
                    SCOPED_TRACE(testing::Message()
                                 << "kernel " << static_cast<int>(kernel) << ", span "
                                 << span.original << "/" << span.checksums << "/" << span.parts
                                 << ", block " << block_size << ", file " << file_size);
                    const bytes original = random_bytes(file_size, block_size);
                    const bytes checksums = make_checksum_file(
                        damaged_copy(original, block_size, block_size + 1), block_size);
                    const scan_call call =
                        scan_with(original, checksums,
                                  tiny_spans(span.original, span.checksums, span.parts, kernel));
                    EXPECT_EQ(call.result.failure, scan_failure::none);
                    expect_same(call.outcome, reference_scan(original, checksums));
                }
            }
        }
    }
}

TEST_F(scan_span_test, a_checksum_file_cut_anywhere_leaves_the_rest_differing) {
    // Cuts from no checksum at all to the last one, so that the end falls inside a read span of
    // the checksum file, on its edge, and inside a checksum.
    for (std::uint32_t block_size : {1u, 3u, 8u, 20u, 70u}) {
        const bytes original = random_bytes(300, block_size + 50);
        const bytes full = make_checksum_file(original, block_size);
        // Every cut over the first checksums, then every seventh, which meets each byte of a
        // checksum in turn.
        for (std::size_t cut = 4; cut <= full.size(); cut += cut < 48 ? 1 : 7) {
            SCOPED_TRACE(testing::Message() << "block " << block_size << ", cut " << cut);
            const bytes checksums = full.substr(0, cut);
            const scan_call call =
                scan_with(original, checksums, tiny_spans(64, 12, 16, best_sum_kernel()));
            EXPECT_EQ(call.result.failure, scan_failure::none);
            expect_same(call.outcome, reference_scan(original, checksums));
        }
    }
}

TEST_F(scan_span_test, surplus_checksums_are_never_read_even_with_room_to_read_ahead) {
    for (std::uint32_t block_size : {1u, 5u, 64u, 100u, 5000u}) {
        SCOPED_TRACE(testing::Message() << "block " << block_size);
        const bytes original = random_bytes(777, block_size);
        const bytes checksums = make_checksum_file(original, block_size) + random_bytes(100, 1);
        const scan_call call =
            scan_with(original, checksums, tiny_spans(256, 4096, 4096, best_sum_kernel()));
        EXPECT_EQ(call.result.failure, scan_failure::none);
        EXPECT_EQ(call.outcome.mismatches, 0u);
        EXPECT_EQ(call.outcome.checksum_position,
                  static_cast<long>(4 + 4 * block_count(777, block_size)));
    }
}

TEST_F(scan_span_test, an_original_that_ends_early_keeps_the_records_before_its_end) {
    // Told 40 bytes more than there are: the scan fails at the block that can't be read whole,
    // inside a span or inside a piece, and the parts file holds the records of every block before.
    for (std::uint32_t block_size : {3u, 16u, 50u, 200u}) {
        for (std::size_t size : {std::size_t{600}, std::size_t{601}}) {
            SCOPED_TRACE(testing::Message() << "block " << block_size << ", size " << size);
            const bytes original = random_bytes(size, block_size);
            const bytes checksums = make_checksum_file(
                damaged_copy(original + bytes(40, 'x'), block_size, 3), block_size);
            const scan_call call =
                scan_with(original, checksums, tiny_spans(64, 8, 16, best_sum_kernel()),
                          static_cast<std::uint32_t>(size + 40));
            EXPECT_EQ(call.result.failure, scan_failure::original_ended);
            const bytes whole_blocks = original.substr(0, size / block_size * block_size);
            const scan_outcome expected = reference_scan(whole_blocks, checksums);
            EXPECT_EQ(call.outcome.records, expected.records);
            EXPECT_EQ(call.outcome.mismatches, expected.mismatches);
        }
    }
}

TEST_F(scan_span_test, a_failed_read_is_reported_for_the_file_that_failed) {
    // A folder opened as a stream opens on POSIX systems, and every read of it fails.
    const file_handle probe(std::fopen(".", "rb"));
    if (!probe || std::fgetc(probe.get()) != EOF || !std::ferror(probe.get())) {
        GTEST_SKIP() << "no stream here whose reads fail";
    }
    const bytes original = random_bytes(100, 5);
    write_file("data.bin", original);
    write_file("data.pcs", make_checksum_file(original, 8));
    const scan_options options = tiny_spans(64, 8, 16, best_sum_kernel());
    std::vector<unsigned char> memory(scan_memory_size(options, 8, 100));
    const struct {
        bool original_fails;
        scan_failure failure;
    } cases[] = {{true, scan_failure::read_original}, {false, scan_failure::read_checksums}};
    for (const auto& c : cases) {
        const file_handle good_original(std::fopen("data.bin", "rb"));
        const file_handle good_checksums(std::fopen("data.pcs", "rb"));
        const file_handle failing(std::fopen(".", "rb"));
        const file_handle out(std::fopen("data.prt", "wb"));
        std::fseek(good_checksums.get(), 4, SEEK_SET);
        const scan_result result =
            scan_blocks(c.original_fails ? failing.get() : good_original.get(),
                        c.original_fails ? good_checksums.get() : failing.get(), out.get(), 100, 8,
                        memory, options);
        EXPECT_EQ(result.failure, c.failure);
        EXPECT_NE(result.error, 0);
    }
}

struct progress_calls {
    std::vector<std::uint32_t> bytes_read;
};

void record_progress(void* context, std::uint32_t bytes_read) {
    static_cast<progress_calls*>(context)->bytes_read.push_back(bytes_read);
}

TEST_F(scan_span_test, reports_progress_between_reads_about_every_step) {
    for (std::uint32_t block_size : {4u, 300u}) {
        SCOPED_TRACE(testing::Message() << "block " << block_size);
        const bytes original = random_bytes(5000, 9);
        progress_calls calls;
        scan_options options = tiny_spans(64, 8, 16, best_sum_kernel());
        options.progress = record_progress;
        options.progress_context = &calls;
        options.progress_step = 1000;
        const scan_call call =
            scan_with(original, make_checksum_file(original, block_size), options);
        EXPECT_EQ(call.result.failure, scan_failure::none);
        ASSERT_EQ(calls.bytes_read.size(), 4u);
        std::uint32_t last = 0;
        for (std::uint32_t done : calls.bytes_read) {
            EXPECT_GE(done, last + 1000);
            EXPECT_LT(done, last + 1000 + 64);
            last = done;
        }
    }
}

// ---- the progress display ---------------------------------------------------------------

// What a terminal line shows after `text`: printable bytes overwrite, a backspace moves back.
std::string screen_line(const std::string& text) {
    std::string line;
    std::size_t cursor = 0;
    for (char c : text) {
        if (c == '\b') {
            cursor -= cursor > 0 ? 1 : 0;
        } else {
            if (cursor == line.size()) {
                line += c;
            } else {
                line[cursor] = c;
            }
            ++cursor;
        }
    }
    return line;
}

TEST(progress_display, shows_after_a_second_a_few_times_a_second_and_leaves_no_trace) {
    const progress_clock::time_point t0{};
    const auto at = [&](int ms) { return t0 + std::chrono::milliseconds(ms); };
    progress_display display = start_progress(1000, t0);
    const struct {
        int ms;
        std::uint32_t done;
        std::string shows;
    } steps[] = {
        {0, 0, ""},
        {999, 300, ""}, // not before a second
        {1000, 420, "  42%"},
        {1100, 450, ""}, // too soon after the last one
        {1250, 500, "\b\b\b\b\b  50%"},
        {1500, 505, ""}, // still 50%
        {1750, 1000, "\b\b\b\b\b 100%"},
        {2000, 1200, ""}, // never more than all
    };
    std::string terminal = "Comparing checksums (buffer size = 4)...";
    const std::string before = terminal;
    for (const auto& s : steps) {
        const std::string shown = progress_update(display, s.done, at(s.ms));
        EXPECT_EQ(shown, s.shows) << "at " << s.ms << " ms";
        terminal += shown;
    }
    EXPECT_EQ(screen_line(terminal), before + " 100%");
    const std::string erase = progress_erase(display);
    EXPECT_EQ(erase, "\b\b\b\b\b     \b\b\b\b\b");
    terminal += erase + "complete";
    EXPECT_EQ(screen_line(terminal), before + "complete");
    EXPECT_EQ(progress_erase(display), "");
}

TEST(progress_display, a_short_or_empty_scan_shows_nothing) {
    const progress_clock::time_point t0{};
    progress_display quick = start_progress(1000, t0);
    EXPECT_EQ(progress_update(quick, 1000, t0 + std::chrono::milliseconds(900)), "");
    EXPECT_EQ(progress_erase(quick), "");
    progress_display empty = start_progress(0, t0);
    EXPECT_EQ(progress_update(empty, 0, t0 + std::chrono::seconds(5)), "");
}

#ifndef _WIN32

// Runs the tool with its standard output on a pseudo-terminal in raw mode, so that the bytes read
// back are exactly those it wrote. Empty when no pseudo-terminal can be had.
std::string run_on_terminal(const std::vector<std::string>& args, bool& available) {
    available = false;
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        if (master >= 0) {
            close(master);
        }
        return {};
    }
    const std::string slave_name = ptsname(master);
    const int slave = open(slave_name.c_str(), O_RDWR | O_NOCTTY);
    termios mode{};
    if (slave < 0 || tcgetattr(slave, &mode) != 0) {
        close(master);
        return {};
    }
    cfmakeraw(&mode);
    tcsetattr(slave, TCSANOW, &mode);
    available = true;

    const std::vector<std::string> command = tool_command(args);
    std::vector<char*> argv;
    for (const std::string& arg : command) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, slave, 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
        waitpid(pid, nullptr, 0);
    }
    posix_spawn_file_actions_destroy(&actions);
    close(slave);
    std::string out;
    char chunk[4096];
    ssize_t n = 0;
    while ((n = read(master, chunk, sizeof chunk)) > 0) {
        out.append(chunk, static_cast<std::size_t>(n));
    }
    close(master);
    return out;
}

class terminal_test : public temp_folder_test {};

TEST_F(terminal_test, a_quick_run_on_a_terminal_prints_what_it_prints_to_a_file) {
    const bytes original = random_bytes(100000, 4);
    write_file("data.bin", original);
    write_file("data.pcs", make_checksum_file(damaged_copy(original, 64, 2), 64));
    const tool_result to_file = run_tool({"data.bin"});
    bool available = false;
    const std::string on_terminal = run_on_terminal({"data.bin"}, available);
    if (!available) {
        GTEST_SKIP() << "no pseudo-terminal here";
    }
    EXPECT_EQ(to_file.status, 0);
    EXPECT_EQ(on_terminal, to_file.out_bytes);
}

#endif

} // namespace
