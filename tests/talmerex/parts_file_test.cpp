// Runs of the built tool that show what becomes of the parts file's name, judged as a plain
// create of it would be: links to the inputs and elsewhere, a folder under the name, earlier parts
// files this user may not write or delete, the permissions and owner a replaced one keeps, a name
// as long as the system allows; and a temporary parts file that can't be deleted, named in a
// warning. POSIX only (other users, modes and links): the build adds it there.
#include "fault_kit.h"

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <iterator>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

class parts_file_test : public fault_test {};

// A parts file's name that links to an input is replaced by a real parts file, or deleted
// when no block differs, and the input it pointed to is never written through the link.
TEST_F(parts_file_test, a_parts_file_name_that_links_to_an_input_never_changes_the_input) {
    const bytes original = random_bytes(1000, 25);
    bytes copy = original;
    copy[150] = static_cast<char>(copy[150] + 1);
    for (const bool symbolic : {true, false}) {
        for (const char* target : {"data.bin", "data.pcs"}) {
            for (const bool differs : {true, false}) {
                const std::string what = std::string(symbolic ? "symbolic" : "hard") + " link to " +
                                         target +
                                         (differs ? ", a block differs" : ", none differs");
                clear();
                const bytes checksums = make_checksum_file(differs ? copy : original, 100);
                write_file("data.bin", original);
                write_file("data.pcs", checksums);
                if (symbolic) {
                    fs::create_symlink(target, "data.prt");
                } else {
                    fs::create_hard_link(target, "data.prt");
                }
                const tool_result r = run_tool({"data.bin"});
                EXPECT_EQ(r.status, 0) << what;
                EXPECT_EQ(r.out, banner + progress(100) + (differs ? generated : no_mismatch))
                    << what;
                EXPECT_EQ(r.err, "") << what;
                folder_state expected{{"data.bin", digest(original)},
                                      {"data.pcs", digest(checksums)}};
                if (differs) {
                    expected["data.prt"] = digest(expected_parts_file(original, checksums));
                }
                EXPECT_EQ(state_of(folder), expected) << what;
                EXPECT_EQ(fs::hard_link_count(target), 1u) << what;
            }
        }
    }
}

// A folder that bears the parts file's name refuses the run before the scan, with the message and
// status of a create that fails there, whether or not a block would differ; nothing changes.
TEST_F(parts_file_test, a_directory_named_as_the_parts_file_refuses_the_run_at_once) {
    const bytes original = random_bytes(1000, 26);
    for (const bool differs : {true, false}) {
        const char* what = differs ? "a block differs" : "none differs";
        clear();
        write_file("data.bin", original);
        write_file("data.pcs", differs ? le32(100) : make_checksum_file(original, 100));
        fs::create_directory("data.prt");
        write_file("data.prt/kept", "kept");
        const folder_state before = state_of(folder);
        const tool_result r = run_tool({"data.bin"});
        EXPECT_EQ(r.status, EISDIR) << what;
        EXPECT_EQ(r.out, banner) << what;
        EXPECT_EQ(r.err, "data.prt: " + system_text(EISDIR) + "\n") << what;
        EXPECT_EQ(state_of(folder), before) << what;
        EXPECT_EQ(read_file("data.prt/kept"), "kept") << what;
    }
}

// ---- the parts file's name, judged as a plain create of it would be ----------------------

// Who runs the tool: nobody when this process is root (else its own user), root itself, or a
// process whose real ids are nobody's and whose effective ones stay root's.
enum class runner { unprivileged, root, unprivileged_real_ids };

struct ownership {
    uid_t uid = 0;
    gid_t gid = 0;
};

ownership owner_of(const char* name) {
    struct stat st {};
    EXPECT_EQ(lstat(name, &st), 0) << name << ": " << system_text(errno);
    return {st.st_uid, st.st_gid};
}

unsigned permission_bits(const char* name) {
    return static_cast<unsigned>(fs::symlink_status(name).permissions()) & 0777u;
}

// The ids of nobody, whom root's runs drop to; this process's own ids when it is not root.
ownership runner_ids() {
    const passwd* user = geteuid() == 0 ? getpwnam("nobody") : nullptr;
    return user ? ownership{user->pw_uid, user->pw_gid} : ownership{geteuid(), getegid()};
}

bool needs_root(runner who) {
    return who == runner::root || who == runner::unprivileged_real_ids;
}

child_setup setup_for(runner who) {
    child_setup setup;
    setup.unprivileged = who == runner::unprivileged;
    setup.unprivileged_real_ids = who == runner::unprivileged_real_ids;
    return setup;
}

