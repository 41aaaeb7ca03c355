#pragma once

#include <string>
#include <vector>

namespace hiflip::testing {

// The tool's command (a program and its leading arguments) from the
// runner's command line, and whether it is a Windows build under Wine.
extern std::vector<std::string> tool_command;
extern bool crlf;

}  // namespace hiflip::testing
