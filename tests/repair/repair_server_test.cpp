// The server's answers, frame for frame: each case sends requests after the HELLO and compares
// every byte that the server sends back, for each request, its refusals and its breaches of the
// protocol, and the rules of role, order and read-only, on a link of files that stand in for the
// pipes.
#include "harness.h"
#include "link_kit.h"
#include "repair_link.h"
#include "repair_server.h"
#include "repair_wire.h"

#include <cerrno>
#include <thread>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;

// Builds one frame as it stands on the link: four bytes with the payload's length, one byte with
// the type, then the payload. The length leaves out the five header bytes, so a payload of 8 bytes
// makes a frame of 13. The type sits at index 4, where the test of changed files looks for it.
bytes frame_of(frame_type type, const bytes& payload = {}) {
    return le32(static_cast<std::uint32_t>(payload.size())) + bytes(1, static_cast<char>(type)) +
           payload;
}

// Sends the low half first and the high half second, so that two 32-bit fields read as one 64-bit
// number with its low byte first. The first cast drops the high bits on purpose: 0x100000005
// becomes the fields 5 and 1.
bytes u64(std::uint64_t value) {
    return le32(static_cast<std::uint32_t>(value)) + le32(static_cast<std::uint32_t>(value >> 32));
}

// A stream of `data`: one DATA frame where it holds bytes, then the END with its length.
bytes stream_of(const bytes& data) {
    // An empty stream is an END of length 0 with no DATA before it. The END counts the data bytes,
    // not the frames: "ab" gives a DATA frame of 2 bytes and an END that says 2. As answers are
    // compared byte for byte, an expected stream built here also demands that the server put its
    // data into a single DATA frame.
    return (data.empty() ? bytes() : frame_of(frame_type::data, data)) +
           frame_of(frame_type::end, u64(data.size()));
}

bytes from_hex(const std::string& hex) {
    bytes out;
    // Takes two digits a step. The bound leaves out an odd last digit instead of reading past the
    // end, so a digest typed a digit short yields one byte fewer and fails its comparison.
    for (std::size_t at = 0; at + 1 < hex.size(); at += 2) {
        out += static_cast<char>(std::stoi(hex.substr(at, 2), nullptr, 16));
    }
    return out;
}

// An XXH3-64 as the piece hashes' stream holds it, from its hex digits.
bytes piece_hash(const std::string& hex) {
    // Hex digits are written with the highest byte first, while the stream holds the number with
    // its lowest byte first, hence the reversal: 8aa92da18edb594b goes out starting with 4b. The
    // 16-byte hash of a whole file is not turned round like this; the cases pass it straight from
    // from_hex.
    const bytes big_end = from_hex(hex);
    return bytes(big_end.rbegin(), big_end.rend());
}

// Serves for both directions. The tests start serve_repair with the version "v" as well, so the
// server's own HELLO has to equal the client's, and the expected output can begin with this same
// constant.
const bytes hello = frame_of(frame_type::hello, le32(repair_protocol) + "v");

// The path has no length and no terminator of its own: it runs from the third payload byte to the
// end of the frame. The role is cast unchecked, which lets a case send a value that the enum
// doesn't name, such as 2.
bytes open_frame(repair_role role, unsigned char flags, const std::string& path) {
    return frame_of(frame_type::open,
                    bytes(1, static_cast<char>(role)) + bytes(1, static_cast<char>(flags)) + path);
}

const bytes open_original = open_frame(repair_role::original, 0, "original.bin");
const bytes open_copy = open_frame(repair_role::copy, 0, "copy.bin");
// The same file as open_copy with the read-only flag set. APPLY is still answered as if it had
// written, but copy.bin has to stay as it was.
const bytes open_copy_read_only = open_frame(repair_role::copy, open_read_only, "copy.bin");
// OPEN's OK carries the file's length in 8 bytes. Both test files hold ten bytes, so this one
// answer fits either role.
const bytes opened_ten = frame_of(frame_type::ok, u64(10));

// The fault and the system's error number come first, 4 bytes each, and are present even when the
// number is 0. What `rest` holds depends on the fault: a text for a system error or an unknown
// user, a kind with its value for a refusal, nothing for the others used here.
bytes error_frame(server_fault fault, std::uint32_t error = 0, const bytes& rest = {}) {
    return frame_of(frame_type::error,
                    le32(static_cast<std::uint32_t>(fault)) + le32(error) + rest);
}

