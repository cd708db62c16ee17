/*
 * Checks custom commands from the outside: builds a definition and parameters, runs them, and
 * compares the result's members or the whole error text. Most tests are tables whose rows run in
 * one loop, with SCOPED_TRACE naming the row that fails. The file-read tests work on a real
 * temporary tree made anew for each test, while the program tests start real processes, mostly
 * through /bin/sh. Some tests go through executeCustomCommand, which also decodes the raw
 * parameters; the others hand a ready map to the file-read or program function. Error texts are
 * compared exactly, so rewording a message breaks rows here.
 */
#include "agent/client/jobs/custom_commands.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <future>
#include <string>
#include <vector>

#include "common/base/text.h"
#include "common/platform/files.h"

namespace kestrovan {
namespace {

// Must equal, byte for byte, what is appended to a cut stream. It comes on top of the limit: a
// stream cut at 10 bytes is reported as those 10 bytes plus this text.
constexpr char kMarker[] = "\n...[truncated]";

// Builds the map through the real JSON parser, so a row's numbers, nulls and nested values have
// the form a decoded request has. A text that does not parse marks the test failed but still
// yields an empty map, because EXPECT_TRUE does not stop the test.
ParamMap P(std::string_view text) {
  Expected<json::Value> v = json::Parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? v->object : ParamMap{};
}

// Success becomes the empty string, so a row that expects success has want "" and one comparison
// covers both outcomes.
template <class T>
std::string ErrText(const Expected<T>& r) {
  return r.ok() ? "" : r.error().message();
}

// Errors are returned as prefixed text instead of failing here, so the caller's comparison shows
// them in place of the expected JSON.
std::string Encode(const Expected<JobResult>& r) {
  if (!r.ok()) return "error: " + r.error().message();
  // The first * opens the Expected, the second the pointer-like JobResult inside it.
  Expected<std::string> text = json::EncodeToString(**r);
  return text.ok() ? *text : "encode error: " + text.error().message();
}

// A private folder holding a small tree; "@" in a row's texts stands for the folder.
class FileReadTest : public ::testing::Test {
 protected:
  // Runs before each test, so none sees files left by another. A fatal failure here keeps the test
  // body from running, so a body can rely on dir_ naming a real folder.
  void SetUp() override {
    Expected<std::string> d = MakeTempDir("kv-custom-*");
    ASSERT_TRUE(d.ok()) << d.error().message();
    dir_ = *d;
  }
  void TearDown() override { ASSERT_TRUE(RemoveAll(dir_).ok()); }

  // Replaces each @ wherever it stands, since an expected error can name the folder more than
  // once, as the missing-file row does. Text without @ passes unchanged, which lets rows use "/"
  // or "/dev/null" as well.
  std::string At(std::string_view s) const {
    std::string out;
    for (char c : s) {
      if (c == '@') {
        out += dir_;
      } else {
        out.push_back(c);
      }
    }
    return out;
  }
  // Creates @/rel (and its folders) holding content.
  void Put(const std::string& rel, const std::string& content) {
    // Creates the parents one level at a time, outermost first: for "var/log/a.log" the slashes at
    // 3 and 7 give "var" and then "var/log". A name without a slash skips the loop.
    for (size_t slash = rel.find('/'); slash != std::string::npos;
         slash = rel.find('/', slash + 1)) {
      // The result is ignored because the folder is often there already from an earlier Put; if it
      // is really missing, the write below fails.
      mkdir((dir_ + "/" + rel.substr(0, slash)).c_str(), 0700);
    }
    // ASSERT leaves only this helper: the calling test carries on, but is marked failed.
    ASSERT_TRUE(WriteFileTruncate(dir_ + "/" + rel, content, 0600).ok());
  }

