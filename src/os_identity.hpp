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

// Whether the open file lies on a file system that shows files kept by
// other file systems (a FUSE mirror, an overlay, a network share), where a
// write may wait in a cache of its own; true when that cannot be told.
// False on Windows.
bool shown_from_another_file_system(std::intptr_t file);

// Drops what each loop device whose backing file is `file` keeps cached of
// its bytes, so that a read through such a device (a FUSE mirror may show
// one as a file) asks the file again. Nothing on Windows, or where the
// devices cannot be listed.
void forget_loop_caches_over(std::intptr_t file);

// The two standard streams that messages may go to.
enum class standard_stream { output, error };

// Whether the standard stream is closed, something that keeps no file's
// bytes (a pipe, a socket, a terminal, a character device; a pipe or a
// device on Windows), or a file whose identity can be read; false only for
// a file that cannot be told from any other, which might be the input or
// the output, so that no message may go there.
bool standard_stream_identified(standard_stream which);

}  // namespace hiflip
