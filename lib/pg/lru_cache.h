/*
 * Keeps its entries in a list ordered from most to least recently used and indexes them with an
 * unordered_map from key to list iterator. Splicing a node to the front does not invalidate
 * iterators, so Get and Put refresh an entry's recency without touching the map. Put evicts from
 * the back only when a new key arrives and the cache is full, and a capacity of zero never evicts.
 */
#pragma once

#include <cstddef>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace veltrane::pg {

// A map from statement text to V that keeps the `capacity` most recently used entries.
template <typename V>
class LruCache {
 public:
  explicit LruCache(std::size_t capacity) : capacity_(capacity) {}

  V* Get(std::string_view key) {
    // The map is keyed by std::string, so each lookup builds a temporary string from the view.
    auto it = index_.find(std::string(key));
    if (it == index_.end()) return nullptr;
    entries_.splice(entries_.begin(), entries_, it->second);
    // The pointer stays valid until the entry is removed or evicted, because splicing moves the
    // node without relocating its value.
    return &it->second->second;
  }

  // Inserts or replaces; returns the entry pushed out to make room, if any.
  std::optional<V> Put(std::string key, V value) {
    if (auto it = index_.find(key); it != index_.end()) {
      // Replacing the value of a key already present never evicts, even when the cache is full.
      it->second->second = std::move(value);
      entries_.splice(entries_.begin(), entries_, it->second);
      return std::nullopt;
    }
    std::optional<V> evicted;
    if (capacity_ > 0 && entries_.size() >= capacity_) evicted = PopOldest();
    // The key is copied into the list node first and only then moved into the map, so this order
    // must stay.
    entries_.emplace_front(key, std::move(value));
    index_.emplace(std::move(key), entries_.begin());
    return evicted;
  }

  std::optional<V> Remove(std::string_view key) {
    auto it = index_.find(std::string(key));
    if (it == index_.end()) return std::nullopt;
    V value = std::move(it->second->second);
    entries_.erase(it->second);
    index_.erase(it);
    return value;
  }

  std::size_t Size() const { return entries_.size(); }

 private:
  V PopOldest() {
    // The map entry is erased while the key reference still names live data; pop_back destroys
    // that key, so it has to come last.
    auto& [key, value] = entries_.back();
    V out = std::move(value);
    index_.erase(key);
    entries_.pop_back();
    return out;
  }

  std::size_t capacity_;
  std::list<std::pair<std::string, V>> entries_;
  // Each key is stored twice, once in its list node and once as the map key.
  std::unordered_map<std::string, typename std::list<std::pair<std::string, V>>::iterator> index_;
};

}  // namespace veltrane::pg
