/*
 * Tests the persistence file helpers (whole-file write and read, checksum reads into caller
 * buffers, SHA-256 digests, size lookups and checks, directory creation and sync, manifest
 * publishing) and the snapshot checks built on them. Most tests use the real POSIX file system
 * inside a per-test temporary directory. Others wrap it in FaultInjectingFileSystem to shrink
 * transfers, inject EINTR or a chosen errno at a chosen call, or count calls. Errors are checked
 * by kind and by positional arguments: arg(0) is the operation text, arg(1) the path and arg(2)
 * the strerror text. SnapshotChecksTest builds snapshots whose files hold their own names, so each
 * expected size and digest follows from the name.
 */
#include "core/persist/file_ops.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "fault_injecting_file_system.h"
#include "core/persist/layout.h"
#include "core/persist/snapshot_checks.h"
#include "temp_dir.h"

namespace lanternfolio {
namespace {

using testing::bytes_of;
namespace fs = std::filesystem;

// Known-answer hex digests: the tests check the first against sha256_hex of no bytes and against
// an empty file, and the second against a file holding "abc".
constexpr char kEmptySha256[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr char kAbcSha256[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Keeps only the error of a Result<T>, or success, so operations that return values fit the
// Status-returning run functions of the fault table below.
template <typename T>
Status status_of(const Result<T>& result) {
  if (!result) return fail(result.error());
  return {};
}

// real is the unwrapped POSIX file system; a FaultInjectingFileSystem built without arguments
// forwards to it as well.
class FileOpsTest : public testing::TempDirTest {
 protected:
  FileSystem& real = posix_file_system();
};

TEST_F(FileOpsTest, WriteThenReadWholeFile) {
  const auto path = dir() / "a.bin";
  ASSERT_TRUE(write_file(real, path, bytes_of("first content")));
  // The second write is shorter than the first, so reading back exactly "abc" holds only if
  // write_file truncates the old 13 bytes.
  ASSERT_TRUE(write_file(real, path, bytes_of("abc")));  // truncates
  auto read = read_file(real, path);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, bytes_of("abc"));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // umask can only be read by setting it, so it is set to 0 and restored at once; under umask 022,
  // for example, the expected mode is 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST_F(FileOpsTest, ShortTransfersAndInterruptsAreRetried) {
  FaultInjectingFileSystem faulty;
  // With a 3-byte cap, 70000 bytes take about 23334 writes, so write_file and read_file must loop
  // on short transfers, and the EINTR on the second write and on the first read must be retried
  // instead of reported.
  faulty.set_transfer_cap(3);
  faulty.fail_nth(FileOperation::kWrite, 2, EINTR);
  faulty.fail_nth(FileOperation::kRead, 1, EINTR);
  std::vector<std::uint8_t> payload(70000);
  // A varying byte pattern, so a dropped, repeated or misplaced 3-byte piece changes the content
  // and fails the comparison.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 31);
  const auto path = dir() / "big.bin";
  ASSERT_TRUE(write_file(faulty, path, payload));
  auto read = read_file(faulty, path);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, payload);
  // Faults count from when they are armed, so this EINTR hits the fifth read made by sha256_file,
  // partway through the stream.
  faulty.fail_nth(FileOperation::kRead, 5, EINTR);
  auto digest = sha256_file(faulty, path);
  ASSERT_TRUE(digest);
  EXPECT_EQ(*digest, sha256_hex(payload));
}

TEST_F(FileOpsTest, ReadIntoPartsAsTheWholeFileRead) {
  FaultInjectingFileSystem faulty;
  faulty.set_transfer_cap(3);
  faulty.fail_nth(FileOperation::kRead, 2, EINTR);
  std::vector<std::uint8_t> payload(70001);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 31);
  const auto path = dir() / "rows.bin";
  ASSERT_TRUE(write_file(real, path, payload));
  // Parts as a store keeps them: a long one, an empty one, a short one.
  std::vector<std::uint8_t> codes(payload.size() - 4), none, scales(4);
  // Parts are filled in order: codes takes the first 69997 bytes, none takes zero and scales the
  // last 4, and the returned count is the total, 70001.
  const std::span<std::uint8_t> parts[] = {codes, none, scales};
  EXPECT_EQ(read_file_for_checksum_into(faulty, path, parts).value(), payload.size());
  // Joining the parts rebuilds the file, which shows no byte was skipped or duplicated around the
  // empty part.
  codes.insert(codes.end(), scales.begin(), scales.end());
  EXPECT_EQ(codes, payload);

