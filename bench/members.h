// The calls the benchmark makes: one fixed payload shape per member, and
// what a correct reply to it looks like; and the calls the floods make.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bus/value.h"
#include "tests/support/libdbus/client.h"

namespace bench {

/// The attributes every item the benchmark stores carries: {"app": kApp,
/// "id": a decimal counter}. The search query asks for id kSearchId, which
/// the prefill stores exactly once.
inline constexpr char kApp[] = "bench-app0";
inline constexpr char kSearchId[] = "1";

struct BenchMember {
  std::string name;  // "Service.SearchItems", "Peer.Ping", ...
  /// Adds items to the store: measured after every member that reads it, so
  /// that searches see the store at its prefilled size.
  bool grows_store = false;
  /// The call to send; id is a fresh item id (used by CreateItem only).
  std::function<libdbus::MethodCall(std::uint64_t id)> make;
  /// "" when reply is what this member answers, else what is wrong with it.
  std::function<std::string(const bus::Value::List& reply)> check;
};

/// Every member of the daemon, in the order they are measured.
std::vector<BenchMember> AllMembers(const std::string& dest);

/// m with each of its calls sent to dest instead: the same call to another
/// server (the reference).
BenchMember SentTo(const BenchMember& m, const std::string& dest);

/// The CreateItem call that stores an item with attribute id.
libdbus::MethodCall CreateItemCall(const std::string& dest, std::uint64_t id);

/// A CreateItem call whose item has `attributes` attributes ("a0" .. ).
libdbus::MethodCall ManyAttributeCreateItemCall(const std::string& dest, std::uint64_t id,
                                                std::size_t attributes);

/// The service's SearchItems with an empty query: matches every item.
libdbus::MethodCall EmptySearchCall(const std::string& dest);

/// The service's SearchItems for one id.
libdbus::MethodCall SearchIdCall(const std::string& dest, const std::string& id);

libdbus::MethodCall PingCall(const std::string& dest);
libdbus::MethodCall ReadAliasCall(const std::string& dest);

/// A no-reply OpenSession("PLAIN", <a struct of the given fds>): the daemon
/// would echo the variant, fds and all.
libdbus::MethodCall OpenSessionWithFds(const std::string& dest,
                                       const std::vector<bus::UnixFd>& fds);

}  // namespace bench
