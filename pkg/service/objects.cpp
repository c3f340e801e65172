#include "pkg/service/objects.h"

#include <string>
#include <vector>

#include "pkg/collection/collection.h"
#include "pkg/xml/introspection.h"

namespace service {
namespace {

std::vector<bus::Member> IntrospectMembers() {
  return {{"Introspect", "", "s", [](bus::Value::List&&) -> bus::Result<bus::Value::List> {
             return bus::Value::List{bus::Value::String(std::string(xml::IntrospectionDocument()))};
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
