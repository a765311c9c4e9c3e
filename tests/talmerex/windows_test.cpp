// End-to-end runs of the tool under the conventions of Windows: backslashes and drive letters in
// names, names whose case doesn't matter, names in every script and paths past the old limit of
// 260 characters, text-mode standard streams that end each line with CR LF, a console that shows
// names as typed and their control characters visibly, a parts file replacing an earlier one, and
// file data that text mode would change. A Windows build's only: the build adds it there.
#include "harness_windows.h"
#include "platform_windows.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

class windows_test : public temp_folder_test {};

TEST_F(windows_test, names_with_backslashes_and_drive_letters_find_their_companions) {
    const std::string drive = folder.root_name().string(); // "C:"
    const std::string here = folder.string();              // "C:\...\talmerex-test-..."
    const struct {
        std::string folder;   // where the three files lie, below the test folder
        std::string original; // the name that the tool is given
        std::string parts;    // the parts file's name that it reports
    } cases[] = {
        {"sub", "sub\\data.bin", "sub\\data.prt"},
        {"sub", "sub/data.bin", "sub/data.prt"},
        {"dir.old", "dir.old\\data", "dir.old\\data.prt"},
        {"two words", "two words\\data.bin", "two words\\data.prt"},
        {".", here + "\\data.bin", here + "\\data.prt"},
        // Relative to the current folder of drive C:, which is the test folder.
        {".", drive + "data.bin", drive + "data.prt"},
        {"sub", drive + "sub\\data.bin", drive + "sub\\data.prt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.original);
        fs::create_directories(c.folder);
        const bool extension = c.original.ends_with(".bin");
        write_file(fs::path(c.folder) / (extension ? "data.bin" : "data"), ten_bytes);
        write_file(fs::path(c.folder) / "data.pcs", second_block_differs);
        const tool_result r = run_tool({c.original});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, banner + progress(4) + generated_for(c.parts));
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(read_file(fs::path(c.folder) / "data.prt"), second_block_parts);
        fs::remove_all(c.folder == "." ? fs::path("data.prt") : fs::path(c.folder));
    }
}

// A current folder on a drive other than C: for the length of a test, while drive C: keeps the
// test folder as its own current folder (the "=C:" variable, which a drive-relative name such as
// "C:data.bin" is resolved against, as every drive keeps a current folder of its own). Under wine
// drive Z: is the root of the Linux file system, and /dev/shm in it a file system of its own, so
// that a rename between the two folders fails as one between two volumes does on Windows; where
// it doesn't, `obstacle` says so.
struct current_folder_on_another_drive {
    const std::wstring drive_c_folder = std::filesystem::current_path().wstring();
    const std::wstring path =
        L"Z:\\dev\\shm\\talmerex-test-" + std::to_wstring(GetCurrentProcessId());
    std::string obstacle;

    current_folder_on_another_drive() {
        if (!CreateDirectoryW(path.c_str(), nullptr)) {
            obstacle = "no folder on drive Z:: " + std::to_string(GetLastError());
            return;
        }
        const std::wstring probe = path + L"\\probe";
        write_long(probe, "probe");
        if (MoveFileExW(probe.c_str(), (drive_c_folder + L"\\probe").c_str(), 0)) {
            DeleteFileW((drive_c_folder + L"\\probe").c_str());
            obstacle = "drive Z:'s folder and drive C:'s share one volume";
            return;
        }
        DeleteFileW(probe.c_str());
        if (!SetEnvironmentVariableW(L"=C:", drive_c_folder.c_str()) ||
            !SetCurrentDirectoryW(path.c_str())) {
            obstacle = "can't move to drive Z:: " + std::to_string(GetLastError());
        }
    }
    ~current_folder_on_another_drive() {
        SetCurrentDirectoryW(drive_c_folder.c_str());
        SetEnvironmentVariableW(L"=C:", nullptr);
        remove_long_tree(path);
    }
    current_folder_on_another_drive(const current_folder_on_another_drive&) = delete;
    current_folder_on_another_drive& operator=(const current_folder_on_another_drive&) = delete;
};

