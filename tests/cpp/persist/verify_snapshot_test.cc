// The save's verification of a snapshot against the loader: for every kind of damage a load
// refuses, verify_snapshot refuses too, with the same message, including damage that only a
// decoder or a cross-check can see (sizes and digests rewritten to match). And a save whose
// bytes reach the disk changed never publishes them.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/bm25/persisted_bm25.h"
#include "core/persist/file_ops.h"
#include "core/persist/index_persistence.h"
#include "core/persist/payload_files.h"
#include "temp_dir.h"

namespace lanternfolio {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::TempDirTest;

// Builds a 2-dimensional cosine index with int8 quantized rows: three documents with two chunks
// each (chunk ids 0 to 5), then doc1 is deleted. The word goes into every chunk text, so a save of
// "beta" can be told apart from the published "alpha". EXPECT is used rather than ASSERT because
// gtest's ASSERT macros only compile in functions returning void.
ExactVectorIndex make_index(const std::string& word) {
  auto index = ExactVectorIndex::try_with_config(2, VectorMetric::kCosine, VectorEncoding::kI8ScalarQuantized);
  EXPECT_TRUE(index.has_value());
  for (int d = 0; d < 3; ++d) {
    Document document{"doc" + std::to_string(d), "", {{"kind", MetadataValue(std::string("x"))}}};
    std::vector<ChunkInput> chunks{{word + " one", {1.0f, 0.5f}, {}}, {word + " two", {0.0f, 1.0f}, {}}};
    EXPECT_TRUE(index->upsert_document(document, chunks).has_value());
  }
  index->delete_document("doc1");  // chunks 2 and 3 are tombstoned
  return std::move(*index);
}

// Returns the bytes exactly as stored on disk, still compressed where the payload is.
Bytes file_bytes(const std::filesystem::path& path) { return read_file(posix_file_system(), path).value(); }

// Each test starts from a published save of make_index("alpha") under dir()/index. manifest_ is
// held in memory: the damage cases edit it and the files under data_, and the loader and verifier
// are handed this in-memory manifest, so manifest edits never touch manifest.json. The members are
// public so that the damage lambdas can reach them.
class VerifySnapshotTest : public TempDirTest {
 public:
  void SetUp() override {
    TempDirTest::SetUp();
    target_ = dir() / "index";
    ASSERT_TRUE(save_to_dir_with_options(make_index("alpha"), target_, true).has_value());
    manifest_ = read_json_file(posix_file_system(), target_ / "manifest.json").value();
    // Resolves the snapshot directory this manifest names under target_. Every save gets its own,
    // so data_ must be read again after each save.
    data_ = manifest_.data_directory(target_).value();
  }

  // Replaces a payload file by `payload` (compressed when the file is) and rewrites the
  // manifest's size, uncompressed size and digest to match, so only the decoders can object.
  void replace(const std::string& name, const Bytes& payload) {
    const std::filesystem::path path = data_ / name;
    // The three payloads whose manifest entries carry an uncompressed size are the ones written
    // with compression on.
    const bool compressed = name == "chunks.bin" || name == "records.bin" || name == "bm25.bin";
    const Bytes stored = compress_payload(path, payload, compressed).value();
    // The old file goes first so that write_new_file starts with no file at that path.
    std::filesystem::remove(path);
    ASSERT_TRUE(write_new_file(posix_file_system(), path, stored).has_value());
    // The digest covers the stored bytes after compression, not the payload, because it is what
    // the manifest records for the file on disk.
    const std::string digest = sha256_hex(stored);
    PersistedChecksums& sums = *manifest_.checksums;
    if (name == "vectors.vec") {
      manifest_.vector_bytes = stored.size();
      sums.vectors = digest;
    } else if (name == "chunks.bin") {
      manifest_.chunk_bytes = stored.size();
      manifest_.chunk_uncompressed_bytes = payload.size();
      sums.chunks = digest;
    } else if (name == "records.bin") {
      manifest_.records_bytes = stored.size();
      manifest_.records_uncompressed_bytes = payload.size();
      sums.records = digest;
    } else if (name == "bm25.bin") {
      manifest_.bm25_bytes = stored.size();
      manifest_.bm25_uncompressed_bytes = payload.size();
      sums.bm25 = digest;
    } else {
      manifest_.tombstone_bytes = stored.size();
      sums.tombstones = digest;
    }
  }

  // Reads a compressed payload and decodes it to its plain form, using the manifest's uncompressed
  // size. Cases that damage the decoded form use it and then re-encode through replace.
  Bytes payload(const std::string& name, std::uint64_t uncompressed) {
    const std::filesystem::path path = data_ / name;
    return decode_payload_bytes(path, file_bytes(path), true, uncompressed).value();
  }

