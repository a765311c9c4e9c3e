/*
 * Derives companion names from literal file names and compares pairs of names for equality. Only
 * strings pass through the calls, and no file is opened. The expected answers have no platform
 * conditions, so backslashes and letter case must give the same result on every system.
 */
#include "companion_name.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct name_case {
    const char* original;
    const char* extension;
    const char* expected;
};

TEST(make_companion_name, replaces_only_a_last_extension_outside_directories) {
    // The last dot after the last slash or backslash starts the extension, even as the first
    // character: ".profile" becomes ".pcs", and ".." keeps its first dot to give "..pcs". Without
    // such a dot, as in "dir.old/report", the extension is appended.
    const name_case cases[] = {
        {"report.zip", "pcs", "report.pcs"},
        {"report.zip", "prt", "report.prt"},
        {"report", "pcs", "report.pcs"},
        {"archive.tar.gz", "pcs", "archive.tar.pcs"},
        {"dir.old/report", "pcs", "dir.old/report.pcs"},
        {"dir.old\\report", "pcs", "dir.old\\report.pcs"},
        {"dir.old/report.bin", "pcs", "dir.old/report.pcs"},
        {"dir.old\\report.bin", "prt", "dir.old\\report.prt"},
        {"report.", "pcs", "report.pcs"},
        {".profile", "pcs", ".pcs"},
        {"dir/.cfg", "pcs", "dir/.pcs"},
        {"..", "pcs", "..pcs"},
        {"C:report", "pcs", "C:report.pcs"},
        {"C:\\data\\Report.BIN", "prt", "C:\\data\\Report.prt"},
        {"DATA.PCS", "pcs", "DATA.pcs"},
        {"", "pcs", ".pcs"},
        {"caf\xc3\xa9.T\xc3\x8fT", "prt", "caf\xc3\xa9.prt"},
    };
    for (const name_case& c : cases) {
        EXPECT_EQ(make_companion_name(c.original, c.extension), c.expected) << c.original;
    }
}

TEST(make_companion_name, handles_names_longer_than_any_fixed_buffer) {
    // Covers both paths at this length: replacing an extension and appending one.
    const std::string stem(5000, 'a');
    EXPECT_EQ(make_companion_name(stem + ".bin", "prt"), stem + ".prt");
    EXPECT_EQ(make_companion_name(stem, "pcs"), stem + ".pcs");
}

TEST(same_file_name, folds_only_ascii_capitals) {
    struct same_case {
        const char* a;
        const char* b;
        bool same;
    };
    const same_case cases[] = {
        {"DATA.pcs", "DATA.PCS", true},
        {"data.prt", "data.Prt", true},
        {"data.pcs", "data.prt", false},
        {"AZ@[`{", "az@[`{", true},
        {"@", "`", false},       // 0x40 and 0x60 differ by the case bit but are no letters
        {"[", "{", false},       // likewise 0x5B and 0x7B
        {"\xc9", "\xe9", false}, // Latin-1 capital and small E acute: bytes above 0x7F must match
        {"data", "data.", false},
        {"", "", true},
    };
    for (const same_case& c : cases) {
        EXPECT_EQ(same_file_name(c.a, c.b), c.same) << c.a << " / " << c.b;
        // Swapped, "AZ@[`{" and "az@[`{" would expose a comparison that folds only its first
        // argument.
        EXPECT_EQ(same_file_name(c.b, c.a), c.same) << c.b << " / " << c.a;
    }
}

} // namespace
