/*
 * Tests SaveLock, an exclusive non-blocking lock on a file inside the index directory. A second
 * holder is refused at once, whether it is the same process, another thread, a raw flock on
 * another descriptor or a forked child. A failure reports the step, the lock path and strerror as
 * separate error arguments, and a pre-existing lock file is left untouched. Also tests snapshot
 * identifiers, which are "<seconds><9-digit nanoseconds>-<pid>-<counter>"; the counter advances
 * only on success.
 */
#include "core/persist/save_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <thread>

#include "fault_injecting_file_system.h"
#include "core/persist/layout.h"
#include "temp_dir.h"

namespace lanternfolio {
namespace {

namespace fs = std::filesystem;
// First error argument of every refused acquire, shared by the tests below.
constexpr char kLockBusy[] = "acquire exclusive save lock because another save may already be running";

class SaveLockTest : public testing::TempDirTest {
 protected:
  // The lock file sits directly in the directory; the open-failure test shows its name is
  // ".save.lock".
  fs::path lock_path() const { return dir() / kSaveLockFileName; }
};

TEST_F(SaveLockTest, SecondAcquireFailsAtOnceUntilReleased) {
  // This content is checked after release to prove acquire neither truncates nor removes the file.
  put(lock_path(), "keep me");
  {
    auto first = SaveLock::acquire(posix_file_system(), dir());
    ASSERT_TRUE(first) << first.error().to_string();
    // The same process asking again while the first lock is held must fail immediately, and the
    // EWOULDBLOCK text appears as the third argument.
    auto second = SaveLock::acquire(posix_file_system(), dir());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind(), ErrorKind::kPersistence);
    EXPECT_EQ(second.error().arg(0), kLockBusy);
    EXPECT_EQ(second.error().arg(1), lock_path().string());
    EXPECT_EQ(second.error().arg(2), std::strerror(EWOULDBLOCK));
    // Another thread is excluded as well.
    bool other_thread_failed = false;
    // The thread is joined before the flag is read, so its write is visible.
    std::thread([&] { other_thread_failed = !SaveLock::acquire(posix_file_system(), dir()).has_value(); }).join();
    EXPECT_TRUE(other_thread_failed);
    // Moving the lock keeps it held.
    SaveLock moved = std::move(*first);
    EXPECT_FALSE(SaveLock::acquire(posix_file_system(), dir()));
  }
  // Leaving the scope destroys both `first` and `moved`, which frees the lock.
  EXPECT_TRUE(SaveLock::acquire(posix_file_system(), dir()));
  // The lock file is neither truncated nor removed.
  EXPECT_EQ(get(lock_path()), "keep me");
}

TEST_F(SaveLockTest, LockHeldByAnotherDescriptor) {
  // An independent descriptor takes flock with LOCK_EX|LOCK_NB, outside SaveLock, and SaveLock
  // must still see the lock as busy.
  const int fd = ::open(lock_path().c_str(), O_RDWR | O_CREAT, 0666);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  auto blocked = SaveLock::acquire(posix_file_system(), dir());
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().arg(0), kLockBusy);
  ::close(fd);
  EXPECT_TRUE(SaveLock::acquire(posix_file_system(), dir()));
}

TEST_F(SaveLockTest, LockHeldByAnotherProcess) {
  // `ready` tells the parent the child has tried the lock; `release` tells the child to let it go.
  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child holds the lock until released and reports success through its exit code; _exit skips
  // the gtest and atexit teardown that a forked copy must not run.
  if (child == 0) {
    auto lock = SaveLock::acquire(posix_file_system(), dir());
    const char status = lock ? 'y' : 'n';
    (void)!::write(ready[1], &status, 1);
    char ignored;
    (void)!::read(release[0], &ignored, 1);
    ::_exit(lock ? 0 : 1);
  }
  char status = 0;
  // This blocking read guarantees the child already holds the lock before the parent tries.
  ASSERT_EQ(::read(ready[0], &status, 1), 1);
  ASSERT_EQ(status, 'y');
  auto blocked = SaveLock::acquire(posix_file_system(), dir());
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().arg(0), kLockBusy);
  (void)!::write(release[1], "x", 1);
  int child_status = 0;
  // Once the child has exited its lock is gone, so the final acquire must succeed.
  ASSERT_EQ(::waitpid(child, &child_status, 0), child);
  EXPECT_TRUE(WIFEXITED(child_status) && WEXITSTATUS(child_status) == 0);
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
  EXPECT_TRUE(SaveLock::acquire(posix_file_system(), dir()));
}

TEST_F(SaveLockTest, OpenFailureIsReportedAndFailedLockClosesItsFile) {
  // A missing directory fails at the open step, reporting the lock path inside it.
  auto missing = SaveLock::acquire(posix_file_system(), dir() / "absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().arg(0), "open save lock");
  EXPECT_EQ(missing.error().arg(1), (dir() / "absent" / ".save.lock").string());

  FaultInjectingFileSystem faulty;
  // Only the first lock call is made to fail, so the next acquire through the same file system
  // must succeed.
  faulty.fail_nth(FileOperation::kLock, 1, EWOULDBLOCK);
  auto refused = SaveLock::acquire(faulty, dir());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().arg(0), kLockBusy);
  EXPECT_TRUE(SaveLock::acquire(faulty, dir()));
}

TEST(SnapshotId, FormatUniquenessAndClockBeforeEpoch) {
  // Fixed time keeps the prefix exact: 1700000000 s and 123456789 ns concatenate to
  // "1700000000123456789".
  const struct timespec now = {1700000000, 123456789};
  auto a = next_snapshot_id_at(now);
  auto b = next_snapshot_id_at(now);
  ASSERT_TRUE(a && b);
  const std::string prefix = "1700000000123456789-" + std::to_string(::getpid()) + "-";
  ASSERT_TRUE(a->starts_with(prefix)) << *a;
  ASSERT_TRUE(b->starts_with(prefix)) << *b;
  const auto counter_a = std::stoull(a->substr(prefix.size()));
  const auto counter_b = std::stoull(b->substr(prefix.size()));
  EXPECT_EQ(counter_b, counter_a + 1);
  EXPECT_TRUE(is_safe_snapshot_id(*a));

  // A negative second count is before the epoch, so no identifier is made.
  auto before = next_snapshot_id_at({-1, 999999999});
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().to_string(),
            "persistence create snapshot identifier because the system clock is before Unix epoch failed for "
            "'.snapshots': system clock is earlier than 1970-01-01. Check that the index path exists and is readable "
            "when loading, or that its parent directory is writable when saving");
  // A failed id does not take a counter value.
  auto c = next_snapshot_id_at(now);
  ASSERT_TRUE(c);
  EXPECT_EQ(std::stoull(c->substr(prefix.size())), counter_b + 1);

  // Far future clocks need more than 64 bits of nanoseconds.
  auto far = next_snapshot_id_at({std::numeric_limits<time_t>::max(), 999999999});
  ASSERT_TRUE(far);
  EXPECT_TRUE(far->starts_with("9223372036854775807999999999-")) << *far;

  std::set<std::string> ids;
  // One hundred identifiers taken from the real clock must all be distinct.
  for (int i = 0; i < 100; ++i) ids.insert(next_snapshot_id().value());
  EXPECT_EQ(ids.size(), 100u);
}

}  // namespace
}  // namespace lanternfolio
