/*
 * Removes what a save leaves behind, through the given FileSystem: snapshot directories other than
 * the one kept, legacy root payload files and temporary manifests. Every removal result is
 * discarded, so a failure only leaves that entry in place.
 */
#include "core/persist/cleanup.h"

#include "core/persist/layout.h"

namespace lanternfolio {

namespace {
// "{}-{}-{}" of decimal numbers: the form of every snapshot id a save makes.
bool is_generated_snapshot_id(std::string_view id) {
  // Scans runs of digits separated by single '-': "12-3-45" passes, while "1-2", "1-2-3-4", "1--2"
  // and "" fail.
  int numbers = 0;
  while (true) {
    std::size_t digits = 0;
    while (digits < id.size() && id[digits] >= '0' && id[digits] <= '9') ++digits;
    if (digits == 0) return false;
    ++numbers;
    id.remove_prefix(digits);
    if (id.empty()) return numbers == 3;
    if (id.front() != '-' || numbers == 3) return false;
    id.remove_prefix(1);
  }
}
}  // namespace

bool is_temporary_manifest_name(std::string_view name) {
  // Handled first because its prefix and suffix share the dot, so stripping both would cut past
  // the end of the name.
  if (name == "manifest.tmp") return true;
  if (!name.starts_with("manifest.") || !name.ends_with(".tmp")) return false;
  name.remove_prefix(std::string_view("manifest.").size());
  name.remove_suffix(std::string_view(".tmp").size());
  return is_generated_snapshot_id(name);
}

void cleanup_unreferenced_snapshots(FileSystem& fs, const std::filesystem::path& snapshots_directory,
                                    std::string_view keep_id) {
  // Only a real directory is cleaned: a link in its place is never followed.
  auto kind = fs.entry_kind(snapshots_directory);
  if (!kind || *kind != FileKind::kDirectory) return;
  auto names = fs.list_directory(snapshots_directory);
  if (!names) return;
  for (const std::string& name : *names) {
    // Every other entry is removed, not only names that look like snapshot ids.
    if (name == keep_id) continue;
    (void)fs.remove_tree(snapshots_directory / name);
  }
}

void cleanup_legacy_files(FileSystem& fs, const std::filesystem::path& index_directory) {
  for (std::string_view name :
       {kVectorsFileName, kChunksFileName, kRecordsFileName, kBm25FileName, kTombstonesFileName}) {
    (void)fs.remove_file(index_directory / std::filesystem::path(name));
  }
}

void cleanup_temporary_manifests(FileSystem& fs, const std::filesystem::path& index_directory) {
  auto names = fs.list_directory(index_directory);
  if (!names) return;
  for (const std::string& name : *names) {
    if (!is_temporary_manifest_name(name)) continue;
    const std::filesystem::path path = index_directory / name;
    auto kind = fs.entry_kind(path);
    // The kind is checked for each entry, so a directory or link with a matching name is left
    // alone.
    if (kind && *kind == FileKind::kRegular) (void)fs.remove_file(path);
  }
}

}  // namespace lanternfolio
