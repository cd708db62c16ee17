#include "cmd/agent/run_job.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "agent/client/jobs/custom_commands.h"
#include "agent/client/jobs/dispatch.h"
#include "agent/client/jobs/jobs.h"
#include "agent/config/config.h"
#include "cmd/agent/commands.h"
#include "common/base/context.h"
#include "common/base/log.h"
#include "common/base/text.h"
#include "common/base/thread.h"
#include "common/json/json.h"
#include "common/platform/process.h"
#include "common/rpc/rpc.h"

namespace kestrovan {
namespace {

int UsageError(const std::string& line) {
  fprintf(stderr, "kestrovan-satellite: %s\n", line.c_str());
  return 2;
}

std::string_view TrimJSONSpace(std::string_view s) {
  const char* blanks = " \t\r\n";
  size_t first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

struct Answer {
  std::string text;  // empty: it could not be encoded (logged)
  bool is_error = true;
};

// The route of the dispatch: a built-in probe by its name, else the custom command of that name,
// else "method not found".
Answer Run(const Context& scope, const std::string& method, const std::string& params,
           const CustomCommands& commands) {
  const json::Value id = json::Value::String(kRunJobAnswerID);
  const JobTable table = DefaultJobTable();
  std::optional<CustomCommandConfig> custom;
  if (table.builtins.count(method) == 0) {
    auto it = commands.find(method);
    if (it == commands.end()) {
      auto encoded =
          EncodeResponse(NewRPCErrorResponse(id, kMethodNotFound, "method not found: " + method));
      return {encoded.ok() ? std::move(encoded).value() : "", true};
    }
    custom = it->second;
  }
  Answer a;
  a.text = EncodeJobAnswer(id, ExecuteJob(table, scope, method, params, custom), &a.is_error);
  return a;
}

// Ends the process by sig, as if it had not been caught.
void EndBySignal(int sig) {
  signal(sig, SIG_DFL);
  raise(sig);  // pending while blocked
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
}

}  // namespace

int RunJob(const Flags& flags) {
  const std::string& method = *flags.run_job;
  if (method.empty()) return UsageError("-run-job needs a method name: -run-job METHOD [PARAMS]");
  if (IsAdminMethod(method)) {
    return UsageError(Quote(method) +
                      " only comes from a hub: -run-job runs the built-in probes and the custom "
                      "commands");
  }
  if (flags.args.size() > 1) {
    std::vector<std::string> quoted;
    for (const std::string& a : flags.args) quoted.push_back(Quote(a));
    return UsageError("-run-job takes one PARAMS argument after the flags, not " +
                      std::to_string(flags.args.size()) + " " + JoinList(quoted) +
                      ": every flag goes before PARAMS, and PARAMS is one JSON value in quotes");
  }
  const std::string params =
      flags.args.empty() ? "{}" : std::string(TrimJSONSpace(flags.args.front()));
  if (auto parsed = json::Parse(params); !parsed.ok()) {
    return UsageError("-run-job: PARAMS is not one JSON value: " + parsed.error().message());
  }

  CustomCommands commands;
  if (!flags.config.empty()) {
    auto cfg = LoadConfig(flags.config);
    if (!cfg.ok()) {
      fprintf(stderr, "Error loading config file: %s\n", cfg.error().message().c_str());
      if (std::string line = NotConfiguredLine(flags.config); !line.empty()) {
        fprintf(stderr, "%s\n", line.c_str());
      }
      return 2;
    }
    // As at a start: a pattern that does not compile is reported, and only its command fails.
    for (const Error& e : BrokenCustomCommandPatterns(cfg->Commands)) {
      Log(LogPriority::kWarning, "WARNING: " + e.message());
    }
    commands = std::move(cfg->Commands);
  }

  // The job runs on a thread of its own (with the stack of the hub's jobs); this one waits for
  // it to end, or for a signal that cancels it.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);
  const int signals = signalfd(-1, &stop, SFD_CLOEXEC);
  int done[2];
  if (signals < 0 || pipe2(done, O_CLOEXEC) != 0) {
    fprintf(stderr, "kestrovan-satellite: -run-job: %s\n", strerror(errno));
    return 1;
  }
  auto [scope, cancel] = Context::WithCancel(Context::Background());
  Answer answer;
  Thread job;
  Status started = job.Start([&, scope = scope] {
    answer = Run(scope, method, params, commands);
    const char byte = 1;
    (void)!write(done[1], &byte, 1);
  });
  if (!started.ok()) {
    fprintf(stderr, "kestrovan-satellite: -run-job: %s\n", started.error().message().c_str());
    return 1;
  }
  // After a signal the job has the grace of its killed programs to end; one stuck where no
  // cancellation reaches (a read from a hung mount) is left to end with the process.
  int sig = 0;
  bool ended = false;
  Clock::time_point give_up{};
  while (!ended) {
    int wait_ms = -1;
    if (sig != 0) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(give_up - Clock::now()).count();
      if (left <= 0) break;
      wait_ms = static_cast<int>(left);
    }
    pollfd fds[2] = {{signals, POLLIN, 0}, {done[0], POLLIN, 0}};
    int n = poll(fds, 2, wait_ms);
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    if (fds[1].revents != 0) ended = true;
    signalfd_siginfo info;
    if ((fds[0].revents & POLLIN) != 0 &&
        read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info) && sig == 0) {
      sig = static_cast<int>(info.ssi_signo);
      give_up = Clock::now() + kChildKillGrace + std::chrono::seconds(1);
      cancel();
    }
  }
  if (sig != 0) {
    if (ended) {
      Log("Interrupted: the job was cancelled and its programs ended; no answer is printed");
    } else {
      Log(LogPriority::kWarning,
          "Interrupted: the job was cancelled but has not ended; it is left to end with the "
          "process, and no answer is printed");
    }
    EndBySignal(sig);
    _exit(128 + sig);
  }
  job.Join();
  close(signals);
  close(done[0]);
  close(done[1]);

  if (answer.text.empty()) return 1;
  if (flags.config.empty() && DefaultJobTable().builtins.count(method) == 0) {
    fprintf(stderr,
            "kestrovan-satellite: -run-job: without -config only the built-in probes are "
            "known\n");
  }
  answer.text += '\n';
  if (fwrite(answer.text.data(), 1, answer.text.size(), stdout) != answer.text.size() ||
      fflush(stdout) != 0) {
    fprintf(stderr, "kestrovan-satellite: -run-job: cannot write the answer: %s\n",
            strerror(errno));
    return 1;
  }
  return answer.is_error ? 1 : 0;
}

}  // namespace kestrovan
