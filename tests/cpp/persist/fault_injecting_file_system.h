// FaultInjectingFileSystem: a FileSystem for tests that forwards to another one and
//  - makes the Nth call of a chosen operation (or of any operation) fail with a chosen errno,
//  - can "crash": from a chosen call on, every call fails, as if the process had stopped there,
//  - can cap each read and write to a few bytes to exercise the partial-transfer loops,
//  - models a power cut: simulate_power_loss() drops every write not made durable by fsync of
//    the file, and forgets every directory entry (created file or directory, rename) made since
//    its parent directory was last synced, restoring what a rename replaced.
// Deletions are applied at once and treated as durable: a deletion lost to a power cut only
// leaves a leftover behind, which the next save removes. Counts every call per operation.
// Not thread-safe: configure and use it from one thread.
#pragma once

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/persist/file_system.h"

namespace lanternfolio {

enum class FileOperation : std::size_t {
  kOpen,
  kWrite,
  kRead,
  kFsync,
  kFdStatus,
  kFileSize,
  kIsDirectory,
  kEntryKind,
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
  // The `nth` call of any operation (1-based, counted from now on) fails with `error`.
  void fail_nth_call(std::uint64_t nth, int error = EIO);
  // The `nth` call of any operation and every call after it fail with EIO: the process has
  // stopped there (close and unlock still pass, as the kernel does them for a dead process).
  void crash_at_call(std::uint64_t nth);
  // Every read and write transfers at most `bytes` bytes (0 removes the cap).
  void set_transfer_cap(std::size_t bytes) { transfer_cap_ = bytes; }
  // Calls of `op` made so far, and of all operations.
  std::uint64_t calls(FileOperation op) const { return calls_[static_cast<std::size_t>(op)]; }
  std::uint64_t total_calls() const { return total_calls_; }
  void clear();

  // Undoes, on the inner file system, everything a power cut now could lose (see above), then
  // forgets the tracked state. Descriptors still open must not be used afterwards.
  void simulate_power_loss();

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
  void unlock(int fd) override { inner_.unlock(fd); }

 private:
  struct Fault {
    std::optional<FileOperation> op;  // nullopt: any operation
    std::uint64_t call;               // absolute call number that fails
    int error;
  };
  // A directory entry made since its parent was last synced; undone by a power cut.
  struct PendingEntry {
    enum class Kind { kCreatedFile, kCreatedDirectory, kRenamed } kind;
    std::filesystem::path parent;  // the directory whose sync makes it durable
    std::filesystem::path path;    // created entry, or the rename's target
    std::filesystem::path from;    // the rename's source
    std::optional<std::string> replaced;  // what the rename's target held before, if anything
    std::string moved;                    // what the rename moved
  };
  struct OpenFile {
    std::filesystem::path path;
    bool writable = false;
  };

  // Counts a call of `op`; returns the errno to fail it with, or 0 to let it through.
  int next_call(FileOperation op);
  std::size_t capped(std::size_t size) const {
    return transfer_cap_ != 0 && size > transfer_cap_ ? transfer_cap_ : size;
  }

  FileSystem& inner_;
  std::array<std::uint64_t, static_cast<std::size_t>(FileOperation::kCount)> calls_{};
  std::uint64_t total_calls_ = 0;
  std::vector<Fault> faults_;
  std::optional<std::uint64_t> crash_call_;
  std::size_t transfer_cap_ = 0;

  std::map<int, OpenFile> open_files_;
  std::vector<PendingEntry> pending_entries_;
  // Files written since their last fsync, with the size they had when last made durable.
  std::map<std::filesystem::path, std::uint64_t> unsynced_files_;
};

}  // namespace lanternfolio
