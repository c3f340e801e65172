// The object table and its matching rules.
//
// A call is matched by object path, then interface, then member. A call that
// names no interface is matched by member against every interface registered
// at its path. "org.freedesktop.DBus.Peer" is answered on every path before
// any object is looked at. On a path with no registration only "Introspect"
// answers, with a generated document listing the next segment of every
// registered path below it.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "bus/bus_error.h"
#include "bus/dispatch/member.h"
#include "util/annotated_mutex.h"

namespace bus {

inline constexpr char kPeerInterface[] = "org.freedesktop.DBus.Peer";
inline constexpr char kIntrospectableInterface[] = "org.freedesktop.DBus.Introspectable";

/// What a call resolves to.
struct Target {
  enum class Kind {
    kMember,        // member, under interface
    kPing,          // Peer.Ping
    kGetMachineId,  // Peer.GetMachineId
    kChildNodes,    // Introspect on an unregistered path
    kError,         // error, without running anything
  };
  Kind kind = Kind::kError;
  const Member* member = nullptr;
  /// The interface the call resolved to, a text of the table's (or a
  /// constant): what the report of a dropped reply names. Empty when the
  /// call is refused: then the call's own names it.
  std::string_view interface;
  BusError error;

  /// The member that a call of in_signature runs; nullptr when the layer
  /// answers it itself or refuses it.
  const Member* Runs(std::string_view in_signature) const {
    return kind == Kind::kMember && member->in_signature == in_signature ? member : nullptr;
  }
};

class ObjectTable {
 public:
  /// machine_id is what Peer.GetMachineId answers.
  explicit ObjectTable(std::string machine_id) : machine_id_(std::move(machine_id)) {}

  /// Adds an interface at path; registering the same interface again at the
  /// same path replaces it. Not thread-safe: register before serving.
  void Register(const std::string& path, const std::string& interface, std::vector<Member> members);

  /// Applies the matching rules. Thread-safe once registration is over;
  /// the target stays valid as long as the table.
  Target Resolve(std::string_view path, std::string_view interface, std::string_view member) const;

  /// Members that share state (Member::shares_state) take lock to touch it.
  /// Knowing it, the event loop runs such a call while the worker answers
  /// another whenever it can take the lock without waiting, instead of
  /// letting it wait for the worker's whole call.
  void ShareStateUnder(util::RecursiveMutex& lock) { state_lock_ = &lock; }
  util::RecursiveMutex* state_lock() const { return state_lock_; }

  /// The generated child-node document for an unregistered path.
  std::string ChildNodesDocument(std::string_view path) const;

  const std::string& machine_id() const { return machine_id_; }

 private:
  struct Interface {
    std::string name;
    std::vector<Member> members;
  };
  using Interfaces = std::vector<Interface>;  // in registration order

  std::string machine_id_;
  std::map<std::string, Interfaces, std::less<>> objects_;
  util::RecursiveMutex* state_lock_ = nullptr;
};

}  // namespace bus
