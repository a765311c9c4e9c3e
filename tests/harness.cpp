/*
 * Gives the tests their folders, data and expected texts, and turns a tool's captured output into
 * comparable text. SetUp makes a fresh folder and enters it, so relative names given to read_file,
 * write_file and open_stream land there until TearDown goes back and removes it. The data makers
 * depend only on their arguments, so a failing case repeats exactly. A runner takes a program's
 * path from program_path and hands the captured bytes to finish, which derives the text from them.
 */
#include "harness.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

// A file that can't be opened reads as empty, so a test that must tell the two apart has to check
// that the file exists.
bytes read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream data;
    data << in.rdbuf();
    return data.str();
}

void write_file(const std::filesystem::path& path, const bytes& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    out.close(); // the last bytes reach the file here, and a failure shows only here
    // A fatal assertion returns from this function only: the calling test is marked failed but
    // goes on.
    ASSERT_FALSE(out.fail()) << path;
}

stream_handle open_stream(const std::filesystem::path& path, const char* mode) {
    return stream_handle(std::fopen(path.string().c_str(), mode));
}

const unsigned char* as_bytes(const bytes& data) {
    return reinterpret_cast<const unsigned char*>(data.data());
}

// The standard fixes the output of mt19937, so a seed gives the same bytes on every system. One
// number is drawn per byte, which makes a shorter result the beginning of a longer one with the
// same seed.
bytes random_bytes(std::size_t length, unsigned seed) {
    std::mt19937 generator(seed);
    bytes data(length, '\0');
    for (char& c : data) {
        c = static_cast<char>(generator() & 0xFF);
    }
    return data;
}

