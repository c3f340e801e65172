// A temporary home directory holding a DBUS_COOKIE_SHA1 keyring, for the
// tests of the cookie mechanism.
#pragma once

#include <sys/stat.h>

#include <stdexcept>
#include <string>

#include "tests/support/process/tools.h"

namespace testing_support {

/// A fresh home whose .dbus-keyrings directory has the given mode; removed
/// with everything in it.
class KeyringHome {
 public:
  /// Throws std::runtime_error when the directories cannot be made.
  explicit KeyringHome(mode_t mode = 0700) : dir_(home_.path() + "/.dbus-keyrings") {
    // chmod, not mkdir's mode, which the umask would trim.
    if (::mkdir(dir_.c_str(), 0700) != 0 || ::chmod(dir_.c_str(), mode) != 0) {
      throw std::runtime_error("cannot make " + dir_);
    }
  }

  const std::string& home() const { return home_.path(); }
  /// The keyring directory.
  const std::string& dir() const { return dir_; }

  /// Writes the keyring file of `context`.
  void Write(const std::string& context, const std::string& content) const {
    home_.Write(".dbus-keyrings/" + context, content);
  }

 private:
  TempDir home_;
  std::string dir_;
};

}  // namespace testing_support
