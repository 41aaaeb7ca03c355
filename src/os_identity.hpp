#pragma once

#include <cstdint>

namespace hiflip {

// What a comparison of the storage behind two open files found: two
// files; one file; perhaps one file (two identities that a mirror or an
// overlay gives one file alike, and ordinary copies may share too); or
// nothing, because an identity or a layer below it cannot be read.
enum class sameness { different, same, perhaps, unknown };

// Compares the storage behind two open files (POSIX descriptors or Windows
// handles) through every layer the system tells of, and the file systems
// that hold them; unknown when either identity cannot be read, which
// callers must never take as "different".
// Implemented in os_identity_posix.cpp and os_identity_windows.cpp.
sameness compare_storage(std::intptr_t first, std::intptr_t second);

// Whether standard output is closed, not a file, or a file whose identity
// can be read; false only when it is a file that cannot be told from any
// other, so that the messages must not go there.
bool standard_output_identity_known();

// Whether standard error writes into a file whose bytes are kept (a regular
// file or a block device, a disk file on Windows), which might be the input
// or the output; true when that cannot be told.
bool standard_error_holds_a_file();

}  // namespace hiflip