// Write access is judged with the effective ids, as the create itself would be: a file that this
// user may not write refuses the run and stays as it was; root may write any, and so may a
// process that is root only by its effective ids. A file that is replaced keeps its mode.
TEST_F(parts_file_test, an_earlier_parts_file_this_user_may_not_write_refuses_the_run) {
    if (const std::string obstacle = unprivileged_obstacle(folder); !obstacle.empty()) {
        GTEST_SKIP() << obstacle;
    }
    const struct {
        const char* what;
        unsigned mode;
        bool owned_by_runner; // else by root
        runner who;
        int status;
    } cases[] = {
        {"read-only for its owner, run by its owner", 0444, true, runner::unprivileged, EACCES},
        {"writable by root alone, run by nobody", 0644, false, runner::unprivileged, EACCES},
        {"read-only, run by root", 0444, false, runner::root, 0},
        {"writable by root alone, run with root's effective ids", 0644, false,
         runner::unprivileged_real_ids, 0},
    };
    for (const auto& c : cases) {
        if (needs_root(c.who) && geteuid() != 0) {
            continue; // only root can run as root, or lend its effective ids
        }
        if (!c.owned_by_runner && geteuid() != 0) {
            continue; // a file of root's is there only when this process is root
        }
        clear();
        fs::permissions(folder, fs::perms::all);
        write_file("data.bin", ten_bytes);
        write_file("data.pcs", second_block_differs);
        write_file("data.prt", earlier_parts);
        if (c.owned_by_runner && geteuid() == 0) {
            const ownership nobody = runner_ids();
            ASSERT_EQ(chown("data.prt", nobody.uid, nobody.gid), 0) << system_text(errno);
        }
        ASSERT_EQ(chmod("data.prt", c.mode), 0) << system_text(errno);
        const ownership before = owner_of("data.prt");
        const ended_tool ended = wait_tool(start_tool({"data.bin"}, setup_for(c.who)));
        EXPECT_EQ(ended.result.status, c.status) << c.what;
        EXPECT_EQ(permission_bits("data.prt"), c.mode) << c.what;
        if (c.status != 0) {
            EXPECT_EQ(ended.result.out, banner) << c.what;
            EXPECT_EQ(ended.result.err, "data.prt: " + system_text(c.status) + "\n") << c.what;
            EXPECT_EQ(read_file("data.prt"), earlier_parts) << c.what;
        } else {
            EXPECT_EQ(ended.result.out, banner + progress(4) + generated) << c.what;
            EXPECT_EQ(ended.result.err, "") << c.what;
            EXPECT_EQ(read_file("data.prt"), second_block_parts) << c.what;
        }
        const ownership after = owner_of("data.prt");
        EXPECT_EQ(after.uid, before.uid) << c.what;
        EXPECT_EQ(after.gid, before.gid) << c.what;
        EXPECT_EQ(files(), (names{"data.bin", "data.pcs", "data.prt"})) << c.what;
    }
}

// When no block differs, an earlier parts file is deleted; one that can't be deleted (in a
// sticky folder, another user's file that this user may write but not remove) stays, and a
// warning names it, while the run still completes.
TEST_F(parts_file_test, an_earlier_parts_file_that_cannot_be_deleted_is_named) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "only root can leave a file of another user's in a sticky folder";
    }
    if (const std::string obstacle = unprivileged_obstacle(folder); !obstacle.empty()) {
        GTEST_SKIP() << obstacle;
    }
    fs::permissions(folder, fs::perms::all | fs::perms::sticky_bit);
    write_file("data.bin", ten_bytes);
    write_file("data.pcs", make_checksum_file(ten_bytes, 4));
    write_file("data.prt", earlier_parts);
    ASSERT_EQ(chmod("data.prt", 0666), 0) << system_text(errno);
    const ended_tool ended = wait_tool(start_tool({"data.bin"}, setup_for(runner::unprivileged)));
    fs::permissions(folder, fs::perms::all);
    EXPECT_EQ(ended.result.status, 0);
    EXPECT_EQ(ended.result.out, banner + progress(4) + no_mismatch);
    EXPECT_EQ(ended.result.err,
              "warning: data.prt could not be deleted: " + system_text(EPERM) + "\n");
    EXPECT_EQ(read_file("data.prt"), earlier_parts);
    EXPECT_EQ(files(), (names{"data.bin", "data.pcs", "data.prt"}));
}