  std::filesystem::path target_;
  PersistedManifest manifest_;
  std::filesystem::path data_;
};

// name labels a failure and is the key the second test looks cases up by. damage edits the
// fixture's files, its manifest_, or both.
struct DamageCase {
  std::string name;
  std::function<void(VerifySnapshotTest&)> damage;
};
// Each case breaks one thing in a fresh save. The first test requires every case to produce a
// different message, so a new case that only hits a check already covered makes it fail.
std::vector<DamageCase> damage_cases() {
  return {
    {"vector rows one byte short",
     [](VerifySnapshotTest& t) {
       Bytes v = file_bytes(t.data_ / "vectors.vec");
       // replace then corrects the size and digest, so only the check that the rows fill whole
       // vectors can object.
       v.pop_back();
       t.replace("vectors.vec", v);
     }},
    {"one vector row too many", [](VerifySnapshotTest& t) { t.manifest_.vector_count += 1; }},
    {"chunk payload with another magic",
     [](VerifySnapshotTest& t) { t.replace("chunks.bin", Bytes{'X', 'X', 'X', 'X', 0, 0, 0, 0}); }},
    {"tombstone byte out of range",
     [](VerifySnapshotTest& t) {
       Bytes v = file_bytes(t.data_ / "tombstones.bin");
       // One byte per chunk. A value of 2 is the out-of-range flag that the loader refuses.
       v[0] = 2;
       t.replace("tombstones.bin", v);
     }},
    {"tombstone flag disagrees with the chunk",
     [](VerifySnapshotTest& t) {
       Bytes v = file_bytes(t.data_ / "tombstones.bin");
       // Byte 2 belongs to chunk 2, which the deletion of doc1 tombstoned. Clearing it declares a
       // deleted chunk live, and only a cross-check against the chunk payload sees this.
       v[2] = 0;
       t.replace("tombstones.bin", v);
     }},
    {"keyword state names a tombstoned chunk active",
     [](VerifySnapshotTest& t) {
       PersistedBm25Index state =
           PersistedBm25Index::from_payload_bytes(t.payload("bm25.bin", t.manifest_.bm25_uncompressed_bytes)).value();
       // The state is re-encoded with its own encoder, so it decodes cleanly and only the check
       // against the tombstones can object.
       state.active_chunks.insert(2);
       t.replace("bm25.bin", state.to_payload_bytes().value());
     }},
    {"keyword length for an unknown chunk",
     [](VerifySnapshotTest& t) {
       PersistedBm25Index state =
           PersistedBm25Index::from_payload_bytes(t.payload("bm25.bin", t.manifest_.bm25_uncompressed_bytes)).value();
       // The index holds chunk ids 0 to 5, so 99 names no chunk.
       state.chunk_lengths[99] = 1;
       t.replace("bm25.bin", state.to_payload_bytes().value());
     }},
    {"keyword payload truncated",
     [](VerifySnapshotTest& t) {
       Bytes v = t.payload("bm25.bin", t.manifest_.bm25_uncompressed_bytes);
       // The cut is made to the decoded bytes and then recompressed with matching sizes, so
       // decompression succeeds and the keyword decoder itself meets the early end.
       v.resize(v.size() - 3);
       t.replace("bm25.bin", v);
     }},
    {"records not JSON", [](VerifySnapshotTest& t) { t.replace("records.bin", Bytes{'{'}); }},
    {"records repeat a chunk identity",
     [](VerifySnapshotTest& t) {
       Bytes v = t.payload("records.bin", t.manifest_.records_uncompressed_bytes);
       std::string text(v.begin(), v.end());
       const std::size_t at = text.find("ordinal-1");
       ASSERT_NE(at, std::string::npos);
       // The replacement has the same length (9 characters), so the JSON stays valid and only the
       // duplicate-identity check fires.
       text.replace(at, 9, "ordinal-0");
       t.replace("records.bin", Bytes(text.begin(), text.end()));
     }},
    {"active count off by one", [](VerifySnapshotTest& t) { t.manifest_.active_chunk_count += 1; }},
    {"corpus differs from the records'", [](VerifySnapshotTest& t) { t.manifest_.corpus_id = "other"; }},
    {"vector rows changed under their digest",
     [](VerifySnapshotTest& t) {
       // The old digest is kept, and replace writes a new digest and size for the flipped rows.
       // Putting the old digest back leaves the sizes right and the digest alone wrong.
       const std::string digest = t.manifest_.checksums->vectors;
       Bytes v = file_bytes(t.data_ / "vectors.vec");
       v.back() ^= 1;
       t.replace("vectors.vec", v);
       t.manifest_.checksums->vectors = digest;
     }},
    {"digest mismatch",
     [](VerifySnapshotTest& t) {
       // Same pattern as the vector case, but on the tombstones. The vector rows are hashed on a
       // separate path, which is why both cases exist and yield different messages.
       const std::string digest = t.manifest_.checksums->tombstones;
       Bytes v = file_bytes(t.data_ / "tombstones.bin");
       v[0] ^= 1;
       t.replace("tombstones.bin", v);
       t.manifest_.checksums->tombstones = digest;
     }},
};
}

TEST_F(VerifySnapshotTest, RefusesExactlyWhatTheLoaderRefuses) {
  // The undamaged snapshot passes both, so every failure below comes from the damage alone.
  ASSERT_TRUE(load_snapshot(manifest_, data_).has_value());
  ASSERT_TRUE(verify_snapshot(manifest_, data_).has_value());
  const std::vector<DamageCase> cases = damage_cases();
  std::set<std::string> messages;
  for (const DamageCase& c : cases) {
    // Each case needs a fresh save, because the previous one damaged files on disk. The manifest
    // is read again because the previous case's edits live only in memory.
    ASSERT_TRUE(save_to_dir_with_options(make_index("alpha"), target_, true).has_value());
    manifest_ = read_json_file(posix_file_system(), target_ / "manifest.json").value();
    data_ = manifest_.data_directory(target_).value();
    c.damage(*this);
    auto loaded = load_snapshot(manifest_, data_);
    ASSERT_FALSE(loaded.has_value()) << c.name;
    auto verified = verify_snapshot(manifest_, data_);
    ASSERT_FALSE(verified.has_value()) << c.name;
    // The verifier must give the loader's exact message, not merely fail too.
    EXPECT_EQ(verified.error().to_string(), loaded.error().to_string()) << c.name;
    messages.insert(loaded.error().to_string());
  }
  EXPECT_EQ(messages.size(), cases.size());  // every case reaches a different check
}

// The vector rows are hashed, and the keyword state decoded, beside the other files. When one of
// them and another check both fail, the error is the one of the check that comes first,
// whichever finishes first.
TEST_F(VerifySnapshotTest, TwoDamagesReportTheEarlierCheck) {
  const std::vector<DamageCase> cases = damage_cases();
  auto named = [&](std::string_view name) -> const DamageCase& {
    auto it = std::find_if(cases.begin(), cases.end(), [&](const DamageCase& c) { return c.name == name; });
    EXPECT_NE(it, cases.end()) << name;
    return *it;
  };
  // Saves afresh, applies the named damages in order and requires the loader and verifier to fail
  // with one message. The message is returned with the per-save snapshot path masked, so that runs
  // over different saves can be compared. It returns an empty string when either call succeeds.
  auto error_after = [&](std::vector<std::string_view> names) {
    EXPECT_TRUE(save_to_dir_with_options(make_index("alpha"), target_, true).has_value());
    manifest_ = read_json_file(posix_file_system(), target_ / "manifest.json").value();
    data_ = manifest_.data_directory(target_).value();
    for (std::string_view name : names) named(name).damage(*this);
    auto loaded = load_snapshot(manifest_, data_);
    auto verified = verify_snapshot(manifest_, data_);
    EXPECT_FALSE(loaded.has_value());
    EXPECT_FALSE(verified.has_value());
    if (loaded.has_value() || verified.has_value()) return std::string();
    EXPECT_EQ(verified.error().to_string(), loaded.error().to_string());
    // Each save has its own snapshot directory: messages are compared without it.
    std::string message = loaded.error().to_string();
    // Every occurrence is replaced, in case the path appears more than once.
    for (std::size_t at; (at = message.find(data_.string())) != std::string::npos;) {
      message.replace(at, data_.string().size(), "<snapshot>");
    }
    return message;
  };
  // In each pair, the first damage is caught by a check that comes before the second's. Several
  // pairs join a check run on the separate hashing or keyword path with one on the main path.
  const std::pair<std::string_view, std::string_view> pairs[] = {
      {"chunk payload with another magic", "keyword payload truncated"},
      {"tombstone flag disagrees with the chunk", "keyword state names a tombstoned chunk active"},
      {"keyword payload truncated", "records not JSON"},
      {"keyword state names a tombstoned chunk active", "records repeat a chunk identity"},
      {"keyword length for an unknown chunk", "active count off by one"},
      {"keyword payload truncated", "corpus differs from the records'"},
      {"vector rows changed under their digest", "digest mismatch"},
      {"vector rows changed under their digest", "keyword payload truncated"},
  };
  for (const auto& [earlier, later] : pairs) {
    // With both damages in place, the message must equal the one for the earlier damage alone,
    // even when the later check's work could finish first.
    EXPECT_EQ(error_after({earlier, later}), error_after({earlier})) << earlier << " + " << later;
  }
}

// Hands every write of one file name to the disk with its first byte changed, as failing
// hardware might; the save computed its digests from what it meant to write.
class CorruptingFileSystem final : public FileSystem {
 public:
  explicit CorruptingFileSystem(std::string name) : name_(std::move(name)) {}
  SysResult<int> open(const std::filesystem::path& path, int flags, unsigned mode) override {
    auto fd = inner_.open(path, flags, mode);
    // Only a descriptor opened for writing on a path whose file name matches is marked.
    if (fd && path.filename() == name_ && (flags & O_WRONLY) != 0) corrupt_fd_ = *fd;
    return fd;
  }
  void close(int fd) override {
    // Forgetting the descriptor on close keeps a reused descriptor number from being corrupted
    // later.
    if (fd == corrupt_fd_) corrupt_fd_ = -1;
    inner_.close(fd);
  }
  SysResult<std::size_t> write(int fd, const std::uint8_t* data, std::size_t size) override {
    // Writes to other descriptors, and empty writes, pass through untouched.
    if (fd != corrupt_fd_ || size == 0) return inner_.write(fd, data, size);
    Bytes changed(data, data + size);
    changed[0] ^= 0x40;
    // Only the first non-empty write to the file is changed. Later writes go through as written,
    // so the file has the right size and only its content differs.
    corrupt_fd_ = -1;
    return inner_.write(fd, changed.data(), changed.size());
  }
  SysResult<std::size_t> read(int fd, std::uint8_t* data, std::size_t size) override { return inner_.read(fd, data, size); }
  SysResult<void> fsync(int fd) override { return inner_.fsync(fd); }
  SysResult<FileStatus> fd_status(int fd) override { return inner_.fd_status(fd); }
  SysResult<std::uint64_t> file_size(const std::filesystem::path& p) override { return inner_.file_size(p); }
  SysResult<bool> is_directory(const std::filesystem::path& p) override { return inner_.is_directory(p); }
  SysResult<FileKind> entry_kind(const std::filesystem::path& p) override { return inner_.entry_kind(p); }
  SysResult<void> make_directory(const std::filesystem::path& p) override { return inner_.make_directory(p); }
  SysResult<void> rename(const std::filesystem::path& a, const std::filesystem::path& b) override {
    return inner_.rename(a, b);
  }
  SysResult<void> remove_file(const std::filesystem::path& p) override { return inner_.remove_file(p); }
  SysResult<void> remove_tree(const std::filesystem::path& p) override { return inner_.remove_tree(p); }
  SysResult<std::vector<std::string>> list_directory(const std::filesystem::path& p) override {
    return inner_.list_directory(p);
  }
  SysResult<void> lock_exclusive_nonblocking(int fd) override { return inner_.lock_exclusive_nonblocking(fd); }
  void unlock(int fd) override { inner_.unlock(fd); }

