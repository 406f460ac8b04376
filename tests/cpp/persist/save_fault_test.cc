// Crash safety of the save: every file-system call of a save is made to fail in turn. The
// directory must keep loading, and until the manifest is published it must hold exactly the
// previous state; the reported error names the failing step.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fault_injecting_file_system.h"
#include "core/persist/index_persistence.h"
#include "temp_dir.h"

namespace lanternfolio {
namespace {

using testing::TempDirTest;

ExactVectorIndex make_index(const std::string& text) {
  auto index = ExactVectorIndex::try_with_config(2, VectorMetric::kCosine, VectorEncoding::kI8ScalarQuantized);
  EXPECT_TRUE(index.has_value());
  Document document{"doc", "", {{"kind", MetadataValue(std::string("x"))}}};
  std::vector<ChunkInput> chunks{{text, {1.0f, 0.5f}, {}}, {text + " more", {0.0f, 1.0f}, {}}};
  EXPECT_TRUE(index->upsert_document(document, chunks).has_value());
  return std::move(*index);
}

std::string first_text(const ExactVectorIndex& index) { return index.corpus().chunks().front().text.str(); }

class SaveFaultTest : public TempDirTest {};

TEST_F(SaveFaultTest, EveryFailingCallLeavesALoadableDirectory) {
  const ExactVectorIndex old_index = make_index("old");
  const ExactVectorIndex new_index = make_index("new");
  const std::filesystem::path target = dir() / "index";

  // Count the calls a successful save makes, per operation.
  ASSERT_TRUE(save_to_dir_with_options(old_index, target, true).has_value());
  FaultInjectingFileSystem counter;
  ASSERT_TRUE(save_to_dir_with_options(new_index, target, true, counter).has_value());
  const FileOperation operations[] = {FileOperation::kOpen,       FileOperation::kWrite,     FileOperation::kRead,
                                      FileOperation::kFsync,      FileOperation::kFileSize,  FileOperation::kMakeDirectory,
                                      FileOperation::kRename,     FileOperation::kLock,      FileOperation::kIsDirectory,
                                      FileOperation::kEntryKind,  FileOperation::kFdStatus,  FileOperation::kListDirectory};
  int failures_seen = 0;
  for (FileOperation op : operations) {
    const std::uint64_t calls = counter.calls(op);
    for (std::uint64_t nth = 1; nth <= calls; ++nth) {
      ASSERT_TRUE(save_to_dir_with_options(old_index, target, true).has_value());
      const std::string before = get(target / "manifest.json");
      FaultInjectingFileSystem faulty;
      faulty.fail_nth(op, nth, EIO);
      auto saved = save_to_dir_with_options(new_index, target, true, faulty);
      auto loaded = load_from_dir(target);
      ASSERT_TRUE(loaded.has_value()) << static_cast<int>(op) << "#" << nth << ": " << loaded.error().to_string();
      if (!saved) {
        ++failures_seen;
        const std::string message = saved.error().to_string();
        EXPECT_NE(message.find("failed for '"), std::string::npos) << message;
        const bool published = get(target / "manifest.json") != before;
        if (!published) {
          EXPECT_EQ(first_text(*loaded), "old") << message;
        } else {
          // Only the directory sync after publication and the final size report can fail late.
          EXPECT_EQ(first_text(*loaded), "new") << message;
          EXPECT_TRUE(message.find("persistence sync directory") == 0 || message.find("persistence stat") == 0 ||
                      message.find("persistence read") == 0)
              << message;
        }
      } else {
        EXPECT_EQ(first_text(*loaded), "new");
      }
    }
  }
  EXPECT_GT(failures_seen, 20);
}

// A power cut at any point of a save: call N fails (the save goes on down its failure path) or
// the process stops at call N, then everything not yet durable is dropped. The directory must
// load and hold exactly the old or the new state; a save that reported success is never lost;
// and the next save succeeds.
TEST_F(SaveFaultTest, PowerLossAtEveryCallKeepsTheOldOrTheNewState) {
  const ExactVectorIndex old_index = make_index("old");
  const ExactVectorIndex new_index = make_index("new");
  const ExactVectorIndex next_index = make_index("next");
  const std::filesystem::path target = dir() / "index";

  ASSERT_TRUE(save_to_dir_with_options(old_index, target, true).has_value());
  FaultInjectingFileSystem counter;
  ASSERT_TRUE(save_to_dir_with_options(new_index, target, true, counter).has_value());
  const std::uint64_t calls = counter.total_calls();
  ASSERT_GT(calls, 30u);

  for (const bool first_save : {false, true}) {
    for (const bool crash : {false, true}) {
      for (std::uint64_t nth = 1; nth <= calls + 1; ++nth) {
        SCOPED_TRACE((first_save ? "first save, " : "") + std::string(crash ? "crash at call " : "fail call ") +
                     std::to_string(nth));
        std::filesystem::remove_all(target);
        if (!first_save) {
          ASSERT_TRUE(save_to_dir_with_options(old_index, target, true).has_value());
        }
        FaultInjectingFileSystem faulty;
        if (crash) {
          faulty.crash_at_call(nth);
        } else {
          faulty.fail_nth_call(nth);
        }
        const bool saved = save_to_dir_with_options(new_index, target, true, faulty).has_value();
        faulty.simulate_power_loss();

        auto loaded = load_from_dir(target);
        if (loaded) {
          const std::string text = first_text(*loaded);
          if (saved) {
            EXPECT_EQ(text, "new");
          } else {
            EXPECT_TRUE(text == "new" || (!first_save && text == "old")) << text;
          }
        } else {
          // Only a first save that did not report success may leave nothing to load.
          EXPECT_TRUE(first_save && !saved) << loaded.error().to_string();
          EXPECT_EQ(loaded.error().to_string().rfind("persistence read failed for", 0), 0u)
              << loaded.error().to_string();
        }
        ASSERT_TRUE(save_to_dir_with_options(next_index, target, true).has_value());
        auto reloaded = load_from_dir(target);
        ASSERT_TRUE(reloaded.has_value()) << reloaded.error().to_string();
        EXPECT_EQ(first_text(*reloaded), "next");
      }
    }
  }
}

// A save that fails before publishing removes its own snapshot directory and temporary
// manifest, and nothing else: a full disk cannot accumulate dead snapshots.
TEST_F(SaveFaultTest, FailedSaveRemovesOnlyWhatItCreated) {
  const ExactVectorIndex index = make_index("x");
  const std::filesystem::path target = dir() / "index";
  ASSERT_TRUE(save_to_dir_with_options(index, target, true).has_value());
  const std::string manifest_before = get(target / "manifest.json");
  std::vector<std::string> before;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(target)) before.push_back(entry.path());
  std::sort(before.begin(), before.end());
  for (const FileOperation op : {FileOperation::kWrite, FileOperation::kFsync, FileOperation::kRename}) {
    FaultInjectingFileSystem faulty;
    faulty.fail_nth(op, op == FileOperation::kRename ? 1 : 3, ENOSPC);
    ASSERT_FALSE(save_to_dir_with_options(index, target, true, faulty).has_value());
    std::vector<std::string> after;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(target)) after.push_back(entry.path());
    std::sort(after.begin(), after.end());
    EXPECT_EQ(after, before) << static_cast<int>(op);
    EXPECT_EQ(get(target / "manifest.json"), manifest_before);
  }
}

TEST_F(SaveFaultTest, FailedSaveNamesTheStep) {
  const ExactVectorIndex index = make_index("x");
  const std::filesystem::path target = dir() / "index";
  FaultInjectingFileSystem faulty;
  faulty.fail_nth(FileOperation::kRename, 1, EIO);
  auto saved = save_to_dir_with_options(index, target, true, faulty);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().to_string().rfind("persistence publish manifest failed for '" +
                                                (target / "manifest.json").string() + "': ",
                                            0),
            0u)
      << saved.error().to_string();
  EXPECT_FALSE(std::filesystem::exists(target / "manifest.json"));
}

}  // namespace
}  // namespace lanternfolio
