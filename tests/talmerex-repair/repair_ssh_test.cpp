// talmerex-repair over a real OpenSSH server on 127.0.0.1 (sshd_fixture.h): the table of damage
// pulled and pushed at every block size, remote names that a shell would act on, the failures of
// reaching the other side, of its files and of the link, each with the copy unchanged, a link cut
// during the parts stream that the next run completes, and the bytes that round 1 moves.
#include "repair_kit.h"
#include "sshd_fixture.h"

#include <cstdio>
#include <filesystem>
#include <functional>

#include <pwd.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

class repair_ssh_test : public sshd_test {
  protected:
    // A remote shell of the test's own, `script` around the server's ssh ("$SSH" in it), as -e
    // takes it.
    std::string wrapper(const std::string& name, const std::string& script) const {
        const fs::path path =
            fs::path(folder).parent_path() / (folder.filename().string() + "-" + name);
        write_file(path, "#!/bin/sh\nSSH='" + sshd().rsh + "'\n" + script + "\n");
        fs::permissions(path, fs::perms::owner_all);
        wrappers.push_back(path);
        return path.string();
    }

    void TearDown() override {
        for (const fs::path& path : wrappers) {
            fs::remove(path);
        }
        sshd_test::TearDown();
    }

    mutable std::vector<fs::path> wrappers;
};

enum class direction { pull, push };

// Runs the table of damage at every block size with the original (pull) or the copy (push) on
// the far side.
void repair_the_table(const std::filesystem::path& folder, const std::string& rsh,
                      const std::string& original, const std::string& copy,
                      const std::function<names()>& files, const std::string& log) {
    for (const damage_case& d : damage_table()) {
        for (const std::uint32_t block_size : table_block_sizes) {
            const std::string where = original + " to " + copy + ", " + d.what + ", block size " +
                                      std::to_string(block_size);
            write_file(folder / "original.bin", d.original);
            write_file(folder / "copy.bin", d.copy);
            const tool_result r = run_program(
                program::repair, {"-e", rsh, "-B", std::to_string(block_size), original, copy});
            EXPECT_EQ(r.status, 0) << where << "\n" << r.err << log;
            EXPECT_EQ(r.err, "") << where;
            EXPECT_TRUE(read_file(folder / "copy.bin") == d.original) << where;
            EXPECT_TRUE(read_file(folder / "original.bin") == d.original) << where;
            EXPECT_TRUE(holds(r.out, identical_line(copy, original, d.original))) << where << "\n"
                                                                                  << r.out;
            EXPECT_EQ(holds(r.out, "Strong stage"), d.strong_stage) << where << "\n" << r.out;
            EXPECT_EQ(files(), (names{"copy.bin", "original.bin"})) << where;
        }
    }
}

TEST_F(repair_ssh_test, every_kind_of_damage_is_pulled_at_every_block_size) {
    repair_the_table(
        folder, sshd().rsh, remote(folder / "original.bin"), "copy.bin", [this] { return files(); },
        sshd_log());
}

TEST_F(repair_ssh_test, every_kind_of_damage_is_pushed_at_every_block_size) {
    repair_the_table(
        folder, sshd().rsh, "original.bin", remote(folder / "copy.bin"), [this] { return files(); },
        sshd_log());
}

// Over ssh, pulled or pushed, a dry run prints the Round 1 and Strong stage lines that the real
// run then prints, the bytes on the link included: in a push the far side is the copy's, which
// receives the parts streams in a dry run too, to check them and see its copy through them.
TEST_F(repair_ssh_test, a_dry_run_prints_the_stages_that_the_real_run_prints) {
    for (const direction which : {direction::pull, direction::push}) {
        const std::string original =
            which == direction::pull ? remote(folder / "original.bin") : "original.bin";
        const std::string copy =
            which == direction::push ? remote(folder / "copy.bin") : "copy.bin";
        for (const damage_case& d : damage_table()) {
            const std::string where = original + " to " + copy + ", " + d.what;
            write_file("original.bin", d.original);
            write_file("copy.bin", d.copy);
            const tool_result dry =
                run_program(program::repair, {"-e", sshd().rsh, "-n", original, copy});
            EXPECT_EQ(dry.status, 0) << where << "\n" << dry.err << sshd_log();
            EXPECT_TRUE(read_file("copy.bin") == d.copy) << where;
            EXPECT_TRUE(holds(dry.out, dry_run_end_line(copy, original, d.copy, d.original)))
                << where << "\n"
                << dry.out;
            const tool_result real =
                run_program(program::repair, {"-e", sshd().rsh, original, copy});
            EXPECT_EQ(real.status, 0) << where << "\n" << real.err << sshd_log();
            EXPECT_EQ(stage_lines(dry.out), stage_lines(real.out)) << where;
            EXPECT_TRUE(read_file("copy.bin") == d.original) << where;
        }
    }
}

