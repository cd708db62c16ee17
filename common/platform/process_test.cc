#include "common/platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

namespace kestrovan {
namespace {

using namespace std::chrono_literals;

ChildSpec Sh(const std::string& script) {
  ChildSpec s;
  s.path = "/bin/sh";
  s.argv = {"sh", "-c", script};
  return s;
}

TEST(RunChild, CombinedOutputKeepsWriteOrder) {
  auto r =
      RunChild(Context::Background(), Sh("echo out1; echo err1 >&2; echo out2; echo err2 >&2"));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->success());
  EXPECT_EQ(r->out, "out1\nerr1\nout2\nerr2\n");
}

TEST(RunChild, SeparateStreamsAndExitStatus) {
  ChildSpec s = Sh("echo o; echo e >&2; exit 3");
  s.combined_output = false;
  auto r = RunChild(Context::Background(), s);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out, "o\n");
  EXPECT_EQ(r->err, "e\n");
  EXPECT_FALSE(r->success());
  EXPECT_EQ(r->exit_status, 3);
  EXPECT_EQ(r->StatusText(), "exit status 3");
}

// The scope's deadline, or the child's own timeout counted from its start (whichever comes
// first); a run killed by its own timeout lasted at least that long.
TEST(RunChild, DeadlineKillsTheChild) {
  for (bool own : {false, true}) {
    SCOPED_TRACE(own ? "own timeout" : "scope deadline");
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), own ? 30s : 200ms);
    ChildSpec child = Sh("echo started; exec sleep 30");
    if (own) child.timeout = 200ms;
    auto start = Clock::now();
    auto r = RunChild(ctx, child);
    ASSERT_TRUE(r.ok());
    EXPECT_LT(Clock::now() - start, 10s);
    EXPECT_FALSE(r->exited);
    EXPECT_EQ(r->StatusText(), "signal: killed");
    EXPECT_EQ(r->out, "started\n");
    if (own) {
      EXPECT_GE(r->elapsed, 200ms);
    }
  }
}

// Processes of a group that are alive (a killed process whose new parent has not reaped it yet
// is not).
int LiveMembers(pid_t group) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in("/proc/" + name + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = stat.rfind(')');
    char state = 0;
    int parent = 0, pgrp = 0;
    if (close == std::string::npos ||
        sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &parent, &pgrp) != 3) {
      continue;
    }
    if (pgrp == group && state != 'Z') n++;
  }
  return n;
}

// A deadline kills the child's whole group, so the processes it started in the background do
// not hold the output open; one that left the group gets a short grace, then the output is
// closed on it.
TEST(RunChild, DeadlineKillsTheGroupAndStopsWaitingForStrays) {
  struct Case {
    std::string name, script;
    Clock::duration at_most;
  } cases[] = {
      {"background process in the group", "echo $$; sleep 301 & sleep 301", 5s},
      {"a process that left the group",
       "echo $$; setsid sh -c 'echo $$; exec sleep 302' & sleep 302", 7s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 1s);
    auto start = Clock::now();
    auto r = RunChild(ctx, Sh(c.script));
    ASSERT_TRUE(r.ok());
    EXPECT_LT(Clock::now() - start, c.at_most);
    EXPECT_EQ(r->StatusText(), "signal: killed");
    // The first line is the group (the shell's own pid); nothing of it is left alive.
    pid_t group = atoi(r->out.c_str());
    ASSERT_GT(group, 1);
    EXPECT_EQ(LiveMembers(group), 0);
    size_t nl = r->out.find('\n');
    if (nl != std::string::npos && nl + 1 < r->out.size()) {
      pid_t stray = atoi(r->out.c_str() + nl + 1);  // outside the group: still running
      ASSERT_GT(stray, 1);
      EXPECT_EQ(kill(stray, SIGKILL), 0);
    }
  }
}

