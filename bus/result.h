// Result<T>: a value or a BusError. Our own, because the fuzz build uses
// clang, which cannot compile libstdc++ 12's <expected>.
#pragma once

#include <cassert>
#include <utility>
#include <variant>

#include "bus/bus_error.h"

namespace bus {

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : data_(std::in_place_index<0>, std::move(value)) {}
  Result(BusError error) : data_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return data_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(data_); }
  const T& value() const& { return std::get<0>(data_); }
  T&& value() && { return std::get<0>(std::move(data_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const BusError& error() const { return std::get<1>(data_); }

 private:
  std::variant<T, BusError> data_;
};

/// For operations that succeed with no results.
struct Unit {
  bool operator==(const Unit&) const = default;
};

}  // namespace bus