  // A file shorter than the parts: the bytes it holds, the rest left as it was.
  std::vector<std::uint8_t> larger(payload.size() + 10, 0xAB);
  const std::span<std::uint8_t> one[] = {larger};
  // Only the first 70001 bytes are overwritten and the count is the file size, not the room given;
  // the 10 trailing bytes keep 0xAB.
  EXPECT_EQ(read_file_for_checksum_into(real, path, one).value(), payload.size());
  EXPECT_TRUE(std::equal(payload.begin(), payload.end(), larger.begin()));
  EXPECT_EQ(larger.back(), 0xAB);
  // A longer one is refused as read_file_for_checksum refuses it with the same limit.
  std::vector<std::uint8_t> smaller(100);
  const std::span<std::uint8_t> few[] = {smaller};
  auto refused = read_file_for_checksum_into(real, path, few);
  ASSERT_FALSE(refused);
  // The 100-byte room is refused with exactly the message read_file_for_checksum gives for a limit
  // of 100.
  EXPECT_EQ(refused.error().to_string(), read_file_for_checksum(real, path, 100).error().to_string());
}

TEST_F(FileOpsTest, Sha256OfEmptyAndKnownContent) {
  put(dir() / "empty", "");
  put(dir() / "abc", "abc");
  EXPECT_EQ(sha256_file(real, dir() / "empty").value(), kEmptySha256);
  EXPECT_EQ(sha256_file(real, dir() / "abc").value(), kAbcSha256);
  // An empty span hashes to the same digest as an empty file.
  EXPECT_EQ(sha256_hex({}), kEmptySha256);
  // Larger than one hashing block, so several blocks feed one digest.
  std::string large(200000, 'x');
  // One differing byte at offset 131072 makes the digest depend on data beyond the first 128 KiB,
  // so hashing only a prefix of that length or less gives a different result.
  large[131072] = 'y';
  put(dir() / "large", large);
  EXPECT_EQ(sha256_file(real, dir() / "large").value(), sha256_hex(bytes_of(large)));
}

TEST_F(FileOpsTest, FileSizes) {
  put(dir() / "five", "12345");
  EXPECT_EQ(file_size(real, dir() / "five").value(), 5u);
  EXPECT_EQ(file_size_if_exists(real, dir() / "five").value(), 5u);
  // A missing file counts as size 0 here instead of an error.
  EXPECT_EQ(file_size_if_exists(real, dir() / "bm25.bin").value(), 0u);
  auto missing = file_size(real, dir() / "bm25.bin");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::kPersistence);
  EXPECT_EQ(missing.error().arg(0), "stat");
  EXPECT_EQ(missing.error().arg(1), (dir() / "bm25.bin").string());
  EXPECT_EQ(missing.error().arg(2), std::strerror(ENOENT));
  // Only "does not exist" is forgiven.
  put(dir() / "file", "x");
  // stat of a path below a regular file fails with ENOTDIR, not ENOENT, so file_size_if_exists
  // still reports it.
  auto not_dir = file_size_if_exists(real, dir() / "file" / "bm25.bin");
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(not_dir.error().arg(0), "stat");
}