// Names that a shell would split, expand or run, on the far side: each is repaired as typed, and
// nothing in them runs, since no name ever stands on the remote command line.
TEST_F(repair_ssh_test, remote_names_that_a_shell_would_act_on_are_files_and_run_nothing) {
    const std::string names_table[] = {
        "with space.bin",    "it's.bin",          "say \"hi\".bin",    "$(touch ran-1).bin",
        "`touch ran-2`.bin", "a;touch ran-3.bin", "-leading dash.bin", "отчёт café.bin",
        "$HOME.bin",         "star*.bin",         "new\nline.bin",
    };
    const bytes original = random_bytes(50000, 31);
    bytes damaged = original;
    damaged[100] = static_cast<char>(damaged[100] ^ 1);
    for (const direction which : {direction::pull, direction::push}) {
        for (const std::string& name : names_table) {
            const std::string where =
                std::string(which == direction::pull ? "pull " : "push ") + name;
            const std::string local = which == direction::pull ? "copy.bin" : "original.bin";
            write_file(name, which == direction::pull ? original : damaged);
            write_file(local, which == direction::pull ? damaged : original);
            const std::vector<std::string> args =
                which == direction::pull
                    ? std::vector<std::string>{"-e", sshd().rsh, remote(folder / name), local}
                    : std::vector<std::string>{"-e", sshd().rsh, local, remote(folder / name)};
            const tool_result r = run_program(program::repair, args);
            EXPECT_EQ(r.status, 0) << where << "\n" << r.err << sshd_log();
            EXPECT_TRUE(read_file(name) == original) << where;
            EXPECT_TRUE(read_file(local) == original) << where;
            fs::remove(name);
            fs::remove(local);
        }
    }
    // Nothing ran: no file was made here, or in the sessions' home.
    EXPECT_EQ(files(), names{});
    for (const auto& entry : fs::recursive_directory_iterator(sshd().folder)) {
        EXPECT_EQ(entry.path().filename().string().rfind("ran-", 0), std::string::npos)
            << entry.path();
    }
}

