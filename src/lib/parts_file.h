// The parts file's whole life: the check that its name can be created, its creation beside its
// real name, and its commit or discard. It takes the real name only once it is complete, so a
// failed or killed run never leaves a partial parts file behind; where the system can, a killed
// run leaves nothing at all. Prints
// nothing.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

struct parts_file {
    std::string name;          // the real name, which it takes at the commit
    std::string temp_name{};   // where it is written until then; empty while it has no name
    std::FILE* file = nullptr; // open for binary writing, positioned behind the header
    bool temp_deleted_at_close = false; // the system deletes it at its close until the commit
};

// What became of an operation on the parts file. Each field is 0 or the system's error number.
struct parts_outcome {
    int error = 0;         // the operation failed: no parts file was made or changed
    int temp_error = 0;    // the temporary file could not be deleted and is left behind
    int earlier_error = 0; // an earlier parts file of the name could not be deleted
};

// Creates the parts file for `parts.name` in the same folder, without a name or with one that the
// system deletes when the process ends where it can (see create_temp_beside), else under a
// temporary name, and writes its header, the block size. First, where a plain create of the name
// would fail (a folder stands there, or a file this user may not write), fails with that create's
// error, before anything is created or changed. On failure nothing is left but, when `temp_error`
// says so, the temporary file.
parts_outcome create_parts_file(parts_file& parts, std::uint32_t block_size);

// Closes the parts file and, when it holds records, gives it its real name, replacing any
// earlier file of that name in one step. When it holds none it is deleted together with any
// earlier parts file of that name, as nothing is to repair. A failed close or rename discards it.
parts_outcome commit_parts_file(parts_file& parts, bool has_records);

// Closes and deletes the unfinished parts file; an earlier file of the real name stays.
parts_outcome discard_parts_file(parts_file& parts);
