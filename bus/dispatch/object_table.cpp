#include "bus/dispatch/object_table.h"

#include <set>

namespace bus {
namespace {

const Member* FindMember(const std::vector<Member>& members, std::string_view name) {
  for (const Member& m : members) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

Target Refuse(BusError error) {
  Target t;
  t.kind = Target::Kind::kError;
  t.error = std::move(error);
  return t;
}

Target Found(Target::Kind kind, std::string_view interface, const Member* member = nullptr) {
  Target t;
  t.kind = kind;
  t.interface = interface;
  t.member = member;
  return t;
}

// The first segment of `path` below `parent`, or empty when path is not
// strictly below it.
std::string_view ChildSegment(std::string_view parent, std::string_view path) {
  std::string_view rest;
  // The root already ends in a slash, so its children start at index 1, and "/" itself has none.
  if (parent == "/") {
    if (path.size() < 2 || path[0] != '/') return {};
    rest = path.substr(1);
  } else {
    // The prefix must end at a slash: below "/a", "/a/b/c" gives "b", while "/abc" gives nothing.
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
      // Keeps the interface's place in registration order but destroys the old members, so
      // pointers from earlier Resolve calls dangle.
      existing.members = std::move(members);
      return;
    }
  }
  interfaces.push_back(Interface{interface, std::move(members)});
}

Target ObjectTable::Resolve(std::string_view path, std::string_view interface,
                            std::string_view member) const {
  if (interface == kPeerInterface) {
    if (member == "Ping") return Found(Target::Kind::kPing, kPeerInterface);
    if (member == "GetMachineId") return Found(Target::Kind::kGetMachineId, kPeerInterface);
    return Refuse(BusError::UnknownMethod(std::string(member)));
  }

  auto object = objects_.find(path);
  if (object == objects_.end()) {
    if (!interface.empty() && interface != kIntrospectableInterface) {
      return Refuse(BusError::UnknownInterface(std::string(interface)));
    }
    if (member != "Introspect") return Refuse(BusError::UnknownMethod(std::string(member)));
    return Found(Target::Kind::kChildNodes, kIntrospectableInterface);
  }

  if (!interface.empty()) {
    for (const Interface& iface : object->second) {
      if (iface.name != interface) continue;
      if (const Member* m = FindMember(iface.members, member)) {
        return Found(Target::Kind::kMember, iface.name, m);
      }
      return Refuse(BusError::UnknownMethod(std::string(member)));
    }
    return Refuse(BusError::UnknownInterface(std::string(interface)));
  }
  // No interface named: member names are unique across one path's interfaces.
  for (const Interface& iface : object->second) {
    if (const Member* m = FindMember(iface.members, member)) {
      return Found(Target::Kind::kMember, iface.name, m);
    }
  }
  return Refuse(BusError::UnknownMethod(std::string(member)));
}

std::string ObjectTable::ChildNodesDocument(std::string_view path) const {
  // The set sorts and merges: "/a/b" and "/a/c" list "a" once below "/". Its views point into the
  // keys of objects_, which this const method leaves alone.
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
