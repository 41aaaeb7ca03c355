/*
 * Checks each decision of same_file against tables of hand-built file_facts, with no file opened.
 * on builds a regular file whose bytes lie in itself, with layers and loops learned; with edits a
 * copy and keeps the bytes' place in step; disk_range builds a block device node over part of a
 * disk. Each row carries a name that the loop traces, so a failing row names its case.
 */
#include "same_file.hpp"

#include <gtest/gtest.h>

namespace hiflip {
namespace {

// Facts as a file would show them, with the layers learned and nothing
// below: a file on a device of its own file system.
file_facts on(std::uint64_t device, std::uint64_t inode, fs_class fs = fs_class::local,
              file_kind kind = file_kind::regular) {
  file_facts f;
  f.known = true;
  f.self.device = device;
  f.self.inode = inode;
  f.self.kind = kind;
  f.self.fs = fs;
  // Every file built here has size 100 and time 7, so files on two mounts differ only in device
  // and inode unless a case changes more.
  f.self.size = 100;
  f.self.mtime_sec = 7;
  f.layers = learned::known;
  // The bytes lie in the file itself, and compare reads below both against the other file's
  // holders and at its last step.
  f.below = f.self;
  f.loops = learned::known;
  return f;
}

// The facts with a change to the file's own attributes, which are also
// where its bytes lie when nothing is below it.
file_facts with(file_facts f, auto change) {
  // Unless below is a disk range, it is reset to self after the change, so a changed inode or time
  // also moves where the bytes lie.
  const bool nothing_below = !f.below.is_disk;
  change(f);
  if (nothing_below) f.below = f.self;
  return f;
}

// A block device node over a disk range.
file_facts disk_range(std::uint64_t rdev, std::uint64_t disk, std::uint64_t start, std::uint64_t end) {
  // Device 5 with the inode equal to rdev: two nodes built with one rdev are also one inode.
  file_facts f = on(5, rdev, fs_class::other, file_kind::block);
  f.self.rdev = rdev;
  f.below.is_disk = true;
  f.below.disk = disk;
  f.below.start = start;
  f.below.end = end;
  return f;
}

TEST(same_file, answers_each_pair_from_its_facts) {
  const file_facts plain = on(1, 10);
  // With layers and loops not learned, compare answers unknown wherever the kinds and plain
  // numbers leave the question open.
  const auto unlearned = [](file_facts f) {
    f.layers = f.loops = learned::not_yet;
    return f;
  };
  // Inode 10, size 100 and time 7 all match plain while the device differs, so only the bytes
  // could tell the two apart, and compare says perhaps.
  const file_facts mirror_of_plain = on(40, 10, fs_class::shows_others);
  // in_image lies on device 70, in a file system held by image's own extent, device 1 inode 20.
  const file_facts image = with(on(1, 20), [](auto& f) { f.backs_loop = true; });
  const file_facts in_image = with(on(70, 3), [](auto& f) {
    f.holders.push_back(on(1, 20).self);
  });
  struct pair_case {
    const char* name;
    file_facts a, b;
    sameness answer;
    bool settled;
  };
  // Worked cases: the overlay inode 10 | 1 << 60 differs from 10 only in the top ten bits, which
  // same_inode_number ignores, giving perhaps; a partition over [50, 80) overlaps its disk's [0,
  // 100), as 50 < 100 and 0 < 80, so it is the same but unsettled; [0, 50) and [50, 100) fail 50 <
  // 50 and differ.
  const pair_case cases[] = {
      {"one inode", plain, on(1, 10), sameness::same, true},
      {"two inodes of one local file system, layers unlearned", unlearned(plain), unlearned(on(1, 11)),
       sameness::different, true},
      {"two inodes of one file system that shows others", on(40, 1, fs_class::shows_others),
       on(40, 2, fs_class::shows_others), sameness::different, false},
      {"two file systems with equal inode numbers", on(1, 10), on(2, 10), sameness::different, false},
      {"two file systems, layers not learned", unlearned(on(1, 10)), unlearned(on(2, 10)), sameness::unknown, false},
      {"layers that could not be read", with(on(1, 10), [](auto& f) { f.layers = learned::unreadable; }), on(2, 10),
       sameness::unknown, false},
      {"an identity that could not be read", with(on(1, 10), [](auto& f) { f.known = false; }), on(1, 10),
       sameness::unknown, false},
      {"a mirror of the file: equal inode, size and time", plain, mirror_of_plain, sameness::perhaps, false},
      {"a mirror's file of another time", plain, with(mirror_of_plain, [](auto& f) { f.self.mtime_nsec = 1; }),
       sameness::different, false},
      {"an overlay's number with the layer in its top bits", plain,
       with(on(41, 10 | (std::uint64_t{1} << 60), fs_class::shows_others), [](auto& f) { f.self.overlay = true; }),
       sameness::perhaps, false},
      {"two pipes", on(9, 1, fs_class::other, file_kind::fifo), on(9, 2, fs_class::other, file_kind::fifo),
       sameness::different, true},
      {"one pipe", on(9, 1, fs_class::other, file_kind::fifo), on(9, 1, fs_class::other, file_kind::fifo),
       sameness::same, true},
      {"one socket, two streams", on(9, 1, fs_class::other, file_kind::socket),
       on(9, 1, fs_class::other, file_kind::socket), sameness::different, true},
      {"a pipe and a file whose identity cannot be read", on(9, 1, fs_class::other, file_kind::fifo),
       with(plain, [](auto& f) { f.known = false; }), sameness::different, true},
      {"two nodes of one character device",
       with(on(5, 1, fs_class::other, file_kind::character), [](auto& f) { f.self.rdev = 3; }),
       with(on(5, 2, fs_class::other, file_kind::character), [](auto& f) { f.self.rdev = 3; }), sameness::same,
       true},
      {"two nodes of one block device", disk_range(8, 8, 0, 100), disk_range(8, 8, 0, 100), sameness::same, true},
      {"a partition and its disk", disk_range(9, 8, 50, 80), disk_range(8, 8, 0, 100), sameness::same, false},
      {"two partitions of one disk", disk_range(9, 8, 0, 50), disk_range(10, 8, 50, 100), sameness::different,
       false},
      {"an image and a file in the file system it holds", image, in_image, sameness::same, true},
      {"a file in that file system and the image", in_image, image, sameness::same, true},
      {"a mirror of the image and a file in it", with(on(40, 20, fs_class::shows_others), [](auto& f) {
         // With size 100, the mirror's inode 20 matches the holder of in_image in inode, size and
         // time, so compare says perhaps, settled, because one may lie inside the other.
         f.self.size = 100;
       }),
       in_image, sameness::perhaps, true},
      {"a mirror's file and an image in use", on(40, 3, fs_class::shows_others), image, sameness::perhaps, true},
      {"an image in use and a mirror's file", image, on(40, 3, fs_class::shows_others), sameness::perhaps, true},
      {"a mirror's file and an image whose loops were not listed", on(40, 3, fs_class::shows_others),
       with(image, [](auto& f) { f.loops = learned::unreadable; }), sameness::unknown, true},
      {"a mirror's file and a plain file", on(40, 3, fs_class::shows_others), on(1, 30), sameness::different,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const same_file_answer answer = compare(c.a, c.b);
    EXPECT_EQ(answer.answer, c.answer);
    EXPECT_EQ(answer.settled, c.settled);
    // Only the answer is checked after swapping the pair, so no answer depends on which file comes
    // first.
    EXPECT_EQ(compare(c.b, c.a).answer, c.answer) << "not symmetric";
  }
}

// The file and the pipe are decided by the stream kind alone; the file and the block device need
// layers but not loops, because needs_loops looks only at pairs of regular files.
TEST(same_file, asks_for_layers_and_loops_only_where_the_rules_need_them) {
  struct need_case {
    const char* name;
    file_facts a, b;
    bool layers, loops;
  };
  const need_case cases[] = {
      {"two files of one local file system", on(1, 1), on(1, 2), false, false},
      {"one file", on(1, 1), on(1, 1), false, false},
      {"two local file systems", on(1, 1), on(2, 2), true, false},
      {"a local file and a mirror's", on(1, 1), on(40, 2, fs_class::shows_others), true, true},
      {"two mirrors' files", on(40, 1, fs_class::shows_others), on(41, 2, fs_class::shows_others), true, false},
      {"a file and a pipe", on(1, 1), on(9, 1, fs_class::other, file_kind::fifo), false, false},
      {"a file and a block device", on(1, 1), disk_range(8, 8, 0, 1), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(needs_layers(c.a, c.b), c.layers);
    EXPECT_EQ(needs_loops(c.a, c.b), c.loops);
  }
}

// Traces: settled different empties a positional output unprobed; unsettled different with a
// possible probe and a non-empty input goes to the probe; an empty input leaves nothing to probe
// with, so different empties and perhaps refuses; a FIFO is not positional, so different keeps it.
TEST(same_file, decides_what_an_existing_output_needs) {
  struct output_case {
    const char* name;
    same_file_answer identity;
    bool positional, probe_possible, input_empty;
    output_step expected;
  };
  const same_file_answer settled_different{sameness::different, true}, different{sameness::different, false},
      perhaps{sameness::perhaps, false}, perhaps_inside{sameness::perhaps, true}, same{sameness::same, true},
      unknown{sameness::unknown, false}, not_carried_out{sameness::unknown, true};
  const output_case cases[] = {
      {"two files of one local file system: no probe", settled_different, true, true, false, output_step::empty},
      {"another file by the layers: probed", different, true, true, false, output_step::probe},
      {"perhaps the input: probed", perhaps, true, true, false, output_step::probe},
      {"perhaps inside the input: refused", perhaps_inside, true, true, false, output_step::refuse},
      {"the same file", same, true, true, false, output_step::refuse},
      {"an identity that cannot be read: the bytes decide", unknown, true, true, false, output_step::probe},
      {"an identity that cannot be read and no probe: refused", unknown, true, false, false, output_step::refuse},
      {"a safeguard not carried out refuses, never passes", not_carried_out, true, true, false,
       output_step::refuse},
      {"an empty input and another file", different, true, true, true, output_step::empty},
      {"an empty input that is perhaps the output", perhaps, true, true, true, output_step::refuse},
      {"no probe possible, another file", different, true, false, false, output_step::empty},
      {"no probe possible, perhaps the input", perhaps, true, false, false, output_step::refuse},
      {"a FIFO that is another file", different, false, false, false, output_step::keep},
      {"a FIFO that cannot be told from the input", perhaps, false, false, false, output_step::refuse},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decide_output(c.identity, c.positional, c.probe_possible, c.input_empty), c.expected);
  }
}

TEST(same_file, finds_the_loop_devices_over_a_file) {
  // Two of the three records back the file at device 1, inode 10; a file on device 2 matches none,
  // and a block device matches none whatever its numbers, as loops_over keeps regular files only.
  const std::vector<loop_record> loops = {{100, 1, 10, 0, 0}, {101, 1, 11, 0, 0}, {102, 1, 10, 4096, 0}};
  EXPECT_EQ(loops_over(loops, on(1, 10).self).size(), 2U);
  EXPECT_TRUE(loops_over(loops, on(2, 10).self).empty());
  EXPECT_TRUE(loops_over(loops, on(1, 10, fs_class::local, file_kind::block).self).empty());
  EXPECT_FALSE(probe_needs_loop_caches(on(1, 10)));
  EXPECT_TRUE(probe_needs_loop_caches(on(40, 10, fs_class::shows_others)));
  EXPECT_TRUE(probe_needs_loop_caches(disk_range(8, 8, 0, 1)));
  EXPECT_TRUE(probe_needs_loop_caches(with(on(1, 10), [](auto& f) { f.known = false; })));
}

TEST(same_file, tells_a_standard_stream_by_kinds_first) {
  const file_facts file = on(1, 10), pipe = on(9, 1, fs_class::other, file_kind::fifo),
                   terminal = on(5, 1, fs_class::other, file_kind::character);
  // Every other fact of this stream is left at its default, so being closed is the only thing that
  // rules it out.
  const file_facts closed = with(file_facts{}, [](auto& f) { f.closed = true; });
  EXPECT_TRUE(may_be_standard_stream(file, on(1, 10), sameness::same));
  EXPECT_TRUE(may_be_standard_stream(file, on(1, 10), sameness::unknown));
  EXPECT_FALSE(may_be_standard_stream(file, on(1, 11), sameness::different));
  // The file keeps its regular kind while its identity is unknown, and a regular file never holds
  // a pipe's bytes, so the kinds decide before the answer is read.
  EXPECT_FALSE(may_be_standard_stream(with(file, [](auto& f) { f.known = false; }), pipe, sameness::unknown));
  EXPECT_FALSE(may_be_standard_stream(pipe, terminal, sameness::unknown));
  EXPECT_FALSE(may_be_standard_stream(file, closed, sameness::unknown));
}

TEST(same_file, picks_the_stream_for_the_messages) {
  // The fields go identified, carries_data, is_input, is_output, so unidentified{false} clears
  // identified alone and output{true, false, false, true} sets is_output alone.
  const stream_facts free{}, unidentified{false}, data{true, true}, input{true, false, true},
      output{true, false, false, true};
  struct message_case {
    const char* name;
    stream_facts out, err;
    message_stream expected;
  };
  // Standard error is judged only after standard output is ruled out, and when both are ruled out
  // the messages go nowhere.
  const message_case cases[] = {
      {"standard output first", free, free, message_stream::output},
      {"standard output carries the data", data, free, message_stream::error},
      {"standard output is the input", input, free, message_stream::error},
      {"standard output is the output", output, free, message_stream::error},
      {"standard output cannot be identified", unidentified, free, message_stream::error},
      {"both the data stream", data, data, message_stream::nowhere},
      {"standard error the input too", input, input, message_stream::nowhere},
      {"standard error cannot be identified", output, unidentified, message_stream::nowhere},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pick_message_stream(c.out, c.err), c.expected);
  }
}

}  // namespace
}  // namespace hiflip