  // Expected paths are built from this text and compared with cleaned ones, so it must itself be
  // in cleaned form, without a trailing or double slash.
  std::string dir_;
};

// Covers what is decided before a file is touched: how the parameters are decoded, which of them
// names the path, and the order of the checks. Each row ends in an error, so the paths need not
// exist. The order shows in two rows with no allowed paths: an empty path reports the missing
// parameter, while "/x" reports the missing list.
TEST_F(FileReadTest, ParameterMapAndKind) {
  struct Case {
    const char* name;
    // Matched exactly: "File_Read" takes the program branch and complains about the executable,
    // although allowed paths are set. The row with an empty type fails in decoding first, with the
    // same wording as a file read.
    std::string type;
    std::vector<std::string> allowed;
    // Raw text, not passed through P, because its decoding is under test: "" and " null " both
    // count as no parameters, while a single blank is an error.
    std::string params;
    std::string want;
  } cases[] = {
      {"empty params",
       "file_read",
       {"/kv-allowed"},
       "",
       "missing required parameter 'path' or 'file'"},
      {"null", "file_read", {"/kv-allowed"}, "null", "missing required parameter 'path' or 'file'"},
      {"decoded null",
       "file_read",
       {"/kv-allowed"},
       " null ",
       "missing required parameter 'path' or 'file'"},
      {"empty object",
       "file_read",
       {"/kv-allowed"},
       "{}",
       "missing required parameter 'path' or 'file'"},
      {"array",
       "file_read",
       {"/kv-allowed"},
       "[1]",
       "invalid parameters JSON for custom command \"cmd\": json: cannot unmarshal array into Go "
       "value of type map[string]interface {}"},
      {"string",
       "",
       {},
       "\"x\"",
       "invalid parameters JSON for custom command \"cmd\": json: cannot unmarshal string into Go "
       "value of type map[string]interface {}"},
      {"blank",
       "file_read",
       {},
       " ",
       "invalid parameters JSON for custom command \"cmd\": unexpected end of JSON input"},
      {"number out of range",
       "file_read",
       {},
       R"({"path":1e400})",
       "invalid parameters JSON for custom command \"cmd\": json: cannot unmarshal number 1e400 "
       "into Go value of type float64"},
      {"path checked before allowed list",
       "file_read",
       {},
       R"({"path":""})",
       "missing required parameter 'path' or 'file'"},
      {"no allowed paths",
       "file_read",
       {},
       R"({"path":"/x"})",
       "no allowed_paths configured for this file_read command"},
      {"empty path falls back to file",
       "file_read",
       {"/kv-allowed"},
       R"({"path":"","file":"/x//y/"})",
       "access to file \"/x/y\" is forbidden by configuration"},
      {"numeric path ignored",
       "file_read",
       {"/kv-allowed"},
       R"({"path":5,"file":"/x"})",
       "access to file \"/x\" is forbidden by configuration"},
      {"path wins over file",
       "file_read",
       {"/kv-allowed"},
       R"({"path":"/a","file":"/b"})",
       "access to file \"/a\" is forbidden by configuration"},
      {"later duplicate wins",
       "file_read",
       {"/kv-allowed"},
       R"({"path":"/a","path":"/c"})",
       "access to file \"/c\" is forbidden by configuration"},
      {"other letter case is a program",
       "File_Read",
       {"/kv-allowed"},
       R"({"path":"/a"})",
       "no executable path configured for custom command \"cmd\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CustomCommandConfig def;
    def.Type = c.type;
    def.AllowedPaths = c.allowed;
    // An unexpected success would give "", which no row wants, so it fails too.
    EXPECT_EQ(ErrText(executeCustomCommand(Context(), "cmd", c.params, def)), c.want);
  }
}

TEST_F(FileReadTest, CleaningAndAllowedPaths) {
  for (const char* f : {"var/log/syslog", "var/log/syslog.1", "var/log/a.log", "var/log/app/x.log",
                        "var/log/sub/a.log", "var/logs/x", "var/log2", "etc/passwd"}) {
    // Each file holds its own relative name, so the content in a result tells which file was
    // really read.
    Put(f, f);
  }
  // Both links lie under the allowed folder and point outside it. The entry is matched against the
  // link's own path and the file is then reached through the link, so the first yields the text
  // "etc/passwd" and the second ends at the directory check. Both outcomes name the link, not its
  // target.
  ASSERT_EQ(symlink(At("@/etc/passwd").c_str(), At("@/var/log/link").c_str()), 0);
  ASSERT_EQ(symlink(At("@/etc").c_str(), At("@/var/log/dirlink").c_str()), 0);

  struct Case {
    const char* name;
    // Entries are cleaned too: "@/var/tmp/../log" serves as "@/var/log" although @/var/tmp is not
    // created. A malformed glob is passed over without an error of its own, leaving the usual
    // refusal.
    std::vector<std::string> allowed;
    std::string path;
    std::string want;  // the result's "path" and "content" as "path|content", or the error
  } cases[] = {
      {"under a prefix", {"@/var/log"}, "@/var/log/syslog", "@/var/log/syslog|var/log/syslog"},
      {"deeper under a prefix",
       {"@/var/log"},
       "@/var/log/app/x.log",
       "@/var/log/app/x.log|var/log/app/x.log"},
      {"prefix must end at a separator",
       {"@/var/log"},
       "@/var/logs/x",
       "access to file \"@/var/logs/x\" is forbidden by configuration"},
      {"prefix is not a string prefix",
       {"@/var/log"},
       "@/var/log2",
       "access to file \"@/var/log2\" is forbidden by configuration"},
      {"dot-dot leaves the prefix",
       {"@/var/log"},
       "@/var/log/../../etc/passwd",
       "access to file \"@/etc/passwd\" is forbidden by configuration"},
      {"dot-dot inside the prefix",
       {"@/var/log"},
       "@/var/log/app/../syslog",
       "@/var/log/syslog|var/log/syslog"},
      {"double slashes and dots",
       {"@/var/log"},
       "@//var//log/./syslog",
       "@/var/log/syslog|var/log/syslog"},
      {"trailing slash on the path",
       {"@/var/log"},
       "@/var/log/syslog/",
       "@/var/log/syslog|var/log/syslog"},
      {"trailing slash on the entry",
       {"@/var/log/"},
       "@/var/log2",
       "access to file \"@/var/log2\" is forbidden by configuration"},
      {"entry cleaned",
       {"@/var/tmp/../log"},
       "@/var/log/syslog",
       "@/var/log/syslog|var/log/syslog"},
      {"exact file only",
       {"@/var/log/syslog"},
       "@/var/log/syslog.1",
       "access to file \"@/var/log/syslog.1\" is forbidden by configuration"},
      {"glob suffix",
       {"@/var/log/syslog*"},
       "@/var/log/syslog.1",
       "@/var/log/syslog.1|var/log/syslog.1"},
      {"glob in one folder",
       {"@/var/log/*.log"},
       "@/var/log/a.log",
       "@/var/log/a.log|var/log/a.log"},
      {"glob does not cross a slash",
       {"@/var/log/*.log"},
       "@/var/log/sub/a.log",
       "access to file \"@/var/log/sub/a.log\" is forbidden by configuration"},
      {"glob is no prefix",
       {"@/var/lo?"},
       "@/var/log/syslog",
       "access to file \"@/var/log/syslog\" is forbidden by configuration"},
      {"malformed glob matches nothing",
       {"@/var/log/[", "@/var/log/a.lo[g"},
       "@/var/log/a.log",
       "access to file \"@/var/log/a.log\" is forbidden by configuration"},
      {"root allows every absolute path", {"/"}, "@/etc/passwd", "@/etc/passwd|etc/passwd"},
      {"later entry", {"@/etc/x", "@/var/log"}, "@/var/log/a.log", "@/var/log/a.log|var/log/a.log"},
      {"symbolic link followed", {"@/var/log"}, "@/var/log/link", "@/var/log/link|etc/passwd"},
      {"directory",
       {"@/var/log"},
       "@/var/log/app",
       "path \"@/var/log/app\" is a directory, not a file"},
      {"link to a directory",
       {"@/var/log"},
       "@/var/log/dirlink",
       "path \"@/var/log/dirlink\" is a directory, not a file"},
      {"missing file",
       {"@/var/log"},
       "@/var/log/none",
       "failed to access file \"@/var/log/none\": stat @/var/log/none: no such file or directory"},
      {"device", {"/dev/null"}, "/dev/null", "path \"/dev/null\" is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CustomCommandConfig def;
    def.Type = "file_read";
    // def is new for each row, so an entry from one row cannot allow a path in the next.
    for (const auto& a : c.allowed) def.AllowedPaths.push_back(At(a));
    Expected<json::Value> r = executeFileRead({{"path", json::Value::String(At(c.path))}}, def);
    // Folds both outcomes into one text, so a row that should be refused but is read shows the
    // file's content in the failure message.
    std::string got = r.ok() ? r->object.at("path").string + "|" + r->object.at("content").string
                             : r.error().message();
    EXPECT_EQ(got, At(c.want));
  }
}

// Compares the whole encoded result under various limits. In the rows, truncated is true exactly
// where size_bytes exceeds read_bytes. A file under /proc reports a size of 0 though it has
// content, so it is read until it ends or the limit is met, and gives false even when cut after 4
// bytes.
TEST_F(FileReadTest, LimitAndSizes) {
  // Read once up front as the expected text, which stays the same while the system runs. If it
  // were empty, the pseudo-file rows would prove nothing.
  std::string version = ReadFile("/proc/version").value();
  ASSERT_FALSE(version.empty());
  // One byte more than the default limit of 1048576, so the smallest possible overrun must already
  // count as truncated.
  std::string big(1048577, 'x');
  Put("ten", "0123456789");
  Put("empty", "");
  Put("big", big);
  // 3 GiB, a hole after its first line: past what a 32-bit offset or size reaches.
  constexpr int64_t kHuge = int64_t{3} << 30;
  Put("huge", "first line\n");
  // Extends the file without writing the rest, so the 3 GiB take little disk space where the file
  // system supports holes. The row's limit of 11 covers exactly the ten characters of the first
  // line and its newline.
  ASSERT_EQ(truncate(At("@/huge").c_str(), kHuge), 0) << errno;
  // Writes the members in the order the encoded object has them, which is alphabetical. Because
  // whole texts are compared, a missing or extra member fails as well.
  auto json_text = [](std::string_view content, std::string_view path, int64_t read, int64_t size,
                      bool truncated) {
    std::string content_json, path_json;
    // Quoted by the JSON library because the content may need escaping: /proc/version, for one,
    // ends in a newline.
    json::AppendQuoted(content_json, content);
    json::AppendQuoted(path_json, path);
    return StrCat("{\"content\":", content_json, ",\"path\":", path_json, ",\"read_bytes\":", read,
                  ",\"size_bytes\":", size, ",\"truncated\":", truncated ? "true" : "false", "}");
  };
  struct Case {
    const char* name;
    std::string path;
    // Zero and -1 both select the default: /proc/version is read whole with 0, and 1048577 bytes
    // are cut to 1048576 with -1.
    int64_t max_bytes;
    std::string want;
  } cases[] = {
      {"cut at max_bytes", At("@/ten"), 4, json_text("0123", At("@/ten"), 4, 10, true)},
      {"exactly max_bytes", At("@/ten"), 10, json_text("0123456789", At("@/ten"), 10, 10, false)},
      {"empty file", At("@/empty"), 0, json_text("", At("@/empty"), 0, 0, false)},
      {"limit past 4 GiB", At("@/ten"), int64_t{1} << 32,
       json_text("0123456789", At("@/ten"), 10, 10, false)},
      {"file past 2 GiB", At("@/huge"), 11,
       json_text("first line\n", At("@/huge"), 11, kHuge, true)},
      {"default limit", At("@/big"), -1,
       json_text(std::string_view(big).substr(0, 1048576), At("@/big"), 1048576, 1048577, true)},
      {"pseudo-file of size 0", "/proc/version", 0,
       json_text(version, "/proc/version", static_cast<int64_t>(version.size()), 0, false)},
      {"pseudo-file cut", "/proc/version", 4,
       json_text(version.substr(0, 4), "/proc/version", 4, 0, false)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CustomCommandConfig def;
    def.Type = "file_read";
    def.AllowedPaths = {dir_, "/proc"};
    def.MaxBytes = c.max_bytes;
    // The path goes in under "file", so the second parameter name is tried with successful reads
    // too, not just with refusals.
    std::string params;
    json::AppendQuoted(params, c.path);
    EXPECT_EQ(Encode(executeCustomCommand(Context(), "cmd", "{\"file\":" + params + "}", def)),
              c.want);
  }
}

// Opening a pipe for reading normally blocks until a writer comes, so the kind of file has to be
// checked before the open. Nobody writes here, and the read runs in a thread of its own, so a
// regression shows as a failure instead of a hung test.
TEST_F(FileReadTest, NamedPipeRefusedWithoutBlocking) {
  std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  CustomCommandConfig def;
  def.Type = "file_read";
  def.AllowedPaths = {dir_};
  // launch::async forces a thread; under the default policy the call could be put off until get(),
  // and wait_for would then report it as deferred. The references captured stay valid because the
  // future is destroyed before fifo and def, and its destructor waits for the thread.
  auto run = std::async(std::launch::async, [&] {
    return ErrText(executeFileRead({{"path", json::Value::String(fifo)}}, def));
  });
  if (run.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "file read blocked on a named pipe";
    // Opening the write end without blocking succeeds only when a reader is there; otherwise it
    // fails and there is nothing to close. Without this step a blocked read would keep get() below
    // waiting forever.
    int w = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);  // lets a blocked open go
    if (w >= 0) close(w);
  }
  EXPECT_EQ(run.get(), "path " + Quote(fifo) + " is not a regular file");
}

// A program run through /bin/sh -c with the script as a fixed argument; parameters follow as
// separate arguments.
CustomCommandConfig Program(std::string executable, std::vector<std::string> args = {}) {
  // Fields other than Executable and Args keep their defaults; tests set rules, limits and
  // environment on the returned value.
  CustomCommandConfig def;
  def.Executable = std::move(executable);
  def.Args = std::move(args);
  return def;
}
CustomCommandConfig Shell(const std::string& script, std::vector<std::string> more_args = {}) {
  // After -c and the script, the shell takes the next argument as $0. The word "sh" fills that
  // place, so more_args start at $1 and "$@" holds exactly those.
  std::vector<std::string> args = {"-c", script, "sh"};
  args.insert(args.end(), more_args.begin(), more_args.end());
  return Program("/bin/sh", std::move(args));
}

// The script only exits 0, so want "" means that the checks passed and the program ran. A present
// parameter is compared with the allowed values before its pattern is tried. Values are compared
// as text: 8 is "8", ["a",2] is "[a 2]", and 1000000 is "1e+06", which is why an allowed value of
// "1000000" does not match that number.
TEST(CustomBinaryTest, ParameterRules) {
  struct Case {
    const char* name;
    // A rule's members in order: pattern, allowed values, required. An empty pattern and an empty
    // list each refuse nothing.
    std::map<std::string, ParamRule> rules;
    // Mostly built by P. The rows with the byte 0xff make the value directly, so that the invalid
    // UTF-8 reaches the check without passing through the JSON parser.
    ParamMap params;
    // Null counts as absent, but an empty string counts as present and then has to pass the
    // pattern: "" satisfies a bare requirement, yet fails ^[a-z]+$.
    std::string want;
  } cases[] = {
      {"allowed value", {{"iface", {"", {"eth0", "eth1"}, false}}}, P(R"({"iface":"eth1"})"), ""},
      {"value not allowed",
       {{"iface", {"", {"eth0", "eth1"}, false}}},
       P(R"({"iface":"eth2"})"),
       "invalid value \"eth2\" for parameter \"iface\" (allowed values: [eth0 eth1])"},
      {"allowed values are case-sensitive",
       {{"iface", {"", {"eth0"}, false}}},
       P(R"({"iface":"ETH0"})"),
       "invalid value \"ETH0\" for parameter \"iface\" (allowed values: [eth0])"},
      {"number text", {{"count", {"", {"8"}, false}}}, P(R"({"count":8})"), ""},
      {"six digits stay plain", {{"n", {"", {"123456"}, false}}}, P(R"({"n":123456})"), ""},
      {"a million is 1e+06",
       {{"n", {"", {"1000000"}, false}}},
       P(R"({"n":1000000})"),
       "invalid value \"1e+06\" for parameter \"n\" (allowed values: [1000000])"},
      {"bool, list and object texts",
       {{"b", {"", {"true"}, false}},
        {"l", {"", {"[a 2]"}, false}},
        {"o", {"", {"map[k:v]"}, false}}},
       P(R"({"b":true,"l":["a",2],"o":{"k":"v"}})"),
       ""},
      {"pattern searched anywhere", {{"n", {"[0-9]+", {}, false}}}, P(R"({"n":"abc1"})"), ""},
      {"anchored pattern",
       {{"n", {"^[0-9]+$", {}, false}}},
       P(R"({"n":"abc1"})"),
       "parameter \"n\" value \"abc1\" fails security validation regex \"^[0-9]+$\""},
      {"dollar only at the very end",
       {{"n", {"^[a-z]+$", {}, false}}},
       P(R"({"n":"abc\n"})"),
       "parameter \"n\" value \"abc\\n\" fails security validation regex \"^[a-z]+$\""},
      {"invalid UTF-8 matched as U+FFFD",
       {{"v", {"^.$", {}, false}}},
       {{"v", json::Value::String("\xff")}},
       ""},
      {"invalid UTF-8 quoted in the message",
       {{"v", {"^[a-z]+$", {}, false}}},
       {{"v", json::Value::String("a\xff")}},
       "parameter \"v\" value \"a\\xff\" fails security validation regex \"^[a-z]+$\""},
      {"missing required",
       {{"host", {"", {}, true}}},
       P("{}"),
       "missing required parameter \"host\" for command \"cmd\""},
      {"null counts as missing",
       {{"host", {"", {}, true}}},
       P(R"({"host":null})"),
       "missing required parameter \"host\" for command \"cmd\""},
      {"empty string satisfies required", {{"host", {"", {}, true}}}, P(R"({"host":""})"), ""},
      {"empty string meets the pattern",
       {{"host", {"^[a-z]+$", {}, true}}},
       P(R"({"host":""})"),
       "parameter \"host\" value \"\" fails security validation regex \"^[a-z]+$\""},
      {"optional absent", {{"host", {"^[a-z]+$", {"a"}, false}}}, P("{}"), ""},
      {"broken pattern unnoticed when absent", {{"p", {"a(b", {}, false}}}, P("{}"), ""},
      {"broken pattern reported when present",
       {{"p", {"a(b", {}, false}}},
       P(R"({"p":"ab"})"),
       "invalid regex rule in config for parameter \"p\": error parsing regexp: missing closing ): "
       "`a(b`"},
      {"bad range",
       {{"p", {"[z-a]", {}, false}}},
       P(R"({"p":"x"})"),
       "invalid regex rule in config for parameter \"p\": error parsing regexp: invalid character "
       "class range: `z-a`"},
      {"allowed values before the pattern",
       {{"p", {"a(b", {"x"}, false}}},
       P(R"({"p":"y"})"),
       "invalid value \"y\" for parameter \"p\" (allowed values: [x])"},
      {"parameters without a rule are not checked", {}, P(R"({"other":"; rm -rf /"})"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CustomCommandConfig def = Shell("exit 0");
    // A pattern is looked for anywhere in the value, so [0-9]+ accepts "abc1"; only ^ and $ tie it
    // to the whole value. $ does not match before a final newline, so "abc\n" fails ^[a-z]+$.
    def.ParamRules = c.rules;
    EXPECT_EQ(ErrText(executeCustomBinary(Context(), "cmd", c.params, def)), c.want);
  }
}

// An argument starting with $ is replaced as a whole by the parameter that the rest names, and
// left out when that has no value: $count is null, while "$" and "$$host" ask for parameters ""
// and "$host", which do not exist. Where $ comes later, as in --host=$host or the script itself,
// the argument is passed as it stands.
TEST(CustomBinaryTest, ArgumentTemplates) {
  // printf repeats its format for each argument, so the bars in stdout show where one argument
  // ends and the next begins.
  CustomCommandConfig def =
      Shell("printf '%s|' \"$@\"", {"-c", "$count", "$host", "--host=$host", "$", "$$host", "$n"});
  Expected<json::Value> r = executeCustomBinary(
      Context(), "cmd", P(R"({"host":"a b; echo x","count":null,"n":2.5})"), def);
  ASSERT_TRUE(r.ok()) << r.error().message();
  std::vector<std::string> args;
  for (const auto& a : r->object.at("args").array) args.push_back(a.string);
  EXPECT_EQ(args, (std::vector<std::string>{"-c", "printf '%s|' \"$@\"", "sh", "-c", "a b; echo x",
                                            "--host=$host", "2.5"}));
  // The same list seen from the program's side: "a b; echo x" arrives as one argument and its echo
  // is not run, because the shell meets it only as the value of a positional parameter.
  EXPECT_EQ(r->object.at("stdout").string, "-c|a b; echo x|--host=$host|2.5|");
}

// Without arguments the result must still hold an empty list, "args":[], and not null.
TEST(CustomBinaryTest, WholeResultWithoutArgs) {
  Expected<JobResult> r = executeCustomCommand(Context(), "cmd", "{}", Program("true"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  // Relies on a custom command's result being a json::ValueResult. The value is copied so that a
  // member can be changed.
  json::Value v = static_cast<const json::ValueResult&>(**r).value();
  // The duration differs from run to run; setting it to 0 lets the rest be compared as one exact
  // text.
  v.object["duration_ms"] = json::Value::Number(0);
  EXPECT_EQ(
      json::Encode(v).value(),
      R"({"args":[],"duration_ms":0,"executable":"true","exit_code":0,"stderr":"","stdout":""})");
}

// A non-zero status, a passed deadline and a signal are all results, not errors; the last two
// share the exit code -1. What was written before the end is kept, such as "before\n" in the
// deadline row.
TEST(CustomBinaryTest, Runs) {
  // stdout gets 600000 bytes and is cut at the default 524288, with the marker added. stderr gets
  // exactly 524288 and must come back whole, without it.
  std::string big_out = std::string(524288, 'o') + kMarker;
  std::string big_err(524288, 'e');
  // The deadline row uses exec so that sleep takes the shell's place: the process that is killed
  // is then the one holding the output pipes, and no child is left to keep them open for 30
  // seconds.
  struct Case {
    const char* name;
    CustomCommandConfig def;
    // Zero selects the default in both. LLONG_MAX seconds is more than a 64-bit count of
    // nanoseconds can hold; that row shows it does not turn into a deadline already past.
    int64_t timeout, max_bytes;
    // For a name given twice the later entry wins, so KV_A is 2.
    std::vector<std::string> env;
    double want_exit;
    std::string want_out, want_err;
  } cases[] = {
      {"exit status", Shell("echo out; echo err >&2; exit 3"), 0, 0, {}, 3, "out\n", "err\n"},
      {"deadline", Shell("echo before; exec sleep 30"), 1, 0, {}, -1, "before\n", ""},
      {"signal", Shell("kill -TERM $$"), 0, 0, {}, -1, "", ""},
      {"each stream cut on its own",
       Shell("printf 0123456789AB; printf 0123456789 >&2"),
       0,
       10,
       {},
       0,
       std::string("0123456789") + kMarker,
       "0123456789"},
      {"default limit",
       Shell("head -c 600000 /dev/zero | tr '\\0' o; head -c 524288 /dev/zero | tr '\\0' e >&2"),
       0,
       0,
       {},
       0,
       big_out,
       big_err},
      {"environment",
       Shell("echo \"$KV_A $HOME $PATH\""),
       0,
       0,
       {"KV_A=1", "KV_A=2", "HOME=/kv-home", "PATH=/kv-nonexistent"},
       0,
       "2 /kv-home /kv-nonexistent\n",
       ""},
      {"huge timeout", Shell("exit 0"), LLONG_MAX, 0, {}, 0, "", ""},
      {"limit past 4 GiB",
       Shell("printf 0123456789"),
       0,
       int64_t{1} << 32,
       {},
       0,
       "0123456789",
       ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.def.TimeoutSeconds = c.timeout;
    c.def.MaxBytes = c.max_bytes;
    c.def.Env = c.env;
    // This row's PATH leads nowhere, so a successful start proves that Env's PATH is not used for
    // the lookup. The script itself gets by with echo, which is built into the shell.
    if (!c.env.empty()) c.def.Executable = "sh";  // looked up in the agent's PATH, not Env's
    Expected<json::Value> r = executeCustomBinary(Context(), "cmd", {}, c.def);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->object.at("exit_code").number, c.want_exit);
    EXPECT_EQ(r->object.at("stdout").string, c.want_out);
    EXPECT_EQ(r->object.at("stderr").string, c.want_err);
    EXPECT_EQ(r->object.at("executable").string, c.def.Executable);
    // Only the deadline row has a timeout of 1; at least 1000 ms shows that it was not ended
    // early.
    if (c.timeout == 1) {
      EXPECT_GE(r->object.at("duration_ms").number, 1000);
    }
  }
}

// Here no program gets to run, so each row is an error and not a result with an exit code.
TEST(CustomBinaryTest, StartFailures) {
  // Cancelled before the rows start, so the run is refused with the scope's error instead of being
  // started and killed, which would give -1.
  auto [cancelled, cancel] = Context::WithCancel(Context());
  cancel();
  // Lacks both an executable and a required parameter. The expected message names the executable,
  // which shows that it is checked first.
  CustomCommandConfig required = Program("");
  required.ParamRules["host"].Required = true;
  struct Case {
    const char* name;
    CustomCommandConfig def;
    // The NUL row gives the length 3 because a plain literal would end at the NUL. Program
    // arguments are NUL-terminated strings, so such a value is refused, not shortened to "a".
    ParamMap params;
    Context ctx;
    // A bare name fails in the PATH lookup, with "exec:"; a name with a slash skips the lookup and
    // fails at the start itself, with "fork/exec".
    std::string want;
  } cases[] = {
      {"no executable",
       required,
       {},
       Context(),
       "no executable path configured for custom command \"cmd\""},
      {"bare name not found",
       Program("kv-no-such-tool"),
       {},
       Context(),
       "failed to execute command \"cmd\" (kv-no-such-tool): exec: \"kv-no-such-tool\": "
       "executable file not found in $PATH"},
      {"path not found",
       Program("/kv/no/such"),
       {},
       Context(),
       "failed to execute command \"cmd\" (/kv/no/such): fork/exec /kv/no/such: no such file or "
       "directory"},
      {"not a program",
       Program("/tmp"),
       {},
       Context(),
       "failed to execute command \"cmd\" (/tmp): fork/exec /tmp: permission denied"},
      {"NUL in an argument",
       Shell("exit 0", {"$v"}),
       {{"v", json::Value::String(std::string("a\0b", 3))}},
       Context(),
       "failed to execute command \"cmd\" (/bin/sh): fork/exec /bin/sh: invalid argument"},
      {"scope already cancelled",
       Shell("exit 0"),
       {},
       cancelled,
       "failed to execute command \"cmd\" (/bin/sh): context canceled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrText(executeCustomBinary(c.ctx, "cmd", c.params, c.def)), c.want);
  }
}

}  // namespace
}  // namespace kestrovan