// What can't be reached fails the run before anything is read or written: ssh's own message
// reaches the user, followed by the run's.
TEST_F(repair_ssh_test, a_side_that_cannot_be_reached_fails_the_run_and_changes_nothing) {
    const std::string host = sshd().host;
    const std::string other_version =
        wrapper("other-version",
                "printf '\\010\\000\\000\\000\\001\\001\\000\\000\\0000.90'; cat >/dev/null");
    const std::string noisy = wrapper("noisy", "echo 'Welcome!'\nexec $SSH \"$@\"");
    const std::string terminated = wrapper("terminated", "kill -TERM $$");
    const std::string killed = wrapper("killed", "kill -KILL $$");
    const struct {
        const char* what;
        std::vector<std::string> options;
        std::string err_ends;
        int status;
    } cases[] = {
        {"a login that prints text",
         {"-e", noisy},
         host + " answered with something other than talmerex-repair's first frame: does the "
                "remote shell's login print text, or is the remote program another?\n",
         251},
        {"no server at the port",
         {"-e", sshd().rsh + " -o ProxyCommand=none -p 1"},
         "could not reach " + host + ": the remote shell ended with status 255\n",
         251},
        {"a login the server refuses",
         {"-e", sshd().rsh + " -o User=nosuchuser"},
         "could not reach " + host + ": the remote shell ended with status 255\n",
         251},
        {"a remote shell ended by SIGTERM",
         {"-e", terminated},
         "could not reach " + host + ": the remote shell was ended by signal 15\n",
         251},
        {"a remote shell ended by SIGKILL",
         {"-e", killed},
         "could not reach " + host + ": the remote shell was ended by signal 9\n",
         251},
        {"no remote shell",
         {"-e", "/nonexistent/ssh"},
         "could not reach " + host + ": /nonexistent/ssh: " + system_text(ENOENT) + "\n",
         251},
        {"no remote program",
         {"-e", sshd().rsh, "--remote-program=/nonexistent/talmerex-repair"},
         "could not reach " + host +
             ": the remote shell ended with status 127: is /nonexistent/talmerex-repair on the "
             "remote PATH? --remote-program=PATH names another\n",
         251},
        {"no remote program on the remote PATH",
         {"-e", sshd().rsh, "--remote-program=no-such-talmerex-repair"},
         "could not reach " + host +
             ": the remote shell ended with status 127: is no-such-talmerex-repair on the "
             "remote PATH? --remote-program=PATH names another\n",
         251},
        {"a remote program of another version",
         {"-e", sshd().rsh, "--remote-program=" + other_version},
         host + " runs talmerex-repair 0.90, not this one's version: both sides need the "
                "same\n",
         251},
    };
    for (const direction which : {direction::pull, direction::push}) {
        for (const auto& c : cases) {
            const std::string where =
                std::string(which == direction::pull ? "pull, " : "push, ") + c.what;
            write_file("original.bin", "0123456789");
            write_file("copy.bin", "0123X56789");
            std::vector<std::string> args = c.options;
            args.push_back(which == direction::pull
                               ? host + ":" + (folder / "original.bin").string()
                               : "original.bin");
            args.push_back(which == direction::push ? host + ":" + (folder / "copy.bin").string()
                                                    : "copy.bin");
            const tool_result r = run_program(program::repair, args);
            EXPECT_EQ(r.status, c.status) << where << "\n" << r.err;
            EXPECT_GE(r.err.size(), c.err_ends.size()) << where;
            EXPECT_EQ(r.err.substr(r.err.size() - std::min(r.err.size(), c.err_ends.size())),
                      c.err_ends)
                << where << "\n"
                << r.err;
            EXPECT_EQ(r.out, "") << where;
            EXPECT_EQ(read_file("copy.bin"), "0123X56789") << where;
            EXPECT_EQ(files(), (names{"copy.bin", "original.bin"})) << where;
        }
    }
}

// A file on the far side that can't be used is named with its side and the far system's text.
TEST_F(repair_ssh_test, a_remote_file_that_cannot_be_used_is_named_with_its_side) {
    fs::create_directory("folder");
    const std::string missing = remote(folder / "missing.bin");
    const std::string dir = remote(folder / "folder");
    const struct {
        std::string original;
        std::string copy;
        std::string err;
        int status;
    } cases[] = {
        {missing, "copy.bin", "original " + missing + ": " + system_text(ENOENT) + "\n", ENOENT},
        {"original.bin", missing, "copy " + missing + ": " + system_text(ENOENT) + "\n", ENOENT},
        {dir, "copy.bin", "original " + dir + ": not a regular file\n", 254},
        {"original.bin", dir, "copy " + dir + ": not a regular file\n", 254},
        {"original.bin", remote("/dev/null"),
         "copy " + remote("/dev/null") + ": not a regular file\n", 254},
    };
    for (const auto& c : cases) {
        write_file("original.bin", "0123456789");
        write_file("copy.bin", "0123X56789");
        const tool_result r = run_program(program::repair, {"-e", sshd().rsh, c.original, c.copy});
        EXPECT_EQ(r.status, c.status) << c.err << r.err;
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(read_file("copy.bin"), "0123X56789");
        EXPECT_EQ(files(), (names{"copy.bin", "folder", "original.bin"}));
    }
}

