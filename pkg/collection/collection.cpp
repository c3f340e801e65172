#include "pkg/collection/collection.h"

#include <array>

namespace collection {
namespace {

using bus::BusError;
using bus::Value;

constexpr std::array<const char*, 5> kProperties = {"Label", "Locked", "Created", "Modified",
                                                    "Items"};

// The value of an entry of an "a{sv}" table, or nullptr. The last of repeated
// keys wins, as when the table is filled in order.
const Value* FindProperty(const Value& properties, const std::string& key) {
  const Value* found = nullptr;
  for (const Value& entry : properties.children()) {
    if (entry.children()[0].as_string() == key) found = &entry.children()[1];
  }
  return found;
}

}  // namespace

Collection::Collection(StateLock& lock, std::string path_base, std::string label,
                       std::uint64_t created, std::uint64_t modified)
    : Items{"/"},
      PathBase(std::move(path_base)),
      Label(std::move(label)),
      Created(created),
      Modified(modified),
      lock_(lock) {}

Value Collection::PropertyLocked(const std::string& property) const {
  if (property == "Items") return Value::Variant(Value::ObjectPathArray(Items));
  if (property == "Label") return Value::Variant(Value::String(Label));
  if (property == "Locked") return Value::Variant(Value::String(Locked));
  if (property == "Created") return Value::Variant(Value::Uint64(Created));
  if (property == "Modified") return Value::Variant(Value::Uint64(Modified));
  return Value();
}

bus::Result<Value> Collection::Get(const std::string& interface, const std::string& property) {
  if (interface != kCollectionInterface) return BusError::Failed("no such property");
  std::lock_guard guard(lock_);
  Value v = PropertyLocked(property);
  if (!v.valid()) return BusError::Failed("no such property");
  return v;
}

bus::Result<Value> Collection::GetAll(const std::string& interface) {
  if (interface != kCollectionInterface) return BusError::Failed("no such interface");
  std::lock_guard guard(lock_);
  Value::List entries;
  for (const char* name : kProperties) {
    entries.push_back(Value::DictEntry(Value::String(name), PropertyLocked(name)));
  }
  return Value::Array("{sv}", std::move(entries));
}

bus::Result<bus::Unit> Collection::Set(const std::string& interface, const std::string& property,
                                       const Value& value) {
  if (interface != kCollectionInterface || property != "Label") {
    return BusError::Failed("no such property");
  }
  const Value& held = value.inner();
  if (held.signature() != "s") return BusError::Failed("invalid type");
  std::lock_guard guard(lock_);
  Label = held.as_string();
  return bus::Unit{};
}

bus::Result<CreateItemReply> Collection::CreateItem(const Value& properties,
                                                    secret::SecretStruct secret,
                                                    bool /*replace*/) {
  // Everything is checked and converted before the lock is taken and state
  // changes: a failed call consumes no item number.
  const Value* attributes = FindProperty(properties, kAttributesProperty);
  if (attributes == nullptr || attributes->inner().signature() != "a{ss}") {
    return BusError::NoSuchObject();
  }
  secret::CacheItem item;
  item.LookupProps = AttributesFromValue(attributes->inner());
  if (const Value* label = FindProperty(properties, kLabelProperty);
      label != nullptr && label->inner().signature() == "s") {
    item.Label = label->inner().as_string();
  }
  item.Secret = std::move(secret);

  std::lock_guard guard(lock_);
  std::string path = pathBuilder();
  Cache.Add(std::move(item));
  ++PathCount;
  return CreateItemReply{std::move(path), "/"};
}

std::vector<std::string> Collection::SearchItems(const secret::AttributeTable& attributes) {
  std::vector<std::string> out;
  std::lock_guard guard(lock_);
  AppendMatchesLocked(attributes, out);
  return out;
}

std::string Collection::Delete() { return "/"; }

void Collection::AppendMatchesLocked(const secret::AttributeTable& query,
                                     std::vector<std::string>& out) const {
  std::vector<std::uint32_t> numbers;
  Cache.Search(query, numbers);
  out.reserve(out.size() + numbers.size());
  for (std::uint32_t n : numbers) out.push_back(ItemPath(n));
}

std::string Collection::pathBuilder() const { return ItemPath(static_cast<std::size_t>(PathCount) + 1); }

std::string Collection::ItemPath(std::size_t n) const {
  return PathBase + "/" + std::to_string(n);
}

secret::AttributeTable AttributesFromValue(const Value& dict) {
  std::vector<secret::AttributeTable::Pair> pairs;
  pairs.reserve(dict.array_size());
  for (const Value& entry : dict.children()) {
    pairs.emplace_back(entry.children()[0].as_string(), entry.children()[1].as_string());
  }
  return secret::AttributeTable::FromPairs(std::move(pairs));
}

secret::SecretStruct SecretFromValue(Value&& value) {
  Value::List& f = value.children();
  return secret::SecretStruct{f[0].as_string(), std::move(f[1].as_bytes()),
                              std::move(f[2].as_bytes()), f[3].as_string()};
}

}  // namespace collection
