// Runs of talmerex-repair through link_proxy (link_proxy.cpp), a remote shell that stands between
// the client and the server and acts at exact moments of the protocol: a file changed between
// two requests, a login that prints text, a byte flipped on the link, an answer of the proxy's own,
// a link that stalls or tells progress without end. The real remote shell behind it is a small
// script that drops the host word and runs the remote command here, so that no sshd is needed.
// POSIX and a native build only, as the runs over ssh.
#include "fault_kit.h"
#include "harness_posix.h"
#include "remote_operand.h"
#include "repair_kit.h"

#include <filesystem>

namespace {

namespace fs = std::filesystem;

// The bytes as hex digits, as the proxy takes a payload.
std::string hex_of(const bytes& data) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (const char c : data) {
        const auto byte = static_cast<unsigned char>(c);
        hex += digits[byte >> 4];
        hex += digits[byte & 0x0F];
    }
    return hex;
}

class repair_proxy_test : public temp_folder_test {
  protected:
    void SetUp() override {
        temp_folder_test::SetUp();
        local_rsh = fs::path(folder).parent_path() / (folder.filename().string() + "-rsh");
        // The remote command is the last word; the host word before it is dropped.
        write_file(local_rsh, "#!/bin/sh\nshift\nexec /bin/sh -c \"$1\"\n");
        fs::permissions(local_rsh, fs::perms::owner_all);
    }

    void TearDown() override {
        fs::remove(local_rsh);
        temp_folder_test::TearDown();
    }

    // The -e command: the proxy with `actions` in front of the local remote shell.
    std::string proxy(const std::vector<std::string>& actions) const {
        std::string command = quote_for_remote_shell(TALMEREX_LINK_PROXY_EXE);
        for (const std::string& action : actions) {
            command += ' ';
            command += quote_for_remote_shell(action);
        }
        command += " -- ";
        command += quote_for_remote_shell(local_rsh.string());
        return command;
    }

    // The -e command of a remote shell that runs the proxy as a child of its own and waits: when
    // the remote shell is ended, the proxy still holds the link's pipes.
    std::string proxy_below_a_shell(const std::vector<std::string>& actions) const {
        return "/bin/sh -c " +
               quote_for_remote_shell("exec 3<&0; \"$0\" \"$@\" <&3 3<&- & exec 3<&-; wait") + " " +
               proxy(actions);
    }

    // The name of a file of this folder on the far side.
    std::string far(const std::string& name) const {
        return "far:" + (folder / name).string();
    }

    // The arguments of a run with the original (pull) or the copy (push) behind the proxy.
    std::vector<std::string> arguments(const std::vector<std::string>& actions, bool pull,
                                       const std::vector<std::string>& options = {}) const {
        std::vector<std::string> args{"-e", proxy(actions),
                                      "--remote-program=" + program_path(program::repair)};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(pull ? far("original.bin") : "original.bin");
        args.push_back(pull ? "copy.bin" : far("copy.bin"));
        return args;
    }

    tool_result run(const std::vector<std::string>& actions, bool pull,
                    const std::vector<std::string>& options = {}) const {
        return run_args(arguments(actions, pull, options));
    }

    // A run that outlasts a minute is killed and fails the test: whatever the proxy does, the
    // run must end by itself.
    tool_result run_args(const std::vector<std::string>& args) const {
        const ended_tool ended = wait_tool(start_program(program::repair, args), 60);
        EXPECT_FALSE(ended.timed_out) << "the run did not end by itself";
        return ended.result;
    }

    // A shell command that writes `text` into `name` at `offset`, changing nothing else.
    std::string overwrite(const std::string& name, std::size_t offset,
                          const std::string& text) const {
        return "printf '" + text + "' | dd of=" + quote_for_remote_shell((folder / name).string()) +
               " bs=1 seek=" + std::to_string(offset) + " conv=notrunc 2>/dev/null";
    }

    fs::path local_rsh;
};

// The frame types that the actions name, as link_proxy reads them.
const std::string hello = "1";
const std::string open = "2";
const std::string apply = "12";
const std::string hash = "13";

// The proxy alone changes nothing; nor does a --timeout on a link that moves, under which the
// sides tell their progress through round 1 and the hashes (some 20 MiB read on each side), and
// the strong stage.
TEST_F(repair_proxy_test, a_repair_through_the_proxy_alone_is_a_repair) {
    bytes original = random_bytes(10 << 20, 71);
    original[5100000] = 'a';
    original[5100001] = 'b';
    bytes copy = flipped_every(original, 10, 200000, 0x21);
    std::swap(copy[5100000], copy[5100001]);
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{}, std::vector<std::string>{"--timeout=60"}}) {
        for (const bool pull : {true, false}) {
            write_file("original.bin", original);
            write_file("copy.bin", copy);
            const tool_result r = run({}, pull, options);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(holds(r.out, "Strong stage")) << r.out;
            EXPECT_TRUE(read_file("copy.bin") == original);
        }
    }
}

