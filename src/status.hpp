#pragma once

namespace hiflip {

// The outcome of a run; its value is the process exit status.
enum class status : int {
  ok = 0,
  input_unusable = 1,
  output_unusable = 2,
  same_file = 3,
  read_failed = 4,
  write_failed = 5,
};

}  // namespace hiflip
