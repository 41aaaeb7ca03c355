#include "run.hpp"

#include "file_pair.hpp"
#include "interrupt.hpp"
#include "os_identity.hpp"
#include "progress.hpp"
#include "status.hpp"

namespace hiflip {

namespace {

// Console failures are ignored on purpose: the files are what matter, and
// the exit status still tells the caller how the run went.
void line(std::ostream& console, const char* text) { console << text << std::endl; }

void print_usage(std::ostream& console) {
  line(console, "-------------------------------");
  line(console, "Syntax: hiflip filein finleout");
  console << "-------------------------------";
}

// The one place that prints how a run ended.
status report(status s, std::ostream& console) {
  switch (s) {
    case status::ok: line(console, "Succces!"); break;
    case status::input_unusable: console << "Error 1: Input file does not exist?"; break;
    case status::output_unusable: line(console, "Error 2: Output file could not be opened."); break;
    case status::same_file: line(console, "Error 3: Input and output are the same file."); break;
    case status::read_failed: line(console, "Error 4: Input file could not be read."); break;
    case status::write_failed: line(console, "Error 5: Output file could not be written."); break;
    case status::interrupted: break;  // the signal tells; nothing is printed
  }
  return s;
}

// The line is erased before the closing message, and when an interrupt
// stops the run, so a terminal ends up showing only the messages.
status shift_with_progress(file_pair& pair, std::ostream* terminal) {
  if (terminal == nullptr) return pair.shift_bytes();
  progress_meter meter(*terminal, pair.input_size());
  const status s = pair.shift_bytes([&meter](std::uint64_t done) { meter.bytes_done(done); });
  meter.erase();
  return s;
}

// Every file is closed when this returns, so the closing message that
// follows comes only after the files are complete.
status shift_file(const std::filesystem::path& input_path, const std::filesystem::path& output_path,
                  std::ostream& console_given, std::ostream* terminal, std::ostream* errors) {
  file_pair pair;
  status s = pair.open_input(input_path);
  const bool errors_are_input = s == status::ok && pair.input_is_standard_error();
  // Standard output that is the input would take the messages into it, so
  // it is refused before anything is written, and its one message goes
  // where it cannot land in the input.
  if (s == status::ok && pair.input_is_standard_output()) {
    if (errors != nullptr && !errors_are_input) report(status::same_file, *errors);
    return status::same_file;
  }
  // Standard output that carries the data carries nothing else: the
  // messages go to standard error, or nowhere when that is the input.
  std::ostream nowhere(nullptr);
  const bool data_on_console = names_standard_stream(output_path);
  std::ostream& console =
      !data_on_console ? console_given : errors != nullptr && !errors_are_input ? *errors : nowhere;
  if (s == status::ok) s = pair.measure_input();
  // Before any output exists, so that a lack of memory touches no file.
  if (s == status::ok) pair.prepare_pass();
  if (s == status::ok) s = pair.open_output(output_path);
  if (s != status::ok) return report(s, console);
  // From the output's opening an interrupt stops the run, which cuts the
  // output to its complete prefix, and the files close before the process
  // ends; a run blocked where it cannot stop (a full console pipe, a paused
  // terminal) is cut and ended by the interrupt itself.
  const interrupt_guard guard(terminal != nullptr);
  const cut_on_end cut([](void* p, std::uint64_t size) { return static_cast<file_pair*>(p)->cut_output(size); }, &pair);
  line(console, "Working... this might take some time depending on the size of the file... ");
  s = shift_with_progress(pair, terminal);
  const status closed = pair.close_pair();
  return report(s != status::ok ? s : closed, console);
}

}  // namespace

int run(std::span<const std::filesystem::path> args, std::ostream& console, std::ostream* terminal,
        std::ostream* errors) {
  if (args.size() != 2) {
    print_usage(console);
    return 0;
  }
  // A standard output file that cannot be told from the input or the output
  // might be either, so the messages go to standard error instead when that
  // holds no file (a console, a pipe), or else nowhere.
  if (!standard_output_identity_known()) {
    std::ostream nowhere(nullptr);
    std::ostream& messages = errors != nullptr && !standard_error_holds_a_file() ? *errors : nowhere;
    return static_cast<int>(shift_file(args[0], args[1], messages, terminal, nullptr));
  }
  return static_cast<int>(shift_file(args[0], args[1], console, terminal, errors));
}

}  // namespace hiflip