TEST_F(FileOpsTest, ValidateFileSizeAndChecksum) {
  const auto path = dir() / "chunks.bin";
  put(path, "abcd");
  EXPECT_TRUE(validate_file_size(real, path, 4));
  auto size = validate_file_size(real, path, 3);
  ASSERT_FALSE(size);
  EXPECT_EQ(size.error().kind(), ErrorKind::kInvalidIndexFormat);
  // The message names the expected size first (3) and the actual size second (4).
  EXPECT_EQ(size.error().arg(0), "manifest file size 3 does not match '" + path.string() + "' size 4");

  put(path, "abc");
  EXPECT_TRUE(validate_file_checksum(real, path, kAbcSha256));
  auto sum = validate_file_checksum(real, path, kEmptySha256);
  ASSERT_FALSE(sum);
  // A checksum mismatch is kCorruptIndex, while a size mismatch above is kInvalidIndexFormat.
  EXPECT_EQ(sum.error().kind(), ErrorKind::kCorruptIndex);
  EXPECT_EQ(sum.error().arg(0), path.string());
  EXPECT_EQ(sum.error().arg(1), std::string("SHA-256 checksum mismatch: expected ") + kEmptySha256 + ", found " + kAbcSha256);
  auto in_memory = validate_bytes_checksum(path, bytes_of("abc"), kEmptySha256);
  ASSERT_FALSE(in_memory);
  // Checking bytes in memory must give an error equal to checking the file with the same path and
  // content.
  EXPECT_EQ(in_memory.error(), sum.error());
}

TEST_F(FileOpsTest, CreateDirectoriesCreatesParentsAndAcceptsExisting) {
  FaultInjectingFileSystem counting;
  const auto deep = dir() / "a" / "b" / "c";
  // None of a, a/b or a/b/c exists yet, so there are three mkdir calls, and each new directory's
  // parent (dir(), a, a/b) is fsynced once, giving three fsyncs.
  ASSERT_TRUE(create_directories(counting, deep, "create directory"));
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_EQ(counting.calls(FileOperation::kMakeDirectory), 3u);
  EXPECT_EQ(counting.calls(FileOperation::kFsync), 3u);  // the parent of each new directory
  ASSERT_TRUE(create_directories(counting, deep, "create directory"));
  // Counters are cumulative; a repeat call and a path with a trailing separator create nothing, so
  // mkdir stays at 3.
  ASSERT_TRUE(create_directories(counting, dir() / "a" / "", "create directory"));
  EXPECT_EQ(counting.calls(FileOperation::kMakeDirectory), 3u);

  put(dir() / "plain", "x");
  // A path naming a file and a path below a file both fail, with the caller's operation text in
  // arg(0) and the requested path, not the failing component, in arg(1).
  for (const fs::path& bad : {dir() / "plain", dir() / "plain" / "below"}) {
    auto status = create_directories(real, bad, "create snapshots directory");
    ASSERT_FALSE(status) << bad;
    EXPECT_EQ(status.error().arg(0), "create snapshots directory");
    EXPECT_EQ(status.error().arg(1), bad.string());
  }
}

TEST_F(FileOpsTest, SnapshotDirectoryIsCreatedOnce) {
  const auto snapshot = dir() / "1-2-3";
  ASSERT_TRUE(create_snapshot_directory(real, snapshot));
  // Unlike create_directories, an existing directory is refused with EEXIST, and a missing parent
  // is not created either.
  auto again = create_snapshot_directory(real, snapshot);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().arg(0), "create snapshot");
  EXPECT_EQ(again.error().arg(2), std::strerror(EEXIST));
  auto no_parent = create_snapshot_directory(real, dir() / "missing" / "x");
  ASSERT_FALSE(no_parent);
  EXPECT_EQ(no_parent.error().arg(0), "create snapshot");
}

TEST_F(FileOpsTest, PublishReplacesTheManifest) {
  put(dir() / "manifest.json", "old");
  put(dir() / "manifest.1.tmp", "new");
  // The temporary is renamed over the existing manifest, so its own name is gone afterwards.
  ASSERT_TRUE(publish_manifest(real, dir() / "manifest.1.tmp", dir() / "manifest.json"));
  EXPECT_EQ(get(dir() / "manifest.json"), "new");
  EXPECT_FALSE(fs::exists(dir() / "manifest.1.tmp"));
}

