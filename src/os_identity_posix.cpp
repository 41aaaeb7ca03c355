#include "os_identity.hpp"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include "os_layers.hpp"
#include "same_file.hpp"

namespace hiflip {

file_kind kind_of(unsigned mode) {
  switch (mode & S_IFMT) {
    case S_IFREG: return file_kind::regular;
    case S_IFBLK: return file_kind::block;
    case S_IFCHR: return file_kind::character;
    case S_IFIFO: return file_kind::fifo;
    case S_IFSOCK: return file_kind::socket;
    case S_IFDIR: return file_kind::directory;
    default: return file_kind::other;
  }
}

file_facts learn_facts(int fd) {
  file_facts facts;
  facts.known = read_attributes(fd, facts.self);
  // An open file's kind never changes, so the system's own record tells it
  // where the file system cannot answer afresh: kinds still decide (a pipe
  // is never a regular file) while the identity stays unknown.
  struct stat info {};
  if (!facts.known && ::fstat(fd, &info) == 0) facts.self.kind = kind_of(info.st_mode);
  return facts;
}

namespace {

void learn_loops(file_facts& facts) {
  if (facts.loops != learned::not_yet) return;
  learned how = learned::not_yet;
  const auto& loops = loop_devices(how);
  facts.loops = how;
  facts.backs_loop = how == learned::known && !loops_over(loops, facts.self).empty();
}

}  // namespace

same_file_answer compare_open(int a_fd, file_facts& a, int b_fd, file_facts& b) {
  if (needs_layers(a, b)) {
    learn_layers(a_fd, a);
    learn_layers(b_fd, b);
  }
  if (needs_loops(a, b)) {
    learn_loops(a);
    learn_loops(b);
  }
  return compare(a, b);
}

sameness compare_storage(std::intptr_t first, std::intptr_t second) {
  const int x = static_cast<int>(first), y = static_cast<int>(second);
  file_facts a = learn_facts(x), b = learn_facts(y);
  return compare_open(x, a, y, b).answer;
}

// A file whose attributes can be read can be told from any other: where a
// rule needs more of it that cannot be read, the comparison is unknown and
// the stream is taken for the file it is compared with. A block device is
// its layers: one whose layers cannot be read is told from nothing.
bool standard_stream_identified(standard_stream which) {
  const int fd = which == standard_stream::output ? STDOUT_FILENO : STDERR_FILENO;
  file_facts& facts = standard_stream_facts(fd);
  if (facts.closed) return true;
  if (!facts.known) return false;
  if (facts.self.kind != file_kind::block) return true;
  learn_layers(fd, facts);
  return facts.layers == learned::known;
}

}  // namespace hiflip
