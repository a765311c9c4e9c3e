// The Windows services behind platform.h: the UTF-8 and UTF-16 names, the long path, the error
// numbers, the check of a name for a create, terminal detection and the console handler. A Windows
// build's only: the build adds it there.
#include "harness_windows.h"
#include "platform.h"
#include "platform_windows.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>

namespace {

namespace fs = std::filesystem;

class platform_windows_test : public temp_folder_test {};

// What the tool keeps as UTF-8 and the system as UTF-16, both ways, with the bytes that no
// valid UTF-8 holds read as U+FFFD.
TEST_F(platform_windows_test, names_convert_between_utf8_and_utf16_without_loss) {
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
        // U+DC00, the first low surrogate, is no high one: it pairs with nothing after it.
        {"\xED\xB0\x80\xED\xB0\x80", std::wstring{wchar_t(0xDC00), wchar_t(0xDC00)}},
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
TEST_F(platform_windows_test, the_long_path_is_the_full_path_in_its_long_form) {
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
TEST_F(platform_windows_test, failed_calls_give_the_c_runtimes_error_numbers) {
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

// The codes that the table maps by range, not one by one, at both edges of each range and just
// outside them, where the runtime's table gives EINVAL or a number of its own.
TEST_F(platform_windows_test, the_error_ranges_hold_from_their_first_code_to_their_last) {
    const struct {
        unsigned long code;
        int expected;
    } cases[] = {
        {ERROR_NO_MORE_FILES, ENOENT}, // 18, just below
        {ERROR_WRITE_PROTECT, EACCES}, // 19, the first
        {ERROR_SHARING_VIOLATION, EACCES},
        {ERROR_SHARING_BUFFER_EXCEEDED, EACCES}, // 36, the last
        {37, EINVAL},
        {ERROR_SEM_NOT_FOUND, EINVAL},             // 187
        {ERROR_INVALID_STARTING_CODESEG, ENOEXEC}, // 188, the first
        {ERROR_INFLOOP_IN_RELOC_CHAIN, ENOEXEC},   // 202, the last
        {ERROR_ENVVAR_NOT_FOUND, EINVAL},          // 203
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_from_windows(c.code), c.expected) << "system error " << c.code;
    }
}

// The parts file's name is refused where fopen "wb" would refuse it, with the runtime's number:
// EACCES for a folder (not EISDIR, as on POSIX), for a read-only file and for one that another
// process holds open without sharing its writes; a name in any script and a path past the old
// limit are judged like any other. Nothing is created or changed.
TEST_F(platform_windows_test, check_creatable_refuses_where_fopen_for_writing_would) {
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
TEST_F(platform_windows_test, only_a_console_is_a_terminal) {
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

// The temporary file is marked for deletion by the system when its handle closes, which the
// system does for every handle of a process that ends, however it ends: closed unkept, it is
// gone. Kept, it stays, under its name and with its bytes, for the rename.
TEST_F(platform_windows_test, a_temporary_file_goes_with_its_handle_until_it_is_kept) {
    for (const bool kept : {false, true}) {
        SCOPED_TRACE(kept ? "kept" : "not kept");
        temp_file temp = create_temp_beside("отчёт.prt");
        ASSERT_NE(temp.file, nullptr) << system_text(temp.error);
        EXPECT_TRUE(temp.deleted_at_close) << "the file system refused the mark";
        ASSERT_GE(std::fputs("parts", temp.file), 0);
        ASSERT_EQ(std::fflush(temp.file), 0);
        if (kept) {
            EXPECT_EQ(keep_temp_file(temp.file, "отчёт.prt", temp.name), 0);
        }
        EXPECT_EQ(utf8_files(), names{temp.name}); // the name stands while the handle is open
        std::fclose(temp.file);
        release_temp_file();
        EXPECT_EQ(utf8_files(), kept ? names{temp.name} : names{});
        if (kept) {
            EXPECT_EQ(read_file(fs::path(wide_from_utf8(temp.name))), "parts");
            fs::remove(fs::path(wide_from_utf8(temp.name)));
        }
    }
}

// Wine delivers no console event to a process from a test, so the handler's routine is called
// here directly, as the system would call it on its own thread, while the temporary file is open
// and being written. It matters once the file is kept, between the end of the system's deletion
// and the rename, so it is kept first. The deletion must succeed while the file is open, which
// it does only when the file was opened with FILE_SHARE_DELETE, and the file must be gone once it
// is closed.
TEST_F(platform_windows_test, a_console_event_deletes_the_temporary_file) {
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
        temp_file temp = create_temp_beside("отчёт.prt");
        ASSERT_NE(temp.file, nullptr) << system_text(temp.error);
        ASSERT_GE(std::fputs("partial", temp.file), 0);
        ASSERT_EQ(std::fflush(temp.file), 0);
        EXPECT_EQ(keep_temp_file(temp.file, "отчёт.prt", temp.name), 0);
        EXPECT_FALSE(handle_console_event(e.event)); // the process then ends as it would have
        std::fclose(temp.file);
        release_temp_file();
        EXPECT_EQ(utf8_files(), names{}) << temp.name;
    }
    // Any other event leaves it.
    temp_file temp = create_temp_beside("отчёт.prt");
    ASSERT_NE(temp.file, nullptr);
    EXPECT_EQ(keep_temp_file(temp.file, "отчёт.prt", temp.name), 0);
    EXPECT_FALSE(handle_console_event(1000));
    std::fclose(temp.file);
    release_temp_file();
    EXPECT_EQ(utf8_files(), names{temp.name});
}

// A console event that ends the process writes the interrupt text to standard output first, with
// CR LF line ends, and only once, however many events and signals follow.
TEST_F(platform_windows_test, a_console_event_writes_the_interrupt_text_once) {
    const HANDLE file = CreateFileW(L"out.txt", GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    const HANDLE standard_output = GetStdHandle(STD_OUTPUT_HANDLE);
    SetStdHandle(STD_OUTPUT_HANDLE, file);
    set_interrupt_text("\b\b\b\b\b     \b\b\b\b\b\n");
    EXPECT_FALSE(handle_console_event(CTRL_C_EVENT));
    EXPECT_FALSE(handle_console_event(CTRL_CLOSE_EVENT));
    SetStdHandle(STD_OUTPUT_HANDLE, standard_output);
    CloseHandle(file);
    EXPECT_EQ(read_file("out.txt"), "\b\b\b\b\b     \b\b\b\b\b\r\n");
}

} // namespace
