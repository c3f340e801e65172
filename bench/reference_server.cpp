// The floors the daemon is measured against, on bare libdbus: the only
// bench file that uses libdbus itself, since what it measures is the bus's
// and libdbus's own cost.
//
// Built twice:
//  - memsecretd-bench-reference: a single-threaded server that answers every
//    method call at once with an empty return, from a filter, on the thread
//    that read it. Prints "ready" once it owns its name.
//  - memsecretd-bench-connect (MEMSECRETD_BENCH_CONNECT_ONLY): connects,
//    says Hello, claims a name, prints a line and exits: the start-up floor.
//
// Usage: PROGRAM [--address ADDR] [NAME]; the address defaults to
// $DBUS_SESSION_BUS_ADDRESS.
#include <dbus/dbus.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

#ifdef MEMSECRETD_BENCH_CONNECT_ONLY
constexpr char kDefaultName[] = "org.memsecretd.BenchConnect";
#else
constexpr char kDefaultName[] = "org.memsecretd.BenchReference";
#endif
constexpr unsigned kDoNotQueue = 4;

struct ConnectionCloser {
  void operator()(DBusConnection* c) const {
    dbus_connection_close(c);  // a private connection is closed before its last unref
    dbus_connection_unref(c);
  }
};
using ConnectionPtr = std::unique_ptr<DBusConnection, ConnectionCloser>;

struct MessageUnref {
  void operator()(DBusMessage* m) const { dbus_message_unref(m); }
};
using MessagePtr = std::unique_ptr<DBusMessage, MessageUnref>;

class Error {
 public:
  Error() { dbus_error_init(&e_); }
  ~Error() { dbus_error_free(&e_); }
  Error(const Error&) = delete;
  Error& operator=(const Error&) = delete;
  DBusError* get() { return &e_; }
  const char* message() const { return e_.message ? e_.message : "unknown error"; }

 private:
  DBusError e_;
};

int Fail(const char* what, const char* detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail);
  return 1;
}

#ifndef MEMSECRETD_BENCH_CONNECT_ONLY
DBusHandlerResult AnswerEverything(DBusConnection* conn, DBusMessage* msg, void*) {
  if (dbus_message_get_type(msg) != DBUS_MESSAGE_TYPE_METHOD_CALL) {
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  }
  if (!dbus_message_get_no_reply(msg)) {
    MessagePtr reply(dbus_message_new_method_return(msg));
    if (reply) dbus_connection_send(conn, reply.get(), nullptr);
  }
  return DBUS_HANDLER_RESULT_HANDLED;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::string address;
  if (const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS")) address = env;
  std::string name = kDefaultName;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--address" && i + 1 < argc) {
      address = argv[++i];
    } else if (!arg.empty() && arg[0] != '-') {
      name = arg;
    } else {
      std::fprintf(stderr, "usage: %s [--address ADDR] [NAME]\n", argv[0]);
      return 2;
    }
  }
  if (address.empty()) return Fail(argv[0], "no bus address");

  Error error;
  ConnectionPtr conn(dbus_connection_open_private(address.c_str(), error.get()));
  if (!conn) return Fail("connect", error.message());
  dbus_connection_set_exit_on_disconnect(conn.get(), FALSE);
  if (!dbus_bus_register(conn.get(), error.get())) return Fail("hello", error.message());
#ifndef MEMSECRETD_BENCH_CONNECT_ONLY
  if (!dbus_connection_add_filter(conn.get(), AnswerEverything, nullptr, nullptr)) {
    return Fail("filter", "out of memory");
  }
#endif
  int owned = dbus_bus_request_name(conn.get(), name.c_str(), kDoNotQueue, error.get());
  if (owned < 0) return Fail("request name", error.message());
  if (owned != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) return Fail(name.c_str(), "name taken");

#ifdef MEMSECRETD_BENCH_CONNECT_ONLY
  std::printf("connected as %s on %s\n", name.c_str(), dbus_bus_get_unique_name(conn.get()));
  std::fflush(stdout);
#else
  std::printf("ready\n");
  std::fflush(stdout);
  while (dbus_connection_read_write_dispatch(conn.get(), -1)) {
  }
#endif
  return 0;
}
