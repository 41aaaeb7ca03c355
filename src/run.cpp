#include "run.hpp"

#include <new>
#include <optional>

#include "file_pair.hpp"
#include "interrupt.hpp"
#include "os_file.hpp"
#include "os_identity.hpp"
#include "progress.hpp"
#include "same_file.hpp"
#include "status.hpp"

namespace hiflip {

namespace {

// The one place that prints how a run ended, each text with its line end
// written at once. Console failures are ignored on purpose: the files are
// what matter, and the exit status still tells the caller how the run went.
status report(status s, console& out) {
  switch (s) {
    case status::ok: out.write("Succces!\n"); break;
    case status::input_unusable: out.write("Error 1: Input file does not exist?"); break;
    case status::output_unusable: out.write("Error 2: Output file could not be opened.\n"); break;
    case status::same_file: out.write("Error 3: Input and output are the same file.\n"); break;
    case status::read_failed: out.write("Error 4: Input file could not be read.\n"); break;
    case status::write_failed: out.write("Error 5: Output file could not be written.\n"); break;
    case status::interrupted: break;  // the signal tells; nothing is printed
  }
  return s;
}

// Where the messages go, by pick_message_stream (same_file.hpp). What the
// rule asks is learned as the files open; each message goes by what is
// known by then.
class message_rule {
 public:
  message_rule(bool data_on_standard_output, console& out, console* errors) : console_(out), errors_(errors) {
    out_.identified = standard_stream_identified(standard_stream::output);
    err_.identified = standard_stream_identified(standard_stream::error);
    out_.carries_data = data_on_standard_output;
    if (data_on_standard_output) {
      const os_file data = os_file::standard_output();
      err_.carries_data = data.is_open() && data.is_standard_error();
    }
  }

  void input_opened(const file_pair& pair) {
    out_.is_input = pair.input_is_standard_output();
    err_.is_input = pair.input_is_standard_error();
  }

  void output_opened(const file_pair& pair) {
    out_.is_output = pair.output_is_standard_output();
    err_.is_output = pair.output_is_standard_error();
  }

  console& messages() {
    switch (pick_message_stream(out_, err_)) {
      case message_stream::output: return console_;
      case message_stream::error: return errors_ != nullptr ? *errors_ : nowhere_;
      case message_stream::nowhere: return nowhere_;
    }
    return nowhere_;
  }

 private:
  console& console_;
  console* errors_;
  no_console nowhere_;
  stream_facts out_, err_;
};

// The line is erased before the closing message, and when an interrupt
// stops the run, so a terminal ends up showing only the messages. The
// line is the console's: a lack of memory for it costs the line alone.
status shift_with_progress(file_pair& pair, console* terminal) {
  if (terminal == nullptr) return pair.shift_bytes();
  std::optional<progress_meter> meter;
  try {
    meter.emplace(*terminal, pair.input_size());
  } catch (const std::bad_alloc&) {
    return pair.shift_bytes();
  }
  const status s = pair.shift_bytes([&meter](std::uint64_t done) {
    try {
      meter->bytes_done(done);
    } catch (const std::bad_alloc&) {
    }
  });
  try {
    meter->erase();
  } catch (const std::bad_alloc&) {
  }
  return s;
}

// Every file is closed when this returns, so the closing message that
// follows comes only after the files are complete. From the run's start an
// interrupt asks it to stop rather than ending the process: each step that
// follows gives way to it, and the process then ends by the signal
// (end_if_interrupted) with nothing printed. From the output's opening the
// output is cut to its complete prefix before the process ends; a run
// blocked where it cannot stop (a full console pipe, a paused terminal) is
// cut and ended by the guard's watcher, never while the probe of an
// existing output may have changed a file it has yet to put back.
status shift_file(const std::filesystem::path& input_path, const std::filesystem::path& output_path,
                  console& out, console* terminal, console* errors) {
  const interrupt_guard guard;
  message_rule rule(names_standard_stream(output_path), out, errors);
  file_pair pair;
  // An interrupt during a step may make it fail (a read cut short, a FIFO
  // whose writer never came); the interrupt is what ended the run.
  const auto ended = [&rule](status s) {
    return report(interrupt_came() ? status::interrupted : s, rule.messages());
  };
  status s = pair.open_input(input_path);
  if (s == status::ok) rule.input_opened(pair);
  // Standard output that is the input would take the messages, or the
  // data, into it, so it is refused before anything is written.
  if (s == status::ok && pair.input_is_standard_output()) s = status::same_file;
  if (s == status::ok) s = pair.measure_input();
  // Before any output exists, so that a lack of memory touches no file.
  if (s == status::ok) s = pair.prepare_pass();
  if (s == status::ok && !stop_requested()) {
    s = pair.open_output(output_path);
    rule.output_opened(pair);
  }
  if (s != status::ok || stop_requested()) return ended(s);
  {
    // Standard output is never cut; the cut ends before the output closes,
    // which it waits for.
    std::optional<cut_on_end> cut;
    if (!names_standard_stream(output_path)) cut.emplace([&pair](std::uint64_t size) { return pair.cut_output(size); });
    rule.messages().write("Working... this might take some time depending on the size of the file... \n");
    s = shift_with_progress(pair, terminal);
  }
  const status closed = pair.close_pair();
  return ended(s != status::ok ? s : closed);
}

}  // namespace

int report_no_memory(bool data_on_standard_output, console& out, console* errors) {
  message_rule rule(data_on_standard_output, out, errors);
  return static_cast<int>(report(status::read_failed, rule.messages()));
}

int run(std::span<const std::filesystem::path> args, console& out, console* terminal, console* errors) {
  if (args.size() != 2) {
    out.write(
        "-------------------------------\n"
        "Syntax: hiflip filein finleout\n"
        "-------------------------------");
    return 0;
  }
  return static_cast<int>(shift_file(args[0], args[1], out, terminal, errors));
}

}  // namespace hiflip
