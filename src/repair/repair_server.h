// talmerex-repair's server: the side of a repair that holds one file, the original or the copy,
// and answers the client's requests about it over a link (repair_link.h). It reads nothing and
// writes nothing but the one file it is asked to open, and what it holds for the length of a
// request (a stream that crosses the link, held whole) lies in files without a name, so that it
// leaves nothing behind however the run ends. Prints nothing.
#pragma once

#include <cstdio>
#include <string_view>

// How a server's run ended.
enum class serve_end {
    done,          // the client said it was done, or closed the link between requests
    other_version, // the client speaks another version; the answer says which this is
    link_failed,   // the link failed or was cut in the middle of a request
    protocol,      // the client sent what makes no sense here
};

// Serves one client on `in` and `out` (the server's standard input and output), answering first
// with the program's `version` and the protocol's number.
serve_end serve_repair(std::FILE* in, std::FILE* out, std::string_view version);
