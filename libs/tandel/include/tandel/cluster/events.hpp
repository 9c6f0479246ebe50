/*
 * Defines one small value struct per kind of report and Event, a variant wrapper that holds one of
 * them. A producer hands over a bare struct and the converting constructor wraps it; a consumer
 * tests the kind with is or reads the data through get_if.
 */
#pragma once
// What the listener node reports: applied membership and leadership
// entries, leadership changes it saw, and members going silent or back.
#include <string>
#include <variant>

#include "tandel/base.hpp"
#include "tandel/node.hpp"
#include "tandel/nodeset.hpp"
#include "tandel/state/log.hpp"

namespace tandel::cluster::events {

namespace event {
// Being first in Event::Value, this is also what a default-constructed Event holds.
struct OwnVarelReady {
  friend bool operator==(const OwnVarelReady&, const OwnVarelReady&) = default;
};
struct Removed {
  friend bool operator==(const Removed&, const Removed&) = default;
};
struct NodeAdded {
  node::NodeAddress node;
  friend bool operator==(const NodeAdded&, const NodeAdded&) = default;
};
struct VarelReady {
  node::NodeAddress node;
  friend bool operator==(const VarelReady&, const VarelReady&) = default;
};
struct VarelDown {
  node::NodeAddress node;
  friend bool operator==(const VarelDown&, const VarelDown&) = default;
};
// Carries the id alone, so a consumer that needs the address must read its own record before
// erasing it.
struct NodeRemoved {
  base::NodeId id = 0;
  friend bool operator==(const NodeRemoved&, const NodeRemoved&) = default;
};
struct LogPushed {
  state::log_buffer::Log log;
  friend bool operator==(const LogPushed&, const LogPushed&) = default;
};
struct LeaderLost {
  base::Term term = 0;
  friend bool operator==(const LeaderLost&, const LeaderLost&) = default;
};
// The id comes before the term: LeaderChanged{3, 4} means node 3 in term 4.
struct LeaderChanged {
  base::NodeId id = 0;
  base::Term term = 0;
  friend bool operator==(const LeaderChanged&, const LeaderChanged&) = default;
};
struct LeaderReady {
  base::NodeId id = 0;
  friend bool operator==(const LeaderReady&, const LeaderReady&) = default;
};
struct MissingLeft {
  nodeset::NodeSet ids;
  friend bool operator==(const MissingLeft&, const MissingLeft&) = default;
};
struct MissingEntered {
  nodeset::NodeSet ids;
  friend bool operator==(const MissingEntered&, const MissingEntered&) = default;
};
}  // namespace event

struct Event {
  using OwnVarelReady = event::OwnVarelReady;
  using Removed = event::Removed;
  using NodeAdded = event::NodeAdded;
  using VarelReady = event::VarelReady;
  using VarelDown = event::VarelDown;
  using NodeRemoved = event::NodeRemoved;
  using LogPushed = event::LogPushed;
  using LeaderLost = event::LeaderLost;
  using LeaderChanged = event::LeaderChanged;
  using LeaderReady = event::LeaderReady;
  using MissingLeft = event::MissingLeft;
  using MissingEntered = event::MissingEntered;
  using Value = std::variant<OwnVarelReady, Removed, NodeAdded, VarelReady, VarelDown, NodeRemoved, LogPushed,
                             LeaderLost, LeaderChanged, LeaderReady, MissingLeft, MissingEntered>;

  Value value;

  Event() = default;
  // The constraint keeps this template from capturing a non-const Event lvalue, which would
  // otherwise match better than the copy constructor and fail to build the variant.
  template <class T>
    requires std::is_constructible_v<Value, T&&>
  Event(T&& v) : value(std::forward<T>(v)) {}

  // Null when another alternative is held; the pointer refers into this Event, so it must not
  // outlive it or a reassignment.
  template <class T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&value);
  }
  template <class T>
  bool is() const noexcept {
    return std::holds_alternative<T>(value);
  }
  // The variant's name with its data: "NodeAdded(varel@3)", "LeaderChanged(3, 4)".
  std::string debug() const;

  // The alternatives are compared before their data: MissingLeft and MissingEntered with equal ids
  // still differ.
  friend bool operator==(const Event&, const Event&) = default;
};

}  // namespace tandel::cluster::events