TEST(RunChild, CancelKillsTheChild) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(100ms);
    c();
  });
  auto r = RunChild(ctx, Sh("exec sleep 30"));
  t.join();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->StatusText(), "signal: killed");
  auto again = RunChild(ctx, Sh("true"));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "context canceled");
}

// A poll that fails once the child runs (the kernel out of memory for its table): the child does
// not run on without its deadline or hold the run until it ends; its group is killed.
TEST(RunChild, FailedPollKillsTheGroup) {
  static std::atomic<int> calls{0};
  calls = 0;
  SetPollForTest([](pollfd* fds, nfds_t n, int timeout) {
    if (calls++ < 1) return ::poll(fds, n, timeout);  // the shell's first line
    errno = ENOMEM;
    return -1;
  });
  const auto start = Clock::now();
  // The shell prints its group, then waits for a sleep that outlives the test.
  auto r = RunChild(Context::Background(), Sh("echo $$; sleep 303 & wait"));
  SetPollForTest(nullptr);
  ASSERT_TRUE(r.ok());
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(r->StatusText(), "signal: killed");
  pid_t group = atoi(r->out.c_str());
  ASSERT_GT(group, 1);
  EXPECT_EQ(LiveMembers(group), 0);
}

TEST(RunChild, StartFailuresAndSignals) {
  // A program that cannot be executed is the start's error (under qemu-user too, where the child
  // is a plain fork).
  ChildSpec missing;
  missing.path = "/no/such/tool";
  missing.argv = {"tool"};
  auto r = RunChild(Context::Background(), missing);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "fork/exec /no/such/tool: no such file or directory");
  ChildSpec nul = Sh(std::string("echo a\0b", 8));
  auto refused = RunChild(Context::Background(), nul);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "fork/exec /bin/sh: invalid argument");
  auto sig = RunChild(Context::Background(), Sh("kill -TERM $$"));
  ASSERT_TRUE(sig.ok());
  EXPECT_EQ(sig->StatusText(), "signal: terminated");
}

TEST(RunChild, StdinIsNullAndNoDescriptorLeaks) {
  int leaky = open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaky, 3);
  auto r = RunChild(Context::Background(), Sh("cat; ls /proc/self/fd | sort -n | tr '\\n' ' '"));
  close(leaky);
  ASSERT_TRUE(r.ok());
  // 0 1 2, plus the descriptor ls itself opens for the listing.
  EXPECT_EQ(r->out, "0 1 2 3 ");
}

TEST(RunChild, OutputLimitKeepsTheStartAndDrainsTheRest) {
  ChildSpec s = Sh("head -c 1000000 /dev/zero | tr '\\0' a");
  s.max_output = 10;
  auto r = RunChild(Context::Background(), s);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->success());
  EXPECT_EQ(r->out, "aaaaaaaaaa");
  EXPECT_TRUE(r->out_truncated);
}

TEST(RunChild, EnvironmentExtrasWinAndResetSignalMask) {
  ChildSpec s = Sh("echo $KS_A-$KS_B; grep SigBlk /proc/self/status");
  s.extra_env = {"KS_A=1", "KS_B=2", "KS_A=3"};
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, nullptr);
  auto r = RunChild(Context::Background(), s);
  pthread_sigmask(SIG_UNBLOCK, &block, nullptr);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out, "3-2\nSigBlk:\t0000000000000000\n");
}

TEST(LookPath, FindsExecutablesInPath) {
  auto sh = LookPath("sh");
  ASSERT_TRUE(sh.ok());
  EXPECT_EQ(sh->front(), '/');
  auto missing = LookPath("nosuchtool-xyz");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "exec: \"nosuchtool-xyz\": executable file not found in $PATH");
  EXPECT_EQ(*LookPath("/bin/sh"), "/bin/sh");
}

TEST(RunChild, NoZombiesLeft) {
  for (int i = 0; i < 20; i++) ASSERT_TRUE(RunChild(Context::Background(), Sh("exit 0")).ok());
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace kestrovan
