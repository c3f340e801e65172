/*
 * Binds the service's operations to the bus: each row gives a member's name, its input and output
 * signatures and a handler that reads arguments from ctx.in(), calls the Service and writes the
 * reply to ctx.out(). Arguments must be read and replies written in signature order. Handlers take
 * no lock themselves; the Service methods that need it do.
 */
#include "pkg/service/service.h"

namespace service {
namespace {

using bus::CallContext;
using bus::Result;
using bus::Unit;
using bus::wire::Writer;

// Members whose reply is fixed look at no state: Member::shares_state.
constexpr bool kFixedReply = false;

// An empty "ao" and the prompt "/".
void WriteNothingAndNoPrompt(Writer& out, const ListAndPrompt& r) {
  // BeginArray runs first and its result goes straight to EndArray, which leaves an array with no
  // elements.
  out.EndArray(out.BeginArray('o'));
  out.ObjectPath(r.prompt);
}

void WriteSearchReply(Writer& out, const SearchReply& r) {
  // One "ao" holding every collection's block of paths, then the empty
  // locked list.
  const auto unlocked = out.BeginArray('o');
  // The array stays open across all blocks, so the client sees one flat list and not one per
  // collection.
  for (const CollectionMatches& block : r.unlocked) {
    collection::WriteItemPathElements(out, block.path_base, block.numbers);
  }
  out.EndArray(unlocked);
  out.EndArray(out.BeginArray('o'));
}

}  // namespace

// The handlers capture s by reference, so it must outlive the returned members.
std::vector<bus::Member> ServiceMembers(Service& s) {
  return {
      {"CreateCollection", "a{sv}s", "oo",
       [&s](CallContext& ctx) -> Result<Unit> {
         // The properties come first on the wire, so they must be stepped over before the alias
         // can be read.
         ctx.in().Skip("a{sv}");
         PathAndPrompt r = s.CreateCollection(ctx.in().String());
         ctx.out().ObjectPath(r.path);
         ctx.out().ObjectPath(r.prompt);
         return Unit{};
       }},
      {"GetSecrets", "aoo", "a{o(oayays)}",
       [&s](CallContext& ctx) -> Result<Unit> {
         // The table is always empty, so its entries never need converting.
         s.GetSecrets();
         // The element type matters even with no entries: D-Bus pads after the array length to the
         // element's alignment, which is 8 bytes for a dict entry.
         ctx.out().EndArray(ctx.out().BeginArray('{'));
         return Unit{};
       },
       kFixedReply},
      {"Lock", "ao", "aoo",
       [&s](CallContext& ctx) -> Result<Unit> {
         WriteNothingAndNoPrompt(ctx.out(), s.Lock());
         return Unit{};
       },
       kFixedReply},
      {"OpenSession", "sv", "vo",
       [&s](CallContext& ctx) -> Result<Unit> {
         // Read in a statement of its own, because C++ does not fix the order in which the
         // arguments of one call are evaluated and the algorithm precedes the variant on the wire.
         const std::string_view algorithm = ctx.in().String();
         Result<OpenSessionReply> r = s.OpenSession(algorithm, ctx.in().Variant());
         // An error leaves before anything is written, so no half-built reply remains in
         // ctx.out().
         if (!r.ok()) return r.error();
         ctx.out().Write(r->output);
         ctx.out().ObjectPath(r->session);
         return Unit{};
       }},
      {"ReadAlias", "s", "o",
       [&s](CallContext& ctx) -> Result<Unit> {
         Result<std::string> r = s.ReadAlias(ctx.in().String());
         if (!r.ok()) return r.error();
         ctx.out().ObjectPath(*r);
         return Unit{};
       }},
      {"SearchItems", "a{ss}", "aoao",
       [&s](CallContext& ctx) -> Result<Unit> {
         SearchReply r = s.SearchItems(collection::ReadAttributes(ctx.in()));
         std::size_t count = 0;
         std::size_t held = 0;
         for (const CollectionMatches& block : r.unlocked) {
           count += block.numbers.size();
           // Estimates the bytes the reply keeps alive: a 30-byte path base with 1000 four-byte
           // numbers counts as 4030. Both totals must be taken before r is moved into the closure
           // below.
           held += block.path_base.size() + block.numbers.size() * sizeof block.numbers[0];
         }
         // The closure owns the reply and refers to neither the service nor this frame, so it can
         // still be run once the handler has returned.
         ctx.WriteBody(count > collection::kInlinePaths, held,
                       [r = std::move(r)](Writer& out) { WriteSearchReply(out, r); });
         return Unit{};
       },
       bus::kSharesState, bus::kMayDefer},
      {"SetAlias", "so", "",
       [&s](CallContext& ctx) -> Result<Unit> {
         // Taken out before the call for the same reason as in OpenSession: the name must be read
         // ahead of the path.
         const std::string_view name = ctx.in().String();
         s.SetAlias(name, ctx.in().ObjectPath());
         return Unit{};
       }},
      {"Unlock", "ao", "aoo",
       [&s](CallContext& ctx) -> Result<Unit> {
         WriteNothingAndNoPrompt(ctx.out(), s.Unlock());
         return Unit{};
       },
       kFixedReply},
  };
}

}  // namespace service