// "HOST:~/NAME" and "HOST:~USER/NAME" name files in a home folder of the far side, which its server
// expands: ~ from the session's HOME (a folder of the test server's), ~USER from the password
// database, reached here through USER's home and ".." back up to this test's folder. A user the
// far side doesn't know fails the run; a local "~/NAME" is the user's shell's to expand and is
// left as typed.
TEST_F(repair_ssh_test, a_remote_name_in_a_home_folder_is_expanded_by_the_far_side) {
    const passwd* me = getpwuid(geteuid());
    ASSERT_NE(me, nullptr);
    const fs::path my_home = me->pw_dir;
    std::string up;
    for (const fs::path& part : my_home.relative_path()) {
        if (!part.empty()) {
            up += "../";
        }
    }
    const fs::path session_home = sshd().folder / "home";
    const bytes original = random_bytes(30000, 81);
    bytes damaged = original;
    damaged[10] = static_cast<char>(damaged[10] ^ 1);
    // "~USER/../../FOLDER/remote.bin", built a piece at a time.
    std::string by_user = "~";
    by_user.append(me->pw_name).append("/").append(up).append(folder.relative_path().string());
    by_user.append("/remote.bin");
    const struct {
        std::string remote;  // the name after HOST:
        fs::path local_file; // where that file lies here
        bool needs_my_home;
    } cases[] = {
        {"~/talmerex-home-test.bin", session_home / "talmerex-home-test.bin", false},
        {by_user, folder / "remote.bin", true},
    };
    std::string unreached; // why a case could not run here
    for (const auto& c : cases) {
        if (c.needs_my_home && !fs::is_directory(my_home)) {
            unreached = "no home folder " + my_home.string() + " to reach ~" + me->pw_name;
            continue;
        }
        for (const direction which : {direction::pull, direction::push}) {
            const std::string where = c.remote + (which == direction::pull ? " pull" : " push");
            const std::string name = sshd().host + ":" + c.remote;
            write_file(c.local_file, which == direction::pull ? original : damaged);
            write_file("local.bin", which == direction::pull ? damaged : original);
            const tool_result r =
                run_program(program::repair,
                            which == direction::pull
                                ? std::vector<std::string>{"-e", sshd().rsh, name, "local.bin"}
                                : std::vector<std::string>{"-e", sshd().rsh, "local.bin", name});
            EXPECT_EQ(r.status, 0) << where << "\n" << r.err << sshd_log();
            EXPECT_TRUE(read_file("local.bin") == original) << where;
            EXPECT_TRUE(read_file(c.local_file) == original) << where;
            fs::remove(c.local_file);
            fs::remove("local.bin");
        }
    }
    write_file("local.bin", damaged);
    const std::string unknown = sshd().host + ":~talmerex-no-such-user/x.bin";
    const tool_result r = run_program(program::repair, {"-e", sshd().rsh, unknown, "local.bin"});
    EXPECT_EQ(r.status, ENOENT) << r.err;
    EXPECT_EQ(r.err,
              "original " + unknown + ": the remote system knows no user talmerex-no-such-user\n");
    // A local operand is never expanded: "~/x.bin" is the file x.bin in the folder "~" here.
    fs::create_directory("~");
    write_file("~/x.bin", original);
    const tool_result local =
        run_program(program::repair, {"-e", sshd().rsh, "~/x.bin", "local.bin"});
    EXPECT_EQ(local.status, 0) << local.err;
    EXPECT_TRUE(read_file("local.bin") == original);
    if (!unreached.empty()) {
        GTEST_SKIP() << unreached;
    }
}

// A host that is reached, but holds no file of the path, while a local file bears the whole
// operand's name: the failure says how to write the local file.
TEST_F(repair_ssh_test, a_missing_remote_file_that_is_a_local_name_gets_a_hint) {
    const std::string name = "ab:talmerex-test-no-such-file";
    write_file("original.bin", "0123456789");
    write_file(name, "0123X56789");
    const tool_result r = run_program(program::repair, {"-e", sshd().rsh, "original.bin", name});
    EXPECT_EQ(r.status, ENOENT) << r.err;
    EXPECT_EQ(r.err, "copy " + name + ": " + system_text(ENOENT) + "\n" + name +
                         " names a file on the host ab; the local file of that name is written ./" +
                         name + "\n");
    EXPECT_EQ(read_file(name), "0123X56789");
}

