#pragma once

#include <vector>

#include "file_facts.hpp"

namespace hiflip {

// The decisions of a run, each a pure function of the files' facts, so
// that a table of values tests it without any file.

// What the same-file rules say of two files, and whether the facts settle
// it: "different" settled needs no probe (two files of one local file
// system); "perhaps" settled is refused, as one may lie inside the other
// (a file system image and a mirror of a file in it), where the bytes at
// offset 0 cannot tell; "unknown" settled is a safeguard that could not be
// carried out where the bytes cannot stand in for it (the loop devices
// could not be listed), and is refused too. Unsettled, "perhaps" and
// "unknown" (an identity or a layer that cannot be read) go to the probe.
struct same_file_answer {
  sameness answer = sameness::unknown;
  bool settled = false;
};

// Whether the rules need the layers below the two files (a block device's
// disk, a loop device's backing file, what holds a file system): not where
// kinds or the plain numbers decide.
bool needs_layers(const file_facts& a, const file_facts& b);

// Whether the rules need to know which of the two files back a loop
// device: where one lies on a file system that shows other file systems'
// files and the other could be an image that such a mirror shows a file of.
bool needs_loops(const file_facts& a, const file_facts& b);

// The same-file answer, composed over every layer: a holder that is the
// other file makes the pair the same; one that is only perhaps the other
// makes it perhaps, and settled. Unknown where a part the rules need is
// not learned or could not be read.
same_file_answer compare(const file_facts& a, const file_facts& b);

// Whether `file` may be the file or pipe that a standard stream writes to,
// given what compare found. Kinds decide first: a pipe, a socket or a
// character device is never a regular file or a block device. A character
// device (a terminal, the null device) never counts, as it keeps nothing
// to find mixed, nor does a closed stream.
bool may_be_standard_stream(const file_facts& file, const file_facts& stream, sameness answer);

// What to do with an existing output before the copy.
enum class output_step {
  keep,    // nothing to empty: a FIFO or a device that keeps no bytes
  empty,   // emptied with no probe
  probe,   // its first block decides (probe_output)
  refuse,  // the same file, or not told from it: Error 3
};

// `positional`: the output keeps bytes at offsets (a regular file or a
// block device); `probe_possible`: it can be read back and the input read
// at offsets; `input_empty`: the input has no byte, so there is nothing to
// probe with. Neither "perhaps" nor "unknown" is ever emptied unprobed.
output_step decide_output(const same_file_answer& identity, bool positional, bool probe_possible, bool input_empty);

// Whether a probe must drop the caches of the loop devices over the output
// before reading the input again: where the input may be shown from a loop
// device's bytes (a block device, a file on any file system but a local
// one).
bool probe_needs_loop_caches(const file_facts& input);

// The loop devices whose backing file is `file`, whose caches keep its
// bytes.
std::vector<loop_record> loops_over(const std::vector<loop_record>& loops, const extent& file);

// What is known of one standard stream when a message is due.
struct stream_facts {
  bool identified = true;     // false: a file that cannot be told from any other
  bool carries_data = false;  // standard output with "-" as the output, or the same file or pipe as that
  bool is_input = false;
  bool is_output = false;
};

enum class message_stream { output, error, nowhere };

// The one rule of where the messages go: to standard output unless it
// carries the data, is the input or the output, or cannot be identified;
// then to standard error on the same terms; then nowhere.
message_stream pick_message_stream(const stream_facts& output, const stream_facts& error);

}  // namespace hiflip
