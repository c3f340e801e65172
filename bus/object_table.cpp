/*
 * Routes a method call to its handler and checks what goes in and what comes out. Dispatch settles
 * peer calls first, then narrows by path, interface and member, and Run compares signatures on
 * both sides of the handler. A failed match gives an error to send back, whereas a bad result
 * stays in the outcome with a drop_reason that stops it from being sent.
 */
#include "bus/object_table.h"

#include "bus/wire_size.h"

#include <exception>
#include <set>
#include <string_view>

namespace bus {
namespace {

const Member* FindMember(const std::vector<Member>& members, const std::string& name) {
  for (const Member& m : members) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

Outcome Error(BusError error, std::string interface) {
  Outcome out;
  out.result = std::move(error);
  out.interface = std::move(interface);
  return out;
}

// The first segment of `path` below `parent`, or empty when path is not
// strictly below it.
std::string_view ChildSegment(std::string_view parent, std::string_view path) {
  std::string_view rest;
  // The root already ends in the separator, so the general case would fail for it: with path
  // "/a/b" it would look for a slash at index 1 and find 'a'.
  if (parent == "/") {
    if (path.size() < 2 || path[0] != '/') return {};
    rest = path.substr(1);
  } else {
    // The byte after the parent has to be a slash, or "/a" would claim "/ab/c". For parent "/a"
    // and path "/a/b/c", rest becomes "b/c" and the result is "b".
    if (path.size() <= parent.size() + 1 || path.substr(0, parent.size()) != parent ||
        path[parent.size()] != '/') {
      return {};
    }
    rest = path.substr(parent.size() + 1);
  }
  return rest.substr(0, rest.find('/'));
}

}  // namespace

void ObjectTable::Register(const std::string& path, const std::string& interface,
                           std::vector<Member> members) {
  Interfaces& interfaces = objects_[path];
  for (Interface& existing : interfaces) {
    if (existing.name == interface) {
      // Replaced in place, so the interface keeps its position in the order that calls without an
      // interface are matched in.
      existing.members = std::move(members);
      return;
    }
  }
  interfaces.push_back(Interface{interface, std::move(members)});
}

Outcome ObjectTable::Dispatch(Call call) const {
  if (call.interface == kPeerInterface) return DispatchPeer(call);

  auto object = objects_.find(call.path);
  if (object == objects_.end()) return DispatchUnregistered(call);

  if (!call.interface.empty()) {
    for (const Interface& iface : object->second) {
      if (iface.name != call.interface) continue;
      if (const Member* m = FindMember(iface.members, call.member)) {
        return Run(*m, iface.name, call);
      }
      // The named interface exists, so the search ends here; the path's other interfaces are not
      // tried for the member.
      return Error(BusError::UnknownMethod(call.member), call.interface);
    }
    return Error(BusError::UnknownInterface(call.interface), call.interface);
  }
  // No interface named: member names are unique across one path's interfaces.
  for (const Interface& iface : object->second) {
    if (const Member* m = FindMember(iface.members, call.member)) {
      return Run(*m, iface.name, call);
    }
  }
  return Error(BusError::UnknownMethod(call.member), call.interface);
}

Outcome ObjectTable::Run(const Member& member, const std::string& interface, Call& call) const {
  // Compared before the arguments are moved away, so a handler only runs with the types its member
  // declares.
  if (SignatureOf(call.args) != member.in_signature) {
    return Error(BusError::InvalidArgs(), interface);
  }
  Outcome out;
  out.interface = interface;
  try {
    out.result = member.handler(std::move(call.args));
  } catch (...) {
    // A handler that throws (allocation failure on a huge input, a bug) must
    // not take the daemon down; the caller gets a plain failure.
    out.result = BusError::Failed("internal error");
    return out;
  }
  // Errors skip both checks: they hold no value list, and dereferencing one would throw
  // std::bad_variant_access outside the try block above.
  if (out.result.ok()) {
    std::string got = SignatureOf(*out.result);
    if (got != member.out_signature) {
      out.drop_reason =
          "reply signature \"" + got + "\" does not match \"" + member.out_signature + "\"";
    } else {
      out.drop_reason = CheckBodySize(*out.result);
    }
  }
  return out;
}

Outcome ObjectTable::DispatchPeer(const Call& call) const {
  if (call.member == "Ping" || call.member == "GetMachineId") {
    if (!call.args.empty()) return Error(BusError::InvalidArgs(), call.interface);
    Outcome out;
    // For Ping the result stays at its default, an empty list, which counts as success with no
    // values.
    out.interface = call.interface;
    if (call.member == "GetMachineId") out.result = Value::List{Value::String(machine_id_)};
    return out;
  }
  return Error(BusError::UnknownMethod(call.member), call.interface);
}

Outcome ObjectTable::DispatchUnregistered(const Call& call) const {
  const bool introspectable = call.interface.empty() || call.interface == kIntrospectableInterface;
  if (!introspectable) return Error(BusError::UnknownInterface(call.interface), call.interface);
  if (call.member != "Introspect")
    return Error(BusError::UnknownMethod(call.member), call.interface);
  if (!call.args.empty()) return Error(BusError::InvalidArgs(), kIntrospectableInterface);
  Outcome out;
  out.interface = kIntrospectableInterface;
  out.result = Value::List{Value::String(ChildNodesDocument(call.path))};
  return out;
}

std::string ObjectTable::ChildNodesDocument(const std::string& path) const {
  // The set sorts the segments and merges duplicates: with "/a/b" and "/a/c" registered, the root
  // lists "a" once. Its views point into the keys of objects_, which must not change while the
  // document is built.
  std::set<std::string_view> children;
  for (const auto& [registered, interfaces] : objects_) {
    std::string_view child = ChildSegment(path, registered);
    if (!child.empty()) children.insert(child);
  }
  std::string doc = "<node>";
  for (std::string_view child : children) {
    doc += "\n\t<node name=\"";
    doc += child;
    doc += "\"/>";
  }
  doc += "\n</node>";
  return doc;
}

}  // namespace bus
