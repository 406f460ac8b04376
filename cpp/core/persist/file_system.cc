/*
 * Implements FileSystem on POSIX calls, mapping each failure to its errno through last_error. open
 * and flock retry on EINTR, while read and write make a single call and hand back short counts.
 * list_directory and remove_tree work through open directory descriptors. Removal lists a
 * directory's entries and deletes them relative to that descriptor, recursing into child
 * directories opened with O_NOFOLLOW. posix_file_system hands out one function-local static
 * instance.
 */
#include "core/persist/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace lanternfolio {
namespace {

// A failed call that left errno at 0 is reported as EIO, so the error value is never 0.
std::unexpected<int> last_error() { return std::unexpected<int>(errno != 0 ? errno : EIO); }

FileKind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return FileKind::kRegular;
  if (S_ISDIR(mode)) return FileKind::kDirectory;
  if (S_ISLNK(mode)) return FileKind::kSymlink;
  return FileKind::kOther;
}

// Skips exactly "." and ".."; ".." passes because name[1] is '.' and name[2] is '\0', while names
// like ".x" or "..a" are kept.
bool is_dot_entry(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Names in the directory open at `dir_fd`; the descriptor stays owned by the caller.
SysResult<std::vector<std::string>> list_open_directory(int dir_fd) {
  // closedir closes the descriptor handed to fdopendir, so a duplicate is passed and the caller's
  // dir_fd stays open.
  const int dup_fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (dup_fd < 0) return last_error();
  DIR* dir = ::fdopendir(dup_fd);
  if (dir == nullptr) {
    // On failure the duplicate is still ours to close; errno is saved first because close may
    // overwrite it.
    const int err = errno;
    ::close(dup_fd);
    return std::unexpected<int>(err);
  }
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on error, so errno is cleared before each call to
    // tell the two apart.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      const int err = errno;
      ::closedir(dir);
      if (err != 0) return std::unexpected<int>(err);
      return names;
    }
    if (!is_dot_entry(entry->d_name)) names.emplace_back(entry->d_name);
  }
}

// Removes every entry inside the directory open at `dir_fd`, never following symbolic links:
// each child directory is opened relative to its parent with O_NOFOLLOW, so a directory that
// is swapped for a link in between fails instead of being followed.
SysResult<void> remove_directory_contents(int dir_fd) {
  auto names = list_open_directory(dir_fd);
  if (!names) return std::unexpected<int>(names.error());
  for (const std::string& name : *names) {
    struct stat st;
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // An entry removed by someone else after listing is skipped rather than treated as a
      // failure.
      if (errno == ENOENT) continue;
      return last_error();
    }
    // Directories are emptied and then removed with AT_REMOVEDIR; anything else, including a
    // symbolic link (fstatat did not follow it), is unlinked, and an entry already gone counts as
    // removed.
    if (S_ISDIR(st.st_mode)) {
      const int child = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) return last_error();
      // The child descriptor is closed before the result is checked, so a failed recursion does
      // not leak it.
      auto removed = remove_directory_contents(child);
      ::close(child);
      if (!removed) return removed;
      if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0) return last_error();
    } else if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) {
      return last_error();
    }
  }
  return {};
}

}  // namespace

SysResult<int> PosixFileSystem::open(const std::filesystem::path& path, int flags, unsigned mode) {
  for (;;) {
    // EINTR is retried because an interrupted open created no descriptor.
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd >= 0) return fd;
    if (errno != EINTR) return last_error();
  }
}

void PosixFileSystem::close(int fd) { ::close(fd); }

SysResult<std::size_t> PosixFileSystem::write(int fd, const std::uint8_t* data, std::size_t size) {
  // A short count or EINTR is returned to the caller, which has to loop.
  const ssize_t n = ::write(fd, data, size);
  if (n < 0) return last_error();
  return static_cast<std::size_t>(n);
}

SysResult<std::size_t> PosixFileSystem::read(int fd, std::uint8_t* data, std::size_t size) {
  const ssize_t n = ::read(fd, data, size);
  if (n < 0) return last_error();
  return static_cast<std::size_t>(n);
}

SysResult<void> PosixFileSystem::fsync(int fd) {
  if (::fsync(fd) != 0) return last_error();
  return {};
}

SysResult<FileStatus> PosixFileSystem::fd_status(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return last_error();
  return FileStatus{static_cast<std::uint64_t>(st.st_size), kind_of(st.st_mode)};
}

SysResult<std::uint64_t> PosixFileSystem::file_size(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return last_error();
  return static_cast<std::uint64_t>(st.st_size);
}

SysResult<bool> PosixFileSystem::is_directory(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return last_error();
  return S_ISDIR(st.st_mode);
}

SysResult<FileKind> PosixFileSystem::entry_kind(const std::filesystem::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return last_error();
  return kind_of(st.st_mode);
}

SysResult<void> PosixFileSystem::make_directory(const std::filesystem::path& path) {
  // Mode 0777 is reduced by the process umask.
  if (::mkdir(path.c_str(), 0777) != 0) return last_error();
  return {};
}

SysResult<void> PosixFileSystem::rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
  return {};
}

SysResult<void> PosixFileSystem::remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return last_error();
  return {};
}

SysResult<void> PosixFileSystem::remove_tree(const std::filesystem::path& path) {
  struct stat st;
  // lstat is used, so a symbolic link at `path` is unlinked itself and its target is never
  // followed.
  if (::lstat(path.c_str(), &st) != 0) return last_error();
  if (!S_ISDIR(st.st_mode)) return remove_file(path);
  // If the directory is swapped for a link after lstat, O_NOFOLLOW makes this open fail instead of
  // following it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return last_error();
  auto removed = remove_directory_contents(fd);
  ::close(fd);
  if (!removed) return removed;
  if (::rmdir(path.c_str()) != 0) return last_error();
  return {};
}

SysResult<std::vector<std::string>> PosixFileSystem::list_directory(const std::filesystem::path& path) {
  // Without O_NOFOLLOW, a symbolic link to a directory is followed and listed.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return last_error();
  auto names = list_open_directory(fd);
  ::close(fd);
  return names;
}

SysResult<void> PosixFileSystem::lock_exclusive_nonblocking(int fd) {
  for (;;) {
    // Fails with EWOULDBLOCK at once when another descriptor holds the lock.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
    if (errno != EINTR) return last_error();
  }
}

void PosixFileSystem::unlock(int fd) { ::flock(fd, LOCK_UN); }

FileSystem& posix_file_system() {
  // Initialised once on first call; C++ makes that initialisation thread-safe.
  static PosixFileSystem instance;
  return instance;
}

}  // namespace lanternfolio
