#include "core/bm25/posting_list.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

namespace lanternfolio {
namespace {

// Sealed block header: first slot, last slot, largest term frequency, smallest chunk length
// (u32 each, little-endian; the length saturates), then the bit widths of the slot gaps and of
// the frequencies less one.
constexpr std::size_t kHeaderBytes = 18;

void put_u32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}
std::uint32_t get_u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

unsigned bit_width(std::uint32_t v) { return static_cast<unsigned>(std::bit_width(v)); }

std::size_t packed_bytes(unsigned slot_bits, unsigned frequency_bits) {
  return ((PostingList::kBlockSize - 1) * slot_bits + PostingList::kBlockSize * frequency_bits + 7) / 8;
}

std::uint32_t get_varint(const std::uint8_t*& p) {
  std::uint32_t v = 0;
  for (unsigned shift = 0;; shift += 7) {
    const std::uint8_t byte = *p++;
    v |= static_cast<std::uint32_t>(byte & 0x7f) << shift;
    if (byte < 0x80) return v;
  }
}

// Writes values of at most 32 bits, low bits first, 32 bits at a time; writes only the bytes the
// values occupy.
class BitWriter {
 public:
  explicit BitWriter(std::uint8_t* out) : out_(out) {}
  void put(std::uint32_t v, unsigned bits) {
    buffer_ |= static_cast<std::uint64_t>(v) << used_;
    used_ += bits;
    if (used_ >= 32) {
      put_u32(out_, static_cast<std::uint32_t>(buffer_));
      out_ += 4;
      buffer_ >>= 32;
      used_ -= 32;
    }
  }
  void flush() {
    for (; used_ > 0; used_ = used_ > 8 ? used_ - 8 : 0) {
      *out_++ = static_cast<std::uint8_t>(buffer_);
      buffer_ >>= 8;
    }
  }

 private:
  std::uint8_t* out_;
  std::uint64_t buffer_ = 0;
  unsigned used_ = 0;  // below 32 between calls
};

// What a sealed block's header holds.
struct BlockShape {
  std::uint32_t first_slot;
  std::uint32_t last_slot;
  std::uint32_t max_frequency;
  std::uint32_t min_length;
  unsigned slot_bits;
  unsigned frequency_bits;
  std::size_t bytes() const { return kHeaderBytes + packed_bytes(slot_bits, frequency_bits); }
};

// Writes a sealed block at `out` (shape.bytes() of room): the header, then gaps[1..] and the
// frequencies less one, packed.
void write_block(std::uint8_t* out, const BlockShape& shape, const std::uint32_t* gaps, const std::uint32_t* frequencies) {
  put_u32(out, shape.first_slot);
  put_u32(out + 4, shape.last_slot);
  put_u32(out + 8, shape.max_frequency);
  put_u32(out + 12, shape.min_length);
  out[16] = static_cast<std::uint8_t>(shape.slot_bits);
  out[17] = static_cast<std::uint8_t>(shape.frequency_bits);
  BitWriter writer(out + kHeaderBytes);
  for (std::size_t i = 1; i < PostingList::kBlockSize; ++i) writer.put(gaps[i], shape.slot_bits);
  for (std::size_t i = 0; i < PostingList::kBlockSize; ++i) writer.put(frequencies[i] - 1, shape.frequency_bits);
  writer.flush();
}

std::size_t varint_bytes(std::uint32_t v) { return v < (1u << 7) ? 1 : v < (1u << 14) ? 2 : v < (1u << 21) ? 3 : v < (1u << 28) ? 4 : 5; }

// Reads only the bytes the values occupy (never past the block).
class BitReader {
 public:
  explicit BitReader(const std::uint8_t* in) : in_(in) {}
  std::uint32_t get(unsigned bits) {
    while (have_ < bits) {
      buffer_ |= static_cast<std::uint64_t>(*in_++) << have_;
      have_ += 8;
    }
    const auto v = static_cast<std::uint32_t>(buffer_ & ((std::uint64_t{1} << bits) - 1));
    buffer_ >>= bits;
    have_ -= bits;
    return v;
  }

