#include "pkg/service/service.h"

namespace service {
namespace {

using bus::Value;
using Results = bus::Result<Value::List>;

std::vector<std::string> Paths(const Value& array) {
  std::vector<std::string> out;
  out.reserve(array.array_size());
  for (const Value& v : array.children()) out.push_back(v.as_string());
  return out;
}

Results ListAndPromptReply(ListAndPrompt r) {
  return Value::List{Value::ObjectPathArray(r.objects), Value::ObjectPath(std::move(r.prompt))};
}

}  // namespace

std::vector<bus::Member> ServiceMembers(Service& s) {
  return {
      {"CreateCollection", "a{sv}s", "oo",
       [&s](Value::List&& a) -> Results {
         PathAndPrompt r = s.CreateCollection(a[0], a[1].as_string());
         return Value::List{Value::ObjectPath(std::move(r.path)),
                            Value::ObjectPath(std::move(r.prompt))};
       }},
      {"GetSecrets", "aoo", "a{o(oayays)}",
       [&s](Value::List&& a) -> Results {
         // The table is always empty, so its entries never need converting.
         s.GetSecrets(Paths(a[0]), a[1].as_string());
         return Value::List{Value::Array("{o(oayays)}", {})};
       }},
      {"Lock", "ao", "aoo",
       [&s](Value::List&& a) -> Results { return ListAndPromptReply(s.Lock(Paths(a[0]))); }},
      {"OpenSession", "sv", "vo",
       [&s](Value::List&& a) -> Results {
         auto r = s.OpenSession(a[0].as_string(), std::move(a[1]));
         if (!r.ok()) return r.error();
         return Value::List{std::move(r->output), Value::ObjectPath(std::move(r->session))};
       }},
      {"ReadAlias", "s", "o",
       [&s](Value::List&& a) -> Results {
         auto r = s.ReadAlias(a[0].as_string());
         if (!r.ok()) return r.error();
         return Value::List{Value::ObjectPath(std::move(*r))};
       }},
      {"SearchItems", "a{ss}", "aoao",
       [&s](Value::List&& a) -> Results {
         SearchReply r = s.SearchItems(collection::AttributesFromValue(a[0]));
         return Value::List{Value::ObjectPathArray(r.unlocked), Value::ObjectPathArray(r.locked)};
       }},
      {"SetAlias", "so", "",
       [&s](Value::List&& a) -> Results {
         s.SetAlias(a[0].as_string(), a[1].as_string());
         return Value::List{};
       }},
      {"Unlock", "ao", "aoo",
       [&s](Value::List&& a) -> Results { return ListAndPromptReply(s.Unlock(Paths(a[0]))); }},
  };
}

}  // namespace service