 private:
  // Every call does its real work here. The wrapper only changes the bytes of one write.
  PosixFileSystem inner_;
  std::string name_;
  int corrupt_fd_ = -1;
};

TEST_F(VerifySnapshotTest, BytesChangedOnTheWayToDiskAreNeverPublished) {
  // This is the manifest published by SetUp's "alpha" save. Every failed save below must leave it
  // byte for byte as it was.
  const std::string manifest_before = get(target_ / "manifest.json");
  for (const char* name : {"vectors.vec", "chunks.bin", "records.bin", "bm25.bin", "tombstones.bin"}) {
    CorruptingFileSystem corrupting(name);
    // The save of "beta" goes through the corrupting file system. It must fail, and its error must
    // name the damaged file.
    auto saved = save_to_dir_with_options(make_index("beta"), target_, true, corrupting);
    ASSERT_FALSE(saved.has_value()) << name;
    EXPECT_NE(saved.error().to_string().find(name), std::string::npos) << saved.error().to_string();
    EXPECT_EQ(get(target_ / "manifest.json"), manifest_before) << name;
    // A load through the default file system still finds "alpha", whose first chunk is doc0's
    // "alpha one".
    auto loaded = load_from_dir(target_);
    ASSERT_TRUE(loaded.has_value()) << name;
    EXPECT_EQ(loaded->corpus().chunks().front().text, "alpha one");
    // Only the published snapshot is left.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(target_ / ".snapshots"),
                            std::filesystem::directory_iterator()),
              1)
        << name;
  }
}

}  // namespace
}  // namespace lanternfolio
