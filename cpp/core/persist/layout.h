// Names inside an index directory and the snapshot id rule. An index directory holds
// manifest.json, .save.lock and .snapshots/<id>/ with the payload files; the legacy layout
// keeps the payload files in the index directory itself. Constants only; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace lanternfolio {

inline constexpr std::string_view kManifestFileName = "manifest.json";
inline constexpr std::string_view kSaveLockFileName = ".save.lock";
inline constexpr std::string_view kSnapshotsDirectoryName = ".snapshots";
inline constexpr std::string_view kVectorsFileName = "vectors.vec";
inline constexpr std::string_view kChunksFileName = "chunks.bin";
inline constexpr std::string_view kRecordsFileName = "records.bin";
inline constexpr std::string_view kBm25FileName = "bm25.bin";
inline constexpr std::string_view kTombstonesFileName = "tombstones.bin";

// "manifest.{id}.tmp": the manifest written before it is renamed over manifest.json.
inline std::string temporary_manifest_name(std::string_view snapshot_id) {
  std::string name = "manifest.";
  name.append(snapshot_id);
  name.append(".tmp");
  return name;
}

// Non-empty and only ASCII letters, ASCII digits and '-': safe as one path component.
inline bool is_safe_snapshot_id(std::string_view id) {
  if (id.empty()) return false;
  for (const char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace lanternfolio
