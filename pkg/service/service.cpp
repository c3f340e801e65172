#include "pkg/service/service.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "pkg/service/path_join.h"

namespace service {

using bus::BusError;
using bus::Value;

std::uint64_t SystemClock() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

void WriteToStdout(std::string_view line) {
  // One write may take only part of the line: if 10 of 30 bytes go out, the prefix is dropped and
  // the loop sends the other 20. An interrupted write is simply tried again.
  while (!line.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // closed or broken: the call is still answered
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

Service::Service(const std::string& base, const Clock& clock, LineSink session_log)
    : SessionBase(base + "/session"),
      CollectionBase(base + "/collection"),
      SessionPath(JoinPath(SessionBase, "1")),
      SessionLine(SessionPath + "\n"),
      session_log_(std::move(session_log)) {
  std::string default_path = base + "/collection/default";
  const std::uint64_t created = clock();
  const std::uint64_t modified = clock();
  Cache.emplace(kDefaultAliasPath, std::make_unique<collection::Collection>(
                                       lock_, default_path, "default", created, modified));
  Cache.at(kDefaultAliasPath)->Private = "true";
  Collections.emplace_back(kDefaultAliasPath);
  Alias.emplace(kDefaultAlias, kDefaultAliasPath);
}

std::unique_ptr<Service> NewService(const std::string& base, const Clock& clock,
                                    LineSink session_log) {
  return std::make_unique<Service>(base, clock, std::move(session_log));
}

collection::Collection& Service::DefaultCollection() {
  util::MutexLock guard(lock_);
  // The map is read under the lock; the entry it finds is never erased or
  // replaced, so the reference outlasts the lock.
  return *Cache.at(kDefaultAliasPath);
}

bus::Result<OpenSessionReply> Service::OpenSession(std::string_view algorithm, Value input) {
  if (algorithm != "PLAIN") return BusError::Failed("only PLAIN is supported");
  util::MutexLock guard(lock_);
  // Written under the lock so that session lines never interleave.
  session_log_(SessionLine);
  return OpenSessionReply{std::move(input), SessionPath};
}

PathAndPrompt Service::CreateCollection(std::string_view alias) {
  util::MutexLock guard(lock_);
  // PathCount is the last number given out, so the first created collection ends in "/1". Reading
  // and raising it under one lock keeps two calls from getting the same number.
  std::string path = JoinPath(CollectionBase, std::to_string(PathCount + 1));
  Collections.push_back(path);
  ++PathCount;
  Alias.insert_or_assign(std::string(alias), path);
  // The path is moved only here, after Collections and Alias have taken their copies.
  return {std::move(path), kNoObject};
}

SearchReply Service::SearchItems(const secret::AttributeTable& attributes) {
  SearchReply reply;
  util::MutexLock guard(lock_);
  for (const auto& [path, c] : Cache) {
    // Tells the thread-safety analysis that the collection's lock is the one held here, as
    // AppendMatchesLocked needs it held.
    c->AssertLockIs(lock_);
    CollectionMatches block{c->PathBase, {}};
    c->AppendMatchesLocked(attributes, block.numbers);
    // A collection without matches still adds its block, with no numbers in it.
    reply.unlocked.push_back(std::move(block));
  }
  return reply;
}

ListAndPrompt Service::Unlock() { return {{}, kNoObject}; }

ListAndPrompt Service::Lock() { return {{}, kNoObject}; }

std::map<std::string, secret::SecretStruct> Service::GetSecrets() { return {}; }

bus::Result<std::string> Service::ReadAlias(std::string_view name) {
  util::MutexLock guard(lock_);
  auto it = Alias.find(name);
  if (it == Alias.end()) return BusError::NoSuchObject();
  // The text is copied into the result before guard releases the lock, so a later SetAlias cannot
  // change it under the caller.
  return it->second;
}

void Service::SetAlias(std::string_view name, std::string_view collection) {
  util::MutexLock guard(lock_);
  // Replaces an existing alias or adds a new one; the collection path is stored as given, with no
  // lookup.
  Alias.insert_or_assign(std::string(name), std::string(collection));
}

}  // namespace service
