#include "core/persist/index_persistence.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "core/base/background_task.h"
#include "core/base/keep_last.h"
#include "core/base/str_cat.h"
#include "core/bm25/persisted_bm25.h"
#include "core/persist/chunk_file.h"
#include "core/persist/cleanup.h"
#include "core/persist/file_ops.h"
#include "core/persist/layout.h"
#include "core/persist/payload_files.h"
#include "core/persist/records_file.h"
#include "core/persist/save_lock.h"
#include "core/persist/snapshot_checks.h"
#include "core/persist/streamed_payload.h"

namespace lanternfolio {

// What a snapshot is read for: a whole index, or only the checks a load would make.
enum class SnapshotUse { kLoad, kVerify };

Result<std::optional<ExactVectorIndex>> read_snapshot_files(const PersistedManifest& manifest,
                                                            const std::filesystem::path& data, FileSystem& fs,
                                                            SnapshotUse use);

namespace {

namespace fs_path = std::filesystem;

using ChunkStatesById = std::vector<std::pair<std::uint64_t, bool>>;
ChunkStatesById chunk_states_by_id(std::span<const StoredChunk> chunks);
Status check_bm25_ids(const Bm25ChunkIds& ids, const ChunkStatesById& states);

std::span<const std::uint8_t> as_bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

SnapshotExpectations expectations_of(const PersistedManifest& m) {
  SnapshotExpectations expected;
  expected.vector_bytes = m.vector_bytes;
  expected.chunk_bytes = m.chunk_bytes;
  expected.records_bytes = m.records_bytes;
  expected.bm25_bytes = m.bm25_bytes;
  expected.tombstone_bytes = m.tombstone_bytes;
  expected.has_bm25 = m.has_bm25;
  expected.has_records = m.has_records;
  if (m.checksums) {
    expected.checksums = SnapshotDigests{m.checksums->vectors, m.checksums->chunks, m.checksums->records,
                                         m.checksums->bm25, m.checksums->tombstones};
  }
  return expected;
}

// One written payload file: its uncompressed size and the stored bytes' digest.
using WrittenFile = StoredPayload;

Result<WrittenFile> write_payload(FileSystem& fs, const fs_path::path& path, std::span<const std::uint8_t> payload,
                                  bool compress) {
  if (!compress) {
    LF_TRY(write_new_file(fs, path, payload));
    return WrittenFile{payload.size(), sha256_hex(payload)};
  }
  LF_ASSIGN_OR_RETURN(const CompressedPayload stored, compress_to_frame(path, payload));
  LF_TRY(write_new_file(fs, path, stored.bytes()));
  return WrittenFile{payload.size(), sha256_hex(stored.bytes())};
}

// Hands the pages of freed blocks back to the system. A save or a verification frees a payload
// of tens of megabytes at each step; below glibc's (adaptive) mmap threshold such blocks come
// from the heap and would otherwise stay resident, so that the steps' peaks add up.
void release_free_pages() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

// The vector payload is the store's own little-endian sequences back to back (I8: codes, then
// scales); on a little-endian host they are written straight from the store, with no copy.
Result<WrittenFile> write_vector_payload(FileSystem& fs, const fs_path::path& path, const EncodedVectorStore& store) {
  if constexpr (std::endian::native == std::endian::little) {
    auto bytes_of = [](auto values) {
      return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(values.data()), values.size_bytes());
    };
    const std::span<const std::uint8_t> parts[] = {bytes_of(store.f32_values()), bytes_of(store.patterns()),
                                                   bytes_of(store.i8_codes()), bytes_of(store.i8_scales())};
    // The rows are hashed on a second thread while this one writes them (the file layer is
    // called from this thread only); without a thread, after the write.
    BackgroundTask<std::string> digest([&parts] { return sha256_hex_parts(parts); });
    LF_TRY(write_new_file_parts(fs, path, parts));
    std::uint64_t size = 0;
    for (const auto& part : parts) size += part.size();
    return WrittenFile{size, digest.take()};
  } else {
    return write_payload(fs, path, store.to_payload_bytes(), false);
  }
}

const PayloadMagic kChunkMagic{kChunkFileMagic, kChunkFileMagicMismatch};
const PayloadMagic kBm25Magic{kBm25FileMagic, kBm25FileMagicMismatch};

// A manifest can only be a few kilobytes; anything far larger is not an index manifest.
constexpr std::uint64_t kMaxManifestBytes = std::uint64_t{1} << 20;

LanternFolioError refuse_directory(const fs_path::path& path, std::string_view detail) {
  return LanternFolioError::persistence("check index directory", display_path(path), detail);
}

// What a save finds in the index directory before it writes anything. The save owns only
// what an index manifest names and what sits inside .snapshots: a link in place of either,
// or a manifest.json that is not an index manifest, means the directory holds something
// else, and the save refuses rather than write through the link or over the file.
struct PreviousState {
  std::optional<PersistedManifest> manifest;
};

Result<PreviousState> inspect_index_directory(FileSystem& fs, const fs_path::path& directory) {
  PreviousState previous;
  const fs_path::path snapshots = directory / kSnapshotsDirectoryName;
  if (auto kind = fs.entry_kind(snapshots); kind) {
    if (*kind == FileKind::kSymlink) {
      return fail(refuse_directory(snapshots,
                                   "is a symbolic link; a save never follows links inside an index directory, so "
                                   "remove the link or save the index to another directory"));
    }
    if (*kind != FileKind::kDirectory) {
      return fail(refuse_directory(snapshots, "is not a directory; remove it or save the index to another directory"));
    }
  } else if (kind.error() != ENOENT) {
    return fail(persistence_error("check index directory", snapshots, kind.error()));
  }

  const fs_path::path manifest_path = directory / kManifestFileName;
  auto kind = fs.entry_kind(manifest_path);
  if (!kind) {
    if (kind.error() == ENOENT) return previous;
    return fail(persistence_error("check index directory", manifest_path, kind.error()));
  }
  if (*kind != FileKind::kRegular) {
    return fail(refuse_directory(manifest_path,
                                 "is not a regular file, so this directory does not hold an index; remove it or "
                                 "save the index to another directory"));
  }
  auto bytes = read_file(fs, manifest_path, kMaxManifestBytes);
  if (!bytes) return fail(std::move(bytes.error()));
  auto manifest =
      manifest_from_json(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!manifest || !manifest->validate()) {
    return fail(refuse_directory(manifest_path,
                                 "is not an index manifest, so this directory holds other data; save the index to "
                                 "another directory, or move the file away if the directory is meant for the index"));
  }
  previous.manifest = std::move(*manifest);
  return previous;
}

// Removes the snapshot directory and temporary manifest of a save that failed before it
// published them; after publication (or once released) it does nothing. Only entries this
// save created are removed, and removal never follows links.
class UnpublishedSnapshot {
 public:
  UnpublishedSnapshot(FileSystem& fs, fs_path::path snapshot) : fs_(fs), snapshot_(std::move(snapshot)) {}
  UnpublishedSnapshot(const UnpublishedSnapshot&) = delete;
  UnpublishedSnapshot& operator=(const UnpublishedSnapshot&) = delete;
  ~UnpublishedSnapshot() {
    if (published_) return;
    // Best effort: the save has already failed, and the next save removes what is left.
    if (temporary_manifest_) (void)fs_.remove_file(*temporary_manifest_);
    (void)fs_.remove_tree(snapshot_);
  }
  void wrote_temporary_manifest(fs_path::path path) { temporary_manifest_ = std::move(path); }
  void mark_published() { published_ = true; }

