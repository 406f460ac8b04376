#include "core/records/chunk_identity_table.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace lanternfolio {
namespace {

using Identity = std::pair<std::string, std::string>;

// The table's behaviour on ordered maps of copies: what it must do, without its layout.
struct Model {
  std::map<Identity, std::uint64_t> forward;
  std::map<std::uint64_t, Identity> reverse;

  void insert(const Identity& identity, std::uint64_t chunk_id) {
    forward[identity] = chunk_id;
    reverse[chunk_id] = identity;
  }
  void erase_record(const std::string& record) {
    for (auto it = forward.lower_bound({record, ""}); it != forward.end() && it->first.first == record;) {
      auto rev = reverse.find(it->second);
      if (rev != reverse.end() && rev->second.first == record) reverse.erase(rev);
      it = forward.erase(it);
    }
  }
  // What a restore from the forward pairs gives: the last identity in identity order wins a
  // shared chunk id.
  void restored() {
    reverse.clear();
    for (const auto& [identity, chunk_id] : forward) reverse[chunk_id] = identity;
  }
};

std::vector<std::tuple<std::string, std::string, std::uint64_t>> ordered(const ChunkIdentityTable& table) {
  std::vector<std::tuple<std::string, std::string, std::uint64_t>> out;
  table.for_each_in_order([&](std::string_view r, std::string_view k, std::uint64_t id) {
    out.emplace_back(std::string(r), std::string(k), id);
  });
  return out;
}

void expect_matches(const ChunkIdentityTable& table, const Model& model, std::uint64_t max_id, const std::string& when) {
  SCOPED_TRACE(when);
  ASSERT_EQ(table.size(), model.forward.size());
  ASSERT_EQ(table.reverse_size(), model.reverse.size());
  std::vector<std::tuple<std::string, std::string, std::uint64_t>> expected;
  for (const auto& [identity, id] : model.forward) expected.emplace_back(identity.first, identity.second, id);
  ASSERT_EQ(ordered(table), expected);
  std::size_t unordered = 0;
  table.for_each([&](std::string_view r, std::string_view k, std::uint64_t id) {
    ++unordered;
    auto it = model.forward.find({std::string(r), std::string(k)});
    ASSERT_TRUE(it != model.forward.end() && it->second == id) << r << "/" << k;
  });
  ASSERT_EQ(unordered, model.forward.size());
  for (const auto& [identity, id] : model.forward) {
    ASSERT_EQ(table.find(identity.first, identity.second), id) << identity.first << "/" << identity.second;
  }
  for (std::uint64_t id = 0; id <= max_id; ++id) {
    const auto found = table.find_reverse(id);
    auto it = model.reverse.find(id);
    if (it == model.reverse.end()) {
      ASSERT_FALSE(found.has_value()) << id;
    } else {
      ASSERT_TRUE(found.has_value()) << id;
      ASSERT_EQ(Identity(found->record_id, found->chunk_key), it->second) << id;
    }
  }
  ASSERT_FALSE(table.find("no such record", "k0").has_value());
}

// Operations in a small language: "+r/k=7" inserts, "-r" erases record r, "!" restores the
// table from its own identities in identity order.
void apply(const std::string& op, ChunkIdentityTable& table, Model& model) {
  if (op[0] == '+') {
    const auto slash = op.find('/'), equals = op.find('=');
    const std::string record = op.substr(1, slash - 1), key = op.substr(slash + 1, equals - slash - 1);
    const std::uint64_t id = std::stoull(op.substr(equals + 1));
    table.insert(record, key, id);
    model.insert({record, key}, id);
  } else if (op[0] == '-') {
    table.erase_record(op.substr(1));
    model.erase_record(op.substr(1));
  } else {
    std::vector<std::pair<ChunkIdentity, std::uint64_t>> pairs;
    for (const auto& [identity, id] : model.forward) {
      pairs.emplace_back(ChunkIdentity{RecordId::from_trusted(identity.first), ChunkKey::from_trusted(identity.second)}, id);
    }
    ASSERT_TRUE(table.restore(std::move(pairs)));
    model.restored();
  }
}

TEST(ChunkIdentityTable, OperationSequencesMatchTheModel) {
  const std::vector<std::string> sequences = {
      // An upsert: the record's identities go, new ones with new chunk ids come.
      "+r/a=0 +r/b=1 +s/a=2 -r +r/a=3",
      // Deleting the only record, then the table is reused.
      "+r/a=0 -r +r/a=1 +r/b=2",
      // Re-pointing an identity leaves its entry under the old chunk id (a stray).
      "+r/a=0 +r/a=5",
      "+r/a=0 +r/a=5 -r",
      "+r/a=0 +r/a=5 -r +s/b=0",
      // Two identities filed under one chunk id; the later one holds the reverse entry.
      "+r/a=0 +s/q=0 -s",
      "+r/a=0 +s/q=0 -r",
      "+r/a=0 +r/b=0 -r",
      // Re-inserting with the same chunk id re-files the identity under it.
      "+r/a=0 +s/q=0 +r/a=0",
      // Interleaved records: each insert into an earlier record moves its group to the end.
      "+r/a=0 +s/a=1 +r/b=2 +s/b=3 +r/c=4 -s +s/z=5 -r",
      // Keys shared between records, records that are prefixes of each other, empty strings.
      "+doc/ordinal-0=0 +doc_1/ordinal-0=1 +do/ordinal-0=2 +/=3 -doc +doc/=4",
      // A restore in the middle: the reverse entry of a shared id becomes the last identity's.
      "+r/b=0 +r/a=0 ! +r/c=1 -r",
      "+r/a=0 +r/a=5 ! +s/a=0",
  };
  for (const std::string& sequence : sequences) {
    ChunkIdentityTable table;
    Model model;
    std::istringstream ops(sequence);
    std::string op;
    while (ops >> op) {
      apply(op, table, model);
      expect_matches(table, model, 8, sequence + " after " + op);
    }
  }
}

// Long random sequences over few records, keys and chunk ids: every collision, move, stray and
// rebuild (after enough removals) is met many times.
TEST(ChunkIdentityTable, RandomSequencesMatchTheModel) {
  for (std::uint64_t seed : {1, 2, 3}) {
    std::mt19937_64 rng(seed);
    ChunkIdentityTable table;
    Model model;
    for (int step = 0; step < 8000; ++step) {
      // Restores are rare, so that removals pile up between them and the table is rebuilt.
      const auto roll = rng() % 1000;
      std::string op;
      if (roll < 750) {
        op = "+r" + std::to_string(rng() % 9) + "/k" + std::to_string(rng() % 7) + "=" + std::to_string(rng() % 60);
      } else if (roll < 998) {
        op = "-r" + std::to_string(rng() % 9);
      } else {
        op = "!";
      }
      apply(op, table, model);
      if (step % 7 == 0 || op == "!") expect_matches(table, model, 60, "seed " + std::to_string(seed) + " step " + std::to_string(step) + " " + op);
      if (testing::Test::HasFatalFailure()) return;
    }
    expect_matches(table, model, 60, "end of seed " + std::to_string(seed));
  }
}

// Replacing every record many times (an upsert workload) keeps the table near its live size.
TEST(ChunkIdentityTable, ReplacementsDoNotAccumulate) {
  ChunkIdentityTable table;
  std::uint64_t next_id = 0;
  auto upsert = [&](int record) {
    const std::string id = "doc_" + std::to_string(record);
    table.erase_record(id);
    for (int k = 0; k < 10; ++k) table.insert(id, "ordinal-" + std::to_string(k), next_id++);
  };
  for (int r = 0; r < 500; ++r) upsert(r);
  const std::size_t settled = table.heap_bytes();
  for (int round = 0; round < 20; ++round) {
    for (int r = 0; r < 500; ++r) upsert(r);
  }
  EXPECT_EQ(table.size(), 5000u);
  EXPECT_EQ(table.reverse_size(), 5000u);
  EXPECT_LE(table.heap_bytes(), 3 * settled);
  EXPECT_EQ(table.find("doc_7", "ordinal-3"), std::optional<std::uint64_t>(5000 + 19 * 5000 + 73));
  EXPECT_EQ(table.find_reverse(0), std::nullopt);
}

TEST(ChunkIdentityTable, RestoreRejectsTheFirstRepeatInListOrder) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> identities;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{{"r", "a"}, {"r", "b"}, {"r", "a"}}, "r/a"},
      // Out of order: s/a repeats at position 2, r/a only at position 3.
      {{{"s", "a"}, {"r", "a"}, {"s", "a"}, {"r", "a"}}, "s/a"},
      {{{"s", "a"}, {"r", "a"}, {"r", "a"}, {"s", "a"}}, "r/a"},
      {{{"r", "a"}, {"r", "a"}}, "r/a"},
  };
  for (const Case& c : cases) {
    ChunkIdentityTable table;
    table.insert("x", "y", 9);
    std::vector<std::pair<ChunkIdentity, std::uint64_t>> pairs;
    std::uint64_t id = 0;
    for (const auto& [r, k] : c.identities) {
      pairs.emplace_back(ChunkIdentity{RecordId::from_trusted(r), ChunkKey::from_trusted(k)}, id++);
    }
    auto status = table.restore(std::move(pairs));
    ASSERT_FALSE(status.has_value()) << c.message;
    EXPECT_EQ(status.error().to_string(), "invalid index format: canonical record payload repeats chunk identity " + c.message);
    EXPECT_TRUE(table.empty());
    EXPECT_EQ(table.reverse_size(), 0u);
  }
}