// A breach is answered with the bare fault: error number 0 and no text, 8 payload bytes in all.
// The cases expect the server to end with serve_end::protocol after it.
const bytes protocol_error = error_frame(server_fault::protocol);

// A refusal carries numbers in place of a text: 4 bytes of kind and 8 of value after the two
// leading fields, so its payload is 4 + 4 + 4 + 8 = 20 bytes. The client makes the words from
// them.
bytes refusal(refusal_kind kind, std::uint64_t value) {
    return error_frame(server_fault::refused, 0,
                       le32(static_cast<std::uint32_t>(kind)) + u64(value));
}

// CHECKSUMS, PIECE_HASHES and BLOCKS share this payload, a single 4-byte size. Adding the type as
// an argument keeps their cases alike; a size of 0 is a breach for all three.
bytes size_frame(frame_type type, std::uint32_t size) {
    return frame_of(type, le32(size));
}

// `size` is the length that the copy must have at the end, sent in 4 bytes although the OK that
// answers it holds 8. With `check` set, the server holds the records against the checksums it sent
// earlier on the same link, so a CHECKSUMS request has to come first; without one the APPLY is a
// breach.
bytes apply_frame(std::uint32_t size, bool check) {
    return frame_of(frame_type::apply, le32(size) + bytes(1, check ? '\1' : '\0'));
}

// The copy's checksum stream at block size 4.
const bytes copy_checksums = le32(4) + le32(model_checksum("0123")) + le32(model_checksum("X567")) +
                             le32(model_checksum("89"));
// The original's checksum stream, and the parts stream of the original against the copy's.
const bytes original_checksums = le32(4) + le32(model_checksum("0123")) +
                                 le32(model_checksum("4567")) + le32(model_checksum("89"));
// The block size 4, then one record: the offset 4 and that block's bytes. A record has no length
// field, since the block size and the file's end give it. Blocks 0123 and 89 are the same in both
// files, so the X567 block is the only one that needs mending.
const bytes mending_parts = le32(4) + le32(4) + "4567";

class repair_server_conformance : public temp_folder_test {};

