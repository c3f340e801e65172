#include "pkg/collection/collection.h"

namespace collection {
namespace {

using bus::Value;

bus::Result<Value::List> One(bus::Result<Value> r) {
  if (!r.ok()) return r.error();
  return Value::List{std::move(*r)};
}

}  // namespace

std::vector<bus::Member> CollectionMembers(Collection& c) {
  return {
      {"Get", "ss", "v",
       [&c](Value::List&& a) { return One(c.Get(a[0].as_string(), a[1].as_string())); }},
      {"GetAll", "s", "a{sv}", [&c](Value::List&& a) { return One(c.GetAll(a[0].as_string())); }},
      {"Set", "ssv", "",
       [&c](Value::List&& a) -> bus::Result<Value::List> {
         auto r = c.Set(a[0].as_string(), a[1].as_string(), a[2]);
         if (!r.ok()) return r.error();
         return Value::List{};
       }},
      {"CreateItem", "a{sv}(oayays)b", "oo",
       [&c](Value::List&& a) -> bus::Result<Value::List> {
         auto r = c.CreateItem(a[0], SecretFromValue(std::move(a[1])), a[2].as_bool());
         if (!r.ok()) return r.error();
         return Value::List{Value::ObjectPath(std::move(r->item)),
                            Value::ObjectPath(std::move(r->prompt))};
       }},
      {"SearchItems", "a{ss}", "ao",
       [&c](Value::List&& a) -> bus::Result<Value::List> {
         return Value::List{Value::ObjectPathArray(c.SearchItems(AttributesFromValue(a[0])))};
       }},
      {"Delete", "", "o",
       [&c](Value::List&&) -> bus::Result<Value::List> {
         return Value::List{Value::ObjectPath(c.Delete())};
       }},
  };
}

}  // namespace collection
