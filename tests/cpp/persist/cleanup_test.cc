/*
 * Runs the three cleanup routines against a temporary directory from TempDirTest, writing and
 * reading files with its put and get helpers. Snapshot cleanup keeps only the named snapshot and
 * must remove links without touching their targets. Legacy cleanup removes fixed index file names,
 * and manifest cleanup removes only the temporary names the engine writes. One test uses
 * FaultInjectingFileSystem to show that a failed removal does not stop the rest.
 */
#include "core/persist/cleanup.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "fault_injecting_file_system.h"
#include "core/persist/layout.h"
#include "temp_dir.h"

namespace lanternfolio {
namespace {

namespace fs = std::filesystem;

// Sorted so comparisons do not depend on directory iteration order.
std::vector<std::string> names_in(const fs::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class CleanupTest : public testing::TempDirTest {};

TEST_F(CleanupTest, UnreferencedSnapshotsAreRemovedWithoutFollowingLinks) {
  const fs::path snapshots = dir() / "index" / ".snapshots";
  const fs::path outside = dir() / "outside";
  fs::create_directories(outside / "deep");
  put(outside / "precious", "data");
  put(outside / "deep" / "also", "data");
  fs::create_directories(snapshots / "keep-1");
  put(snapshots / "keep-1" / "vectors.vec", "v");
  fs::create_directories(snapshots / "old-1" / "nested" / "more");
  put(snapshots / "old-1" / "chunks.bin", "c");
  put(snapshots / "old-1" / "nested" / "more" / "x", "x");
  // Links at the top level and inside an old snapshot, to a directory and to a file.
  fs::create_directory_symlink(outside, snapshots / "link-dir");
  fs::create_symlink(outside / "precious", snapshots / "link-file");
  fs::create_directory_symlink(outside, snapshots / "old-1" / "nested" / "into-outside");
  fs::create_symlink(outside / "deep" / "also", snapshots / "old-1" / "file-link");
  put(snapshots / "stray-file", "s");

  // Afterwards only keep-1 remains and links at every depth are gone. The files they pointed to
  // still hold their data, so links were removed, not descended into.
  cleanup_unreferenced_snapshots(posix_file_system(), snapshots, "keep-1");

  EXPECT_EQ(names_in(snapshots), std::vector<std::string>{"keep-1"});
  EXPECT_EQ(get(snapshots / "keep-1" / "vectors.vec"), "v");
  EXPECT_EQ(get(outside / "precious"), "data");
  EXPECT_EQ(get(outside / "deep" / "also"), "data");
}

TEST_F(CleanupTest, KeptIdIsComparedExactlyAndFailuresAreIgnored) {
  const fs::path snapshots = dir() / ".snapshots";
  fs::create_directories(snapshots / "a-1");
  fs::create_directories(snapshots / "a-10");
  fs::create_directories(snapshots / "b");
  // fail_nth counts from now, so 1 fails the very next remove_tree call.
  FaultInjectingFileSystem faulty;
  faulty.fail_nth(FileOperation::kRemoveTree, 1, EACCES);  // one entry fails, the others go
  cleanup_unreferenced_snapshots(faulty, snapshots, "a-1");
  // Two remain: a-1 and the entry whose removal failed.
  EXPECT_EQ(names_in(snapshots).size(), 2u);
  EXPECT_TRUE(fs::exists(snapshots / "a-1"));
  // The second run removes the entry that failed, and a-10 goes too, so the kept id is not matched
  // as a prefix.
  cleanup_unreferenced_snapshots(posix_file_system(), snapshots, "a-1");
  EXPECT_EQ(names_in(snapshots), std::vector<std::string>{"a-1"});
  // A missing directory is not an error.
  cleanup_unreferenced_snapshots(posix_file_system(), dir() / "absent", "a-1");
}

TEST_F(CleanupTest, LegacyFilesAreRemovedFromTheIndexDirectoryOnly) {
  // manifest.json is not among the legacy names, and the snapshot's own chunks.bin is left alone;
  // only top-level names go.
  for (auto name : {kVectorsFileName, kChunksFileName, kRecordsFileName, kTombstonesFileName}) put(dir() / name, "x");
  put(dir() / kManifestFileName, "{}");
  fs::create_directories(dir() / ".snapshots" / "s");
  put(dir() / ".snapshots" / "s" / "chunks.bin", "keep");
  cleanup_legacy_files(posix_file_system(), dir());  // bm25.bin is missing: ignored
  EXPECT_EQ(names_in(dir()), (std::vector<std::string>{".snapshots", "manifest.json"}));
  EXPECT_EQ(get(dir() / ".snapshots" / "s" / "chunks.bin"), "keep");
}

TEST_F(CleanupTest, OnlyTheEngineTemporaryManifestNamesAreRemoved) {
  // The removed names are manifest.tmp, or three dash-separated decimal numbers between
  // `manifest.` and `.tmp`. The kept list shows that names with two or four numbers, an empty
  // number, other text or different case all stay.
  const char* removed[] = {"manifest.1-2-3.tmp", "manifest.tmp", "manifest.1797109196704520536-14573-158.tmp"};
  // Names the engine never writes are the user's, even when they look like temporary files.
  const char* kept[] = {"manifest.json", "other.tmp", "manifest.tmpx", "Manifest.x.tmp", "xmanifest.1.tmp",
                        "manifest", "manifest.tm", "manifest.\xFF\xFE.tmp", "manifest..tmp", "manifest.my_notes.tmp",
                        "manifest.notes.tmp", "manifest.1-2.tmp", "manifest.1-2-3-4.tmp", "manifest.1--2.tmp"};
  for (const char* name : removed) put(dir() / name, "t");
  for (const char* name : kept) put(dir() / name, "k");
  fs::create_directory(dir() / "manifest.dir.tmp");  // removed only as a file: stays
  fs::create_symlink(dir() / "other.tmp", dir() / "manifest.9-9-9.tmp");  // only regular files go
  cleanup_temporary_manifests(posix_file_system(), dir());
  std::vector<std::string> expected(std::begin(kept), std::end(kept));
  expected.push_back("manifest.dir.tmp");
  expected.push_back("manifest.9-9-9.tmp");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(dir()), expected);
}

}  // namespace
}  // namespace lanternfolio
