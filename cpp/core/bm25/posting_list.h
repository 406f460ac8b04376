// PostingList: the postings of one keyword-index term, (slot, term frequency) pairs strictly
// ascending by slot, held compressed in one byte array. Every 128 postings form a sealed block:
// a header (first and last slot, largest term frequency, smallest chunk length, two bit widths)
// and the slot gaps and frequencies bit-packed at those widths. The postings after the last
// full block form an append-only tail of varints (slot gap, frequency), sealed into a block when
// it reaches 128. Invariant: every sealed block holds exactly 128 postings, so the tail holds
// size() % 128. The bytes are built by this class only (never read from a file). Not
// synchronised: mutation needs exclusive access, cursors may run concurrently.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace lanternfolio {

struct Posting {
  std::uint32_t slot;  // the chunk's slot in the keyword index's per-chunk arrays
  std::uint32_t term_frequency;
};

class PostingList {
 public:
  static constexpr std::size_t kBlockSize = 128;

  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // The largest slot held; requires !empty().
  std::uint32_t last_slot() const { return last_slot_; }

  // Appends `posting`, whose slot must be above every slot held. `slot_length` is indexed by
  // slot (the chunks' token counts; the posting's own is read).
  void push_back(Posting posting, const std::size_t* slot_length) {
    if (bytes_.capacity() - bytes_.size() < 10) grow();
    append(posting, slot_length[posting.slot]);
  }
  // Replaces the list with `postings`, strictly ascending by slot with frequencies of at least
  // 1, in a buffer of exactly the size they take.
  void assign(std::span<const Posting> postings, const std::size_t* slot_length);
  // Adds `posting` (its slot not held yet) at its place in slot order; rewrites the list when it
  // does not belong at the end. `scratch` is working space.
  void insert(Posting posting, const std::size_t* slot_length, std::vector<Posting>& scratch) {
    if (count_ == 0 || posting.slot > last_slot_) {
      push_back(posting, slot_length);
    } else {
      insert_within(posting, slot_length, scratch);
    }
  }
  // Removes the posting of `slot` if there is one (rewriting the list); returns whether it was.
  bool erase(std::uint32_t slot, const std::size_t* slot_length, std::vector<Posting>& scratch);
  // Appends every posting, ascending by slot, to `out`.
  void decode_all(std::vector<Posting>& out) const;
  // The term frequency of `slot`'s posting, 0 when the list holds none. Sealed blocks that
  // cannot hold it are passed over by their headers; one block is decoded at most.
  std::uint32_t find(std::uint32_t slot) const;
  // Gives back unused capacity.
  void shrink_to_fit() { bytes_.shrink_to_fit(); }
  std::size_t capacity_bytes() const { return bytes_.capacity(); }

  // What a sealed block's header says of its postings, read without decoding them.
  struct BlockSummary {
    std::uint32_t first_slot;
    std::uint32_t last_slot;
    std::uint32_t max_term_frequency;
    std::uint32_t min_length;  // the smallest token count of its chunks (saturated to u32)
  };

  // Reads a list block by block: next() decodes the next block's slots into `slots` (room for
  // kBlockSize) and returns how many, 0 at the end; term_frequency(i) is the frequency of the
  // i-th of them, read from the packed block only when asked. Before decoding, sealed() says
  // whether the next block is a sealed one, summary() gives its header and skip() passes over
  // it. Holds a pointer into the list, which must not change while the cursor is used.
  class Cursor {
   public:
    explicit Cursor(const PostingList& list) : list_(&list) {}
    std::size_t next(std::uint32_t* slots);
    // Whether the next block is sealed (false at the tail and at the end).
    bool sealed() const { return position_ < list_->tail_begin_; }
    // Require sealed().
    BlockSummary summary() const;
    void skip();
    std::uint32_t term_frequency(std::size_t i) const {
      return frequency_data_ != nullptr ? packed_frequency(i) : tfs_[i];
    }

   private:
    std::size_t decode_block(const std::uint8_t* p, const std::uint8_t* end, std::uint32_t* slots);
    // The 8 bytes from the value's first byte are readable (decode_block made sure).
    std::uint32_t packed_frequency(std::size_t i) const {
      const std::size_t position = frequency_position_ + i * frequency_bits_;
      std::uint64_t word;
      std::memcpy(&word, frequency_data_ + position / 8, sizeof word);
      if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
      return static_cast<std::uint32_t>((word >> (position % 8)) & ((std::uint64_t{1} << frequency_bits_) - 1)) + 1;
    }