std::string screen_line(const std::string& text) {
    std::string line;
    std::size_t cursor = 0;
    for (char c : text) {
        if (c == '\b') {
            // A backspace moves without erasing, and stops at the first column: "ab\b" still shows
            // "ab", and "ab\bc" shows "ac".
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

std::vector<sum_kernel> available_kernels() {
    std::vector<sum_kernel> kernels;
    for (sum_kernel k : {sum_kernel::portable, sum_kernel::sse2, sum_kernel::avx2}) {
        if (sum_kernel_available(k)) {
            kernels.push_back(k);
        }
    }
    return kernels;
}

// One random byte per block decides both whether and where to change it. With blocks of 4, a pick
// of 9 is divisible by 3 and changes offset 9 % 4 = 1, while a pick of 10 leaves its block alone.
// `block_size` must not be 0.
bytes damaged_copy(const bytes& original, std::uint32_t block_size, unsigned seed) {
    bytes copy = original;
    const bytes pick = random_bytes(original.size() / block_size + 1, seed);
    for (std::size_t k = 0; k * block_size < copy.size(); ++k) {
        if (static_cast<unsigned char>(pick[k]) % 3 == 0) {
            const std::size_t at =
                k * block_size + static_cast<unsigned char>(pick[k]) % block_size;
            // The last block may be shorter than the offset picked for it; it then stays
            // unchanged.
            if (at < copy.size()) {
                copy[at] = static_cast<char>(copy[at] ^ 0x41);
            }
        }
    }
    return copy;
}

// `stride` must not be 0, or the loop would not end. A `mask` of 0 changes nothing.
bytes flipped_every(const bytes& original, std::size_t first, std::size_t stride,
                    unsigned char mask) {
    bytes copy = original;
    for (std::size_t at = first; at < copy.size(); at += stride) {
        copy[at] = static_cast<char>(copy[at] ^ mask);
    }
    return copy;
}

bytes zeroed_at(const bytes& original, std::size_t at, std::size_t length) {
    bytes copy = original;
    // A range that runs past the end lengthens the copy: 4 bytes at offset 8 of 10 give 12. An
    // offset beyond the end throws.
    copy.replace(at, length, bytes(length, '\0'));
    return copy;
}

std::string generated_for(const std::string& parts_name) {
    return parts_name + " has been generated\n\n";
}

std::string not_an_original(const std::string& extension) {
    return "You should give me a name of original file, not " + extension + " one\n";
}

std::string progress_started(long long block_size) {
    return "Comparing checksums (buffer size = " + std::to_string(block_size) + ")...";
}

std::string progress(long long block_size) {
    return progress_started(block_size) + "complete\n";
}

std::string system_text(int error) {
    return std::strerror(error);
}

namespace {

std::string absolute_program(const char* variable, const char* built) {
    const char* from_environment = std::getenv(variable);
    // A variable that is set but empty counts as unset.
    const std::filesystem::path given =
        from_environment && *from_environment ? from_environment : built;
    return std::filesystem::absolute(given).make_preferred().string();
}

} // namespace

const std::string& program_path(program which) {
    // Fixed before any test changes the current folder, so that a relative name keeps its meaning.
    static const std::string paths[] = {
        absolute_program("TALMEREX_EXE", TALMEREX_EXE),
        absolute_program("TALMEREX_CHECKSUM_EXE", TALMEREX_CHECKSUM_EXE),
        absolute_program("TALMEREX_APPLY_EXE", TALMEREX_APPLY_EXE),
        absolute_program("TALMEREX_REPAIR_EXE", TALMEREX_REPAIR_EXE),
    };
    // The enum's value is the index, so the paths above must stay in the order of `program`.
    return paths[static_cast<int>(which)];
}

const std::string& tool_path() {
    return program_path(program::talmerex);
}

namespace {

// The text that a text-mode stream carried: where each line end went out as CR LF, each CR LF
// stands for one line feed.
std::string as_text(const bytes& data, line_ends ends) {
    if (ends == line_ends::lf) {
        return data;
    }
    std::string text;
    for (std::size_t i = 0; i < data.size(); ++i) {
        // Only a CR directly before a line feed is dropped: a lone one stays, and "\r\r\n" becomes
        // "\r\n".
        if (!(data[i] == '\r' && i + 1 < data.size() && data[i + 1] == '\n')) {
            text += data[i];
        }
    }
    return text;
}

} // namespace

void finish(tool_result& result, line_ends ends) {
    result.out = as_text(result.out_bytes, ends);
    result.err = as_text(result.err_bytes, ends);
    // "ERROR: AddressSanitizer: ...", "SUMMARY: UndefinedBehaviorSanitizer: ..." and the like.
    if (result.err.find("Sanitizer: ") != std::string::npos) {
        ADD_FAILURE() << "a sanitizer stopped the tool:\n" << result.err;
    }
}

// GCC defines the macro, Clang answers through __has_feature. The inner test is nested because a
// preprocessor without __has_feature could not parse it in the same condition.
bool address_sanitized() {
#if defined(__SANITIZE_ADDRESS__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

void temp_folder_test::SetUp() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "-" + info->name();
    // Parameterized tests have slashes in their names, which would otherwise make nested folders.
    std::replace(name.begin(), name.end(), '/', '-');
    // The process id keeps two test runs at once, say of two configurations, apart.
    folder = test_folders_parent() /
             ("talmerex-test-" + std::to_string(current_process_id()) + "-" + name);
    // An earlier run that was cut short may have left a folder behind under the same process id.
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    previous = std::filesystem::current_path();
    std::filesystem::current_path(folder);
}

void temp_folder_test::TearDown() {
    // Leave the folder before removing it, since Windows refuses to delete a current folder.
    std::filesystem::current_path(previous);
    std::error_code ignored;
    // A test may have taken away its folder's permissions, without which the contents can't be
    // removed. Errors here and in the removal don't fail the test.
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(folder, ignored);
}

names temp_folder_test::files() const {
    names found;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        found.push_back(entry.path().filename().string());
    }
    // The directory iterator gives no particular order, so sorting lets tests compare with a fixed
    // list.
    std::sort(found.begin(), found.end());
    return found;
}
