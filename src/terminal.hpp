#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace hiflip {

// Where the messages and the progress line are written: standard output or
// standard error, or what a test puts in their place.
class console {
 public:
  virtual ~console() = default;

  // Writes all of `text`, in order, each '\n' as the platform's line end;
  // false when the stream did not take all of it. Callers ignore that: a
  // failing console changes nothing.
  virtual bool write(std::string_view text) = 0;
};

// A console that takes everything and keeps nothing: where a message goes
// when no standard stream may take it.
class no_console final : public console {
 public:
  bool write(std::string_view) override { return true; }
};

enum class console_stream { output, error };

// Standard output or standard error, written with no buffer of the
// program's own (no iostream, no stdio): each text reaches the system the
// moment it is written, in one write where the system takes it whole, so
// the messages keep their order with anything else on the stream. On
// Windows each '\n' reaches a console, a file or a pipe as CR LF. A write
// cut short is finished; a write that a signal interrupted before any byte
// went (EINTR) is made again, unless an interrupt has asked the run to
// stop, which then ends it with nothing more printed. Once a write has
// failed, the stream takes nothing more, so that no message follows one
// that was lost.
class standard_console final : public console {
 public:
  explicit standard_console(console_stream stream) : stream_(stream) {}
  bool write(std::string_view text) override {
    if (!failed_) failed_ = !write_now(text);
    return !failed_;
  }

 private:
  bool write_now(std::string_view text);
  console_stream stream_;
  bool failed_ = false;
};

// How one system write went: the count of bytes written, or nothing and
// `interrupted` when a signal came before any byte was written.
struct write_step {
  std::size_t written = 0;
  bool failed = false;
  bool interrupted = false;
};

// Writes all of `text` by `put` (one system write of a prefix of what it is
// given), again after a short write, and again after an interrupted one
// while `again()` says that the signal does not end the run; false at the
// first failure, or an interruption that ends it.
template <class Put, class Again>
bool write_whole(std::string_view text, Put put, Again again) {
  while (!text.empty()) {
    const write_step step = put(text);
    if (step.interrupted && again()) continue;
    if (step.failed || step.interrupted || step.written == 0) return false;
    text.remove_prefix(step.written < text.size() ? step.written : text.size());
  }
  return true;
}

// The width in columns of the terminal (the console's window on Windows)
// that standard error shows on; 80 when it cannot be read or reads as 0.
std::size_t terminal_columns();

// What clears a terminal from the cursor to the screen's end; empty where
// the console takes no such sequence (a Windows console as the tool
// leaves it).
std::string cleared_below();

}  // namespace hiflip