// With the tool's current folder on another drive, "C:name" names a file in drive C:'s current
// folder: the companions are found there, and the parts file and its temporary file are made
// there too, never in the tool's current folder, from which no rename reaches drive C:.
TEST_F(windows_test, a_drive_relative_name_lies_in_that_drives_current_folder) {
    const current_folder_on_another_drive elsewhere;
    if (!elsewhere.obstacle.empty()) {
        GTEST_SKIP() << elsewhere.obstacle;
    }
    ASSERT_EQ(folder.root_name().string(), "C:");
    const struct {
        std::string original;
        std::string parts; // below the test folder
    } cases[] = {
        {"C:data.bin", "data.prt"},
        {"C:sub\\data.bin", "sub\\data.prt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.original);
        const fs::path parts = folder / c.parts;
        fs::create_directories(parts.parent_path());
        write_file(parts.parent_path() / "data.bin", ten_bytes);
        write_file(parts.parent_path() / "data.pcs", second_block_differs);
        write_file(parts, "an earlier, longer parts file");
        const tool_result r = run_tool({c.original});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, banner + progress(4) + generated_for("C:" + c.parts));
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(read_file(parts), second_block_parts);
        EXPECT_EQ(list_long(parts.parent_path().wstring()),
                  (names{"data.bin", "data.pcs", "data.prt"}));
        EXPECT_EQ(list_long(elsewhere.path), names{});
    }
}

