// Child processes as every system starts them: the helper program (child_helper.cpp) on pipes,
// every byte and every argument carried unchanged, its ending reported, a missing program refused.
#include "child_process.h"
#include "platform.h"

#include "harness.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using words = std::vector<std::string>;

// The helper program started with `args`, through the emulator that runs this build's programs
// where there is one.
words helper(const words& args) {
    words argv;
#ifdef TALMEREX_EMULATOR
    argv.emplace_back(TALMEREX_EMULATOR);
#endif
    argv.emplace_back(TALMEREX_CHILD_HELPER_EXE);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// All that the child writes until the end of its output.
bytes read_all(std::FILE* from_child) {
    bytes data;
    char buffer[4096];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, from_child)) != 0) {
        data.append(buffer, got);
    }
    EXPECT_FALSE(std::ferror(from_child));
    return data;
}

// Sends `input` to the child from a thread of its own, so that neither side waits for the other
// when both pipes are full, and returns what the child wrote and how it ended.
bytes exchange(child_process& child, const bytes& input, child_ending& ending) {
    int close_error = -1;
    std::thread writer([&] {
        const bool wrote =
            std::fwrite(input.data(), 1, input.size(), child.to_child) == input.size();
        close_error = close_to_child(child);
        EXPECT_TRUE(wrote);
    });
    const bytes output = read_all(child.from_child);
    writer.join();
    EXPECT_EQ(close_error, 0);
    ending = wait_child_process(child);
    return output;
}

// Bytes that a text-mode stream would change (CR LF, Ctrl-Z, a lone CR) among every byte value,
// more of them than a pipe holds.
bytes binary_sample() {
    bytes data = "a\r\nb\x1a"
                 "c\rd\n";
    for (int i = 0; i < 256; ++i) {
        data += static_cast<char>(i);
    }
    return data + random_bytes(1 << 20, 7);
}

TEST(child_process, carries_every_byte_both_ways_unchanged) {
    child_process child = start_child_process(helper({"echo"}));
    ASSERT_EQ(child.error, 0);
    ASSERT_NE(child.to_child, nullptr);
    ASSERT_NE(child.from_child, nullptr);
    const bytes input = binary_sample();
    child_ending ending;
    EXPECT_EQ(exchange(child, input, ending), input);
    EXPECT_EQ(ending.error, 0);
    EXPECT_TRUE(ending.exited);
    EXPECT_EQ(ending.status, 0);
    EXPECT_EQ(child.handle, -1);
}

TEST(child_process, passes_each_argument_exactly_as_given) {
    const words args = {"",
                        "plain",
                        "a b",
                        "\t",
                        "\"",
                        "a\"b",
                        "a\\",
                        "a\\\\",
                        "a b\\",
                        "a b\\\\",
                        "a b\\\"c",
                        "a\\\"b",
                        "\\\\server\\share\\",
                        "\"quoted \\\" inside\\\\\"",
                        "new\nline",
                        "caf\xc3\xa9 \xd0\xbe\xd1\x82\xd1\x87\xd1\x91\xd1\x82 \xf0\x9f\x98\x80",
                        "'single'",
                        "$(id) `id`; a&b|c<d>e ^ %PATH% *"};
    words command = {"args"};
    command.insert(command.end(), args.begin(), args.end());
    child_process child = start_child_process(helper(command));
    ASSERT_EQ(child.error, 0);
    child_ending ending;
    bytes expected;
    for (const std::string& arg : args) {
        expected += arg + '\0';
    }
    EXPECT_EQ(exchange(child, "", ending), expected);
    EXPECT_TRUE(ending.exited);
    EXPECT_EQ(ending.status, 0);
}

TEST(child_process, reports_the_exit_status) {
    for (const int status : {0, 3, 127, 255}) {
        child_process child = start_child_process(helper({"exit", std::to_string(status)}));
        ASSERT_EQ(child.error, 0);
        const child_ending ending = wait_child_process(child);
        EXPECT_EQ(ending.error, 0);
        EXPECT_TRUE(ending.exited);
        EXPECT_EQ(ending.status, status);
        EXPECT_EQ(ending.signal, 0);
    }
}

