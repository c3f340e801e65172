// memsecretd-private-broker SOCKET CONFIG: dbus-broker as a private session
// bus listening on the unix socket SOCKET, for the tests and the benchmark,
// on machines where no systemd runs (a container, a chroot).
//
// dbus-broker-launch expects what systemd gives a service: a listening
// socket passed in (LISTEN_FDS), a journal at /run/systemd/journal/socket
// (without one it exits at once) and, to say it is ready, NOTIFY_SOCKET.
// This program gives it all three, the two datagram sockets on a tmpfs of a
// mount namespace of its own, so nothing appears on the machine's /run and
// nothing stays mounted once the bus ends. It prints the bus's address on
// stdout once the launcher is ready, the journal's messages on stderr, and
// ends with the launcher's status once the broker has ended too (the broker
// is the launcher's child; this program is their subreaper). SIGTERM,
// SIGINT and SIGHUP go on to the launcher, which stops the broker.
//
// As root only (a mount namespace). Inside a chroot whose root is no mount
// point, the mounts are made private from the real root: see PrivateMounts.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/unique_fd.h"

namespace {

using util::UniqueFd;

constexpr const char* kProgram = "memsecretd-private-broker";
constexpr const char* kJournalSocket = "/run/systemd/journal/socket";
constexpr const char* kNotifySocket = "/run/systemd/notify";

bool Fail(const std::string& what) {
  std::fprintf(stderr, "%s: %s: %s\n", kProgram, what.c_str(), std::strerror(errno));
  return false;
}

// Fail, as a status to exit with.
int Failed(const std::string& what) {
  Fail(what);
  return 1;
}

// The D-Bus address escaping of a value: every byte outside
// [-0-9A-Za-z_/.\*] as %xx. Written out here, six lines, so that this
// program needs no libdbus.
std::string EscapeAddressValue(std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) != 0 || std::strchr("-_/.\\*", c) != nullptr) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    }
  }
  return out;
}

// A new mount namespace whose mounts receive nothing from and send nothing
// to the machine's: what is mounted here stays here, and goes with the last
// process of the namespace. `inner`, any directory but "/", is the step out
// of a chroot.
bool PrivateMounts(const std::string& inner) {
  if (unshare(CLONE_NEWNS) != 0) return Fail("unshare(CLONE_NEWNS)");
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) return true;
  if (errno != EINVAL) return Fail("making / private");
  // EINVAL: "/" is no mount point, so this runs in a chroot of a plain
  // directory, and the mount holding it (possibly shared with the host's
  // namespace) cannot be named from here. Climb to the real root, which is
  // this namespace's copy alone, make everything private from there, and
  // come back.
  UniqueFd chroot_root(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!chroot_root) return Fail("opening /");
  if (chroot(inner.c_str()) != 0) return Fail("chroot " + inner);
  if (fchdir(chroot_root.get()) != 0) return Fail("fchdir");
  // Outside the current root now: ".." climbs until it is "." itself.
  for (;;) {
    struct stat here {};
    struct stat up {};
    if (stat(".", &here) != 0 || stat("..", &up) != 0) return Fail("stat");
    if (here.st_dev == up.st_dev && here.st_ino == up.st_ino) break;
    if (chdir("..") != 0) return Fail("chdir ..");
  }
  if (chroot(".") != 0) return Fail("chroot to the real root");
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return Fail("making the real / private");
  }
  if (fchdir(chroot_root.get()) != 0 || chroot(".") != 0 || chdir("/") != 0) {
    return Fail("returning to the chroot");
  }
  return true;
}

// A tmpfs on /run/systemd, or on /run where there is no /run/systemd (a
// chroot), with the journal's directory in it.
bool MountRunSystemd() {
  struct stat st {};
  const char* target = stat("/run/systemd", &st) == 0 ? "/run/systemd" : "/run";
  if (mount("tmpfs", target, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
    return Fail(std::string("mounting a tmpfs on ") + target);
  }
  if (mkdir("/run/systemd", 0755) != 0 && errno != EEXIST) return Fail("mkdir /run/systemd");
  if (mkdir("/run/systemd/journal", 0755) != 0) return Fail("mkdir /run/systemd/journal");
  return true;
}

UniqueFd BoundSocket(int type, const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) {
    errno = ENAMETOOLONG;
    Fail(path);
    return {};
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  UniqueFd fd(socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
  if (!fd) {
    Fail("socket");
    return {};
  }
  if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    Fail("bind " + path);
    return {};
  }
  // As dbus-daemon does, anyone may connect: the bus's policy says who may
  // stay.
  if (type == SOCK_STREAM && (chmod(path.c_str(), 0777) != 0 || listen(fd.get(), SOMAXCONN) != 0)) {
    Fail("listen " + path);
    return {};
  }
  return fd;
}

// The fields of one journal datagram that read as "KEY=value" lines (the
// native protocol's binary-safe fields are left out: the launcher writes
// its messages as text).
std::string Field(std::string_view datagram, std::string_view key) {
  while (!datagram.empty()) {
    const std::size_t end = datagram.find('\n');
    const std::string_view line = datagram.substr(0, end);
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == '=') {
      return std::string(line.substr(key.size() + 1));
    }
    if (end == std::string_view::npos) break;
    datagram.remove_prefix(end + 1);
  }
  return {};
}