// A parts file that replaces an earlier one keeps that file's permission bits, as a plain create
// that empties it would; a new one gets those of a new file (see
// the_parts_file_gets_the_permissions_of_a_plain_create).
TEST_F(parts_file_test, a_replaced_parts_file_keeps_its_permission_bits) {
    for (const unsigned mode : {0600u, 0640u, 0664u, 0751u}) {
        clear();
        write_file("data.bin", ten_bytes);
        write_file("data.pcs", second_block_differs);
        write_file("data.prt", earlier_parts);
        ASSERT_EQ(chmod("data.prt", mode), 0) << system_text(errno);
        const tool_result r = run_tool({"data.bin"});
        EXPECT_EQ(r.status, 0) << std::oct << mode;
        EXPECT_EQ(r.err, "") << std::oct << mode;
        EXPECT_EQ(read_file("data.prt"), second_block_parts) << std::oct << mode;
        EXPECT_EQ(permission_bits("data.prt"), mode) << std::oct << mode;
    }
}

// ... and its owner and group where the process may give them: root gives both, a member of the
// file's group keeps that group, and a user who may give neither is not stopped by that.
TEST_F(parts_file_test, a_replaced_parts_file_keeps_its_owner_and_group_where_the_process_may) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "only root can make files of other users and groups";
    }
    if (const std::string obstacle = unprivileged_obstacle(folder); !obstacle.empty()) {
        GTEST_SKIP() << obstacle;
    }
    const ownership nobody = runner_ids();
    constexpr gid_t shared_group = 4242; // nobody's only by the supplementary group below
    constexpr gid_t other_group = 4343;  // no user's: root may give it all the same
    const struct {
        const char* what;
        ownership earlier;
        unsigned mode;
        runner who;
        ownership expected;
    } cases[] = {
        {"root gives both", nobody, 0640, runner::root, nobody},
        // An owner and a group of different numbers, so that the two can't be given swapped.
        {"root gives both, of different numbers",
         {nobody.uid, other_group},
         0640,
         runner::root,
         {nobody.uid, other_group}},
        {"a member keeps the group",
         {0, shared_group},
         0664,
         runner::unprivileged,
         {nobody.uid, shared_group}},
        {"neither may be given", {nobody.uid, 0}, 0660, runner::unprivileged, nobody},
    };
    for (const auto& c : cases) {
        clear();
        fs::permissions(folder, fs::perms::all);
        write_file("data.bin", ten_bytes);
        write_file("data.pcs", second_block_differs);
        write_file("data.prt", earlier_parts);
        ASSERT_EQ(chown("data.prt", c.earlier.uid, c.earlier.gid), 0) << system_text(errno);
        ASSERT_EQ(chmod("data.prt", c.mode), 0) << system_text(errno);
        child_setup setup = setup_for(c.who);
        setup.supplementary_group = shared_group;
        const ended_tool ended = wait_tool(start_tool({"data.bin"}, setup));
        EXPECT_EQ(ended.result.status, 0) << c.what;
        EXPECT_EQ(ended.result.out, banner + progress(4) + generated) << c.what;
        EXPECT_EQ(ended.result.err, "") << c.what;
        EXPECT_EQ(read_file("data.prt"), second_block_parts) << c.what;
        const ownership after = owner_of("data.prt");
        EXPECT_EQ(after.uid, c.expected.uid) << c.what;
        EXPECT_EQ(after.gid, c.expected.gid) << c.what;
        EXPECT_EQ(permission_bits("data.prt"), c.mode) << c.what;
    }
}

// A symbolic link at the parts file's name is replaced whatever it points to, never followed:
// not refused for a target that is a folder or a file this user may not write, no file created
// where a dangling one points, and the new parts file gets the permissions of a new file.
TEST_F(parts_file_test, a_symbolic_link_as_the_parts_file_is_replaced_whatever_it_points_to) {
    if (const std::string obstacle = unprivileged_obstacle(folder); !obstacle.empty()) {
        GTEST_SKIP() << obstacle;
    }
    const mode_t mask = umask(0);
    umask(mask);
    const unsigned new_file_mode = 0666u & ~static_cast<unsigned>(mask);
    const struct {
        const char* what;
        const char* target;
        void (*prepare)();
    } cases[] = {
        {"to a folder", "folder",
         [] {
             fs::create_directory("folder");
             write_file("folder/kept", "kept");
         }},
        {"to nothing", "missing", [] {}},
        {"to a file this user may not write", "kept.txt",
         [] {
             write_file("kept.txt", "kept");
             fs::permissions("kept.txt", fs::perms::owner_read | fs::perms::group_read |
                                             fs::perms::others_read);
         }},
    };
    for (const auto& c : cases) {
        clear();
        fs::permissions(folder, fs::perms::all);
        write_file("data.bin", ten_bytes);
        write_file("data.pcs", second_block_differs);
        c.prepare();
        fs::create_symlink(c.target, "data.prt");
        folder_state expected = state_of(folder);
        expected["data.prt"] = second_block_parts;
        const ended_tool ended =
            wait_tool(start_tool({"data.bin"}, setup_for(runner::unprivileged)));
        EXPECT_EQ(ended.result.status, 0) << c.what;
        EXPECT_EQ(ended.result.out, banner + progress(4) + generated) << c.what;
        EXPECT_EQ(ended.result.err, "") << c.what;
        EXPECT_EQ(state_of(folder), expected) << c.what;
        EXPECT_EQ(permission_bits("data.prt"), new_file_mode) << c.what;
    }
}