// Each case runs an operation with the Nth call of one file operation failing and expects
// the operation text and path it must report.
struct FaultCase {
  const char* name;
  FileOperation op;
  std::uint64_t nth;
  const char* operation;
  const char* path;  // relative to the test directory
  // Runs the operation on the given file system in the given work directory; an empty path above
  // means the work directory itself.
  std::function<Status(FileSystem&, const fs::path&)> run;
};

TEST_F(FileOpsTest, EachFailingCallReportsItsOperation) {
  const auto write_a = [](FileSystem& f, const fs::path& d) { return write_file(f, d / "a", bytes_of("payload")); };
  const auto read_r = [](FileSystem& f, const fs::path& d) { return status_of(read_file(f, d / "r")); };
  const auto hash_r = [](FileSystem& f, const fs::path& d) { return status_of(sha256_file(f, d / "r")); };
  const auto hash_read_r = [](FileSystem& f, const fs::path& d) {
    return status_of(read_file_for_checksum(f, d / "r"));
  };
  const auto size_r = [](FileSystem& f, const fs::path& d) { return status_of(file_size(f, d / "r")); };
  const auto size_if_r = [](FileSystem& f, const fs::path& d) {
    return status_of(file_size_if_exists(f, d / "r"));
  };
  const auto check_size_r = [](FileSystem& f, const fs::path& d) { return validate_file_size(f, d / "r", 3); };
  const auto sync_d = [](FileSystem& f, const fs::path& d) { return sync_directory(f, d); };
  const auto mkdirs = [](FileSystem& f, const fs::path& d) { return create_directories(f, d / "x" / "y", "create directory"); };
  const auto snapshot = [](FileSystem& f, const fs::path& d) { return create_snapshot_directory(f, d / "s"); };
  const auto publish = [](FileSystem& f, const fs::path& d) {
    return publish_manifest(f, d / "r", d / "manifest.json");
  };
  // For mkdirs on a fresh work directory, the first mkdir makes x and the second x/y, yet both
  // report x/y; the first fsync is of the work directory and the second of x, each reported as
  // "sync directory" with that directory's path.
  const FaultCase cases[] = {
      {"write open", FileOperation::kOpen, 1, "open for writing", "a", write_a},
      {"write write", FileOperation::kWrite, 1, "write", "a", write_a},
      {"write sync", FileOperation::kFsync, 1, "sync", "a", write_a},
      {"read open", FileOperation::kOpen, 1, "read", "r", read_r},
      {"read fstat", FileOperation::kFdStatus, 1, "read", "r", read_r},
      {"read read", FileOperation::kRead, 1, "read", "r", read_r},
      {"hash open", FileOperation::kOpen, 1, "open for checksum", "r", hash_r},
      {"hash read", FileOperation::kRead, 1, "read for checksum", "r", hash_r},
      {"hash-read open", FileOperation::kOpen, 1, "open for checksum", "r", hash_read_r},
      {"hash-read read", FileOperation::kRead, 1, "read for checksum", "r", hash_read_r},
      {"size", FileOperation::kFileSize, 1, "stat", "r", size_r},
      {"size if exists", FileOperation::kFileSize, 1, "stat", "r", size_if_r},
      {"validate size", FileOperation::kFileSize, 1, "stat", "r", check_size_r},
      {"sync directory open", FileOperation::kOpen, 1, "sync directory", "", sync_d},
      {"sync directory fsync", FileOperation::kFsync, 1, "sync directory", "", sync_d},
      {"create directory stat", FileOperation::kIsDirectory, 1, "create directory", "x/y", mkdirs},
      {"create directory mkdir", FileOperation::kMakeDirectory, 1, "create directory", "x/y", mkdirs},
      {"create directory second mkdir", FileOperation::kMakeDirectory, 2, "create directory", "x/y", mkdirs},
      {"create directory parent sync", FileOperation::kFsync, 1, "sync directory", "", mkdirs},
      {"create directory second parent sync", FileOperation::kFsync, 2, "sync directory", "x", mkdirs},
      {"create snapshot", FileOperation::kMakeDirectory, 1, "create snapshot", "s", snapshot},
      {"publish", FileOperation::kRename, 1, "publish manifest", "manifest.json", publish},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own directory named after it, with r holding "abc", so files created by
    // earlier cases never reach later ones.
    const fs::path work = dir() / c.name;
    fs::create_directory(work);
    put(work / "r", "abc");
    FaultInjectingFileSystem faulty;
    faulty.fail_nth(c.op, c.nth, EACCES);
    auto status = c.run(faulty, work);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().kind(), ErrorKind::kPersistence);
    EXPECT_EQ(status.error().arg(0), c.operation);
    const fs::path expected_path = std::string(c.path).empty() ? work : work / c.path;
    EXPECT_EQ(status.error().arg(1), expected_path.string());
    EXPECT_EQ(status.error().arg(2), std::strerror(EACCES));
    // The same operation succeeds without the fault.
    EXPECT_TRUE(c.run(real, work));
  }
}

