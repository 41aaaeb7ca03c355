#pragma once

#include <cstdint>

#include "file_facts.hpp"

namespace hiflip {

// Compares the storage behind two open files (POSIX descriptors or Windows
// handles) through every layer the system tells of, and the file systems
// that hold them; unknown when either identity cannot be read, which
// callers must never take as "different".
// Implemented in os_identity_posix.cpp and os_identity_windows.cpp.
sameness compare_storage(std::intptr_t first, std::intptr_t second);

// The two standard streams that messages may go to.
enum class standard_stream { output, error };

// Whether the standard stream is closed, something that keeps no file's
// bytes (a pipe, a socket, a terminal, a character device; a pipe or a
// device on Windows), or a file whose identity can be read; false only for
// a file that cannot be told from any other, which might be the input or
// the output, so that no message may go there.
bool standard_stream_identified(standard_stream which);

}  // namespace hiflip
