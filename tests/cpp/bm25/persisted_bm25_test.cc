/*
 * Pins down the keyword index's binary payload. Hand-built byte sequences and worked indexes go to
 * four decoders: PersistedBm25Index, FlatBm25State, check_bm25_payload and
 * Bm25Index::from_payload_bytes. All four must accept the same inputs, rebuild the same state and
 * fail with the same message. The put_ helpers write the layout the tests assume: a header, then
 * terms with their postings, then chunk lengths, then active chunks, with every count a u32 and
 * every chunk id a u64. Validation order, tolerance of orphan terms and zero lengths, and refusal
 * of values above u32 are also checked on the tree and flat states.
 */
#include "core/bm25/persisted_bm25.h"

#include <gtest/gtest.h>

#include <random>

#include "core/bm25/bm25_index.h"

namespace lanternfolio {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Appends v as four bytes, least significant first, so the payload is little-endian; put_u64 does
// the same with eight bytes.
void put_u32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_u64(Bytes& b, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// A string is a u32 byte count followed by the raw bytes with no terminator, so a one-letter term
// takes 5 bytes.
void put_str(Bytes& b, std::string_view s) {
  put_u32(b, static_cast<std::uint32_t>(s.size()));
  b.insert(b.end(), s.begin(), s.end());
}
// Four magic bytes then a u32 version, 8 bytes in all; the parameter lets a test write a version
// the decoders reject.
Bytes header(std::uint32_t version = 1) {
  Bytes b = {'V', 'K', 'B', 'M'};
  put_u32(b, version);
  return b;
}

// Expected bytes for chunk 7 with text "a a b": 12 for header and term count, 21 for each term
// record (4 + 1 + 4 + 8 + 4), 16 for the single length record and 12 for the single active record,
// 82 in total.
const Bytes kSevenAAB = {
    0x56, 0x4B, 0x42, 0x4D, 1, 0, 0, 0, 2, 0, 0, 0,                          // magic, version, 2 terms
    1, 0, 0, 0, 0x61, 1, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0,        // a: chunk 7 tf 2
    1, 0, 0, 0, 0x62, 1, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0,        // b: chunk 7 tf 1
    1, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0,                          // length of 7 is 3
    1, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0,                                      // active: 7
};

TEST(PersistedBm25, WorkedPayloads) {
  // An index with nothing in it encodes as the 8-byte header plus three zero u32 counts (terms,
  // lengths, active chunks), 20 bytes, and decodes back to a default-constructed state.
  Bm25Index empty(HybridConfiguration{});
  auto empty_bytes = empty.to_persisted().to_payload_bytes();
  ASSERT_TRUE(empty_bytes.has_value());
  EXPECT_EQ(*empty_bytes, (Bytes{0x56, 0x4B, 0x42, 0x4D, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  auto decoded_empty = PersistedBm25Index::from_payload_bytes(*empty_bytes);
  ASSERT_TRUE(decoded_empty.has_value());
  EXPECT_EQ(*decoded_empty, PersistedBm25Index{});

  Bm25Index index(HybridConfiguration{});
  index.add_chunk(7, "a a b", true);
  auto bytes = index.to_persisted().to_payload_bytes();
  ASSERT_TRUE(bytes.has_value());
  ASSERT_EQ(bytes->size(), 82u);
  EXPECT_EQ(*bytes, kSevenAAB);
  // Re-encoding the decoded state must reproduce the bytes exactly, so decoding loses nothing the
  // encoder wrote.
  auto decoded = PersistedBm25Index::from_payload_bytes(*bytes);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->to_payload_bytes().value(), kSevenAAB);
}

TEST(PersistedBm25, DeactivatedChunksSurviveARoundTripAsInactive) {
  Bm25Index index(HybridConfiguration{});
  // Only chunk 0 holds "only". After deactivating it and reloading, that term must find nothing,
  // while "shared" must score as in the index that was never saved. The reloaded index must also
  // encode to the same bytes, so the round trip drops nothing.
  index.add_chunk(0, "shared only", true);
  index.add_chunk(1, "shared", true);
  index.deactivate_chunk(0, "shared only");
  auto bytes = index.to_persisted().to_payload_bytes().value();
  auto loaded = Bm25Index::from_persisted(HybridConfiguration{}, PersistedBm25Index::from_payload_bytes(bytes).value());
  ASSERT_TRUE(loaded.has_value());
  EXPECT_TRUE(loaded->search_with_limit("only", std::nullopt, nullptr).empty());
  EXPECT_EQ(loaded->search_with_limit("shared", std::nullopt, nullptr),
            index.search_with_limit("shared", std::nullopt, nullptr));
  EXPECT_EQ(loaded->to_persisted().to_payload_bytes().value(), bytes);
}

TEST(PersistedBm25, RepeatedRecordsReplaceEarlierOnes) {
  // Two records for term "t" (chunk 1 twice, then chunk 2 with frequency 4), two lengths for chunk
  // 2 (9 then 10) and chunk 2 listed active twice. The later term record replaces the earlier one
  // whole, so chunk 1 vanishes from "t" and its missing length raises no error. The later length
  // wins, and the active set holds 2 once.
  Bytes b = header();
  put_u32(b, 2);
  put_str(b, "t");
  put_u32(b, 2);
  put_u64(b, 1);
  put_u32(b, 5);
  put_u64(b, 1);
  put_u32(b, 6);
  put_str(b, "t");
  put_u32(b, 1);
  put_u64(b, 2);
  put_u32(b, 4);
  put_u32(b, 2);
  put_u64(b, 2);
  put_u32(b, 9);
  put_u64(b, 2);
  put_u32(b, 10);
  put_u32(b, 2);
  put_u64(b, 2);
  put_u64(b, 2);
  auto decoded = PersistedBm25Index::from_payload_bytes(b);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().to_string();
  EXPECT_EQ(decoded->terms.at("t"), (std::map<std::uint64_t, std::size_t>{{2, 4}}));
  EXPECT_EQ(decoded->chunk_lengths.at(2), 10u);
  EXPECT_EQ(decoded->active_chunks, (std::set<std::uint64_t>{2}));
}

struct DecodeCase {
  const char* name;
  Bytes bytes;
  std::string message;
};

// Builds a payload with one term holding one posting and no active chunks. with_length decides
// whether that posting's chunk gets a length record of 1, so the same helper yields both valid
// postings and postings that reference a missing chunk.
Bytes with_term(std::string_view term, std::uint64_t chunk, std::uint32_t tf, bool with_length) {
  Bytes b = header();
  put_u32(b, 1);
  put_str(b, term);
  put_u32(b, 1);
  put_u64(b, chunk);
  put_u32(b, tf);
  put_u32(b, with_length ? 1 : 0);
  if (with_length) {
    put_u64(b, chunk);
    put_u32(b, 1);
  }
  put_u32(b, 0);
  return b;
}

TEST(PersistedBm25, DecoderErrors) {
  // Each payload below breaks one rule. huge_count claims 4294967295 terms with nothing after it,
  // and long_term claims a 4294967280-byte term; both must be reported as input that ended early.
  // active_without_length has no terms or lengths but one active chunk 5. version_two overwrites
  // the low byte of the version field.
  Bytes trailing = kSevenAAB;
  trailing.push_back(0);
  Bytes huge_count = header();
  put_u32(huge_count, 0xFFFFFFFFu);
  Bytes active_without_length = header();
  put_u32(active_without_length, 0);
  put_u32(active_without_length, 0);
  put_u32(active_without_length, 1);
  put_u64(active_without_length, 5);
  Bytes version_two = kSevenAAB;
  version_two[4] = 2;
  Bytes long_term = header();
  put_u32(long_term, 1);
  put_u32(long_term, 0xFFFFFFF0u);

  // Messages are listed without the "invalid index format: " prefix every error carries. The UTF-8
  // messages give the byte index where the bad sequence starts.
  const std::vector<DecodeCase> cases = {
      {"empty", {}, "bm25 file ended unexpectedly"},
      {"short magic", {'V', 'K', 'B'}, "bm25 file ended unexpectedly"},
      {"wrong magic", {'V', 'K', 'C', 'H', 1, 0, 0, 0}, "bm25 file has invalid magic"},
      {"no version", {'V', 'K', 'B', 'M', 1}, "bm25 file ended unexpectedly"},
      {"version 2", version_two, "unsupported bm25 file version 2"},
      {"huge term count", huge_count, "bm25 file ended unexpectedly"},
      {"term longer than file", long_term, "bm25 file ended unexpectedly"},
      {"truncated", Bytes(kSevenAAB.begin(), kSevenAAB.end() - 1), "bm25 file ended unexpectedly"},
      {"trailing byte", trailing, "bm25 file has 1 trailing bytes"},
      {"invalid utf-8", with_term("a\xC3(", 1, 1, true),
       "invalid UTF-8 string in bm25 file: invalid utf-8 sequence of 1 bytes from index 1"},
      {"incomplete utf-8", with_term("ab\xE2\x82", 1, 1, true),
       "invalid UTF-8 string in bm25 file: incomplete utf-8 byte sequence from index 2"},
      {"active without length", active_without_length, "bm25 active chunk 5 has no stored chunk length"},
      {"empty term", with_term("", 1, 1, true), "bm25 term cannot be empty"},
      {"zero frequency", with_term("x", 9, 0, false), "bm25 term 'x' has zero frequency for chunk 9"},
      {"missing chunk", with_term("x", 9, 1, false), "bm25 term 'x' references missing chunk 9"},
  };
  // Every decoder must fail with the same kind and the same full text, so a caller sees one
  // message whichever entry point it used.
  for (const auto& c : cases) {
    auto result = PersistedBm25Index::from_payload_bytes(c.bytes);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().kind(), ErrorKind::kInvalidIndexFormat) << c.name;
    EXPECT_EQ(result.error().to_string(), "invalid index format: " + c.message) << c.name;
    auto flat = FlatBm25State::from_payload_bytes(c.bytes);
    ASSERT_FALSE(flat.has_value()) << c.name;
    EXPECT_EQ(flat.error().to_string(), result.error().to_string()) << c.name;
    auto checked = check_bm25_payload(c.bytes);
    ASSERT_FALSE(checked.has_value()) << c.name;
    EXPECT_EQ(checked.error().to_string(), result.error().to_string()) << c.name;
    auto direct = Bm25Index::from_payload_bytes(HybridConfiguration{}, c.bytes);
    ASSERT_FALSE(direct.has_value()) << c.name;
    EXPECT_EQ(direct.error().to_string(), result.error().to_string()) << c.name;
  }
}

// p breaks two rules: chunk 9 has a zero frequency and no length, and active chunk 4 has no
// length. The first message shows active chunks are checked before terms. Once they are cleared,
// the encoder refuses the state with the zero-frequency message, named before the same chunk's
// missing length, and building an index from it fails too.
TEST(PersistedBm25, ValidationOrderAndEncoderRefusal) {
  PersistedBm25Index p;
  p.terms["x"][9] = 0;
  p.active_chunks.insert(4);
  // Active chunks are checked before terms.
  EXPECT_EQ(p.validate().error().to_string(), "invalid index format: bm25 active chunk 4 has no stored chunk length");
  p.active_chunks.clear();
  EXPECT_EQ(p.to_payload_bytes().error().to_string(),
            "invalid index format: bm25 term 'x' has zero frequency for chunk 9");
  EXPECT_FALSE(Bm25Index::from_persisted(HybridConfiguration{}, p).has_value());

  // Validation allows a term with no postings and a length of 0 for an active chunk. Such a state
  // loads, matches nothing for the orphan term and converts back unchanged.
  PersistedBm25Index lenient;
  lenient.terms["orphan"];        // a term without postings
  lenient.chunk_lengths[3] = 0;   // a length of 0 with no postings
  lenient.active_chunks.insert(3);
  EXPECT_TRUE(lenient.validate().has_value());
  auto index = Bm25Index::from_persisted(HybridConfiguration{}, lenient);
  ASSERT_TRUE(index.has_value());
  EXPECT_TRUE(index->search_with_limit("orphan", std::nullopt, nullptr).empty());
  EXPECT_EQ(index->to_persisted(), lenient);  // kept exactly as loaded

  // Lengths are held as size_t but written as u32, so 2^32 is refused at encoding.
  // checked_usize_to_u32 accepts up to 4294967295 and puts its label in the error.
  PersistedBm25Index too_long;
  too_long.chunk_lengths[1] = std::size_t{1} << 32;
  EXPECT_EQ(too_long.to_payload_bytes().error().to_string(), "invalid index format: bm25 chunk length does not fit in u32");
  EXPECT_EQ(checked_usize_to_u32(0xFFFFFFFFu, "x").value(), 0xFFFFFFFFu);
  EXPECT_EQ(checked_usize_to_u32(std::size_t{1} << 32, "bm25 term count").error().to_string(),
            "invalid index format: bm25 term count does not fit in u32");
}

// A payload with records in any order, repeats included, and now and then an empty term, a zero
// frequency or a chunk without a length.
Bytes random_payload(std::mt19937& rng) {
  // pick(n) draws from 0 to n - 1.
  auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
  const char* texts[] = {"a", "b", "zz", "\xC3\xA9t\xC3\xA9", "b", "", "ab"};
  Bytes b = header();
  const std::uint32_t term_count = pick(6);
  put_u32(b, term_count);
  for (std::uint32_t t = 0; t < term_count; ++t) {
    // Usually one of the first five texts, where "b" appears twice so repeated term records are
    // common. When pick(9) gives 0 the range widens to seven and may yield the empty text or "ab".
    put_str(b, texts[pick(pick(9) == 0 ? 7 : 5)]);
    const std::uint32_t postings = pick(5);
    put_u32(b, postings);
    for (std::uint32_t p = 0; p < postings; ++p) {
      // Posting chunks run 0 to 7 while length and active records run 0 to 8, and about one
      // frequency in twelve is 0. Missing-length and zero-frequency faults therefore mix with
      // valid payloads.
      put_u64(b, pick(8));
      put_u32(b, pick(12) == 0 ? 0 : 1 + pick(3));
    }
  }
  const std::uint32_t lengths = pick(12);
  put_u32(b, lengths);
  for (std::uint32_t i = 0; i < lengths; ++i) {
    put_u64(b, pick(9));
    // A length may be 0, which validation allows.
    put_u32(b, pick(20));
  }
  const std::uint32_t active = pick(5);
  put_u32(b, active);
  for (std::uint32_t i = 0; i < active; ++i) put_u64(b, pick(9));
  return b;
}

// The flat decoder is the loader's; the tree decoder is the reference. Same bytes, same answer:
// the same state (and the same index built from it) or the same message.
TEST(PersistedBm25, FlatDecoderAgreesWithTheTreeDecoder) {
  std::mt19937 rng(11);
  int decoded = 0;
  for (int round = 0; round < 3000; ++round) {
    Bytes bytes = random_payload(rng);
    // round % 3 picks the input: 0 keeps the payload as generated, 1 truncates it at a random
    // point (possibly to nothing), and 2 alters one byte.
    if (round % 3 == 1) bytes.resize(rng() % (bytes.size() + 1));
    // The header alone gives at least 8 bytes, so the modulus is never zero. XOR with a value from
    // 1 to 255 always changes the chosen byte.
    if (round % 3 == 2) bytes[rng() % bytes.size()] ^= static_cast<std::uint8_t>(1 + rng() % 255);
    auto tree = PersistedBm25Index::from_payload_bytes(bytes);
    auto flat = FlatBm25State::from_payload_bytes(bytes);
    auto checked = check_bm25_payload(bytes);
    auto direct = Bm25Index::from_payload_bytes(HybridConfiguration{}, bytes);
    // All four entry points must agree on success or failure before anything else is compared.
    ASSERT_EQ(tree.has_value(), flat.has_value()) << round;
    ASSERT_EQ(tree.has_value(), checked.has_value()) << round;
    ASSERT_EQ(tree.has_value(), direct.has_value()) << round;
    if (!tree) {
      EXPECT_EQ(flat.error().to_string(), tree.error().to_string()) << round;
      EXPECT_EQ(checked.error().to_string(), tree.error().to_string()) << round;
      EXPECT_EQ(direct.error().to_string(), tree.error().to_string()) << round;
      continue;
    }
    ++decoded;
    // The flat state in tree form must equal the tree decoder's result. check_bm25_payload's id
    // lists must be the ascending ids of the tree's length map and active set.
    ASSERT_EQ(flat->to_persisted(), *tree) << round;
    std::vector<std::uint64_t> with_length;
    for (const auto& entry : tree->chunk_lengths) with_length.push_back(entry.first);
    EXPECT_EQ(checked->with_length, with_length) << round;
    EXPECT_EQ(checked->active, std::vector<std::uint64_t>(tree->active_chunks.begin(), tree->active_chunks.end()));
    // The canonical bytes of the same state take the two-pass path; they must agree too.
    const Bytes canonical = tree->to_payload_bytes().value();
    auto checked_canonical = check_bm25_payload(canonical);
    ASSERT_TRUE(checked_canonical.has_value()) << round;
    EXPECT_EQ(checked_canonical->with_length, with_length) << round;
    // A load builds the index from the bytes directly, canonical or not.
    for (const Bytes* form : {static_cast<const Bytes*>(&bytes), &canonical}) {
      auto built = Bm25Index::from_payload_bytes(HybridConfiguration{}, *form);
      ASSERT_TRUE(built.has_value()) << round;
      EXPECT_EQ(built->to_persisted(), *tree) << round;
      EXPECT_EQ(built->to_payload_bytes().value(), canonical) << round;
      EXPECT_EQ(built->chunk_ids().with_length, checked->with_length) << round;
      EXPECT_EQ(built->chunk_ids().active, checked->active) << round;
    }
    auto from_tree = Bm25Index::from_persisted(HybridConfiguration{}, *tree);
    auto from_flat = Bm25Index::from_flat_state(HybridConfiguration{}, *flat);
    ASSERT_TRUE(from_tree && from_flat) << round;
    EXPECT_EQ(from_flat->to_persisted(), *tree) << round;
    EXPECT_EQ(from_flat->to_payload_bytes().value(), tree->to_payload_bytes().value()) << round;
    // Indexes built from the tree and flat forms must also search alike, with scores compared
    // exactly, for queries of one and several terms.
    for (const char* query : {"a", "b zz", "ab a"}) {
      const auto expected = from_tree->search_with_limit(query, std::nullopt, nullptr);
      const auto actual = from_flat->search_with_limit(query, std::nullopt, nullptr);
      ASSERT_EQ(actual.size(), expected.size()) << round;
      for (std::size_t i = 0; i < actual.size(); ++i) {
        EXPECT_EQ(actual[i].chunk_id, expected[i].chunk_id);
        EXPECT_EQ(actual[i].score, expected[i].score);
      }
    }
  }
  EXPECT_GT(decoded, 200);  // the generator reaches the decoding paths, not only the errors
}

// Canonical payloads (the two-pass path of check_bm25_payload) with one fault each: the check
// fails exactly as the decoders do, also when the fault is not the first record.
TEST(PersistedBm25, CanonicalPayloadChecksAgreeWithTheDecoders) {
  // Two terms: the first has one posting for chunk 1, and "zeta" has chunk 1 then a second posting
  // set by the arguments. Chunks 1 and 2 get lengths of 4, and one chunk is active. The arguments
  // let each case plant one fault after the first record.
  auto payload = [](std::uint32_t second_tf, std::uint64_t second_chunk, std::string_view first_term,
                    std::uint64_t active) {
    Bytes b = header();
    put_u32(b, 2);
    put_str(b, first_term);
    put_u32(b, 1);
    put_u64(b, 1);
    put_u32(b, 1);
    put_str(b, "zeta");
    put_u32(b, 2);
    put_u64(b, 1);
    put_u32(b, 2);
    put_u64(b, second_chunk);
    put_u32(b, second_tf);
    put_u32(b, 2);  // lengths of chunks 1 and 2
    put_u64(b, 1);
    put_u32(b, 4);
    put_u64(b, 2);
    put_u32(b, 4);
    put_u32(b, 1);
    put_u64(b, active);
    return b;
  };
  // Two faulty postings out of order: the map order decides which one is named (chunk 1).
  Bytes unordered_faults = header();
  // Term "x" lists chunk 2 then chunk 1, both with frequency 0. Both chunks have lengths, so the
  // two zeros are the only faults.
  put_u32(unordered_faults, 1);
  put_str(unordered_faults, "x");
  put_u32(unordered_faults, 2);
  put_u64(unordered_faults, 2);
  put_u32(unordered_faults, 0);
  put_u64(unordered_faults, 1);
  put_u32(unordered_faults, 0);
  put_u32(unordered_faults, 2);
  for (std::uint64_t id : {1, 2}) {
    put_u64(unordered_faults, id);
    put_u32(unordered_faults, 1);
  }
  put_u32(unordered_faults, 0);
  const std::vector<Bytes> cases = {
      payload(1, 2, "alpha", 1),  // valid
      payload(0, 2, "alpha", 1),  // zero frequency in the second term
      payload(1, 3, "alpha", 2),  // second term names a chunk without a length
      payload(1, 2, "", 1),       // empty first term
      payload(1, 2, "alpha", 5),  // active chunk without a length
      payload(1, 1, "alpha", 1),  // repeated posting: not canonical, decoded flat
      unordered_faults,
  };
  // Every case must succeed or fail the same way in the tree decoder, the check and the direct
  // build. A valid case must build the tree decoder's state.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto tree = PersistedBm25Index::from_payload_bytes(cases[i]);
    auto checked = check_bm25_payload(cases[i]);
    auto direct = Bm25Index::from_payload_bytes(HybridConfiguration{}, cases[i]);
    ASSERT_EQ(checked.has_value(), tree.has_value()) << i;
    ASSERT_EQ(direct.has_value(), tree.has_value()) << i;
    if (!tree) {
      EXPECT_EQ(checked.error().to_string(), tree.error().to_string()) << i;
      EXPECT_EQ(direct.error().to_string(), tree.error().to_string()) << i;
    } else {
      EXPECT_EQ(direct->to_persisted(), *tree) << i;
    }
  }
  // Chunk 2 comes first in the bytes, yet the error names chunk 1, because postings are checked in
  // ascending chunk order.
  EXPECT_EQ(Bm25Index::from_payload_bytes(HybridConfiguration{}, unordered_faults).error().to_string(),
            "invalid index format: bm25 term 'x' has zero frequency for chunk 1");
  EXPECT_TRUE(check_bm25_payload(cases[0]).has_value());
  EXPECT_EQ(check_bm25_payload(cases[1]).error().to_string(),
            "invalid index format: bm25 term 'zeta' has zero frequency for chunk 2");
}

// Building an index from a flat state checks what FlatBm25State::validate checks, reporting the
// first fault in its order with its message, and builds nothing; a sound state builds.
TEST(PersistedBm25, FlatStateBuildFailsAsValidationDoes) {
  // A valid flat state. The expected messages below show alpha owns postings 0 and 1 and beta owns
  // posting 2, with lengths and active entries for chunks 3 and 8.
  auto base = [] {
    FlatBm25State flat;
    flat.terms = {{"alpha", 0, 2}, {"beta", 2, 1}};
    flat.postings = {{3, 2}, {8, 1}, {8, 4}};
    flat.chunk_lengths = {{3, 5}, {8, 7}};
    flat.active_chunks = {3, 8};
    return flat;
  };
  std::vector<std::pair<FlatBm25State, std::string>> cases;
  // An empty message marks the one case expected to build.
  cases.emplace_back(base(), "");
  {
    FlatBm25State f = base();
    f.active_chunks = {3, 4};
    f.postings[1].term_frequency = 0;  // reported after the active chunks
    cases.emplace_back(f, "invalid index format: bm25 active chunk 4 has no stored chunk length");
  }
  {
    FlatBm25State f = base();
    f.terms[1].text = "";
    cases.emplace_back(f, "invalid index format: bm25 term cannot be empty");
  }
  {
    FlatBm25State f = base();
    // Two faults: alpha's zero frequency and beta's missing chunk 9. Terms are checked in order,
    // so only alpha's is reported.
    f.postings[1].term_frequency = 0;
    f.postings[2].chunk_id = 9;
    cases.emplace_back(f, "invalid index format: bm25 term 'alpha' has zero frequency for chunk 8");
  }
  {
    FlatBm25State f = base();
    f.postings[2].chunk_id = 9;
    cases.emplace_back(f, "invalid index format: bm25 term 'beta' references missing chunk 9");
  }
  // The build must fail exactly when validate fails, with the same message. A sound state must
  // convert back to the same tree form and find beta's single chunk.
  for (const auto& [flat, message] : cases) {
    const Status validated = flat.validate();
    auto built = Bm25Index::from_flat_state(HybridConfiguration{}, flat);
    ASSERT_EQ(built.has_value(), message.empty()) << message;
    if (!built) {
      EXPECT_EQ(validated.error().to_string(), message);
      EXPECT_EQ(built.error().to_string(), message);
    } else {
      EXPECT_TRUE(validated.has_value());
      EXPECT_EQ(built->to_persisted(), flat.to_persisted());
      EXPECT_EQ(built->search_with_limit("beta", std::nullopt, nullptr).size(), 1u);
    }
  }
}

// The tree form holds sizes the payload cannot: a frequency or chunk length above u32 fails the
// rebuild as it fails the encoding, instead of being cut down.
TEST(PersistedBm25, TreeStateBeyondU32FailsToBuild) {
  // 2^32 fits in size_t but not in the payload's u32. The build fails with the encoder's message
  // instead of storing it cut down to 0.
  PersistedBm25Index long_chunk;
  long_chunk.chunk_lengths[1] = std::size_t{1} << 32;
  EXPECT_EQ(Bm25Index::from_persisted(HybridConfiguration{}, long_chunk).error().to_string(),
            "invalid index format: bm25 chunk length does not fit in u32");
  PersistedBm25Index frequent;
  frequent.chunk_lengths[1] = 3;
  // Chunk 1 has a valid length, so the only fault is the frequency of 2^32.
  frequent.terms["x"][1] = std::size_t{1} << 32;
  EXPECT_EQ(Bm25Index::from_persisted(HybridConfiguration{}, frequent).error().to_string(),
            "invalid index format: bm25 term frequency does not fit in u32");
}

}  // namespace
}  // namespace lanternfolio