 private:
  FileSystem& fs_;
  fs_path::path snapshot_;
  std::optional<fs_path::path> temporary_manifest_;
  bool published_ = false;
};

}  // namespace

Result<PersistedManifest> read_json_file(FileSystem& fs, const fs_path::path& path) {
  LF_ASSIGN_OR_RETURN(std::vector<std::uint8_t> bytes, read_file(fs, path, kMaxManifestBytes));
  auto manifest =
      manifest_from_json(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!manifest) {
    return fail_format(cat("could not parse '", display_path(path), "': ", manifest.error().to_string()));
  }
  return std::move(*manifest);
}

Status write_json_file(FileSystem& fs, const fs_path::path& path, const PersistedManifest& manifest) {
  const std::string text = manifest_to_json(manifest);
  return write_file(fs, path, as_bytes(text));
}

namespace {
// The temporary manifest has a fresh name: it is created, never opened over something else.
Status write_new_manifest(FileSystem& fs, const fs_path::path& path, const PersistedManifest& manifest) {
  const std::string text = manifest_to_json(manifest);
  return write_new_file(fs, path, as_bytes(text));
}
}  // namespace

Result<IndexFileSizeReport> persisted_file_sizes(const fs_path::path& directory, FileSystem& fs) {
  const fs_path::path manifest_path = directory / kManifestFileName;
  LF_ASSIGN_OR_RETURN(PersistedManifest manifest, read_json_file(fs, manifest_path));
  LF_TRY(manifest.validate());
  LF_ASSIGN_OR_RETURN(fs_path::path data, manifest.data_directory(directory));
  IndexFileSizeReport report;
  LF_ASSIGN_OR_RETURN(report.manifest_bytes, file_size(fs, manifest_path));
  LF_ASSIGN_OR_RETURN(report.vectors_bytes, file_size(fs, data / kVectorsFileName));
  LF_ASSIGN_OR_RETURN(report.chunks_bytes, file_size(fs, data / kChunksFileName));
  LF_ASSIGN_OR_RETURN(report.records_bytes, file_size_if_exists(fs, data / kRecordsFileName));
  LF_ASSIGN_OR_RETURN(report.bm25_bytes, file_size_if_exists(fs, data / kBm25FileName));
  LF_ASSIGN_OR_RETURN(report.tombstones_bytes, file_size(fs, data / kTombstonesFileName));
  return report;
}

