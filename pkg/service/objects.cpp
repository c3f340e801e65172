#include "pkg/service/objects.h"

#include <string>
#include <vector>

#include "pkg/collection/collection.h"
#include "pkg/xml/introspection.h"

namespace service {
namespace {

std::vector<bus::Member> IntrospectMembers() {
  return {{"Introspect", "", "s", [](bus::CallContext& ctx) -> bus::Result<bus::Unit> {
             ctx.out().String(xml::IntrospectionDocument());
             return bus::Unit{};
           }}};
}

}  // namespace

void RegisterObjects(bus::ObjectTable& table, Service& s) {
  table.Register(kBasePath, kServiceInterface, ServiceMembers(s));
  table.Register(kCollectionPath, kPropertiesInterface,
                 collection::CollectionMembers(s.DefaultCollection()));
  table.Register(kBasePath, bus::kIntrospectableInterface, IntrospectMembers());
  table.Register(kCollectionPath, bus::kIntrospectableInterface, IntrospectMembers());
}

}  // namespace service