// The launcher, with the systemd service environment around it. Runs in the
// forked child: this program has one thread, so it may do more than
// async-signal-safe calls here.
[[noreturn]] void ExecLauncher(int listener, const std::string& address,
                               const std::string& config) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // fd 3 is the first passed socket (SD_LISTEN_FDS_START); dup2 clears
  // close-on-exec.
  if (listener != 3) {
    if (dup2(listener, 3) != 3) _exit(127);
  } else {
    fcntl(3, F_SETFD, 0);
  }
  setenv("LISTEN_FDS", "1", 1);
  setenv("LISTEN_PID", std::to_string(getpid()).c_str(), 1);
  unsetenv("LISTEN_FDNAMES");
  setenv("NOTIFY_SOCKET", kNotifySocket, 1);
  // In user scope the launcher connects to the bus it serves, by this name.
  setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  execlp("dbus-broker-launch", "dbus-broker-launch", "--scope", "user", "--config-file",
         config.c_str(), static_cast<char*>(nullptr));
  std::fprintf(stderr, "%s: exec dbus-broker-launch: %s\n", kProgram, std::strerror(errno));
  _exit(127);
}

int StatusOf(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  return 128 + WTERMSIG(wait_status);
}

int Run(const std::string& socket_path, const std::string& config) {
  sigset_t handled;
  sigemptyset(&handled);
  for (const int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&handled, sig);
  if (sigprocmask(SIG_BLOCK, &handled, nullptr) != 0) return Failed("sigprocmask");
  UniqueFd signals(signalfd(-1, &handled, SFD_CLOEXEC));
  if (!signals) return Failed("signalfd");
  // The broker outlives its launcher by a moment; it is reaped here, so
  // that once this program has ended, everything it started has.
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return Failed("PR_SET_CHILD_SUBREAPER");

  const std::string socket_dir = socket_path.substr(0, socket_path.rfind('/'));
  if (socket_dir.empty() || !PrivateMounts(socket_dir) || !MountRunSystemd()) return 1;
  UniqueFd journal = BoundSocket(SOCK_DGRAM, kJournalSocket);
  UniqueFd notify = BoundSocket(SOCK_DGRAM, kNotifySocket);
  UniqueFd listener = BoundSocket(SOCK_STREAM, socket_path);
  if (!journal || !notify || !listener) return 1;
  const std::string address = "unix:path=" + EscapeAddressValue(socket_path);

  const pid_t launcher = fork();
  if (launcher < 0) return Failed("fork");
  if (launcher == 0) ExecLauncher(listener.get(), address, config);
  listener.reset();

  std::vector<char> datagram(1 << 16);
  std::optional<int> status;  // the launcher's, once it has ended
  for (;;) {
    pollfd fds[] = {
        {signals.get(), POLLIN, 0}, {journal.get(), POLLIN, 0}, {notify.get(), POLLIN, 0}};
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return Failed("poll");
    }
    if ((fds[1].revents & POLLIN) != 0) {
      const ssize_t n = recv(journal.get(), datagram.data(), datagram.size(), MSG_DONTWAIT);
      if (n > 0) {
        const std::string message = Field({datagram.data(), std::size_t(n)}, "MESSAGE");
        if (!message.empty()) std::fprintf(stderr, "dbus-broker: %s\n", message.c_str());
      }
    }
    if ((fds[2].revents & POLLIN) != 0) {
      const ssize_t n = recv(notify.get(), datagram.data(), datagram.size(), MSG_DONTWAIT);
      if (n > 0 && Field({datagram.data(), std::size_t(n)}, "READY") == "1") {
        std::printf("%s\n", address.c_str());
        std::fflush(stdout);
      }
    }
    if ((fds[0].revents & POLLIN) == 0) continue;
    signalfd_siginfo info{};
    if (read(signals.get(), &info, sizeof(info)) != sizeof(info)) continue;
    if (info.ssi_signo != SIGCHLD) {
      if (!status) kill(launcher, SIGTERM);
      continue;
    }
    // Signals merge: reap every child that has ended.
    for (;;) {
      int wait_status = 0;
      const pid_t ended = waitpid(-1, &wait_status, WNOHANG);
      if (ended < 0 && errno == ECHILD && status) return *status;
      if (ended <= 0) break;
      if (ended == launcher) status = StatusOf(wait_status);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s SOCKET CONFIG\n", kProgram);
    return 2;
  }
  return Run(argv[1], argv[2]);
}
