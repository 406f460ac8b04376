/*
 * Takes the per-directory save lock: it opens or creates the lock file without following links,
 * requires a regular file, then takes a non-blocking exclusive lock. The descriptor is held in a
 * move-only SaveLock that unlocks on release or destruction. Snapshot ids join nanoseconds since
 * the epoch, the process id and a process-wide counter, so two ids from one process differ in
 * their counter even when the clock readings are equal.
 */
#include "core/persist/save_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "core/base/str_cat.h"
#include "core/persist/file_ops.h"
#include "core/persist/layout.h"

namespace lanternfolio {
namespace {
// Shared by all threads; relaxed order is enough because only the distinctness of each fetched
// value matters.
std::atomic<std::uint64_t> g_snapshot_counter{0};
}  // namespace

Result<SaveLock> SaveLock::acquire(FileSystem& fs, const std::filesystem::path& index_directory) {
  const std::filesystem::path lock_path = index_directory / std::filesystem::path(kSaveLockFileName);
  // A link in place of the lock file is never followed (a dangling one would otherwise make the
  // save create a file wherever it points), and only a regular file is used as the lock.
  auto fd = fs.open(lock_path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0666);
  if (!fd) {
    // With O_NOFOLLOW, open reports ELOOP when the last path component is a symbolic link, so that
    // case gets its own advice.
    if (fd.error() == ELOOP) {
      return fail(LanternFolioError::persistence(
          "open save lock", display_path(lock_path),
          "is a symbolic link; a save never follows links inside an index directory, so remove the link"));
    }
    return fail(persistence_error("open save lock", lock_path, fd.error()));
  }
  FileDescriptor file(fs, *fd);
  auto status = fs.fd_status(file.get());
  if (!status) return fail(persistence_error("open save lock", lock_path, status.error()));
  // Checked on the opened descriptor, not the path, so the verdict concerns the very file about to
  // be locked.
  if (status->kind != FileKind::kRegular) {
    return fail(LanternFolioError::persistence("open save lock", display_path(lock_path),
                                               "is not a regular file; remove it so the save can create its lock"));
  }
  // Never waits: a lock held by another save fails at once instead of queueing behind it.
  auto locked = fs.lock_exclusive_nonblocking(file.get());
  if (!locked) {
    return fail(persistence_error("acquire exclusive save lock because another save may already be running",
                                  lock_path, locked.error()));
  }
  return SaveLock(fs, std::move(file));
}

SaveLock& SaveLock::operator=(SaveLock&& other) noexcept {
  if (this != &other) {
    // Gives up any lock this object already holds before taking over the other one's descriptor.
    release();
    fs_ = other.fs_;
    fd_ = std::move(other.fd_);
  }
  return *this;
}

void SaveLock::release() {
  // After reset the descriptor is invalid, so a second call does nothing.
  if (fd_.valid()) {
    fs_->unlock(fd_.get());
    fd_.reset();
  }
}

Result<std::string> next_snapshot_id_at(const struct timespec& now) {
  if (now.tv_sec < 0) {
    return fail(LanternFolioError::persistence(
        "create snapshot identifier because the system clock is before Unix epoch", ".snapshots",
        "system clock is earlier than 1970-01-01"));
  }
  // 128 bits so seconds times 10^9 cannot overflow; tv_sec is known non-negative here. For
  // example, tv_sec 2 and tv_nsec 5 give 2000000005.
  const unsigned __int128 nanos = static_cast<unsigned __int128>(now.tv_sec) * 1'000'000'000u +
                                  static_cast<unsigned __int128>(now.tv_nsec);
  const auto pid = static_cast<std::uint32_t>(::getpid());
  // Advances only here, after the clock check, so a refused clock reading consumes no counter
  // value.
  const std::uint64_t counter = g_snapshot_counter.fetch_add(1, std::memory_order_relaxed);
  return cat(nanos, '-', pid, '-', counter);
}

Result<std::string> next_snapshot_id() {
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  return next_snapshot_id_at(now);
}

}  // namespace lanternfolio
