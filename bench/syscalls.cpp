#include "bench/syscalls.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bus_queries.h"
#include "bench/load.h"
#include "bench/members.h"
#include "bench/output.h"
#include "bench/suite.h"
#include "util/unique_fd.h"

namespace bench {
namespace {

constexpr unsigned kInflight = 64;
constexpr int kAckTimeoutMs = 10000;
constexpr char kTotalEvent[] = "raw_syscalls:sys_enter";
// The system calls a server's loop is made of, counted one by one for the
// breakdown. Each is a tracepoint of its own, counted like the total.
constexpr const char* kNamed[] = {"recvmsg", "sendmsg", "poll",   "ppoll",  "epoll_wait", "futex",
                                  "read",    "write",   "writev", "munmap", "madvise"};
// perf stat's control channel: it takes these on fd 3 and answers "ack" on
// fd 4 once each is done.
constexpr int kControlFd = 3;
constexpr int kAckFd = 4;

struct Count {
  std::uint64_t total = 0;
  std::vector<std::pair<std::string, std::uint64_t>> by_name;  // most frequent first
};

// What a run of perf stat gave: the counts, or why there are none.
struct Outcome {
  std::optional<Count> count;
  std::string why_not;
};

// The last non-empty line of a file.
std::string LastLine(const std::string& path) {
  std::ifstream in(path);
  std::string line, last;
  while (std::getline(in, line)) {
    if (line.find_first_not_of(" \t") != std::string::npos) last = line;
  }
  return last;
}

// perf stat -x, output: "value,unit,event,run time,percentage,..." per
// event; a value of "<not supported>" or "<not counted>" where the event
// could not be counted.
Outcome ParsePerfCsv(const std::string& path) {
  Outcome o;
  Count c;
  bool have_total = false;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> fields;
    std::stringstream split(line);
    for (std::string f; std::getline(split, f, ',');) fields.push_back(f);
    if (fields.size() < 3) continue;
    const std::string& value = fields[0];
    const std::string& event = fields[2];
    const bool counted =
        !value.empty() && value.find_first_not_of("0123456789") == std::string::npos;
    if (event == kTotalEvent) {
      if (!counted) {
        o.why_not = "perf stat gave " + value + " for " + kTotalEvent;
        return o;
      }
      c.total = std::strtoull(value.c_str(), nullptr, 10);
      have_total = true;
    } else if (counted && event.rfind("syscalls:sys_enter_", 0) == 0) {
      const std::uint64_t n = std::strtoull(value.c_str(), nullptr, 10);
      if (n != 0) c.by_name.emplace_back(event.substr(19), n);
    }
  }
  if (!have_total) {
    o.why_not = std::string("perf stat reported no ") + kTotalEvent;
    return o;
  }
  std::sort(c.by_name.begin(), c.by_name.end(),
            [](const auto& a, const auto& b) { return a.second > b.second; });
  o.count = c;
  return o;
}

// Writes a command to perf's control fd and waits for its "ack".
bool Command(int control, int ack, std::string_view command) {
  std::string line(command);
  line += '\n';
  if (::write(control, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    return false;
  }
  pollfd p{ack, POLLIN, 0};
  if (::poll(&p, 1, kAckTimeoutMs) != 1) return false;
  char buf[16] = {};
  const ssize_t n = ::read(ack, buf, sizeof buf);
  return n > 0 && std::string_view(buf, static_cast<std::size_t>(n)).starts_with("ack");
}

// perf stat attached to every thread of pid, its events disabled; Enable()
// and Disable() bracket what is counted, Stop() ends perf and reads the
// counts.
class PerfStat {
 public:
  PerfStat(pid_t pid, std::string out, bool breakdown) : out_(std::move(out)) {
    std::filesystem::remove(out_);
    std::filesystem::remove(err_path());
    int control[2] = {-1, -1};
    int ack[2] = {-1, -1};
    if (::pipe2(control, O_CLOEXEC) != 0) return;
    control_read_.reset(control[0]);
    control_.reset(control[1]);
    if (::pipe2(ack, O_CLOEXEC) != 0) return;
    ack_.reset(ack[0]);
    ack_write_.reset(ack[1]);
    std::string events = kTotalEvent;
    if (breakdown) {
      for (const char* name : kNamed) events += std::string(",syscalls:sys_enter_") + name;
    }
    const std::string p = std::to_string(pid);
    const std::string control_arg =
        "fd:" + std::to_string(kControlFd) + "," + std::to_string(kAckFd);
    child_ = ::fork();
    if (child_ == 0) {
      // dup2 clears close-on-exec on the copies perf is to keep.
      ::dup2(control_read_.get(), kControlFd);
      ::dup2(ack_write_.get(), kAckFd);
      const int err = ::open(err_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (err >= 0) ::dup2(err, STDERR_FILENO);
      ::execlp("perf", "perf", "stat", "-x", ",", "-e", events.c_str(), "-D", "-1", "--control",
               control_arg.c_str(), "-o", out_.c_str(), "-p", p.c_str(),
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    control_read_.reset();
    ack_write_.reset();
  }
  ~PerfStat() { Stop(); }
  PerfStat(const PerfStat&) = delete;
  PerfStat& operator=(const PerfStat&) = delete;

  /// Starts counting; false when perf is not there, or not counting (an
  /// event it cannot open makes it end before it answers).
  bool Enable() { return child_ > 0 && Command(control_.get(), ack_.get(), "enable"); }
  bool Disable() { return child_ > 0 && Command(control_.get(), ack_.get(), "disable"); }

  Outcome Stop() {
    if (child_ <= 0) return {std::nullopt, "perf did not start"};
    ::kill(child_, SIGINT);
    int status = 0;
    while (::waitpid(child_, &status, 0) < 0 && errno == EINTR) {
    }
    child_ = -1;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127) {
      return {std::nullopt, "perf is not installed (Debian: linux-perf)"};
    }
    Outcome o = ParsePerfCsv(out_);
    if (!o.count) {
      const std::string err = LastLine(err_path());
      if (!err.empty()) o.why_not += (o.why_not.empty() ? "" : "; ") + ("perf: " + err);
    }
    std::filesystem::remove(out_);
    std::filesystem::remove(err_path());
    return o;
  }

 private:
  std::string err_path() const { return out_ + ".err"; }

  std::string out_;
  util::UniqueFd control_, control_read_, ack_, ack_write_;
  pid_t child_ = -1;
};

std::string Breakdown(const Count& c, std::uint64_t calls) {
  std::string out;
  for (std::size_t i = 0; i < c.by_name.size() && i < 5; ++i) {
    if (!out.empty()) out += ' ';
    out += c.by_name[i].first + "=" +
           Fixed(static_cast<double>(c.by_name[i].second) / static_cast<double>(calls), 2);
  }
  return out;
}

// Counts one run of load on pid: the counts, or why there are none. Counted
// first with the breakdown; where one of its events is missing (another
// architecture's set of system calls), again with the total alone.
Outcome CountRun(pid_t pid, const std::string& out, const std::function<void()>& load) {
  Outcome last;
  for (bool breakdown : {true, false}) {
    PerfStat perf(pid, out, breakdown);
    if (!perf.Enable()) {
      last = perf.Stop();
      if (last.why_not.empty()) last.why_not = "perf stat did not start counting";
      continue;
    }
    load();
    const bool disabled = perf.Disable();
    last = perf.Stop();
    if (!disabled && last.count) last = {std::nullopt, "perf stat did not stop counting"};
    if (last.count) return last;
  }
  return last;
}

}  // namespace

int RunSyscallCount(const Options& o) {
  std::vector<std::unique_ptr<libdbus::Client>> clients = ConnectClients(o, 1);
  if (clients.empty()) return 1;
  if (!WaitForOwner(*clients.front(), o.dest, o.daemon_pid)) return 1;
  std::vector<BenchMember> all = AllMembers(o.dest);
  std::atomic<std::uint64_t> next_id{o.first_id.value_or(1000000000)};
  const std::string out = "/tmp/memsecretd-bench-perf-" + std::to_string(::getpid());
  int status = 0;
  for (const std::string& name : o.syscall_members) {
    auto m =
        std::find_if(all.begin(), all.end(), [&](const BenchMember& b) { return b.name == name; });
    if (m == all.end()) {
      std::fprintf(stderr, "memsecretd-bench: no member %s (see --list)\n", name.c_str());
      return 1;
    }
    struct Server {
      const char* which;
      pid_t pid;
      std::string dest;
    };
    for (const Server& server : {Server{"daemon", o.daemon_pid, o.dest},
                                 Server{"reference", o.reference_pid, o.reference_dest}}) {
      if (server.pid == 0) continue;
      BenchMember same = SentTo(*m, server.dest);
      // The reference answers with an empty reply unless taught; only the
      // count of its system calls matters here, not its reply.
      same.check = [](const bus::Value::List&) { return std::string(); };
      RunLoad(clients, same, {1, kInflight, 0, 2000}, next_id);  // warm
      LoadResult r;
      Outcome counted = CountRun(server.pid, out, [&] {
        r = RunLoad(clients, same, {1, kInflight, 0, o.syscall_calls}, next_id);
      });
      if (!counted.count || r.calls == 0) {
        std::fprintf(stderr, "  %s on the %s: system calls not counted: %s\n", name.c_str(),
                     server.which,
                     counted.count ? "no calls were answered" : counted.why_not.c_str());
        status = 1;
        continue;
      }
      const Count& count = *counted.count;
      const double per_call = static_cast<double>(count.total) / static_cast<double>(r.calls);
      std::fprintf(stderr, "  %s on the %s: %.2f syscalls per call (%s)\n", name.c_str(),
                   server.which, per_call, Breakdown(count, r.calls).c_str());
      if (!o.syscall_csv.empty()) {
        AppendCsv(o.syscall_csv, "size,member,server,calls,errors,syscalls,per_call,breakdown",
                  CsvRow({CsvText(o.label), name, server.which, std::to_string(r.calls),
                          std::to_string(r.errors), std::to_string(count.total), Fixed(per_call, 3),
                          CsvText(Breakdown(count, r.calls))}));
      }
    }
  }
  return status;
}

}  // namespace bench
