#pragma once

#include <cstdint>
#include <vector>

#include "file_facts.hpp"
#include "os_file.hpp"

namespace hiflip {

// What the POSIX files learn of an open descriptor. The attributes and the
// layers are the platform's own (os_identity_linux.cpp: statx, statfs,
// sysfs and the loop devices' records); the rest is plain POSIX
// (os_identity_posix.cpp).

// The facts of an open descriptor: its attributes, with the layers still
// to learn.
file_facts learn_facts(int fd);

// The kind of a file by its mode.
file_kind kind_of(unsigned mode);

// Reads the attributes of an open descriptor afresh from its file system
// (a FUSE mount or a network file system may otherwise answer from a cache
// that still holds the time from before the last change); false when they
// cannot be read.
bool read_attributes(int fd, extent& attributes);

// Learns the layers below a file, once: where its bytes lie and what holds
// the file system it lies on; unreadable when a layer cannot be read.
void learn_layers(int fd, file_facts& facts);

// Lists the loop devices with something attached, once a run; unreadable
// when they cannot be listed or a record cannot be read.
const std::vector<loop_record>& loop_devices(learned& how);

// Opens the node of the block device `device`, to drop its cache; not open
// when that fails.
os_file open_block_device(std::uint64_t device);

// Whether the system forbids writing the file whatever its permissions:
// an append-only or immutable file, a read-only block device.
bool write_forbidden(int fd, file_kind kind);

// Opens with O_CLOEXEC, retrying when a signal interrupts the open, and
// keeps the file off descriptors 0, 1 and 2 (os_file_posix.cpp).
std::intptr_t open_descriptor(const char* path, int flags, unsigned mode = 0);

// The same-file answer for two open descriptors and their facts: learns
// the layers, and which back a loop device, where the rules need them.
same_file_answer compare_open(int a_fd, file_facts& a, int b_fd, file_facts& b);

// The facts of standard output (1) or standard error (2), learned once;
// closed when the process started with it closed (os_file_posix.cpp).
file_facts& standard_stream_facts(int fd);

// Forgets them, so that they are learned again: for a process that points
// its standard streams elsewhere after a run (a test).
void forget_standard_stream_facts();

}  // namespace hiflip
