/*
 * Turns metadata entries into one heap block and reads them in place, without building a map. The
 * block starts with a varint word, count shifted left once with the low bit flagging an offset
 * table. When flagged, 4*count little-endian u32 offsets follow, each counted from the block
 * start. Then come the entries in ascending key order: key length varint, key bytes, a tag byte
 * and the tag's payload. encode_block runs its visitor twice, once to size the block and once to
 * fill it, and from_map, overlaid and the builder all feed it that way. No entries give a null
 * block, and the block's length is never stored.
 */
#include "core/base/compact_metadata.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

namespace lanternfolio {
namespace {

// The tag byte of an entry: the kind, except that a Boolean's tag is its value.
enum Tag : std::uint8_t { kString = 0, kInteger = 1, kFloat = 2, kFalse = 3, kTimestamp = 4, kTrue = 5 };

// Folds the sign into the low bit so small magnitudes stay short: 0→0, -1→1, 1→2, -2→3; the mask
// is all ones only for negatives.
std::uint64_t zigzag(std::int64_t value) {
  return (static_cast<std::uint64_t>(value) << 1) ^ (value < 0 ? ~std::uint64_t{0} : 0);
}
// Inverse of zigzag: u=3 gives (3>>1)=1 xor all-ones, which is -2.
std::int64_t unzigzag(std::uint64_t u) { return static_cast<std::int64_t>((u >> 1) ^ (std::uint64_t{0} - (u & 1))); }

// Must count exactly what put_varint emits, because encode_block sizes the allocation from it: 127
// takes 1 byte, 128 takes 2, 16384 takes 3.
std::size_t varint_size(std::uint64_t value) {
  std::size_t bytes = 1;
  for (; value >= 0x80; value >>= 7) ++bytes;
  return bytes;
}
// Seven bits a byte, low group first, with the top bit set on every byte but the last; the cast
// keeps only the low 8 bits. 300 becomes 0xAC 0x02.
void put_varint(std::uint8_t*& out, std::uint64_t value) {
  for (; value >= 0x80; value >>= 7) *out++ = static_cast<std::uint8_t>(value | 0x80);
  *out++ = static_cast<std::uint8_t>(value);
}
// Reads until a byte with a clear top bit and leaves `in` just past it.
std::uint64_t get_varint(const std::uint8_t*& in) {
  std::uint64_t value = 0;
  for (unsigned shift = 0;; shift += 7) {
    const std::uint8_t byte = *in++;
    value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) return value;
  }
}
// Unlike put_u64, this does not advance a pointer, so encode_block moves its offsets cursor
// itself.
void put_u32(std::uint8_t* out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}
std::uint32_t get_u32(const std::uint8_t* in) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(in[i]) << (8 * i);
  return value;
}
void put_u64(std::uint8_t*& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) *out++ = static_cast<std::uint8_t>(value >> (8 * i));
}
std::uint64_t get_u64(const std::uint8_t*& in) {
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value |= static_cast<std::uint64_t>(*in++) << (8 * i);
  return value;
}

// Payload bytes after the tag byte; a Boolean has none because its value is the tag. Must agree
// with put_entry.
std::size_t value_size(MetadataValueView value) {
  switch (value.kind()) {
    case MetadataKind::kString: return varint_size(value.as_string().size()) + value.as_string().size();
    case MetadataKind::kInteger: return varint_size(zigzag(value.as_integer()));
    case MetadataKind::kFloat: return 8;
    case MetadataKind::kBoolean: return 0;
    case MetadataKind::kTimestampMillis: return varint_size(zigzag(value.as_timestamp_millis()));
  }
  return 0;
}
// Key length varint, key, one tag byte, payload. Key "year" with integer 2005 is 1+4+1+2 = 8
// bytes, since zigzag(2005)=4010 needs two varint bytes.
std::size_t entry_size(std::string_view key, MetadataValueView value) {
  return varint_size(key.size()) + key.size() + 1 + value_size(value);
}

