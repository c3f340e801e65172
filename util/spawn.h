// Starting another program with posix_spawn, its output on a pipe: what the
// daemon (running the bus launcher) and the tests (their child processes)
// share.
#pragma once

#include <spawn.h>

#include <optional>

#include "util/unique_fd.h"

namespace util {

/// Both ends of a pipe, close-on-exec and above the standard descriptors:
/// in a process started with one of those closed, a new pipe could land
/// there, and the child's dup2 onto 0-2 would clobber it.
struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

/// A new Pipe; nullopt, with errno set, when none can be made.
std::optional<Pipe> MakePipe();

/// posix_spawn's file actions, destroyed with their owner.
class SpawnFileActions {
 public:
  SpawnFileActions() { posix_spawn_file_actions_init(&actions_); }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;
  ~SpawnFileActions() { posix_spawn_file_actions_destroy(&actions_); }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

/// posix_spawn's attributes, destroyed with their owner. The child starts
/// with every signal at its default action and none blocked, whatever this
/// process set up for its own handling.
class SpawnAttributes {
 public:
  SpawnAttributes();
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr_); }

  /// The child leads a process group of its own.
  void NewProcessGroup();
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
  short flags_ = 0;
};

}  // namespace util