// A link cut anywhere, while a stream crosses it from the far side (in) or to it (out), leaves the
// copy as it was, since the parts stream is applied only once it is whole, or, cut after the
// apply, repaired; either way the next run completes the repair. The copy is the original's
// first MiB: its checksum stream is 1028 bytes, the parts stream some 2 MiB.
TEST_F(repair_ssh_test, a_link_cut_anywhere_leaves_the_copy_for_the_next_run) {
    const bytes original = random_bytes(3 * 1024 * 1024, 41);
    const bytes damaged = original.substr(0, 1024 * 1024);
    // head ends the link after N bytes, as a link that drops does: the wrapper keeps no end of
    // the program's pipes open itself, so that head's end is the link's, and head passes on
    // every byte at once (stdbuf -o0).
    const auto cut_wrapper = [this](bool in, unsigned long bytes_through) {
        const std::string head = "stdbuf -o0 head -c " + std::to_string(bytes_through);
        const std::string pipeline =
            in ? "$SSH \"$@\" <&4 3>&- 4<&- | " + head + " >&3 3>&- 4<&- &\n"
               : head + " <&4 3>&- 4<&- | $SSH \"$@\" >&3 3>&- 4<&- &\n";
        return wrapper("cut-" + std::string(in ? "in-" : "out-") + std::to_string(bytes_through),
                       "exec 3>&1 4<&0 >/dev/null </dev/null\n" + pipeline +
                           "exec 3>&- 4<&-\nwait");
    };
    const struct {
        const char* what;
        direction which;
        bool in;
        unsigned long bytes_through;
        bool applied; // the cut comes after the apply: the copy is repaired already
    } cases[] = {
        {"pull, inside the parts stream", direction::pull, true, 2000000, false},
        {"pull, at the start of the parts stream", direction::pull, true, 40, false},
        {"pull, inside the checksum stream", direction::pull, false, 500, false},
        {"push, inside the parts stream", direction::push, false, 2000000, false},
        {"push, inside the checksum stream", direction::push, true, 500, false},
        // HELLO 14, OPEN's answer 13, the checksum stream 1046, the apply's answer 13, then the
        // hash's 29: cut inside the last.
        {"push, inside the hash after the apply", direction::push, true, 1100, true},
    };
    for (const auto& c : cases) {
        write_file("original.bin", original);
        write_file("copy.bin", damaged);
        const std::string original_name =
            c.which == direction::pull ? remote(folder / "original.bin") : "original.bin";
        const std::string copy_name =
            c.which == direction::push ? remote(folder / "copy.bin") : "copy.bin";
        const tool_result cut = run_program(
            program::repair, {"-e", cut_wrapper(c.in, c.bytes_through), original_name, copy_name});
        EXPECT_EQ(cut.status, 251) << c.what << "\n" << cut.err;
        EXPECT_TRUE(holds(cut.err, "the link to " + sshd().host + " was cut\n")) << c.what << "\n"
                                                                                 << cut.err;
        EXPECT_TRUE(read_file("copy.bin") == (c.applied ? original : damaged)) << c.what;
        EXPECT_EQ(files(), (names{"copy.bin", "original.bin"})) << c.what;

        const tool_result again =
            run_program(program::repair, {"-e", sshd().rsh, original_name, copy_name});
        EXPECT_EQ(again.status, 0) << c.what << "\n" << again.err;
        EXPECT_TRUE(read_file("copy.bin") == original) << c.what;
        EXPECT_EQ(files(), (names{"copy.bin", "original.bin"})) << c.what;
    }
}

// The bytes of a parts stream of the blocks whose sums differ (the model's count).
std::uint64_t parts_stream_bytes(const bytes& original, const bytes& copy,
                                 std::uint32_t block_size) {
    std::uint64_t total = 4;
    for (std::size_t at = 0; at < original.size(); at += block_size) {
        const bytes mine = original.substr(at, block_size);
        const bytes theirs = at < copy.size() ? copy.substr(at, block_size) : bytes();
        if (at >= copy.size() || model_checksum(mine) != model_checksum(theirs)) {
            total += 4 + mine.size();
        }
    }
    return total;
}

