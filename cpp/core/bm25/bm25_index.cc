#include "core/bm25/bm25_index.h"

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/byte_io.h"
#include "core/base/heap_block.h"
#include "core/base/str_cat.h"
#include "core/base/top_k.h"
#include "core/bm25/bm25_scoring.h"
#include "core/bm25/chunk_slots.h"
#include "core/bm25/posting_list.h"
#include "core/bm25/term_dictionary.h"
#include "core/text/tokenizer.h"

namespace lanternfolio {
namespace {

constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
static_assert(kNone == ChunkSlots::kNoSlot && kNone == TermDictionary::kNoTerm);
// add_chunk keeps its token scratch between chunks up to this many bytes of tokens.
constexpr std::size_t kKeptTokenBytes = std::size_t{1} << 20;

std::size_t saturating_sub(std::size_t a, std::size_t b) { return a > b ? a - b : 0; }

// A load keeps its posting scratch for the index's later use up to this many postings.
constexpr std::size_t kBlockScratch = 4096;

// What `add` touches of a term, one cache line each (the term's text is kept apart).
struct alignas(64) TermData {
  PostingList postings;
  std::size_t active_document_frequency = 0;
};

// The key of the chunk fingerprints, drawn once per process and never stored or shown, so the
// postings of a file cannot be chosen to match a different text's fingerprint but by chance.
struct FingerprintKey {
  std::uint64_t multiplier;  // odd
  std::uint64_t offset;
};

FingerprintKey draw_fingerprint_key() {
  std::uint64_t words[2] = {0, 0};
  try {
    std::random_device device;
    for (std::uint64_t& word : words) word = (std::uint64_t{device()} << 32) ^ device();
  } catch (...) {
    // No entropy source: the clock and an address, still unknown to whoever wrote a file.
    const auto now = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    words[0] = now * 0x9e3779b97f4a7c15ull ^ reinterpret_cast<std::uintptr_t>(&words);
    words[1] = (now >> 17) ^ 0xd6e8feb86659fd93ull;
  }
  return FingerprintKey{words[0] | 1, words[1]};
}

const FingerprintKey& fingerprint_key() {
  static const FingerprintKey key = draw_fingerprint_key();
  return key;
}

std::uint64_t mix64(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ull;
  x ^= x >> 33;
  return x;
}

// One posting's share of its chunk's fingerprint: a chunk's fingerprint is the sum (mod 2^64)
// of the marks of its postings, so it can be built posting by posting in any order.
std::uint64_t posting_mark(const FingerprintKey& key, std::uint32_t term_id, std::uint32_t term_frequency) {
  const std::uint64_t posting = std::uint64_t{term_id} << 32 | term_frequency;
  return mix64(mix64(posting * key.multiplier) ^ key.offset);
}

}  // namespace

std::vector<std::string> tokenize(std::string_view text, const HybridConfiguration& configuration) {
  std::vector<std::string> tokens;
  for_each_token(text, [&](std::string_view token) {
    if (!configuration.stop_words.empty() && configuration.stop_words.contains(std::string(token))) return;
    tokens.emplace_back(token);
  });
  return tokens;
}

struct Bm25Index::State {
  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  HybridConfiguration configuration;
  const FingerprintKey& key = fingerprint_key();

  // Per-chunk data, one slot per chunk id ever added (slots are never freed).
  ChunkSlots slot_chunk_id;  // the chunk id of each slot, and the slot of each chunk id
  std::vector<std::size_t> slot_length;
  std::vector<std::uint8_t> slot_active;
  // The sum of posting_mark over the slot's postings. Re-tokenizing the text a chunk was indexed
  // with gives back its postings exactly when the token count, every term and this sum agree.
  std::vector<std::uint64_t> slot_fingerprint;

  TermDictionary dictionary;    // term texts and their ids
  std::vector<TermData> terms;  // indexed by term id; freed ids are reused
  std::vector<std::uint32_t> free_term_ids;

  std::size_t active_count = 0;
  std::size_t total_active_length = 0;
  std::size_t total_postings = 0;
  std::size_t term_bytes = 0;  // sum of (term length + 8) over live terms

  // Tokenizing scratch, kept so that indexing a chunk allocates nothing once it is warm: the
  // chunk's tokens back to back in `token_bytes` (`token_ends[i]` is where token i ends), its
  // distinct tokens with their frequencies and term ids, and each distinct token's index by its
  // text. Scratch grown past kKeptTokenBytes by one large chunk is released after it.
  struct DistinctToken {
    std::string_view text;  // into token_bytes
    std::size_t hash;       // TermDictionary::hash of `text`
    std::uint32_t frequency;
    std::uint32_t term_id;  // kNone: no such term
  };
  std::string token_bytes;
  std::vector<std::size_t> token_ends;
  std::vector<DistinctToken> distinct_tokens;
  absl::flat_hash_map<absl::string_view, std::uint32_t> distinct_of_text;  // hashed as the dictionary hashes
  std::vector<std::uint32_t> new_distinct;  // distinct tokens that have no term yet
  std::vector<Posting> posting_scratch;  // a list being rewritten (re-indexed chunks only)

  void release_large_add_scratch() {
    if (token_bytes.capacity() <= kKeptTokenBytes && token_ends.capacity() <= kKeptTokenBytes / 8) return;
    token_bytes = std::string();
    token_ends = std::vector<std::size_t>();
    distinct_tokens = std::vector<DistinctToken>();
    distinct_of_text = absl::flat_hash_map<absl::string_view, std::uint32_t>();
    new_distinct = std::vector<std::uint32_t>();
  }

  std::uint32_t find_slot(std::uint64_t chunk_id) const { return slot_chunk_id.find(chunk_id); }

  std::uint32_t create_slot(std::uint64_t chunk_id) {
    const std::uint32_t slot = slot_chunk_id.create(chunk_id);
    slot_length.push_back(0);
    slot_active.push_back(0);
    slot_fingerprint.push_back(0);
    return slot;
  }

  // The id of the term `text` (not empty), created when the index does not hold it.
  std::uint32_t term_id_for(std::string_view text) {
    return dictionary.find_or_insert(text, [&] {
      std::uint32_t id;
      if (!free_term_ids.empty()) {
        id = free_term_ids.back();
        free_term_ids.pop_back();
      } else {
        id = static_cast<std::uint32_t>(terms.size());
        terms.emplace_back();
      }
      term_bytes += text.size() + 8;
      return id;
    });
  }

  void delete_term(std::uint32_t id) {
    term_bytes -= dictionary.text(id).size() + 8;
    dictionary.erase(id);
    terms[id] = TermData{};
    free_term_ids.push_back(id);
  }

  void reserve_slots(std::size_t n) {
    slot_chunk_id.reserve(n);
    slot_length.reserve(n);
    slot_active.reserve(n);
    slot_fingerprint.reserve(n);
  }

