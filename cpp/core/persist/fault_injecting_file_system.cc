/*
 * A test FileSystem that counts every call per operation and, before forwarding, checks whether
 * that call number was armed to fail. fail_nth turns a relative call number into an absolute one,
 * and next_call bumps the counter and looks it up. Each override runs the injection macro before
 * delegating to the inner file system. Reads and writes are also shrunk to the transfer cap, while
 * close and unlock are forwarded without being counted.
 */
#include "core/persist/fault_injecting_file_system.h"

namespace lanternfolio {

void FaultInjectingFileSystem::fail_nth(FileOperation op, std::uint64_t nth, int error) {
  // Example: after 3 opens, fail_nth(kOpen, 2) arms call 5, the second open from now on.
  faults_.push_back(Fault{op, calls(op) + nth, error});
}

void FaultInjectingFileSystem::clear() {
  faults_.clear();
  // Counters restart at zero, so faults have to be armed again after a clear.
  calls_.fill(0);
  transfer_cap_ = 0;
}

int FaultInjectingFileSystem::next_call(FileOperation op) {
  // The counter grows even for a call that then fails, so an armed fault fires once and never
  // matches again.
  const std::uint64_t call = ++calls_[static_cast<std::size_t>(op)];
  for (const Fault& fault : faults_) {
    if (fault.op == op && fault.call == call) return fault.error;
  }
  return 0;
}

// Returns the injected errno as the operation's error without calling the inner file system.
#define LF_INJECT_FAULT(op)                                      \
  if (const int injected_ = next_call(op); injected_ != 0) {     \
    return std::unexpected<int>(injected_);                      \
  }

SysResult<int> FaultInjectingFileSystem::open(const std::filesystem::path& path, int flags, unsigned mode) {
  LF_INJECT_FAULT(FileOperation::kOpen);
  return inner_.open(path, flags, mode);
}
SysResult<std::size_t> FaultInjectingFileSystem::write(int fd, const std::uint8_t* data, std::size_t size) {
  LF_INJECT_FAULT(FileOperation::kWrite);
  // The cap only shrinks the request; the inner write may still transfer less.
  return inner_.write(fd, data, capped(size));
}
SysResult<std::size_t> FaultInjectingFileSystem::read(int fd, std::uint8_t* data, std::size_t size) {
  LF_INJECT_FAULT(FileOperation::kRead);
  return inner_.read(fd, data, capped(size));
}
SysResult<void> FaultInjectingFileSystem::fsync(int fd) {
  LF_INJECT_FAULT(FileOperation::kFsync);
  return inner_.fsync(fd);
}
SysResult<std::uint64_t> FaultInjectingFileSystem::fd_size(int fd) {
  LF_INJECT_FAULT(FileOperation::kFdSize);
  return inner_.fd_size(fd);
}
SysResult<std::uint64_t> FaultInjectingFileSystem::file_size(const std::filesystem::path& path) {
  LF_INJECT_FAULT(FileOperation::kFileSize);
  return inner_.file_size(path);
}
SysResult<bool> FaultInjectingFileSystem::is_directory(const std::filesystem::path& path) {
  LF_INJECT_FAULT(FileOperation::kIsDirectory);
  return inner_.is_directory(path);
}
SysResult<void> FaultInjectingFileSystem::make_directory(const std::filesystem::path& path) {
  LF_INJECT_FAULT(FileOperation::kMakeDirectory);
  return inner_.make_directory(path);
}
SysResult<void> FaultInjectingFileSystem::rename(const std::filesystem::path& from,
                                                 const std::filesystem::path& to) {
  LF_INJECT_FAULT(FileOperation::kRename);
  return inner_.rename(from, to);
}
SysResult<void> FaultInjectingFileSystem::remove_file(const std::filesystem::path& path) {
  LF_INJECT_FAULT(FileOperation::kRemoveFile);
  return inner_.remove_file(path);
}
SysResult<void> FaultInjectingFileSystem::remove_tree(const std::filesystem::path& path) {
  LF_INJECT_FAULT(FileOperation::kRemoveTree);
  return inner_.remove_tree(path);
}
SysResult<std::vector<std::string>> FaultInjectingFileSystem::list_directory(const std::filesystem::path& path) {
  LF_INJECT_FAULT(FileOperation::kListDirectory);
  return inner_.list_directory(path);
}
SysResult<void> FaultInjectingFileSystem::lock_exclusive_nonblocking(int fd) {
  LF_INJECT_FAULT(FileOperation::kLock);
  return inner_.lock_exclusive_nonblocking(fd);
}

#undef LF_INJECT_FAULT

}  // namespace lanternfolio