// What crosses the link in a repair that round 1 completes is the checksum stream, the parts
// stream, and a small fixed overhead of frames; the run reports the bytes it counted.
TEST_F(repair_ssh_test, round_one_moves_the_two_streams_and_a_small_fixed_overhead) {
    const bytes original = random_bytes(3 * 1024 * 1024, 51);
    bytes damaged = original;
    for (std::size_t at = 777; at < damaged.size(); at += 65536) {
        damaged[at] = static_cast<char>(damaged[at] ^ 0x40);
    }
    const std::string counted =
        wrapper("counted", "tee -a \"$0.out\" | $SSH \"$@\" | tee -a \"$0.in\"");
    for (const direction which : {direction::pull, direction::push}) {
        const std::string where = which == direction::pull ? "pull" : "push";
        write_file("original.bin", original);
        write_file("copy.bin", damaged);
        fs::remove(counted + ".out");
        fs::remove(counted + ".in");
        const std::vector<std::string> args =
            which == direction::pull
                ? std::vector<std::string>{"-e", counted, remote(folder / "original.bin"),
                                           "copy.bin"}
                : std::vector<std::string>{"-e", counted, "original.bin",
                                           remote(folder / "copy.bin")};
        const tool_result r = run_program(program::repair, args);
        ASSERT_EQ(r.status, 0) << where << "\n" << r.err;
        EXPECT_TRUE(read_file("copy.bin") == original) << where;
        const std::uint64_t out = fs::file_size(counted + ".out");
        const std::uint64_t in = fs::file_size(counted + ".in");
        const std::uint64_t checksums = 4 + 4 * ((damaged.size() + 4095) / 4096);
        const std::uint64_t parts = parts_stream_bytes(original, damaged, 4096);
        EXPECT_LE(out + in, checksums + parts + 512) << where << ": " << out << " + " << in;
        // Round 1's own count, as the run reports it: at least the two streams, within what
        // crossed.
        const std::string start = round_line_start(4096, 48);
        const std::size_t at = r.out.find(start);
        ASSERT_NE(at, std::string::npos) << where << "\n" << r.out;
        unsigned long long sent = 0;
        unsigned long long received = 0;
        ASSERT_EQ(std::sscanf(r.out.c_str() + at + start.size(),
                              "%llu bytes sent, %llu bytes received", &sent, &received),
                  2);
        EXPECT_GE(sent + received, checksums + parts) << where;
        EXPECT_LE(sent, out) << where;
        EXPECT_LE(received, in) << where;
        fs::remove(counted + ".out");
        fs::remove(counted + ".in");
    }
}

// An IPv6 address in brackets, with or without a user, reaches the host without its brackets:
// the remote shell is handed "::1" (the tests' configuration sends every host to the server).
TEST_F(repair_ssh_test, a_host_in_brackets_reaches_the_address_without_them) {
    const std::string logged =
        wrapper("logged", "printf '%s\\n' \"$@\" > \"$0.args\"\nexec $SSH \"$@\"");
    const std::string user = getpwuid(geteuid())->pw_name;
    const bytes original = random_bytes(20000, 61);
    bytes damaged = original;
    damaged[7] = static_cast<char>(damaged[7] ^ 1);
    const struct {
        std::string operand_host; // as typed before the path
        std::string shell_host;   // as the remote shell gets it
    } cases[] = {
        {"[::1]:", "::1"},
        {user + "@[::1]:", user + "@::1"},
    };
    for (const auto& c : cases) {
        for (const direction which : {direction::pull, direction::push}) {
            const std::string where =
                c.operand_host + (which == direction::pull ? " pull" : " push");
            write_file("original.bin", original);
            write_file("copy.bin", damaged);
            const std::string original_name =
                which == direction::pull ? c.operand_host + (folder / "original.bin").string()
                                         : "original.bin";
            const std::string copy_name = which == direction::push
                                              ? c.operand_host + (folder / "copy.bin").string()
                                              : "copy.bin";
            const tool_result r =
                run_program(program::repair, {"-e", logged, original_name, copy_name});
            EXPECT_EQ(r.status, 0) << where << "\n" << r.err << sshd_log();
            EXPECT_TRUE(read_file("copy.bin") == original) << where;
            EXPECT_TRUE(holds(r.out, identical_line(copy_name, original_name, original)))
                << where << "\n"
                << r.out;
            EXPECT_EQ(read_file(logged + ".args"), c.shell_host + "\n'talmerex-repair' --server\n")
                << where;
            fs::remove(logged + ".args");
        }
    }
}

} // namespace