// Writes the layout that get_key, get_value and skip_value read back. Empty key or text skips
// memcpy, whose pointer may then be null.
void put_entry(std::uint8_t*& out, std::string_view key, MetadataValueView value) {
  put_varint(out, key.size());
  if (!key.empty()) std::memcpy(out, key.data(), key.size());
  out += key.size();
  switch (value.kind()) {
    case MetadataKind::kString: {
      const std::string_view text = value.as_string();
      *out++ = kString;
      put_varint(out, text.size());
      if (!text.empty()) std::memcpy(out, text.data(), text.size());
      out += text.size();
      break;
    }
    case MetadataKind::kInteger:
      *out++ = kInteger;
      put_varint(out, zigzag(value.as_integer()));
      break;
    case MetadataKind::kFloat:
      *out++ = kFloat;
      put_u64(out, std::bit_cast<std::uint64_t>(value.as_float()));
      break;
    case MetadataKind::kBoolean:
      *out++ = value.as_boolean() ? kTrue : kFalse;
      break;
    case MetadataKind::kTimestampMillis:
      *out++ = kTimestamp;
      put_varint(out, zigzag(value.as_timestamp_millis()));
      break;
  }
}

// The view points into the block, so it lives only as long as the block.
std::string_view get_key(const std::uint8_t*& in) {
  const std::size_t length = static_cast<std::size_t>(get_varint(in));
  const std::string_view key(reinterpret_cast<const char*>(in), length);
  in += length;
  return key;
}
// Any tag not listed decodes as a timestamp; put_entry writes only kTimestamp besides the listed
// ones.
MetadataValueView get_value(const std::uint8_t*& in) {
  switch (*in++) {
    case kString: {
      const std::size_t length = static_cast<std::size_t>(get_varint(in));
      const std::string_view text(reinterpret_cast<const char*>(in), length);
      in += length;
      return MetadataValueView::string(text);
    }
    case kInteger: return MetadataValueView::integer(unzigzag(get_varint(in)));
    case kFloat: return MetadataValueView::floating(std::bit_cast<double>(get_u64(in)));
    case kFalse: return MetadataValueView::boolean(false);
    case kTrue: return MetadataValueView::boolean(true);
    default: return MetadataValueView::timestamp(unzigzag(get_varint(in)));
  }
}
// Moves past a payload without building a view; both Boolean tags have no payload.
void skip_value(const std::uint8_t*& in) {
  switch (*in++) {
    case kString: {
      const std::size_t length = static_cast<std::size_t>(get_varint(in));
      in += length;
      break;
    }
    case kInteger:
    case kTimestamp: (void)get_varint(in); break;
    case kFloat: in += 8; break;
    default: break;
  }
}

// The decoded first word plus where the offset table and the entries start.
struct Header {
  std::size_t count = 0;
  bool indexed = false;
  const std::uint8_t* offsets = nullptr;  // when indexed
  const std::uint8_t* entries = nullptr;
};
// A null block, the empty metadata, reads as count 0 with no entries.
Header read_header(const std::uint8_t* block) {
  Header header;
  if (block == nullptr) return header;
  const std::uint8_t* in = block;
  const std::uint64_t word = get_varint(in);
  header.count = static_cast<std::size_t>(word >> 1);
  header.indexed = (word & 1) != 0;
  if (header.indexed) {
    header.offsets = in;
    in += 4 * header.count;
  }
  header.entries = in;
  return header;
}

