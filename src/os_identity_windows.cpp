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
// file), and last the normalised full path of the open file. The serial
// and the number within the volume are kept apart: one number under two
// serials may be one file (see compare_storage).
// A volume serial of 0 (Wine's for a handle that a Linux shell redirected,
// and for some mounts) could be any volume's: no identity.
struct identity {
  std::string volume, number;
  bool empty() const { return number.empty(); }
};

identity file_index(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(h, &info) || info.dwVolumeSerialNumber == 0) return {};
  const std::array<DWORD, 2> number{info.nFileIndexHigh, info.nFileIndexLow};
  return {std::string(reinterpret_cast<const char*>(&info.dwVolumeSerialNumber), sizeof info.dwVolumeSerialNumber),
          std::string(reinterpret_cast<const char*>(number.data()), sizeof number)};
}

// As above, the serial of 0 that Wine gives a redirected file is none.
identity file_id(HANDLE h) {
  FILE_ID_INFO info;
  if (!::GetFileInformationByHandleEx(h, FileIdInfo, &info, sizeof info) || info.VolumeSerialNumber == 0) return {};
  return {std::string(reinterpret_cast<const char*>(&info.VolumeSerialNumber), sizeof info.VolumeSerialNumber),
          std::string(reinterpret_cast<const char*>(info.FileId.Identifier), sizeof info.FileId.Identifier)};
}

// Upper-cased by the system's own table (kernel32's, as the image imports
// nothing else), as the file system compares names.
identity final_path(HANDLE h) {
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
      return {{}, std::string(reinterpret_cast<const char*>(upper.data()), upper.size() * sizeof(wchar_t))};
    }
    path.assign(n + 1, L'\0');
  }
  return {};
}

// A pipe's name (an anonymous pipe's too has one of its own, which both
// ends show) and whether it may have more than one instance, which share
// the name; empty when the system does not tell.
struct pipe_name {
  std::wstring name;
  bool one_instance = false;
};

pipe_name name_of_pipe(HANDLE h) {
  struct {
    FILE_NAME_INFO info;
    wchar_t rest[MAX_PATH];
  } name{};
  if (!::GetFileInformationByHandleEx(h, FileNameInfo, &name, sizeof name)) return {};
  DWORD instances = 0;
  const bool told = ::GetNamedPipeInfo(h, nullptr, nullptr, nullptr, &instances) != 0;
  return {std::wstring(name.info.FileName, name.info.FileNameLength / sizeof(wchar_t)), told && instances == 1};
}

// Two pipes are one where they show one name: bytes written to one end
// come out of the other, so a run that reads one and writes the other
// reads its own output and never ends. Instances of a named pipe share
// their name, so more than one may be another pipe.
sameness compare_pipes(HANDLE first, HANDLE second) {
  const pipe_name a = name_of_pipe(first), b = name_of_pipe(second);
  // Pipes that show no name are taken for the two streams of a pipeline:
  // neither holds a file that the run could write over.
  if (a.name.empty() || b.name.empty() || a.name != b.name) return sameness::different;
  return a.one_instance && b.one_instance ? sameness::same : sameness::perhaps;
}

using identity_fn = identity (*)(HANDLE);
constexpr std::array<identity_fn, 3> identities{file_index, file_id, final_path};

}  // namespace

sameness compare_storage(std::intptr_t first, std::intptr_t second) {
  // A device such as NUL or a pipe holds no file's bytes: it is never a
  // disk file, whatever either identity says.
  const DWORD first_type = ::GetFileType(handle_of(first)), second_type = ::GetFileType(handle_of(second));
  const bool both_known = first_type != FILE_TYPE_UNKNOWN && second_type != FILE_TYPE_UNKNOWN;
  const bool first_disk = first_type == FILE_TYPE_DISK, second_disk = second_type == FILE_TYPE_DISK;
  if (both_known && first_disk != second_disk) return sameness::different;
  if (first_type == FILE_TYPE_PIPE && second_type == FILE_TYPE_PIPE)
    return compare_pipes(handle_of(first), handle_of(second));
  for (const identity_fn identify : identities) {
    const identity a = identify(handle_of(first));
    if (a.empty()) continue;
    const identity b = identify(handle_of(second));
    if (b.empty()) continue;
    if (a.number != b.number) return sameness::different;
    // One number under two serials: Wine gives each drive its own serial,
    // so one file reached through two drive letters (or a hard link made
    // across them) shows both; two volumes may also number two files
    // alike, as two file systems of POSIX do.
    return a.volume == b.volume ? sameness::same : sameness::perhaps;
  }
  // Two devices that show no identity neither hold a file that the run
  // could write over.
  return both_known && !first_disk ? sameness::different : sameness::unknown;
}

bool standard_stream_identified(standard_stream which) {
  const HANDLE console = ::GetStdHandle(which == standard_stream::output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  if (console == nullptr || console == INVALID_HANDLE_VALUE || ::GetFileType(console) != FILE_TYPE_DISK) return true;
  for (const identity_fn identify : identities)
    if (!identify(console).empty()) return true;
  return false;
}

}  // namespace hiflip