 private:
  const std::uint8_t* in_;
  std::uint64_t buffer_ = 0;
  unsigned have_ = 0;
};

// Decodes the tail of `count` postings starting at `p`.
void decode_tail(const std::uint8_t* p, std::size_t count, Posting* out) {
  std::uint32_t next = 0;  // the smallest slot the next posting may have
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t slot = next + get_varint(p);
    out[i] = Posting{slot, get_varint(p)};
    next = slot + 1;
  }
}

// Reads the `bits`-wide value at bit `position` of `data`; the 8 bytes from its first byte must
// be readable (bits <= 32, so one 64-bit load holds it).
std::uint32_t load_bits(const std::uint8_t* data, std::size_t position, unsigned bits) {
  std::uint64_t word;
  std::memcpy(&word, data + position / 8, sizeof word);
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
  return static_cast<std::uint32_t>((word >> (position % 8)) & ((std::uint64_t{1} << bits) - 1));
}

// Unpacks the kBlockSize - 1 slot gaps of a block, `Bits` wide, into out[1..]; the 8 bytes
// from the last gap's first byte must be readable. One instance per width, so the shifts and
// masks are constants.
template <unsigned Bits>
void unpack_gaps(const std::uint8_t* data, std::uint32_t* out) {
  if constexpr (Bits == 0) {
    for (std::size_t i = 1; i < PostingList::kBlockSize; ++i) out[i] = 0;
  } else {
    for (std::size_t i = 1; i < PostingList::kBlockSize; ++i) out[i] = load_bits(data, (i - 1) * Bits, Bits);
  }
}

using UnpackGaps = void (*)(const std::uint8_t*, std::uint32_t*);
template <std::size_t... Bits>
constexpr std::array<UnpackGaps, sizeof...(Bits)> unpackers_of(std::index_sequence<Bits...>) {
  return {&unpack_gaps<Bits>...};
}
constexpr auto kUnpackGaps = unpackers_of(std::make_index_sequence<33>());

}  // namespace

// Decodes the slots of the sealed block at `p` into `slots`, and its frequencies into `tfs_`
// unless they can be read in place later (8 readable bytes after the last one, the list's
// bytes ending at `end`); returns the block's byte size.
std::size_t PostingList::Cursor::decode_block(const std::uint8_t* p, const std::uint8_t* end, std::uint32_t* slots) {
  const unsigned slot_bits = p[16];
  const unsigned frequency_bits = p[17];
  const std::uint8_t* data = p + kHeaderBytes;
  const std::size_t packed = packed_bytes(slot_bits, frequency_bits);
  std::uint32_t slot = get_u32(p);
  slots[0] = slot;
  if (static_cast<std::size_t>(end - data) >= packed + 8) {
    // The gaps first (independent loads), then their running sum.
    kUnpackGaps[slot_bits](data, slots);
    for (std::size_t i = 1; i < kBlockSize; ++i) {
      slot += slots[i] + 1;
      slots[i] = slot;
    }
    frequency_data_ = data;
    frequency_position_ = (kBlockSize - 1) * slot_bits;
    frequency_bits_ = frequency_bits;
    return kHeaderBytes + packed;
  }
  BitReader reader(data);
  for (std::size_t i = 1; i < kBlockSize; ++i) {
    slot += reader.get(slot_bits) + 1;
    slots[i] = slot;
  }
  for (std::size_t i = 0; i < kBlockSize; ++i) tfs_[i] = reader.get(frequency_bits) + 1;
  frequency_data_ = nullptr;
  return kHeaderBytes + packed;
}

PostingList::BlockSummary PostingList::Cursor::summary() const {
  const std::uint8_t* p = list_->bytes_.data() + position_;
  return BlockSummary{get_u32(p), get_u32(p + 4), get_u32(p + 8), get_u32(p + 12)};
}

