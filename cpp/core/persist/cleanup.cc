#include "core/persist/cleanup.h"

#include "core/persist/layout.h"

namespace lanternfolio {

void cleanup_unreferenced_snapshots(FileSystem& fs, const std::filesystem::path& snapshots_directory,
                                    std::string_view keep_id) {
  auto names = fs.list_directory(snapshots_directory);
  if (!names) return;
  for (const std::string& name : *names) {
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
  // The names are matched as UTF-8 with invalid sequences replaced. Replacement never touches
  // ASCII bytes, so the ASCII prefix and suffix can be matched on the raw bytes directly.
  for (const std::string& name : *names) {
    const std::string_view view(name);
    if (view.starts_with("manifest.") && view.ends_with(".tmp")) {
      (void)fs.remove_file(index_directory / name);
    }
  }
}

}  // namespace lanternfolio
