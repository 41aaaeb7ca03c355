// map_file FILE: maps FILE for reading, as a viewer does, says "mapped" on
// standard output, and holds the view until standard input ends. The
// end-to-end table runs it beside the Windows build under Wine; it is
// never shipped.

#include <windows.h>

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) return 2;
  // Shared as a viewer shares it, so that the tool may still open the file.
  const HANDLE file = ::CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 1;
  const HANDLE mapping = ::CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
  if (mapping == nullptr) return 1;
  const void* view = ::MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
  if (view == nullptr) return 1;
  DWORD count = 0;
  constexpr char mapped[] = "mapped\n";
  if (!::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), mapped, sizeof mapped - 1, &count, nullptr)) return 1;
  // The test closes the pipe when it is done with the file.
  char ignored = 0;
  while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), &ignored, 1, &count, nullptr) && count > 0) {
  }
  ::UnmapViewOfFile(view);
  ::CloseHandle(mapping);
  ::CloseHandle(file);
  return 0;
}
