// Progress<T>: what taking a T out of input that is still arriving gives.
// Three states, each with a name: the T, "not yet" (more input must come
// first; nothing is wrong), or an error after which the input cannot be
// read on.
#pragma once

#include <cstddef>
#include <utility>
#include <variant>

#include "bus/bus_error.h"

namespace bus {

/// The "not yet" state: more input must come first.
struct NotYet {};
inline constexpr NotYet kNotYet{};

template <class T>
class [[nodiscard]] Progress {
 public:
  Progress(NotYet /*not_yet*/) : data_(std::in_place_index<kNotYetAt>) {}
  Progress(T value) : data_(std::in_place_index<kReadyAt>, std::move(value)) {}
  Progress(BusError error) : data_(std::in_place_index<kFailedAt>, std::move(error)) {}

  bool not_yet() const { return data_.index() == kNotYetAt; }
  bool ready() const { return data_.index() == kReadyAt; }
  bool failed() const { return data_.index() == kFailedAt; }

  /// Only when ready().
  T& value() & { return std::get<kReadyAt>(data_); }
  const T& value() const& { return std::get<kReadyAt>(data_); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  /// Only when failed().
  const BusError& error() const { return std::get<kFailedAt>(data_); }

 private:
  static constexpr std::size_t kNotYetAt = 0, kReadyAt = 1, kFailedAt = 2;
  std::variant<NotYet, T, BusError> data_;
};

}  // namespace bus
