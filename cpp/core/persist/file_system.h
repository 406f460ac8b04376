// FileSystem: the seam between persistence and the operating system. Every system call the
// save and load paths make goes through one of these virtual operations, so tests can swap in
// an implementation that fails a chosen call. Failures are errno values, never exceptions.
// PosixFileSystem is stateless and safe to share between threads; posix_file_system() returns
// the process-wide instance.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/base/result.h"

namespace lanternfolio {

// A system call result: the value, or the errno of the failure. Must be used: a caller that
// ignores a failure on purpose says so with a `(void)` cast and a comment.
template <typename T>
using SysResult = Expected<T, int>;

// What a directory entry or an open descriptor is. Only regular files hold index data.
enum class FileKind { kRegular, kDirectory, kSymlink, kOther };

struct FileStatus {
  std::uint64_t size = 0;
  FileKind kind = FileKind::kOther;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // open(2); returns the descriptor. `flags` are the O_* flags, O_CLOEXEC is always added.
  virtual SysResult<int> open(const std::filesystem::path& path, int flags, unsigned mode) = 0;
  // close(2); its failure is ignored by every caller, so none is reported.
  virtual void close(int fd) = 0;
  // One write(2) / read(2) call; may transfer fewer bytes than asked. EINTR is returned as is.
  virtual SysResult<std::size_t> write(int fd, const std::uint8_t* data, std::size_t size) = 0;
  virtual SysResult<std::size_t> read(int fd, std::uint8_t* data, std::size_t size) = 0;
  virtual SysResult<void> fsync(int fd) = 0;
  // Size and kind of an open file (fstat(2)).
  virtual SysResult<FileStatus> fd_status(int fd) = 0;
  // Size of the file at `path`, following symbolic links (stat(2)).
  virtual SysResult<std::uint64_t> file_size(const std::filesystem::path& path) = 0;
  // Whether `path` names a directory, following symbolic links (stat(2)).
  virtual SysResult<bool> is_directory(const std::filesystem::path& path) = 0;
  // The kind of the entry at `path` itself, never following a symbolic link (lstat(2)).
  virtual SysResult<FileKind> entry_kind(const std::filesystem::path& path) = 0;
  // mkdir(2) with mode 0777 (reduced by the umask); fails with EEXIST if anything is there.
  virtual SysResult<void> make_directory(const std::filesystem::path& path) = 0;
  // rename(2): atomically replaces `to`.
  virtual SysResult<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // unlink(2) of a non-directory (a symbolic link is removed itself).
  virtual SysResult<void> remove_file(const std::filesystem::path& path) = 0;
  // Removes `path` and, when it is a real directory, everything below it. Symbolic links are
  // never followed: a link is unlinked, its target is untouched. Stops at the first failure.
  virtual SysResult<void> remove_tree(const std::filesystem::path& path) = 0;
  // Entry names of a directory, without "." and "..", in the order the system returns them.
  virtual SysResult<std::vector<std::string>> list_directory(const std::filesystem::path& path) = 0;
  // flock(fd, LOCK_EX | LOCK_NB) and flock(fd, LOCK_UN).
  virtual SysResult<void> lock_exclusive_nonblocking(int fd) = 0;
  virtual void unlock(int fd) = 0;
};

class PosixFileSystem final : public FileSystem {
 public:
  SysResult<int> open(const std::filesystem::path& path, int flags, unsigned mode) override;
  void close(int fd) override;
  SysResult<std::size_t> write(int fd, const std::uint8_t* data, std::size_t size) override;
  SysResult<std::size_t> read(int fd, std::uint8_t* data, std::size_t size) override;
  SysResult<void> fsync(int fd) override;
  SysResult<FileStatus> fd_status(int fd) override;
  SysResult<std::uint64_t> file_size(const std::filesystem::path& path) override;
  SysResult<bool> is_directory(const std::filesystem::path& path) override;
  SysResult<FileKind> entry_kind(const std::filesystem::path& path) override;
  SysResult<void> make_directory(const std::filesystem::path& path) override;
  SysResult<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
  SysResult<void> remove_file(const std::filesystem::path& path) override;
  SysResult<void> remove_tree(const std::filesystem::path& path) override;
  SysResult<std::vector<std::string>> list_directory(const std::filesystem::path& path) override;
  SysResult<void> lock_exclusive_nonblocking(int fd) override;
  void unlock(int fd) override;
};

// The shared real file system.
FileSystem& posix_file_system();

// Owns an open descriptor of a FileSystem and closes it on destruction. Move-only.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  FileDescriptor(FileSystem& fs, int fd) : fs_(&fs), fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fs_(other.fs_), fd_(other.fd_) { other.fd_ = -1; }
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      reset();
      fs_ = other.fs_;
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) fs_->close(fd_);
    fd_ = -1;
  }

 private:
  FileSystem* fs_ = nullptr;
  int fd_ = -1;
};

}  // namespace lanternfolio
