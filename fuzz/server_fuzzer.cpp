// Fuzzes talmerex-repair's server (serve_repair, repair_server.h) with the byte stream that a
// client would send it, fed through a stream in memory, its answers read by a checker that keeps
// none of them. The server may touch no file but the one it was asked to open: every OPEN frame
// of the input names one file that the fuzzer keeps in a folder of its own (or, where the path it
// typed holds "absent" or "folder", a name there that does not exist or the folder itself), the
// held streams go to that folder too (TMPDIR), and after each run the folder must hold that file
// and nothing else. The file is written anew before each run. A file may not grow past 1 MiB, so
// that an apply to a far offset fails as a full disk would, rather than making every later pass
// slow.
//
// What every run must give, whatever the input:
//   - the answers are whole frames, the first a HELLO, each of a type that a server sends and no
//     longer than the client takes for that type;
//   - every stream's END carries the length of the DATA frames before it;
//   - progress frames tell more each time;
//   - nothing follows an ERROR frame that tells of a breach of the protocol: the server ends.
//
// Input: the frames of a client, as fuzz/server_corpus/ holds them (fuzz/record_corpus.sh made
// those from real runs; see there), their OPEN frames rewritten as above.
#include "fuzz_kit.h"
#include "le32.h"
#include "repair_link.h"
#include "repair_server.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The version that both fuzzers speak, and that fuzz/record_corpus.sh writes into the HELLO
// frames it records, so that the corpus outlives the program's own version.
constexpr const char* fuzz_version = "fuzz";

constexpr rlim_t largest_file = 1024 * 1024;

// The file every run serves: lines of text, as fuzz/record_corpus.sh makes it.
std::string served_bytes() {
    std::string text;
    for (int line = 0; line < 120; ++line) {
        char buffer[64];
        std::snprintf(buffer, sizeof buffer,
                      "line %03d of the file that the repair fuzzers serve\n", line);
        text += buffer;
    }
    return text;
}

struct fixture {
    std::string folder;
    std::string file;
    std::string bytes;
};

void remove_fixture();

fixture& the_fixture() {
    static fixture made = [] {
        fixture f;
        // Under TMPDIR as the fuzzer was started (fuzz/run.sh's folder, which it removes: libFuzzer
        // may end the process without running what atexit registered).
        const char* temp = std::getenv("TMPDIR");
        std::string name =
            std::string(temp && *temp != '\0' ? temp : "/tmp") + "/server_fuzzer-XXXXXX";
        check(mkdtemp(name.data()) != nullptr, "mkdtemp");
        f.folder = name;
        f.file = f.folder + "/file";
        f.bytes = served_bytes();
        check(setenv("TMPDIR", f.folder.c_str(), 1) == 0, "setenv TMPDIR");
        const rlimit limit{largest_file, largest_file};
        check(setrlimit(RLIMIT_FSIZE, &limit) == 0, "setrlimit");
        std::signal(SIGXFSZ, SIG_IGN);
        std::atexit(remove_fixture);
        return f;
    }();
    return made;
}

void remove_fixture() {
    const fixture& f = the_fixture();
    unlink(f.file.c_str());
    rmdir(f.folder.c_str());
}

