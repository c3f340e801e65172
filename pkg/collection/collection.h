// A collection of stored items and its six operations.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "bus/object_table.h"
#include "bus/result.h"
#include "bus/value.h"
#include "pkg/collection/item_store.h"
#include "pkg/secret/secret.h"

namespace collection {

/// The one lock that guards the whole state: the service, every collection
/// and every item. Owned by the service; collections refer to it.
using StateLock = std::mutex;

/// The interface name the property operations expect as their first argument.
inline constexpr char kCollectionInterface[] = "org.freedesktop.Secret.Collection";
inline constexpr char kAttributesProperty[] = "org.freedesktop.Secret.Item.Attributes";
inline constexpr char kLabelProperty[] = "org.freedesktop.Secret.Item.Label";

struct CreateItemReply {
  std::string item;
  std::string prompt;
};

class Collection {
 public:
  Collection(StateLock& lock, std::string path_base, std::string label, std::uint64_t created,
             std::uint64_t modified);
  Collection(const Collection&) = delete;
  Collection& operator=(const Collection&) = delete;

  // Fields. Read or change them only with the state lock held.
  std::vector<std::string> Items;
  /// The stored items, keyed by path. Item paths are always PathBase/n, so
  /// the store keys them by n (from 1): ItemPath(n) is the path.
  ItemStore Cache;
  std::int64_t PathCount = 0;
  std::string PathBase;
  std::string Private;
  std::string Label;
  std::string Locked;
  std::uint64_t Created = 0;
  std::uint64_t Modified = 0;

  // Operations: each takes the state lock for its whole run.
  bus::Result<bus::Value> Get(const std::string& interface, const std::string& property);
  bus::Result<bus::Value> GetAll(const std::string& interface);
  /// value is the call's variant ("v") argument.
  bus::Result<bus::Unit> Set(const std::string& interface, const std::string& property,
                             const bus::Value& value);
  bus::Result<CreateItemReply> CreateItem(const bus::Value& properties, secret::SecretStruct secret,
                                          bool replace);
  std::vector<std::string> SearchItems(const secret::AttributeTable& attributes);
  std::string Delete();

  /// Appends the paths of the items matching query. The caller holds the lock.
  void AppendMatchesLocked(const secret::AttributeTable& query, std::vector<std::string>& out) const;
  /// The path the next stored item takes: PathBase + "/" + (PathCount + 1).
  std::string pathBuilder() const;
  /// The path of item number n (from 1).
  std::string ItemPath(std::size_t n) const;

 private:
  bus::Value PropertyLocked(const std::string& property) const;

  StateLock& lock_;
};

/// The members the collection answers on the bus, bound to c.
std::vector<bus::Member> CollectionMembers(Collection& c);

/// An "a{ss}" value as a table.
secret::AttributeTable AttributesFromValue(const bus::Value& dict);
/// An "(oayays)" value as a SecretStruct, moving the byte arrays out.
secret::SecretStruct SecretFromValue(bus::Value&& value);

}  // namespace collection
