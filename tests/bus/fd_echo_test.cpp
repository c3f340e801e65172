// An echo never carries more fds than its call: OpenSession with a variant
// that names one fd many times is answered with that one fd, so a bus that
// took the call takes the reply. A stock dbus-daemon disconnects a sender
// of more than 16 fds in one message; were the echo to carry one fd per
// value, the daemon would lose its name for good.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/bus_fixture/running_daemon.h"
#include "tests/support/calls.h"
#include "tests/support/names.h"
#include "tests/support/printers.h"
#include "tests/support/raw/raw_client.h"
#include "tests/support/sockets.h"

namespace testing_support {
namespace {

using bus::UnixFd;

class FdEcho : public FreshDaemonTest, public ::testing::WithParamInterface<int> {};

TEST_P(FdEcho, OneFdNamedManyTimesComesBackOnceAndTheNameStays) {
  const int copies = GetParam();
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  const UnixFd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
  // Our own writer sends the one fd once, every value naming index 0.
  const Value input = Value::Variant(Value::Array("h", Value::List(copies, Value::Fd(read_end))));
  auto raw = RawClient::Connect(daemon().bus->address());
  ASSERT_TRUE(raw.ok()) << raw.error().message;
  auto reply = (*raw)->Call(kBusName, kServicePath, kServiceInterface, "OpenSession",
                            {Value::String("PLAIN"), input});
  ASSERT_TRUE(reply.ok()) << reply.error().message << "\nthe daemon's stderr:\n"
                          << daemon().process->StderrText();
  ASSERT_FALSE(reply->is_error) << reply->error_name;
  ASSERT_EQ(reply->fds.size(), 1u) << "the reply carries the call's one fd";
  EXPECT_TRUE(SameFile(reply->fds[0].get(), read_end.get()));
  ASSERT_EQ(reply->values.size(), 2u);
  const Value& echoed = reply->values[0].inner();
  ASSERT_EQ(echoed.signature(), "ah");
  ASSERT_EQ(echoed.children().size(), static_cast<std::size_t>(copies));
  for (const Value& fd : echoed.children()) ASSERT_EQ(fd.as_fd(), reply->fds[0]);

  // The daemon kept its name: a fresh caller reaches it by name.
  auto fresh = ConnectClient(daemon().bus->address());
  ASSERT_NE(fresh, nullptr);
  CallResult ping = fresh->Call(Call(kServicePath, kPeerInterface, "Ping"));
  EXPECT_TRUE(RepliedWith(ping, {})) << "the daemon's stderr:\n" << daemon().process->StderrText();
  EXPECT_TRUE(daemon().process->Running());
}

// 16 is what a stock dbus-daemon lets one message carry; 253 what the
// kernel passes in one read.
std::string CopiesName(const ::testing::TestParamInfo<int>& param) {
  return std::to_string(param.param) + "CopiesOfOneFd";
}

INSTANTIATE_TEST_SUITE_P(Copies, FdEcho, ::testing::Values(17, 253), CopiesName);

}  // namespace
}  // namespace testing_support