// A new parts file gets the permissions of a plain create of its name.
TEST_F(parts_file_test, the_parts_file_gets_the_permissions_of_a_plain_create) {
    write_file("data.bin", "0123456789");
    write_file("data.pcs", le32(4));
    const mode_t mask = umask(0);
    umask(mask);
    ASSERT_EQ(run_tool({"data.bin"}).status, 0);
    const auto perms = static_cast<unsigned>(fs::status("data.prt").permissions());
    EXPECT_EQ(perms, 0666u & ~static_cast<unsigned>(mask));
}

// The temporary parts file needs no room in the name: a name as long as the system allows works.
TEST_F(parts_file_test, a_name_as_long_as_the_file_system_allows_works) {
    const std::string stem(251, 'a');
    write_file(stem + ".bin", "0123456789");
    write_file(stem + ".pcs", le32(4));
    const tool_result r = run_tool({stem + ".bin"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, banner + progress(4) + generated_for(stem + ".prt"));
    EXPECT_EQ(read_file(stem + ".prt"),
              le32(4) + le32(0) + "0123" + le32(4) + "4567" + le32(8) + "89");
    EXPECT_EQ(files(), (names{stem + ".bin", stem + ".pcs", stem + ".prt"}));
}

// An original on read-only media is reached through a symbolic link in a writable folder: the
// companion names follow the name as typed, so the checksum file is read beside the link and the
// parts file, with its temporary file, is made there, while the original's folder is never
// written. As root the tool runs as nobody, so that the folder's mode binds.
TEST_F(parts_file_test, an_original_in_a_read_only_folder_is_reached_through_a_link) {
    if (const std::string obstacle = unprivileged_obstacle(folder); !obstacle.empty()) {
        GTEST_SKIP() << obstacle;
    }
    const bytes original = random_bytes(10000, 31);
    const bytes checksums = make_checksum_file(damaged_copy(original, 512, 32), 512);
    fs::create_directory("media");
    write_file("media/data.bin", original);
    fs::create_directory("work");
    fs::create_symlink("../media/data.bin", "work/data.bin");
    write_file("work/data.pcs", checksums);
    fs::permissions("media", fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                 fs::perms::group_exec | fs::perms::others_read |
                                 fs::perms::others_exec);
    fs::permissions("work", fs::perms::all);
    const ended_tool ended =
        wait_tool(start_tool({"work/data.bin"}, setup_for(runner::unprivileged)));
    const folder_state media = state_of("media");
    fs::permissions("media", fs::perms::all);
    EXPECT_EQ(ended.result.status, 0) << ended.result.err;
    EXPECT_EQ(ended.result.out, banner + progress(512) + generated_for("work/data.prt"));
    EXPECT_EQ(ended.result.err, "");
    EXPECT_EQ(media, (folder_state{{"data.bin", digest(original)}}));
    EXPECT_EQ(state_of("work"),
              (folder_state{{"data.bin", "symbolic link to ../media/data.bin"},
                            {"data.pcs", digest(checksums)},
                            {"data.prt", digest(expected_parts_file(original, checksums))}}));
}

// ---- a temporary file that can't be deleted ----------------------------------------------

// The runs of a folder that stops taking changes during the scan: after a failed scan (an
// original cut short), after a commit that fails (a block differs, and the folder takes neither
// the link that names a file without a name nor a rename), and after a completed run in which no
// block differs, whose temporary file only had to go.
struct closed_folder_case {
    const char* what;
    bool shrinks; // the original is cut while the scan is held; else it gets its checksums
    bytes checksums;
    int status;
    std::string out; // behind the banner
    std::string err; // before any warning
};

std::vector<closed_folder_case> closed_folder_cases(const bytes& original) {
    const std::string denied = system_text(EACCES);
    return {
        {"the scan fails", true, le32(held_block_size) + bytes(4 * 4, '\x01'), 254,
         progress_started(held_block_size) + "\n",
         "data.bin: ended early; it changed during the run\n"},
        {"the commit fails", false, all_differing_checksums(original, held_block_size), EACCES,
         progress_started(held_block_size) + "\n", "data.prt: " + denied + "\n"},
        {"the run completes with no block differing", false,
         make_checksum_file(original, held_block_size), 0, progress(held_block_size) + no_mismatch,
         ""},
    };
}

// Runs the case with the folder closed to writes once the scan is held, and returns what came of
// it, the folder open again.
ended_tool run_in_closing_folder(const std::filesystem::path& folder, const bytes& original,
                                 const closed_folder_case& c, nameless_files nameless) {
    fs::permissions(folder, fs::perms::all);
    write_file("data.bin", original);
    if (c.shrinks) {
        // Large, so that no read ahead can have reached its end before the cut.
        fs::resize_file("data.bin", 64u << 20);
    }
    child_setup setup;
    setup.unprivileged = true;
    setup.refuse_nameless_files = nameless == nameless_files::refused;
    setup.default_signals.assign(std::begin(cleanup_signals), std::end(cleanup_signals));
    const held_scan held = start_held_scan(c.checksums, setup);
    // Closed to writes for everyone, the owner too, as the tests may not run as root.
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                fs::perms::group_exec | fs::perms::others_read |
                                fs::perms::others_exec);
    if (c.shrinks) {
        fs::resize_file("data.bin", 8 * held_block_size);
    } else {
        EXPECT_TRUE(write_all(held.fifo, c.checksums.substr(4 + 4 * 4))) << c.what;
    }
    close(held.fifo);
    const ended_tool ended = wait_tool(held.tool);
    fs::permissions(folder, fs::perms::all);
    return ended;
}

