// The payloads' codec: each reader takes its payload only whole, so that a payload cut short, one
// with a byte too many and one that holds what no writer makes are each malformed; and the
// client's words for each refusal that the copy's side sends as a kind and a value.
#include "harness.h"
#include "repair_client.h"
#include "repair_report.h"
#include "repair_wire.h"

#include <functional>

namespace {

// Several calls below pass a temporary string. It lives until the end of the full expression, so
// its bytes are still there while the reader runs; a view kept in a variable would need a string
// that outlives it.
payload_bytes view(const bytes& payload) {
    return {as_bytes(payload), payload.size()};
}

// Low half first, then the high half. Tests use values above 32 bits, such as 0x100000005, to
// catch a codec that swaps the halves or loses the upper one.
bytes u64(std::uint64_t value) {
    return le32(static_cast<std::uint32_t>(value)) + le32(static_cast<std::uint32_t>(value >> 32));
}

// Gives the writers' output the type that the expected payloads have, so that the two can be
// compared directly. The length comes from the vector, and zero bytes within a payload are kept.
bytes as_text(const std::vector<unsigned char>& payload) {
    return {payload.begin(), payload.end()};
}

// Each reader fed a payload that a writer made, the same cut by a byte, the same with a byte
// more, and payloads that no writer makes.
TEST(repair_wire, each_reader_takes_its_payload_only_whole) {
    // Sixteen equal bytes are enough to see that the hash and the length are told apart, but they
    // can't show a wrong order of the hash's bytes. The writers' test uses sixteen different ones
    // for that.
    const bytes hash(16, '\xAB');
    const struct {
        const char* what;
        bytes whole; // a payload as its writer makes it
        // False for HELLO, OPEN and an ERROR with a text: these end in a string that runs to the
        // payload's end, so one byte more is just a longer string and one less a shorter one.
        bool fixed;  // its length is its type's: a byte less or more is malformed too
        // Holds the faults that cutting or adding a byte doesn't reach: a role of 2, faults 0 and
        // 13, refusal kinds 0 and 6, a refusal that carries a text, and fixed payloads that are
        // off by whole fields.
        std::vector<bytes> malformed; // others that no writer makes
        // Reads a payload: whether the reader took it, and in `right` whether it read the values
        // that `whole` holds.
        std::function<bool(payload_bytes, bool&)> read;
    } cases[] = {
        {"HELLO",
         le32(3) + "0.91b",
         false,
         {"", le32(3).substr(0, 3)},
         [](payload_bytes p, bool& right) {
             hello_payload h;
             // The reader's verdict and the check of the values are kept apart, here and in the
             // entries below. A reader that accepts a payload but misplaces a field returns true
             // and still fails, through `right`.
             const bool took = read_hello(p, h);
             right = h.protocol == 3 && h.version == "0.91b";
             return took;
         }},
        {"OPEN",
         bytes(1, '\1') + bytes(1, '\4') + "a/b",
         false,
         {"", bytes(1, '\1'), bytes(1, '\2') + bytes(1, '\0') + "a"},
         [](payload_bytes p, bool& right) {
             open_payload o;
             const bool took = read_open(p, o);
             // The flags byte 4 is open_home, and the path is what follows the two leading bytes,
             // taken without a terminator.
             right = o.role == repair_role::copy && o.flags == open_home && o.path == "a/b";
             return took;
         }},
        {"OPEN's answer",
         u64(0x100000005),
         true,
         {""},
         [](payload_bytes p, bool& right) {
             opened_payload o;
             const bool took = read_opened(p, o);
             // The size needs 33 bits. A reader that kept the low 32 would report 5 and fail here,
             // which a small file's length could not show.
             right = o.size == 0x100000005;
             return took;
         }},
        {"a block or piece size",
         le32(4096),
         true,
         {""},
         [](payload_bytes p, bool& right) {
             size_payload s;
             const bool took = read_size(p, s);
             right = s.size == 4096;
             return took;
         }},
        {"SCAN's answer",
         le32(7),
         true,
         {"", le32(7) + le32(0)},
         [](payload_bytes p, bool& right) {
             scanned_payload s;
             const bool took = read_scanned(p, s);
             right = s.blocks_found == 7;
             return took;
         }},
        {"APPLY",
         le32(10) + bytes(1, '\1'),
         true,
         {""},
         [](payload_bytes p, bool& right) {
             apply_payload a;
             const bool took = read_apply(p, a);
             right = a.size == 10 && a.check;
             return took;
         }},
        {"APPLY's answer",
         u64(10),
         true,
         {"", le32(0) + u64(0) + u64(10)},
         [](payload_bytes p, bool& right) {
             applied_payload a;
             const bool took = read_applied(p, a);
             right = a.length == 10;
             return took;
         }},
        {"HASH's answer",
         hash + u64(10),
         true,
         {"", hash},
         [&hash](payload_bytes p, bool& right) {
             // The entry holds `hash` by reference, so `hash` has to be declared before the table
             // and outlive it.
             hashed_payload h;
             const bool took = read_hashed(p, h);
             right = bytes(h.hash.bytes, h.hash.bytes + 16) == hash && h.length == 10;
             return took;
         }},
        {"an ERROR of the system",
         le32(1) + le32(5) + "EIO",
         false,
         {"", le32(1), le32(1) + le32(5).substr(0, 2), le32(0) + le32(5) + "EIO",
          le32(13) + le32(0)},
         [](payload_bytes p, bool& right) {
             error_payload e;
             const bool took = read_error(p, e);
             right = e.fault == server_fault::system && e.error == 5 && e.text == "EIO";
             return took;
         }},
        {"an ERROR of a refusal",
         le32(5) + le32(0) + le32(2) + u64(8),
         true,
         {le32(5) + le32(0), le32(5) + le32(0) + le32(2), le32(5) + le32(0) + le32(0) + u64(8),
          le32(5) + le32(0) + le32(6) + u64(8), le32(5) + le32(0) + "a text"},
         [](payload_bytes p, bool& right) {
             error_payload e;
             const bool took = read_error(p, e);
             // Kind 2 is copy_changed. With the refused fault the reader fills `refusal` and
             // `value` from the 12 bytes that would otherwise be the text.
             right = e.fault == server_fault::refused && e.refusal == refusal_kind::copy_changed &&
                     e.value == 8;
             return took;
         }},
        {"SCAN",
         "",
         true,
         {},
         [](payload_bytes p, bool& right) {
             // An empty payload has no values to compare, so being taken is the entire check.
             right = true;
             return read_empty(p);
         }},
    };
    for (const auto& c : cases) {
        // Starts false, so an entry that forgets to set it fails rather than passing unnoticed.
        bool right = false;
        EXPECT_TRUE(c.read(view(c.whole), right)) << c.what;
        EXPECT_TRUE(right) << c.what;
        if (c.fixed) {
            // SCAN's payload is empty already. Its size less 1 would wrap round to the largest
            // value, substr would return the same empty payload, and the reader would rightly take
            // it where a refusal is expected.
            if (!c.whole.empty()) {
                EXPECT_FALSE(c.read(view(c.whole.substr(0, c.whole.size() - 1)), right)) << c.what;
            }
            EXPECT_FALSE(c.read(view(c.whole + "x"), right)) << c.what;
        }
        for (const bytes& m : c.malformed) {
            EXPECT_FALSE(c.read(view(m), right)) << c.what << ": " << ::testing::PrintToString(m);
        }
    }
}

// What each writer makes, byte for byte, is what its reader takes back.
TEST(repair_wire, each_writer_makes_the_bytes_its_reader_takes) {
    whole_hash hash;
    for (unsigned i = 0; i < 16; ++i) {
        // Gives the bytes F0 to FF, each different, so that a writer which reversed or shifted the
        // hash would be caught.
        hash.bytes[i] = static_cast<unsigned char>(0xF0 + i);
    }
    const bytes hash_bytes(hash.bytes, hash.bytes + 16);
    EXPECT_EQ(as_text(write_hello({.protocol = 3, .version = "v"})), le32(3) + "v");
    // The flags 5 set two bits at once, open_home's 4 and the bit 1, and both have to arrive in
    // the one byte.
    EXPECT_EQ(as_text(write_open({.role = repair_role::copy, .flags = 5, .path = "p"})),
              bytes(1, '\1') + bytes(1, '\5') + "p");
    EXPECT_EQ(as_text(write_opened({.size = 10})), u64(10));
    EXPECT_EQ(as_text(write_size({.size = 4096})), le32(4096));
    EXPECT_EQ(as_text(write_scanned({.blocks_found = 7})), le32(7));
    EXPECT_EQ(as_text(write_apply({.size = 10, .check = true})), le32(10) + bytes(1, '\1'));
    EXPECT_EQ(as_text(write_apply({.size = 10, .check = false})), le32(10) + bytes(1, '\0'));
    EXPECT_EQ(as_text(write_applied({.length = 10})), u64(10));
    EXPECT_EQ(as_text(write_hashed({.hash = hash, .length = 10})), hash_bytes + u64(10));
    EXPECT_EQ(as_text(write_error({.fault = server_fault::system, .error = 5, .text = "EIO"})),
              le32(1) + le32(5) + "EIO");
    // For a refusal the writer leaves the text out and puts the kind, here 4, and the 8-byte value
    // in its place: 20 bytes in all. The reader would reject a refusal that brought a text. The
    // value exceeds 32 bits to show that its upper half is written too.
    EXPECT_EQ(as_text(write_error({.fault = server_fault::refused,
                                   .text = "dropped",
                                   .refusal = refusal_kind::size_disagrees,
                                   .value = 0x100000002})),
              le32(5) + le32(0) + le32(4) + u64(0x100000002));

    // Spans, offsets and piece hashes are records of a stream, not payloads, so their writers fill
    // a buffer that the caller supplies with the record's full size. The values have a different
    // byte in each place, which shows up any swap of bytes or fields.
    unsigned char span[span_record_size];
    write_span(span, {.offset = 0x01020304, .length = 0x0A0B0C0D});
    EXPECT_EQ(bytes(span, span + 8), le32(0x01020304) + le32(0x0A0B0C0D));
    EXPECT_EQ(read_span(span).offset, 0x01020304u);
    EXPECT_EQ(read_span(span).length, 0x0A0B0C0Du);
    unsigned char offset[offset_record_size];
    write_offset(offset, 0x01020304);
    EXPECT_EQ(bytes(offset, offset + 4), le32(0x01020304));
    EXPECT_EQ(read_offset(offset), 0x01020304u);
    unsigned char piece[piece_hash_size];
    // Goes out low byte first, as the number's two halves in u64 do. This is the order in which
    // PIECE_HASHES' stream carries it.
    write_piece_hash(piece, 0x8AA92DA18EDB594B);
    EXPECT_EQ(bytes(piece, piece + 8), u64(0x8AA92DA18EDB594B));
    EXPECT_EQ(read_piece_hash(piece), 0x8AA92DA18EDB594Bu);
}

// A link for a client's side that reads the answers `input` holds and writes its requests into a
// file of its own.
struct answering_link {
    // Input and output are separate files, so writing a request doesn't move the place from which
    // the next answer is read.
    stream_handle in{std::tmpfile()};
    stream_handle out{std::tmpfile()};

