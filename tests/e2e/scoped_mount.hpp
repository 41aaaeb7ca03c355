/*
 * Mounts a file system for one object's lifetime: the constructor makes the target folder and
 * mounts, keeping the target on success or the errno text on failure, and the destructor detaches
 * only a made mount, so callers check made() and report why().
 */
#pragma once

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace hiflip::testing {

// A mount made for one test and detached when the test ends.
class scoped_mount {
 public:
  scoped_mount(const char* source, const std::filesystem::path& target, const char* type, unsigned long flags,
               const std::string& options = "") {
    // A folder that cannot be made is not reported here; it shows as the mount's error.
    std::error_code ignored;
    std::filesystem::create_directories(target, ignored);
    if (::mount(source, target.c_str(), type, flags, options.empty() ? nullptr : options.c_str()) == 0) {
      target_ = target;
    } else {
      why_ = std::strerror(errno);
    }
  }
  ~scoped_mount() {
    // MNT_DETACH detaches even while files under the target are still open.
    if (!target_.empty()) ::umount2(target_.c_str(), MNT_DETACH);
  }
  scoped_mount(const scoped_mount&) = delete;
  scoped_mount& operator=(const scoped_mount&) = delete;

  bool made() const { return !target_.empty(); }
  const std::string& why() const { return why_; }

 private:
  std::filesystem::path target_;
  std::string why_;
};

}  // namespace hiflip::testing