// Where the system refuses a file without a name, the temporary file has a name from the start;
// in a folder that stops taking changes it can't be deleted, and the run names it after whatever
// else it reports, so that the user can remove it.
TEST_F(parts_file_test, a_temporary_file_that_cannot_be_deleted_is_named) {
    if (const std::string obstacle = unprivileged_obstacle(folder); !obstacle.empty()) {
        GTEST_SKIP() << obstacle;
    }
    if (const std::string obstacle = nameless_files_obstacle(); !obstacle.empty()) {
        GTEST_SKIP() << obstacle;
    }
    const saved_signal broken_pipe(SIGPIPE, SIG_IGN);
    const bytes original = random_bytes(16 * held_block_size, 30);
    for (const closed_folder_case& c : closed_folder_cases(original)) {
        clear();
        const ended_tool ended =
            run_in_closing_folder(folder, original, c, nameless_files::refused);
        const std::string temp_name = temporary_file_name();
        EXPECT_NE(temp_name, "") << c.what;
        EXPECT_EQ(ended.result.status, c.status) << c.what;
        EXPECT_EQ(ended.result.out, banner + c.out) << c.what;
        EXPECT_EQ(ended.result.err, c.err + "warning: the temporary file " + temp_name +
                                        " could not be deleted: " + system_text(EACCES) + "\n")
            << c.what;
        EXPECT_FALSE(fs::exists("data.prt")) << c.what;
    }
}

// Where the file has no name until the commit, the same runs leave nothing to delete and warn of
// nothing: the file goes with its close, and a commit in a closed folder fails at the link that
// would have named it.
TEST_F(parts_file_test, a_temporary_file_without_a_name_leaves_nothing_in_a_closed_folder) {
    if (const std::string obstacle = unprivileged_obstacle(folder); !obstacle.empty()) {
        GTEST_SKIP() << obstacle;
    }
    if (const std::string obstacle = nameless_files_missing(folder); !obstacle.empty()) {
        GTEST_SKIP() << obstacle;
    }
    const saved_signal broken_pipe(SIGPIPE, SIG_IGN);
    const bytes original = random_bytes(16 * held_block_size, 30);
    for (const closed_folder_case& c : closed_folder_cases(original)) {
        clear();
        const ended_tool ended =
            run_in_closing_folder(folder, original, c, nameless_files::allowed);
        EXPECT_EQ(ended.result.status, c.status) << c.what;
        EXPECT_EQ(ended.result.out, banner + c.out) << c.what;
        EXPECT_EQ(ended.result.err, c.err) << c.what;
        EXPECT_EQ(files(), (names{"data.bin", "data.pcs"})) << c.what;
    }
}

} // namespace