TEST(ChunkIdentityTable, RestoreFromAnUnorderedListIsInIdentityOrder) {
  ChunkIdentityTable table;
  std::vector<std::pair<ChunkIdentity, std::uint64_t>> pairs;
  for (const auto& [r, k, id] : std::vector<std::tuple<std::string, std::string, std::uint64_t>>{
           {"s", "b", 4}, {"r", "b", 1}, {"s", "a", 3}, {"r", "a", 0}}) {
    pairs.emplace_back(ChunkIdentity{RecordId::from_trusted(r), ChunkKey::from_trusted(k)}, id);
  }
  ASSERT_TRUE(table.restore(std::move(pairs)));
  using T = std::tuple<std::string, std::string, std::uint64_t>;
  EXPECT_EQ(ordered(table), (std::vector<T>{{"r", "a", 0}, {"r", "b", 1}, {"s", "a", 3}, {"s", "b", 4}}));
  // The records' groups are whole: removing one leaves the other intact.
  table.erase_record("r");
  EXPECT_EQ(ordered(table), (std::vector<T>{{"s", "a", 3}, {"s", "b", 4}}));
  EXPECT_EQ(table.reverse_size(), 2u);
}

TEST(ChunkIdentityTable, CopiesAreIndependent) {
  ChunkIdentityTable table;
  table.insert("r", "a", 0);
  table.insert("r", "a", 3);  // a stray entry under 0
  table.insert("s", "a", 1);
  ChunkIdentityTable copy = table;
  table.erase_record("r");
  table.insert("t", "a", 3);
  EXPECT_EQ(copy.size(), 2u);
  EXPECT_EQ(copy.reverse_size(), 3u);
  EXPECT_EQ(copy.find("r", "a"), std::optional<std::uint64_t>(3));
  EXPECT_EQ(copy.find_reverse(3), (ChunkIdentityView{"r", "a"}));
  EXPECT_EQ(table.find_reverse(3), (ChunkIdentityView{"t", "a"}));
  EXPECT_EQ(copy.find_reverse(0), (ChunkIdentityView{"r", "a"}));
}

}  // namespace
}  // namespace lanternfolio
