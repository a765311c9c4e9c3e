// link_proxy: a remote shell for talmerex-repair's tests that stands between the client and the
// real remote shell and acts on the link at exact moments of the protocol.
//
//   link_proxy [ACTION...] -- COMMAND...
//
// It starts COMMAND (the real remote shell, with the host word and the remote command that the
// client appended) as its child and relays bytes both ways: the client's standard input to the
// child's, the child's standard output to the client's. It reads the client's bytes as frames
// (u32 little-endian payload length, one type byte, the payload), so that an action can wait for
// the Nth frame of a type that the client sends. TYPE and N are decimal; N counts from 1.
//
//   noise=HEX              writes these bytes to the client before anything else (a login that
//                          prints text)
//   flip=OFFSET            XORs the byte at OFFSET of the server's output with 0xFF
//   before=TYPE:N:COMMAND  runs `sh -c COMMAND`, and waits for it, before the Nth client frame of
//                          TYPE is passed on (to change a file at an exact protocol moment)
//   reply=TYPE:N:FTYPE:HEX answers the Nth client frame of TYPE itself with one frame of type
//                          FTYPE and payload HEX, instead of passing it on; from then on nothing
//                          passes either way
//   stall=TYPE:N           at the Nth client frame of TYPE stops relaying either way and reads
//                          nothing more, keeping every pipe open until the client has gone
//   progress=TYPE:N:STEP   answers the Nth client frame of TYPE with an endless stream of
//                          progress frames, the first telling STEP bytes (at least 1), each
//                          next one STEP more
//   linger                 does not end once the relays have: stays until a signal ends it
//   ignore-term            ignores SIGTERM
//
// The proxy ends with its child's exit status, 125 for a command line it can't read.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

enum class trigger_kind { before, reply, stall, progress };

// An action bound to the Nth client frame of a type.
struct trigger {
    trigger_kind kind = trigger_kind::before;
    unsigned type = 0;
    unsigned long nth = 0;
    std::string command;             // before
    unsigned reply_type = 0;         // reply
    std::string reply_payload;       // reply
    std::uint64_t progress_step = 0; // progress
};

struct proxy_plan {
    std::string noise;
    bool flip = false;
    std::uint64_t flip_at = 0;
    std::vector<trigger> triggers;
    bool linger = false;
    bool ignore_term = false;
    std::vector<std::string> command;
};

// What both relays share: once the link is the proxy's, the server's bytes no longer pass.
struct shared_state {
    std::mutex client_out; // one writer at a time on standard output
    std::atomic<bool> taken{false};
    std::atomic<bool> stalled{false}; // and nothing is closed either
};

bool write_all(int fd, const void* data, std::size_t length) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (length != 0) {
        const ssize_t wrote = write(fd, bytes, length);
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            return false;
        }
        bytes += wrote;
        length -= static_cast<std::size_t>(wrote);
    }
    return true;
}

bool to_client(shared_state& shared, const std::string& bytes) {
    const std::lock_guard<std::mutex> lock(shared.client_out);
    return write_all(STDOUT_FILENO, bytes.data(), bytes.size());
}

bool read_all(int fd, unsigned char* into, std::size_t length) {
    while (length != 0) {
        const ssize_t got = read(fd, into, length);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        into += got;
        length -= static_cast<std::size_t>(got);
    }
    return true;
}

bool from_hex(const std::string& hex, std::string& bytes) {
    if (hex.size() % 2 != 0) {
        return false;
    }
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        char* end = nullptr;
        const std::string pair = hex.substr(i, 2);
        const unsigned long value = std::strtoul(pair.c_str(), &end, 16);
        if (*end != '\0') {
            return false;
        }
        bytes += static_cast<char>(value);
    }
    return true;
}

std::string frame_bytes(unsigned type, const std::string& payload) {
    std::string bytes;
    const auto length = static_cast<std::uint32_t>(payload.size());
    for (int shift = 0; shift < 32; shift += 8) {
        bytes += static_cast<char>((length >> shift) & 0xFF);
    }
    bytes += static_cast<char>(type);
    return bytes + payload;
}

// Splits "a:b:rest" into `count` fields, the last one taking the rest.
std::vector<std::string> fields(const std::string& text, std::size_t count) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (out.size() + 1 < count) {
        const std::size_t colon = text.find(':', at);
        if (colon == std::string::npos) {
            return {};
        }
        out.push_back(text.substr(at, colon - at));
        at = colon + 1;
    }
    out.push_back(text.substr(at));
    return out;
}