Result<IndexFileSizeReport> save_to_dir_with_options(const ExactVectorIndex& index, const fs_path::path& directory,
                                                     bool include_bm25, FileSystem& fs) {
  const CorpusIndex& corpus = index.corpus();
  const RetrievalIndex& retrieval = index.retrieval();
  LF_TRY(corpus.validate());
  LF_TRY(create_directories(fs, directory, "create directory"));
  LF_ASSIGN_OR_RETURN(SaveLock lock, SaveLock::acquire(fs, directory));
  LF_ASSIGN_OR_RETURN(const PreviousState previous, inspect_index_directory(fs, directory));
  const fs_path::path snapshots = directory / kSnapshotsDirectoryName;
  LF_TRY(create_directories(fs, snapshots, "create snapshots directory"));
  // Snapshots that no manifest names are leftovers of saves that failed or were killed; they
  // go first, so a full disk left by one failed save cannot keep every later save failing.
  const std::optional<std::string>& current_id = previous.manifest ? previous.manifest->snapshot_id : std::nullopt;
  cleanup_unreferenced_snapshots(fs, snapshots, current_id.value_or(std::string()));
  LF_ASSIGN_OR_RETURN(std::string snapshot_id, next_snapshot_id());
  const fs_path::path snapshot = snapshots / snapshot_id;
  LF_TRY(create_snapshot_directory(fs, snapshot));
  UnpublishedSnapshot unpublished(fs, snapshot);

  // The chunk and keyword payloads are never held whole: each is compressed, hashed and written
  // as a worker thread encodes it (streamed_payload.h). Each encoder starts one step early, so
  // that it runs while this thread writes the file before (it is held back a few megabytes
  // ahead of its compressor); the files are still written one after the other, in order.
  LF_ASSIGN_OR_RETURN(const ChunkPayloadPlan chunk_plan, plan_chunk_payload(corpus.chunks()));
  std::optional<CompressedPayloadStream> chunk_stream;
  chunk_stream.emplace(chunk_plan.size, [&corpus, &chunk_plan](RegionWriter& out) {
    return write_chunk_payload(corpus.chunks(), chunk_plan, out);
  });
  LF_ASSIGN_OR_RETURN(WrittenFile vectors, write_vector_payload(fs, snapshot / kVectorsFileName, retrieval.vectors));
  LF_ASSIGN_OR_RETURN(WrittenFile chunks, chunk_stream->write(fs, snapshot / kChunksFileName));
  chunk_stream.reset();

  const Bm25Index* keyword_index = nullptr;
  if (include_bm25 && retrieval.keyword_index) {
    LF_ASSIGN_OR_RETURN(keyword_index, retrieval.require_bm25());
  }
  std::optional<CompressedPayloadStream> bm25_stream;
  if (keyword_index != nullptr) {
    bm25_stream.emplace(keyword_index->payload_size(),
                        [keyword_index](RegionWriter& out) { return keyword_index->write_payload(out); });
  }
  WrittenFile records;
  {
    const std::string record_state = record_state_to_json(corpus.record_store(), corpus.identities());
    LF_ASSIGN_OR_RETURN(records, write_payload(fs, snapshot / kRecordsFileName, as_bytes(record_state), true));
  }
  release_free_pages();
  std::optional<WrittenFile> bm25;
  if (bm25_stream) {
    LF_ASSIGN_OR_RETURN(bm25, bm25_stream->write(fs, snapshot / kBm25FileName));
    bm25_stream.reset();
  }
  release_free_pages();
  LF_ASSIGN_OR_RETURN(WrittenFile tombstones,
                      write_payload(fs, snapshot / kTombstonesFileName, encode_tombstones(corpus.chunks()), false));

  PersistedManifest manifest;
  manifest.format_version = kFormatVersionWritten;
  manifest.snapshot_id = snapshot_id;
  manifest.corpus_id = corpus.corpus_id().str();
  manifest.generation = corpus.generation();
  manifest.dimension = retrieval.dimension;
  manifest.metric = retrieval.metric;
  manifest.vector_count = corpus.chunk_count();
  manifest.active_chunk_count = corpus.active_count();
  manifest.retrieval_mode = retrieval.mode;
  manifest.has_bm25 = bm25.has_value();
  manifest.has_records = true;
  manifest.vector_encoding = retrieval.encoding;
  manifest.vector_bytes = retrieval.vectors.estimated_payload_bytes();
  LF_ASSIGN_OR_RETURN(manifest.chunk_bytes, file_size(fs, snapshot / kChunksFileName));
  LF_ASSIGN_OR_RETURN(manifest.records_bytes, file_size(fs, snapshot / kRecordsFileName));
  if (bm25) {
    LF_ASSIGN_OR_RETURN(manifest.bm25_bytes, file_size(fs, snapshot / kBm25FileName));
  }
  LF_ASSIGN_OR_RETURN(manifest.tombstone_bytes, file_size(fs, snapshot / kTombstonesFileName));
  manifest.chunk_uncompressed_bytes = chunks.uncompressed;
  manifest.chunk_compression = FileCompression::kZstd;
  manifest.records_uncompressed_bytes = records.uncompressed;
  manifest.records_compression = FileCompression::kZstd;
  manifest.bm25_uncompressed_bytes = bm25 ? bm25->uncompressed : 0;
  manifest.bm25_compression = bm25 ? FileCompression::kZstd : FileCompression::kNone;
  manifest.checksums = PersistedChecksums{"sha256",        vectors.digest,
                                          chunks.digest,   records.digest,
                                          bm25 ? std::optional<std::string>(bm25->digest) : std::nullopt,
                                          tombstones.digest};
  manifest.normalization = retrieval.metric == VectorMetric::kCosine ? "unit_l2" : "none";
  LF_TRY(manifest.validate());

  // Check what was written with every check of the loader (sizes, digests, every decoder and
  // cross-check) before anything depends on it: a save never publishes what a load refuses.
  LF_TRY(verify_snapshot(manifest, snapshot, fs));
  release_free_pages();
  LF_TRY(sync_directory(fs, snapshot));
  LF_TRY(sync_directory(fs, snapshots));
  const fs_path::path temporary = directory / temporary_manifest_name(snapshot_id);
  unpublished.wrote_temporary_manifest(temporary);
  LF_TRY(write_new_manifest(fs, temporary, manifest));
  LF_TRY(publish_manifest(fs, temporary, directory / kManifestFileName));
  unpublished.mark_published();
  LF_TRY(sync_directory(fs, directory));

  cleanup_unreferenced_snapshots(fs, snapshots, snapshot_id);
  // Root payload files belong to the index only when the manifest just replaced named them.
  if (previous.manifest && !previous.manifest->snapshot_id) cleanup_legacy_files(fs, directory);
  cleanup_temporary_manifests(fs, directory);
  return persisted_file_sizes(directory, fs);
}