// Runs a table of whole conversations. A case passes when the server's bytes, the way it ended and
// the contents of both files afterwards all match, so an answer that looks right can't hide a
// wrong write. Add a request's new behaviour here as a row; the loop at the end needs no change.
TEST_F(repair_server_conformance, each_request_is_answered_with_exactly_its_frames) {
    const bytes quit = frame_of(frame_type::quit);
    // The 16 hash bytes stand in the order of their hex digits, followed by the hashed length in 8
    // bytes. The dry run's case expects this answer for the copy too: after a checked APPLY on a
    // read-only copy, HASH covers the mended contents, though the file on disk still has its X.
    const bytes hash_of_original =
        frame_of(frame_type::ok, from_hex("e353667619ec664b49655fc9692165fb") + u64(10));
    const bytes hash_of_copy =
        frame_of(frame_type::ok, from_hex("69bbc823db4769b00882642e68b4df86") + u64(10));
    const struct {
        const char* what;
        // Worked numbers for the rows: a CHECKSUMS frame has 5 + 4 bytes, so a cut after 7 leaves
        // half its payload. A span of 0 to 10 in pieces of 4 gives 0123, 4567 and 89, the last of
        // 2 bytes. The spans 0 to 4 and 8 to 10 in pieces of 16 give one short piece each, and
        // they miss the X block, so the copy yields the original's hashes there.
        bytes requests; // after the HELLO
        // How the refusals' values come about: a record at offset 8 with the two bytes 89 ends the
        // copy at 8 + 2 = 10, so an APPLY to 12 bytes is refused with 10. A record at offset 2 is
        // off the grid of 4, and the refusal names 4, the place in the stream where that record
        // starts, right behind the block size.
        bytes answers;  // after the server's HELLO
        // A payload too short for its type is a breach that gets an ERROR: 3 bytes for CHECKSUMS
        // end in `protocol`. One too long, 5 bytes where 4 belong, ends in `link_failed` with no
        // ERROR sent. A link that simply stops, even within a frame, counts as `done`.
        serve_end end;
        // Differs from the starting 0123X56789 in the rows whose APPLY really writes. One of them
        // also shortens the file: at a final length of 8 the record fills bytes 4 to 7 and the
        // tail 89 goes, leaving 01234567.
        bytes copy_after; // the copy's bytes once the server ended
    } cases[] = {
        // OPEN
        {"OPEN of the original", open_original + quit, opened_ten, serve_end::done, "0123X56789"},
        {"OPEN of the copy", open_copy + quit, opened_ten, serve_end::done, "0123X56789"},
        {"OPEN of an unknown role", open_frame(static_cast<repair_role>(2), 0, "copy.bin"),
         protocol_error, serve_end::protocol, "0123X56789"},
        {"OPEN without a path's role byte", frame_of(frame_type::open, bytes(1, '\1')),
         protocol_error, serve_end::protocol, "0123X56789"},
        {"a second OPEN", open_copy + open_copy, opened_ten + protocol_error, serve_end::protocol,
         "0123X56789"},
        {"OPEN of a missing file", open_frame(repair_role::copy, 0, "missing.bin") + quit,
         error_frame(server_fault::system, ENOENT, system_text(ENOENT)), serve_end::done,
         "0123X56789"},
#ifndef _WIN32
        {"OPEN of a folder", open_frame(repair_role::copy, 0, "folder") + quit,
         error_frame(server_fault::not_regular), serve_end::done, "0123X56789"},
        {"OPEN of a user's home that no user has",
         open_frame(repair_role::original, open_home, "~talmerex-no-such-user/a") + quit,
         error_frame(server_fault::no_user, ENOENT, "talmerex-no-such-user"), serve_end::done,
         "0123X56789"},
        // The name is cut to what an ERROR frame may carry, so that the client still takes it.
        {"OPEN of the home of a user whose name is longer than an ERROR frame's text",
         open_frame(repair_role::original, open_home, "~" + bytes(5000, 'u') + "/a") + quit,
         error_frame(server_fault::no_user, ENOENT, bytes(max_error_text, 'u')), serve_end::done,
         "0123X56789"},
#endif
        // The order: nothing before OPEN; only the frames of a request.
        {"HASH before OPEN", frame_of(frame_type::hash), protocol_error, serve_end::protocol,
         "0123X56789"},
        {"a second HELLO", open_copy + hello, opened_ten + protocol_error, serve_end::protocol,
         "0123X56789"},
        {"an OK as a request", open_copy + frame_of(frame_type::ok), opened_ten + protocol_error,
         serve_end::protocol, "0123X56789"},
        {"a type no request has", open_copy + frame_of(static_cast<frame_type>(99)),
         opened_ten + protocol_error, serve_end::protocol, "0123X56789"},
        {"a request longer than its type holds",
         open_copy + frame_of(frame_type::checksums, le32(4) + "x"), opened_ten,
         serve_end::link_failed, "0123X56789"},
        // A link cut inside a request's frame is a client gone, as between requests.
        {"a request cut short", open_copy + size_frame(frame_type::checksums, 4).substr(0, 7),
         opened_ten, serve_end::done, "0123X56789"},
        // CHECKSUMS: the copy's only.
        {"CHECKSUMS of the copy", open_copy + size_frame(frame_type::checksums, 4) + quit,
         opened_ten + stream_of(copy_checksums), serve_end::done, "0123X56789"},
        {"CHECKSUMS of the original", open_original + size_frame(frame_type::checksums, 4),
         opened_ten + protocol_error, serve_end::protocol, "0123X56789"},
        {"CHECKSUMS at block size 0", open_copy + size_frame(frame_type::checksums, 0),
         opened_ten + protocol_error, serve_end::protocol, "0123X56789"},
        {"CHECKSUMS without its block size", open_copy + frame_of(frame_type::checksums, "abc"),
         opened_ten + protocol_error, serve_end::protocol, "0123X56789"},
        // SCAN: the original's only.
        {"SCAN of the original",
         open_original + frame_of(frame_type::scan) + stream_of(copy_checksums) + quit,
         opened_ten + stream_of(mending_parts) + frame_of(frame_type::ok, le32(1)), serve_end::done,
         "0123X56789"},
        {"SCAN against checksums with no block size",
         open_original + frame_of(frame_type::scan) + stream_of("ab"), opened_ten + protocol_error,
         serve_end::protocol, "0123X56789"},
        {"SCAN of the copy", open_copy + frame_of(frame_type::scan) + stream_of(copy_checksums),
         opened_ten + protocol_error, serve_end::protocol, "0123X56789"},
        // APPLY: the copy's only, and it writes only where the copy was not opened read-only.
        {"APPLY to the copy", open_copy + apply_frame(10, false) + stream_of(mending_parts) + quit,
         opened_ten + frame_of(frame_type::ok, u64(10)), serve_end::done, "0123456789"},
        {"APPLY that gives the copy another length",
         open_copy + apply_frame(8, false) + stream_of(mending_parts) + quit,
         opened_ten + frame_of(frame_type::ok, u64(8)), serve_end::done, "01234567"},
        {"APPLY to a copy opened read-only",
         open_copy_read_only + apply_frame(10, false) + stream_of(mending_parts) + quit,
         opened_ten + frame_of(frame_type::ok, u64(10)), serve_end::done, "0123X56789"},
        {"APPLY to the original", open_original + apply_frame(10, false) + stream_of(mending_parts),
         opened_ten + protocol_error, serve_end::protocol, "0123X56789"},
        {"APPLY checked with no checksums sent",
         open_copy + apply_frame(10, true) + stream_of(mending_parts), opened_ten + protocol_error,
         serve_end::protocol, "0123X56789"},
        {"APPLY checked against the copy's checksums",
         open_copy + size_frame(frame_type::checksums, 4) + apply_frame(10, true) +
             stream_of(mending_parts) + quit,
         opened_ten + stream_of(copy_checksums) + frame_of(frame_type::ok, u64(10)),
         serve_end::done, "0123456789"},
        // APPLY's refusals, each a kind and its value, and the copy left as it was.
        {"APPLY of a record with the block's own checksum",
         open_copy + size_frame(frame_type::checksums, 4) + apply_frame(10, true) +
             stream_of(le32(4) + le32(4) + "X567") + quit,
         opened_ten + stream_of(copy_checksums) + refusal(refusal_kind::not_from_checksums, 4),
         serve_end::done, "0123X56789"},
        {"APPLY whose stream ends the copy at another length",
         open_copy + apply_frame(12, false) + stream_of(le32(4) + le32(8) + "89") + quit,
         opened_ten + refusal(refusal_kind::size_disagrees, 10), serve_end::done, "0123X56789"},
        {"APPLY of a stream with a record off the grid",
         open_copy + apply_frame(10, false) + stream_of(le32(4) + le32(2) + "2345") + quit,
         opened_ten + refusal(refusal_kind::malformed, 4), serve_end::done, "0123X56789"},
        {"APPLY of a stream with no block size",
         open_copy + apply_frame(12, false) + stream_of(le32(0)) + quit,
         opened_ten + refusal(refusal_kind::no_block_size, 0), serve_end::done, "0123X56789"},
        {"APPLY without its check byte", open_copy + frame_of(frame_type::apply, le32(10)),
         opened_ten + protocol_error, serve_end::protocol, "0123X56789"},
        // HASH, of either side.
        {"HASH of the original", open_original + frame_of(frame_type::hash) + quit,
         opened_ten + hash_of_original, serve_end::done, "0123X56789"},
        {"HASH of the copy", open_copy + frame_of(frame_type::hash) + quit,
         opened_ten + hash_of_copy, serve_end::done, "0123X56789"},
        {"HASH of a dry run's copy after its checked apply",
         open_copy_read_only + size_frame(frame_type::checksums, 4) + apply_frame(10, true) +
             stream_of(mending_parts) + frame_of(frame_type::hash) + quit,
         opened_ten + stream_of(copy_checksums) + frame_of(frame_type::ok, u64(10)) +
             hash_of_original,
         serve_end::done, "0123X56789"},
        // PIECE_HASHES, of either side: XXH3-64 of each piece of each span, the last cut short.
        {"PIECE_HASHES of the original",
         open_original + size_frame(frame_type::piece_hashes, 4) + stream_of(le32(0) + le32(10)) +
             quit,
         opened_ten + stream_of(piece_hash("8aa92da18edb594b") + piece_hash("a3bf9d70029ca340") +
                                piece_hash("b335cca1a8038543")),
         serve_end::done, "0123X56789"},
        {"PIECE_HASHES of spans in pieces larger than each",
         open_copy + size_frame(frame_type::piece_hashes, 16) +
             stream_of(le32(0) + le32(4) + le32(8) + le32(2)) + quit,
         opened_ten + stream_of(piece_hash("8aa92da18edb594b") + piece_hash("b335cca1a8038543")),
         serve_end::done, "0123X56789"},
        {"PIECE_HASHES of pieces of 0 bytes",
         open_copy + size_frame(frame_type::piece_hashes, 0) + stream_of(le32(0) + le32(10)),
         opened_ten + protocol_error, serve_end::protocol, "0123X56789"},
        {"PIECE_HASHES of pieces larger than any asked for",
         open_copy + size_frame(frame_type::piece_hashes, 1024 * 1024 + 1) +
             stream_of(le32(0) + le32(10)),
         opened_ten + protocol_error, serve_end::protocol, "0123X56789"},
        // BLOCKS: the original's only.
        {"BLOCKS of the original",
         open_original + size_frame(frame_type::blocks, 4) + stream_of(le32(0) + le32(8)) + quit,
         opened_ten + stream_of(le32(4) + le32(0) + "0123" + le32(8) + "89"), serve_end::done,
         "0123X56789"},
        {"BLOCKS of the copy", open_copy + size_frame(frame_type::blocks, 4) + stream_of(le32(0)),
         opened_ten + protocol_error, serve_end::protocol, "0123X56789"},
        {"BLOCKS of blocks of 0 bytes",
         open_original + size_frame(frame_type::blocks, 0) + stream_of(le32(0)),
         opened_ten + protocol_error, serve_end::protocol, "0123X56789"},
        // The end: QUIT is answered with nothing, and so is a link closed between requests.
        {"QUIT", open_copy + quit + frame_of(frame_type::hash), opened_ten, serve_end::done,
         "0123X56789"},
        {"the link closed after a request", open_copy, opened_ten, serve_end::done, "0123X56789"},
    };
    // Made once before the loop, for the row that opens a folder where a regular file is wanted.
    // No row changes it, so it needn't be made anew.
    fs::create_directory("folder");
    for (const auto& c : cases) {
        // Both files are written again for each row, because an APPLY may have mended or shortened
        // the copy. Without this a row's result would depend on the rows above it.
        write_file("original.bin", "0123456789");
        write_file("copy.bin", "0123X56789");
        // The client's whole side of the talk lies in the input before the server starts, so
        // neither a thread nor a pipe is needed. The end of that input plays the part of a closed
        // link.
        file_link server(hello + c.requests);
        EXPECT_EQ(serve_repair(server.in.get(), server.out.get(), "v"), c.end) << c.what;
        // Taken after serve_repair has returned, when the output holds the complete conversation.
        // A stray frame at its end therefore fails the row as surely as a missing one.
        const bytes written = server.written();
        EXPECT_TRUE(written == hello + c.answers) << c.what << "\n"
                                                  << ::testing::PrintToString(written) << "\n"
                                                  << ::testing::PrintToString(hello + c.answers);
        EXPECT_TRUE(read_file("copy.bin") == c.copy_after) << c.what;
        // Holds for every row, the one that sends APPLY to the original included: no request may
        // alter that file.
        EXPECT_TRUE(read_file("original.bin") == "0123456789") << c.what;
    }
}

