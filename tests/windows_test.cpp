// End-to-end runs of the tool under the conventions of Windows: backslashes and drive letters in
// names, names whose case doesn't matter, names in every script and paths past the old limit of
// 260 characters, text-mode standard streams that end each line with CR LF, a console that shows
// names as typed, a parts file replacing an earlier one, and file data that text mode would
// change. Also the Windows services behind them: the UTF-8 and UTF-16 names, the long path, the
// error numbers, terminal detection and the console handler.
#ifdef _WIN32

#include "harness.h"
#include "platform.h"
#include "platform_windows.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

// An original of 10 bytes and a checksum file in which only its second block differs, with
// the parts file that the tool should make from them.
const bytes original = "0123456789";
const bytes checksums =
    le32(4) + le32(model_checksum("0123")) + le32(1) + le32(model_checksum("89"));
const bytes parts = le32(4) + le32(4) + "4567";

class windows_test : public temp_folder_test {};

// A path from the test's UTF-8 text: a std::string alone would be read in the ANSI code page.
fs::path u8(const std::string& name) {
    return fs::path(std::u8string(name.begin(), name.end()));
}

std::string utf8_of(const fs::path& path) {
    const std::u8string name = path.u8string();
    return std::string(name.begin(), name.end());
}

// The names in the current folder, in UTF-8, sorted.
names utf8_files() {
    names found;
    for (const auto& entry : fs::directory_iterator(".")) {
        found.push_back(utf8_of(entry.path().filename()));
    }
    std::sort(found.begin(), found.end());
    return found;
}

// Files and folders by the \\?\ form of their path, which no path limit binds, where the C++
// library would pass the path to the system as it is.
void make_long_folder(const std::wstring& path) {
    ASSERT_TRUE(CreateDirectoryW(path.c_str(), nullptr)) << GetLastError();
}

void write_long(const std::wstring& path, const bytes& data) {
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
    DWORD written = 0;
    const BOOL ok =
        WriteFile(file, data.data(), static_cast<DWORD>(data.size()), &written, nullptr);
    CloseHandle(file);
    ASSERT_TRUE(ok && written == data.size());
}

bytes read_long(const std::wstring& path) {
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    bytes data;
    char buffer[4096];
    DWORD got = 0;
    while (file != INVALID_HANDLE_VALUE && ReadFile(file, buffer, sizeof buffer, &got, nullptr) &&
           got > 0) {
        data.append(buffer, got);
    }
    if (file != INVALID_HANDLE_VALUE) {
        CloseHandle(file);
    }
    return data;
}

// The names in a folder, in UTF-8, sorted.
names list_long(const std::wstring& folder) {
    names found;
    WIN32_FIND_DATAW entry;
    const HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &entry);
    for (bool more = search != INVALID_HANDLE_VALUE; more; more = FindNextFileW(search, &entry)) {
        const std::wstring name = entry.cFileName;
        if (name != L"." && name != L"..") {
            found.push_back(utf8_from_wide(name));
        }
    }
    if (search != INVALID_HANDLE_VALUE) {
        FindClose(search);
    }
    std::sort(found.begin(), found.end());
    return found;
}

void remove_long_tree(const std::wstring& path) {
    WIN32_FIND_DATAW entry;
    const HANDLE search = FindFirstFileW((path + L"\\*").c_str(), &entry);
    for (bool more = search != INVALID_HANDLE_VALUE; more; more = FindNextFileW(search, &entry)) {
        const std::wstring name = entry.cFileName;
        if (name == L"." || name == L"..") {
            continue;
        }
        const std::wstring inner = path + L"\\" + name;
        if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            remove_long_tree(inner);
        } else {
            SetFileAttributesW(inner.c_str(), FILE_ATTRIBUTE_NORMAL);
            DeleteFileW(inner.c_str());
        }
    }
    if (search != INVALID_HANDLE_VALUE) {
        FindClose(search);
    }
    RemoveDirectoryW(path.c_str());
}

// A chain of folders below the current one whose full path is `length` characters long, named in
// Cyrillic so that the long path and the wide names meet, and deleted again with all it holds
// (the C++ library can't reach that deep), the current folder first set back to where it was.
struct deep_folder {
    std::string relative;   // in UTF-8, a backslash at its end
    std::wstring plain;     // the innermost folder's full path
    std::wstring long_path; // and its long form
    std::wstring base = fs::current_path().wstring();
    std::wstring top;

