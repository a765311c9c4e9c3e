// What kind of file COPY is, and what its user may do with it, on POSIX systems: a copy that its
// user may only read is opened for writing only where a block must change, and then only where
// its name still leads to the file read; a device or a FIFO is refused before anything opens it
// for writing, and a symbolic link is followed to the file it names, which is repaired in place
// while the link stays.
#include "harness_posix.h"
#include "repair_kit.h"
#include "repair_link.h"
#include "repair_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <thread>

namespace {

namespace fs = std::filesystem;

class repair_copy_file_test : public temp_folder_test {
  protected:
    void SetUp() override {
        temp_folder_test::SetUp();
        if (const std::string obstacle = local_sides_obstacle(); !obstacle.empty()) {
            GTEST_SKIP() << obstacle;
        }
    }
};

// As root the program runs as nobody here, for whom the permission bits hold: a copy that nobody
// may only read is checked and found identical, or, where it differs, refused at the first write
// with the system's text, unchanged.
TEST_F(repair_copy_file_test, a_copy_its_user_may_only_read_is_written_only_where_it_differs) {
    if (const std::string obstacle = unprivileged_obstacle(folder); !obstacle.empty()) {
        GTEST_SKIP() << obstacle;
    }
    const bytes original = random_bytes(100000, 71);
    bytes damaged = original;
    damaged[5000] = static_cast<char>(damaged[5000] ^ 1);
    const struct {
        const char* what;
        bytes copy;
        int status;
        std::string err;
    } cases[] = {
        {"identical", original, 0, ""},
        {"one block differs", damaged, EACCES, "copy copy.bin: " + system_text(EACCES) + "\n"},
        {"longer", original + "x", EACCES, "copy copy.bin: " + system_text(EACCES) + "\n"},
    };
    write_file("original.bin", original);
    for (const auto& c : cases) {
        fs::remove("copy.bin");
        write_file("copy.bin", c.copy);
        fs::permissions("copy.bin",
                        fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
        child_setup setup;
        setup.unprivileged = true;
        const ended_tool ended =
            wait_tool(start_program(program::repair, {"original.bin", "copy.bin"}, setup), 60);
        EXPECT_EQ(ended.result.status, c.status) << c.what << "\n" << ended.result.err;
        EXPECT_EQ(ended.result.err, c.err) << c.what;
        EXPECT_TRUE(read_file("copy.bin") == c.copy) << c.what;
        if (c.status == 0) {
            EXPECT_TRUE(holds(ended.result.out, round_line_start(4096, 0))) << c.what;
            EXPECT_TRUE(
                holds(ended.result.out, identical_line("copy.bin", "original.bin", original)))
                << c.what << "\n"
                << ended.result.out;
        }
        EXPECT_EQ(files(), (names{"copy.bin", "original.bin"})) << c.what;
    }
}

// A device or a FIFO as the copy is refused as not a regular file, and never opened for writing:
// a FIFO whose reading end the test holds would see a writer come and go (POLLHUP).
TEST_F(repair_copy_file_test, a_device_or_fifo_as_the_copy_is_refused_before_any_write_open) {
    write_file("original.bin", "0123456789");
    ASSERT_EQ(mkfifo("fifo", 0666), 0) << system_text(errno);
    const int reader = open("fifo", O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0) << system_text(errno);
    for (const char* copy : {"/dev/null", "/dev/zero", "fifo"}) {
        const tool_result r = run_program(program::repair, {"original.bin", copy});
        EXPECT_EQ(r.status, 254) << copy << "\n" << r.err;
        EXPECT_EQ(r.err, "copy " + std::string(copy) + ": not a regular file\n");
        EXPECT_EQ(r.out, "");
    }
    pollfd watched{.fd = reader, .events = POLLIN, .revents = 0};
    EXPECT_EQ(poll(&watched, 1, 0), 0) << "a writer opened the FIFO: " << watched.revents;
    close(reader);
    EXPECT_EQ(files(), (names{"fifo", "original.bin"}));
}

// A symbolic link as the copy is followed: the file it names is repaired in place, and the link
// stays a link to it. A link that names no file is a missing copy, and nothing is made where it
// points.
TEST_F(repair_copy_file_test, a_symbolic_link_as_the_copy_repairs_the_file_it_names) {
    const bytes original = random_bytes(50000, 72);
    bytes damaged = original.substr(0, 30000);
    damaged[100] = static_cast<char>(damaged[100] ^ 1);
    write_file("original.bin", original);
    write_file("target.bin", damaged);
    fs::create_symlink("target.bin", "link.bin");
    const tool_result r = run_program(program::repair, {"original.bin", "link.bin"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(holds(r.out, identical_line("link.bin", "original.bin", original))) << r.out;
    EXPECT_TRUE(read_file("target.bin") == original);
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status("link.bin")));
    EXPECT_EQ(fs::read_symlink("link.bin"), "target.bin");

    fs::create_symlink("missing.bin", "dangling.bin");
    const tool_result dangling = run_program(program::repair, {"original.bin", "dangling.bin"});
    EXPECT_EQ(dangling.status, ENOENT) << dangling.err;
    EXPECT_EQ(dangling.err, "copy dangling.bin: " + system_text(ENOENT) + "\n");
    EXPECT_EQ(files(), (names{"dangling.bin", "link.bin", "original.bin", "target.bin"}));
}

// The copy's server opens the copy for writing by its name only at the first write, so it makes
// sure that the name still leads to the file it read: where another file has taken the name
// meanwhile, the apply is refused as a change during the run and neither file is written. The
// server runs in a thread of the test, on pipes, so that the name can change between requests.
TEST_F(repair_copy_file_test, a_copy_whose_name_leads_elsewhere_at_the_first_write_is_refused) {
    write_file("copy.bin", "0123X56789");
    write_file("other.bin", "abcdefghij");
    int to_server[2];
    int from_server[2];
    ASSERT_EQ(pipe(to_server), 0);
    ASSERT_EQ(pipe(from_server), 0);
    stream_handle server_in(fdopen(to_server[0], "rb"));
    stream_handle server_out(fdopen(from_server[1], "wb"));
    stream_handle client_in(fdopen(from_server[0], "rb"));
    stream_handle client_out(fdopen(to_server[1], "wb"));
    std::thread server([&] { serve_repair(server_in.get(), server_out.get(), "test"); });
    repair_link link{.in = client_in.get(), .out = client_out.get()};
    frame answer;
    std::vector<unsigned char> hello;
    put_u32(hello, repair_protocol);
    put_text(hello, "test");
    EXPECT_EQ(send_frame(link, frame_type::hello, hello).status, link_status::ok);
    EXPECT_EQ(expect_frame(link, answer, frame_type::hello).status, link_status::ok);
    std::vector<unsigned char> open;
    put_u8(open, static_cast<unsigned char>(repair_role::copy));
    put_u8(open, 0);
    put_text(open, (folder / "copy.bin").string());
    EXPECT_EQ(send_frame(link, frame_type::open, open).status, link_status::ok);
    EXPECT_EQ(expect_frame(link, answer, frame_type::ok).status, link_status::ok);

    fs::rename("other.bin", "copy.bin");
    std::vector<unsigned char> apply;
    put_u32(apply, 10);
    put_u8(apply, 0);
    const bytes parts = le32(4) + le32(4) + "4567";
    EXPECT_EQ(send_frame(link, frame_type::apply, apply).status, link_status::ok);
    EXPECT_EQ(send_stream_bytes(link, {as_bytes(parts), parts.size()}).status, link_status::ok);
    EXPECT_EQ(expect_frame(link, answer, frame_type::ok).status, link_status::server_failed);
    payload_reader reader{answer.payload};
    EXPECT_EQ(take_u32(reader), static_cast<std::uint32_t>(server_fault::changed));
    send_frame(link, frame_type::quit);
    server.join();
    EXPECT_EQ(read_file("copy.bin"), "abcdefghij");
    EXPECT_EQ(files(), (names{"copy.bin"}));
}

} // namespace
