// The object table and its dispatch rules.
//
// A call is matched by object path, then interface, then member. A call that
// names no interface is matched by member against every interface registered
// at its path. "org.freedesktop.DBus.Peer" is answered on every path before
// any object is looked at. On a path with no registration only "Introspect"
// answers, with a generated document listing the next segment of every
// registered path below it. The call's signature must equal the member's
// in-signature, and the results' signature its out-signature; a reply that
// does not is dropped, never sent.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bus/result.h"
#include "bus/value.h"

namespace bus {

inline constexpr char kPeerInterface[] = "org.freedesktop.DBus.Peer";
inline constexpr char kIntrospectableInterface[] = "org.freedesktop.DBus.Introspectable";

/// An incoming method call, already converted from the wire.
struct Call {
  std::string path;
  std::string interface;  // empty when the call names none
  std::string member;
  Value::List args;
};

/// Runs one member; it may move from args. Must be safe to call from several
/// threads at once.
using Handler = std::function<Result<Value::List>(Value::List&& args)>;

struct Member {
  std::string name;
  std::string in_signature;
  std::string out_signature;
  Handler handler;
};

/// What to do about one call.
struct Outcome {
  /// The reply body, or the error to send back.
  Result<Value::List> result = Value::List{};
  /// Non-empty: nothing may be sent, and the layer reports this reason.
  std::string drop_reason;
  /// The interface the call was resolved to (the call's own when it named
  /// one), for the report of a dropped reply.
  std::string interface;
};

class ObjectTable {
 public:
  /// machine_id is what Peer.GetMachineId answers.
  explicit ObjectTable(std::string machine_id) : machine_id_(std::move(machine_id)) {}

  /// Adds an interface at path; registering the same interface again at the
  /// same path replaces it. Not thread-safe: register before serving.
  void Register(const std::string& path, const std::string& interface, std::vector<Member> members);

  /// Applies the matching rules and runs the member. Thread-safe. Exceptions
  /// from handlers become a generic Failed error.
  Outcome Dispatch(Call call) const;

  /// The generated child-node document for an unregistered path.
  std::string ChildNodesDocument(const std::string& path) const;

 private:
  struct Interface {
    std::string name;
    std::vector<Member> members;
  };
  using Interfaces = std::vector<Interface>;  // in registration order

  Outcome Run(const Member& member, const std::string& interface, Call& call) const;
  Outcome DispatchPeer(const Call& call) const;
  Outcome DispatchUnregistered(const Call& call) const;

  std::string machine_id_;
  std::map<std::string, Interfaces> objects_;
};

}  // namespace bus