void PostingList::Cursor::skip() {
  const std::uint8_t* p = list_->bytes_.data() + position_;
  position_ += kHeaderBytes + packed_bytes(p[16], p[17]);
  done_ += kBlockSize;
}



void PostingList::Bytes::reserve(std::size_t n) {
  if (n <= capacity_) return;
  void* grown = std::realloc(data_.get(), n);
  if (grown == nullptr) throw std::bad_alloc();
  (void)data_.release();
  data_.reset(static_cast<std::uint8_t*>(grown));
  capacity_ = n;
}

void PostingList::Bytes::shrink_to_fit() {
  if (size_ == capacity_) return;
  if (size_ == 0) {
    release();
    return;
  }
  void* trimmed = std::realloc(data_.get(), size_);
  if (trimmed == nullptr) return;  // the block stays as it was
  (void)data_.release();
  data_.reset(static_cast<std::uint8_t*>(trimmed));
  capacity_ = size_;
}

void PostingList::grow() {
  // By a quarter rather than doubling: most bytes of a large index sit in the lists of frequent
  // terms, and a doubling array is a quarter empty on average.
  bytes_.reserve(bytes_.size() + std::max<std::size_t>(16, bytes_.size() / 4));
}

void PostingList::seal_tail() {
  // The varints are read out first: the packed block overwrites them from its header on.
  std::uint32_t gaps[kBlockSize];  // gaps[0] is the first slot
  std::uint32_t frequencies[kBlockSize];
  const std::uint8_t* p = bytes_.data() + tail_begin_;
  for (std::size_t i = 0; i < kBlockSize; ++i) {
    gaps[i] = get_varint(p);
    frequencies[i] = get_varint(p);
  }
  const BlockShape shape{gaps[0], last_slot_, tail_max_frequency_, tail_min_length_, bit_width(tail_widest_gap_),
                         bit_width(tail_max_frequency_ - 1)};
  bytes_.resize(tail_begin_ + shape.bytes());
  write_block(bytes_.data() + tail_begin_, shape, gaps, frequencies);
  tail_begin_ = bytes_.size();
}

void PostingList::assign(std::span<const Posting> postings, const std::size_t* slot_length) {
  bytes_.release();
  count_ = 0;
  last_slot_ = 0;
  tail_begin_ = 0;
  const std::size_t blocks = postings.size() / kBlockSize;
  auto shape_of = [&](const Posting* block) {
    std::uint32_t widest_gap = 0;
    std::uint32_t max_frequency = block[0].term_frequency;
    std::size_t min_length = slot_length[block[0].slot];
    for (std::size_t i = 1; i < kBlockSize; ++i) {
      widest_gap = std::max(widest_gap, block[i].slot - block[i - 1].slot - 1);
      max_frequency = std::max(max_frequency, block[i].term_frequency);
      min_length = std::min(min_length, slot_length[block[i].slot]);
    }
    return BlockShape{block[0].slot, block[kBlockSize - 1].slot, max_frequency,
                      static_cast<std::uint32_t>(std::min<std::size_t>(min_length, 0xffffffffu)),
                      bit_width(widest_gap), bit_width(max_frequency - 1)};
  };
  // The exact size first, so the buffer is allocated once.
  std::size_t size = 0;
  for (std::size_t b = 0; b < blocks; ++b) size += shape_of(postings.data() + b * kBlockSize).bytes();
  for (std::size_t i = blocks * kBlockSize; i < postings.size(); ++i) {
    const std::uint32_t gap = i % kBlockSize == 0 ? postings[i].slot : postings[i].slot - postings[i - 1].slot - 1;
    size += varint_bytes(gap) + varint_bytes(postings[i].term_frequency);
  }
  bytes_.reserve(size);
  std::uint32_t gaps[kBlockSize];
  std::uint32_t frequencies[kBlockSize];
  for (std::size_t b = 0; b < blocks; ++b) {
    const Posting* block = postings.data() + b * kBlockSize;
    const BlockShape shape = shape_of(block);
    gaps[0] = block[0].slot;
    frequencies[0] = block[0].term_frequency;
    for (std::size_t i = 1; i < kBlockSize; ++i) {
      gaps[i] = block[i].slot - block[i - 1].slot - 1;
      frequencies[i] = block[i].term_frequency;
    }
    const std::size_t at = bytes_.size();
    bytes_.resize(at + shape.bytes());
    write_block(bytes_.data() + at, shape, gaps, frequencies);
  }
  tail_begin_ = bytes_.size();
  count_ = static_cast<std::uint32_t>(blocks * kBlockSize);
  if (blocks > 0) last_slot_ = postings[blocks * kBlockSize - 1].slot;
  for (std::size_t i = blocks * kBlockSize; i < postings.size(); ++i) append(postings[i], slot_length[postings[i].slot]);
}