namespace {

// The chunk table's (chunk id, tombstoned) pairs by ascending id, for the keyword state's check.
// The table is almost always ascending by chunk id, so it is searched by bisection rather than
// hashed; a repeated id counts with its last row, as in a map filled in table order.
ChunkStatesById chunk_states_by_id(std::span<const StoredChunk> chunks) {
  ChunkStatesById states;
  states.reserve(chunks.size());
  for (const auto& chunk : chunks) states.emplace_back(chunk.chunk_id, chunk.tombstoned);
  sort_keeping_last(states);
  return states;
}

Status check_bm25_ids(const Bm25ChunkIds& ids, const ChunkStatesById& states) {
  auto find = [&](std::uint64_t id) -> const std::pair<std::uint64_t, bool>* {
    auto it = std::lower_bound(states.begin(), states.end(), id,
                               [](const std::pair<std::uint64_t, bool>& state, std::uint64_t key) { return state.first < key; });
    return it != states.end() && it->first == id ? &*it : nullptr;
  };
  for (std::uint64_t id : ids.active) {
    const auto* found = find(id);
    if (found == nullptr) return fail_format(cat("bm25 active chunk ", id, " is missing from chunk records"));
    if (found->second) return fail_format(cat("bm25 active chunk ", id, " is tombstoned"));
  }
  for (std::uint64_t id : ids.with_length) {
    if (find(id) == nullptr) return fail_format(cat("bm25 length chunk ", id, " is missing from chunk records"));
  }
  return {};
}

}  // namespace

