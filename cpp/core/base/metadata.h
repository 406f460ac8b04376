// MetadataValue: the typed value of one metadata field, and MetadataMap, the metadata of one
// document or chunk, ordered by the keys' UTF-8 bytes. Plain owned values.
//
// MetadataMap holds its entries in one sorted array (a chunk carries a handful of fields, so
// one block per chunk instead of one tree node per field); its interface is the part of an
// ordered map that the engine uses, with the same results: iteration in key order, unique
// keys, insert_or_assign replacing, emplace keeping the existing value. Inserting anywhere
// but at the end shifts the entries after it. Iterators are invalidated by any insertion or
// erasure.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/keep_last.h"

namespace lanternfolio {

// A point in time in milliseconds; a kind of its own, never equal to an Integer.
struct TimestampMillis {
  std::int64_t millis = 0;
  friend bool operator==(const TimestampMillis&, const TimestampMillis&) = default;
};

// Alternatives in declaration order: String, Integer, Float, Boolean, TimestampMillis.
using MetadataValue = std::variant<std::string, std::int64_t, double, bool, TimestampMillis>;

enum class MetadataKind { kString = 0, kInteger = 1, kFloat = 2, kBoolean = 3, kTimestampMillis = 4 };

inline MetadataKind metadata_kind(const MetadataValue& value) {
  return static_cast<MetadataKind>(value.index());
}

// A MetadataValue read in place: the kind and the value, a String as a view of bytes owned
// elsewhere (the MetadataValue or the compact block it was made from), so it is valid only
// while they are. Equality is the variant's: same kind, then the values' own == (Float by
// IEEE equality: NaN never equal, -0.0 == +0.0).
class MetadataValueView {
 public:
  // Implicit, like std::string_view from std::string: a reader of values takes either.
  MetadataValueView(const MetadataValue& value) : kind_(metadata_kind(value)) {  // NOLINT
    switch (kind_) {
      case MetadataKind::kString: text_ = std::get<std::string>(value); break;
      case MetadataKind::kInteger: bits_ = std::get<std::int64_t>(value); break;
      case MetadataKind::kFloat: number_ = std::get<double>(value); break;
      case MetadataKind::kBoolean: bits_ = std::get<bool>(value) ? 1 : 0; break;
      case MetadataKind::kTimestampMillis: bits_ = std::get<TimestampMillis>(value).millis; break;
    }
  }
  static MetadataValueView string(std::string_view text) { return MetadataValueView(MetadataKind::kString, 0, 0, text); }
  static MetadataValueView integer(std::int64_t value) { return MetadataValueView(MetadataKind::kInteger, value, 0, {}); }
  static MetadataValueView floating(double value) { return MetadataValueView(MetadataKind::kFloat, 0, value, {}); }
  static MetadataValueView boolean(bool value) { return MetadataValueView(MetadataKind::kBoolean, value ? 1 : 0, 0, {}); }
  static MetadataValueView timestamp(std::int64_t millis) {
    return MetadataValueView(MetadataKind::kTimestampMillis, millis, 0, {});
  }

  MetadataKind kind() const { return kind_; }
  // Each accessor requires the matching kind.
  std::string_view as_string() const { return text_; }
  std::int64_t as_integer() const { return bits_; }
  double as_float() const { return number_; }
  bool as_boolean() const { return bits_ != 0; }
  std::int64_t as_timestamp_millis() const { return bits_; }

  // An owned copy.
  MetadataValue to_value() const {
    switch (kind_) {
      case MetadataKind::kString: return MetadataValue(std::string(text_));
      case MetadataKind::kInteger: return MetadataValue(bits_);
      case MetadataKind::kFloat: return MetadataValue(number_);
      case MetadataKind::kBoolean: return MetadataValue(bits_ != 0);
      case MetadataKind::kTimestampMillis: break;
    }
    return MetadataValue(TimestampMillis{bits_});
  }

  friend bool operator==(const MetadataValueView& a, const MetadataValueView& b) {
    if (a.kind_ != b.kind_) return false;
    switch (a.kind_) {
      case MetadataKind::kString: return a.text_ == b.text_;
      case MetadataKind::kFloat: return a.number_ == b.number_;
      default: return a.bits_ == b.bits_;
    }
  }

 private:
  MetadataValueView(MetadataKind kind, std::int64_t bits, double number, std::string_view text)
      : kind_(kind), bits_(bits), number_(number), text_(text) {}

  MetadataKind kind_;
  std::int64_t bits_ = 0;  // Integer, TimestampMillis millis, Boolean as 0 or 1
  double number_ = 0;      // Float
  std::string_view text_;  // String
};

// Keys compare as unsigned bytes (std::string_view's char_traits<char> order).
class MetadataMap {
 public:
  using key_type = std::string;
  using mapped_type = MetadataValue;
  using value_type = std::pair<std::string, MetadataValue>;
  using size_type = std::size_t;
  using iterator = std::vector<value_type>::iterator;
  using const_iterator = std::vector<value_type>::const_iterator;

  MetadataMap() = default;
  // Like an ordered map's: of entries with equal keys the first is kept.
  MetadataMap(std::initializer_list<std::pair<const std::string, MetadataValue>> entries) {
    entries_.reserve(entries.size());
    for (const auto& [key, value] : entries) emplace(key, value);
  }