// One block of the entries that `for_each(visit)` calls `visit(key, value)` with, in strictly
// ascending key order. `for_each` runs twice: once to size the block, once to fill it.
template <typename ForEach>
std::unique_ptr<std::uint8_t[]> encode_block(const ForEach& for_each) {
  // First pass: only counts and sizes, nothing written.
  std::size_t count = 0, entry_bytes = 0;
  for_each([&](std::string_view key, MetadataValueView value) {
    ++count;
    entry_bytes += entry_size(key, value);
  });
  if (count == 0) return nullptr;
  // Count in the upper bits, indexed flag in bit 0: 20 entries give 40, or 41 with an offset
  // table.
  const std::uint64_t word = static_cast<std::uint64_t>(count) << 1;
  std::size_t total = varint_size(word) + entry_bytes;
  bool indexed = false;
  // Worth an offset table only at kIndexedEntries or more; the header is resized with the flag
  // set, since 2*count+1 may need another varint byte.
  if (count >= CompactMetadata::kIndexedEntries) {
    const std::size_t with_offsets = varint_size(word | 1) + 4 * count + entry_bytes;
    // Offsets are u32: a block beyond 4 GiB (a String of that size) is walked instead.
    indexed = with_offsets <= std::numeric_limits<std::uint32_t>::max();
    if (indexed) total = with_offsets;
  }
  auto block = std::make_unique_for_overwrite<std::uint8_t[]>(total);
  std::uint8_t* out = block.get();
  // The offset table sits between the header and the first entry, so its slot is skipped now and
  // filled as entries are written.
  put_varint(out, word | (indexed ? 1 : 0));
  std::uint8_t* offsets = out;
  if (indexed) out += 4 * count;
  for_each([&](std::string_view key, MetadataValueView value) {
    if (indexed) {
      // Stored relative to the block start, matching find and block_bytes, which add it to
      // block_.get().
      put_u32(offsets, static_cast<std::uint32_t>(out - block.get()));
      offsets += 4;
    }
    put_entry(out, key, value);
  });
  return block;
}

}  // namespace

// Decodes the current entry eagerly; with nothing left it reads nothing, so next_ never moves past
// the last entry.
CompactMetadata::const_iterator::const_iterator(const std::uint8_t* next, std::size_t left) : next_(next), left_(left) {
  if (left_ > 0) {
    entry_.first = get_key(next_);
    entry_.second = get_value(next_);
  }
}

// left_ counts the current entry too, so the next one is decoded only while one remains.
CompactMetadata::const_iterator& CompactMetadata::const_iterator::operator++() {
  if (--left_ > 0) {
    entry_.first = get_key(next_);
    entry_.second = get_value(next_);
  }
  return *this;
}

// Copies exactly block_bytes() bytes; an empty source leaves block_ null.
CompactMetadata::CompactMetadata(const CompactMetadata& other) {
  if (const std::size_t bytes = other.block_bytes(); bytes > 0) {
    block_ = std::make_unique_for_overwrite<std::uint8_t[]>(bytes);
    std::memcpy(block_.get(), other.block_.get(), bytes);
  }
}

// Copy into a temporary, then move-assign it.
CompactMetadata& CompactMetadata::operator=(const CompactMetadata& other) {
  if (this != &other) *this = CompactMetadata(other);
  return *this;
}

CompactMetadata CompactMetadata::from_map(const MetadataMap& map) {
  return CompactMetadata(encode_block([&](const auto& visit) {
    for (const auto& [key, value] : map) visit(key, value);
  }));
}

// Merges two maps walked in ascending key order. On an equal key the base entry is skipped and the
// over entry kept, so base {a,b} over {b,c} yields a, over's b, c.
CompactMetadata CompactMetadata::overlaid(const MetadataMap& base, const MetadataMap& over) {
  return CompactMetadata(encode_block([&](const auto& visit) {
    auto b = base.begin(), o = over.begin();
    while (b != base.end() || o != over.end()) {
      if (o == over.end() || (b != base.end() && b->first < o->first)) {
        visit(b->first, b->second);
        ++b;
      } else {
        if (b != base.end() && b->first == o->first) ++b;
        visit(o->first, o->second);
        ++o;
      }
    }
  }));
}

std::size_t CompactMetadata::size() const { return read_header(block_.get()).count; }

CompactMetadata::const_iterator CompactMetadata::begin() const {
  const Header header = read_header(block_.get());
  return const_iterator(header.entries, header.count);
}