  // Tokenizes `text` into the scratch: its distinct tokens, each with its frequency and its term
  // id (kNone for a token that is no term yet), in order of first appearance. Returns the token
  // count. One hash of each token, one term lookup per distinct token with that hash.
  std::size_t tokenize_distinct(std::string_view text) {
    token_bytes.clear();
    token_ends.clear();
    const std::set<std::string>& stop_words = configuration.stop_words;
    for_each_token(text, [&](std::string_view token) {
      if (!stop_words.empty() && stop_words.contains(std::string(token))) return;
      token_bytes.append(token);
      token_ends.push_back(token_bytes.size());
    });
    distinct_tokens.clear();
    distinct_of_text.clear();
    std::size_t begin = 0;
    for (const std::size_t end : token_ends) {
      const std::string_view token(token_bytes.data() + begin, end - begin);
      begin = end;
      const absl::string_view key(token.data(), token.size());
      const std::size_t hash = TermDictionary::hash(token);
      auto it = distinct_of_text.find(key, hash);
      if (it != distinct_of_text.end()) {
        ++distinct_tokens[it->second].frequency;
        continue;
      }
      distinct_of_text.emplace(key, static_cast<std::uint32_t>(distinct_tokens.size()));
      distinct_tokens.push_back(DistinctToken{token, hash, 1, kNone});
    }
    for (DistinctToken& token : distinct_tokens) {
      token.term_id = dictionary.find(token.text, token.hash);
    }
    return token_ends.size();
  }

  // Calls f(term id) for every term holding a posting of `slot`. From `indexed_text` when its
  // tokens are the slot's postings (token count, every term and the fingerprint agree), else
  // (no text, or postings that differ from it) by a sweep of every posting list. `f` may
  // delete the term it is given.
  template <typename F>
  void for_each_term_of(std::uint32_t slot, std::optional<std::string_view> indexed_text, F&& f) {
    if (indexed_text.has_value() && tokens_are_postings_of(slot, *indexed_text)) {
      for (const DistinctToken& token : distinct_tokens) f(token.term_id);
      return;
    }
    for (std::uint32_t id = 0; id < terms.size(); ++id) {
      if (dictionary.contains(id) && terms[id].postings.find(slot) != 0) f(id);
    }
  }

  // Whether the tokens of `text` (left in the scratch) are exactly the slot's postings.
  bool tokens_are_postings_of(std::uint32_t slot, std::string_view text) {
    if (tokenize_distinct(text) != slot_length[slot]) return false;
    std::uint64_t fingerprint = 0;
    for (const DistinctToken& token : distinct_tokens) {
      if (token.term_id == kNone) return false;
      fingerprint += posting_mark(key, token.term_id, token.frequency);
    }
    return fingerprint == slot_fingerprint[slot];
  }

  // Takes an active slot out of the active count and length; its terms' frequencies are the caller's.
  void leave_active_set(std::uint32_t slot) {
    slot_active[slot] = 0;
    --active_count;
    total_active_length = saturating_sub(total_active_length, slot_length[slot]);
  }

  void drop_document_frequency(std::uint32_t term_id) {
    std::size_t& df = terms[term_id].active_document_frequency;
    df = saturating_sub(df, 1);
  }

  void deactivate_slot(std::uint32_t slot, std::optional<std::string_view> indexed_text) {
    leave_active_set(slot);
    for_each_term_of(slot, indexed_text, [&](std::uint32_t term_id) { drop_document_frequency(term_id); });
  }

  // Removes everything indexed under `slot`, leaving it inactive, empty and with length 0.
  void clear_slot(std::uint32_t slot, std::optional<std::string_view> indexed_text) {
    const bool was_active = slot_active[slot] != 0;
    if (was_active) leave_active_set(slot);
    for_each_term_of(slot, indexed_text, [&](std::uint32_t term_id) {
      if (was_active) drop_document_frequency(term_id);
      erase_posting(term_id, slot);
    });
    slot_length[slot] = 0;
    slot_fingerprint[slot] = 0;
  }

  void erase_posting(std::uint32_t term_id, std::uint32_t slot) {
    PostingList& postings = terms[term_id].postings;
    if (postings.erase(slot, slot_length.data(), posting_scratch)) --total_postings;
    if (postings.empty()) delete_term(term_id);
  }

  // Indexes `text` under `slot`, which holds no postings.
  void index_text(std::uint32_t slot, std::string_view text, bool active) {
    const std::size_t token_count = tokenize_distinct(text);
    // Terms new to the index take ids in ascending text order.
    new_distinct.clear();
    for (std::uint32_t i = 0; i < distinct_tokens.size(); ++i) {
      if (distinct_tokens[i].term_id == kNone) new_distinct.push_back(i);
    }
    std::sort(new_distinct.begin(), new_distinct.end(),
              [&](std::uint32_t a, std::uint32_t b) { return distinct_tokens[a].text < distinct_tokens[b].text; });
    for (std::uint32_t i : new_distinct) distinct_tokens[i].term_id = term_id_for(distinct_tokens[i].text);

    // The length first: a posting list reads the lengths of the chunks in a block it seals.
    slot_length[slot] = token_count;
    std::uint64_t fingerprint = 0;
    for (const DistinctToken& token : distinct_tokens) {
      TermData& term = terms[token.term_id];
      // A new chunk's slot is above every slot in the lists; a chunk indexed again may not be.
      term.postings.insert(Posting{slot, token.frequency}, slot_length.data(), posting_scratch);
      ++total_postings;
      if (active) ++term.active_document_frequency;
      fingerprint += posting_mark(key, token.term_id, token.frequency);
    }
    slot_fingerprint[slot] = fingerprint;
    if (active) {
      slot_active[slot] = 1;
      ++active_count;
      total_active_length += token_count;
    }
    release_large_add_scratch();
  }

  // Loading: the slots of the chunks with a length, in the given order, then the active set.
  // Fails as FlatBm25State::validate does for an active chunk without a length.
  template <typename Lengths, typename Active>
  Status load_chunks(std::size_t length_count, const Lengths& length_at, std::size_t active_count_read,
                     const Active& active_at) {
    reserve_slots(length_count);
    for (std::size_t i = 0; i < length_count; ++i) {
      const auto [chunk_id, length] = length_at(i);
      const std::uint32_t slot = create_slot(chunk_id);
      slot_length[slot] = length;
    }
    for (std::size_t i = 0; i < active_count_read; ++i) {
      const std::uint64_t chunk_id = active_at(i);
      const std::uint32_t slot = find_slot(chunk_id);
      if (slot == kNone) return fail_format(cat("bm25 active chunk ", chunk_id, " has no stored chunk length"));
      if (slot_active[slot]) continue;
      slot_active[slot] = 1;
      ++active_count;
      total_active_length += slot_length[slot];
    }
    return {};
  }