void reset_file(const fixture& f) {
    const int fd = open(f.file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    check(fd >= 0, "open the served file");
    check(fchmod(fd, 0600) == 0, "fchmod");
    check(write(fd, f.bytes.data(), f.bytes.size()) == static_cast<ssize_t>(f.bytes.size()),
          "write the served file");
    check(close(fd) == 0, "close the served file");
}

// True when the folder holds the served file, a regular file, and nothing else.
bool folder_holds_only_the_file(const fixture& f) {
    DIR* folder = opendir(f.folder.c_str());
    check(folder != nullptr, "opendir");
    bool only = true;
    while (const dirent* entry = readdir(folder)) {
        const std::string name = entry->d_name;
        if (name != "." && name != ".." && name != "file") {
            std::fprintf(stderr, "left in the folder: %s\n", name.c_str());
            only = false;
        }
    }
    closedir(folder);
    struct stat info {};
    return only && lstat(f.file.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The name that an OPEN frame's path stands for: a name in the fixture's folder that does not
// exist, the folder itself, or the served file.
std::string served_path(const std::string& typed, const fixture& f) {
    if (typed.find("absent") != std::string::npos) {
        return f.folder + "/absent";
    }
    return typed.find("folder") != std::string::npos ? f.folder : f.file;
}

// The input with every whole OPEN frame naming a file of the fixture's folder, its ~ not
// expanded (that would read the password database). Where a frame is not whole, or longer than
// any frame may be, the rest goes as it is: the server reads no frame of it.
std::vector<unsigned char> rewrite_opens(const std::uint8_t* data, std::size_t size,
                                         const fixture& f) {
    std::vector<unsigned char> out;
    std::size_t at = 0;
    while (size - at >= 5) {
        const std::uint32_t length = get_le32(data + at);
        const auto type = static_cast<frame_type>(data[at + 4]);
        if (length > max_frame_payload || size - at - 5 < length) {
            break;
        }
        const std::uint8_t* payload = data + at + 5;
        if (type == frame_type::open && length >= 2) {
            const std::string typed(reinterpret_cast<const char*>(payload) + 2, length - 2);
            const std::string path = served_path(typed, f);
            put_u32(out, static_cast<std::uint32_t>(2 + path.size()));
            out.push_back(static_cast<unsigned char>(frame_type::open));
            out.push_back(payload[0]);
            out.push_back(static_cast<unsigned char>(payload[1] & ~open_home));
            out.insert(out.end(), path.begin(), path.end());
        } else {
            out.insert(out.end(), data + at, data + at + 5 + length);
        }
        at += 5 + length;
    }
    out.insert(out.end(), data + at, data + size);
    return out;
}

// ---- The checker of the server's answers, a stream that keeps nothing.

struct answer_checker {
    unsigned char header[5] = {};
    std::size_t header_got = 0;
    std::uint32_t left = 0; // payload bytes of the current frame still to come
    frame_type type = frame_type::ok;
    std::vector<unsigned char> small; // the payload of a frame other than DATA
    std::uint64_t frames = 0;
    std::uint64_t stream_bytes = 0; // DATA bytes since the last END
    std::uint64_t progress_told = 0;
    bool ended = false; // an ERROR of a breach of the protocol came
    const char* fault = nullptr;
};

std::size_t largest_answer(frame_type type) {
    switch (type) {
    case frame_type::hello:
        return 4 + max_version_length;
    case frame_type::ok:
        return 32;
    case frame_type::error:
        return 8 + max_error_text;
    case frame_type::end:
    case frame_type::progress:
        return 8;
    case frame_type::data:
        return max_frame_payload;
    default:
        return 0;
    }
}

bool answer_type(frame_type type) {
    return type == frame_type::hello || type == frame_type::ok || type == frame_type::error ||
           type == frame_type::data || type == frame_type::end || type == frame_type::progress;
}

std::uint64_t get_u64(const std::vector<unsigned char>& bytes) {
    return get_le32(bytes.data()) | std::uint64_t{get_le32(bytes.data() + 4)} << 32;
}

// Judges a whole frame.
void frame_done(answer_checker& c) {
    if (c.ended) {
        c.fault = "a frame after an ERROR of a breach of the protocol";
    } else if ((c.frames == 0) != (c.type == frame_type::hello)) {
        c.fault = "a HELLO that is not the first frame, or a first frame that is no HELLO";
    } else if (c.type == frame_type::end && c.small.size() == 8 &&
               get_u64(c.small) != c.stream_bytes) {
        c.fault = "an END whose length is not that of the stream's DATA frames";
    } else if (c.type == frame_type::progress && c.small.size() == 8 &&
               get_u64(c.small) <= c.progress_told) {
        c.fault = "a progress frame that tells no more than the one before";
    } else if ((c.type == frame_type::end || c.type == frame_type::progress) &&
               c.small.size() != 8) {
        c.fault = "an END or progress frame without its u64";
    } else if (c.type == frame_type::error && c.small.size() >= 8 &&
               (get_le32(c.small.data()) == 0 || get_le32(c.small.data()) > 10)) {
        c.fault = "an ERROR of a kind the client does not know";
    } else if (c.type == frame_type::error && c.small.size() < 8) {
        c.fault = "an ERROR frame without its kind and error number";
    }
    // A stream ends with its END, or is given up for an ERROR frame.
    if (c.type == frame_type::end || c.type == frame_type::error) {
        c.stream_bytes = 0;
    } else if (c.type == frame_type::progress && c.small.size() == 8) {
        c.progress_told = get_u64(c.small);
    } else if (c.type == frame_type::error && c.small.size() >= 8 &&
               get_le32(c.small.data()) == static_cast<std::uint32_t>(server_fault::protocol)) {
        c.ended = true;
    }
    ++c.frames;
    c.small.clear();
}

ssize_t check_answers(void* cookie, const char* data, std::size_t size) {
    auto& c = *static_cast<answer_checker*>(cookie);
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    for (std::size_t at = 0; at < size && c.fault == nullptr;) {
        if (c.header_got < 5) {
            c.header[c.header_got++] = bytes[at++];
            if (c.header_got == 5) {
                c.left = get_le32(c.header);
                c.type = static_cast<frame_type>(c.header[4]);
                if (!answer_type(c.type) || c.left > largest_answer(c.type)) {
                    c.fault = "a frame of a type no server sends, or longer than its type allows";
                }
            }
        } else {
            const std::size_t take = std::min<std::size_t>(c.left, size - at);
            if (c.type == frame_type::data) {
                c.stream_bytes += take;
            } else {
                c.small.insert(c.small.end(), bytes + at, bytes + at + take);
            }
            at += take;
            c.left -= static_cast<std::uint32_t>(take);
        }
        if (c.header_got == 5 && c.left == 0 && c.fault == nullptr) {
            frame_done(c);
            c.header_got = 0;
        }
    }
    return static_cast<ssize_t>(size);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fixture& f = the_fixture();
    reset_file(f);
    std::vector<unsigned char> input = rewrite_opens(data, size, f);
    // fmemopen takes no empty buffer everywhere: an empty input is an empty file.
    std::FILE* in =
        input.empty() ? std::fopen("/dev/null", "rb") : fmemopen(input.data(), input.size(), "rb");
    check(in != nullptr, "open the input");
    answer_checker checker;
    std::FILE* out =
        fopencookie(&checker, "wb",
                    {.read = nullptr, .write = check_answers, .seek = nullptr, .close = nullptr});
    check(out != nullptr, "fopencookie");
    serve_repair(in, out, fuzz_version);
    check(std::fclose(out) == 0, "close the answers");
    std::fclose(in);
    if (checker.fault != nullptr) {
        check(false, checker.fault);
    }
    check(checker.header_got == 0, "the answers end inside a frame");
    check(folder_holds_only_the_file(f), "the folder holds the served file and nothing else");
    return 0;
}
