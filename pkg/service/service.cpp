#include "pkg/service/service.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "pkg/service/path_join.h"

namespace service {

using bus::BusError;
using bus::Value;

std::uint64_t SystemClock() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count());
}

void WriteToStdout(std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // closed or broken: the call is still answered
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

Service::Service(const std::string& base, Clock clock, LineSink session_log)
    : session_log_(std::move(session_log)) {
  std::string default_path = base + "/collection/default";
  const std::uint64_t created = clock();
  const std::uint64_t modified = clock();
  Cache.emplace(kDefaultAliasPath, std::make_unique<collection::Collection>(
                                       lock_, default_path, "default", created, modified));
  Cache.at(kDefaultAliasPath)->Private = "true";
  SessionBase = base + "/session";
  CollectionBase = base + "/collection";
  Collections.push_back(kDefaultAliasPath);
  Alias.emplace(kDefaultAlias, kDefaultAliasPath);
}

std::unique_ptr<Service> NewService(const std::string& base, Clock clock, LineSink session_log) {
  return std::make_unique<Service>(base, std::move(clock), std::move(session_log));
}

collection::Collection& Service::DefaultCollection() { return *Cache.at(kDefaultAliasPath); }

bus::Result<OpenSessionReply> Service::OpenSession(const std::string& algorithm, Value input) {
  if (algorithm != "PLAIN") return BusError::Failed("only PLAIN is supported");
  std::lock_guard guard(lock_);
  std::string session = JoinPath(SessionBase, "1");
  // Written under the lock so that session lines never interleave.
  session_log_(session + "\n");
  return OpenSessionReply{std::move(input), std::move(session)};
}

PathAndPrompt Service::CreateCollection(const Value& /*properties*/, const std::string& alias) {
  std::lock_guard guard(lock_);
  std::string path = JoinPath(CollectionBase, std::to_string(PathCount + 1));
  Collections.push_back(path);
  ++PathCount;
  Alias[alias] = path;
  return {std::move(path), kNoObject};
}

SearchReply Service::SearchItems(const secret::AttributeTable& attributes) {
  SearchReply reply;
  std::lock_guard guard(lock_);
  for (const auto& [path, c] : Cache) c->AppendMatchesLocked(attributes, reply.unlocked);
  return reply;
}

ListAndPrompt Service::Unlock(const std::vector<std::string>& /*objects*/) { return {{}, kNoObject}; }

ListAndPrompt Service::Lock(const std::vector<std::string>& /*objects*/) { return {{}, kNoObject}; }

std::map<std::string, secret::SecretStruct> Service::GetSecrets(
    const std::vector<std::string>& /*items*/, const std::string& /*session*/) {
  return {};
}

bus::Result<std::string> Service::ReadAlias(const std::string& name) {
  std::lock_guard guard(lock_);
  auto it = Alias.find(name);
  if (it == Alias.end()) return BusError::NoSuchObject();
  return it->second;
}

void Service::SetAlias(const std::string& name, const std::string& collection) {
  std::lock_guard guard(lock_);
  Alias[name] = collection;
}

}  // namespace service
