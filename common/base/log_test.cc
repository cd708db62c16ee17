/*
 * Calls the log's helpers directly, so no entry is written: LogPrefix for the time text,
 * LogPriorityOf for the priority and IsJournalStream for the choice between the two line forms.
 * The priority cases are whole log lines, which ties their wording to the rule table: rewording a
 * rule can move a line to another priority. The prefix test changes the time zone of the whole
 * process and leaves TZ unset when it ends.
 */
#include "common/base/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace kestrovan {
namespace {

TEST(Log, PrefixIsLocalDateAndTime) {
  setenv("TZ", "UTC", 1);
  // localtime_r need not look at TZ again by itself, so a change of the variable takes effect
  // through tzset.
  tzset();
  EXPECT_EQ(LogPrefix(0), "1970/01/01 00:00:00 ");
  EXPECT_EQ(LogPrefix(1797307709), "2026/12/15 04:08:29 ");
  // Past January 2038, where a 32-bit time_t wraps to 1901.
  EXPECT_EQ(LogPrefix(2147483648), "2038/01/19 03:14:08 ");
  EXPECT_EQ(LogPrefix(4102444800), "2100/01/01 00:00:00 ");
  setenv("TZ", "XYZ-1", 1);  // POSIX form: one hour east of UTC
  tzset();
  // The same second as under UTC, with hour 05 in place of 04: POSIX zones count west as positive,
  // so -1 adds an hour.
  EXPECT_EQ(LogPrefix(1797307709), "2026/12/15 05:08:29 ");
  unsetenv("TZ");
  tzset();
}

// The lines as the satellite writes them, with the priority the journal is to show.
TEST(Log, PriorityOfTheSatellitesLines) {
  // The first matching rule wins, and some cases rest on that order: "Failed to send response back
  // to Hub: " has its own row before the general "Failed to " one, so it is a warning while
  // "Failed to write the status file" is an error. The "Result cache file " lines share a
  // beginning and are told apart by inner text.
  constexpr auto E = LogPriority::kError, W = LogPriority::kWarning, I = LogPriority::kInfo;
  const struct {
    const char* line;
    LogPriority want;
  } cases[] = {
      {"Error loading config file: config field 'agent_id' is required", E},
      {"Failed to load agent private key: invalid PEM block type or empty file", E},
      {"Failed to write the status file: open s.json: no space left on device", E},
      {"Failed to cache scheduled task \"t\" result: write c.json: disk full", E},
      {"Failed to start the watchdog: Resource temporarily unavailable", E},
      {"Unexpected failure in the flush loop: std::bad_alloc", E},
      {"Result cache file c.json was damaged (invalid character 'x'); kept it as c.json.damaged-1 "
       "and started a new queue",
       E},
      {"Reloading configuration from /etc/k/config.json failed, running on unchanged: failed to "
       "decode config JSON: EOF",
       E},
      {"WARNING: TLS certificate verification is disabled (-insecure / insecure_skip_verify)", W},
      {"Connection error: dial failed: dial tcp 127.0.0.1:1: connect: connection refused. Switched "
       "target Hub to ws://127.0.0.1:1/ws. Reconnecting in 1s...",
       W},
      {"Read error: websocket: close 1006 (abnormal closure): unexpected EOF", W},
      {"Connection closed unexpectedly: websocket: close 1000 (normal): bye", W},
      {"3 jobs of the closed connection to ws://h/ws did not end within 2s of being cancelled; "
       "they are left to finish on their own",
       W},
      {"Failed to send response back to Hub: use of closed network connection", W},
      {"Failed to send metric submission to Hub: use of closed network connection", W},
      {"Failed to unmarshal sync_schedules params: unexpected end of JSON input", W},
      {"Refused failover Hub list from server: invalid hub URL \"x\": malformed ws or wss URL", W},
      {"Dropped the failover Hub list from server: invalid hub URL \"ws://h/ws\": ws:// to a host "
       "that is not loopback ...; back to the configured list [wss://h/ws]",
       W},
      {"Hub refused 2 metric submissions; first error: {-32601 no <nil>}", W},
      {"Hub could not take 3 metric submissions for now; they stay queued and go again in 30s or "
       "later; first error: {-32000 store down <nil>}",
       W},
      {"Hub takes no metric submission for now (it refused 10 in a row); delivery pauses and "
       "tries one again, longer each time it is refused",
       W},
      {"Hub has not answered any metric submission on this connection; results stay queued (a "
       "hub that never answers them needs \"hub_answers_submissions\": false)",
       W},
      {"Dropped metric submission of task \"t\" (timestamp 7): the Hub refused it 20 times for "
       "now while it took others; last error: {-32000 no <nil>}",
       W},
      {"Hub takes metric submissions again; delivery resumes", I},
      {"Job execution failed: ID=7, Error=validation failed: host is required", W},
      {"Result cache file c.json reached its limit of 100 bytes (cache_max_bytes): dropped the 2 "
       "oldest results (2 dropped since start)",
       W},
      {"Result cache file c.json ended in an incomplete entry (an interrupted write); cut 5 bytes "
       "off its end",
       W},
      {"Skipping scheduled task \"t\": unknown method \"m\"", W},
      {"Received SIGHUP; there is no configuration file to reload (-config was not given)", W},
      {"Connected successfully to Hub. Session established.", I},
      {"Cancelled 2 jobs of the closed connection to ws://h/ws", I},
      {"Job execution succeeded: ID=7", I},
      {"Received job request: ID=\"Failed to x\", Method=WARNING: ", I},
      {"Result cache file", I},
      {"", I},
  };
  // The last rows guard against matching too much. The job request quotes "Failed to x" but stays
  // information, because a rule's beginning must match at the first character. "Result cache file"
  // lacks the trailing space the rules have, and the empty line lacks the inner text of the one
  // rule with an empty beginning.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Compared as int so that a failure prints the journal's numbers, such as 3 against 4.
    EXPECT_EQ(static_cast<int>(LogPriorityOf(c.line)), static_cast<int>(c.want));
  }
}

TEST(Log, JournalStreamNamesTheDescriptorsDeviceAndInode) {
  char path[] = "/tmp/kestrovan-log-test.XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // The name goes at once, so no exit from the test leaves a file behind; the open descriptor
  // keeps the inode alive.
  unlink(path);
  struct stat st {};
  ASSERT_EQ(fstat(fd, &st), 0);
  const std::string dev = std::to_string(st.st_dev), ino = std::to_string(st.st_ino);
  EXPECT_TRUE(IsJournalStream((dev + ":" + ino).c_str(), fd));
  // Near misses: a neighbouring inode or device, text after the inode, an empty part, no colon, a
  // minus sign. Each part must be an unsigned number to its last character, so "INODE:1" and
  // "INODE " fail although they begin with the right digits.
  for (const std::string& other :
       {dev + ":" + std::to_string(st.st_ino + 1), std::to_string(st.st_dev + 1) + ":" + ino,
        dev + ":" + ino + ":1", dev + ":" + ino + " ", ":" + ino, dev + ":", dev + ino,
        std::string(""), "-" + dev + ":" + ino}) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(IsJournalStream(other.c_str(), fd));
  }
  EXPECT_FALSE(IsJournalStream(nullptr, fd));
  close(fd);
  // The text that matched before now fails, because fstat cannot read a closed descriptor.
  EXPECT_FALSE(IsJournalStream((dev + ":" + ino).c_str(), fd)) << "a closed descriptor";
}

}  // namespace
}  // namespace kestrovan
