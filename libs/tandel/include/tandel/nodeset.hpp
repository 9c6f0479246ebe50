#pragma once
// A set of node ids in a compact set of 64-bit integers. An empty set holds
// no memory, so status headers with empty sets are copied and decoded without
// allocating.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <type_traits>

#include <roaring/roaring64map.hh>

#include "tandel/base.hpp"

namespace tandel::nodeset {

class NodeSet {
 public:
  NodeSet() = default;
  NodeSet(std::initializer_list<base::NodeId> ids) {
    for (auto id : ids) add(id);
  }

  void add(base::NodeId id) { set_.add(id); }
  // True when the id was a member.
  bool remove(base::NodeId id) { return set_.removeChecked(id); }
  bool contains(base::NodeId id) const { return set_.contains(id); }
  std::size_t size() const { return static_cast<std::size_t>(set_.cardinality()); }
  bool empty() const { return set_.isEmpty(); }
  void clear() { set_ = ::Roaring64Map(); }

  // Members in the set's iteration order (ascending).
  template <class F>
  void for_each(F&& f) const {
    // The library's own walk; its iterator type misreads a map that holds an
    // emptied sub-bitmap.
    set_.iterate(
        [](std::uint64_t v, void* p) {
          (*static_cast<std::remove_reference_t<F>*>(p))(static_cast<base::NodeId>(v));
          return true;
        },
        const_cast<void*>(static_cast<const void*>(&f)));
  }

  // "empty", or the members joined by "," ("3,5,9").
  std::string to_string() const;
  // "NodeSet(3,5,9)"
  std::string debug() const;

  friend bool operator==(const NodeSet& a, const NodeSet& b) { return a.set_ == b.set_; }

 private:
  ::Roaring64Map set_;
};

}  // namespace tandel::nodeset
