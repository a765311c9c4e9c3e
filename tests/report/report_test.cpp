// The programs' shared printing: how a name is shown on a terminal.
#include "report.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Control bytes become visible escapes; everything else, a backslash and bytes of any encoding
// included, stays as typed. NUL can't come from a command line, but a name from elsewhere could
// hold one.
TEST(shown_name, writes_control_bytes_visibly_and_leaves_every_other_byte) {
    const struct {
        const char* what;
        std::string name;
        std::string shown;
    } cases[] = {
        {"ESC starts a colour change", "red\x1B[31m.bin", "red\\x1B[31m.bin"},
        {"a line feed would split the message", "two\nlines", "two\\x0Alines"},
        {"a carriage return would overwrite the line", "a\rb", "a\\x0Db"},
        {"TAB", "a\tb", "a\\x09b"},
        {"NUL", std::string("a\0b", 3), "a\\x00b"},
        {"0x01 and 0x1F, the ends of C0", "\x01\x1F", "\\x01\\x1F"},
        {"DEL", "a\x7F", "a\\x7F"},
        {"C1 CSI (U+009B) in UTF-8",
         "a\xC2\x9B"
         "31m",
         "a\\u009B31m"},
        {"U+0080 and U+009F, the ends of C1", "\xC2\x80\xC2\x9F", "\\u0080\\u009F"},
        {"U+00A0 and U+00BF follow C1 and stay", "\xC2\xA0\xC2\xBF", "\xC2\xA0\xC2\xBF"},
        {"C2 at the end, with nothing behind it", "a\xC2", "a\xC2"},
        {"a UTF-8 name with no control byte", "отчёт-報告書-😀.bin", "отчёт-報告書-😀.bin"},
        {"a backslash", "dir\\report.zip", "dir\\report.zip"},
        {"a backslash before x", "\\x1B", "\\x1B"},
        {"bytes 0x80-0xFF that are not C1", "\x80\x9B\xA0\xC3\x9B\xFF", "\x80\x9B\xA0\xC3\x9B\xFF"},
        {"printable ASCII", " ~!report.zip", " ~!report.zip"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shown_name(c.name), c.shown) << c.what;
    }
}

} // namespace
