#include "bench/syscalls.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bus_queries.h"
#include "bench/load.h"
#include "bench/members.h"
#include "bench/output.h"
#include "bench/suite.h"

namespace bench {
namespace {

constexpr unsigned kInflight = 64;
constexpr int kAttachTimeoutMs = 10000;

struct Count {
  std::uint64_t total = 0;
  std::vector<std::pair<std::string, std::uint64_t>> by_name;  // most frequent first
};

// The tracer of a thread, from its status file; 0 when untraced or gone.
pid_t TracerOf(const std::filesystem::path& task) {
  std::ifstream in(task / "status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("TracerPid:", 0) == 0) return static_cast<pid_t>(std::atol(line.c_str() + 10));
  }
  return 0;
}

bool AllThreadsTracedBy(pid_t pid, pid_t tracer) {
  std::error_code ec;
  std::filesystem::directory_iterator tasks("/proc/" + std::to_string(pid) + "/task", ec);
  if (ec) return false;
  bool any = false;
  for (const auto& task : tasks) {
    if (TracerOf(task.path()) != tracer) return false;
    any = true;
  }
  return any;
}

// strace -c's table: "% time  seconds  usecs/call  calls  errors  syscall",
// rows of which the errors column may be empty, and a "total" row.
Count ParseStraceSummary(const std::string& path) {
  Count c;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::vector<std::string> tokens;
    for (std::string t; fields >> t;) tokens.push_back(t);
    if (tokens.size() < 5 || tokens[0].find_first_not_of("0123456789.") != std::string::npos) {
      continue;
    }
    std::uint64_t calls = std::strtoull(tokens[3].c_str(), nullptr, 10);
    if (tokens.back() == "total") {
      c.total = calls;
    } else {
      c.by_name.emplace_back(tokens.back(), calls);
    }
  }
  std::sort(c.by_name.begin(), c.by_name.end(),
            [](const auto& a, const auto& b) { return a.second > b.second; });
  return c;
}

// strace attached to pid for as long as this lives; Stop() detaches and
// reads the counts.
class Strace {
 public:
  Strace(pid_t pid, std::string out) : out_(std::move(out)) {
    std::filesystem::remove(out_);
    child_ = ::fork();
    if (child_ == 0) {
      std::string p = std::to_string(pid);
      // Standard error on /dev/null: strace reports each detach there.
      int null = ::open("/dev/null", O_WRONLY);
      if (null >= 0) ::dup2(null, STDERR_FILENO);
      ::execlp("strace", "strace", "-c", "-f", "-qq", "-o", out_.c_str(), "-p", p.c_str(),
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kAttachTimeoutMs);
    while (child_ > 0 && std::chrono::steady_clock::now() < deadline) {
      if (AllThreadsTracedBy(pid, child_)) {
        attached_ = true;
        break;
      }
      int status = 0;
      if (::waitpid(child_, &status, WNOHANG) == child_) {
        child_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~Strace() { Stop(); }
  Strace(const Strace&) = delete;
  Strace& operator=(const Strace&) = delete;

  bool attached() const { return attached_; }

  std::optional<Count> Stop() {
    if (child_ <= 0) return std::nullopt;
    ::kill(child_, SIGINT);
    int status = 0;
    while (::waitpid(child_, &status, 0) < 0 && errno == EINTR) {
    }
    child_ = -1;
    if (!attached_) return std::nullopt;
    return ParseStraceSummary(out_);
  }

 private:
  std::string out_;
  pid_t child_ = -1;
  bool attached_ = false;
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

}  // namespace

int RunSyscallCount(const Options& o) {
  std::vector<std::unique_ptr<libdbus::Client>> clients = ConnectClients(o, 1);
  if (clients.empty()) return 1;
  if (!WaitForOwner(*clients.front(), o.dest, o.daemon_pid)) return 1;
  std::vector<BenchMember> all = AllMembers(o.dest);
  std::atomic<std::uint64_t> next_id{o.first_id.value_or(1000000000)};
  const std::string out = "/tmp/memsecretd-bench-strace-" + std::to_string(::getpid());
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
      Strace strace(server.pid, out);
      if (!strace.attached()) {
        std::fprintf(stderr,
                     "memsecretd-bench: strace could not attach to %s (pid %d): not installed, "
                     "or not permitted (the daemon is not dumpable: it needs root)\n",
                     server.which, static_cast<int>(server.pid));
        status = 1;
        continue;
      }
      LoadResult r = RunLoad(clients, same, {1, kInflight, 0, o.syscall_calls}, next_id);
      std::optional<Count> count = strace.Stop();
      if (!count || r.calls == 0) {
        status = 1;
        continue;
      }
      const double per_call = static_cast<double>(count->total) / static_cast<double>(r.calls);
      std::fprintf(stderr, "  %s on the %s: %.2f syscalls per call (%s)\n", name.c_str(),
                   server.which, per_call, Breakdown(*count, r.calls).c_str());
      if (!o.syscall_csv.empty()) {
        AppendCsv(o.syscall_csv, "size,member,server,calls,errors,syscalls,per_call,breakdown",
                  CsvRow({CsvText(o.label), name, server.which, std::to_string(r.calls),
                          std::to_string(r.errors), std::to_string(count->total),
                          Fixed(per_call, 3), CsvText(Breakdown(*count, r.calls))}));
      }
    }
  }
  std::filesystem::remove(out);
  return status;
}

}  // namespace bench