  // Loading: one term and its `count` postings (chunk id, frequency) given by `posting_at(i)`,
  // ascending by chunk id, checked as FlatBm25State::validate checks them (in its order, with
  // its messages). The slots follow the chunk ids, so the resolved list arrives ascending.
  template <typename PostingAt>
  Status load_term(std::string_view text, std::size_t count, const PostingAt& posting_at) {
    if (text.empty()) return fail_format("bm25 term cannot be empty");
    std::vector<Posting>& resolved = posting_scratch;
    resolved.clear();
    bool ascending = true;
    for (std::size_t i = 0; i < count; ++i) {
      const auto [chunk_id, frequency] = posting_at(i);
      if (frequency == 0) return fail_format(cat("bm25 term '", text, "' has zero frequency for chunk ", chunk_id));
      const std::uint32_t slot = find_slot(chunk_id);
      if (slot == kNone) return fail_format(cat("bm25 term '", text, "' references missing chunk ", chunk_id));
      ascending = ascending && (resolved.empty() || resolved.back().slot < slot);
      resolved.push_back(Posting{slot, frequency});
    }
    const std::uint32_t id = term_id_for(text);
    TermData& term = terms[id];
    if (ascending && term.postings.empty()) {
      term.postings.assign(resolved, slot_length.data());
    } else {
      std::vector<Posting> rewrite;
      for (const Posting& p : resolved) term.postings.insert(p, slot_length.data(), rewrite);
      term.postings.shrink_to_fit();
    }
    total_postings += resolved.size();
    for (const Posting& p : resolved) {
      term.active_document_frequency += slot_active[p.slot];
      slot_fingerprint[p.slot] += posting_mark(key, id, p.term_frequency);
    }
    return {};
  }

  void finish_load() {
    if (posting_scratch.capacity() > kBlockScratch) posting_scratch = std::vector<Posting>();
    dictionary.shrink_to_fit();
  }

  Status load(const FlatBm25State& flat) {
    LF_TRY(load_chunks(
        flat.chunk_lengths.size(),
        [&](std::size_t i) { return std::pair{flat.chunk_lengths[i].chunk_id, flat.chunk_lengths[i].length}; },
        flat.active_chunks.size(), [&](std::size_t i) { return flat.active_chunks[i]; }));
    terms.reserve(flat.terms.size());
    std::size_t text_bytes = 0;
    for (const FlatBm25State::Term& entry : flat.terms) text_bytes += entry.text.size();
    dictionary.reserve(flat.terms.size(), text_bytes);
    for (const FlatBm25State::Term& entry : flat.terms) {
      const std::span<const FlatBm25State::Posting> postings = flat.postings_of(entry);
      LF_TRY(load_term(entry.text, postings.size(), [&](std::size_t i) {
        return std::pair{postings[i].chunk_id, postings[i].term_frequency};
      }));
    }
    finish_load();
    return {};
  }

  // Loads a canonical payload (Bm25PayloadLayout::canonical). Returns false, having loaded
  // part of it, when a term's postings turn out not to be strictly ascending: the caller then
  // decodes the payload flat instead.
  Result<bool> load(const Bm25PayloadLayout& layout) {
    LF_TRY(load_chunks(
        layout.length_count(), [&](std::size_t i) { return std::pair{layout.length_chunk_id(i), layout.length(i)}; },
        layout.active_count(), [&](std::size_t i) { return layout.active_chunk_id(i); }));
    terms.reserve(layout.term_count);
    dictionary.reserve(layout.term_count, layout.term_bytes);
    Bm25TermRecordReader reader(layout);
    for (std::uint32_t t = 0; t < layout.term_count; ++t) {
      const Bm25TermRecord record = reader.next();
      const std::size_t count = record.posting_count();
      // Checked before the postings are: the flat form sorts an unordered list first, which
      // may change which of its postings a failure names.
      for (std::size_t i = 1; i < count; ++i) {
        if (!(record.chunk_id(i - 1) < record.chunk_id(i))) return false;
      }
      LF_TRY(load_term(record.text, count, [&](std::size_t i) {
        return std::pair{record.chunk_id(i), record.term_frequency(i)};
      }));
    }
    finish_load();
    return true;
  }
};

Bm25Index::Bm25Index(HybridConfiguration configuration) : state_(std::make_unique<State>()) {
  state_->configuration = std::move(configuration);
}
Bm25Index::Bm25Index(std::unique_ptr<State> state) : state_(std::move(state)) {}
Bm25Index::~Bm25Index() = default;
Bm25Index::Bm25Index(Bm25Index&&) noexcept = default;
Bm25Index& Bm25Index::operator=(Bm25Index&&) noexcept = default;

void Bm25Index::add_chunk(std::uint64_t chunk_id, std::string_view text, bool active) {
  State& s = *state_;
  std::uint32_t slot = s.find_slot(chunk_id);
  if (slot == kNone) {
    slot = s.create_slot(chunk_id);
  } else {
    s.clear_slot(slot, std::nullopt);
  }
  s.index_text(slot, text, active);
}

void Bm25Index::replace_chunk(std::uint64_t chunk_id, std::string_view indexed_text, std::string_view text,
                              bool active) {
  State& s = *state_;
  std::uint32_t slot = s.find_slot(chunk_id);
  if (slot == kNone) {
    slot = s.create_slot(chunk_id);
  } else {
    s.clear_slot(slot, indexed_text);
  }
  s.index_text(slot, text, active);
}

void Bm25Index::deactivate_chunk(std::uint64_t chunk_id, std::string_view indexed_text) {
  State& s = *state_;
  const std::uint32_t slot = s.find_slot(chunk_id);
  if (slot == kNone || !s.slot_active[slot]) return;
  s.deactivate_slot(slot, indexed_text);
  s.release_large_add_scratch();
}

// A search runs in five steps: plan the query terms, accumulate their contributions (rare
// terms first, pruning as the bounds allow), re-sum each chunk's contributions in term order,
// select the top k, build the hits.
namespace {

// What the search steps read of the index besides the collection statistics.
struct IndexView {
  const TermDictionary& dictionary;
  const std::vector<TermData>& terms;
  const ChunkSlots& slot_chunk_id;
  const std::vector<std::size_t>& slot_length;
  const std::vector<std::uint8_t>& slot_active;
  const HybridConfiguration& configuration;
};

// The statistics a search scores with: the number of active chunks N, their total length and
// each term's document frequency; the index's own, or the caller's (`supplied`) for a
// collection split over several indexes. Only plan_terms reads them.
struct CollectionStatistics {
  std::size_t active_count = 0;
  std::size_t total_active_length = 0;
  const Bm25CollectionStatistics* supplied = nullptr;