  // A map of entries given in any order; of entries with equal keys the last is kept, as
  // inserting them in turn with insert_or_assign would. O(n log n) however they are ordered,
  // so builders of maps from untrusted input (a file, a JSON object, a Python dict) use it.
  static MetadataMap from_entries(std::vector<value_type> entries) {
    sort_keeping_last(entries);
    MetadataMap map;
    map.entries_ = std::move(entries);
    return map;
  }

  // `base` with every entry of `over` inserted over it (an entry of `over` wins over one of
  // `base` with the same key); one linear merge into a block of the exact size.
  static MetadataMap overlaid(const MetadataMap& base, const MetadataMap& over) {
    MetadataMap map;
    map.entries_.reserve(base.size() + over.size());
    auto b = base.begin(), o = over.begin();
    while (b != base.end() || o != over.end()) {
      if (o == over.end() || (b != base.end() && b->first < o->first)) {
        map.entries_.push_back(*b++);
      } else {
        if (b != base.end() && b->first == o->first) ++b;
        map.entries_.push_back(*o++);
      }
    }
    return map;
  }

  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  const_iterator cbegin() const { return entries_.begin(); }
  const_iterator cend() const { return entries_.end(); }

  size_type size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void clear() { entries_.clear(); }
  // Room for `n` entries in the one block (a map about to be filled with n fields).
  void reserve(size_type n) { entries_.reserve(n); }
  size_type capacity() const { return entries_.capacity(); }

  iterator lower_bound(std::string_view key) { return entries_.begin() + position(key); }
  const_iterator lower_bound(std::string_view key) const { return entries_.begin() + position(key); }
  iterator find(std::string_view key) {
    auto it = lower_bound(key);
    return it != entries_.end() && it->first == key ? it : entries_.end();
  }
  const_iterator find(std::string_view key) const {
    auto it = lower_bound(key);
    return it != entries_.end() && it->first == key ? it : entries_.end();
  }
  bool contains(std::string_view key) const { return find(key) != end(); }
  size_type count(std::string_view key) const { return contains(key) ? 1 : 0; }

  // std::out_of_range when the key is absent, as an ordered map's at().
  const MetadataValue& at(std::string_view key) const {
    auto it = find(key);
    if (it == end()) throw std::out_of_range("MetadataMap::at");
    return it->second;
  }
  MetadataValue& at(std::string_view key) {
    auto it = find(key);
    if (it == end()) throw std::out_of_range("MetadataMap::at");
    return it->second;
  }
  // The value of `key`, inserted as an empty String (the first alternative) when absent.
  MetadataValue& operator[](std::string_view key) { return try_emplace(key).first->second; }

  // Inserts or replaces; returns the entry and whether it was inserted.
  template <typename K, typename V>
  std::pair<iterator, bool> insert_or_assign(K&& key, V&& value) {
    const std::string_view view(key);
    auto [it, found] = locate(view);
    if (found) {
      it->second = std::forward<V>(value);
      return {it, false};
    }
    return {entries_.emplace(it, std::string(std::forward<K>(key)), MetadataValue(std::forward<V>(value))), true};
  }
  // Inserts only when the key is absent (an existing value is kept).
  template <typename K, typename... Args>
  std::pair<iterator, bool> try_emplace(K&& key, Args&&... args) {
    const std::string_view view(key);
    auto [it, found] = locate(view);
    if (found) return {it, false};
    return {entries_.emplace(it, std::string(std::forward<K>(key)), MetadataValue(std::forward<Args>(args)...)), true};
  }
  template <typename K, typename V>
  std::pair<iterator, bool> emplace(K&& key, V&& value) {
    return try_emplace(std::forward<K>(key), std::forward<V>(value));
  }
  std::pair<iterator, bool> insert(value_type entry) {
    return try_emplace(std::move(entry.first), std::move(entry.second));
  }

  size_type erase(std::string_view key) {
    auto it = find(key);
    if (it == end()) return 0;
    entries_.erase(it);
    return 1;
  }
  iterator erase(const_iterator position) { return entries_.erase(position); }

  friend bool operator==(const MetadataMap&, const MetadataMap&) = default;

 private:
  size_type position(std::string_view key) const {
    // Maps are filled mostly in key order: check the end first.
    if (entries_.empty() || std::string_view(entries_.back().first) < key) return entries_.size();
    return static_cast<size_type>(
        std::lower_bound(entries_.begin(), entries_.end(), key,
                         [](const value_type& entry, std::string_view k) { return std::string_view(entry.first) < k; }) -
        entries_.begin());
  }
  std::pair<iterator, bool> locate(std::string_view key) {
    auto it = entries_.begin() + position(key);
    return {it, it != entries_.end() && it->first == key};
  }

  std::vector<value_type> entries_;
};

// Key bytes plus value size (String: its bytes; Integer, Float, TimestampMillis: 8; Boolean: 1).
std::size_t estimated_metadata_value_bytes(MetadataValueView value);
std::size_t estimated_metadata_payload_bytes(const MetadataMap& metadata);

}  // namespace lanternfolio
