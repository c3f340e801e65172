// The floors the daemon is measured against, on bare libdbus: the only
// bench file that uses libdbus itself, since what it measures is the bus's
// and libdbus's own cost.
//
// Built twice:
//  - memsecretd-bench-reference: a single-threaded server that answers every
//    method call at once, from a filter, on the thread that read it. Its
//    answer to a call is a copy of a reply it was taught (see Learn below),
//    so that the bus carries the same bytes for it as for the daemon; calls
//    it was not taught get an empty reply. Prints "ready" once it owns its
//    name.
//  - memsecretd-bench-connect (MEMSECRETD_BENCH_CONNECT_ONLY): connects,
//    says Hello, claims a name, prints a line and exits: the start-up floor.
//
// Teaching: a call to org.memsecretd.BenchReference.Learn with the arguments
// (s path, s interface, s member, reply values...) makes every later call to
// that path, interface and member answer with those reply values. The
// answer is a template message built once, copied per call, with the reply
// serial and destination set: the cheapest reply libdbus can send.
//
// Usage: PROGRAM [--address ADDR] [NAME]; the address defaults to
// $DBUS_SESSION_BUS_ADDRESS.
#include <dbus/dbus.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unordered_map>

#include "tests/support/libdbus/handles.h"

namespace {

#ifdef MEMSECRETD_BENCH_CONNECT_ONLY
constexpr char kDefaultName[] = "org.memsecretd.BenchConnect";
#else
constexpr char kDefaultName[] = "org.memsecretd.BenchReference";
constexpr char kOwnInterface[] = "org.memsecretd.BenchReference";
#endif
constexpr unsigned kDoNotQueue = 4;

using libdbus::ConnectionPtr;
using libdbus::MessagePtr;

int Fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  return 1;
}

#ifndef MEMSECRETD_BENCH_CONNECT_ONLY
std::string Text(const char* s) { return s ? s : ""; }

std::string Key(const std::string& path, const std::string& interface, const std::string& member) {
  return path + '\n' + interface + '\n' + member;
}

// Copies the values from `from` on (to its end) onto `to`. libdbus has no
// copy of part of a body, so this walks the iterators.
bool CopyValues(DBusMessageIter* from, DBusMessageIter* to) {
  for (int type; (type = dbus_message_iter_get_arg_type(from)) != DBUS_TYPE_INVALID;
       dbus_message_iter_next(from)) {
    if (dbus_type_is_basic(type)) {
      DBusBasicValue v;
      dbus_message_iter_get_basic(from, &v);
      const bool ok = dbus_message_iter_append_basic(to, type, &v);
      if (type == DBUS_TYPE_UNIX_FD) ::close(v.fd);  // get_basic dup'd it, append dup'd it again
      if (!ok) return false;
      continue;
    }
    DBusMessageIter sub_from;
    dbus_message_iter_recurse(from, &sub_from);
    // Arrays and variants name what they hold; structs and dict entries not.
    char* whole = nullptr;
    const char* contained = nullptr;
    if (type == DBUS_TYPE_ARRAY) {
      whole = dbus_message_iter_get_signature(from);
      contained = whole + 1;
    } else if (type == DBUS_TYPE_VARIANT) {
      whole = dbus_message_iter_get_signature(&sub_from);
      contained = whole;
    }
    DBusMessageIter sub_to;
    bool ok = dbus_message_iter_open_container(to, type, contained, &sub_to);
    if (ok) {
      ok = CopyValues(&sub_from, &sub_to);
      ok = dbus_message_iter_close_container(to, &sub_to) && ok;
    }
    dbus_free(whole);
    if (!ok) return false;
  }
  return true;
}

struct Server {
  std::unordered_map<std::string, MessagePtr> templates;  // by Key()

  // Learn(path, interface, member, reply values...).
  void Learn(DBusMessage* msg) {
    DBusMessageIter it;
    std::string parts[3];
    if (!dbus_message_iter_init(msg, &it)) return;
    for (std::string& part : parts) {
      if (dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_STRING) return;
      const char* s = nullptr;
      dbus_message_iter_get_basic(&it, &s);
      part = Text(s);
      dbus_message_iter_next(&it);
    }
    // As the daemon builds its replies: a method return flagged no-reply.
    MessagePtr reply(dbus_message_new(DBUS_MESSAGE_TYPE_METHOD_RETURN));
    if (!reply) return;
    dbus_message_set_no_reply(reply.get(), TRUE);
    DBusMessageIter out;
    dbus_message_iter_init_append(reply.get(), &out);
    if (!CopyValues(&it, &out)) return;
    templates[Key(parts[0], parts[1], parts[2])] = std::move(reply);
  }

  MessagePtr ReplyFor(DBusMessage* msg) {
    auto found =
        templates.find(Key(Text(dbus_message_get_path(msg)), Text(dbus_message_get_interface(msg)),
                           Text(dbus_message_get_member(msg))));
    if (found == templates.end()) return MessagePtr(dbus_message_new_method_return(msg));
    MessagePtr reply(dbus_message_copy(found->second.get()));
    if (!reply || !dbus_message_set_reply_serial(reply.get(), dbus_message_get_serial(msg))) {
      return nullptr;
    }
    const char* sender = dbus_message_get_sender(msg);
    if (sender && !dbus_message_set_destination(reply.get(), sender)) return nullptr;
    return reply;
  }
};

DBusHandlerResult AnswerEverything(DBusConnection* conn, DBusMessage* msg, void* data) {
  auto* server = static_cast<Server*>(data);
  if (dbus_message_get_type(msg) != DBUS_MESSAGE_TYPE_METHOD_CALL) {
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  }
  if (dbus_message_is_method_call(msg, kOwnInterface, "Learn")) server->Learn(msg);
  if (!dbus_message_get_no_reply(msg)) {
    MessagePtr reply = server->ReplyFor(msg);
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

  libdbus::ScopedError error;
  ConnectionPtr conn(dbus_connection_open_private(address.c_str(), error.get()));
  if (!conn) return Fail("connect", error.message());
  dbus_connection_set_exit_on_disconnect(conn.get(), FALSE);
  if (!dbus_bus_register(conn.get(), error.get())) return Fail("hello", error.message());
#ifndef MEMSECRETD_BENCH_CONNECT_ONLY
  Server server;
  if (!dbus_connection_add_filter(conn.get(), AnswerEverything, &server, nullptr)) {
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