  static CollectionStatistics of(std::size_t own_active_count, std::size_t own_total_length,
                                 const Bm25CollectionStatistics* supplied) {
    if (supplied == nullptr) return {own_active_count, own_total_length, nullptr};
    return {supplied->active_count, supplied->total_active_length, supplied};
  }
  std::size_t document_frequency(std::string_view text, const TermData& term) const {
    return supplied != nullptr ? supplied->document_frequency(text) : term.active_document_frequency;
  }
};

// Accumulators: one per scored chunk, found through a dense slot table. Each chunk's
// contributions are kept as a linked list in an arena, so its score can be summed in
// ascending query-term order whatever order the terms were scanned in.
struct Accumulator {
  float score;  // partial sum while scanning; the exact score after the final pass
  std::uint32_t slot;
  std::uint32_t first_match;
  std::uint32_t last_match;
};
struct Match {
  std::uint32_t query_term;
  float contribution;
  std::uint32_t next;
};

struct QueryTerm {
  std::uint32_t index;  // position in the ascending query terms
  const TermData* data;
  float idf;
  double bound;  // bm25_contribution_bound: no contribution of this term can exceed it
};

// A planned query: the distinct query terms ascending, the ones to scan with their idf and
// bound (highest bound first when the search prunes), and the constants of the formula.
struct TermPlan {
  std::vector<std::string> query_terms;
  std::vector<QueryTerm> scan;
  float average_length = 0.0f;
  float k1 = 0.0f;
  float b = 0.0f;
  bool prunable = false;
  std::size_t posting_total = 0;
};

// `accumulator_of_slot` of a chunk a search has refused (pruned or not allowed).
constexpr std::uint32_t kRefused = kNone - 1;

// Search scratch reused by the searches of one thread. Between searches every entry of
// `accumulator_of_slot` is kNone; the table grows to the largest index searched on the thread
// and a search resets only the slots it touched, so its cost follows the postings it walks,
// not the corpus size.
struct SearchScratch {
  std::vector<std::uint32_t> accumulator_of_slot;
  std::vector<Accumulator> accumulators;
  std::vector<Match> matches;
  std::vector<std::uint32_t> refused_slots;   // slots marked kRefused
  std::vector<float> partial_scores;          // the k-th best partial score's workspace
  std::vector<float> floor_heap;              // ScoreFloor's heap
  std::vector<std::uint32_t> sorted_matches;  // one chunk's matches while re-summing
  std::vector<std::uint32_t> out_of_order;    // accumulators given a contribution out of term order
  // Bit g (of word g / 64) set when an admitted chunk's slot is in [g, g + 1) * kSlotGroup.
  std::vector<std::uint64_t> admitted_groups;
  bool in_use = false;
};

// The slots per bit of SearchScratch::admitted_groups.
constexpr std::size_t kSlotGroup = 64;

// Arenas larger than this many entries are released after the search that needed them.
constexpr std::size_t kKeptArenaEntries = std::size_t{1} << 20;

// Hands a search this thread's scratch (or a private one if the thread's is in use) and
// restores the scratch invariant when the search ends, however it ends.
class ScratchLease {
 public:
  explicit ScratchLease(std::size_t slot_count) {
    thread_local SearchScratch shared;
    scratch_ = shared.in_use ? &own_ : &shared;
    scratch_->in_use = true;
    if (scratch_->accumulator_of_slot.size() < slot_count) scratch_->accumulator_of_slot.resize(slot_count, kNone);
    const std::size_t group_words = (slot_count + kSlotGroup * 64 - 1) / (kSlotGroup * 64);
    if (scratch_->admitted_groups.size() < group_words) scratch_->admitted_groups.resize(group_words, 0);
  }
  ~ScratchLease() {
    for (const Accumulator& acc : scratch_->accumulators) {
      scratch_->accumulator_of_slot[acc.slot] = kNone;
      scratch_->admitted_groups[acc.slot / kSlotGroup / 64] = 0;
    }
    for (std::uint32_t slot : scratch_->refused_slots) scratch_->accumulator_of_slot[slot] = kNone;
    scratch_->refused_slots.clear();
    scratch_->out_of_order.clear();
    if (scratch_->out_of_order.capacity() > kKeptArenaEntries) scratch_->out_of_order.shrink_to_fit();
    if (scratch_->refused_slots.capacity() > kKeptArenaEntries) scratch_->refused_slots.shrink_to_fit();
    scratch_->accumulators.clear();
    scratch_->matches.clear();
    if (scratch_->accumulators.capacity() > kKeptArenaEntries) scratch_->accumulators.shrink_to_fit();
    if (scratch_->matches.capacity() > kKeptArenaEntries) scratch_->matches.shrink_to_fit();
    if (scratch_->partial_scores.capacity() > kKeptArenaEntries) scratch_->partial_scores = {};
    scratch_->in_use = false;
  }
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;
  SearchScratch& operator*() const { return *scratch_; }

 private:
  SearchScratch own_;
  SearchScratch* scratch_;
};

// 1. Plan the terms. nullopt when the search has no hits: no query terms, no active chunks, a
// zero average length, or no query term with an active posting. With a limit (and parameters
// for which the bound holds), rare terms (high bounds) are scanned first.
std::optional<TermPlan> plan_terms(const IndexView& index, const CollectionStatistics& statistics,
                                   std::string_view query, bool limited) {
  TermPlan plan;
  plan.query_terms = tokenize(query, index.configuration);
  std::vector<std::string>& query_terms = plan.query_terms;
  std::sort(query_terms.begin(), query_terms.end());
  query_terms.erase(std::unique(query_terms.begin(), query_terms.end()), query_terms.end());
  if (query_terms.empty()) return std::nullopt;
  const std::size_t n = statistics.active_count;
  if (n == 0) return std::nullopt;
  plan.average_length = bm25_average_length(statistics.total_active_length, n);
  if (plan.average_length == 0.0f) return std::nullopt;
  plan.k1 = index.configuration.k1;
  plan.b = index.configuration.b;
  for (std::uint32_t q = 0; q < query_terms.size(); ++q) {
    const std::uint32_t term_id = index.dictionary.find(query_terms[q]);
    if (term_id == TermDictionary::kNoTerm) continue;
    const TermData& term = index.terms[term_id];
    // A term without an active posting here scores nothing, whatever its df elsewhere.
    if (term.active_document_frequency == 0) continue;
    const std::size_t df = statistics.document_frequency(query_terms[q], term);
    if (df == 0) continue;
    const float idf = bm25_idf(n, df);
    plan.scan.push_back(QueryTerm{q, &term, idf, bm25_contribution_bound(idf, plan.k1)});
    plan.posting_total += term.postings.size();
  }
  if (plan.scan.empty()) return std::nullopt;
  plan.prunable = limited && plan.k1 >= 0.0f && plan.b >= 0.0f && plan.b <= 1.0f;
  if (plan.prunable) {
    std::stable_sort(plan.scan.begin(), plan.scan.end(),
                     [](const QueryTerm& x, const QueryTerm& y) { return x.bound > y.bound; });
  }
  return plan;
}

// A lower bound of the k-th best final score, for pruning: the k largest of the partial
// scores that admitted chunks had when admitted (each a lower bound of a distinct chunk's
// final score, since contributions are not negative), or the k-th best partial score at the
// end of a term when that is higher. threshold() has a margin for the rounding by which a
// partial sum may differ from the final one; it is -infinity until k chunks were admitted, and
// always without pruning (k = 0).
class ScoreFloor {
 public:
  ScoreFloor(std::size_t k, std::vector<float>& heap) : k_(k), heap_(heap) { heap_.clear(); }

