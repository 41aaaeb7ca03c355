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
  // Asked to stop by an interrupt or termination: the process then ends as
  // that signal ends it (on Windows with the status of a Ctrl-C exit); the
  // shell's number for Ctrl-C is the status only where that cannot be done.
  interrupted = 130,
};

}  // namespace hiflip
