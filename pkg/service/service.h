// The service: the root of the state, and its eight operations.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bus/dispatch/member.h"
#include "bus/result.h"
#include "bus/value.h"
#include "pkg/api/names.h"
#include "pkg/collection/collection.h"

namespace service {

using api::kDefaultAlias;
using api::kDefaultAliasPath;
using api::kServiceInterface;
inline constexpr char kNoObject[] = "/";

/// Whole seconds since 1970-01-01 00:00:00 UTC.
using Clock = std::function<std::uint64_t()>;
/// Receives each session line, newline included.
using LineSink = std::function<void(std::string_view line)>;

std::uint64_t SystemClock();
/// Writes to standard output at once, unbuffered; a closed or broken
/// standard output is ignored.
void WriteToStdout(std::string_view line);

struct OpenSessionReply {
  bus::Value output;
  std::string session;
};

struct PathAndPrompt {
  std::string path;
  std::string prompt;
};

/// The matches of one collection: its items' numbers; the paths are
/// path_base + "/" + n.
struct CollectionMatches {
  std::string path_base;
  std::vector<std::uint32_t> numbers;
};

/// A search's matches, all unlocked. The reply's second list, the locked
/// items, is always empty: the member writes it empty by itself.
struct SearchReply {
  std::vector<CollectionMatches> unlocked;  // a block per collection
};

struct ListAndPrompt {
  std::vector<std::string> objects;
  std::string prompt;
};

class Service {
 public:
  Service(const std::string& base, const Clock& clock, LineSink session_log);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Fields: each GUARDED_BY the state lock, but the two bases.
  std::map<std::string, std::unique_ptr<collection::Collection>> Cache GUARDED_BY(lock_);
  std::vector<std::string> Collections GUARDED_BY(lock_);
  std::int64_t PathCount GUARDED_BY(lock_) = 0;
  std::map<std::string, std::string, std::less<>> Alias GUARDED_BY(lock_);
  /// Fixed at construction, so read without the lock.
  const std::string SessionBase;
  const std::string CollectionBase;
  /// Every session's path (there is one kind of session), and its line.
  const std::string SessionPath;
  const std::string SessionLine;

  // Operations: each takes the state lock for its whole run.
  bus::Result<OpenSessionReply> OpenSession(std::string_view algorithm, bus::Value input)
      EXCLUDES(lock_);
  /// The properties are not looked at, so they are not passed.
  PathAndPrompt CreateCollection(std::string_view alias) EXCLUDES(lock_);
  SearchReply SearchItems(const secret::AttributeTable& attributes) EXCLUDES(lock_);
  /// The objects are not looked at, so they are not passed.
  ListAndPrompt Unlock();
  ListAndPrompt Lock();
  /// Always empty: no stored secret ever leaves the daemon. Neither the
  /// items nor the session are looked at.
  std::map<std::string, secret::SecretStruct> GetSecrets();
  bus::Result<std::string> ReadAlias(std::string_view name) EXCLUDES(lock_);
  void SetAlias(std::string_view name, std::string_view collection) EXCLUDES(lock_);

  /// The default collection (the one under the default alias path). Takes
  /// the lock to look it up; the collection outlives the lock, as it lives
  /// as long as the service.
  collection::Collection& DefaultCollection() EXCLUDES(lock_);
  collection::StateLock& StateLock() RETURN_CAPABILITY(lock_) { return lock_; }

 private:
  collection::StateLock lock_;
  /// Called only under the lock, so that session lines never interleave.
  LineSink session_log_ GUARDED_BY(lock_);
};

/// Builds the initial state under base (e.g. "/org/freedesktop/secrets").
std::unique_ptr<Service> NewService(const std::string& base, const Clock& clock = SystemClock,
                                    LineSink session_log = WriteToStdout);

/// The members the service answers on the bus, bound to s.
std::vector<bus::Member> ServiceMembers(Service& s);

}  // namespace service
