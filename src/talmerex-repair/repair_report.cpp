// talmerex-repair's reports of a side that failed.
#include "repair_report.h"

#include "exit_status.h"
#include "refusal_words.h"
#include "report.h"

#include <cerrno>
#include <cstring>

namespace {

// "the link to HOST", or for a local side "the link to the local server of the copy".
std::string link_name(const side_names& side) {
    return side.host.empty() ? std::string("the link to the local server of the ") + side.role
                             : "the link to " + shown(stderr, side.host);
}

std::string where(const side_names& side) {
    return side.host.empty() ? std::string("the local server of the ") + side.role
                             : shown(stderr, side.host);
}

// The line after a failure of a side whose operand is also a local file's name, and `status`.
int with_local_hint(const side_names& side, int status) {
    if (side.local_file_too && status != exit_ok) {
        const std::string operand = shown(stderr, side.operand);
        print_error("%s names a file on the host %s; the local file of that name is written ./%s\n",
                    operand.c_str(), shown(stderr, side.host).c_str(), operand.c_str());
    }
    return status;
}

int report_side_fault(const repair_fault& fault, const side_names& side);

// Text that the other side sent, which no user typed: its control bytes are written visibly
// wherever it goes, a file or a pipe too, since whatever shows that file later (a terminal, a
// pager) would act on them.
std::string from_other_side(const std::string& text) {
    return shown_name(text);
}

// The number that a failed call's report ends the run with: the error number itself, where it
// can't be taken for one of the statuses that talmerex-repair gives a meaning of its own.
int status_of_error(int error) {
    return error > 0 && error < exit_link ? error : exit_unusable;
}

// "temporary folder FOLDER: TEXT", " on HOST" after the folder for a remote side's: the folder
// that holds a side's streams is full or can't be used. A side's folder and text came over the
// link, as any text a side sends, and are shown as such; this program's own are its user's.
int report_temp_folder(const repair_fault& fault, const std::string& host, bool here) {
    const std::size_t split = fault.text.find('\0');
    const std::string folder = fault.text.substr(0, split);
    const std::string text =
        split == std::string::npos ? std::string() : fault.text.substr(split + 1);
    print_error("temporary folder %s%s: %s\n",
                (here ? shown(stderr, folder) : from_other_side(folder)).c_str(),
                host.empty() ? "" : (" on " + shown(stderr, host)).c_str(),
                (here ? text : from_other_side(text)).c_str());
    return status_of_error(fault.error);
}

// Why the copy's side refused a parts stream, from the refusal's kind and value, in the words
// that talmerex-apply gives the same refusal where it has one.
std::string refusal_text(const repair_fault& fault) {
    switch (fault.refusal) {
    case refusal_kind::no_block_size:
        return "the parts stream holds no usable block size";
    case refusal_kind::copy_changed:
        return "changed during the run: " + changed_block_words(fault.value) + " than it had";
    case refusal_kind::not_from_checksums:
        return "the parts stream's record at offset " + std::to_string(fault.value) +
               " has the block's own checksum";
    case refusal_kind::size_disagrees:
        return "the parts stream " + copy_end_words(fault.value) + ", not at the original's length";
    case refusal_kind::malformed:
        break;
    }
    return "the parts stream is " + malformed_at_words(fault.value);
}

} // namespace

int report_unreachable(const side_names& side, const std::string& ending) {
    print_error("could not reach %s: %s\n", where(side).c_str(), ending.c_str());
    return with_local_hint(side, exit_link);
}

int report_not_a_server(const side_names& side) {
    print_error("%s answered with something other than talmerex-repair's first frame: does the "
                "remote shell's login print text, or is the remote program another?\n",
                where(side).c_str());
    return with_local_hint(side, exit_link);
}

int report_other_version(const side_names& side, const std::string& theirs) {
    print_error("%s runs talmerex-repair %s, not this one's version: both sides need the same\n",
                where(side).c_str(), from_other_side(theirs).c_str());
    return with_local_hint(side, exit_link);
}

int report_repair_fault(const repair_fault& fault, const side_names& original,
                        const side_names& copy) {
    const side_names& side = fault.side == repair_role::original ? original : copy;
    return with_local_hint(side, report_side_fault(fault, side));
}

namespace {

// Reports a failed step of `side`, the side at fault, and returns its status.
int report_side_fault(const repair_fault& fault, const side_names& side) {
    const std::string file = shown(stderr, side.operand);
    switch (fault.link.status) {
    case link_status::ok:
        return exit_ok;
    case link_status::cut:
        print_error("%s was cut\n", link_name(side).c_str());
        return exit_link;
    case link_status::read_failed:
    case link_status::write_failed:
        if (fault.error == EPIPE) {
            print_error("%s was cut\n", link_name(side).c_str());
        } else {
            print_error("%s failed: %s\n", link_name(side).c_str(), std::strerror(fault.error));
        }
        return exit_link;
    case link_status::timed_out:
        print_error("%s moved nothing for %d %s\n", link_name(side).c_str(), fault.error,
                    fault.error == 1 ? "second" : "seconds");
        return exit_link;
    case link_status::malformed:
        print_error("%s broke the protocol: it sent what was not asked for\n", where(side).c_str());
        return exit_link;
    case link_status::server_failed:
        break;
    }
    switch (fault.fault) {
    case server_fault::system:
        // The text is the side's own system's, which says it in that system's words.
        print_error("%s %s: %s\n", side.role, file.c_str(), from_other_side(fault.text).c_str());
        return status_of_error(fault.error);
    case server_fault::not_regular:
        print_error("%s %s: not a regular file\n", side.role, file.c_str());
        return exit_unusable;
    case server_fault::too_large:
        print_error("%s %s: 4 GiB or more, too large for the set's formats\n", side.role,
                    file.c_str());
        return exit_unusable;
    case server_fault::changed:
        print_error("%s %s: ended early; it changed during the run\n", side.role, file.c_str());
        return exit_unusable;
    case server_fault::refused:
        print_error("%s %s: %s\n", side.role, file.c_str(), refusal_text(fault).c_str());
        return exit_unusable;
    case server_fault::no_user:
        print_error("%s %s: the remote system knows no user %s\n", side.role, file.c_str(),
                    from_other_side(fault.text).c_str());
        return status_of_error(fault.error);
    case server_fault::no_home:
        print_error("%s %s: the remote user has no home folder\n", side.role, file.c_str());
        return status_of_error(fault.error);
    case server_fault::grew:
        print_error("%s %s: grew during the run\n", side.role, file.c_str());
        return exit_unusable;
    case server_fault::shrank:
        print_error("%s %s: shrank during the run\n", side.role, file.c_str());
        return exit_unusable;
    case server_fault::locked:
        print_error("%s %s: another run holds it\n", side.role, file.c_str());
        return exit_unusable;
    case server_fault::temp_folder:
        return report_temp_folder(fault, fault.here ? std::string() : side.host, fault.here);
    case server_fault::protocol:
        break;
    }
    print_error("%s refused a request: the two sides do not understand each other\n",
                where(side).c_str());
    return exit_link;
}

} // namespace
