// Chunk identities and chunk rows through sequences of upserts, deletions, compactions and
// save/load cycles, checked against a model of which documents hold which chunks.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/persist/index_persistence.h"
#include "temp_dir.h"

namespace lanternfolio {
namespace {

using testing::TempDirTest;

// Document id -> the texts of its chunks, in key order ("ordinal-0", "ordinal-1", ...).
using Model = std::map<std::string, std::vector<std::string>>;

std::string text_of(const std::string& doc, int version, int position) {
  return doc + " version" + std::to_string(version) + " part" + std::to_string(position);
}

void expect_matches(const ExactVectorIndex& index, const Model& model, const std::string& when) {
  SCOPED_TRACE(when);
  const CorpusIndex& corpus = index.corpus();
  ASSERT_TRUE(corpus.validate().has_value()) << corpus.validate().error().to_string();
  std::size_t chunks = 0;
  for (const auto& [doc, texts] : model) chunks += texts.size();
  ASSERT_EQ(corpus.identities().size(), chunks);
  ASSERT_EQ(corpus.identities().reverse_size(), chunks);
  ASSERT_EQ(corpus.active_count(), chunks);
  // The saved order: by document id, then by key (so "ordinal-10" before "ordinal-2").
  std::vector<std::pair<std::string, std::string>> expected;
  for (const auto& [doc, texts] : model) {
    std::map<std::string, std::string> by_key;
    for (std::size_t i = 0; i < texts.size(); ++i) by_key["ordinal-" + std::to_string(i)] = texts[i];
    for (const auto& [key, text] : by_key) expected.emplace_back(doc + "/" + key, text);
  }
  std::vector<std::pair<std::string, std::string>> actual;
  for (const auto& [identity, chunk_id] : corpus.identity_list()) {
    const StoredChunk* chunk = corpus.chunk(chunk_id);
    ASSERT_NE(chunk, nullptr) << identity.to_string();
    ASSERT_FALSE(chunk->tombstoned) << identity.to_string();
    EXPECT_EQ(chunk->document_id, identity.record_id.view());
    const auto reverse = corpus.identities().find_reverse(chunk_id);
    ASSERT_TRUE(reverse.has_value());
    EXPECT_EQ(*reverse, identity);
    actual.emplace_back(identity.to_string(), chunk->text.str());
  }
  EXPECT_EQ(actual, expected);
}

class IdentityReloadTest : public TempDirTest {};

// "u doc n": upsert doc with n chunks; "d doc": delete it; "c": compact; "r": save, load the
// saved directory and carry on with the loaded index (which must equal the saved one).
TEST_F(IdentityReloadTest, SequencesMatchTheModel) {
  const std::vector<std::string> sequences = {
      "u a 3 u b 2 r u a 1 r d b r",
      "u a 12 u b 1 d a c r u a 2 c r",
      "u a 2 u b 2 u a 2 u b 2 c u c 1 r d c r c",
      "u a 1 d a r u a 1 r",
      "u b 3 u a 3 u b 3 d a c c r u a 11 r d b d a r u z 1 c r",
  };
  for (const std::string& sequence : sequences) {
    auto created = ExactVectorIndex::try_with_config(2, VectorMetric::kDotProduct, VectorEncoding::kF32);
    ASSERT_TRUE(created.has_value());
    ExactVectorIndex index = std::move(*created);
    Model model;
    std::map<std::string, int> versions;
    std::istringstream ops(sequence);
    std::string op;
    int saves = 0;
    while (ops >> op) {
      std::string step = op;
      if (op == "u") {
        std::string doc;
        int count = 0;
        ops >> doc >> count;
        step += " " + doc + " " + std::to_string(count);
        const int version = ++versions[doc];
        std::vector<ChunkInput> chunks;
        std::vector<std::string> texts;
        for (int i = 0; i < count; ++i) {
          texts.push_back(text_of(doc, version, i));
          chunks.push_back(ChunkInput{texts.back(), {1.0f, static_cast<float>(i)}, {}});
        }
        ASSERT_TRUE(index.upsert_document(Document{doc, "", {}}, chunks).has_value());
        model[doc] = texts;
      } else if (op == "d") {
        std::string doc;
        ops >> doc;
        step += " " + doc;
        index.delete_document(doc);
        model.erase(doc);
      } else if (op == "c") {
        ASSERT_TRUE(index.compact().has_value());
      } else {
        const auto directory = dir() / ("index" + std::to_string(saves++));
        ASSERT_TRUE(save_to_dir_with_options(index, directory, true).has_value());
        auto loaded = load_from_dir(directory);
        ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
        EXPECT_EQ(loaded->corpus().identity_list(), index.corpus().identity_list());
        EXPECT_EQ(loaded->corpus().chunks(), index.corpus().chunks());
        index = std::move(*loaded);
      }
      expect_matches(index, model, sequence + " at " + step);
      if (HasFatalFailure()) return;
    }
  }
}

}  // namespace
}  // namespace lanternfolio