// Two changes that cancel inside a block take the strong stage; the original changes after its
// blocks were sent, before the final hash: the copy holds the original as it was, and the run
// says that it still differs, with both hashes.
TEST_F(repair_proxy_test, an_original_changed_during_the_strong_stage_still_differs_at_the_end) {
    bytes original = random_bytes(100000, 72);
    original[50000] = 'a';
    original[50001] = 'b';
    bytes copy = original;
    std::swap(copy[50000], copy[50001]);
    write_file("original.bin", original);
    write_file("copy.bin", copy);
    bytes changed = original;
    changed[10] = 'Z';
    const tool_result r =
        run({"before=" + hash + ":2:" + overwrite("original.bin", 10, "Z")}, true);
    EXPECT_EQ(r.status, 252) << r.err;
    EXPECT_TRUE(holds(r.out, "Strong stage: 1 of 1 range of 1048576 bytes and 1 block")) << r.out;
    EXPECT_EQ(r.err, "copy.bin still differs from " + far("original.bin") + ": XXH3-128 " +
                         xxh3_128_hex(original) + ", the original's " + xxh3_128_hex(changed) +
                         "\n");
    EXPECT_TRUE(read_file("copy.bin") == original);
}

// Round 1's apply checks the copy against the checksums that it sent: a block that changed after
// its checksum pass, one that round 1 replaces, is refused, and nothing is written.
TEST_F(repair_proxy_test, a_copy_changed_after_its_checksums_were_sent_is_refused_unwritten) {
    const bytes original = random_bytes(100000, 73);
    bytes copy = original;
    copy[5000] = static_cast<char>(copy[5000] ^ 1);
    ASSERT_NE(original[5001], 'Q'); // so that the change makes the block another
    bytes changed = copy;
    changed[5001] = 'Q';
    write_file("original.bin", original);
    write_file("copy.bin", copy);
    const tool_result r =
        run({"before=" + apply + ":1:" + overwrite("copy.bin", 5001, "Q")}, false);
    EXPECT_EQ(r.status, 254) << r.err;
    EXPECT_EQ(r.err, "copy " + far("copy.bin") +
                         ": changed during the run: the block at offset 4096 has another checksum "
                         "than it had\n");
    EXPECT_TRUE(read_file("copy.bin") == changed);
    EXPECT_EQ(files(), (names{"copy.bin", "original.bin"}));
}

// Whatever a login prints before the server's first frame, even a single byte, and a first frame
// that claims more than a HELLO can hold, is refused at once: no bytes are waited for that may
// never come.
TEST_F(repair_proxy_test, text_before_the_first_frame_is_refused_at_once) {
    const std::string not_a_server =
        "far answered with something other than talmerex-repair's first frame: does the remote "
        "shell's login print text, or is the remote program another?\n";
    const struct {
        const char* what;
        bytes noise;
    } cases[] = {
        {"one letter (printf x)", "x"},
        {"one zero byte (printf '\\0')", bytes(1, '\0')},
        {"an empty line (echo)", "\n"},
        {"a greeting", "Welcome to far!\nLast login: today\n"},
        {"a HELLO that claims 100000 bytes", le32(100000) + bytes(1, '\1')},
    };
    for (const bool pull : {true, false}) {
        for (const auto& c : cases) {
            write_file("original.bin", "0123456789");
            write_file("copy.bin", "0123X56789");
            const tool_result r = run({"noise=" + hex_of(c.noise)}, pull);
            EXPECT_EQ(r.status, 251) << c.what << "\n" << r.err;
            EXPECT_EQ(r.err, not_a_server) << c.what;
            EXPECT_EQ(read_file("copy.bin"), "0123X56789") << c.what;
        }
    }
}

// A frame longer than its type allows is refused at its header: here OPEN's answer, whose length
// byte the link flipped (8 bytes become 247), right after the server's HELLO of 14 bytes.
TEST_F(repair_proxy_test, a_frame_longer_than_its_type_allows_is_refused_at_once) {
    for (const bool pull : {true, false}) {
        write_file("original.bin", "0123456789");
        write_file("copy.bin", "0123X56789");
        const tool_result r = run({"flip=14"}, pull);
        EXPECT_EQ(r.status, 251) << r.err;
        EXPECT_EQ(r.err, "far broke the protocol: it sent what was not asked for\n");
        EXPECT_EQ(read_file("copy.bin"), "0123X56789");
    }
}

// Text from the other side can't drive the user's terminal: an ERROR frame's text that holds a
// window title, a screen clear and a colour is printed with its control bytes written visibly, on
// a terminal and in a file alike, for the system's text and for a user's name that the remote
// system does not know.
TEST_F(repair_proxy_test, the_other_side_s_error_text_is_printed_escaped) {
    const bytes text = "\x1B]0;owned\x07\x1B[2J\x1B[31mred";
    const std::string visible = "\\x1B]0;owned\\x07\\x1B[2J\\x1B[31mred";
    const struct {
        std::uint32_t kind;
        std::uint32_t error;
        int status;
        std::string before; // the client's words before the text
    } cases[] = {{1, 5, 5, ""}, {11, 2, 2, "the remote system knows no user "}};
    for (const auto& c : cases) {
        const std::string error =
            "reply=" + open + ":1:4:" + hex_of(le32(c.kind) + le32(c.error) + text);
        const std::string expected =
            "original " + far("original.bin") + ": " + c.before + visible + "\n";
        write_file("original.bin", "0123456789");
        write_file("copy.bin", "0123X56789");
        const tool_result in_file = run({error}, true);
        EXPECT_EQ(in_file.status, c.status) << in_file.err;
        EXPECT_EQ(in_file.err_bytes, expected);
        const terminal_run on_terminal = run_with_terminal(
            program::repair, arguments({error}, true), on_terminal::standard_error);
        EXPECT_EQ(on_terminal.ended.result.status, c.status);
        EXPECT_EQ(on_terminal.screen, expected);
        EXPECT_EQ(read_file("copy.bin"), "0123X56789");
    }
}