Status validate_bm25_state_matches_chunks(const Bm25ChunkIds& ids, std::span<const StoredChunk> chunks) {
  return check_bm25_ids(ids, chunk_states_by_id(chunks));
}

Result<ExactVectorIndex> load_from_dir(const fs_path::path& directory, FileSystem& fs) {
  LF_ASSIGN_OR_RETURN(PersistedManifest manifest, read_json_file(fs, directory / kManifestFileName));
  LF_TRY(manifest.validate());
  LF_ASSIGN_OR_RETURN(fs_path::path data, manifest.data_directory(directory));
  return load_snapshot(manifest, data, fs);
}

Result<ExactVectorIndex> load_snapshot(const PersistedManifest& manifest, const fs_path::path& data, FileSystem& fs) {
  try {
    LF_ASSIGN_OR_RETURN(std::optional<ExactVectorIndex> index, read_snapshot_files(manifest, data, fs, SnapshotUse::kLoad));
#if defined(__GLIBC__)
    // The payload buffers and decoded intermediates are freed by now; hand their pages back so
    // that a loaded index is resident for what it holds, not for what loading it took.
    malloc_trim(0);
#endif
    return std::move(*index);
  } catch (const std::bad_alloc&) {
    return fail(LanternFolioError::persistence(
        "read", display_path(data),
        "not enough memory to load this snapshot; free memory or load it on a machine with more"));
  }
}

