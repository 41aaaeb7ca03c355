#pragma once

#include <functional>
#include <stop_token>
#include <string>

#include "interrupt.hpp"

// The watcher's loop that both platforms' watcher threads run, and what it
// reads of the run.
namespace hiflip::watch {

// Forgets the interrupt, the prefix and the writes of a run before.
void reset();

// Gives the next event, waiting for it: an interrupt's code (never 0), or
// 0 for any other event; with `timed`, 0 after stop_watch_every too.
using next_fn = std::function<int(bool timed)>;

// The watcher's loop, until `token` asks it to stop or it ends the run:
// the first interrupt asks the run to stop, and once watch_stop says so
// the output is cut through the cut_on_end that lives to the prefix that
// prefix_complete last recorded, `blank` blanks the line, and `end` is
// called with the first interrupt's code.
void keep(const std::stop_token& token, const next_fn& next, void (*blank)(), const end_fn& end);

// The first interrupt's code; 0 before one.
int first();

// Records `code` as the first interrupt where none came before, for one
// taken outside the watcher's loop (see interrupt_came).
void interrupted(int code);

// What blanks the columns that line_covers last recorded ("\r", a space
// for each, "\r"; empty for none), which it then forgets.
std::string take_eraser();

}  // namespace hiflip::watch
