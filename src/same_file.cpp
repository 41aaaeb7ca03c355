#include "same_file.hpp"

#include <algorithm>

namespace hiflip {

namespace {

// A regular file or a block device: a file whose bytes are kept.
bool holds_bytes(file_kind kind) { return kind == file_kind::regular || kind == file_kind::block; }

bool is_stream(file_kind kind) { return kind == file_kind::fifo || kind == file_kind::socket; }

bool one_inode(const extent& a, const extent& b) { return a.device == b.device && a.inode == b.inode; }

// Two regular files of one local file system with two inode numbers: the
// kernel's numbers settle that they are two files, and neither can hold
// the file system that the other lies on, as no file system is stored in
// itself.
bool two_files_of_one_file_system(const extent& a, const extent& b) {
  return a.kind == file_kind::regular && b.kind == file_kind::regular && a.device == b.device &&
         a.inode != b.inode && a.fs == fs_class::local && b.fs == fs_class::local;
}

// Where the kinds or the numbers decide with no layer below.
bool decided_plainly(const extent& a, const extent& b) {
  if (one_inode(a, b) || is_stream(a.kind) || is_stream(b.kind)) return true;
  if (a.kind == file_kind::character && b.kind == file_kind::character) return true;
  if (a.kind == file_kind::block && b.kind == file_kind::block && a.rdev == b.rdev) return true;
  if (!holds_bytes(a.kind) || !holds_bytes(b.kind)) return true;
  return two_files_of_one_file_system(a, b);
}

// An overlay with xino puts the number of a lower layer's file system in the
// top bits of the inode number: the kernel takes one bit more than the
// layer number needs, so two file systems use two bits, and its limit of
// 500 layers at most ten.
constexpr int overlay_layer_bits = 10;

bool same_inode_number(const extent& a, const extent& b) {
  if (a.inode == b.inode) return true;
  if (!a.overlay && !b.overlay) return false;
  constexpr std::uint64_t low_bits = (std::uint64_t{1} << (64 - overlay_layer_bits)) - 1;
  return ((a.inode ^ b.inode) & low_bits) == 0;
}

// One regular file seen through a file system that shows another's (a FUSE
// mirror, an overlay) keeps its inode number, size and modification time
// while the device number differs. Ordinary copies between two tmpfs or
// ext4 mounts, which may share inode numbers, are not taken for one file.
bool seen_through_two_mounts(const extent& a, const extent& b) {
  return a.kind == file_kind::regular && b.kind == file_kind::regular &&
         (a.fs == fs_class::shows_others || b.fs == fs_class::shows_others) && same_inode_number(a, b) &&
         a.size == b.size && a.mtime_sec == b.mtime_sec && a.mtime_nsec == b.mtime_nsec;
}

bool overlap(const extent& a, const extent& b) { return a.start < b.end && b.start < a.end; }

// Two places where bytes finally lie.
sameness same_base(const extent& a, const extent& b) {
  if (a.is_disk || b.is_disk)
    return a.is_disk && b.is_disk && a.disk == b.disk && overlap(a, b) ? sameness::same : sameness::different;
  if (one_inode(a, b)) return overlap(a, b) ? sameness::same : sameness::different;
  if (a.kind == file_kind::character && b.kind == file_kind::character && a.rdev == b.rdev) return sameness::same;
  // Copies that keep the time, inode numbers that two file systems give
  // alike: only the bytes can tell these from one file.
  if (seen_through_two_mounts(a, b) && overlap(a, b)) return sameness::perhaps;
  return sameness::different;
}

// The most that `file` is of the holders of `inner`'s file system.
sameness held_by(const extent& file, const file_facts& inner) {
  sameness most = sameness::different;
  for (const extent& holder : inner.holders) {
    const sameness s = same_base(file, holder);
    if (s == sameness::same) return s;
    if (s == sameness::perhaps) most = s;
  }
  return most;
}

// A file on a file system that shows others' files may be a file inside an
// image that backs a loop device: the mirror hides the loop between them.
bool may_lie_in_image(const file_facts& shown, const file_facts& image) {
  return shown.self.fs != fs_class::local && image.backs_loop;
}

}  // namespace

bool needs_layers(const file_facts& a, const file_facts& b) {
  return a.known && b.known && !a.closed && !b.closed && !decided_plainly(a.self, b.self);
}

bool needs_loops(const file_facts& a, const file_facts& b) {
  if (!needs_layers(a, b) || a.self.kind != file_kind::regular || b.self.kind != file_kind::regular) return false;
  return (a.self.fs == fs_class::local) != (b.self.fs == fs_class::local);
}

// Kinds decide before identities, so a pipe is told from a file whose
// identity cannot be read.
same_file_answer compare(const file_facts& a, const file_facts& b) {
  const extent &x = a.self, &y = b.self;
  if (a.closed || b.closed || x.kind == file_kind::unknown || y.kind == file_kind::unknown) return {};
  // A socket keeps no bytes: what is written goes to its peer, and what is
  // read comes from the peer, so its two directions are two streams.
  if (x.kind == file_kind::socket && y.kind == file_kind::socket) return {sameness::different, true};
  if (a.known && b.known && one_inode(x, y)) return {sameness::same, true};
  // Nor does a pipe hold any file's bytes, whatever lies below the other.
  if (is_stream(x.kind) || is_stream(y.kind)) return {sameness::different, true};
  if (!a.known || !b.known) return {};
  // A device is its device number, whatever node names it, even a loop
  // device with nothing attached.
  const bool both_block = x.kind == file_kind::block && y.kind == file_kind::block;
  const bool both_character = x.kind == file_kind::character && y.kind == file_kind::character;
  if ((both_block || both_character) && x.rdev == y.rdev) return {sameness::same, true};
  if (both_character) return {sameness::different, true};
  if (!holds_bytes(x.kind) || !holds_bytes(y.kind)) return {sameness::different, false};
  if (two_files_of_one_file_system(x, y)) return {sameness::different, true};
  if (a.layers != learned::known || b.layers != learned::known) return {};
  if (needs_loops(a, b)) {
    // Which back a loop device cannot be told: no probe at offset 0 can
    // tell a file inside an image either.
    if (a.loops != learned::known || b.loops != learned::known) return {sameness::unknown, true};
    if (may_lie_in_image(a, b) || may_lie_in_image(b, a)) return {sameness::perhaps, true};
  }
  const sameness held = std::max(held_by(a.below, b), held_by(b.below, a), [](sameness p, sameness q) {
    const auto rank = [](sameness s) { return s == sameness::same ? 2 : s == sameness::perhaps ? 1 : 0; };
    return rank(p) < rank(q);
  });
  if (held == sameness::same) return {sameness::same, true};
  if (held == sameness::perhaps) return {sameness::perhaps, true};
  return {same_base(a.below, b.below), false};
}

bool may_be_standard_stream(const file_facts& file, const file_facts& stream, sameness answer) {
  if (stream.closed || !stream.known || stream.self.kind == file_kind::character) return false;
  if (file.self.kind != file_kind::unknown && holds_bytes(file.self.kind) != holds_bytes(stream.self.kind))
    return false;
  return answer != sameness::different;
}

output_step decide_output(const same_file_answer& identity, bool positional, bool probe_possible, bool input_empty) {
  const sameness s = identity.answer;
  if (s == sameness::same || (s != sameness::different && identity.settled)) return output_step::refuse;
  const bool different = s == sameness::different;
  if (!positional) return different ? output_step::keep : output_step::refuse;
  if (different && (identity.settled || input_empty || !probe_possible)) return output_step::empty;
  if (input_empty || !probe_possible) return output_step::refuse;
  return output_step::probe;
}

bool probe_needs_loop_caches(const file_facts& input) {
  return !input.known || input.self.kind == file_kind::block || input.self.fs != fs_class::local;
}

std::vector<loop_record> loops_over(const std::vector<loop_record>& loops, const extent& file) {
  std::vector<loop_record> over;
  if (file.kind != file_kind::regular) return over;
  std::copy_if(loops.begin(), loops.end(), std::back_inserter(over), [&](const loop_record& loop) {
    return loop.backing_device == file.device && loop.backing_inode == file.inode;
  });
  return over;
}

message_stream pick_message_stream(const stream_facts& output, const stream_facts& error) {
  const auto takes = [](const stream_facts& s) {
    return s.identified && !s.carries_data && !s.is_input && !s.is_output;
  };
  if (takes(output)) return message_stream::output;
  if (takes(error)) return message_stream::error;
  return message_stream::nowhere;
}

}  // namespace hiflip
