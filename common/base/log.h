// The satellite's log: standard error, one entry per line, each line starting with the local
// date and time ("2026/12/15 05:08:29 "). Safe from any thread: every line is written with one
// write call, so lines of different threads never interleave.
//
// Under systemd, when standard error is the journal's stream (JOURNAL_STREAM names it), each line
// starts instead with its priority in the form the journal reads ("<3>" errors, "<4>" warnings,
// "<6>" everything else) and carries no time of its own: the journal records one. The text after
// the prefix is the same in both forms.
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <string_view>

// Times past January 2038 (log lines, the status file, far deadlines) need a 64-bit time_t:
// cmake/settings.cmake asks for one on every architecture, 32-bit ones included.
static_assert(sizeof(time_t) == 8, "build with _TIME_BITS=64 and _FILE_OFFSET_BITS=64");

namespace kestrovan {

// The priority of an entry, as syslog and the journal number them.
enum class LogPriority { kError = 3, kWarning = 4, kInfo = 6 };

// Writes one log entry. A message holding line feeds is still one entry: what is not printable in
// it is escaped ("\n", "\x1b", "\u202e", invalid bytes as "\xff"), so no text can forge a line of
// its own and every line is valid UTF-8. The entry's priority is LogPriorityOf(message).
void Log(std::string_view message);
// The same with the priority given by the call site.
void Log(LogPriority priority, std::string_view message);

// The priority of an entry whose call site names none, from the text it starts with: the
// failures of the satellite's own work are errors, the troubles it meets outside and survives
// (the hub's link, the hub's input, dropped or refused results, failed jobs) are warnings, the
// rest is information. docs/log-messages.md lists them.
LogPriority LogPriorityOf(std::string_view message);

// Formats the prefix for the given Unix time in seconds, in the local time zone.
std::string LogPrefix(long long unix_seconds);

// Whether the descriptor is the stream that the journal's JOURNAL_STREAM value ("DEVICE:INODE")
// names. The log reads the variable once, at its first entry, for standard error.
bool IsJournalStream(const char* journal_stream, int fd);

// Test hook: while set, entries go to the sink (without the prefix) instead of standard error.
// Pass an empty function to restore standard error.
void SetLogSinkForTest(std::function<void(std::string_view)> sink);

// Runs fn; an exception it throws is logged as "Unexpected failure <where>: <what>" and goes no
// further, so a loop or a worker that calls it lives on.
void RunLoggingFailures(std::string_view where, const std::function<void()>& fn);

}  // namespace kestrovan
