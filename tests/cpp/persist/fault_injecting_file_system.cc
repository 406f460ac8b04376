/*
 * FaultInjectingFileSystem counts every call except close, per operation and in total, then
 * forwards it to an inner file system unless a scheduled fault or crash point matches the count,
 * in which case it returns that errno. It also models what survives a power cut. Entries created
 * or renamed in a directory stay pending until that directory is fsynced, and files written since
 * their last fsync keep only their synced size. simulate_power_loss undoes the pending entries,
 * truncates unsynced files and forgets all tracking. Fault positions are relative to the counts at
 * scheduling time.
 */
#include "fault_injecting_file_system.h"

#include <fcntl.h>

#include <fstream>
#include <iterator>
#include <system_error>

namespace lanternfolio {
namespace {

namespace fs = std::filesystem;

// One spelling per path, so that a file's parent compares equal to the directory synced.
fs::path normal(const fs::path& path) {
  // A trailing separator leaves an empty filename, so "/a/b/" becomes "/a/b"; the root keeps its
  // form.
  fs::path out = fs::absolute(path).lexically_normal();
  if (!out.has_filename() && out.has_parent_path() && out != out.root_path()) out = out.parent_path();
  return out;
}

std::optional<std::string> contents_of(const fs::path& path) {
  std::error_code error;
  // symlink_status stops a link from being followed, so links, directories and missing paths all
  // give nullopt.
  if (!fs::is_regular_file(fs::symlink_status(path, error))) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void put_contents(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

void FaultInjectingFileSystem::fail_nth(FileOperation op, std::uint64_t nth, int error) {
  // nth is relative: after 3 opens, fail_nth(kOpen, 1, e) fails open number 4, the next one.
  faults_.push_back(Fault{op, calls(op) + nth, error});
}

void FaultInjectingFileSystem::fail_nth_call(std::uint64_t nth, int error) {
  // A fault without an operation matches the total count across all operations.
  faults_.push_back(Fault{std::nullopt, total_calls_ + nth, error});
}

// From that call on, every counted call fails with EIO, since next_call tests total >= the crash
// point.
void FaultInjectingFileSystem::crash_at_call(std::uint64_t nth) { crash_call_ = total_calls_ + nth; }

void FaultInjectingFileSystem::clear() {
  faults_.clear();
  calls_.fill(0);
  total_calls_ = 0;
  crash_call_.reset();
  transfer_cap_ = 0;
}

int FaultInjectingFileSystem::next_call(FileOperation op) {
  // Counters advance even when the call then fails, so scheduled positions count failed calls too.
  // The crash point is checked before faults, and the first matching fault wins.
  const std::uint64_t call = ++calls_[static_cast<std::size_t>(op)];
  const std::uint64_t total = ++total_calls_;
  if (crash_call_ && total >= *crash_call_) return EIO;
  for (const Fault& fault : faults_) {
    if (fault.op ? (*fault.op == op && fault.call == call) : fault.call == total) return fault.error;
  }
  return 0;
}

void FaultInjectingFileSystem::simulate_power_loss() {
  // Walking newest first undoes each rename before the creations that preceded it, so paths end as
  // they were before the earliest pending change.
  for (auto it = pending_entries_.rbegin(); it != pending_entries_.rend(); ++it) {
    std::error_code ignored;
    switch (it->kind) {
      case PendingEntry::Kind::kCreatedFile:
      case PendingEntry::Kind::kCreatedDirectory:
        fs::remove_all(it->path, ignored);
        unsynced_files_.erase(it->path);
        break;
      case PendingEntry::Kind::kRenamed:
        // A rename is undone by restoring what the target held, or removing it, and then writing
        // the moved bytes back at the source.
        if (it->replaced) {
          put_contents(it->path, *it->replaced);
        } else {
          fs::remove(it->path, ignored);
        }
        // The source entry comes back only if its own creation was durable; if it was not,
        // the creation is undone by an earlier pending entry later in this loop.
        put_contents(it->from, it->moved);
        break;
    }
  }
  // Survivors are cut back to their last synced size. Paths removed above were dropped from the
  // map or fail the regular-file check.
  for (const auto& [path, synced_size] : unsynced_files_) {
    std::error_code error;
    if (fs::is_regular_file(fs::symlink_status(path, error))) fs::resize_file(path, synced_size, error);
  }
  pending_entries_.clear();
  unsynced_files_.clear();
  open_files_.clear();
}

// Counts the call, and if a fault applies, returns its errno from the calling method before the
// inner file system is touched.
#define LF_INJECT_FAULT(op)                                  \
  if (const int injected_ = next_call(op); injected_ != 0) { \
    return std::unexpected<int>(injected_);                  \
  }

SysResult<int> FaultInjectingFileSystem::open(const std::filesystem::path& path, int flags, unsigned mode) {
  LF_INJECT_FAULT(FileOperation::kOpen);
  const fs::path where = normal(path);
  std::error_code error;
  // Existence is checked before the inner open, since afterwards an O_CREAT open would always find
  // the file.
  const bool existed = fs::exists(fs::symlink_status(where, error));
  auto fd = inner_.open(path, flags, mode);
  if (!fd) return fd;
  const bool writable = (flags & O_ACCMODE) != O_RDONLY;
  open_files_[*fd] = OpenFile{where, writable};
  if (!existed && (flags & O_CREAT) != 0) {
    pending_entries_.push_back({PendingEntry::Kind::kCreatedFile, where.parent_path(), where, {}, std::nullopt, {}});
  }
  // try_emplace keeps a smaller synced size already recorded. A truncated or newly created
  // writable file has 0 durable bytes.
  if (writable && (flags & O_TRUNC) != 0) unsynced_files_.try_emplace(where, 0);
  if (!existed && writable) unsynced_files_.try_emplace(where, 0);
  return fd;
}

// close is not counted and cannot fail by injection; it only forgets the descriptor's path.
void FaultInjectingFileSystem::close(int fd) {
  open_files_.erase(fd);
  inner_.close(fd);
}

SysResult<std::size_t> FaultInjectingFileSystem::write(int fd, const std::uint8_t* data, std::size_t size) {
  LF_INJECT_FAULT(FileOperation::kWrite);
  if (auto file = open_files_.find(fd); file != open_files_.end() && !unsynced_files_.contains(file->second.path)) {
    // Durable up to its current size; what is written now is not, until the next fsync.
    std::error_code error;
    const auto size_now = fs::file_size(file->second.path, error);
    unsynced_files_.emplace(file->second.path, error ? 0 : size_now);
  }
  return inner_.write(fd, data, capped(size));
}

SysResult<std::size_t> FaultInjectingFileSystem::read(int fd, std::uint8_t* data, std::size_t size) {
  LF_INJECT_FAULT(FileOperation::kRead);
  return inner_.read(fd, data, capped(size));
}

SysResult<void> FaultInjectingFileSystem::fsync(int fd) {
  LF_INJECT_FAULT(FileOperation::kFsync);
  auto synced = inner_.fsync(fd);
  // Only a successful sync changes tracking, and a descriptor not opened through open leaves
  // tracking unchanged.
  if (!synced) return synced;
  if (auto file = open_files_.find(fd); file != open_files_.end()) {
    const fs::path& path = file->second.path;
    unsynced_files_.erase(path);
    // Syncing a directory makes the entries made in it durable.
    std::erase_if(pending_entries_, [&](const PendingEntry& entry) { return entry.parent == path; });
  }
  return synced;
}

SysResult<FileStatus> FaultInjectingFileSystem::fd_status(int fd) {
  LF_INJECT_FAULT(FileOperation::kFdStatus);
  return inner_.fd_status(fd);
}
SysResult<std::uint64_t> FaultInjectingFileSystem::file_size(const std::filesystem::path& path) {
  LF_INJECT_FAULT(FileOperation::kFileSize);
  return inner_.file_size(path);
}
SysResult<bool> FaultInjectingFileSystem::is_directory(const std::filesystem::path& path) {
  LF_INJECT_FAULT(FileOperation::kIsDirectory);
  return inner_.is_directory(path);
}
SysResult<FileKind> FaultInjectingFileSystem::entry_kind(const std::filesystem::path& path) {
  LF_INJECT_FAULT(FileOperation::kEntryKind);
  return inner_.entry_kind(path);
}

SysResult<void> FaultInjectingFileSystem::make_directory(const std::filesystem::path& path) {
  LF_INJECT_FAULT(FileOperation::kMakeDirectory);
  auto made = inner_.make_directory(path);
  if (made) {
    const fs::path where = normal(path);
    pending_entries_.push_back({PendingEntry::Kind::kCreatedDirectory, where.parent_path(), where, {}, std::nullopt, {}});
  }
  return made;
}

SysResult<void> FaultInjectingFileSystem::rename(const std::filesystem::path& from,
                                                 const std::filesystem::path& to) {
  LF_INJECT_FAULT(FileOperation::kRename);
  const fs::path source = normal(from), target = normal(to);
  // Contents are read before the inner rename, while both names still hold their old files.
  std::optional<std::string> replaced = contents_of(target);
  std::optional<std::string> moved = contents_of(source);
  auto renamed = inner_.rename(from, to);
  if (renamed) {
    pending_entries_.push_back(
        {PendingEntry::Kind::kRenamed, target.parent_path(), target, source, std::move(replaced), moved.value_or("")});
    // Unsynced state follows the file to its new name, so a later power loss still cuts it back.
    if (auto node = unsynced_files_.extract(source)) {
      node.key() = target;
      unsynced_files_.insert(std::move(node));
    }
  }
  return renamed;
}

SysResult<void> FaultInjectingFileSystem::remove_file(const std::filesystem::path& path) {
  // Removals, listing and locking only inject faults and forward the call; they change no
  // durability tracking.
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
