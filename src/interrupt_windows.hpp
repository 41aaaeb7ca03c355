#pragma once

// The Windows console's side of an interrupt: which events stop a run, and
// the handler that hands them to the watcher (see interrupt.hpp).

namespace hiflip {

// Whether a console event ends the run: Ctrl-C, Ctrl-Break, closing the
// console, logoff and shutdown; any other is left to the next handler.
bool stops_the_run(unsigned long event);

// The console handler, set at the program's start: hands a stopping event
// to the watcher of the guard that lives and, for an event after which
// Windows ends the process once the handler returns, waits for the watcher
// to end it; with no guard, ends the process at once (end_by). False for
// an event that stops_the_run refuses.
int __stdcall on_console_event(unsigned long event);

}  // namespace hiflip