  double threshold() const { return threshold_; }

  void admit(float partial) {
    if (k_ == 0) return;
    if (heap_.size() < k_) {
      heap_.push_back(partial);
      std::push_heap(heap_.begin(), heap_.end(), std::greater<float>());
      if (heap_.size() == k_) raise_to(heap_.front());
    } else if (partial > heap_.front()) {
      std::pop_heap(heap_.begin(), heap_.end(), std::greater<float>());
      heap_.back() = partial;
      std::push_heap(heap_.begin(), heap_.end(), std::greater<float>());
      raise_to(heap_.front());
    }
  }
  // `kth` is the k-th best of the current partial scores.
  void raise_to(float kth) {
    const double candidate = static_cast<double>(kth) * (1.0 - 1e-4);
    if (candidate > threshold_) threshold_ = candidate;
  }

 private:
  std::size_t k_;
  std::vector<float>& heap_;  // min-heap of the admitted chunks' partial scores
  double threshold_ = -std::numeric_limits<double>::infinity();
};

// The k-th best of the accumulators' scores (k <= their count). A k-entry min-heap when k is
// small beside the count (one comparison per score), otherwise a selection in `workspace`.
float kth_best_score(const std::vector<Accumulator>& accumulators, std::size_t k, std::vector<float>& workspace) {
  workspace.clear();
  if (k <= accumulators.size() / 16) {
    for (std::size_t i = 0; i < k; ++i) workspace.push_back(accumulators[i].score);
    std::make_heap(workspace.begin(), workspace.end(), std::greater<float>());
    for (std::size_t i = k; i < accumulators.size(); ++i) {
      const float score = accumulators[i].score;
      if (!(score > workspace.front())) continue;
      std::pop_heap(workspace.begin(), workspace.end(), std::greater<float>());
      workspace.back() = score;
      std::push_heap(workspace.begin(), workspace.end(), std::greater<float>());
    }
    return workspace.front();
  }
  workspace.resize(accumulators.size());
  for (std::size_t i = 0; i < accumulators.size(); ++i) workspace[i] = accumulators[i].score;
  auto kth = workspace.begin() + static_cast<std::ptrdiff_t>(k - 1);
  std::nth_element(workspace.begin(), kth, workspace.end(), std::greater<float>());
  return *kth;
}

// 2. Accumulate every scanned term's contributions into per-chunk accumulators. `admits(slot)`
// decides whether an active chunk not yet seen may be scored; unless it is pure (then it may
// be asked again), it is asked at most once per chunk. When the search prunes, a chunk met for the first time is refused (for the rest of the
// search) when this term's contribution plus the bounds of the terms still to scan is below
// the floor of the k-th best final score; and once those bounds alone are below it, chunks not
// seen yet are no longer looked at. Every admitted chunk still receives all its
// contributions, so the final scores and matched terms are those of a full scan, and every
// refused chunk scores below k admitted ones.
template <typename Admits>
void accumulate(const IndexView& index, const TermPlan& plan, std::size_t limit, const Admits& admits,
                SearchScratch& scratch) {
  std::vector<std::uint32_t>& accumulator_of_slot = scratch.accumulator_of_slot;
  std::vector<Accumulator>& accumulators = scratch.accumulators;
  std::vector<Match>& matches = scratch.matches;
  matches.reserve(plan.posting_total);
  accumulators.reserve(std::min(plan.posting_total, index.slot_chunk_id.size()));
  const std::uint8_t* const active = index.slot_active.data();
  const std::size_t* const length = index.slot_length.data();

  double remaining_bound = 0.0;
  for (const QueryTerm& term : plan.scan) remaining_bound += term.bound;
  bool admit_new = true;
  ScoreFloor floor(plan.prunable ? limit : 0, scratch.floor_heap);
  auto refuse = [&](std::uint32_t& acc_index, std::uint32_t slot) {
    acc_index = kRefused;
    scratch.refused_slots.push_back(slot);
  };
  std::uint32_t block[PostingList::kBlockSize];  // the slots of one block of postings
  // Block-max pruning: a sealed block's header bounds every contribution in it (largest
  // frequency, shortest chunk). A block whose bound plus the bounds of the terms still to scan
  // is below the floor admits no chunk not seen yet; it is skipped whole when no admitted chunk
  // can fall in its slot range (`admitted_groups` has a bit per kSlotGroup slots holding an
  // admitted chunk). A chunk passed over that way stays unseen and may be admitted by a later
  // term without this one's contribution: its true score is below the floor, so its lower
  // computed score is too, and it is never selected.
  std::vector<std::uint64_t>& admitted_groups = scratch.admitted_groups;
  // Whether admitted_groups has a bit set for a slot in [first, last].
  auto admitted_within = [&](std::uint32_t first, std::uint32_t last) {
    const std::size_t begin = first / kSlotGroup;
    const std::size_t end = last / kSlotGroup;  // inclusive
    std::size_t word = begin / 64;
    const std::size_t last_word = end / 64;
    std::uint64_t bits = admitted_groups[word] & (~std::uint64_t{0} << (begin % 64));
    for (;;) {
      if (word == last_word) return (bits & (~std::uint64_t{0} >> (63 - end % 64))) != 0;
      if (bits != 0) return true;
      bits = admitted_groups[++word];
    }
  };
  for (const QueryTerm& term : plan.scan) {
    remaining_bound -= term.bound;
    PostingList::Cursor cursor(term.data->postings);
    std::size_t next_allowed = 0;  // into admits.slots, when the allowed chunks are listed
    for (;;) {
      if constexpr (Admits::kListed) {
        // Driven by the allowed chunks: a sealed block holding none of them is passed over
        // (nothing in it could be scored), so a small allowed set costs a block header per
        // block, not a decoded posting per posting.
        if (cursor.sealed()) {
          const std::span<const std::uint32_t> allowed = admits.slots;
          const PostingList::BlockSummary summary = cursor.summary();
          while (next_allowed < allowed.size() && allowed[next_allowed] < summary.first_slot) ++next_allowed;
          if (next_allowed == allowed.size() || allowed[next_allowed] > summary.last_slot) {
            cursor.skip();
            continue;
          }
        }
      }
      bool admit_here = admit_new;
      if (plan.prunable && cursor.sealed() && floor.threshold() > remaining_bound) {
        const PostingList::BlockSummary summary = cursor.summary();
        const double block_bound = static_cast<double>(bm25_contribution(
            term.idf, summary.max_term_frequency, summary.min_length, plan.average_length, plan.k1, plan.b)) * 1.0001;
        if (block_bound + remaining_bound < floor.threshold()) {
          admit_here = false;
          if (!admitted_within(summary.first_slot, summary.last_slot)) {
            cursor.skip();
            continue;
          }
        }
      }
      const std::size_t block_size = cursor.next(block);
      if (block_size == 0) break;
      for (std::size_t i = 0; i < block_size; ++i) {
        const std::uint32_t slot = block[i];
        // A listed set is a small table; a chunk outside it has no accumulator either.
        if constexpr (Admits::kListed) {
          if (!admits(slot)) continue;
        }
        std::uint32_t& acc_index = accumulator_of_slot[slot];
        if (acc_index >= kRefused) {
          if (acc_index == kRefused || !admit_here || !active[slot]) continue;
          if (!Admits::kListed && !admits(slot)) {
            if constexpr (!Admits::kPure) refuse(acc_index, slot);
            continue;
          }
        }
        const float contribution =
            bm25_contribution(term.idf, cursor.term_frequency(i), length[slot], plan.average_length, plan.k1, plan.b);
        if (acc_index == kNone) {
          // A chunk first met here has no contribution from the terms already scanned, so it can
          // reach at most this contribution plus the bounds of the terms still to scan.
          if (static_cast<double>(contribution) + remaining_bound < floor.threshold()) {
            refuse(acc_index, slot);
            continue;
          }
          floor.admit(contribution);
        }
        auto match_index = static_cast<std::uint32_t>(matches.size());
        matches.push_back(Match{term.index, contribution, kNone});
        if (acc_index == kNone) {
          acc_index = static_cast<std::uint32_t>(accumulators.size());
          accumulators.push_back(Accumulator{0.0f + contribution, slot, match_index, match_index});
          admitted_groups[slot / kSlotGroup / 64] |= std::uint64_t{1} << (slot / kSlotGroup % 64);
        } else {
          Accumulator& acc = accumulators[acc_index];
          acc.score += contribution;
          if (term.index < matches[acc.last_match].query_term) scratch.out_of_order.push_back(acc_index);
          matches[acc.last_match].next = match_index;
          acc.last_match = match_index;
        }
      }
    }
    // The floor is raised for the terms still to scan (none after the last).
    if (plan.prunable && admit_new && accumulators.size() >= limit && &term != &plan.scan.back()) {
      floor.raise_to(kth_best_score(accumulators, limit, scratch.partial_scores));
      if (remaining_bound < floor.threshold()) admit_new = false;
    }
  }
}

// 3. Adds every chunk's contributions in ascending query-term order from +0.0. Chunks whose
// contributions arrived in that order already hold the exact running sum; the others were
// listed in `out_of_order` (possibly more than once: a second visit finds them in order).
void resum_in_term_order(SearchScratch& scratch) {
  std::vector<Match>& matches = scratch.matches;
  std::vector<std::uint32_t>& sorted = scratch.sorted_matches;
  for (const std::uint32_t acc_index : scratch.out_of_order) {
    Accumulator& acc = scratch.accumulators[acc_index];
    bool ascending = true;
    for (std::uint32_t m = acc.first_match; matches[m].next != kNone; m = matches[m].next) {
      if (matches[matches[m].next].query_term < matches[m].query_term) ascending = false;
    }
    if (ascending) continue;
    sorted.clear();
    for (std::uint32_t m = acc.first_match; m != kNone; m = matches[m].next) sorted.push_back(m);
    std::sort(sorted.begin(), sorted.end(),
              [&](std::uint32_t x, std::uint32_t y) { return matches[x].query_term < matches[y].query_term; });
    float score = 0.0f;
    for (std::uint32_t m : sorted) score += matches[m].contribution;
    acc.score = score;
    for (std::size_t i = 0; i + 1 < sorted.size(); ++i) matches[sorted[i]].next = sorted[i + 1];
    matches[sorted.back()].next = kNone;
    acc.first_match = sorted.front();
    acc.last_match = sorted.back();
  }
}

// 4. The best `limit` accumulated chunks (all of them without a limit), best first under the
// shared tie rule; each candidate's `offset` is its accumulator.
std::vector<ScoredCandidate> select_top_k(const IndexView& index, const SearchScratch& scratch,
                                          std::optional<std::size_t> limit) {
  const std::vector<Accumulator>& accumulators = scratch.accumulators;
  auto candidate = [&](std::uint32_t i) {
    return ScoredCandidate{index.slot_chunk_id[accumulators[i].slot], i, accumulators[i].score};
  };
  if (!limit.has_value()) {
    std::vector<ScoredCandidate> all;
    all.reserve(accumulators.size());
    for (std::uint32_t i = 0; i < accumulators.size(); ++i) all.push_back(candidate(i));
    std::sort(all.begin(), all.end(), compare_hits);
    return all;
  }
  ScoredCandidateTopK top_k(*limit);
  top_k.reserve_for(accumulators.size());
  for (std::uint32_t i = 0; i < accumulators.size(); ++i) {
    if (!top_k.rejects(accumulators[i].score)) top_k.offer(candidate(i));
  }
  return std::move(top_k).into_sorted_vec();
}

// 5. One hit per selected chunk, its matched terms in ascending order.
std::vector<Bm25Hit> build_hits(const TermPlan& plan, const SearchScratch& scratch,
                                const std::vector<ScoredCandidate>& selected) {
  const std::vector<Match>& matches = scratch.matches;
  std::vector<Bm25Hit> hits;
  hits.reserve(selected.size());
  for (const ScoredCandidate& candidate : selected) {
    const Accumulator& acc = scratch.accumulators[candidate.offset];
    Bm25Hit hit;
    hit.chunk_id = candidate.chunk_id;
    hit.score = acc.score;
    for (std::uint32_t m = acc.first_match; m != kNone; m = matches[m].next) {
      hit.matched_terms.push_back(plan.query_terms[matches[m].query_term]);
    }
    hits.push_back(std::move(hit));
  }
  return hits;
}

}  // namespace

std::vector<Bm25Hit> Bm25Index::search_with_limit(std::string_view query, std::optional<std::size_t> limit,
                                                  const std::vector<std::uint64_t>* candidates) const {
  if (candidates == nullptr) return search_with_limit(query, limit, static_cast<const Bm25ChunkFilter*>(nullptr));
  if (candidates->empty()) return {};
  return search_allowed_ids(query, limit, *candidates);
}

template <typename Admits>
std::vector<Bm25Hit> Bm25Index::run_search(std::string_view query, std::optional<std::size_t> limit,
                                           const Admits& admits, const Bm25CollectionStatistics* supplied) const {
  const State& s = *state_;
  if (limit.has_value() && *limit == 0) return {};
  const IndexView index{s.dictionary, s.terms, s.slot_chunk_id, s.slot_length, s.slot_active, s.configuration};
  const CollectionStatistics statistics = CollectionStatistics::of(s.active_count, s.total_active_length, supplied);
  const std::optional<TermPlan> plan = plan_terms(index, statistics, query, limit.has_value());
  if (!plan) return {};
  ScratchLease lease(s.slot_chunk_id.size());
  SearchScratch& scratch = *lease;
  accumulate(index, *plan, limit.value_or(0), admits, scratch);
  resum_in_term_order(scratch);
  return build_hits(*plan, scratch, select_top_k(index, scratch, limit));
}

namespace {

// The admission tests of a search. A pure test answers from plain data and may be asked again;
// a caller's Bm25ChunkFilter is asked at most once per chunk.
// kListed: the allowed chunks are also given as ascending slots (`slots`), which the search may
// walk instead of the postings.
struct AdmitAll {
  static constexpr bool kPure = true;
  static constexpr bool kListed = false;
  bool operator()(std::uint32_t) const { return true; }
};
struct AdmitByFilter {
  static constexpr bool kPure = false;
  static constexpr bool kListed = false;
  const Bm25ChunkFilter& filter;
  const ChunkSlots& slot_chunk_id;
  bool operator()(std::uint32_t slot) const { return filter.allows(slot_chunk_id[slot]); }
};
struct AdmitByPositions {
  static constexpr bool kPure = true;
  static constexpr bool kListed = false;
  const Bm25AllowedPositions& allowed;
  const ChunkSlots& slot_chunk_id;
  bool operator()(std::uint32_t slot) const { return allowed.allows(slot_chunk_id[slot]); }
};

struct AdmitBySlots {
  static constexpr bool kPure = true;
  static constexpr bool kListed = true;
  const std::uint64_t* bits;
  std::span<const std::uint32_t> slots;  // the slots whose bits are set, ascending
  bool operator()(std::uint32_t slot) const { return ((bits[slot >> 6] >> (slot & 63)) & 1) != 0; }
};

}  // namespace

std::vector<Bm25Hit> Bm25Index::search_allowed_ids(std::string_view query, std::optional<std::size_t> limit,
                                                   std::span<const std::uint64_t> chunk_ids,
                                                   const Bm25CollectionStatistics* statistics) const {
  const State& s = *state_;
  // The allowed slots, ascending and unique: the search walks them beside the postings.
  std::vector<std::uint32_t> slots;
  slots.reserve(chunk_ids.size());
  for (std::uint64_t chunk_id : chunk_ids) {
    const std::uint32_t slot = s.find_slot(chunk_id);
    if (slot != kNone) slots.push_back(slot);
  }
  std::sort(slots.begin(), slots.end());
  slots.erase(std::unique(slots.begin(), slots.end()), slots.end());
  // Per-thread and all zero between searches (the guard clears the bits it set, however the
  // search ends), so the cost follows the ids, not the corpus.
  thread_local std::vector<std::uint64_t> shared_bits;
  const std::size_t words = (s.slot_chunk_id.size() + 63) / 64;
  if (shared_bits.size() < words) shared_bits.resize(words, 0);
  std::vector<std::uint64_t>& bits = shared_bits;
  struct Clear {
    const std::vector<std::uint32_t>& slots;
    std::vector<std::uint64_t>& bits;
    ~Clear() {
      for (std::uint32_t slot : slots) bits[slot >> 6] = 0;
    }
  } clear{slots, bits};
  for (std::uint32_t slot : slots) bits[slot >> 6] |= std::uint64_t{1} << (slot & 63);
  return run_search(query, limit, AdmitBySlots{bits.data(), slots}, statistics);
}

std::vector<Bm25Hit> Bm25Index::search_with_limit(std::string_view query, std::optional<std::size_t> limit,
                                                  const Bm25ChunkFilter* allowed,
                                                  const Bm25CollectionStatistics* statistics) const {
  if (allowed == nullptr) return run_search(query, limit, AdmitAll{}, statistics);
  return run_search(query, limit, AdmitByFilter{*allowed, state_->slot_chunk_id}, statistics);
}

std::vector<Bm25Hit> Bm25Index::search_with_limit(std::string_view query, std::optional<std::size_t> limit,
                                                  const Bm25AllowedPositions& allowed,
                                                  const Bm25CollectionStatistics* statistics) const {
  return run_search(query, limit, AdmitByPositions{allowed, state_->slot_chunk_id}, statistics);
}

std::size_t Bm25Index::estimated_bytes() const {
  const State& s = *state_;
  return s.term_bytes + 16 * s.total_postings + 16 * s.slot_chunk_id.size() + 8 * s.active_count;
}

namespace {
template <typename T>
std::size_t vector_heap(const std::vector<T>& v) {
  return heap_block(v.capacity() * sizeof(T));
}
}  // namespace

Bm25MemoryUsage Bm25Index::memory_usage() const {
  const State& s = *state_;
  Bm25MemoryUsage usage;
  usage.terms = vector_heap(s.terms) + vector_heap(s.free_term_ids) + s.dictionary.heap_bytes();
  for (const TermData& term : s.terms) usage.postings += heap_block(term.postings.capacity_bytes());
  usage.per_chunk = s.slot_chunk_id.heap_bytes() + vector_heap(s.slot_length) + vector_heap(s.slot_active) +
                    vector_heap(s.slot_fingerprint);
  return usage;
}

std::size_t Bm25Index::active_count() const { return state_->active_count; }

Bm25CollectionStatistics Bm25Index::collection_statistics(std::string_view query) const {
  const State& s = *state_;
  std::vector<std::string> query_terms = tokenize(query, s.configuration);
  std::sort(query_terms.begin(), query_terms.end());
  query_terms.erase(std::unique(query_terms.begin(), query_terms.end()), query_terms.end());
  Bm25CollectionStatistics statistics{s.active_count, s.total_active_length, {}};
  statistics.document_frequencies.reserve(query_terms.size());
  for (std::string& term : query_terms) {
    const std::uint32_t term_id = s.dictionary.find(term);
    const std::size_t df = term_id == TermDictionary::kNoTerm ? 0 : s.terms[term_id].active_document_frequency;
    statistics.document_frequencies.emplace_back(std::move(term), df);
  }
  return statistics;
}

std::size_t Bm25Index::term_count() const { return state_->dictionary.size(); }
const HybridConfiguration& Bm25Index::configuration() const { return state_->configuration; }

PersistedBm25Index Bm25Index::to_persisted() const {
  const State& s = *state_;
  PersistedBm25Index out;
  std::vector<Posting> decoded;
  s.dictionary.for_each_id([&](std::uint32_t term_id) {
    auto& postings = out.terms[std::string(s.dictionary.text(term_id))];
    decoded.clear();
    s.terms[term_id].postings.decode_all(decoded);
    for (const Posting& p : decoded) postings.emplace(s.slot_chunk_id[p.slot], p.term_frequency);
  });
  for (std::size_t slot = 0; slot < s.slot_chunk_id.size(); ++slot) {
    out.chunk_lengths.emplace(s.slot_chunk_id[slot], s.slot_length[slot]);
    if (s.slot_active[slot]) out.active_chunks.insert(s.slot_chunk_id[slot]);
  }
  return out;
}

Result<Bm25Index> Bm25Index::from_persisted(HybridConfiguration configuration, const PersistedBm25Index& persisted) {
  LF_TRY(persisted.validate());
  // The flat form of the same state; values the payload cannot hold fail as its encoding would.
  FlatBm25State flat;
  flat.terms.reserve(persisted.terms.size());
  for (const auto& [text, postings] : persisted.terms) {
    flat.terms.push_back(FlatBm25State::Term{text, flat.postings.size(), postings.size()});
    for (const auto& [chunk_id, frequency] : postings) {
      LF_ASSIGN_OR_RETURN(std::uint32_t narrowed, checked_usize_to_u32(frequency, "bm25 term frequency"));
      flat.postings.push_back(FlatBm25State::Posting{chunk_id, narrowed});
    }
  }
  flat.chunk_lengths.reserve(persisted.chunk_lengths.size());
  for (const auto& [chunk_id, length] : persisted.chunk_lengths) {
    LF_ASSIGN_OR_RETURN(std::uint32_t narrowed, checked_usize_to_u32(length, "bm25 chunk length"));
    flat.chunk_lengths.push_back(FlatBm25State::Length{chunk_id, narrowed});
  }
  flat.active_chunks.assign(persisted.active_chunks.begin(), persisted.active_chunks.end());
  return from_flat_state(std::move(configuration), flat);
}

Result<Bm25Index> Bm25Index::from_flat_state(HybridConfiguration configuration, const FlatBm25State& flat) {
  auto state = std::make_unique<State>();
  state->configuration = std::move(configuration);
  LF_TRY(state->load(flat));
  return Bm25Index(std::move(state));
}

Result<Bm25Index> Bm25Index::from_payload_bytes(HybridConfiguration configuration, std::span<const std::uint8_t> bytes) {
  LF_ASSIGN_OR_RETURN(const Bm25PayloadLayout layout, Bm25PayloadLayout::read(bytes));
  if (layout.canonical) {
    auto state = std::make_unique<State>();
    state->configuration = configuration;
    LF_ASSIGN_OR_RETURN(const bool loaded, state->load(layout));
    if (loaded) return Bm25Index(std::move(state));
  }
  // Repeated or unordered records follow the map rules of the flat form.
  LF_ASSIGN_OR_RETURN(const FlatBm25State flat, FlatBm25State::from_payload_bytes(bytes));
  return from_flat_state(std::move(configuration), flat);
}

Bm25ChunkIds Bm25Index::chunk_ids() const {
  const State& s = *state_;
  Bm25ChunkIds ids;
  ids.with_length.assign(s.slot_chunk_id.begin(), s.slot_chunk_id.end());
  ids.active.reserve(s.active_count);
  for (std::size_t slot = 0; slot < s.slot_chunk_id.size(); ++slot) {
    if (s.slot_active[slot]) ids.active.push_back(s.slot_chunk_id[slot]);
  }
  if (!std::is_sorted(ids.with_length.begin(), ids.with_length.end())) {
    std::sort(ids.with_length.begin(), ids.with_length.end());
    std::sort(ids.active.begin(), ids.active.end());
  }
  return ids;
}

std::size_t Bm25Index::payload_size() const {
  const State& s = *state_;
  std::size_t size = 4 + 4 + 4 + 4 + 12 * s.slot_chunk_id.size() + 4 + 8 * s.active_count;
  s.dictionary.for_each_id(
      [&](std::uint32_t id) { size += 8 + s.dictionary.text(id).size() + 12 * s.terms[id].postings.size(); });
  return size;
}

Result<std::vector<std::uint8_t>> Bm25Index::to_payload_bytes() const {
  ByteWriter out;
  out.reserve(payload_size());
  LF_TRY(write_payload_to(out));
  return out.take();
}

Status Bm25Index::write_payload(RegionWriter& out) const { return write_payload_to(out); }

template <typename Writer>
Status Bm25Index::write_payload_to(Writer& out) const {
  // The bytes of to_persisted().to_payload_bytes(), written straight from the live state. A live
  // index always passes PersistedBm25Index::validate (tokens are never empty, frequencies are at
  // least 1 and every posting's chunk has a length); the u32 checks come in the same order.
  const State& s = *state_;
  std::vector<std::uint32_t> term_order;
  term_order.reserve(s.dictionary.size());
  s.dictionary.for_each_id([&](std::uint32_t id) { term_order.push_back(id); });
  std::sort(term_order.begin(), term_order.end(),
            [&](std::uint32_t a, std::uint32_t b) { return s.dictionary.text(a) < s.dictionary.text(b); });
  std::vector<std::uint32_t> slot_order(s.slot_chunk_id.size());
  for (std::uint32_t i = 0; i < slot_order.size(); ++i) slot_order[i] = i;
  if (!std::is_sorted(s.slot_chunk_id.begin(), s.slot_chunk_id.end())) {
    std::sort(slot_order.begin(), slot_order.end(),
              [&](std::uint32_t a, std::uint32_t b) { return s.slot_chunk_id[a] < s.slot_chunk_id[b]; });
  }

  out.write_bytes(std::span<const std::uint8_t>(kBm25FileMagic));
  out.write_u32(1);
  LF_ASSIGN_OR_RETURN(std::uint32_t term_count, checked_usize_to_u32(term_order.size(), "bm25 term count"));
  out.write_u32(term_count);
  std::vector<Posting> decoded;
  for (std::uint32_t id : term_order) {
    const TermData& term = s.terms[id];
    const std::string_view text = s.dictionary.text(id);
    LF_ASSIGN_OR_RETURN(std::uint32_t length, checked_usize_to_u32(text.size(), "bm25 string length"));
    out.write_u32(length);
    out.write_bytes(text);
    LF_ASSIGN_OR_RETURN(std::uint32_t posting_count, checked_usize_to_u32(term.postings.size(), "bm25 posting count"));
    out.write_u32(posting_count);
    auto by_chunk_id = [&](const Posting& a, const Posting& b) { return s.slot_chunk_id[a.slot] < s.slot_chunk_id[b.slot]; };
    decoded.clear();
    term.postings.decode_all(decoded);
    if (!std::is_sorted(decoded.begin(), decoded.end(), by_chunk_id)) std::sort(decoded.begin(), decoded.end(), by_chunk_id);
    for (const Posting& p : decoded) {
      out.write_u64(s.slot_chunk_id[p.slot]);
      out.write_u32(p.term_frequency);
    }
  }
  LF_ASSIGN_OR_RETURN(std::uint32_t length_count, checked_usize_to_u32(slot_order.size(), "bm25 chunk length count"));
  out.write_u32(length_count);
  for (std::uint32_t slot : slot_order) {
    out.write_u64(s.slot_chunk_id[slot]);
    LF_ASSIGN_OR_RETURN(std::uint32_t narrowed, checked_usize_to_u32(s.slot_length[slot], "bm25 chunk length"));
    out.write_u32(narrowed);
  }
  LF_ASSIGN_OR_RETURN(std::uint32_t active_count, checked_usize_to_u32(s.active_count, "bm25 active chunk count"));
  out.write_u32(active_count);
  for (std::uint32_t slot : slot_order) {
    if (s.slot_active[slot]) out.write_u64(s.slot_chunk_id[slot]);
  }
  return {};
}

}  // namespace lanternfolio