TEST_F(windows_test, companions_are_found_whatever_the_case_of_their_names) {
    write_file("Data.Bin", ten_bytes);
    write_file("DATA.PCS", second_block_differs);
    const tool_result r = run_tool({"data.BIN"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, banner + progress(4) + generated);
    EXPECT_EQ(read_file("data.prt"), second_block_parts);
    EXPECT_EQ(files(), (names{"DATA.PCS", "Data.Bin", "data.prt"}));

    // An earlier parts file of another case is replaced, not joined by a second one.
    fs::remove("data.prt");
    write_file("DATA.PRT", "an earlier parts file");
    const tool_result again = run_tool({"DATA.bin"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, banner + progress(4) + generated_for("DATA.prt"));
    EXPECT_EQ(read_file("data.prt"), second_block_parts);
    EXPECT_EQ(files().size(), 3u);
}

TEST_F(windows_test, an_argument_naming_a_companion_in_any_case_is_refused) {
    write_file("DATA.PCS", second_block_differs);
    write_file("DATA.PRT", "parts");
    const struct {
        std::string argument;
        std::string message;
    } cases[] = {
        {"data.pcs", not_an_original("pcs")},
        {"DATA.PRT", not_an_original("prt")},
        {"Data.Prt", not_an_original("prt")},
    };
    for (const auto& c : cases) {
        const tool_result r = run_tool({c.argument});
        EXPECT_EQ(r.status, 255) << c.argument;
        EXPECT_EQ(r.out, banner + c.message) << c.argument;
        EXPECT_EQ(r.err, "") << c.argument;
    }
    EXPECT_EQ(read_file("DATA.PRT"), "parts");
    EXPECT_EQ(files(), (names{"DATA.PCS", "DATA.PRT"}));
}

TEST_F(windows_test, standard_streams_end_their_lines_with_cr_lf) {
    write_file("data.bin", ten_bytes);
    write_file("data.pcs", second_block_differs);
    const struct {
        std::vector<std::string> args;
        bytes out;
        bytes err;
    } cases[] = {
        {{}, "\r\nMiRoDa Tessarine v0.91b: parts generator\r\nUsage: TALMEREX <filename>\r\n", ""},
        {{"missing.bin"},
         "\r\nMiRoDa Tessarine v0.91b: parts generator\r\n",
         "missing.bin: " + system_text(ENOENT) + "\r\n"},
        {{"data.bin"},
         "\r\nMiRoDa Tessarine v0.91b: parts generator\r\n"
         "Comparing checksums (buffer size = 4)...complete\r\n"
         "data.prt has been generated\r\n\r\n",
         ""},
    };
    for (const auto& c : cases) {
        const tool_result r = run_tool(c.args);
        EXPECT_EQ(r.out_bytes, c.out);
        EXPECT_EQ(r.err_bytes, c.err);
    }
}

// Where both streams share one file, as with 2>&1, every line stands where it was printed.
TEST_F(windows_test, messages_on_a_shared_stream_keep_their_order) {
    write_file("data.bin", ten_bytes);
    write_file("data.pcs", second_block_differs.substr(0, 8));
    const tool_result missing = run_tool_on_one_file({"отчёт.bin"});
    EXPECT_EQ(missing.out_bytes, "\r\nMiRoDa Tessarine v0.91b: parts generator\r\n"
                                 "отчёт.bin: " +
                                     system_text(ENOENT) + "\r\n");
    const tool_result warned = run_tool_on_one_file({"data.bin"});
    EXPECT_EQ(warned.out, banner + progress(4) +
                              "warning: data.pcs ends early: 2 blocks had no checksum and count "
                              "as differing\n" +
                              generated);
}

TEST_F(windows_test, a_parts_file_replaces_an_earlier_one) {
    write_file("data.bin", ten_bytes);
    write_file("data.pcs", second_block_differs);
    write_file("data.prt", "an earlier, longer parts file");
    const tool_result r = run_tool({"data.bin"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, banner + progress(4) + generated);
    EXPECT_EQ(read_file("data.prt"), second_block_parts);
    EXPECT_EQ(files(), (names{"data.bin", "data.pcs", "data.prt"}));
}

TEST_F(windows_test, an_earlier_parts_file_held_open_stays_as_it_was) {
    write_file("data.bin", ten_bytes);
    write_file("data.pcs", second_block_differs);
    write_file("data.prt", "an earlier parts file");
    // The C runtime opens files without FILE_SHARE_DELETE, so nothing can replace this one.
    std::FILE* held = std::fopen("data.prt", "rb");
    ASSERT_NE(held, nullptr);
    const tool_result r = run_tool({"data.bin"});
    std::fclose(held);
    EXPECT_EQ(r.status, EACCES);
    EXPECT_EQ(r.out, banner + progress_started(4) + "\n");
    EXPECT_EQ(r.err, "data.prt: " + system_text(EACCES) + "\n");
    EXPECT_EQ(read_file("data.prt"), "an earlier parts file");
    EXPECT_EQ(files(), (names{"data.bin", "data.pcs", "data.prt"}));
}

// Where a plain create of the parts file would fail, a folder or a read-only file under its name,
// the run is refused before the scan with that create's message and status, and nothing changes.
TEST_F(windows_test, a_parts_file_name_that_a_create_would_refuse_refuses_the_run_at_once) {
    for (const bool folder_there : {true, false}) {
        const char* what = folder_there ? "a folder" : "a read-only file";
        write_file("data.bin", ten_bytes);
        write_file("data.pcs", second_block_differs);
        if (folder_there) {
            fs::create_directory("data.prt");
            write_file("data.prt/kept", "kept");
        } else {
            write_file("data.prt", "an earlier parts file");
            fs::permissions("data.prt", fs::perms::owner_write, fs::perm_options::remove);
        }
        const tool_result r = run_tool({"data.bin"});
        EXPECT_EQ(r.status, EACCES) << what;
        EXPECT_EQ(r.out, banner) << what;
        EXPECT_EQ(r.err, "data.prt: " + system_text(EACCES) + "\n") << what;
        EXPECT_EQ(read_file(folder_there ? "data.prt/kept" : "data.prt"),
                  folder_there ? "kept" : "an earlier parts file")
            << what;
        EXPECT_EQ(files(), (names{"data.bin", "data.pcs", "data.prt"})) << what;
        fs::permissions("data.prt", fs::perms::owner_write, fs::perm_options::add);
        fs::remove_all("data.prt");
    }
}

// A parts file whose whole path comes close to the system's limit of 260 characters: the
// temporary file beside it must not pass the limit where the parts file itself doesn't.
TEST_F(windows_test, a_parts_file_near_the_path_limit_is_made) {
    const std::size_t wanted = 250; // the folder's whole path; "\\x.prt" takes it to 256
    std::string sub = folder.string() + "\\d";
    while (sub.size() < wanted) {
        sub += sub.size() % 60 == 0 ? "\\d" : "d";
    }
    fs::create_directories(sub);
    write_file(sub + "\\x.bin", ten_bytes);
    write_file(sub + "\\x.pcs", second_block_differs);
    const tool_result r = run_tool({sub + "\\x.bin"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, banner + progress(4) + generated_for(sub + "\\x.prt"));
    EXPECT_EQ(read_file(sub + "\\x.prt"), second_block_parts);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(sub)) {
        left.push_back(entry.path().filename().string());
    }
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (names{"x.bin", "x.pcs", "x.prt"}));
}

// Text mode would turn CR LF into LF, LF into CR LF, and stop reading at Ctrl-Z.
TEST_F(windows_test, data_full_of_line_ends_and_ctrl_z_passes_unchanged) {
    bytes data;
    for (int i = 0; i < 400; ++i) {
        data += "\r\n\x1a\n\r\r\x1a\x1a";
        data += static_cast<char>(i);
    }
    bytes damaged = data;
    const std::size_t changed[] = {0, 26, 1000, data.size() - 1};
    for (std::size_t at : changed) {
        damaged[at] = static_cast<char>(damaged[at] + 1);
    }
    // A block size of 26 is 0x1A: both files' headers begin with a Ctrl-Z.
    write_file("data.bin", data);
    write_file("data.pcs", make_checksum_file(damaged, 26));
    const tool_result r = run_tool({"data.bin"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, banner + progress(26) + generated);
    const bytes parts_file = read_file("data.prt");
    EXPECT_EQ(parts_file, expected_parts_file(data, read_file("data.pcs")));
    EXPECT_TRUE(apply_parts(damaged, parts_file) == data);
}

// The names of the tests below, in four scripts: Cyrillic, CJK, an emoji (a surrogate pair in
// UTF-16) and an accented Latin letter, each outside the ANSI code page of some system.
const std::string scripts[] = {"отчёт", "報告書", "data😀", "café"};

TEST_F(windows_test, names_in_every_script_find_their_companions) {
    for (const std::string& stem : scripts) {
        SCOPED_TRACE(stem);
        write_file(u8(stem + ".bin"), ten_bytes);
        write_file(u8(stem + ".pcs"), second_block_differs);
        // The folder is named in the same script, and only the ASCII letters of the extension
        // are folded when the names are compared.
        fs::create_directory(u8(stem + ".dir"));
        write_file(u8(stem + ".dir/" + stem), ten_bytes);
        write_file(u8(stem + ".dir/" + stem + ".pcs"), second_block_differs);
        const struct {
            std::string argument;
            std::string parts;
        } cases[] = {
            {stem + ".bin", stem + ".prt"},
            {stem + ".dir\\" + stem, stem + ".dir\\" + stem + ".prt"},
        };
        for (const auto& c : cases) {
            const tool_result r = run_tool({c.argument});
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, banner + progress(4) + generated_for(c.parts));
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(read_file(u8(c.parts)), second_block_parts);
        }
        EXPECT_EQ(run_tool({stem + ".PRT"}).out, banner + not_an_original("prt"));
        fs::remove_all(u8(stem + ".dir"));
        for (const char* extension : {".bin", ".pcs", ".prt", ".PRT"}) {
            fs::remove(u8(stem + extension));
        }
    }
    EXPECT_EQ(utf8_files(), names{});
}

TEST_F(windows_test, a_missing_file_is_reported_under_its_name_in_utf8) {
    for (const std::string& stem : scripts) {
        SCOPED_TRACE(stem);
        const tool_result missing = run_tool({stem + ".bin"});
        EXPECT_EQ(missing.status, ENOENT);
        EXPECT_EQ(missing.out, banner);
        EXPECT_EQ(missing.err_bytes, stem + ".bin: " + system_text(ENOENT) + "\r\n");

        write_file(u8(stem + ".bin"), ten_bytes);
        const tool_result no_checksums = run_tool({stem + ".bin"});
        EXPECT_EQ(no_checksums.status, ENOENT);
        EXPECT_EQ(no_checksums.err_bytes, stem + ".pcs: " + system_text(ENOENT) + "\r\n");
        fs::remove(u8(stem + ".bin"));
    }
    EXPECT_EQ(utf8_files(), names{});
}

TEST_F(windows_test, a_parts_file_under_such_a_name_replaces_an_earlier_one) {
    for (const std::string& stem : scripts) {
        SCOPED_TRACE(stem);
        write_file(u8(stem + ".bin"), ten_bytes);
        write_file(u8(stem + ".pcs"), second_block_differs);
        write_file(u8(stem + ".prt"), "an earlier, longer parts file");
        const tool_result r = run_tool({stem + ".bin"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, banner + progress(4) + generated_for(stem + ".prt"));
        EXPECT_EQ(read_file(u8(stem + ".prt")), second_block_parts);
        EXPECT_EQ(utf8_files(), (names{stem + ".bin", stem + ".pcs", stem + ".prt"}));

        // Where no block differs, the earlier parts file goes.
        write_file(u8(stem + ".pcs"), make_checksum_file(ten_bytes, 4));
        const tool_result none = run_tool({stem + ".bin"});
        EXPECT_EQ(none.status, 0) << none.err;
        EXPECT_EQ(none.out, banner + progress(4) + no_mismatch);
        EXPECT_EQ(utf8_files(), (names{stem + ".bin", stem + ".pcs"}));
        fs::remove(u8(stem + ".bin"));
        fs::remove(u8(stem + ".pcs"));
    }
}

// A relative name whose folders take it past 260 characters: every file of the run (original,
// checksum file, temporary file, the replace and the deletion) is reached. wine binds only narrow
// calls to the old limit, so under wine this holds without the long form too; that the tool uses
// it, the unit test of long_path holds.
TEST_F(windows_test, a_folder_path_past_the_old_limit_works_given_relative) {
    const deep_folder deep(fs::current_path().wstring().size() + 300);
    ASSERT_GT(wide_from_utf8(deep.relative).size(), 260u);
    const std::string name = deep.relative + "отчёт.bin";
    const tool_result missing = run_tool({name});
    EXPECT_EQ(missing.status, ENOENT);
    EXPECT_EQ(missing.err_bytes, name + ": " + system_text(ENOENT) + "\r\n");

    write_long(deep.long_path + L"\\отчёт.bin", ten_bytes);
    write_long(deep.long_path + L"\\отчёт.pcs", second_block_differs);
    write_long(deep.long_path + L"\\отчёт.prt", "an earlier, longer parts file");
    const tool_result r = run_tool({name});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, banner + progress(4) + generated_for(deep.relative + "отчёт.prt"));
    EXPECT_EQ(read_long(deep.long_path + L"\\отчёт.prt"), second_block_parts);
    EXPECT_EQ(list_long(deep.long_path), (names{"отчёт.bin", "отчёт.pcs", "отчёт.prt"}));

    write_long(deep.long_path + L"\\отчёт.pcs", make_checksum_file(ten_bytes, 4));
    const tool_result none = run_tool({name});
    EXPECT_EQ(none.status, 0) << none.err;
    EXPECT_EQ(list_long(deep.long_path), (names{"отчёт.bin", "отчёт.pcs"}));
}

// A short relative name in a deep current folder (no process starts in one of 260 characters or
// more): what binds is the full path, past 260 characters here, not the name as given.
TEST_F(windows_test, a_short_name_past_the_old_limit_in_a_deep_current_folder_works) {
    const deep_folder deep(240);
    ASSERT_TRUE(SetCurrentDirectoryW(deep.plain.c_str())) << GetLastError();
    const std::string stem(30, 'x');
    ASSERT_GT(deep.plain.size() + 1 + stem.size() + 4, 260u);
    write_file(stem + ".bin", ten_bytes);
    write_file(stem + ".pcs", second_block_differs);
    write_file(stem + ".prt", "an earlier, longer parts file");
    const tool_result r = run_tool({stem + ".bin"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, banner + progress(4) + generated_for(stem + ".prt"));
    EXPECT_EQ(read_long(deep.long_path + L"\\" + wide_from_utf8(stem) + L".prt"),
              second_block_parts);
    EXPECT_EQ(list_long(deep.long_path), (names{stem + ".bin", stem + ".pcs", stem + ".prt"}));
}

// Runs the tool on a console on `stem`.bin, whose second block differs from its checksum file,
// and checks that it succeeds and shows its parts file's name as `shown`.prt. Returns why no
// console could be had (and nothing was checked), else an empty string.
std::string expect_console_run_generates(const std::string& stem, const std::string& shown) {
    write_file(u8(stem + ".bin"), ten_bytes);
    write_file(u8(stem + ".pcs"), second_block_differs);
    std::string obstacle;
    const tool_result r = run_tool_on_console({stem + ".bin"}, obstacle);
    if (obstacle.empty()) {
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, banner + progress(4) + generated_for(shown + ".prt") + "\n");
    }
    return obstacle;
}

TEST_F(windows_test, a_console_shows_names_as_typed) {
    for (const std::string& stem : scripts) {
        SCOPED_TRACE(stem);
        std::string obstacle = expect_console_run_generates(stem, stem);
        if (!obstacle.empty()) {
            GTEST_SKIP() << obstacle;
        }
        const tool_result missing = run_tool_on_console({stem + "-нет.bin"}, obstacle);
        EXPECT_EQ(missing.status, ENOENT);
        EXPECT_EQ(missing.out, banner + stem + "-нет.bin: " + system_text(ENOENT) + "\n\n");
    }
}

// A console gets control characters in names as visible escapes, before they become wide text;
// a file gets them exact. Windows names can't hold C0 control bytes, so ESC comes in a name that
// the system refuses as invalid (EINVAL), and C1's CSI (U+009B), which they can hold, in one that
// is found.
TEST_F(windows_test, a_console_shows_control_characters_in_names_visibly) {
    const std::string stem = "csi\xC2\x9B"
                             "2J";
    std::string obstacle = expect_console_run_generates(stem, "csi\\u009B2J");
    if (!obstacle.empty()) {
        GTEST_SKIP() << obstacle;
    }
    const tool_result to_file = run_tool({stem + ".bin"});
    EXPECT_EQ(to_file.out, banner + progress(4) + generated_for(stem + ".prt"));

    const std::string invalid = "red\x1B[31m.bin";
    const tool_result on_console = run_tool_on_console({invalid}, obstacle);
    EXPECT_EQ(on_console.status, EINVAL);
    EXPECT_EQ(on_console.out, banner + "red\\x1B[31m.bin: " + system_text(EINVAL) + "\n\n");
    const tool_result invalid_to_file = run_tool({invalid});
    EXPECT_EQ(invalid_to_file.err, invalid + ": " + system_text(EINVAL) + "\n");
}

} // namespace