TEST_F(FileOpsTest, PersistenceMessageNamesOperationPathAndDetail) {
  // The message joins the operation, the quoted path and strerror of the errno, followed by a
  // fixed hint about loading and saving.
  const auto error = persistence_error("sync", "/x/y", ENOSPC);
  EXPECT_EQ(error.to_string(), std::string("persistence sync failed for '/x/y': ") + std::strerror(ENOSPC) +
                                   ". Check that the index path exists and is readable when loading, or that its "
                                   "parent directory is writable when saving");
}

class SnapshotChecksTest : public testing::TempDirTest {
 protected:
  // A complete snapshot with every file holding its own name as content.
  SnapshotExpectations make_snapshot(bool with_records, bool with_bm25) {
    SnapshotExpectations e;
    SnapshotDigests digests;
    const auto add = [&](std::string_view name, std::uint64_t& size, std::string& digest) {
      put(dir() / name, name);
      size = name.size();
      digest = sha256_hex(bytes_of(name));
    };
    add(kVectorsFileName, e.vector_bytes, digests.vectors);
    add(kChunksFileName, e.chunk_bytes, digests.chunks);
    add(kTombstonesFileName, e.tombstone_bytes, digests.tombstones);
    if (with_records) add(kRecordsFileName, e.records_bytes, digests.records.emplace());
    if (with_bm25) add(kBm25FileName, e.bm25_bytes, digests.bm25.emplace());
    e.has_records = with_records;
    e.has_bm25 = with_bm25;
    e.checksums = digests;
    return e;
  }
  void damage(std::string_view name) {
    std::string content = get(dir() / name);
    // Flipping the low bit of the first byte keeps the size, so only the checksum checks can
    // notice.
    content[0] ^= 1;
    put(dir() / name, content);
  }
  FileSystem& real = posix_file_system();
};

TEST_F(SnapshotChecksTest, CompleteSnapshotPasses) {
  const auto e = make_snapshot(true, true);
  EXPECT_TRUE(validate_snapshot_file_sizes(real, e, dir()));
  EXPECT_TRUE(validate_snapshot_checksums(real, e, dir()));
  auto payloads = read_verified_snapshot(real, e, dir());
  ASSERT_TRUE(payloads);
  ASSERT_TRUE(payloads->has_value());
  EXPECT_EQ((*payloads)->vectors, bytes_of(kVectorsFileName));
  EXPECT_EQ((*payloads)->chunks, bytes_of(kChunksFileName));
  EXPECT_EQ((*payloads)->records, bytes_of(kRecordsFileName));
  EXPECT_EQ((*payloads)->bm25, bytes_of(kBm25FileName));
  EXPECT_EQ((*payloads)->tombstones, bytes_of(kTombstonesFileName));
}

