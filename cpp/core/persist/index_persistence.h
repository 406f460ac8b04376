// Saving an ExactVectorIndex to an index directory and loading it back. A save writes a
// complete new snapshot under the save lock, verifies and syncs it, then publishes it by
// renaming a temporary manifest over manifest.json; older snapshots are removed only after
// that. A load trusts nothing: sizes, digests, every decoder and the cross-checks between
// files run before the index is returned. All file access goes through the FileSystem seam.
#pragma once

#include <cstdint>
#include <filesystem>

#include "core/base/error.h"
#include "core/base/types.h"
#include "core/index/exact_vector_index.h"
#include "core/persist/file_system.h"
#include "core/persist/manifest.h"

namespace lanternfolio {

// The sizes in bytes of the files of one published state.
struct IndexFileSizeReport {
  std::uint64_t manifest_bytes = 0;
  std::uint64_t vectors_bytes = 0;
  std::uint64_t chunks_bytes = 0;
  std::uint64_t records_bytes = 0;
  std::uint64_t bm25_bytes = 0;
  std::uint64_t tombstones_bytes = 0;
};

Result<IndexFileSizeReport> save_to_dir_with_options(const ExactVectorIndex& index,
                                                     const std::filesystem::path& directory, bool include_bm25,
                                                     FileSystem& fs = posix_file_system());

Result<ExactVectorIndex> load_from_dir(const std::filesystem::path& directory, FileSystem& fs = posix_file_system());

// Loads the payload files of `data_directory` as `manifest` describes them, with every check a
// load makes.
Result<ExactVectorIndex> load_snapshot(const PersistedManifest& manifest, const std::filesystem::path& data_directory,
                                       FileSystem& fs = posix_file_system());
// Runs every check load_snapshot makes on the same snapshot (sizes, digests, every decoder,
// the cross-checks between files, the corpus validation and the active count) and fails
// exactly when it would, without building what only searches need: the vector rows are size-
// checked in place, the keyword state is decoded, checked and dropped, and no filter index is
// built. Files are read and hashed one at a time, each just before it is decoded. The save runs
// it on the snapshot it has just written, before publishing it.
Status verify_snapshot(const PersistedManifest& manifest, const std::filesystem::path& data_directory,
                       FileSystem& fs = posix_file_system());
// Reads and parses manifest.json ("read", then "could not parse '{}': {}").
Result<PersistedManifest> read_json_file(FileSystem& fs, const std::filesystem::path& path);
// Renders the manifest pretty-printed and writes it durably.
Status write_json_file(FileSystem& fs, const std::filesystem::path& path, const PersistedManifest& manifest);
// The sizes of the files of the published state of `directory`.
Result<IndexFileSizeReport> persisted_file_sizes(const std::filesystem::path& directory,
                                                 FileSystem& fs = posix_file_system());
// Every active and every length-bearing chunk id of the keyword state exists in the chunk
// table, and active ones are not tombstoned.
Status validate_bm25_state_matches_chunks(const Bm25ChunkIds& ids, std::span<const StoredChunk> chunks);

}  // namespace lanternfolio
