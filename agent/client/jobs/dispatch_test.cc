/*
 * Feeds raw JSON-RPC text to an agent's handleRequest and compares what a recording sink receives
 * and what is logged with the exact text expected. The agent is built by the fixture over a table
 * of fake jobs and two custom commands, and the sink takes the place of the hub connection. Rows
 * of the message table share that agent but get a fresh sink and log capture, while the record of
 * custom calls runs on across the whole table. The failover test is a sequence instead: its
 * requests change the URL list that later steps read, and its answers pile up in one sink.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>

#include "agent/client/core/agent.h"
#include "common/platform/files.h"
#include "test/support/log_capture.h"
#include "test/support/satellite_process.h"

namespace kestrovan {
namespace {

using namespace std::chrono_literals;

// Records what would be written to the hub.
class RecordingSink : public MessageSink {
 public:
  // The payload is recorded before the failure is decided, so a test that makes writes fail still
  // sees what the agent tried to send. It is copied into a string because the view need not
  // outlive the call.
  Status WriteMessage(int type, std::string_view payload) override {
    std::lock_guard<std::mutex> lock(mu_);
    EXPECT_EQ(type, kTextMessage);
    written_.emplace_back(payload);
    if (fail_) return Error(ErrorKind::kIo, "write tcp: use of closed network connection");
    return Status::Ok();
  }
  // Returns a copy taken under the lock, so the caller's list stays as it was when later messages
  // are written.
  std::vector<std::string> written() {
    std::lock_guard<std::mutex> lock(mu_);
    return written_;
  }
  // Affects writes that come after it, so call it before the sink is handed to the agent.
  void set_fail(bool f) { fail_ = f; }

 private:
  std::mutex mu_;
  std::vector<std::string> written_;
  bool fail_ = false;
};

// A job result that encodes to an object such as {"v":1}. With NaN, which JSON cannot express, its
// encoding fails although the job itself succeeded.
class Number : public json::Encodable {
 public:
  explicit Number(double v) : v_(v) {}
  Status WriteJSON(json::Writer& w) const override {
    w.BeginObject();
    w.Key("v");
    // The status is held until the object is closed and then returned; dropping it would hide the
    // failure that the "nan" job exists to cause.
    Status st = w.Double(v_);
    w.EndObject();
    return st;
  }

 private:
  double v_;
};

// Builds a method table with one built-in for each outcome under test, plus a custom runner that
// records its calls. The table keeps the pointer custom_calls, so that vector must outlive the
// agent that owns the table.
JobTable FakeJobs(std::vector<std::string>* custom_calls) {
  JobTable t;
  t.builtins["ok"] = [](const Context&, std::string_view) -> Expected<JobResult> {
    return JobResult(std::make_shared<Number>(1));
  };
  t.builtins["fail"] = [](const Context&, std::string_view) -> Expected<JobResult> {
    return Error::New("validation failed: host cannot be empty");
  };
  // Succeeds as a job and fails later, when the answer is encoded. That is why its row expects a
  // success line in the log followed by a formatting failure.
  t.builtins["nan"] = [](const Context&, std::string_view) -> Expected<JobResult> {
    return JobResult(std::make_shared<Number>(std::numeric_limits<double>::quiet_NaN()));
  };
  // Hands the params back inside the error text, where blanks and the form of a number (1.0) can
  // be seen exactly as they arrived.
  t.builtins["echo_params"] = [](const Context&, std::string_view p) -> Expected<JobResult> {
    return Error::New("params=[" + std::string(p) + "]");
  };
  // Joins name, params and executable with blanks, so one string shows both that the command was
  // chosen and that its own definition came with it.
  t.custom = [custom_calls](const Context&, const std::string& name, std::string_view params,
                            const CustomCommandConfig& def) -> Expected<JobResult> {
    custom_calls->push_back(name + " " + std::string(params) + " " + def.Executable);
    return JobResult(std::make_shared<json::ValueResult>(json::Value::String("custom")));
  };
  return t;
}

// The members are destroyed in reverse order: agent_ goes first, while the vector its job table
// points to and the directory holding its files still exist.
class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AgentOptions opts;
    // The schedules and cache paths both lie in the temporary directory, so no test reads state
    // left by another.
    opts.schedules_path = dir_.File("schedules.json");
    // This URL is the list the failover test expects to find unchanged after empty and refused
    // updates.
    agent_ = NewAgent("ws://127.0.0.1:1/ws", "", "site", "", dir_.File("cache.json"),
                      FakeJobs(&custom_calls_), opts);
    CustomCommands cmds;
    cmds["mycmd"].Executable = "/bin/true";
    // Shares its name with a built-in. If the custom command were chosen first, custom_calls_
    // would hold more than the one entry expected after the table.
    cmds["ok"].Executable = "/never/reached";
    agent_->SetCustomCommands(cmds);
  }

  TempDir dir_;
  std::vector<std::string> custom_calls_;
  std::unique_ptr<Agent> agent_;
};

// The rows follow a message through the stages of handling. Text that is no valid request gets
// -32700 with a null id; a missing or inexact version gets -32600 with the id echoed; an unknown
// method gets -32601, bad params of an administrative method -32602, and a failed job -32603. Ids
// come back re-encoded, not byte for byte: 12.0 returns as 12, and the keys of {"b":2,"a":1}
// return sorted.
TEST_F(DispatchTest, EveryMessageGetsItsAnswer) {
  struct Case {
    std::string name, message, answer;  // answer empty: nothing is written
    // The captured lines in order and complete. An empty list is a check too: a request refused
    // for its version is answered without any "Received job request" line.
    std::vector<std::string> logs;
  } cases[] = {
      {"answer with result", R"({"jsonrpc":"2.0","result":null,"id":"metric-1-a"})", "", {}},
      {"answer with error and a method",
       R"({"jsonrpc":"2.0","method":"ok","error":{"code":-1,"message":"x"},"id":1})",
       "",
       {}},
      {"null error is not an answer",
       R"({"jsonrpc":"2.0","method":"nosuch","error":null,"id":3})",
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"method not found: nosuch"},"id":3})",
       {"Received job request: ID=3, Method=nosuch"}},
      {"not json",
       "hello",
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error","data":"invalid character 'h' looking for beginning of value"},"id":null})",
       {"Failed to unmarshal JSON-RPC request: invalid character 'h' looking for beginning of "
        "value"}},
      {"array",
       "[]",
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error","data":"json: cannot unmarshal array into Go value of type RPCRequest"},"id":null})",
       {"Failed to unmarshal JSON-RPC request: json: cannot unmarshal array into Go value of type "
        "RPCRequest"}},
      {"wrong member type",
       R"({"jsonrpc":"2.0","method":5,"id":1})",
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error","data":"json: cannot unmarshal number into Go struct field RPCRequest.method of type string"},"id":null})",
       {"Failed to unmarshal JSON-RPC request: json: cannot unmarshal number into Go struct field "
        "RPCRequest.method of type string"}},
      {"null message",
       "null",
       R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request: missing or invalid jsonrpc version"},"id":null})",
       {}},
      {"version with blank",
       R"({"jsonrpc":"2.0 ","method":"ok","id":"a"})",
       R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request: missing or invalid jsonrpc version"},"id":"a"})",
       {}},
      {"no version",
       R"({"method":"ok","id":[1,{"b":2,"a":1}]})",
       R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request: missing or invalid jsonrpc version"},"id":[1,{"a":1,"b":2}]})",
       {}},
      {"upper case method",
       R"({"jsonrpc":"2.0","method":"PING","id":7})",
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"method not found: PING"},"id":7})",
       {"Received job request: ID=7, Method=PING"}},
      {"success with id 12.0",
       R"({"jsonrpc":"2.0","method":"ok","id":12.0})",
       R"({"jsonrpc":"2.0","result":{"v":1},"id":12})",
       {"Received job request: ID=12, Method=ok", "Job execution succeeded: ID=12"}},
      {"no id",
       R"({"jsonrpc":"2.0","method":"ok"})",
       R"({"jsonrpc":"2.0","result":{"v":1},"id":null})",
       {"Received job request: ID=<nil>, Method=ok", "Job execution succeeded: ID=<nil>"}},
      {"job failure",
       R"({"jsonrpc":"2.0","method":"fail","id":"12"})",
       R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"validation failed: host cannot be empty"},"id":"12"})",
       {"Received job request: ID=12, Method=fail",
        "Job execution failed: ID=12, Error=validation failed: host cannot be empty"}},
      {"result that cannot be encoded",
       R"({"jsonrpc":"2.0","method":"nan","id":true})",
       R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"Failed to marshal response result"},"id":true})",
       {"Received job request: ID=true, Method=nan", "Job execution succeeded: ID=true",
        "Failed to format response payload: json: unsupported value: NaN"}},
      {"params reach the job as raw bytes",
       R"({"jsonrpc":"2.0","method":"echo_params","params": {"a" : 1.0},"id":1})",
       R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"params=[{\"a\" : 1.0}]"},"id":1})",
       {"Received job request: ID=1, Method=echo_params",
        "Job execution failed: ID=1, Error=params=[{\"a\" : 1.0}]"}},
      {"escapes in answers",
       R"({"jsonrpc":"2.0","method":"<b>&\u2028","id":"<x>"})",
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"method not found: \u003cb\u003e\u0026\u2028"},"id":"\u003cx\u003e"})",
       // The hub's method name in the log: an invisible line separator shows as its escape.
       {"Received job request: ID=<x>, Method=<b>&\\u2028"}},
      {"custom command",
       R"({"jsonrpc":"2.0","method":"mycmd","params":{"x":1},"id":2})",
       R"({"jsonrpc":"2.0","result":"custom","id":2})",
       {"Received job request: ID=2, Method=mycmd", "Job execution succeeded: ID=2"}},
      {"built-in wins over a custom command of the same name",
       R"({"jsonrpc":"2.0","method":"ok","id":3})",
       R"({"jsonrpc":"2.0","result":{"v":1},"id":3})",
       {"Received job request: ID=3, Method=ok", "Job execution succeeded: ID=3"}},
      {"sync without params",
       R"({"jsonrpc":"2.0","method":"sync_schedules","id":4})",
       R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"Invalid params","data":"unexpected end of JSON input"},"id":4})",
       {"Received job request: ID=4, Method=sync_schedules",
        "Failed to unmarshal sync_schedules params: unexpected end of JSON input"}},
      {"sync with a bad interval",
       R"({"jsonrpc":"2.0","method":"sync_schedules","params":[{"interval_seconds":60.0}],"id":4})",
       R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"Invalid params","data":"json: cannot unmarshal number 60.0 into Go struct field ScheduledTask.interval_seconds of type int"},"id":4})",
       {"Received job request: ID=4, Method=sync_schedules",
        "Failed to unmarshal sync_schedules params: json: cannot unmarshal number 60.0 into Go "
        "struct field ScheduledTask.interval_seconds of type int"}},
      {"failover urls of the wrong type",
       R"({"jsonrpc":"2.0","method":"update_failover_urls","params":"x","id":5})",
       R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"Invalid params","data":"json: cannot unmarshal string into Go value of type []string"},"id":5})",
       {"Received job request: ID=5, Method=update_failover_urls",
        "Failed to unmarshal update_failover_urls params: json: cannot unmarshal string into Go "
        "value of type []string"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Created before the request and renewed per row, so the comparison below covers this row's
    // lines alone.
    LogCapture log;
    RecordingSink sink;
    agent_->handleRequest(c.message, sink);
    auto written = sink.written();
    if (c.answer.empty()) {
      EXPECT_TRUE(written.empty());
    } else {
      // Stops the test here if nothing was written, since the next line reads the first element.
      ASSERT_EQ(written.size(), 1u);
      EXPECT_EQ(written[0], c.answer);
    }
    EXPECT_EQ(log.Lines(), c.logs);
  }
  // Looked at after the whole table: of all its rows, the one for "mycmd" alone may reach the
  // custom runner. The two rows that succeed with "ok" and the one with id 3 must have used the
  // built-in.
  ASSERT_EQ(custom_calls_.size(), 1u);
  EXPECT_EQ(custom_calls_[0], "mycmd {\"x\":1} /bin/true");
}

// Runs in order on one agent and one sink: two empty updates, four refused ones and an accepted
// one make seven answers, which are checked by position further down. A step added in between
// shifts those positions.
TEST_F(DispatchTest, FailoverListUpdate) {
  RecordingSink sink;
  LogCapture log;
  // An empty list and null are both answered with success, yet the configured URL stays; otherwise
  // the agent would be left with no hub to dial.
  for (const char* empty : {"[]", "null"}) {
    agent_->handleRequest(
        std::string(R"({"jsonrpc":"2.0","method":"update_failover_urls","id":1,"params":)") +
            empty + "}",
        sink);
  }
  EXPECT_EQ(agent_->HubURLsForTest(), std::vector<std::string>{"ws://127.0.0.1:1/ws"});
  // A list with a URL the agent could not dial, or may not dial in clear text, is refused whole
  // and changes nothing.
  struct Refused {
    // data is pasted into the expected JSON as it stands, so its quotes are already written in
    // escaped form.
    std::string params, data;
  } refused[] = {
      {R"([""])", R"(invalid hub URL \"\": malformed ws or wss URL)"},
      {R"(["http://x"])", R"(invalid hub URL \"http://x\": malformed ws or wss URL)"},
      {R"(["wss://a/ws","wss://"])", R"(invalid hub URL \"wss://\": malformed ws or wss URL)"},
      {R"(["wss://a/ws","ws://hub.invalid:8080/ws"])",
       R"(invalid hub URL \"ws://hub.invalid:8080/ws\": ws:// to a host that is not loopback )"
       R"(carries the token and every job in clear text; use a wss:// URL, or allow cleartext )"
       R"((\"allow_cleartext\": true, or -allow-cleartext))"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.params);
    agent_->handleRequest(
        R"({"jsonrpc":"2.0","method":"update_failover_urls","id":7,"params":)" + r.params + "}",
        sink);
    // The sink still holds the earlier answers; the last one belongs to this row.
    EXPECT_EQ(sink.written().back(),
              R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"Invalid params","data":")" +
                  r.data + R"("},"id":7})");
    // Two rows begin with an acceptable wss URL, so this also shows that the good part of a
    // refused list is not taken over.
    EXPECT_EQ(agent_->HubURLsForTest(), std::vector<std::string>{"ws://127.0.0.1:1/ws"});
  }
  // One line per refused list. The two empty updates before them add none.
  EXPECT_EQ(log.Count("Refused failover Hub list from server: invalid hub URL "), 4u);

  agent_->handleRequest(
      R"({"jsonrpc":"2.0","method":"update_failover_urls","id":2,"params":["wss://a/ws"," ws://LOCALHOST:9/ws\t","ws://[::1]/ws"]})",
      sink);
  EXPECT_EQ(agent_->HubURLsForTest(),
            (std::vector<std::string>{"wss://a/ws", "ws://LOCALHOST:9/ws", "ws://[::1]/ws"}));
  // Index 0 is the first URL of the new list.
  EXPECT_EQ(agent_->ActiveURLIndexForTest(), 0u);
  auto written = sink.written();
  ASSERT_EQ(written.size(), 7u);
  // Positions 0 and 1 are the empty updates and 6 is the accepted list; 2 to 5 are the refusals
  // checked above.
  for (size_t i : {0, 1, 6}) {
    // 36 characters reach up to the comma after "success", leaving out the id, which differs
    // between these answers.
    EXPECT_EQ(written[i].substr(0, 36), R"({"jsonrpc":"2.0","result":"success",)");
  }
  EXPECT_EQ(log.Count("Updated local failover Hub list from server: [wss://a/ws "
                      "ws://LOCALHOST:9/ws ws://[::1]/ws]"),
            1u);
  // The shorter text would match any update line, so a count of 1 shows that the empty lists were
  // not logged as updates.
  EXPECT_EQ(log.Count("Updated local failover Hub list"), 1u);

  // Where the configuration allows cleartext, the hub may name such a URL too.
  HubTrustSettings allowed;
  allowed.allow_cleartext = true;
  auto trust = HubTrust::New(allowed, SettingsSource::kConfigFile);
  ASSERT_TRUE(trust.ok());
  agent_->SetHubTrust(*trust);
  agent_->handleRequest(
      R"({"jsonrpc":"2.0","method":"update_failover_urls","id":3,"params":["ws://hub.invalid:8080/ws"]})",
      sink);
  EXPECT_EQ(sink.written().back(), R"({"jsonrpc":"2.0","result":"success","id":3})");
  EXPECT_EQ(agent_->HubURLsForTest(), std::vector<std::string>{"ws://hub.invalid:8080/ws"});
}

// Both writes fail, one answering an unknown method and one a job that ran, but just one failure
// is to be logged. Two recorded payloads show that both answers were attempted.
TEST_F(DispatchTest, SendFailureIsLoggedOnlyForJobs) {
  RecordingSink sink;
  sink.set_fail(true);
  LogCapture log;
  agent_->handleRequest(R"({"jsonrpc":"2.0","method":"nosuch","id":1})", sink);
  agent_->handleRequest(R"({"jsonrpc":"2.0","method":"ok","id":2})", sink);
  EXPECT_EQ(log.Count("Failed to send response back to Hub: "), 1u);
  EXPECT_EQ(sink.written().size(), 2u);
}

TEST(SplitHubURLs, TrimsAndDropsEmptyPieces) {
  // Splits into three pieces; the middle one is blank, becomes empty when trimmed and is dropped.
  EXPECT_EQ(SplitHubURLs(" ws://a/ws , ,ws://b/ws "),
            (std::vector<std::string>{"ws://a/ws", "ws://b/ws"}));
  // When no piece is left, the local default URL takes the place of an empty list.
  EXPECT_EQ(SplitHubURLs(" , ,"), std::vector<std::string>{"ws://localhost:8080/ws"});
  EXPECT_EQ(SplitHubURLs(""), std::vector<std::string>{"ws://localhost:8080/ws"});
}

}  // namespace
}  // namespace kestrovan
