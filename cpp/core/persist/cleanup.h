// Best-effort clean-up after a published save: older snapshot directories, legacy root payload
// files and leftover temporary manifests. Every failure is ignored (the next successful save
// tries again). Removal never follows symbolic links, so nothing outside the index directory
// can be deleted. Stateless; calls go through the FileSystem passed in.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/persist/file_system.h"

namespace lanternfolio {

// Removes every entry of `snapshots_directory` whose name differs from `keep_id`, recursively;
// a symbolic link is unlinked itself, its target untouched. Does nothing unless
// `snapshots_directory` itself is a real directory (a link in its place is not followed).
void cleanup_unreferenced_snapshots(FileSystem& fs, const std::filesystem::path& snapshots_directory,
                                    std::string_view keep_id);

// Removes vectors.vec, chunks.bin, records.bin, bm25.bin and tombstones.bin from the index
// directory itself. Call it only when the replaced manifest named those files (legacy layout).
void cleanup_legacy_files(FileSystem& fs, const std::filesystem::path& index_directory);

// "manifest.tmp" or "manifest.{id}.tmp" with an id of the form a save makes ("{}-{}-{}" of
// decimal numbers): the names the engine gives its temporary manifests.
bool is_temporary_manifest_name(std::string_view name);

// Removes the regular files of the index directory named like temporary manifests (above);
// other files, even ones ending in ".tmp", are the user's and stay.
void cleanup_temporary_manifests(FileSystem& fs, const std::filesystem::path& index_directory);

}  // namespace lanternfolio