class child_process_files : public temp_folder_test {};

// A missing program is reported with the system's ENOENT, by a name that PATH is searched for and
// by a path alike, and nothing is left to wait for or close.
TEST_F(child_process_files, refuses_a_missing_program_with_enoent_and_starts_nothing) {
    for (const std::string& name :
         {std::string("talmerex-no-such-program"), std::string("./no-such-folder/program"),
          (folder / "missing-program").string()}) {
        child_process child = start_child_process({name, "argument"});
        EXPECT_EQ(child.error, ENOENT) << name;
        EXPECT_EQ(child.to_child, nullptr);
        EXPECT_EQ(child.from_child, nullptr);
        EXPECT_EQ(child.handle, -1);
        EXPECT_EQ(wait_child_process(child).error, ECHILD);
    }
    EXPECT_EQ(start_child_process({}).error, EINVAL);
    EXPECT_EQ(start_child_process({""}).error, ENOENT);
}

// A program whose path holds blanks and non-ASCII letters starts by that path, and by no part of
// it.
TEST_F(child_process_files, starts_a_program_whose_path_holds_blanks) {
    const std::filesystem::path helper_path = TALMEREX_CHILD_HELPER_EXE;
    const std::string utf8_folder = "dir with caf\xc3\xa9";
    const std::filesystem::path place =
        folder /
        std::u8string(reinterpret_cast<const char8_t*>(utf8_folder.data()), utf8_folder.size()) /
        helper_path.filename();
    std::filesystem::create_directories(place.parent_path());
    std::filesystem::copy_file(helper_path, place);
    // Where the path's first word names a program too, a path cut at the blank would start it.
    std::filesystem::copy_file(helper_path, folder / ("dir" + helper_path.extension().string()));
    words argv = helper({"exit", "7"});
    const std::u8string utf8_place = place.u8string();
    argv[argv.size() - 3].assign(utf8_place.begin(), utf8_place.end());
    child_process child = start_child_process(argv);
    ASSERT_EQ(child.error, 0) << std::strerror(child.error);
    const child_ending ending = wait_child_process(child);
    EXPECT_TRUE(ending.exited);
    EXPECT_EQ(ending.status, 7);
}

// After the child has gone, what is written to it fails, and closing its input says so too. More
// is written than a pipe holds, so that the write finds the reader gone however the child's ends
// close (Linux may close its output before its input).
TEST(child_process, reports_input_that_the_child_never_read) {
    ignore_broken_pipe();
    child_process child = start_child_process(helper({"exit", "0"}));
    ASSERT_EQ(child.error, 0);
    EXPECT_EQ(read_all(child.from_child), "");
    const bytes data(1 << 20, 'x');
    EXPECT_LT(std::fwrite(data.data(), 1, data.size(), child.to_child), data.size());
    EXPECT_NE(close_to_child(child), 0);
    EXPECT_EQ(child.to_child, nullptr);
    EXPECT_EQ(close_to_child(child), 0);
    EXPECT_TRUE(wait_child_process(child).exited);
}

// A child that would go on for minutes after its input ends is ended (a test that hangs here
// fails by the test's time limit).
TEST(child_process, ends_a_child_that_does_not_end_by_itself) {
    child_process child = start_child_process(helper({"hang"}));
    ASSERT_EQ(child.error, 0);
    end_child_process(child);
    EXPECT_EQ(child.handle, -1);
    EXPECT_EQ(child.to_child, nullptr);
    EXPECT_EQ(child.from_child, nullptr);
    end_child_process(child); // nothing left to end
}

TEST(child_process, knows_its_own_executable) {
    const std::string utf8_own = own_executable_path(nullptr);
    const std::filesystem::path own =
        std::u8string(reinterpret_cast<const char8_t*>(utf8_own.data()), utf8_own.size());
    EXPECT_TRUE(std::filesystem::is_regular_file(own)) << own;
    EXPECT_EQ(own.stem().string(), "talmerex_tests");
}

} // namespace
