/*
 * Fills the object table with what the daemon answers: the service's members on the base path, the
 * default collection's on its own path, and the same Introspect member on both. Handlers that
 * share state are tied to the service's one state lock.
 */
#include "pkg/service/objects.h"

#include <string>
#include <vector>

#include "pkg/collection/collection.h"
#include "pkg/xml/introspection.h"

namespace service {
namespace {

std::vector<bus::Member> IntrospectMembers() {
  // A fixed document: nothing shared, so it is answered even while the
  // worker holds the state.
  return {{"Introspect", "", "s",
           [](bus::CallContext& ctx) -> bus::Result<bus::Unit> {
             ctx.out().String(xml::IntrospectionDocument());
             return bus::Unit{};
           },
           false}};
}

}  // namespace

// The service members hold s by reference, and the lock and the collection handed over are parts
// of s too.
void RegisterObjects(bus::ObjectTable& table, Service& s) {
  table.ShareStateUnder(s.StateLock());
  table.Register(api::kBasePath, api::kServiceInterface, ServiceMembers(s));
  table.Register(api::kCollectionPath, api::kPropertiesInterface,
                 collection::CollectionMembers(s.DefaultCollection()));
  table.Register(api::kBasePath, bus::kIntrospectableInterface, IntrospectMembers());
  table.Register(api::kCollectionPath, bus::kIntrospectableInterface, IntrospectMembers());
}

}  // namespace service
