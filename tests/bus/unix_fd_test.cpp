// Unix fds through the daemon: OpenSession echoes its variant, fds included,
// and the fds that come back are the very files that went in. Under a
// sustained load of fd-carrying calls with replies, the daemon's own fd
// count goes back to where it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/bus_fixture/pipeline.h"
#include "tests/support/bus_fixture/running_daemon.h"
#include "tests/support/calls.h"
#include "tests/support/printers.h"
#include "tests/support/proc_stats/proc_stats.h"
#include "tests/support/sockets.h"

namespace testing_support {
namespace {

using bus::UnixFd;

// The fds inside v, in order.
void CollectFds(const Value& v, std::vector<int>& out) {
  if (v.type() == 'h') {
    out.push_back(v.as_fd().get());
  } else if (v.type() == 'v' || v.type() == '(' || v.type() == '{' ||
             (v.type() == 'a' && v.signature() != "ay")) {
    for (const Value& c : v.children()) CollectFds(c, out);
  }
}

class UnixFds : public SharedDaemonTest {};

TEST_F(UnixFds, OpenSessionEchoesTheSameOpenFiles) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  const UnixFd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
  const UnixFd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  // Nested, and the same fd twice: each occurrence travels.
  const Value input = Value::Variant(Value::Struct(
      {Value::Fd(read_end), Value::Array("h", {Value::Fd(write_end), Value::Fd(null)}),
       Value::Variant(Value::Fd(write_end))}));
  CallResult r = client().Call(ServiceCall("OpenSession", {Value::String("PLAIN"), input}));
  ASSERT_TRUE(r.ok()) << ToText(r);
  ASSERT_EQ(r->size(), 2u);
  std::vector<int> sent, got;
  CollectFds(input, sent);
  CollectFds((*r)[0], got);
  ASSERT_EQ(got.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_NE(got[i], sent[i]) << "a new descriptor for the same file";
    EXPECT_TRUE(SameFile(got[i], sent[i]));
  }
  // The pipe works through the echoed write end.
  ASSERT_EQ(::write(got[1], "x", 1), 1);
  char c = 0;
  ASSERT_EQ(::read(read_end.get(), &c, 1), 1);
  EXPECT_EQ(c, 'x');
}

TEST_F(UnixFds, SustainedFdLoadLeavesNoFdBehind) {
  const pid_t pid = daemon().process->pid();
  const long idle = FdCount(pid);
  ASSERT_GT(idle, 0);
  std::vector<Value> fields;
  for (int i = 0; i < 8; ++i)
    fields.push_back(Value::Fd(UnixFd(::open("/dev/null", O_RDONLY | O_CLOEXEC))));
  const MethodCall call =
      ServiceCall("OpenSession", {Value::String("PLAIN"), Value::Variant(Value::Struct(fields))});
  constexpr int kCalls = 3000;
  constexpr int kInFlight = 64;
  int failed = 0;
  std::string first_failure;
  Pipeline pipeline(client(), kInFlight, [&](std::uint64_t, CallResult&& r) {
    if (!r.ok() && failed++ == 0) first_failure = ToText(r);
  });
  for (int i = 0; i < kCalls; ++i) ASSERT_TRUE(pipeline.Send(call, i)) << "call " << i;
  pipeline.Drain();
  ASSERT_EQ(failed, 0) << "calls that failed; first: " << first_failure;
  long now = FdCount(pid);
  for (int i = 0; i < 100 && now > idle; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    now = FdCount(pid);
  }
  EXPECT_EQ(now, idle) << "fds the daemon still holds after the load";
}

// At a low open-files limit the kernel passes only some of a call's fds.
// That call is refused and the fds that did come are closed: the next
// caller's call gets its own pipe back, not the refused caller's, and the
// daemon's fd count goes back to where it was.
TEST(UnixFdsAtTheLimit, ACallWhoseFdsWereCutIsRefusedAndNoOtherCallerGetsThem) {
  auto d = StartOnNewBus({}, {"prlimit", "--nofile=16:16"});
  ASSERT_NE(d, nullptr);
  const pid_t pid = d->process->pid();
  const long idle = FdCount(pid);
  ASSERT_GT(idle, 0);

  int victim[2], other[2];
  ASSERT_EQ(::pipe2(victim, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(other, O_CLOEXEC), 0);
  const UnixFd victim_read(victim[0]), victim_write(victim[1]);
  const UnixFd other_read(other[0]), other_write(other[1]);
  // Each occurrence travels as an fd of its own: 16, more than fit.
  std::vector<Value> sixteen;
  for (int i = 0; i < 16; ++i) sixteen.push_back(Value::Fd(victim_read));
  CallResult cut = d->client->Call(ServiceCall(
      "OpenSession", {Value::String("PLAIN"), Value::Variant(Value::Array("h", sixteen))}));
  EXPECT_FALSE(cut.ok()) << "a call whose fds did not all come is refused: " << ToText(cut);

  auto next = ConnectClient(d->bus->address());
  ASSERT_NE(next, nullptr);
  CallResult r = next->Call(
      ServiceCall("OpenSession", {Value::String("PLAIN"), Value::Variant(Value::Fd(other_read))}));
  ASSERT_TRUE(r.ok()) << ToText(r) << "\nthe daemon's stderr:\n" << d->process->StderrText();
  std::vector<int> got;
  CollectFds((*r)[0], got);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(SameFile(got[0], other_read.get())) << "the caller's own pipe";
  EXPECT_FALSE(SameFile(got[0], victim_read.get())) << "another caller's pipe";

  long now = FdCount(pid);
  for (int i = 0; i < 50 && now > idle; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    now = FdCount(pid);
  }
  EXPECT_EQ(now, idle) << "fds the daemon still holds";
}

}  // namespace
}  // namespace testing_support