// With an offset table, a lower-bound binary search; without one, a walk from the first entry.
std::optional<MetadataValueView> CompactMetadata::find(std::string_view key) const {
  const Header header = read_header(block_.get());
  if (header.indexed) {
    // Example: keys {a,c,e} and key "d" narrow to low=2, whose key "e" is not "d", so nothing is
    // found.
    std::size_t low = 0, high = header.count;  // the first key not below `key` is in [low, high]
    while (low < high) {
      const std::size_t middle = low + (high - low) / 2;
      const std::uint8_t* in = block_.get() + get_u32(header.offsets + 4 * middle);
      if (get_key(in) < key) {
        low = middle + 1;
      } else {
        high = middle;
      }
    }
    if (low == header.count) return std::nullopt;
    const std::uint8_t* in = block_.get() + get_u32(header.offsets + 4 * low);
    if (get_key(in) != key) return std::nullopt;
    return get_value(in);
  }
  const std::uint8_t* in = header.entries;
  for (std::size_t i = 0; i < header.count; ++i) {
    const std::string_view entry_key = get_key(in);
    if (entry_key == key) return get_value(in);
    // Keys ascend, so once an entry key passes `key` the rest cannot match.
    if (key < entry_key) break;
    skip_value(in);
  }
  return std::nullopt;
}

MetadataMap CompactMetadata::to_map() const {
  std::vector<MetadataMap::value_type> entries;
  entries.reserve(size());
  for (const auto& [key, value] : *this) entries.emplace_back(std::string(key), value.to_value());
  return MetadataMap::from_entries(std::move(entries));
}

// Length recomputed by decoding: with offsets, jump to the last entry and skip it; otherwise walk
// all entries. The result counts header, offsets and entries.
std::size_t CompactMetadata::block_bytes() const {
  const Header header = read_header(block_.get());
  if (header.count == 0) return 0;
  const std::uint8_t* in = header.entries;
  std::size_t left = header.count;
  if (header.indexed) {
    in = block_.get() + get_u32(header.offsets + 4 * (header.count - 1));
    left = 1;
  }
  for (; left > 0; --left) {
    (void)get_key(in);
    skip_value(in);
  }
  return static_cast<std::size_t>(in - block_.get());
}

// Equal sizes then entry by entry in stored order, which is key order on both sides.
bool operator==(const CompactMetadata& a, const CompactMetadata& b) {
  if (a.size() != b.size()) return false;
  return std::equal(a.begin(), a.end(), b.begin());
}

// The size check first keeps `it` within b; both sides are walked in ascending key order.
bool operator==(const CompactMetadata& a, const MetadataMap& b) {
  if (a.size() != b.size()) return false;
  auto it = b.begin();
  for (const auto& [key, value] : a) {
    if (key != it->first || !(value == MetadataValueView(it->second))) return false;
    ++it;
  }
  return true;
}

// Sums key lengths and each value's estimate, decoding every entry once.
std::size_t estimated_metadata_payload_bytes(const CompactMetadata& metadata) {
  std::size_t total = 0;
  for (const auto& [key, value] : metadata) total += key.size() + estimated_metadata_value_bytes(value);
  return total;
}

// Keys must ascend strictly for encode_block; any adjacent pair that is not strictly ascending
// sends all entries through the sort.
CompactMetadata CompactMetadataBuilder::build() {
  auto before = [](const CompactMetadata::Entry& a, const CompactMetadata::Entry& b) { return a.first < b.first; };
  if (std::adjacent_find(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
        return !(a.first < b.first);
      }) != entries_.end()) {
    // Keys out of order or repeated: order them once; of equal keys the last added is kept.
    std::stable_sort(entries_.begin(), entries_.end(), before);
    // The stable sort keeps insertion order among equal keys, so keeping only the last of a run
    // keeps the latest: (b,1),(a,2),(b,3) sorts to (a,2),(b,1),(b,3) and keeps (a,2),(b,3).
    std::size_t kept = 0;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (i + 1 < entries_.size() && entries_[i + 1].first == entries_[i].first) continue;
      entries_[kept++] = entries_[i];
    }
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(kept), entries_.end());
  }
  CompactMetadata built(encode_block([&](const auto& visit) {
    for (const auto& [key, value] : entries_) visit(key, value);
  }));
  // Emptied so the builder can collect a new set.
  entries_.clear();
  return built;
}

}  // namespace lanternfolio
