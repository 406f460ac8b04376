// Crash safety of the save: every file-system call of a save is made to fail in turn. The
// directory must keep loading, and until the manifest is published it must hold exactly the
// previous state; the reported error names the failing step.
#include <gtest/gtest.h>

#include "core/persist/fault_injecting_file_system.h"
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

std::string first_text(const ExactVectorIndex& index) { return index.corpus().chunks().front().text; }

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
                                      FileOperation::kRename,     FileOperation::kLock,      FileOperation::kIsDirectory};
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
