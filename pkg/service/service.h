// The service: the root of the state, and its eight operations.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bus/object_table.h"
#include "bus/result.h"
#include "bus/value.h"
#include "pkg/collection/collection.h"

namespace service {

inline constexpr char kServiceInterface[] = "org.freedesktop.Secret.Service";
inline constexpr char kDefaultAliasPath[] = "/org/freedesktop/secrets/aliases/default";
inline constexpr char kDefaultAlias[] = "default";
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

struct SearchReply {
  std::vector<std::string> unlocked;
  std::vector<std::string> locked;
};

struct ListAndPrompt {
  std::vector<std::string> objects;
  std::string prompt;
};

class Service {
 public:
  Service(const std::string& base, Clock clock, LineSink session_log);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Fields. Read or change them only with the state lock held.
  std::map<std::string, std::unique_ptr<collection::Collection>> Cache;
  std::vector<std::string> Collections;
  std::int64_t PathCount = 0;
  std::unordered_map<std::string, std::string> Alias;
  std::string SessionBase;
  std::string CollectionBase;

  // Operations: each takes the state lock for its whole run.
  bus::Result<OpenSessionReply> OpenSession(const std::string& algorithm, bus::Value input);
  PathAndPrompt CreateCollection(const bus::Value& properties, const std::string& alias);
  SearchReply SearchItems(const secret::AttributeTable& attributes);
  ListAndPrompt Unlock(const std::vector<std::string>& objects);
  ListAndPrompt Lock(const std::vector<std::string>& objects);
  /// Always empty: no stored secret ever leaves the daemon.
  std::map<std::string, secret::SecretStruct> GetSecrets(const std::vector<std::string>& items,
                                                         const std::string& session);
  bus::Result<std::string> ReadAlias(const std::string& name);
  void SetAlias(const std::string& name, const std::string& collection);

  /// The default collection (the one under the default alias path).
  collection::Collection& DefaultCollection();
  collection::StateLock& StateLock() { return lock_; }

 private:
  collection::StateLock lock_;
  LineSink session_log_;
};

/// Builds the initial state under base (e.g. "/org/freedesktop/secrets").
std::unique_ptr<Service> NewService(const std::string& base, Clock clock = SystemClock,
                                    LineSink session_log = WriteToStdout);

/// The members the service answers on the bus, bound to s.
std::vector<bus::Member> ServiceMembers(Service& s);

}  // namespace service
