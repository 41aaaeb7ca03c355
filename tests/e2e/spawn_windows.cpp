// spawn IN OUT ERR PROGRAM [ARGS...]: runs PROGRAM with its standard
// streams set as a Windows parent sets them, and exits with its status.
// Each of IN, OUT and ERR is one of:
//   -             this program's own stream
//   read:PATH     PATH opened for reading (< PATH)
//   append:PATH   PATH opened for appending (>> PATH)
//   over:PATH     PATH opened for reading and writing at its start (1<> PATH)
//   pipe          one anonymous pipe that holds a few bytes: standard input
//                 reads it, standard output or error writes it
// A program that outlives 30 s is ended, and this one then exits with 99.
// The end-to-end table runs it beside the Windows build under Wine; it is
// never shipped.

#include <windows.h>

#include <cwchar>
#include <string>

namespace {

HANDLE open_stream(const wchar_t* spec, HANDLE own, HANDLE pipe_read, HANDLE pipe_write, bool reads) {
  SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
  constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  const std::wstring s = spec;
  if (s == L"-") return own;
  if (s == L"pipe") return reads ? pipe_read : pipe_write;
  const auto colon = s.find(L':');
  if (colon == std::wstring::npos) return INVALID_HANDLE_VALUE;
  const std::wstring how = s.substr(0, colon), path = s.substr(colon + 1);
  const DWORD access = how == L"read" ? GENERIC_READ : how == L"append" ? FILE_APPEND_DATA | SYNCHRONIZE
                                                                       : GENERIC_READ | GENERIC_WRITE;
  return ::CreateFileW(path.c_str(), access, share_all, &inherited, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 5) return 2;
  SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
  HANDLE pipe_read = nullptr, pipe_write = nullptr;
  if (!::CreatePipe(&pipe_read, &pipe_write, &inherited, 0)) return 2;
  // Fewer bytes than any pipe's buffer, so that this write never waits.
  DWORD put = 0;
  if (!::WriteFile(pipe_write, "abcdefgh", 8, &put, nullptr)) return 2;
  const HANDLE in = open_stream(argv[1], ::GetStdHandle(STD_INPUT_HANDLE), pipe_read, pipe_write, true);
  const HANDLE out = open_stream(argv[2], ::GetStdHandle(STD_OUTPUT_HANDLE), pipe_read, pipe_write, false);
  const HANDLE err = open_stream(argv[3], ::GetStdHandle(STD_ERROR_HANDLE), pipe_read, pipe_write, false);
  if (in == INVALID_HANDLE_VALUE || out == INVALID_HANDLE_VALUE || err == INVALID_HANDLE_VALUE) return 2;
  std::wstring command;
  for (int i = 4; i < argc; ++i) command += (i > 4 ? L" \"" : L"\"") + std::wstring(argv[i]) + L"\"";
  STARTUPINFOW start{};
  start.cb = sizeof start;
  start.dwFlags = STARTF_USESTDHANDLES;
  start.hStdInput = in;
  start.hStdOutput = out;
  start.hStdError = err;
  PROCESS_INFORMATION child{};
  if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &start, &child))
    return 2;
  // Only the child holds the pipe now: a run that reads its own output
  // finds no end but its own.
  ::CloseHandle(pipe_read);
  ::CloseHandle(pipe_write);
  if (::WaitForSingleObject(child.hProcess, 30 * 1000) != WAIT_OBJECT_0) {
    ::TerminateProcess(child.hProcess, 99);
    return 99;
  }
  DWORD status = 0;
  ::GetExitCodeProcess(child.hProcess, &status);
  return static_cast<int>(status);
}
