/*
 * Each Charge adds its usage to one account and to the total, and its release subtracts the same
 * amounts, so the total stays the sum of the accounts.
 */
#include "bus/loop/charge.h"

#include <utility>

namespace bus::loop {

Charge Ledger::Take(std::string_view holder, Usage usage) {
  auto account = accounts_.find(holder);
  // Opening the account can throw, so it comes before any count changes.
  if (account == accounts_.end()) account = accounts_.emplace(std::string(holder), Account{}).first;
  account->second.usage.bytes += usage.bytes;
  account->second.usage.fds += usage.fds;
  ++account->second.charges;
  total_.bytes += usage.bytes;
  total_.fds += usage.fds;
  return Charge(*this, account, usage);
}

Usage Ledger::of(std::string_view holder) const {
  auto account = accounts_.find(holder);
  return account == accounts_.end() ? Usage{} : account->second.usage;
}

void Ledger::Return(Accounts::iterator account, Usage usage) noexcept {
  account->second.usage.bytes -= usage.bytes;
  account->second.usage.fds -= usage.fds;
  total_.bytes -= usage.bytes;
  total_.fds -= usage.fds;
  // Charges are counted apart from usage because a charge of zero bytes and fds still holds this
  // iterator.
  if (--account->second.charges == 0) accounts_.erase(account);
}

Charge::Charge(Charge&& other) noexcept
    : ledger_(std::exchange(other.ledger_, nullptr)),
      account_(other.account_),
      usage_(std::exchange(other.usage_, Usage{})) {}

Charge& Charge::operator=(Charge&& other) noexcept {
  if (this != &other) {
    Release();
    ledger_ = std::exchange(other.ledger_, nullptr);
    account_ = other.account_;
    usage_ = std::exchange(other.usage_, Usage{});
  }
  return *this;
}

void Charge::Release() noexcept {
  if (ledger_ == nullptr) return;
  // Clearing ledger_ makes a second Release do nothing; account_ may be erased by then and must
  // not be used.
  std::exchange(ledger_, nullptr)->Return(account_, usage_);
  usage_ = Usage{};
}

}  // namespace bus::loop
