// The whole life of a program's output file (talmerex's parts file, talmerex-checksum's checksum
// file; both formats start with the block size): the check that its name can be created, its
// creation beside its real name, and its commit or discard. It takes the real name only once it
// is complete, so a failed or killed run never leaves a partial output file behind; where the
// system can, a killed run leaves nothing at all. Prints nothing.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

struct output_file {
    std::string name;          // the real name, which it takes at the commit
    std::string temp_name{};   // where it is written until then; empty while it has no name
    std::FILE* file = nullptr; // open for binary writing, positioned behind the header
    bool temp_deleted_at_close = false; // the system deletes it at its close until the commit
};

// What became of an operation on the output file. Each field is 0 or the system's error number.
struct output_outcome {
    int error = 0;         // the operation failed: no output file was made or changed
    int temp_error = 0;    // the temporary file could not be deleted and is left behind
    int earlier_error = 0; // an earlier file of the name could not be deleted
};

// Creates the output file for `output.name` in the same folder, without a name or with one that the
// system deletes when the process ends where it can (see create_temp_beside), else under a
// temporary name, and writes its header, the block size. First, where a plain create of the name
// would fail (a folder stands there, or a file this user may not write), fails with that create's
// error, before anything is created or changed. On failure nothing is left but, when `temp_error`
// says so, the temporary file.
output_outcome create_output_file(output_file& output, std::uint32_t block_size);

// Closes the output file and, when it holds records, gives it its real name, replacing any
// earlier file of that name in one step. When it holds none it is deleted together with any
// earlier file of that name, as nothing is to repair. A failed close or rename discards it.
output_outcome commit_output_file(output_file& output, bool has_records);

// Closes and deletes the unfinished output file; an earlier file of the real name stays.
output_outcome discard_output_file(output_file& output);
