// Finding the session bus address, in four steps, first success wins:
//   1. DBUS_SESSION_BUS_ADDRESS, when set, non-empty and not "autolaunch:"
//      (used unchanged: no fallback even if nothing answers there);
//   2. the runtime directory's "bus" socket, as "unix:path=<escaped path>";
//   3. the runtime directory's "dbus-session" file, when its content begins
//      with "DBUS_SESSION_BUS_ADDRESS=";
//   4. the output of running "dbus-launch".
// The address found in steps 2-4 is put into the environment.
//
// Everything outside the process (environment, runtime directory, launcher)
// is injected, so the steps are testable with a temporary directory and a
// fake launcher.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "bus/result.h"

namespace bus {

struct AddressSources {
  /// Reads an environment variable; nullopt when unset.
  std::function<std::optional<std::string>(const std::string& name)> get_env;
  /// Sets an environment variable.
  std::function<void(const std::string& name, const std::string& value)> set_env;
  /// The user's runtime directory, e.g. "/run/user/1000".
  std::string runtime_dir;
  /// Runs the launcher with no arguments and returns its standard output and
  /// standard error read together, or the failure's own text.
  std::function<Result<std::string>()> run_launcher;
};

/// The real process: getenv/setenv, "/run/user/<uid>", "dbus-launch" on PATH.
AddressSources ProcessAddressSources();

/// Runs the four steps.
Result<std::string> DiscoverSessionBusAddress(const AddressSources& sources);

/// Step 3's parse: the address in a "dbus-session" file's content, with
/// trailing carriage returns and line feeds removed; nullopt when the content
/// does not begin with "DBUS_SESSION_BUS_ADDRESS=".
std::optional<std::string> ParseSessionFile(std::string_view content);

/// Step 4's parse: {variable name, address} from the launcher's output: the
/// text before the first "=", and from after it up to the first line feed.
/// Fails with "dbus: couldn't determine address of session bus".
Result<std::pair<std::string, std::string>> ParseLauncherOutput(std::string_view output);

/// Escapes an address value as the D-Bus protocol prescribes.
std::string EscapeAddressValue(std::string_view value);

/// Runs program (found on PATH) with no arguments, no shell; returns its
/// standard output and standard error read together. Fails with the error's
/// text when it cannot be started, is killed or exits non-zero.
Result<std::string> RunProgramCombinedOutput(const std::string& program);

}  // namespace bus
