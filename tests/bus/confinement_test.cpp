// The serving daemon is confined, as the kernel shows it: no_new_privs set
// and a seccomp filter loaded (Landlock shows nowhere in /proc), while it
// serves on and writes no line beyond its own.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

#include "tests/support/bus_fixture/running_daemon.h"
#include "tests/support/calls.h"
#include "tests/support/names.h"
#include "tests/support/printers.h"
#include "tests/support/values.h"

namespace testing_support {
namespace {

// The fields of /proc/PID/status, by name.
std::map<std::string, std::string> ProcStatus(pid_t pid) {
  std::map<std::string, std::string> fields;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::size_t value = line.find_first_not_of(" \t", colon + 1);
    fields[line.substr(0, colon)] = value == std::string::npos ? "" : line.substr(value);
  }
  return fields;
}

class ConfinedDaemon : public FreshDaemonTest {};

TEST_F(ConfinedDaemon, HasNoNewPrivsAndASeccompFilterAndServesOn) {
  // The serving threads, the worker's among them, start once confined.
  CallResult search = client().Call(ServiceCall("SearchItems", {Attributes({})}));
  ASSERT_TRUE(search.ok()) << ToText(search);
  CallResult ping = client().Call(Call(kServicePath, kPeerInterface, "Ping"));
  EXPECT_TRUE(RepliedWith(ping, {}));
  CallResult session = client().Call(
      ServiceCall("OpenSession", {Value::String("PLAIN"), Value::Variant(Value::String(""))}));
  ASSERT_TRUE(session.ok()) << ToText(session);

  std::map<std::string, std::string> status = ProcStatus(daemon().process->pid());
  EXPECT_EQ(status["NoNewPrivs"], "1");
  EXPECT_EQ(status["Seccomp"], "2") << "2 is filter mode";

  ASSERT_TRUE(daemon().process->Running());
  daemon().process->Kill();  // so that its output is complete
  EXPECT_EQ(daemon().process->StdoutText(),
            "Listening on org.freedesktop.secrets / /org/freedesktop/secrets ...\n" +
                std::string(kSessionPath) + "\n");
  EXPECT_EQ(daemon().process->StderrText(), "") << "nothing new on standard error";
}

}  // namespace
}  // namespace testing_support
