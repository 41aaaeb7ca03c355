#include "progress.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <span>

namespace hiflip {

namespace {

// A count of bytes in the largest binary unit that keeps it at one or more,
// with one decimal from KiB on: "812 B", "2.5 GiB". Up to 2^64 it takes at
// most 14 characters ("16777216.0 TiB").
std::string binary_size(double bytes) {
  constexpr std::array units{"B", "KiB", "MiB", "GiB", "TiB"};
  std::size_t unit = 0;
  // From these on, the smaller unit would round to 1024.
  while (unit + 1 < units.size() && bytes >= (unit == 0 ? 1023.5 : 1023.95)) {
    bytes /= 1024.0;
    ++unit;
  }
  std::array<char, 32> text{};
  std::snprintf(text.data(), text.size(), unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
  return text.data();
}

// Whole seconds, fewer than 100 hours, as m:ss, or h:mm:ss from an hour on.
std::string clock_time(unsigned seconds) {
  std::array<char, 16> text{};
  const unsigned h = seconds / 3600, m = seconds / 60 % 60, s = seconds % 60;
  if (h > 0) {
    std::snprintf(text.data(), text.size(), "%u:%02u:%02u", h, m, s);
  } else {
    std::snprintf(text.data(), text.size(), "%u:%02u", m, s);
  }
  return text.data();
}

std::string time_left(std::uint64_t remaining, double rate) {
  if (remaining == 0) return clock_time(0);
  if (rate <= 0) return "--:--";
  const double seconds = std::ceil(static_cast<double>(remaining) / rate);
  // More hours would widen the line.
  if (seconds > 100 * 3600 - 1) return ">99:59:59";
  return clock_time(static_cast<unsigned>(seconds));
}

// No more than 2^64 bytes a second, so that the rate's width is bounded.
constexpr double fastest = 18446744073709551616.0;

}  // namespace

double average_rate(std::uint64_t done, std::chrono::duration<double> elapsed) {
  return elapsed.count() > 0 ? std::min(static_cast<double>(done) / elapsed.count(), fastest) : 0.0;
}

namespace {

// Adds `fields` to the line in order while they fit before the last
// columns; the first that does not ends it.
std::string fitted(std::span<const std::string> fields, std::size_t columns) {
  // The last column is never written: a terminal may wrap once it is.
  const std::size_t room = columns > echo_columns ? columns - echo_columns - 1 : 0;
  std::string line;
  for (const auto& field : fields) {
    if (line.size() + field.size() > room) break;
    line += field;
  }
  return line;
}

}  // namespace

std::string progress_line(std::uint64_t done, std::optional<std::uint64_t> total_given, double rate,
                          std::size_t columns) {
  rate = std::clamp(rate, 0.0, fastest);
  if (!total_given) {
    const std::array<std::string, 2> fields{"  " + binary_size(static_cast<double>(done)),
                                            "  " + binary_size(rate) + "/s"};
    return fitted(fields, columns);
  }
  const std::uint64_t total = *total_given;
  unsigned percent = 100;
  if (done < total) {
    // Rounded down and short of 100 until the last byte, even where a
    // double cannot tell done from total.
    percent = std::min(99u, static_cast<unsigned>(100.0 * static_cast<double>(done) / static_cast<double>(total)));
  }
  std::array<char, 16> head{};
  std::snprintf(head.data(), head.size(), "%4u%%", percent);
  // In the order they are dropped in, last first.
  const std::array<std::string, 4> fields{
      head.data(),
      "  " + binary_size(static_cast<double>(done)) + " of " + binary_size(static_cast<double>(total)),
      "  " + binary_size(rate) + "/s", "  " + time_left(total - done, rate) + " left"};
  return fitted(fields, columns);
}

recent_rate::recent_rate(time_point at, std::uint64_t done) : samples_{{at, done}} {}

double recent_rate::add(time_point at, std::uint64_t done) {
  samples_.push_back({at, done});
  // The first sample kept is the newest one from before the window, for
  // when the window holds no other.
  while (samples_.size() > 2 && samples_[1].at <= at - window) samples_.pop_front();
  const sample& from = samples_.size() > 2 && samples_[0].at <= at - window ? samples_[1] : samples_[0];
  return average_rate(done - std::min(done, from.done), at - from.at);
}

namespace {

// Short runs show nothing; after that, often enough to look live and
// seldom enough to cost nothing and not to flicker.
constexpr std::chrono::seconds first_draw_after{1};
constexpr std::chrono::milliseconds redraw_every{333};

}  // namespace

progress_meter::progress_meter(console& terminal, std::optional<std::uint64_t> total, clock_fn now,
                               columns_fn columns, covers_fn covers)
    : terminal_(terminal),
      total_(total),
      now_(std::move(now)),
      columns_(std::move(columns)),
      covers_(std::move(covers)),
      next_draw_(now_() + first_draw_after),
      rate_(next_draw_ - first_draw_after, 0) {}

std::size_t progress_meter::blank_width(std::size_t columns) const {
  return std::min(widest_, columns > echo_columns ? columns - echo_columns - 1 : 0);
}

// A terminal that narrows rewraps the rows it holds (as most do now): the
// line last written then reaches from the cursor, left at its start, over
// the rows below.
std::string progress_meter::wrapped_rows_cleared(std::size_t columns) {
  if (shown_ <= columns) return {};
  std::string clear = cleared_below();
  if (!clear.empty()) widest_ = shown_ = 0;
  return clear;
}

void progress_meter::bytes_done(std::uint64_t done) {
  const auto now = now_();
  if (now < next_draw_) return;
  // From the time of this draw, not the one planned: after a slow block the
  // next draw is a full interval away, with no burst to catch up.
  next_draw_ = now + redraw_every;
  const double rate = rate_.add(now, done);
  const std::size_t columns = columns_();
  std::string line = progress_line(done, total_, rate, columns);
  const std::string clear = wrapped_rows_cleared(columns);
  widest_ = std::max(widest_, line.size());
  // Spaces cover what is left of a wider line drawn before, as far as the
  // terminal is wide now; a narrower terminal has cut that line already.
  line.resize(blank_width(columns), ' ');
  if (line.empty() && clear.empty()) return;
  // Before the write, so that an interrupt halfway through blanks it all.
  covers_(line.size() + echo_columns);
  // The cursor goes back to the line's start: a terminal that narrows then
  // wraps the line onto the rows below the cursor, where they can be
  // cleared, and not above it, where the terminal may have moved them
  // out of reach into its history.
  terminal_.write('\r' + clear + line + '\r');
  shown_ = line.size();
}

void progress_meter::erase() {
  if (widest_ == 0) return;
  const std::size_t columns = columns_();
  const std::string clear = wrapped_rows_cleared(columns);
  // An echoed "^C" follows the line; the last column stays unwritten.
  const std::size_t width = std::min(widest_ + echo_columns, columns > 1 ? columns - 1 : 0);
  if (!clear.empty()) {
    terminal_.write('\r' + clear);
  } else if (width > 0) {
    terminal_.write('\r' + std::string(width, ' ') + '\r');
  }
  widest_ = shown_ = 0;
  covers_(0);
}

}  // namespace hiflip
