// The shared words of an apply's refusals.
#include "refusal_words.h"

std::string changed_block_words(std::uint64_t offset) {
    return "the block at offset " + std::to_string(offset) + " has another checksum";
}

// Has no subject: the caller puts the stream's name before it. A length of 4096 gives "ends the
// copy at 4096 bytes".
std::string copy_end_words(std::uint64_t length) {
    return "ends the copy at " + std::to_string(length) + " bytes";
}

std::string malformed_at_words(std::uint64_t position) {
    return "malformed at byte " + std::to_string(position);
}