Status verify_snapshot(const PersistedManifest& manifest, const fs_path::path& data, FileSystem& fs) {
  try {
    LF_TRY(read_snapshot_files(manifest, data, fs, SnapshotUse::kVerify));
    return {};
  } catch (const std::bad_alloc&) {
    return fail(LanternFolioError::persistence(
        "read", display_path(data),
        "not enough memory to load this snapshot; free memory or load it on a machine with more"));
  }
}

// One reading of a snapshot for both uses, so that the verification a save runs is the load's
// own sequence of checks. kLoad returns the index; kVerify returns nothing once every check has
// passed, and skips only the work that cannot fail (copying vector rows, building the keyword
// and filter indexes).
Result<std::optional<ExactVectorIndex>> read_snapshot_files(const PersistedManifest& manifest,
                                                            const fs_path::path& data, FileSystem& fs,
                                                            SnapshotUse use) {
  const bool build = use == SnapshotUse::kLoad;
  const fs_path::path vectors_path = data / kVectorsFileName, chunks_path = data / kChunksFileName,
                      records_path = data / kRecordsFileName, bm25_path = data / kBm25FileName,
                      tombstones_path = data / kTombstonesFileName;

  // Sizes first, then digests. A load reads and hashes every file before decoding any (each is
  // read once and its verified bytes decoded below); a verification hashes each file just
  // before decoding it and drops it after, so it never holds more than one payload file.
  const SnapshotExpectations expected = expectations_of(manifest);
  LF_TRY(validate_snapshot_file_sizes(fs, expected, data));
  std::optional<SnapshotPayloads> verified;
  // A load reads the vector rows straight into the store it keeps (their bytes are the payload's
  // on a little-endian host), once the manifest's sizes agree; otherwise they go the usual way
  // and fail, if they do, where they always have.
  std::optional<EncodedVectorStore> vectors;
  if (build) {
    std::array<std::span<std::uint8_t>, 2> vector_parts{};
    if (std::endian::native == std::endian::little && expected.checksums) {
      auto sized = EncodedVectorStore::sized_for_payload(manifest.vector_encoding, manifest.vector_count,
                                                         manifest.dimension, expected.vector_bytes);
      if (sized) {
        vectors = std::move(*sized);
        vector_parts = vectors->writable_payload_parts();
      }
    }
    LF_ASSIGN_OR_RETURN(verified, read_verified_snapshot(fs, expected, data,
                                                         vectors ? std::span(vector_parts) : std::span(vector_parts).first(0)));
    if (!verified || !verified->vectors_in_place) vectors.reset();
  }
  auto stored_bytes = [&](const fs_path::path& path, std::vector<std::uint8_t>* held, const std::string* digest,
                          std::uint64_t size) -> Result<std::vector<std::uint8_t>> {
    if (held != nullptr) return std::move(*held);
    if (!build && digest != nullptr) return read_verified_payload(fs, path, *digest, size);
    return read_file(fs, path);
  };
  const SnapshotDigests* digests = expected.checksums ? &*expected.checksums : nullptr;
  auto digest_of = [&](const std::optional<std::string>& digest) { return digest ? &*digest : nullptr; };

  // The keyword index is the largest thing a load builds and depends on no other file until it
  // is checked against the chunk table, so its verified bytes are decoded on a second thread
  // while this one decodes the rest. Its result is taken where the sequence below checks it, so
  // every error is the one a load on one thread reports: the first in the fixed order.
  std::optional<BackgroundTask<Result<Bm25Index>>> keyword_task;
  if (build && manifest.has_bm25 && verified && verified->bm25) {
    keyword_task.emplace([&manifest, bm25_path, stored = std::move(*verified->bm25)]() mutable -> Result<Bm25Index> {
      LF_ASSIGN_OR_RETURN(const PayloadBytes payload,
                          decode_payload(bm25_path, std::move(stored),
                                         manifest.bm25_compression == FileCompression::kZstd,
                                         manifest.bm25_uncompressed_bytes, &kBm25Magic));
      return Bm25Index::from_payload_bytes(default_hybrid_configuration(), payload.bytes());
    });
    verified->bm25.reset();
  }
  // The records are decoded on this thread, where the index is restored. (Decoded on a third
  // thread they were faster to load, but what that thread allocated and this one freed, the
  // chunk identity list and its strings, went back to the other thread's allocator arena, whose
  // top glibc's malloc_trim never returns: 10-16 MiB stayed resident after a 100k load.)
  auto decode_records = [&manifest, &records_path](std::vector<std::uint8_t> stored) -> Result<PersistedRecordState> {
    LF_ASSIGN_OR_RETURN(const PayloadBytes payload,
                        decode_payload(records_path, std::move(stored),
                                       manifest.records_compression == FileCompression::kZstd,
                                       manifest.records_uncompressed_bytes));
    auto decoded =
        record_state_from_json(std::string_view(reinterpret_cast<const char*>(payload.bytes().data()), payload.size()));
    if (!decoded) return fail_format(cat("could not decode canonical records: ", decoded.error().to_string()));
    return std::move(*decoded);
  };

  if (verified && verified->vectors_in_place) {
    // Read in place, the manifest's lengths checked before the store was sized.
  } else if (!build && digests != nullptr) {
    // A verification only needs the rows' digest and length: the file is hashed as it is read,
    // never held (its size on disk was checked against the manifest just above).
    LF_TRY(validate_file_checksum(fs, vectors_path, digests->vectors));
    LF_TRY(check_vector_file_length(manifest.vector_bytes, expected.vector_bytes));
    LF_TRY(EncodedVectorStore::check_payload_size(manifest.vector_encoding, manifest.vector_count,
                                                  manifest.dimension, expected.vector_bytes));
  } else {
    LF_ASSIGN_OR_RETURN(std::vector<std::uint8_t> vector_bytes,
                        stored_bytes(vectors_path, verified ? &verified->vectors : nullptr,
                                     digests ? &digests->vectors : nullptr, expected.vector_bytes));
    LF_TRY(check_vector_file_length(manifest.vector_bytes, vector_bytes.size()));
    if (build) {
      LF_ASSIGN_OR_RETURN(vectors, EncodedVectorStore::from_payload_bytes(manifest.vector_encoding, manifest.vector_count,
                                                                          manifest.dimension, vector_bytes));
    } else {
      LF_TRY(EncodedVectorStore::check_payload_size(manifest.vector_encoding, manifest.vector_count,
                                                    manifest.dimension, vector_bytes.size()));
    }
  }

  std::vector<StoredChunk> chunks;
  {
    LF_ASSIGN_OR_RETURN(std::vector<std::uint8_t> chunk_stored,
                        stored_bytes(chunks_path, verified ? &verified->chunks : nullptr,
                                     digests ? &digests->chunks : nullptr, expected.chunk_bytes));
    LF_ASSIGN_OR_RETURN(const PayloadBytes chunk_payload,
                        decode_payload(chunks_path, std::move(chunk_stored),
                                       manifest.chunk_compression == FileCompression::kZstd,
                                       manifest.chunk_uncompressed_bytes, &kChunkMagic));
    // A verification needs no texts or metadata after decoding them: only the ids, versions,
    // flags and document ids are compared with the other files.
    LF_ASSIGN_OR_RETURN(chunks, decode_chunks(chunk_payload.bytes(), build ? ChunkContent::kAll : ChunkContent::kIdentityOnly));
  }
  if (!build) release_free_pages();
  if (chunks.size() != manifest.vector_count) {
    return fail_format(
        cat("manifest vector count ", manifest.vector_count, " does not match chunk count ", chunks.size()));
  }

  {
    LF_ASSIGN_OR_RETURN(std::vector<std::uint8_t> tombstones,
                        stored_bytes(tombstones_path, verified ? &verified->tombstones : nullptr,
                                     digests ? &digests->tombstones : nullptr, expected.tombstone_bytes));
    LF_TRY(check_tombstones(tombstones_path, tombstones, chunks));
  }

  std::optional<Bm25Index> keyword_state;
  // While the keyword index decodes on the other thread, the chunk states it is checked against
  // are kept aside: the chunk table itself moves into the index below.
  std::optional<ChunkStatesById> keyword_check;
  if (keyword_task) {
    keyword_check = chunk_states_by_id(chunks);
  } else if (manifest.has_bm25) {
    LF_ASSIGN_OR_RETURN(std::vector<std::uint8_t> stored,
                        stored_bytes(bm25_path, verified && verified->bm25 ? &*verified->bm25 : nullptr,
                                     digests ? digest_of(digests->bm25) : nullptr, expected.bm25_bytes));
    LF_ASSIGN_OR_RETURN(const PayloadBytes payload,
                        decode_payload(bm25_path, std::move(stored),
                                       manifest.bm25_compression == FileCompression::kZstd,
                                       manifest.bm25_uncompressed_bytes, &kBm25Magic));
    if (build) {
      LF_ASSIGN_OR_RETURN(keyword_state, Bm25Index::from_payload_bytes(default_hybrid_configuration(), payload.bytes()));
      LF_TRY(validate_bm25_state_matches_chunks(keyword_state->chunk_ids(), chunks));
    } else {
      // The same checks without holding the postings decoded.
      LF_ASSIGN_OR_RETURN(const Bm25ChunkIds ids, check_bm25_payload(payload.bytes()));
      LF_TRY(validate_bm25_state_matches_chunks(ids, chunks));
    }
  }
  if (!build) release_free_pages();

  // Records, then the index itself and its final checks. These run while the keyword index may
  // still be decoding; their errors come after its errors in the order of checks, so they are
  // reported only once it has passed.
  auto restore_index = [&]() -> Result<ExactVectorIndex> {
    std::optional<PersistedRecordState> record_state;
    if (manifest.has_records) {
      LF_ASSIGN_OR_RETURN(std::vector<std::uint8_t> stored,
                          stored_bytes(records_path, verified && verified->records ? &*verified->records : nullptr,
                                       digests ? digest_of(digests->records) : nullptr, expected.records_bytes));
      LF_ASSIGN_OR_RETURN(record_state, decode_records(std::move(stored)));
    }

    RestoredIndexState state{
        .configuration = {default_hybrid_configuration(), static_cast<std::size_t>(manifest.dimension),
                          manifest.vector_encoding, manifest.metric},
        .corpus = CorpusId::from_trusted(manifest.corpus_id),
        .generation = manifest.generation,
        .vectors = std::move(vectors),
        .chunks = std::move(chunks),
        .record_store = std::nullopt,
        .chunk_identities = {},
        .keyword_state = std::move(keyword_state),
        .keyword_state_follows = keyword_task.has_value(),
    };
    if (record_state) {
      state.record_store = std::move(record_state->record_store);
      state.chunk_identities = std::move(record_state->chunk_identities);
    }
    LF_ASSIGN_OR_RETURN(ExactVectorIndex index,
                        ExactVectorIndex::restore(std::move(state), build ? DerivedState::kBuild : DerivedState::kSkip));
    if (index.active_chunk_count() != manifest.active_chunk_count) {
      return fail_format(cat("manifest active chunk count ", manifest.active_chunk_count,
                             " does not match loaded active chunk count ", index.active_chunk_count()));
    }
    return index;
  };
  Result<ExactVectorIndex> restored = restore_index();
  if (keyword_task) {
    LF_ASSIGN_OR_RETURN(Bm25Index decoded, keyword_task->take());
    LF_TRY(check_bm25_ids(decoded.chunk_ids(), *keyword_check));
    if (restored) restored->install_keyword_state(std::move(decoded));
  }
  LF_ASSIGN_OR_RETURN(ExactVectorIndex index, std::move(restored));
  if (!build) return std::optional<ExactVectorIndex>();
  return std::optional<ExactVectorIndex>(std::move(index));
}

}  // namespace lanternfolio
