// What the loop holds on behalf of callers: bytes of calls and the unix fds
// that came with them, charged to each caller and to the whole.
//
// Everything held is a Charge, taken from a Ledger when the loop takes the
// call on and returned when the Charge goes: at the end of the stage that
// holds it, on every path, exceptions and departed callers included. No
// code adjusts a count by hand, so none can leak budget or forget to count.
//
// A ledger and its charges belong to one thread (the event loop's).
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

namespace bus::loop {

struct Usage {
  std::size_t bytes = 0;
  std::size_t fds = 0;
  bool operator==(const Usage&) const = default;
};

class Charge;

class Ledger {
 public:
  Ledger() = default;
  Ledger(const Ledger&) = delete;
  Ledger& operator=(const Ledger&) = delete;

  /// Charges usage to holder, and to the whole. Throws std::bad_alloc (a
  /// holder's first charge opens its account). Every charge must go before
  /// the ledger does.
  Charge Take(std::string_view holder, Usage usage);

  Usage total() const { return total_; }
  /// What holder has charged now; nothing for a holder with no charge.
  Usage of(std::string_view holder) const;
  /// Whether holder has a charge, even one of no bytes and no fds.
  bool holds(std::string_view holder) const { return accounts_.contains(holder); }
  /// Holders with at least one charge.
  std::size_t holders() const { return accounts_.size(); }

 private:
  friend class Charge;
  struct Account {
    Usage usage;
    std::size_t charges = 0;
  };
  // Only holders with charges have an account: an account is closed with
  // its last charge, so the map's iterators held by charges stay valid.
  using Accounts = std::map<std::string, Account, std::less<>>;
  void Return(Accounts::iterator account, Usage usage) noexcept;

  Accounts accounts_;
  Usage total_;
};

/// A share of a ledger, returned when destroyed or released. Move-only.
class Charge {
 public:
  Charge() = default;
  ~Charge() { Release(); }
  Charge(Charge&& other) noexcept;
  Charge& operator=(Charge&& other) noexcept;
  Charge(const Charge&) = delete;
  Charge& operator=(const Charge&) = delete;

  /// Returns what it holds now; then it holds nothing.
  void Release() noexcept;
  Usage usage() const { return usage_; }
  bool held() const { return ledger_ != nullptr; }

 private:
  friend class Ledger;
  Charge(Ledger& ledger, Ledger::Accounts::iterator account, Usage usage)
      : ledger_(&ledger), account_(account), usage_(usage) {}

  Ledger* ledger_ = nullptr;
  Ledger::Accounts::iterator account_{};
  Usage usage_;
};

}  // namespace bus::loop