#ifndef _WIN32
// Reads all that `stream` holds up to its end.
bytes read_to_end(std::FILE* stream) {
    bytes all;
    char piece[4096];
    // fread may return fewer bytes than asked for, so just the `got` bytes are added, and 0 ends
    // the loop. On a pipe that 0 comes once the writing end is closed; a caller that still holds
    // it open would wait here for good.
    for (std::size_t got; (got = std::fread(piece, 1, sizeof piece, stream)) != 0;) {
        all.append(piece, got);
    }
    return all;
}

// A file whose length changed since its open is answered as grown or shrunk, whatever is asked,
// and a request that brings a stream only once the stream is in, so that the next request is met
// in step: here QUIT, answered with nothing.
TEST_F(repair_server_conformance, a_file_whose_length_changed_is_told_so_once_its_stream_is_in) {
    const struct {
        const char* what;
        bytes request;
    } requests[] = {
        {"HASH", frame_of(frame_type::hash)},
        {"CHECKSUMS", size_frame(frame_type::checksums, 4)},
        {"APPLY", apply_frame(10, false) + stream_of(mending_parts)},
        {"PIECE_HASHES", size_frame(frame_type::piece_hashes, 4) + stream_of(le32(0) + le32(4))},
        {"SCAN", frame_of(frame_type::scan) + stream_of(original_checksums)},
        {"BLOCKS", size_frame(frame_type::blocks, 4) + stream_of(le32(0))},
    };
    for (const auto& r : requests) {
        for (const bool grow : {true, false}) {
            // The byte at index 4 is the frame's type, behind the 4-byte length. SCAN and BLOCKS
            // are requests to the original and the other four go to the copy here, so the type
            // decides which file is opened and then changed.
            const bool of_original = r.request[4] == static_cast<char>(frame_type::scan) ||
                                     r.request[4] == static_cast<char>(frame_type::blocks);
            const std::string name = of_original ? "original.bin" : "copy.bin";
            write_file(name, "0123456789");
            // Real pipes are needed here, because the file must change between the answer to OPEN
            // and the next request. With all requests laid out beforehand, as in the table above,
            // there would be no such moment.
            int to_server[2];
            int from_server[2];
            ASSERT_EQ(pipe(to_server), 0);
            ASSERT_EQ(pipe(from_server), 0);
            // pipe() puts the reading end at index 0 and the writing end at index 1, so the server
            // reads from to_server[0] and writes to from_server[1], and the client has the other
            // two. From here on the handles own the descriptors.
            stream_handle server_in(fdopen(to_server[0], "rb"));
            stream_handle server_out(fdopen(from_server[1], "wb"));
            stream_handle client_in(fdopen(from_server[0], "rb"));
            stream_handle client_out(fdopen(to_server[1], "wb"));
            // Written by the server's thread and read by the test after join(), which puts the
            // write before the read. It is declared ahead of the thread because the lambda holds
            // it by reference.
            serve_end end = serve_end::done;
            std::thread server([&] { end = serve_repair(server_in.get(), server_out.get(), "v"); });
            const bytes opening = hello + (of_original ? open_original : open_copy);
            std::fwrite(opening.data(), 1, opening.size(), client_out.get());
            // Without the flush the opening could stay in the stream's buffer. The server would
            // then wait for a HELLO while the test waits for its answer, and neither would go on.
            std::fflush(client_out.get());
            // Sized to exactly what the server sends so far: a HELLO of 5 + 5 bytes and an OK of 5
            // + 8, together 23. fread waits until it has the full count, so asking for one byte
            // more would block, as the server is itself waiting for a request.
            bytes opened(hello.size() + opened_ten.size(), '\0');
            ASSERT_EQ(std::fread(opened.data(), 1, opened.size(), client_in.get()), opened.size());
            EXPECT_TRUE(opened == hello + opened_ten) << r.what;
            // Comes after the OK has been read, which proves that the server has opened the file
            // and taken its length as 10. Changed any earlier, the file could be opened at 11 or 9
            // bytes and there would be nothing to report.
            write_file(name, grow ? "0123456789A" : "012345678");
            const bytes rest = r.request + frame_of(frame_type::quit);
            std::fwrite(rest.data(), 1, rest.size(), client_out.get());
            // Sends what is still buffered and closes the client's writing end. It has to precede
            // join(), since the server can't finish before the request and the QUIT have reached
            // it.
            client_out.reset();
            server.join();
            // The server's stream may be closed once its thread is done with it, hence after
            // join(). Closing it pushes out buffered bytes and gives read_to_end its end of file.
            // Reading this late works because the awaited answer, 13 bytes, fits in the pipe.
            server_out.reset();
            EXPECT_EQ(end, serve_end::done) << r.what << (grow ? " grown" : " shrunk");
            // The first 23 bytes are already read, so this is everything sent since OPEN's answer:
            // one ERROR. If the server failed before taking in a request's stream, it would meet
            // the stream's DATA frame as the next request and answer that too.
            EXPECT_TRUE(read_to_end(client_in.get()) ==
                        error_frame(grow ? server_fault::grew : server_fault::shrank))
                << r.what << (grow ? " grown" : " shrunk");
        }
    }
}
#endif

} // namespace