void PostingList::insert_within(Posting posting, const std::size_t* slot_length, std::vector<Posting>& scratch) {
  scratch.clear();
  decode_all(scratch);
  scratch.insert(std::lower_bound(scratch.begin(), scratch.end(), posting.slot,
                                  [](const Posting& p, std::uint32_t slot) { return p.slot < slot; }),
                 posting);
  bytes_.clear();
  count_ = 0;
  tail_begin_ = 0;
  for (const Posting& p : scratch) push_back(p, slot_length);
}

bool PostingList::erase(std::uint32_t slot, const std::size_t* slot_length, std::vector<Posting>& scratch) {
  if (count_ == 0 || slot > last_slot_) return false;
  scratch.clear();
  decode_all(scratch);
  auto it = std::lower_bound(scratch.begin(), scratch.end(), slot,
                             [](const Posting& p, std::uint32_t s) { return p.slot < s; });
  if (it == scratch.end() || it->slot != slot) return false;
  scratch.erase(it);
  bytes_.clear();
  count_ = 0;
  tail_begin_ = 0;
  for (const Posting& p : scratch) push_back(p, slot_length);
  if (count_ == 0) bytes_.release();
  return true;
}

void PostingList::decode_all(std::vector<Posting>& out) const {
  std::uint32_t slots[kBlockSize];
  Cursor cursor(*this);
  for (std::size_t n; (n = cursor.next(slots)) > 0;) {
    for (std::size_t i = 0; i < n; ++i) out.push_back(Posting{slots[i], cursor.term_frequency(i)});
  }
}

std::uint32_t PostingList::find(std::uint32_t slot) const {
  if (count_ == 0 || slot > last_slot_) return 0;
  Cursor cursor(*this);
  while (cursor.sealed()) {
    const BlockSummary summary = cursor.summary();
    if (summary.first_slot > slot) return 0;
    if (summary.last_slot >= slot) break;
    cursor.skip();
  }
  std::uint32_t slots[kBlockSize];
  const std::size_t n = cursor.next(slots);
  const std::uint32_t* at = std::lower_bound(slots, slots + n, slot);
  return at != slots + n && *at == slot ? cursor.term_frequency(static_cast<std::size_t>(at - slots)) : 0;
}

std::size_t PostingList::Cursor::next(std::uint32_t* slots) {
  const PostingList& list = *list_;
  const std::size_t left = list.count_ - done_;
  if (left == 0) return 0;
  const std::uint8_t* p = list.bytes_.data() + position_;
  if (position_ < list.tail_begin_) {
    position_ += decode_block(p, list.bytes_.data() + list.bytes_.size(), slots);
    done_ += kBlockSize;
    return kBlockSize;
  }
  Posting tail[kBlockSize];
  decode_tail(p, left, tail);
  for (std::size_t i = 0; i < left; ++i) {
    slots[i] = tail[i].slot;
    tfs_[i] = tail[i].term_frequency;
  }
  frequency_data_ = nullptr;
  done_ = list.count_;
  return left;
}

}  // namespace lanternfolio
