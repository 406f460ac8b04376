// SaveLock: the exclusive advisory lock (flock, never waiting) on `.save.lock` of an index
// directory that serializes saves across processes and threads; each acquisition opens the
// lock file itself. Move-only RAII: destruction unlocks (ignoring failure) and closes; the
// lock file stays. next_snapshot_id makes the "{ns}-{pid}-{counter}" names of snapshot
// directories from the wall clock and one process-wide atomic counter.
#pragma once

#include <ctime>
#include <filesystem>
#include <string>

#include "core/base/error.h"
#include "core/persist/file_system.h"

namespace lanternfolio {

class SaveLock {
 public:
  // Opens or creates `index_directory/.save.lock` read-write without truncating it
  // ("open save lock"), then takes the lock without waiting ("acquire exclusive save lock
  // because another save may already be running"). `fs` must outlive the lock.
  static Result<SaveLock> acquire(FileSystem& fs, const std::filesystem::path& index_directory);

  SaveLock(SaveLock&& other) noexcept = default;
  SaveLock& operator=(SaveLock&& other) noexcept;
  SaveLock(const SaveLock&) = delete;
  SaveLock& operator=(const SaveLock&) = delete;
  ~SaveLock() { release(); }

 private:
  SaveLock(FileSystem& fs, FileDescriptor fd) : fs_(&fs), fd_(std::move(fd)) {}
  void release();

  FileSystem* fs_ = nullptr;
  FileDescriptor fd_;
};

// A new snapshot id from the wall clock, the process id and the next counter value.
// A clock before 1970 fails with Persistence("create snapshot identifier because the system
// clock is before Unix epoch", ".snapshots", "system clock is earlier than 1970-01-01").
Result<std::string> next_snapshot_id();
// The same with the wall-clock reading given (normalized: 0 <= tv_nsec < 10^9). The counter
// advances only when an id is made.
Result<std::string> next_snapshot_id_at(const struct timespec& now);

}  // namespace lanternfolio
