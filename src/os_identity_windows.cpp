#include "os_identity.hpp"

#include <windows.h>

#include <array>
#include <cstring>
#include <string>

namespace hiflip {

namespace {

HANDLE handle_of(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

// The ways the system tells a file's identity, tried in turn on both
// handles until one answers for both: the volume serial and file index, the
// 64-bit serial and 128-bit file id (which needs no access right to the
// file), and last the normalised full path of the open file.
// A volume serial of 0 (Wine's for a handle that a Linux shell redirected,
// and for some mounts) could be any volume's: no identity.
std::string file_index(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(h, &info) || info.dwVolumeSerialNumber == 0) return {};
  const std::array<DWORD, 3> id{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
  return std::string(reinterpret_cast<const char*>(id.data()), sizeof id);
}

// As above, the serial of 0 that Wine gives a redirected file is none.
std::string file_id(HANDLE h) {
  FILE_ID_INFO info;
  if (!::GetFileInformationByHandleEx(h, FileIdInfo, &info, sizeof info) || info.VolumeSerialNumber == 0) return {};
  std::string id(reinterpret_cast<const char*>(&info.VolumeSerialNumber), sizeof info.VolumeSerialNumber);
  id.append(reinterpret_cast<const char*>(info.FileId.Identifier), sizeof info.FileId.Identifier);
  return id;
}

// Upper-cased by the system's own table (kernel32's, as the image imports
// nothing else), as the file system compares names.
std::string final_path(HANDLE h) {
  std::wstring path(512, L'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    const DWORD n = ::GetFinalPathNameByHandleW(h, path.data(), static_cast<DWORD>(path.size()),
                                                FILE_NAME_NORMALIZED | VOLUME_NAME_NT);
    if (n == 0) return {};
    if (n < path.size()) {
      std::wstring upper(n, L'\0');
      if (::LCMapStringW(LOCALE_INVARIANT, LCMAP_UPPERCASE, path.data(), static_cast<int>(n), upper.data(),
                         static_cast<int>(n)) != static_cast<int>(n))
        return {};
      return std::string(reinterpret_cast<const char*>(upper.data()), upper.size() * sizeof(wchar_t));
    }
    path.assign(n + 1, L'\0');
  }
  return {};
}

using identity_fn = std::string (*)(HANDLE);
constexpr std::array<identity_fn, 3> identities{file_index, file_id, final_path};

}  // namespace

sameness compare_storage(std::intptr_t first, std::intptr_t second) {
  // A device such as NUL or a pipe holds no file's bytes: it is never a
  // disk file, whatever either identity says.
  const DWORD first_type = ::GetFileType(handle_of(first)), second_type = ::GetFileType(handle_of(second));
  const bool both_known = first_type != FILE_TYPE_UNKNOWN && second_type != FILE_TYPE_UNKNOWN;
  const bool first_disk = first_type == FILE_TYPE_DISK, second_disk = second_type == FILE_TYPE_DISK;
  if (both_known && first_disk != second_disk) return sameness::different;
  for (const identity_fn identify : identities) {
    const std::string a = identify(handle_of(first));
    if (a.empty()) continue;
    const std::string b = identify(handle_of(second));
    if (!b.empty()) return a == b ? sameness::same : sameness::different;
  }
  // Two pipes (or devices) that show no identity, as anonymous pipes do:
  // neither holds a file that the run could write over.
  return both_known && !first_disk ? sameness::different : sameness::unknown;
}

bool shown_from_another_file_system(std::intptr_t) { return false; }

bool standard_stream_identified(standard_stream which) {
  const HANDLE console = ::GetStdHandle(which == standard_stream::output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  if (console == nullptr || console == INVALID_HANDLE_VALUE || ::GetFileType(console) != FILE_TYPE_DISK) return true;
  for (const identity_fn identify : identities)
    if (!identify(console).empty()) return true;
  return false;
}

// Windows has no loop devices.
void forget_loop_caches_over(std::intptr_t) {}

}  // namespace hiflip