    const PostingList* list_;
    std::size_t position_ = 0;  // byte offset of the next block or of the tail
    std::size_t done_ = 0;      // postings returned so far
    // The current block's frequencies: packed at frequency_data_ from bit frequency_position_,
    // or (frequency_data_ null) decoded in tfs_.
    const std::uint8_t* frequency_data_ = nullptr;
    std::size_t frequency_position_ = 0;
    unsigned frequency_bits_ = 0;
    std::uint32_t tfs_[kBlockSize];
  };

 private:
  // Makes room for at least one more posting's varints.
  void grow();
  // push_back with room for 10 more bytes; `length` is the posting's chunk length.
  void append(Posting posting, std::size_t length) {
    const auto saturated = static_cast<std::uint32_t>(std::min<std::size_t>(length, 0xffffffffu));
    std::uint8_t* p = bytes_.end();
    if (count_ % kBlockSize == 0) {
      p = put_varint(p, posting.slot);
      tail_widest_gap_ = 0;
      tail_max_frequency_ = posting.term_frequency;
      tail_min_length_ = saturated;
    } else {
      const std::uint32_t gap = posting.slot - last_slot_ - 1;
      p = put_varint(p, gap);
      tail_widest_gap_ = std::max(tail_widest_gap_, gap);
      tail_max_frequency_ = std::max(tail_max_frequency_, posting.term_frequency);
      tail_min_length_ = std::min(tail_min_length_, saturated);
    }
    p = put_varint(p, posting.term_frequency);
    bytes_.resize(static_cast<std::size_t>(p - bytes_.data()));
    ++count_;
    last_slot_ = posting.slot;
    if (count_ % kBlockSize == 0) seal_tail();
  }
  // Writes `v` as a varint at `p` (room for 5 bytes); returns the end of what it wrote.
  static std::uint8_t* put_varint(std::uint8_t* p, std::uint32_t v) {
    while (v >= 0x80) {
      *p++ = static_cast<std::uint8_t>(v | 0x80);
      v >>= 7;
    }
    *p++ = static_cast<std::uint8_t>(v);
    return p;
  }

  // A byte array that appends without a call per byte: resize() within the capacity only moves
  // the end, and no byte is initialised before it is written.
  class Bytes {
   public:
    Bytes() = default;
    // A moved-from buffer is empty.
    Bytes(Bytes&& other) noexcept
        : data_(std::move(other.data_)), size_(std::exchange(other.size_, 0)),
          capacity_(std::exchange(other.capacity_, 0)) {}
    Bytes& operator=(Bytes&& other) noexcept {
      data_ = std::move(other.data_);
      size_ = std::exchange(other.size_, 0);
      capacity_ = std::exchange(other.capacity_, 0);
      return *this;
    }
    std::uint8_t* data() { return data_.get(); }
    const std::uint8_t* data() const { return data_.get(); }
    std::uint8_t* end() { return data_.get() + size_; }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }
    void resize(std::size_t n) {
      if (n > capacity_) reserve(n);
      size_ = n;
    }
    void clear() { size_ = 0; }
    void reserve(std::size_t n);
    void shrink_to_fit();
    void release() {
      data_.reset();
      size_ = 0;
      capacity_ = 0;
    }

   private:
    struct Free {
      void operator()(std::uint8_t* p) const { std::free(p); }
    };
    // malloc'd, so that growing can extend the block in place (or remap it) instead of copying.
    std::unique_ptr<std::uint8_t, Free> data_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
  };
  void insert_within(Posting posting, const std::size_t* slot_length, std::vector<Posting>& scratch);
  // Packs the full tail into a sealed block, its header taken from the tail's running summary.
  void seal_tail();

  Bytes bytes_;
  std::uint32_t count_ = 0;
  std::uint32_t last_slot_ = 0;
  std::size_t tail_begin_ = 0;  // byte offset of the tail (the end of the sealed blocks)
  // The tail's summary, kept as it fills so that sealing it needs no pass to measure it: the
  // widest slot gap after its first posting, the largest frequency and the smallest chunk length
  // (saturated to u32). Meaningless while the tail is empty.
  std::uint32_t tail_widest_gap_ = 0;
  std::uint32_t tail_max_frequency_ = 0;
  std::uint32_t tail_min_length_ = 0;
};

}  // namespace lanternfolio