    // The rewind is needed twice over: after the write the position is at the end, where a read
    // would find nothing, and C asks for a repositioning or a flush between writing a stream and
    // reading it.
    explicit answering_link(const bytes& input) {
        std::fwrite(input.data(), 1, input.size(), in.get());
        std::rewind(in.get());
    }
};

// The length is counted from the payload given. An answer "a byte short" is thus an intact frame
// with 7 bytes in it, not a cut link, and it is the payload's reader that has to turn it down.
bytes frame_of(frame_type type, const bytes& payload) {
    return le32(static_cast<std::uint32_t>(payload.size())) + bytes(1, static_cast<char>(type)) +
           payload;
}

// The client's steps take an answer only whole: OPEN's and HASH's OK a byte short or long, and
// an ERROR that holds what no server sends, are the side's breach; a whole ERROR is the server's
// failure, its fields kept.
TEST(repair_wire, the_client_takes_each_answer_only_whole) {
    const bytes hash(16, '\xAB');
    const struct {
        const char* what;
        bytes answer;
        link_status status;
    } opens[] = {
        {"a whole OK", frame_of(frame_type::ok, u64(10)), link_status::ok},
        {"an OK a byte short", frame_of(frame_type::ok, u64(10).substr(0, 7)),
         link_status::malformed},
        {"an OK a byte long", frame_of(frame_type::ok, u64(10) + "x"), link_status::malformed},
        {"an ERROR", frame_of(frame_type::error, le32(5) + le32(0) + le32(3) + u64(4)),
         link_status::server_failed},
        {"an ERROR of a refusal with a text",
         frame_of(frame_type::error, le32(5) + le32(0) + "a text"), link_status::malformed},
        {"an ERROR of an unknown fault", frame_of(frame_type::error, le32(40) + le32(0)),
         link_status::malformed},
    };
    for (const auto& c : opens) {
        // A new link for each answer, as the last one was used up by reading. It holds no HELLO,
        // because open_side begins with its own request and the answer to that.
        answering_link link(c.answer);
        repair_side side{.link = {.in = link.in.get(), .out = link.out.get()}};
        const repair_fault fault = open_side(side, "f", false, false);
        EXPECT_EQ(fault.link.status, c.status) << c.what;
        if (c.status == link_status::ok) {
            // The length from the OK is kept in the side, where the later steps can find it.
            EXPECT_EQ(side.size, 10u) << c.what;
        }
        if (c.status == link_status::server_failed) {
            // Fault 5, kind 3 and value 4 of the answer come back unchanged, so the caller can
            // word the failure without reading the frame again.
            EXPECT_EQ(fault.fault, server_fault::refused) << c.what;
            EXPECT_EQ(fault.refusal, refusal_kind::not_from_checksums) << c.what;
            EXPECT_EQ(fault.value, 4u) << c.what;
        }
    }
    const struct {
        const char* what;
        bytes answer;
        link_status status;
    } hashes[] = {
        {"a whole OK", frame_of(frame_type::ok, hash + u64(10)), link_status::ok},
        {"an OK a byte short", frame_of(frame_type::ok, hash + u64(10).substr(0, 7)),
         link_status::malformed},
        {"an OK a byte long", frame_of(frame_type::ok, hash + u64(10) + "x"),
         link_status::malformed},
    };
    for (const auto& c : hashes) {
        // Puts the bad answer on one side and then on the other, with a whole one opposite. A
        // result that named a fixed side would pass one round and fail the other.
        for (const repair_role at_fault : {repair_role::original, repair_role::copy}) {
            const bytes whole = frame_of(frame_type::ok, hash + u64(10));
            answering_link original(at_fault == repair_role::original ? c.answer : whole);
            answering_link copy(at_fault == repair_role::copy ? c.answer : whole);
            repair_session session;
            session.original.link = {.in = original.in.get(), .out = original.out.get()};
            session.copy.link = {.in = copy.in.get(), .out = copy.out.get()};
            const hashes_result result = compare_whole_hashes(session);
            EXPECT_EQ(result.fault.link.status, c.status) << c.what;
            if (c.status == link_status::ok) {
                // Both sides gave the same hash and the same length, so they have to be reported
                // equal.
                EXPECT_TRUE(result.equal) << c.what;
            } else {
                EXPECT_EQ(result.fault.side, at_fault) << c.what;
            }
        }
    }
}

// The client words each refusal of the copy's side from its kind and value, after the copy's name.
TEST(repair_wire, each_refusal_is_worded_by_the_client) {
    const struct {
        refusal_kind kind;
        // 4294967295 is the largest 32-bit number. It must be printed with all its digits, where a
        // signed 32-bit conversion would show -1.
        std::uint64_t value;
        const char* words;
    } cases[] = {
        {refusal_kind::no_block_size, 0, "the parts stream holds no usable block size"},
        {refusal_kind::copy_changed, 8,
         "changed during the run: the block at offset 8 has another checksum than it had"},
        {refusal_kind::not_from_checksums, 4,
         "the parts stream's record at offset 4 has the block's own checksum"},
        {refusal_kind::size_disagrees, 4294967295,
         "the parts stream ends the copy at 4294967295 bytes, not at the original's length"},
        {refusal_kind::malformed, 12, "the parts stream is malformed at byte 12"},
    };
    const side_names original{.role = "original", .operand = "original.bin"};
    const side_names copy{.role = "copy", .operand = "copy.bin"};
    for (const auto& c : cases) {
        // Filled as the client's steps leave it after a server's ERROR: the link status says that
        // the server failed, and `side` picks whose name leads the message.
        const repair_fault fault{.link = {link_status::server_failed, 0},
                                 .side = repair_role::copy,
                                 .fault = server_fault::refused,
                                 .refusal = c.kind,
                                 .value = c.value};
        // Has to start before the report is written. GetCapturedStderr below ends the capture, so
        // each round begins a new one; GoogleTest allows no second capture while one is running.
        testing::internal::CaptureStderr();
        const int status = report_repair_fault(fault, original, copy);
        // Compares the entire output: the copy's role and name, the words and one line feed. Any
        // mention of the original's name, which is passed in as well, would fail.
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  std::string("copy copy.bin: ") + c.words + "\n");
        // The exit status is 254 for all five kinds; only the words tell them apart.
        EXPECT_EQ(status, 254);
    }
}

} // namespace