TEST_F(SnapshotChecksTest, SizeOrderAndMessages) {
  auto e = make_snapshot(true, true);
  e.vector_bytes += 1;
  e.chunk_bytes += 1;
  auto status = validate_snapshot_file_sizes(real, e, dir());
  ASSERT_FALSE(status);
  // Both sizes are wrong but only vectors are reported, so vectors are checked first; 11 is the
  // length of "vectors.vec", and vectors use their own wording while chunks get the generic size
  // message.
  EXPECT_EQ(status.error().arg(0), "manifest vector bytes 12 do not match '" + (dir() / "vectors.vec").string() + "' size 11");
  e.vector_bytes -= 1;
  status = validate_snapshot_file_sizes(real, e, dir());
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().arg(0), "manifest file size 11 does not match '" + (dir() / "chunks.bin").string() + "' size 10");
  e.chunk_bytes -= 1;
  // tombstones.bin is checked before bm25.bin.
  e.tombstone_bytes = 0;
  // Both sizes are wrong and tombstones are reported, so tombstones come before bm25.
  e.bm25_bytes = 0;
  status = validate_snapshot_file_sizes(real, e, dir());
  ASSERT_FALSE(status);
  EXPECT_NE(status.error().arg(0).find("tombstones.bin"), std::string::npos);
  // Files the manifest does not claim are not examined.
  e = make_snapshot(false, false);
  // With has_records and has_bm25 false, sizes of 99 are never compared; removing chunks.bin then
  // turns the check into a stat error.
  e.records_bytes = 99;
  e.bm25_bytes = 99;
  EXPECT_TRUE(validate_snapshot_file_sizes(real, e, dir()));
  fs::remove(dir() / kChunksFileName);
  status = validate_snapshot_file_sizes(real, e, dir());
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().arg(0), "stat");
}

TEST_F(SnapshotChecksTest, ChecksumOrderAndMessages) {
  auto e = make_snapshot(true, true);
  const std::pair<std::string_view, std::string_view> order[] = {
      {kVectorsFileName, kChunksFileName},
      {kChunksFileName, kRecordsFileName},
      {kRecordsFileName, kTombstonesFileName},
      {kTombstonesFileName, kBm25FileName},
  };
  // Both files of each pair are damaged and the first is the one reported, proving the order
  // vectors, chunks, records, tombstones, bm25 for both the checksum check and the verified read.
  for (const auto& [first, second] : order) {
    e = make_snapshot(true, true);
    damage(second);
    damage(first);
    for (int pass = 0; pass < 2; ++pass) {
      Status status = pass == 0 ? validate_snapshot_checksums(real, e, dir())
                                : status_of(read_verified_snapshot(real, e, dir()));
      ASSERT_FALSE(status) << first;
      EXPECT_EQ(status.error().kind(), ErrorKind::kCorruptIndex);
      EXPECT_EQ(status.error().arg(0), (dir() / first).string());
      EXPECT_TRUE(status.error().arg(1).starts_with("SHA-256 checksum mismatch: expected "));
    }
  }
}

TEST_F(SnapshotChecksTest, NoChecksumsMeansNothingIsRead) {
  auto e = make_snapshot(true, true);
  damage(kVectorsFileName);
  // Without checksums the damaged vectors file passes, the verified read returns an empty
  // optional, and no file is opened at all.
  e.checksums.reset();
  FaultInjectingFileSystem counting;
  EXPECT_TRUE(validate_snapshot_checksums(counting, e, dir()));
  auto payloads = read_verified_snapshot(counting, e, dir());
  ASSERT_TRUE(payloads);
  EXPECT_FALSE(payloads->has_value());
  EXPECT_EQ(counting.calls(FileOperation::kOpen), 0u);
}

TEST_F(SnapshotChecksTest, AbsentDigestsSkipTheirFiles) {
  auto e = make_snapshot(true, true);
  // Files whose digest is absent are neither opened nor required to exist, and the payload leaves
  // those members empty.
  e.checksums->records.reset();
  e.checksums->bm25.reset();
  fs::remove(dir() / kRecordsFileName);
  fs::remove(dir() / kBm25FileName);
  EXPECT_TRUE(validate_snapshot_checksums(real, e, dir()));
  auto payloads = read_verified_snapshot(real, e, dir());
  ASSERT_TRUE(payloads && payloads->has_value());
  EXPECT_FALSE((*payloads)->records.has_value());
  EXPECT_FALSE((*payloads)->bm25.has_value());
}

}  // namespace
}  // namespace lanternfolio
