/*
 * Binds the collection's operations to bus members. Each handler reads its arguments from ctx.in()
 * in signature order, calls the operation, and writes the result to ctx.out() in the order of the
 * output signature, or returns the operation's error. The handlers keep a reference to the
 * collection, so it must outlive the returned members.
 */
#include "pkg/collection/collection.h"

namespace collection {

using bus::CallContext;
using bus::Result;
using bus::Unit;

std::vector<bus::Member> CollectionMembers(Collection& c) {
  return {
      {"Get", "ss", "v",
       [&c](CallContext& ctx) -> Result<Unit> {
         // Arguments are read in statements of their own, since C++ leaves the order of evaluation
         // within one call's argument list open.
         const std::string_view interface = ctx.in().String();
         const std::string_view property = ctx.in().String();
         Result<bus::Value> r = c.Get(interface, property);
         if (!r.ok()) return r.error();
         ctx.out().Write(*r);
         return Unit{};
       }},
      {"GetAll", "s", "a{sv}",
       [&c](CallContext& ctx) -> Result<Unit> {
         Result<Properties> r = c.GetAll(ctx.in().String());
         if (!r.ok()) return r.error();
         WriteProperties(ctx.out(), *r);
         return Unit{};
       }},
      {"Set", "ssv", "",
       [&c](CallContext& ctx) -> Result<Unit> {
         const std::string_view interface = ctx.in().String();
         const std::string_view property = ctx.in().String();
         const bus::Value value = ctx.in().Variant();
         Result<Unit> r = c.Set(interface, property, value);
         if (!r.ok()) return r.error();
         return Unit{};
       }},
      {"CreateItem", "a{sv}(oayays)b", "oo",
       [&c](CallContext& ctx) -> Result<Unit> {
         ItemProperties properties = ReadItemProperties(ctx.in());
         secret::SecretStruct secret = ReadSecret(ctx.in());
         const bool replace = ctx.in().Bool();
         Result<CreateItemReply> r =
             c.CreateItem(std::move(properties), std::move(secret), replace);
         if (!r.ok()) return r.error();
         ctx.out().ObjectPath(r->item);
         ctx.out().ObjectPath(r->prompt);
         return Unit{};
       }},
      {"SearchItems", "a{ss}", "ao",
       [&c](CallContext& ctx) -> Result<Unit> {
         // The matches are numbers copied out under the lock, and PathBase is constant, so the
         // reply can be built later, on the worker, without touching the collection's guarded
         // state.
         WriteItemPaths(ctx, c.PathBase, c.SearchItems(ReadAttributes(ctx.in())));
         return Unit{};
       },
       bus::kSharesState, bus::kMayDefer},
      {"Delete", "", "o",
       [&c](CallContext& ctx) -> Result<Unit> {
         ctx.out().ObjectPath(c.Delete());
         return Unit{};
       }},
  };
}

}  // namespace collection