bool read_trigger(trigger_kind kind, const std::string& value, std::size_t count, trigger& into) {
    const std::vector<std::string> parts = fields(value, count);
    if (parts.size() != count) {
        return false;
    }
    into.kind = kind;
    into.type = static_cast<unsigned>(std::strtoul(parts[0].c_str(), nullptr, 10));
    into.nth = std::strtoul(parts[1].c_str(), nullptr, 10);
    switch (kind) {
    case trigger_kind::before:
        into.command = parts[2];
        break;
    case trigger_kind::reply:
        into.reply_type = static_cast<unsigned>(std::strtoul(parts[2].c_str(), nullptr, 10));
        return from_hex(parts[3], into.reply_payload);
    case trigger_kind::progress:
        into.progress_step = std::strtoull(parts[2].c_str(), nullptr, 10);
        break;
    case trigger_kind::stall:
        break;
    }
    return into.nth != 0;
}

bool read_plan(int argc, char** argv, proxy_plan& plan) {
    int i = 1;
    for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        const std::string arg = argv[i];
        const std::size_t equals = arg.find('=');
        const std::string name = arg.substr(0, equals);
        const std::string value = equals == std::string::npos ? "" : arg.substr(equals + 1);
        trigger t;
        bool ok = true;
        if (name == "noise") {
            ok = from_hex(value, plan.noise);
        } else if (name == "flip") {
            plan.flip = true;
            plan.flip_at = std::strtoull(value.c_str(), nullptr, 10);
        } else if (name == "before") {
            ok = read_trigger(trigger_kind::before, value, 3, t);
        } else if (name == "reply") {
            ok = read_trigger(trigger_kind::reply, value, 4, t);
        } else if (name == "stall") {
            ok = read_trigger(trigger_kind::stall, value, 2, t);
        } else if (name == "progress") {
            ok = read_trigger(trigger_kind::progress, value, 3, t);
        } else if (name == "linger") {
            plan.linger = true;
        } else if (name == "ignore-term") {
            plan.ignore_term = true;
        } else {
            ok = false;
        }
        if (!ok) {
            std::fprintf(stderr, "link_proxy: can't read '%s'\n", arg.c_str());
            return false;
        }
        if (name == "before" || name == "reply" || name == "stall" || name == "progress") {
            plan.triggers.push_back(t);
        }
    }
    for (++i; i < argc; ++i) {
        plan.command.emplace_back(argv[i]);
    }
    if (plan.command.empty()) {
        std::fprintf(stderr, "link_proxy: no command after --\n");
        return false;
    }
    return true;
}

// Holds every pipe open and relays nothing more, until a signal ends the proxy: the client's, or
// at the latest an alarm five minutes on, so that a proxy whose client was killed (a test that
// failed by its time limit) does not stay behind.
[[noreturn]] void hold_forever() {
    alarm(300);
    for (;;) {
        pause();
    }
}

// Holds every pipe open and relays nothing more while the client lives: once it has closed its
// end of the proxy's output, the proxy ends.
[[noreturn]] void hold_while_client_lives() {
    alarm(300);
    pollfd output{STDOUT_FILENO, 0, 0};
    while (poll(&output, 1, -1) < 0 || (output.revents & (POLLERR | POLLHUP)) == 0) {
    }
    _exit(0);
}

// Sends progress frames to the client until it is gone.
void endless_progress(shared_state& shared, std::uint64_t step) {
    const std::uint64_t first = step == 0 ? 1 : step;
    for (std::uint64_t value = first;; value += step) {
        std::string payload;
        for (int shift = 0; shift < 64; shift += 8) {
            payload += static_cast<char>((value >> shift) & 0xFF);
        }
        if (!to_client(shared, frame_bytes(8, payload))) {
            return;
        }
    }
}