    explicit deep_folder(std::size_t length) {
        plain = base;
        while (plain.size() + 1 < length) {
            std::wstring part = L"каталог-" + std::wstring(50, L'd');
            part.resize(std::min(part.size(), length - plain.size() - 1));
            relative += utf8_from_wide(part) + "\\";
            plain += L"\\" + part;
            make_long_folder(L"\\\\?\\" + plain);
            if (top.empty()) {
                top = L"\\\\?\\" + plain;
            }
        }
        long_path = L"\\\\?\\" + plain;
    }
    ~deep_folder() {
        SetCurrentDirectoryW(base.c_str());
        remove_long_tree(top);
    }
    deep_folder(const deep_folder&) = delete;
    deep_folder& operator=(const deep_folder&) = delete;
};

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
        write_file(fs::path(c.folder) / (extension ? "data.bin" : "data"), original);
        write_file(fs::path(c.folder) / "data.pcs", checksums);
        const tool_result r = run_tool({c.original});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, banner + progress(4) + generated_for(c.parts));
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(read_file(fs::path(c.folder) / "data.prt"), parts);
        fs::remove_all(c.folder == "." ? fs::path("data.prt") : fs::path(c.folder));
    }
}

TEST_F(windows_test, companions_are_found_whatever_the_case_of_their_names) {
    write_file("Data.Bin", original);
    write_file("DATA.PCS", checksums);
    const tool_result r = run_tool({"data.BIN"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, banner + progress(4) + generated);
    EXPECT_EQ(read_file("data.prt"), parts);
    EXPECT_EQ(files(), (names{"DATA.PCS", "Data.Bin", "data.prt"}));

    // An earlier parts file of another case is replaced, not joined by a second one.
    fs::remove("data.prt");
    write_file("DATA.PRT", "an earlier parts file");
    const tool_result again = run_tool({"DATA.bin"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, banner + progress(4) + generated_for("DATA.prt"));
    EXPECT_EQ(read_file("data.prt"), parts);
    EXPECT_EQ(files().size(), 3u);
}

TEST_F(windows_test, an_argument_naming_a_companion_in_any_case_is_refused) {
    write_file("DATA.PCS", checksums);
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
    write_file("data.bin", original);
    write_file("data.pcs", checksums);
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
    write_file("data.bin", original);
    write_file("data.pcs", checksums.substr(0, 8));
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
    write_file("data.bin", original);
    write_file("data.pcs", checksums);
    write_file("data.prt", "an earlier, longer parts file");
    const tool_result r = run_tool({"data.bin"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, banner + progress(4) + generated);
    EXPECT_EQ(read_file("data.prt"), parts);
    EXPECT_EQ(files(), (names{"data.bin", "data.pcs", "data.prt"}));
}

TEST_F(windows_test, an_earlier_parts_file_held_open_stays_as_it_was) {
    write_file("data.bin", original);
    write_file("data.pcs", checksums);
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
        write_file("data.bin", original);
        write_file("data.pcs", checksums);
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
    write_file(sub + "\\x.bin", original);
    write_file(sub + "\\x.pcs", checksums);
    const tool_result r = run_tool({sub + "\\x.bin"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, banner + progress(4) + generated_for(sub + "\\x.prt"));
    EXPECT_EQ(read_file(sub + "\\x.prt"), parts);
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
        write_file(u8(stem + ".bin"), original);
        write_file(u8(stem + ".pcs"), checksums);
        // The folder is named in the same script, and only the ASCII letters of the extension
        // are folded when the names are compared.
        fs::create_directory(u8(stem + ".dir"));
        write_file(u8(stem + ".dir/" + stem), original);
        write_file(u8(stem + ".dir/" + stem + ".pcs"), checksums);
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
            EXPECT_EQ(read_file(u8(c.parts)), parts);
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

        write_file(u8(stem + ".bin"), original);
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
        write_file(u8(stem + ".bin"), original);
        write_file(u8(stem + ".pcs"), checksums);
        write_file(u8(stem + ".prt"), "an earlier, longer parts file");
        const tool_result r = run_tool({stem + ".bin"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, banner + progress(4) + generated_for(stem + ".prt"));
        EXPECT_EQ(read_file(u8(stem + ".prt")), parts);
        EXPECT_EQ(utf8_files(), (names{stem + ".bin", stem + ".pcs", stem + ".prt"}));

        // Where no block differs, the earlier parts file goes.
        write_file(u8(stem + ".pcs"), make_checksum_file(original, 4));
        const tool_result none = run_tool({stem + ".bin"});
        EXPECT_EQ(none.status, 0) << none.err;
        EXPECT_EQ(none.out, banner + progress(4) + no_mismatch);
        EXPECT_EQ(utf8_files(), (names{stem + ".bin", stem + ".pcs"}));
        fs::remove(u8(stem + ".bin"));
        fs::remove(u8(stem + ".pcs"));
    }
}

// A relative name whose folders take it past 260 characters: every file of the run (original,
// checksum file, temporary file, the replace and the deletion) is reached through the long path.
TEST_F(windows_test, a_folder_path_past_the_old_limit_works_given_relative) {
    const deep_folder deep(fs::current_path().wstring().size() + 300);
    ASSERT_GT(wide_from_utf8(deep.relative).size(), 260u);
    const std::string name = deep.relative + "отчёт.bin";
    const tool_result missing = run_tool({name});
    EXPECT_EQ(missing.status, ENOENT);
    EXPECT_EQ(missing.err_bytes, name + ": " + system_text(ENOENT) + "\r\n");

    write_long(deep.long_path + L"\\отчёт.bin", original);
    write_long(deep.long_path + L"\\отчёт.pcs", checksums);
    write_long(deep.long_path + L"\\отчёт.prt", "an earlier, longer parts file");
    const tool_result r = run_tool({name});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, banner + progress(4) + generated_for(deep.relative + "отчёт.prt"));
    EXPECT_EQ(read_long(deep.long_path + L"\\отчёт.prt"), parts);
    EXPECT_EQ(list_long(deep.long_path), (names{"отчёт.bin", "отчёт.pcs", "отчёт.prt"}));

    write_long(deep.long_path + L"\\отчёт.pcs", make_checksum_file(original, 4));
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
    write_file(stem + ".bin", original);
    write_file(stem + ".pcs", checksums);
    write_file(stem + ".prt", "an earlier, longer parts file");
    const tool_result r = run_tool({stem + ".bin"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, banner + progress(4) + generated_for(stem + ".prt"));
    EXPECT_EQ(read_long(deep.long_path + L"\\" + wide_from_utf8(stem) + L".prt"), parts);
    EXPECT_EQ(list_long(deep.long_path), (names{stem + ".bin", stem + ".pcs", stem + ".prt"}));
}

TEST_F(windows_test, a_console_shows_names_as_typed) {
    for (const std::string& stem : scripts) {
        SCOPED_TRACE(stem);
        write_file(u8(stem + ".bin"), original);
        write_file(u8(stem + ".pcs"), checksums);
        std::string obstacle;
        const tool_result r = run_tool_on_console({stem + ".bin"}, obstacle);
        if (!obstacle.empty()) {
            GTEST_SKIP() << obstacle;
        }
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, banner + progress(4) + generated_for(stem + ".prt") + "\n");
        const tool_result missing = run_tool_on_console({stem + "-нет.bin"}, obstacle);
        EXPECT_EQ(missing.status, ENOENT);
        EXPECT_EQ(missing.out, banner + stem + "-нет.bin: " + system_text(ENOENT) + "\n\n");
    }
}

// What the tool keeps as UTF-8 and the system as UTF-16, both ways, with the bytes that no
// valid UTF-8 holds read as U+FFFD.
TEST_F(windows_test, names_convert_between_utf8_and_utf16_without_loss) {
    const struct {
        std::string utf8;
        std::wstring wide;
    } both_ways[] = {
        {"", L""},
        {"data.bin", L"data.bin"},
        {"caf\xC3\xA9", L"caf\u00E9"},
        {"\xD0\xBE\xD1\x82\xD1\x87\xD1\x91\xD1\x82", L"\u043E\u0442\u0447\u0451\u0442"},
        {"\xE5\xA0\xB1\xE5\x91\x8A", L"\u5831\u544A"},
        {"\xF0\x9F\x98\x80", std::wstring{wchar_t(0xD83D), wchar_t(0xDE00)}},
        {"\xF4\x8F\xBF\xBF", std::wstring{wchar_t(0xDBFF), wchar_t(0xDFFF)}},
        {"\xEF\xBF\xBF", L"\uFFFF"},
        // A surrogate without its partner, which Windows allows in a name.
        {"a\xED\xA0\x80z", std::wstring{L'a', wchar_t(0xD800), L'z'}},
        {"\xED\xBF\xBF", std::wstring{wchar_t(0xDFFF)}},
    };
    for (const auto& c : both_ways) {
        EXPECT_EQ(utf8_from_wide(c.wide), c.utf8);
        EXPECT_TRUE(wide_from_utf8(c.utf8) == c.wide) << c.utf8;
    }
    const struct {
        std::string utf8;
        std::wstring wide;
    } invalid[] = {
        {"\xFF", L"\uFFFD"},
        {"a\x80z", L"a\uFFFDz"},
        {"\xC0\x80", L"\uFFFD\uFFFD"},                     // an overlong NUL
        {"\xE0\x80\xAF", L"\uFFFD\uFFFD\uFFFD"},           // an overlong slash
        {"\xE2\x82", L"\uFFFD\uFFFD"},                     // cut short
        {"\xF4\x90\x80\x80", L"\uFFFD\uFFFD\uFFFD\uFFFD"}, // past U+10FFFF
    };
    for (const auto& c : invalid) {
        EXPECT_TRUE(wide_from_utf8(c.utf8) == c.wide) << c.utf8;
    }
}

// The long path is made from the full path, whatever the name as given: a relative name, one
// with "." or "..", forward slashes, a drive's current folder, a share. Devices and names
// already in a system form pass as they are.
TEST_F(windows_test, the_long_path_is_the_full_path_in_its_long_form) {
    const std::wstring here = fs::current_path().wstring(); // C:\...\talmerex-test-...
    const std::wstring drive = here.substr(0, 2);
    const struct {
        std::string name;
        std::wstring expected;
    } cases[] = {
        {"data.bin", L"\\\\?\\" + here + L"\\data.bin"},
        {"sub/./x/../отчёт.bin", L"\\\\?\\" + here + L"\\sub\\отчёт.bin"},
        {"report.", L"\\\\?\\" + here + L"\\report"},
        {"C:data.bin", L"\\\\?\\" + here + L"\\data.bin"},
        {"C:/dir/data.bin", L"\\\\?\\C:\\dir\\data.bin"},
        {"\\\\server\\share\\data.bin", L"\\\\?\\UNC\\server\\share\\data.bin"},
        {"\\\\?\\C:\\a\\..\\b", L"\\\\?\\C:\\a\\..\\b"},
        {"\\\\.\\NUL", L"\\\\.\\NUL"},
        {"NUL", L"\\\\.\\NUL"},
        {"", L""},
    };
    ASSERT_EQ(drive, L"C:");
    for (const auto& c : cases) {
        EXPECT_TRUE(long_path(c.name) == c.expected)
            << c.name << " gives " << utf8_from_wide(long_path(c.name));
    }
}

// A failed call gives the error number that the C runtime's own call gives in the same case, and
// so its text: the table maps each system error code as the runtime does (the narrow call shows
// the code and the runtime's number side by side), and a wide call fails as the narrow one would.
TEST_F(windows_test, failed_calls_give_the_c_runtimes_error_numbers) {
    fs::create_directory("folder");
    write_file("held", "held open without sharing its deletion");
    write_file("read-only", "");
    SetFileAttributesW(L"read-only", FILE_ATTRIBUTE_READONLY);
    std::FILE* held = std::fopen("held", "rb");
    ASSERT_NE(held, nullptr);
    std::string past_the_limit;
    while (past_the_limit.size() < 300) {
        past_the_limit += "d\\";
    }
    const std::string cases[] = {
        "missing",
        "no-folder\\missing",
        "folder",
        "held",
        "read-only",
        "a<b",
        "a?",
        "",
        std::string(300, 'n'),
        past_the_limit + "x",
    };
    for (const std::string& name : cases) {
        SCOPED_TRACE(name);
        SetLastError(0);
        const bool deleted = DeleteFileA(name.c_str()) != 0;
        const DWORD code = GetLastError();
        errno = 0;
        const bool removed = std::remove(name.c_str()) == 0;
        ASSERT_FALSE(deleted || removed);
        EXPECT_EQ(error_from_windows(code), errno) << "system error " << code;

        errno = 0;
        ASSERT_NE(_wremove(wide_from_utf8(name).c_str()), 0);
        if (name != past_the_limit + "x") { // no limit binds the wide call
            EXPECT_EQ(remove_file(name), errno);
        }
    }
    std::fclose(held);
    SetFileAttributesW(L"read-only", FILE_ATTRIBUTE_NORMAL);
}

// The parts file's name is refused where fopen "wb" would refuse it, with the runtime's number:
// EACCES for a folder (not EISDIR, as on POSIX), for a read-only file and for one that another
// process holds open without sharing its writes; a name in any script and a path past the old
// limit are judged like any other. Nothing is created or changed.
TEST_F(windows_test, check_creatable_refuses_where_fopen_for_writing_would) {
    const deep_folder deep(fs::current_path().wstring().size() + 300);
    write_file("plain.prt", "plain");
    write_file("held.prt", "held");
    write_file("read-only.prt", "read-only");
    ASSERT_TRUE(SetFileAttributesW(L"read-only.prt", FILE_ATTRIBUTE_READONLY));
    fs::create_directory("folder.prt");
    fs::create_directory(u8("отчёт.prt"));
    make_long_folder(deep.long_path + L"\\отчёт.prt");
    const HANDLE held = CreateFileW(L"held.prt", GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    const struct {
        std::string name;
        int expected;
    } cases[] = {
        {"missing.prt", 0},        {"no-folder\\missing.prt", 0},
        {"plain.prt", 0},          {"folder.prt", EACCES},
        {"отчёт.prt", EACCES},     {deep.relative + "отчёт.prt", EACCES},
        {"read-only.prt", EACCES}, {"held.prt", EACCES},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(check_creatable(c.name), c.expected);
    }
    // fopen "wb" itself, where trying it harms nothing: on names that it would not empty, and on
    // the read-only file, which Windows never lets it empty. Wine run as root lets root write
    // it, so there fopen is no measure.
    for (const char* name : {"folder.prt", "held.prt", "read-only.prt"}) {
        SCOPED_TRACE(name);
        errno = 0;
        std::FILE* file = std::fopen(name, "wb");
        if (file) {
            std::fclose(file);
            EXPECT_EQ(std::string(name), "read-only.prt");
        } else {
            EXPECT_EQ(errno, EACCES);
        }
    }
    CloseHandle(held);
    EXPECT_EQ(read_file("plain.prt"), "plain");
    EXPECT_EQ(read_file("held.prt"), "held");
    SetFileAttributesW(L"read-only.prt", FILE_ATTRIBUTE_NORMAL);
}

// Only a console takes back what it was shown: NUL is a character device that _isatty takes for
// a terminal too.
TEST_F(windows_test, only_a_console_is_a_terminal) {
    std::FILE* nul = std::fopen("NUL", "wb");
    std::FILE* file = std::fopen("plain", "wb");
    ASSERT_NE(nul, nullptr);
    ASSERT_NE(file, nullptr);
    EXPECT_FALSE(is_terminal(nul));
    EXPECT_FALSE(is_terminal(file));
    std::fclose(nul);
    std::fclose(file);

    std::string obstacle;
    bool console = false;
    with_console(
        [&console](HANDLE screen) {
            HANDLE own = INVALID_HANDLE_VALUE;
            DuplicateHandle(GetCurrentProcess(), screen, GetCurrentProcess(), &own, 0, FALSE,
                            DUPLICATE_SAME_ACCESS);
            const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(own), 0);
            std::FILE* stream = fd >= 0 ? _fdopen(fd, "w") : nullptr;
            console = stream && is_terminal(stream);
            if (stream) {
                std::fclose(stream);
            }
        },
        obstacle);
    if (!obstacle.empty()) {
        GTEST_SKIP() << obstacle;
    }
    EXPECT_TRUE(console);
}

// Wine delivers no console event to a process from a test, so the handler's routine is called
// here directly, as the system would call it on its own thread, while the temporary file is open
// and being written. The deletion must succeed while the file is open, which it does only when
// the file was opened with FILE_SHARE_DELETE, and the file must be gone once it is closed.
TEST_F(windows_test, a_console_event_deletes_the_temporary_file) {
    const struct {
        unsigned long event;
        const char* what;
    } events[] = {
        {CTRL_C_EVENT, "Ctrl-C"},
        {CTRL_BREAK_EVENT, "Ctrl-Break"},
        {CTRL_CLOSE_EVENT, "the console window closed"},
        {CTRL_LOGOFF_EVENT, "a logoff"},
        {CTRL_SHUTDOWN_EVENT, "a shutdown"},
    };
    for (const auto& e : events) {
        SCOPED_TRACE(e.what);
        const temp_file temp = create_temp_beside("отчёт.prt");
        ASSERT_NE(temp.file, nullptr) << system_text(temp.error);
        ASSERT_GE(std::fputs("partial", temp.file), 0);
        EXPECT_FALSE(handle_console_event(e.event)); // the process then ends as it would have
        std::fclose(temp.file);
        release_temp_file();
        EXPECT_EQ(utf8_files(), names{}) << temp.name;
    }
    // Any other event leaves it.
    const temp_file temp = create_temp_beside("отчёт.prt");
    ASSERT_NE(temp.file, nullptr);
    EXPECT_FALSE(handle_console_event(1000));
    std::fclose(temp.file);
    release_temp_file();
    EXPECT_EQ(utf8_files(), names{temp.name});
}

} // namespace

#endif
