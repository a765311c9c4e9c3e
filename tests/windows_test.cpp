// End-to-end runs of the tool under the conventions of Windows: backslashes and drive letters in
// names, names whose case doesn't matter, text-mode standard streams that end each line with
// CR LF, a parts file replacing an earlier one, and file data that text mode would change.
#ifdef _WIN32

#include "harness.h"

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

// Text mode would turn CR LF into LF, LF into CR LF, and stop reading at Ctrl-Z.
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

} // namespace

#endif