// What to do with a client frame before it is passed on: false when it must not be passed on,
// and from then on nothing the client sends is.
bool act_on_frame(const proxy_plan& plan, shared_state& shared, std::vector<unsigned long>& seen,
                  unsigned type) {
    ++seen[type];
    for (const trigger& t : plan.triggers) {
        if (t.type != type || t.nth != seen[type]) {
            continue;
        }
        switch (t.kind) {
        case trigger_kind::before:
            if (std::system(t.command.c_str()) != 0) {
                std::fprintf(stderr, "link_proxy: '%s' failed\n", t.command.c_str());
            }
            break;
        case trigger_kind::reply:
            shared.taken = true;
            to_client(shared, frame_bytes(t.reply_type, t.reply_payload));
            return false;
        case trigger_kind::stall:
            shared.stalled = true;
            shared.taken = true;
            hold_while_client_lives();
        case trigger_kind::progress:
            shared.taken = true;
            endless_progress(shared, t.progress_step);
            return false;
        }
    }
    return true;
}

// Reads the client's input to its end and drops it.
void drain_client() {
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
        if (got == 0 || (got < 0 && errno != EINTR)) {
            return;
        }
    }
}

// Passes the client's frames to the server, acting on each where the plan says, until the
// client's input ends; once the link has become the proxy's, the rest is dropped.
void relay_from_client(const proxy_plan& plan, shared_state& shared, int to_server) {
    std::vector<unsigned long> seen(256, 0);
    for (;;) {
        unsigned char header[5];
        if (!read_all(STDIN_FILENO, header, sizeof header)) {
            return;
        }
        const std::uint32_t length = std::uint32_t{header[0]} | std::uint32_t{header[1]} << 8 |
                                     std::uint32_t{header[2]} << 16 |
                                     std::uint32_t{header[3]} << 24;
        if (!act_on_frame(plan, shared, seen, header[4])) {
            drain_client();
            return;
        }
        if (!write_all(to_server, header, sizeof header)) {
            return;
        }
        std::vector<unsigned char> payload(64 * 1024);
        for (std::uint32_t left = length; left != 0;) {
            const std::size_t piece = std::min<std::size_t>(left, payload.size());
            if (!read_all(STDIN_FILENO, payload.data(), piece) ||
                !write_all(to_server, payload.data(), piece)) {
                return;
            }
            left -= static_cast<std::uint32_t>(piece);
        }
    }
}

// Passes the server's bytes to the client as they come, the one byte flipped where the plan
// says, until the server's output ends or the link has become the proxy's.
void relay_from_server(const proxy_plan& plan, shared_state& shared, int from_server) {
    std::uint64_t offset = 0;
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        const ssize_t got = read(from_server, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0 || shared.taken) {
            return;
        }
        const auto length = static_cast<std::uint64_t>(got);
        if (plan.flip && plan.flip_at >= offset && plan.flip_at < offset + length) {
            char& flipped = buffer[static_cast<std::size_t>(plan.flip_at - offset)];
            flipped = static_cast<char>(flipped ^ 0xFF);
        }
        offset += length;
        const std::lock_guard<std::mutex> lock(shared.client_out);
        if (shared.taken ||
            !write_all(STDOUT_FILENO, buffer.data(), static_cast<std::size_t>(got))) {
            return;
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    proxy_plan plan;
    if (!read_plan(argc, argv, plan)) {
        return 125;
    }
    signal(SIGPIPE, SIG_IGN);
    signal(SIGALRM, SIG_DFL);
    if (plan.ignore_term) {
        signal(SIGTERM, SIG_IGN);
    }
    int to_child[2];
    int from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) {
        std::perror("link_proxy: pipe");
        return 125;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        std::perror("link_proxy: fork");
        return 125;
    }
    if (pid == 0) {
        dup2(to_child[0], STDIN_FILENO);
        dup2(from_child[1], STDOUT_FILENO);
        for (const int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) {
            close(fd);
        }
        signal(SIGPIPE, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        std::vector<char*> args;
        for (std::string& word : plan.command) {
            args.push_back(word.data());
        }
        args.push_back(nullptr);
        execvp(args[0], args.data());
        std::perror("link_proxy: exec");
        _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    shared_state shared;
    if (!plan.noise.empty()) {
        to_client(shared, plan.noise);
    }
    std::thread server_side([&] {
        relay_from_server(plan, shared, from_child[0]);
        if (shared.stalled) {
            hold_while_client_lives();
        }
        if (!plan.linger) {
            const std::lock_guard<std::mutex> lock(shared.client_out);
            close(STDOUT_FILENO);
        }
    });
    relay_from_client(plan, shared, to_child[1]);
    close(to_child[1]);
    server_side.join();
    if (plan.linger) {
        hold_forever();
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
