#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace hiflip::testing {

// The tool's command (a program and its leading arguments) from the
// runner's command line, and whether it is a Windows build under Wine.
extern std::vector<std::string> tool_command;
extern bool crlf;

// The tool's block size, for rows at its edges.
inline constexpr std::size_t block = 256 * 1024;

// The line the tool prints before its pass, and the messages of a finished
// copy, with \n line ends.
inline constexpr const char* working = "Working... this might take some time depending on the size of the file... \n";
inline const std::string success = std::string(working) + "Succces!\n";

// `text` as the tool under test prints it: with CR LF line ends when it is
// a Windows build.
inline std::string console_text(const std::string& text) {
  if (!crlf) return text;
  std::string converted;
  for (const char c : text) converted += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return converted;
}

}  // namespace hiflip::testing
