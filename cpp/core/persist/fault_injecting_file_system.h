// FaultInjectingFileSystem: a FileSystem for tests that forwards to another one and makes the
// Nth call of a chosen operation fail with a chosen errno, and can cap each read and write to
// a few bytes to exercise the partial-transfer loops. Counts every call per operation.
// Not thread-safe: configure and use it from one thread.
#pragma once

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/persist/file_system.h"

namespace lanternfolio {

enum class FileOperation : std::size_t {
  kOpen,
  kWrite,
  kRead,
  kFsync,
  kFdSize,
  kFileSize,
  kIsDirectory,
  kMakeDirectory,
  kRename,
  kRemoveFile,
  kRemoveTree,
  kListDirectory,
  kLock,
  kCount,  // number of operations, not an operation
};

class FaultInjectingFileSystem final : public FileSystem {
 public:
  explicit FaultInjectingFileSystem(FileSystem& inner = posix_file_system()) : inner_(inner) {}

  // The `nth` call (1-based, counted from now on) of `op` fails with `error` without reaching
  // the inner file system. Several faults may be armed at once.
  void fail_nth(FileOperation op, std::uint64_t nth, int error = EIO);
  // Every read and write transfers at most `bytes` bytes (0 removes the cap).
  void set_transfer_cap(std::size_t bytes) { transfer_cap_ = bytes; }
  // Calls of `op` made so far.
  std::uint64_t calls(FileOperation op) const { return calls_[static_cast<std::size_t>(op)]; }
  void clear();

  SysResult<int> open(const std::filesystem::path& path, int flags, unsigned mode) override;
  void close(int fd) override { inner_.close(fd); }
  SysResult<std::size_t> write(int fd, const std::uint8_t* data, std::size_t size) override;
  SysResult<std::size_t> read(int fd, std::uint8_t* data, std::size_t size) override;
  SysResult<void> fsync(int fd) override;
  SysResult<std::uint64_t> fd_size(int fd) override;
  SysResult<std::uint64_t> file_size(const std::filesystem::path& path) override;
  SysResult<bool> is_directory(const std::filesystem::path& path) override;
  SysResult<void> make_directory(const std::filesystem::path& path) override;
  SysResult<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
  SysResult<void> remove_file(const std::filesystem::path& path) override;
  SysResult<void> remove_tree(const std::filesystem::path& path) override;
  SysResult<std::vector<std::string>> list_directory(const std::filesystem::path& path) override;
  SysResult<void> lock_exclusive_nonblocking(int fd) override;
  void unlock(int fd) override { inner_.unlock(fd); }

 private:
  struct Fault {
    FileOperation op;
    std::uint64_t call;  // absolute call number that fails
    int error;
  };
  // Counts a call of `op`; returns the errno to fail it with, or 0 to let it through.
  int next_call(FileOperation op);
  std::size_t capped(std::size_t size) const {
    return transfer_cap_ != 0 && size > transfer_cap_ ? transfer_cap_ : size;
  }

  FileSystem& inner_;
  std::array<std::uint64_t, static_cast<std::size_t>(FileOperation::kCount)> calls_{};
  std::vector<Fault> faults_;
  std::size_t transfer_cap_ = 0;
};

}  // namespace lanternfolio
