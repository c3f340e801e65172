#include "pkg/collection/collection.h"

#include <array>
#include <cstdlib>

namespace collection {
namespace {

using bus::BusError;
using bus::Value;

// From this many attributes on, CreateItem makes the index's room before it
// commits whatever the room left seems to be.
constexpr std::size_t kReserveIndexFrom = 4096;

constexpr std::array<const char*, 5> kProperties = {"Label", "Locked", "Created", "Modified",
                                                    "Items"};

}  // namespace

ItemProperties ReadItemProperties(bus::wire::Reader& in) {
  // The last of repeated keys wins, as when the table is filled in order.
  ItemProperties props;
  const auto end = in.BeginArray('{');
  // The reader moves strictly forward, so each branch has to consume the whole variant value, by
  // decoding or skipping it. Otherwise the next BeginStruct would start in the middle of a value.
  while (in.More(end)) {
    in.BeginStruct();
    const std::string_view key = in.String();
    const std::string_view type = in.VariantSignature();
    if (key == kAttributesProperty) {
      if (type == "a{ss}") {
        props.attributes = ReadAttributes(in);
      } else {
        // An attributes entry of another type also undoes an earlier good one, and CreateItem then
        // refuses the call.
        props.attributes.reset();
        in.Skip(type);
      }
    } else if (key == kLabelProperty && type == "s") {
      props.label = in.String();
    } else {
      if (key == kLabelProperty) props.label.clear();
      in.Skip(type);
    }
  }
  return props;
}

Collection::Collection(StateLock& lock, std::string path_base, std::string label,
                       std::uint64_t created, std::uint64_t modified)
    : Items{"/"},
      PathBase(std::move(path_base)),
      Label(std::move(label)),
      Created(created),
      Modified(modified),
      index_room_left_(Cache.IndexRoomLeft()),
      lock_(lock) {}

// An unknown name gives an invalid Value, which Get turns into its error.
Value Collection::PropertyLocked(std::string_view property) const {
  if (property == "Items") return Value::Variant(Value::ObjectPathArray(Items));
  if (property == "Label") return Value::Variant(Value::String(Label));
  if (property == "Locked") return Value::Variant(Value::String(Locked));
  if (property == "Created") return Value::Variant(Value::Uint64(Created));
  if (property == "Modified") return Value::Variant(Value::Uint64(Modified));
  return Value();
}

bus::Result<Value> Collection::Get(std::string_view interface, std::string_view property) {
  if (interface != kCollectionInterface) return BusError::Failed("no such property");
  util::MutexLock guard(lock_);
  Value v = PropertyLocked(property);
  if (!v.valid()) return BusError::Failed("no such property");
  return v;
}

bus::Result<Properties> Collection::GetAll(std::string_view interface) {
  if (interface != kCollectionInterface) return BusError::Failed("no such interface");
  util::MutexLock guard(lock_);
  // Copying all five under one lock keeps them consistent with each other, and lets
  // WriteProperties encode them after the lock is released.
  return Properties{Items, Label, Locked, Created, Modified};
}

void WriteProperties(bus::wire::Writer& out, const Properties& p) {
  // Written straight, in the order of kProperties, without a value tree.
  const auto entries = out.BeginArray('{');
  // Opens one dictionary entry up to its variant's signature. The caller must write a value of
  // exactly that signature next.
  auto entry = [&](std::string_view name, std::string_view signature) {
    out.BeginStruct();
    out.String(name);
    out.Signature(signature);
  };
  entry(kProperties[0], "s");
  out.String(p.Label);
  entry(kProperties[1], "s");
  out.String(p.Locked);
  entry(kProperties[2], "t");
  out.Uint64(p.Created);
  entry(kProperties[3], "t");
  out.Uint64(p.Modified);
  entry(kProperties[4], "ao");
  const auto items = out.BeginArray('o');
  for (const std::string& item : p.Items) out.ObjectPath(item);
  out.EndArray(items);
  out.EndArray(entries);
}

bus::Result<bus::Unit> Collection::Set(std::string_view interface, std::string_view property,
                                       const Value& value) {
  if (interface != kCollectionInterface || property != "Label") {
    return BusError::Failed("no such property");
  }
  // The argument is the variant itself, so the type check has to look at the value it wraps.
  const Value& held = value.inner();
  if (held.signature() != "s") return BusError::Failed("invalid type");
  util::MutexLock guard(lock_);
  Label = held.as_string();
  return bus::Unit{};
}

bus::Result<CreateItemReply> Collection::CreateItem(ItemProperties properties,
                                                    secret::SecretStruct secret, bool /*replace*/) {
  // Everything is checked, converted and made ready to store before the
  // lock is taken and state changes: a failed call consumes no item number,
  // and a large item holds the lock only while it is committed.
  if (!properties.attributes) return BusError::NoSuchObject();
  secret::CacheItem item;
  item.LookupProps = std::move(*properties.attributes);
  item.Label = std::move(properties.label);
  item.Secret = std::move(secret);
  // Declared before the guard: what the commit leaves in it (an outgrown
  // index, the copied data run) is freed after the lock is released.
  ItemStore::PreparedItem prepared = ItemStore::Prepare(std::move(item));
  const std::size_t pairs = prepared.pair_count();
  if (pairs >= kReserveIndexFrom || pairs > index_room_left_.load(std::memory_order_relaxed)) {
    // The index may have to grow for this item: its new table is allocated
    // between two short holds of the lock rather than in one long one. The
    // room left is a hint read without the lock; should another item
    // commit in between, Commit grows the index itself as for any item.
    std::size_t slots = 0;
    {
      util::MutexLock guard(lock_);
      slots = Cache.IndexSizeFor(prepared);
    }
    ItemStore::ReserveIndex(prepared, slots);
  }

  util::MutexLock guard(lock_);
  std::string path = pathBuilder();
  Cache.Commit(std::move(prepared));
  ++PathCount;
  index_room_left_.store(Cache.IndexRoomLeft(), std::memory_order_relaxed);
  return CreateItemReply{std::move(path), "/"};
}

std::vector<std::uint32_t> Collection::SearchItems(const secret::AttributeTable& attributes) {
  std::vector<std::uint32_t> out;
  util::MutexLock guard(lock_);
  AppendMatchesLocked(attributes, out);
  return out;
}

std::string Collection::Delete() { return "/"; }

// Separate from SearchItems so that a caller already holding the lock can gather matches from
// several collections into one vector; out is added to, not cleared.
void Collection::AppendMatchesLocked(const secret::AttributeTable& query,
                                     std::vector<std::uint32_t>& out) const {
  Cache.Search(query, out);
}

std::string Collection::pathBuilder() const {
  return ItemPath(static_cast<std::size_t>(PathCount) + 1);
}

std::string Collection::ItemPath(std::size_t n) const { return PathBase + "/" + std::to_string(n); }

void Collection::AssertLockIs(const StateLock& held) const {
  // A collection built with another lock than its service's would let two
  // threads into the state at once: no call may go on.
  if (&held != &lock_) std::abort();
}

secret::AttributeTable ReadAttributes(bus::wire::Reader& in) {
  std::vector<secret::AttributeTable::Pair> pairs;
  const auto end = in.BeginArray('{');
  while (in.More(end)) {
    in.BeginStruct();
    std::string_view key = in.String();
    std::string_view value = in.String();
    pairs.emplace_back(key, value);
  }
  return secret::AttributeTable::FromPairs(std::move(pairs));
}

// The reads follow the order of the signature "(oayays)": session path, parameters, value, content
// type. Reordering them would misread the argument.
secret::SecretStruct ReadSecret(bus::wire::Reader& in) {
  in.BeginStruct();
  secret::SecretStruct s;
  s.Session = in.ObjectPath();
  std::span<const std::uint8_t> parameters = in.ByteArray();
  s.Parameters.assign(parameters.begin(), parameters.end());
  std::span<const std::uint8_t> value = in.ByteArray();
  s.Value.assign(value.begin(), value.end());
  s.ContentType = in.String();
  return s;
}

void WriteItemPathElements(bus::wire::Writer& out, std::string_view base,
                           const std::vector<std::uint32_t>& numbers) {
  // One path buffer, rewritten from the "/" on for each number.
  std::string path(base);
  path += '/';
  const std::size_t stem = path.size();
  // Digits are filled in from the back of the buffer: 307 stores '7', '0', '3' and p ends at the
  // '3'. Ten places suffice for the largest 32-bit number, 4294967295, and the do-while still
  // gives one digit for 0.
  for (std::uint32_t n : numbers) {
    path.resize(stem);
    char digits[10];
    char* end = digits + sizeof digits;
    char* p = end;
    do {
      *--p = static_cast<char>('0' + n % 10);
      n /= 10;
    } while (n != 0);
    path.append(p, end);
    out.ObjectPath(path);
  }
}

void WriteItemPaths(bus::wire::Writer& out, std::string_view base,
                    const std::vector<std::uint32_t>& numbers) {
  const auto array = out.BeginArray('o');
  WriteItemPathElements(out, base, numbers);
  out.EndArray(array);
}

void WriteItemPaths(bus::CallContext& ctx, std::string base, std::vector<std::uint32_t> numbers) {
  // Exactly 2048 numbers still count as small; 2049 do not.
  const bool large = numbers.size() > kInlinePaths;
  // The bytes the closure keeps alive, such as 30 + 3000 * 4 = 12030 for a 30-character base and
  // 3000 numbers. It has to be computed before the captures below move both away.
  const std::size_t held = base.size() + numbers.size() * sizeof numbers[0];
  ctx.WriteBody(large, held,
                [base = std::move(base), numbers = std::move(numbers)](bus::wire::Writer& out) {
                  WriteItemPaths(out, base, numbers);
                });
}

}  // namespace collection