// --timeout ends a run when nothing moves on the link for that long: a link that stalls at the
// first exchange, while an answer is due (after round 1's apply), and while the client writes a
// stream that the other side no longer reads (the parts stream of a copy that round 1 fills, some
// 1 MiB, beyond what the pipes hold).
TEST_F(repair_proxy_test, a_link_that_moves_nothing_for_the_timeout_ends_the_run) {
    const bytes original = random_bytes(1 << 20, 74);
    const struct {
        const char* what;
        std::string stall;
        bool pull;
        bool applied; // the stall comes after round 1's apply
    } cases[] = {
        {"the first exchange", "stall=" + hello + ":1", true, false},
        {"the original's hash", "stall=" + hash + ":1", true, true},
        {"the parts stream to the copy", "stall=" + apply + ":1", false, false},
    };
    for (const auto& c : cases) {
        write_file("original.bin", original);
        write_file("copy.bin", "");
        const tool_result r = run({c.stall}, c.pull, {"--timeout=1"});
        EXPECT_EQ(r.status, 251) << c.what << "\n" << r.err;
        EXPECT_TRUE(holds(r.err, "the link to far moved nothing for 1 second\n")) << c.what << "\n"
                                                                                  << r.err;
        EXPECT_TRUE(read_file("copy.bin") == (c.applied ? original : bytes())) << c.what;
    }
}

// A remote shell that is ended by the time-out may leave a process of its own that holds the
// link's pipes: the wait on them is ended all the same.
TEST_F(repair_proxy_test, a_timeout_ends_the_run_when_the_remote_shell_s_child_holds_the_link) {
    write_file("original.bin", "0123456789");
    write_file("copy.bin", "0123X56789");
    std::vector<std::string> args = arguments({}, true, {"--timeout=1"});
    args[1] = proxy_below_a_shell({"stall=" + hello + ":1"});
    const tool_result r = run_args(args);
    EXPECT_EQ(r.status, 251) << r.err;
    EXPECT_EQ(r.err, "the link to far moved nothing for 1 second\n");
    EXPECT_EQ(read_file("copy.bin"), "0123X56789");
}

// Progress frames must move forward and stay within the reads of the file that were asked for:
// frames without end, told again and again or each a byte further, are a breach, with or without
// a --timeout (under which the client asks for them; without it, it asks for none).
TEST_F(repair_proxy_test, progress_frames_without_end_are_a_breach) {
    const std::string scan = "11";
    const struct {
        const char* what;
        std::string progress;
        std::vector<std::string> options;
    } cases[] = {
        {"the same progress again and again", "progress=" + scan + ":1:0", {"--timeout=60"}},
        {"a byte more each time", "progress=" + scan + ":1:1", {"--timeout=60"}},
        {"progress that was not asked for", "progress=" + scan + ":1:1", {}},
    };
    for (const auto& c : cases) {
        write_file("original.bin", "0123456789");
        write_file("copy.bin", "0123X56789");
        const tool_result r = run({c.progress}, true, c.options);
        EXPECT_EQ(r.status, 251) << c.what << "\n" << r.err;
        EXPECT_EQ(r.err, "far broke the protocol: it sent what was not asked for\n") << c.what;
        EXPECT_EQ(read_file("copy.bin"), "0123X56789") << c.what;
    }
}

// After a fault the client closes the link and ends the remote shell, a short while later, rather
// than waiting for it: one that stays alive after its input ended, even one that ignores
// SIGTERM, does not keep the run waiting.
TEST_F(repair_proxy_test, a_remote_shell_that_stays_alive_after_a_fault_is_ended) {
    // A DATA frame where OPEN's answer is due.
    const std::string breach = "reply=" + open + ":1:5:" + hex_of("x");
    const std::vector<std::string> stays_alive[] = {{breach, "linger"},
                                                    {breach, "linger", "ignore-term"}};
    for (const bool pull : {true, false}) {
        for (const auto& actions : stays_alive) {
            write_file("original.bin", "0123456789");
            write_file("copy.bin", "0123X56789");
            const tool_result r = run(actions, pull);
            EXPECT_EQ(r.status, 251) << r.err;
            EXPECT_EQ(r.err, "far broke the protocol: it sent what was not asked for\n");
            EXPECT_EQ(read_file("copy.bin"), "0123X56789");
        }
    }
}

} // namespace
