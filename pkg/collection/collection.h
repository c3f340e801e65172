// A collection of stored items and its six operations.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bus/dispatch/member.h"
#include "bus/result.h"
#include "bus/value.h"
#include "bus/wire/reader.h"
#include "bus/wire/writer.h"
#include "pkg/api/names.h"
#include "pkg/collection/item_store.h"
#include "pkg/secret/secret.h"
#include "util/annotated_mutex.h"

namespace collection {

/// The one lock that guards the whole state: the service, every collection
/// and every item. Owned by the service; collections refer to it. The event
/// loop takes it without waiting around a call whose members take it again
/// (ObjectTable::ShareStateUnder): hence recursive.
using StateLock = util::RecursiveMutex;

using api::kAttributesProperty;
using api::kCollectionInterface;
using api::kLabelProperty;

/// What CreateItem takes from its properties argument ("a{sv}").
struct ItemProperties {
  /// The "org.freedesktop.Secret.Item.Attributes" entry, when it holds an
  /// "a{ss}" (the last entry of that key decides).
  std::optional<secret::AttributeTable> attributes;
  /// The "org.freedesktop.Secret.Item.Label" entry when it holds an "s";
  /// else empty.
  std::string label;
};

/// Reads a properties argument ("a{sv}") for CreateItem, skipping the
/// entries it has no use for without decoding them.
ItemProperties ReadItemProperties(bus::wire::Reader& in);

/// The collection's properties as they were at one moment.
struct Properties {
  std::vector<std::string> Items;
  std::string Label;
  std::string Locked;
  std::uint64_t Created = 0;
  std::uint64_t Modified = 0;
};

/// Writes the properties as an "a{sv}", each variant of the type its
/// property has.
void WriteProperties(bus::wire::Writer& out, const Properties& p);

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

  // Fields: each GUARDED_BY the state lock, but PathBase.
  std::vector<std::string> Items GUARDED_BY(lock_);
  /// The stored items, keyed by path. Item paths are always PathBase/n, so
  /// the store keys them by n (from 1): ItemPath(n) is the path.
  ItemStore Cache GUARDED_BY(lock_);
  std::int64_t PathCount GUARDED_BY(lock_) = 0;
  /// Fixed at construction, so read without the lock.
  const std::string PathBase;
  std::string Private GUARDED_BY(lock_);
  std::string Label GUARDED_BY(lock_);
  std::string Locked GUARDED_BY(lock_);
  std::uint64_t Created GUARDED_BY(lock_) = 0;
  std::uint64_t Modified GUARDED_BY(lock_) = 0;

  // Operations: each takes the state lock for its whole run.
  bus::Result<bus::Value> Get(std::string_view interface, std::string_view property)
      EXCLUDES(lock_);
  bus::Result<Properties> GetAll(std::string_view interface) EXCLUDES(lock_);
  /// value is the call's variant ("v") argument.
  bus::Result<bus::Unit> Set(std::string_view interface, std::string_view property,
                             const bus::Value& value) EXCLUDES(lock_);
  bus::Result<CreateItemReply> CreateItem(ItemProperties properties, secret::SecretStruct secret,
                                          bool replace) EXCLUDES(lock_);
  /// The numbers of the matching items (item n is ItemPath(n)).
  std::vector<std::uint32_t> SearchItems(const secret::AttributeTable& attributes) EXCLUDES(lock_);
  std::string Delete();

  /// Appends the numbers of the items matching query. The caller holds the
  /// lock.
  void AppendMatchesLocked(const secret::AttributeTable& query,
                           std::vector<std::uint32_t>& out) const REQUIRES(lock_);
  /// The path the next stored item takes: PathBase + "/" + (PathCount + 1).
  std::string pathBuilder() const REQUIRES(lock_);
  /// The path of item number n (from 1).
  std::string ItemPath(std::size_t n) const;

  /// For a caller that holds held, the state lock of the service this
  /// collection belongs to: tells the analysis that this collection's lock
  /// is held too, which it cannot see through the reference. Aborts if the
  /// two are not the same lock.
  void AssertLockIs(const StateLock& held) const REQUIRES(held) ASSERT_CAPABILITY(lock_);

 private:
  bus::Value PropertyLocked(std::string_view property) const REQUIRES(lock_);

  // How many more pairs the index holds before it must grow, as of the
  // last commit: read without the lock, so that CreateItem knows when to
  // make the index's room before it takes the lock to commit.
  std::atomic<std::size_t> index_room_left_;
  StateLock& lock_;
};

/// The members the collection answers on the bus, bound to c.
std::vector<bus::Member> CollectionMembers(Collection& c);

/// An "a{ss}" argument as a table.
secret::AttributeTable ReadAttributes(bus::wire::Reader& in);
/// An "(oayays)" argument as a SecretStruct.
secret::SecretStruct ReadSecret(bus::wire::Reader& in);

/// Writes the paths base + "/" + n of numbers as an "ao"; past
/// kInlinePaths of them the array is handed to the worker to build.
void WriteItemPaths(bus::CallContext& ctx, std::string base, std::vector<std::uint32_t> numbers);
void WriteItemPaths(bus::wire::Writer& out, std::string_view base,
                    const std::vector<std::uint32_t>& numbers);
/// The same paths as elements of an array the caller has begun.
void WriteItemPathElements(bus::wire::Writer& out, std::string_view base,
                           const std::vector<std::uint32_t>& numbers);
/// More paths than this are not written on the event loop.
inline constexpr std::size_t kInlinePaths = 2048;

}  // namespace collection
