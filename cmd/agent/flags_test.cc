/*
 * Runs ParseFlags over two tables of command lines, one that must be accepted and one that must
 * end in help or an error. An accepted case states its expected Flags as the defaults plus a few
 * changes, and the parsed fields are compared with it one at a time. A refused case states the
 * outcome and the whole text meant for standard error, which ends with the usage summary in
 * kUsage. Each case starts from fresh Flags and an empty message, so the cases don't depend on
 * their order.
 */
#include "cmd/agent/flags.h"

#include <gtest/gtest.h>

namespace kestrovan {
namespace {

// Compared character by character, so the order of the flags, the four spaces and tab before each
// description and the final newline all count. The program name in the first line is the one the
// tests pass to ParseFlags. Defaults appear here as text: 1073741824 is the int64_t{1} << 30 of
// Flags::cache_max_bytes, strings stand in quotes, and a default that is empty, false or 0 (as for
// -reconnect-jitter) is not shown. A changed default in Flags has to be changed here too.
const char kUsage[] =
    "Usage of kestrovan-satellite:\n"
    "  -allow-cleartext\n"
    "    \tAllow ws:// hub URLs to hosts that are not loopback, over which the token and every "
    "job travel unencrypted (fallback)\n"
    "  -cache-max-bytes int\n"
    "    \tMost bytes the result cache file may hold; beyond it the oldest results are dropped, "
    "0 for no limit (fallback) (default 1073741824)\n"
    "  -check-config\n"
    "    \tCheck the -config file (hub URLs, TLS settings, every custom command's patterns), print "
    "\"configuration OK\" and the resolved TLS settings, and exit\n"
    "  -config string\n"
    "    \tPath to JSON configuration file\n"
    "  -hub string\n"
    "    \tWebSocket Hub connection URL (fallback) (default \"ws://localhost:8080/ws\")\n"
    "  -hub-proxy string\n"
    "    \tProxy of every hub connection but to loopback hubs: an http://, socks5:// or "
    "socks5h:// URL, or direct for none; the proxy variables are then not read (fallback)\n"
    "  -id string\n"
    "    \tUnique identifier for this Rover Adiradara (fallback) (default \"satellite-site-a\")\n"
    "  -hub-answers-submissions\n"
    "    \tWhether the Hub answers each metric submission; false for a hub that never does: a "
    "result then counts as delivered once the Hub's connection has read it (fallback) (default "
    "true)\n"
    "  -insecure\n"
    "    \tBypass TLS certificate verification for self-signed certificates (fallback)\n"
    "  -key string\n"
    "    \tPath to Agent private key file (fallback) (default \"kestrovan-satellite.key\")\n"
    "  -max-concurrent-jobs int\n"
    "    \tMost jobs run at once; further requests wait their turn (fallback) (default 256)\n"
    "  -reconnect-jitter float\n"
    "    \tSpread of the pauses between connection attempts, 0 to 1: a pause d is drawn from "
    "d*(1-j) to d*(1+j) (fallback)\n"
    "  -run-job METHOD\n"
    "    \tRun the job METHOD here as a hub request would, with the parameters given as one JSON "
    "argument after the flags (default {}), print the JSON-RPC answer the hub would receive and "
    "exit: 0 a result, 1 an error answer, 2 usage error. With -config its custom commands are "
    "known. Connects to nothing and writes no state\n"
    "  -show-hub-certs string\n"
    "    \tConnect to this wss:// hub URL, show the certificates it presents with their pins and "
    "whether the TLS settings trust them, and exit: 0 trusted, 1 not, 2 usage error\n"
    "  -status\n"
    "    \tDescribe the satellite running in this folder and exit: 0 running and connected, 1 "
    "running but not connected, 3 not running\n"
    "  -status-file string\n"
    "    \tThe status file that -status reads (default \"kestrovan-satellite-status.json\")\n"
    "  -tls-ca-file string\n"
    "    \tPEM file of the CA certificates that alone may sign the hub's certificate (fallback)\n"
    "  -tls-pin string\n"
    "    \tComma-separated pins (sha256/ and the Base64 SHA-256 of a public key); a key of the "
    "hub's chain must match one (fallback)\n"
    "  -tls-server-name string\n"
    "    \tName sent to the hub and checked against its certificate, instead of each URL's host "
    "(fallback)\n"
    "  -token string\n"
    "    \tAgent authentication token (fallback)\n"
    "  -version\n"
    "    \tPrint the version and exit\n"
    "The token is best kept in the configuration file (\"auth_token\") or, without one, in the\n"
    "environment variable KESTROVAN_SATELLITE_TOKEN: the -token flag is visible to every local\n"
    "user in the process list.\n";

// Starts from the default Flags, so a case names only the fields its arguments change and the
// comparison also shows that the others kept their defaults. The parameter is a plain function
// pointer: a lambda passed here converts to it only if it captures nothing.
Flags With(void (*change)(Flags&)) {
  Flags f;
  change(f);
  return f;
}

// Command lines that must give kRun. They fix the syntax (dashes, equals signs, where parsing
// stops) as well as how each kind of value is stored.
TEST(ParseFlags, Values) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    Flags want;
  } cases[] = {
      {"defaults", {}, Flags{}},
      {"name then value", {"-hub", "wss://h:1/ws"}, With([](Flags& f) { f.hub = "wss://h:1/ws"; })},
      {"two dashes and equals", {"--token=a=b"}, With([](Flags& f) {
         // Only the first equals sign separates name and value; a later one belongs to the value,
         // as a token may contain it.
         f.token = "a=b";
         // Set because the flag was present, whatever its value: Main takes the token from the
         // flag when this is true and from the environment variable otherwise.
         f.token_given = true;
       })},
      {"empty value after equals", {"-key="}, With([](Flags& f) { f.key = ""; })},
      {"empty next argument", {"-key", ""}, With([](Flags& f) { f.key = ""; })},
      {"value that looks like a flag", {"-id", "-x"}, With([](Flags& f) { f.id = "-x"; })},
      {"last one wins", {"-config", "a.json", "--config", "b.json"}, With([](Flags& f) {
         // A repeated flag overwrites the earlier value, and one dash or two name the same flag.
         f.config = "b.json";
       })},
      {"bare boolean", {"-insecure"}, With([](Flags& f) { f.insecure = true; })},
      {"boolean =T", {"--insecure=T"}, With([](Flags& f) { f.insecure = true; })},
      {"boolean =false", {"-insecure", "-insecure=false"}, Flags{}},
      {"boolean =0", {"-insecure", "-insecure=0"}, Flags{}},
      {"boolean takes no next argument: parsing stops at it",
       {"-insecure", "false", "-hub", "x"},
       With([](Flags& f) {
         // A bare boolean is true at once. The word false after it is the first argument that is
         // not a flag, so -hub x lands in args and hub keeps its default.
         f.insecure = true;
         f.args = {"false", "-hub", "x"};
       })},
      {"stops at the first non-flag", {"-id", "a", "run", "-hub", "x", "-nope"}, With([](Flags& f) {
         f.id = "a";
         // After the stop nothing is examined any more: -nope would be an undefined flag before
         // run, but here it is kept as it is.
         f.args = {"run", "-hub", "x", "-nope"};
       })},
      {"stops at a lone dash", {"-", "-hub", "x"}, With([](Flags& f) {
         // A lone dash is an ordinary argument: it ends the flags and stays in args, whereas --
         // ends them and is dropped.
         f.args = {"-", "-hub", "x"};
       })},
      {"stops at --, which is not kept", {"-token", "t", "--", "-hub", "x"}, With([](Flags& f) {
         f.token = "t";
         f.token_given = true;
         f.args = {"-hub", "x"};
       })},
      {"a job with flags after its method, then its parameters",
       {"-run-job", "ping", "-config", "c.json", R"({"host":"h"})"},
       With([](Flags& f) {
         f.run_job = "ping";
         f.config = "c.json";
         f.args = {R"({"host":"h"})"};
       })},
      {"a job's parameters that begin with a dash, after --",
       {"-run-job=m", "--", "-1", "x"},
       With([](Flags& f) {
         f.run_job = "m";
         // Without the -- before it, -1 would be read as a flag and refused as not defined.
         f.args = {"-1", "x"};
       })},
      {"commands instead of the agent",
       {"--version", "-status", "-status-file=s.json", "-check-config"},
       With([](Flags& f) {
         // The parser accepts several commands together and records them all; the choice is left
         // to Main, which looks at version first, then status, then check_config.
         f.version = f.status = f.check_config = true;
         f.status_file = "s.json";
       })},
      {"numbers", {"-cache-max-bytes", "0", "--max-concurrent-jobs=3"}, With([](Flags& f) {
         // 0 is valid here and means no limit, while -max-concurrent-jobs refuses 0 (see
         // HelpAndErrors).
         f.cache_max_bytes = 0;
         f.max_concurrent_jobs = 3;
       })},
      {"the hub's trust",
       {"-tls-ca-file", "ca.pem", "-tls-pin=sha256/a,sha256/b", "-tls-server-name", "",
        "-allow-cleartext", "-show-hub-certs", "wss://h/ws"},
       With([](Flags& f) {
         f.tls_ca_file = "ca.pem";
         // The list is stored as typed; splitting it at the commas is not the parser's work.
         f.tls_pins = "sha256/a,sha256/b";
         // An optional that holds an empty string, which differs from the unset default: the flag
         // was given, with an empty value.
         f.tls_server_name = "";
         f.allow_cleartext = true;
         f.show_hub_certs = "wss://h/ws";
       })},
      {"jitter", {"-reconnect-jitter", "0.5"}, With([](Flags& f) { f.reconnect_jitter = 0.5; })},
      {"a hub that never answers", {"-hub-answers-submissions=false"}, With([](Flags& f) {
         f.hub_answers_submissions = false;
       })},
      {"one that does, as by default",
       {"-hub-answers-submissions=0", "--hub-answers-submissions"},
       Flags{}},
      {"jitter at the ends", {"-reconnect-jitter=1", "-reconnect-jitter", "+0"}, Flags{}},
      {"jitter as an exponent", {"--reconnect-jitter=25e-2"}, With([](Flags& f) {
         f.reconnect_jitter = 0.25;
       })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Flags got;
    std::string message;
    // ASSERT leaves the whole test at the first refused command line, as the fields would then
    // mean nothing; the parser's message says why.
    ASSERT_EQ(ParseFlags(c.args, "kestrovan-satellite", &got, &message), FlagsOutcome::kRun)
        << message;
    EXPECT_EQ(got.config, c.want.config);
    EXPECT_EQ(got.hub, c.want.hub);
    EXPECT_EQ(got.token, c.want.token);
    EXPECT_EQ(got.id, c.want.id);
    EXPECT_EQ(got.key, c.want.key);
    EXPECT_EQ(got.insecure, c.want.insecure);
    EXPECT_EQ(got.cache_max_bytes, c.want.cache_max_bytes);
    EXPECT_EQ(got.max_concurrent_jobs, c.want.max_concurrent_jobs);
    // Exact equality is sound for these doubles: 0, 0.25 and 0.5 have exact binary forms, so 25e-2
    // must give the same bits as 0.25.
    EXPECT_EQ(got.reconnect_jitter, c.want.reconnect_jitter);
    EXPECT_EQ(got.hub_answers_submissions, c.want.hub_answers_submissions);
    EXPECT_EQ(got.version, c.want.version);
    EXPECT_EQ(got.status, c.want.status);
    EXPECT_EQ(got.status_file, c.want.status_file);
    EXPECT_EQ(got.check_config, c.want.check_config);
    EXPECT_EQ(got.token_given, c.want.token_given);
    EXPECT_EQ(got.tls_ca_file, c.want.tls_ca_file);
    EXPECT_EQ(got.tls_pins, c.want.tls_pins);
    // Compares the optionals themselves, so unset and empty count as different.
    EXPECT_EQ(got.tls_server_name, c.want.tls_server_name);
    EXPECT_EQ(got.allow_cleartext, c.want.allow_cleartext);
    EXPECT_EQ(got.show_hub_certs, c.want.show_hub_certs);
    EXPECT_EQ(got.run_job, c.want.run_job);
    EXPECT_EQ(got.args, c.want.args);
  }
}

// Command lines that must not start the agent. Numbers fail in three ways: 1GB is no number (parse
// error), 99999999999999999999 is one but exceeds the int64_t maximum of 9223372036854775807
// (value out of range), and -1 fits but breaks the flag's own bound. For the jitter, 1e999 exceeds
// a double, while nan gets through the number parsing and is stopped by the check for 0 to 1.
TEST(ParseFlags, HelpAndErrors) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    FlagsOutcome want;
    // The error line followed by kUsage, or kUsage alone for help.
    std::string want_message;
  } cases[] = {
      {"-h", {"-h"}, FlagsOutcome::kHelp, kUsage},
      {"--help after a flag", {"-hub", "x", "--help"}, FlagsOutcome::kHelp, kUsage},
      {"unknown flag",
       {"-x"},
       FlagsOutcome::kError,
       std::string("flag provided but not defined: -x\n") + kUsage},
      {"names are case-sensitive",
       {"-Hub", "x"},
       FlagsOutcome::kError,
       std::string("flag provided but not defined: -Hub\n") + kUsage},
      {"missing value",
       {"-token", "t", "-hub"},
       FlagsOutcome::kError,
       std::string("flag needs an argument: -hub\n") + kUsage},
      {"bad boolean",
       {"-insecure=yes"},
       FlagsOutcome::kError,
       std::string("invalid boolean value \"yes\" for -insecure: parse error\n") + kUsage},
      {"three dashes",
       {"---hub", "x"},
       FlagsOutcome::kError,
       std::string("bad flag syntax: ---hub\n") + kUsage},
      {"no name", {"-=x"}, FlagsOutcome::kError, std::string("bad flag syntax: -=x\n") + kUsage},
      {"not a number",
       {"-cache-max-bytes", "1GB"},
       FlagsOutcome::kError,
       std::string("invalid value \"1GB\" for flag -cache-max-bytes: parse error\n") + kUsage},
      {"a number out of range",
       {"-cache-max-bytes=99999999999999999999"},
       FlagsOutcome::kError,
       std::string("invalid value \"99999999999999999999\" for flag -cache-max-bytes: value out "
                   "of range\n") +
           kUsage},
      {"a negative cap",
       {"-cache-max-bytes=-1"},
       FlagsOutcome::kError,
       std::string("invalid value \"-1\" for flag -cache-max-bytes: must not be negative\n") +
           kUsage},
      {"no jobs at all",
       {"-max-concurrent-jobs", "0"},
       FlagsOutcome::kError,
       std::string("invalid value \"0\" for flag -max-concurrent-jobs: must be at least 1\n") +
           kUsage},
      {"a jitter below 0",
       {"-reconnect-jitter", "-0.1"},
       FlagsOutcome::kError,
       std::string("invalid value \"-0.1\" for flag -reconnect-jitter: must be between 0 and 1\n") +
           kUsage},
      {"a jitter above 1",
       {"-reconnect-jitter=1.5"},
       FlagsOutcome::kError,
       std::string("invalid value \"1.5\" for flag -reconnect-jitter: must be between 0 and 1\n") +
           kUsage},
      {"a jitter that is no number",
       {"-reconnect-jitter", "x"},
       FlagsOutcome::kError,
       std::string("invalid value \"x\" for flag -reconnect-jitter: parse error\n") + kUsage},
      {"a jitter past a double",
       {"-reconnect-jitter=1e999"},
       FlagsOutcome::kError,
       std::string("invalid value \"1e999\" for flag -reconnect-jitter: value out of range\n") +
           kUsage},
      {"a jitter that is not a number at all",
       {"-reconnect-jitter=nan"},
       FlagsOutcome::kError,
       std::string("invalid value \"nan\" for flag -reconnect-jitter: must be between 0 and 1\n") +
           kUsage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Flags got;
    std::string message;
    // EXPECT lets the case go on, so a wrong outcome is reported together with the message that
    // came with it. What was parsed into got before the stop is not examined.
    EXPECT_EQ(ParseFlags(c.args, "kestrovan-satellite", &got, &message), c.want);
    EXPECT_EQ(message, c.want_message);
  }
}

}  // namespace
}  // namespace kestrovan
