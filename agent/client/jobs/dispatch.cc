// The handling of everything the hub sends: answers to the satellite's own requests, malformed
// messages, jobs and the administrative methods.
#include "agent/client/jobs/dispatch.h"

#include <exception>

#include "agent/client/core/agent.h"
#include "agent/client/link/url.h"
#include "common/base/log.h"
#include "common/base/text.h"
#include "common/rpc/rpc.h"

namespace kestrovan {
namespace {

// An empty text means that encoding failed; callers treat it as nothing to send, so the failure is
// only logged.
std::string Encoded(const RPCResponse& response) {
  auto encoded = EncodeResponse(response);
  if (!encoded.ok()) {
    Log("Failed to marshal full response: " + encoded.error().message());
    return "";
  }
  return std::move(encoded).value();
}

// A JSON text already encoded, as an answer's result.
class RawResult : public json::Encodable {
 public:
  explicit RawResult(std::string text) : text_(std::move(text)) {}
  Status WriteJSON(json::Writer& w) const override {
    // Written without a check, so the text must be one complete JSON value; anything else would
    // spoil the answer around it.
    w.Raw(text_);
    return Status::Ok();
  }

 private:
  std::string text_;
};

Error InternalError(const char* what) {
  return Error(ErrorKind::kOther, std::string("internal error: ") + what);
}

}  // namespace

// log_send_failure covers the send alone; a failed encoding is logged in either case.
void Agent::answer(MessageSink& sink, const RPCResponse& response, bool log_send_failure) {
  std::string encoded = Encoded(response);
  if (encoded.empty()) return;
  Status st = sink.WriteMessage(kTextMessage, encoded);
  if (!st.ok() && log_send_failure) {
    Log("Failed to send response back to Hub: " + st.error().message());
  }
}

// The callback captures nothing, so it may run after the request and its job are gone.
void Agent::answerJob(MessageSink& sink, std::string encoded) {
  sink.WriteMessageAsync(kTextMessage, std::move(encoded), [](Status st) {
    if (!st.ok()) Log("Failed to send response back to Hub: " + st.error().message());
  });
}

// Returns a copy made under commands_mu, so a job keeps the definition it started with even if
// customCommands changes meanwhile.
std::optional<CustomCommandConfig> Agent::findCustomCommand(const std::string& name) {
  MutexLock lock(&commands_mu);
  auto it = customCommands.find(name);
  if (it == customCommands.end()) return std::nullopt;
  return it->second;
}

// runAdmin must be kept in step with this list: it handles agent_status and sync_schedules by name
// and treats whatever else arrives as update_failover_urls, so a method added here needs its own
// branch there.
bool IsAdminMethod(std::string_view method) {
  return method == "sync_schedules" || method == "update_failover_urls" || method == "agent_status";
}

// A built-in job wins over a custom command of the same name. Whatever the job throws becomes an
// error result, so it cannot escape into the caller.
Expected<JobResult> ExecuteJob(const JobTable& table, const Context& scope,
                               const std::string& method, std::string_view params,
                               const std::optional<CustomCommandConfig>& custom) {
  try {
    auto builtin = table.builtins.find(method);
    if (builtin != table.builtins.end()) return builtin->second(scope, params);
    if (!custom || !table.custom) {
      return Error(ErrorKind::kNotFound, "method not found: " + method);
    }
    return table.custom(scope, method, params, *custom);
  } catch (const std::exception& e) {
    return InternalError(e.what());
  } catch (...) {
    return InternalError("unknown exception");
  }
}

std::string EncodeJobAnswer(const json::Value& id, Expected<JobResult> result, bool* is_error) {
  // Gives is_error somewhere to point when the caller passes null, so the code below can write it
  // without checking. It starts as true and turns false only once the result is encoded, so early
  // returns report an error.
  bool unused;
  if (!is_error) is_error = &unused;
  *is_error = true;
  if (!result.ok()) {
    return Encoded(NewRPCErrorResponse(id, kInternalError, result.error().message()));
  }
  // A job may succeed with a null pointer, which is answered as JSON null.
  static const json::ValueResult kNullResult{json::Value::Null()};
  // Refers into result without copying. It dangles once result is overwritten below, so the
  // encoding has to come before that and nothing after it may use value.
  const json::Encodable& value = *result ? **result : kNullResult;
  // The answer is written in one pass, straight from the result: a large output is held once
  // more as its encoding, not three times over.
  auto encoded = EncodeResultResponse(id, value);
  result = Error::New("");  // the result's own memory goes before the answer is sent
  if (!encoded.ok()) {
    Log("Failed to format response payload: " + encoded.error().message());
    // The hub still gets an answer to its id, with a fixed text; the encoding error itself goes
    // only to the log.
    return Encoded(NewRPCErrorResponse(id, kInternalError, "Failed to marshal response result"));
  }
  *is_error = false;
  return std::move(encoded).value();
}

Expected<JobResult> Agent::execute(const Context& scope, const std::string& method,
                                   std::string_view params,
                                   const std::optional<CustomCommandConfig>& custom) {
  return ExecuteJob(jobTable_, scope, method, params, custom);
}

Agent::Incoming Agent::classify(const std::string& message) {
  Incoming in;
  // One reading tells the hub's answers to the satellite's own requests (metric submissions),
  // which are dropped silently, from requests.
  Status decoded = DecodeIncoming(message, &in.req, &in.is_answer, &in.answer_error);
  // Comes before the decoding status is looked at, so a faulty answer from the hub does not cause
  // an error reply.
  if (in.is_answer) return in;

  // Set ahead of the checks, so each early return that carries an answer already has the right
  // kind; the admin and job paths overwrite it.
  in.kind = Incoming::kAnswer;
  if (Status st = decoded; !st.ok()) {
    Log("Failed to unmarshal JSON-RPC request: " + st.error().message());
    // The id is null because a message that failed to decode gives none to rely on.
    in.answer = Encoded(NewRPCErrorResponse(json::Value::Null(), kParseError, "Parse error",
                                            json::Value::String(st.error().message())));
    return in;
  }
  const RPCRequest& req = in.req;
  if (req.JSONRPC != "2.0") {
    in.answer = Encoded(NewRPCErrorResponse(req.ID, kInvalidRequest,
                                            "Invalid Request: missing or invalid jsonrpc version"));
    return in;
  }
  Log("Received job request: ID=" + EscapeText(json::TextForm(req.ID)) +
      ", Method=" + EscapeText(req.Method));

  if (IsAdminMethod(req.Method)) {
    in.kind = Incoming::kAdmin;
    return in;
  }
  // Looking the method up here answers an unknown one without starting a job. The definition
  // copied at this point is the one the job runs with.
  if (jobTable_.builtins.count(req.Method) == 0) {
    in.custom = findCustomCommand(req.Method);
    if (!in.custom || !jobTable_.custom) {
      in.answer =
          Encoded(NewRPCErrorResponse(req.ID, kMethodNotFound, "method not found: " + req.Method));
      return in;
    }
  }
  in.kind = Incoming::kJob;
  return in;
}

void Agent::runAdmin(const RPCRequest& req, MessageSink& sink) {
  auto invalid_params = [&](const std::string& data) {
    answer(sink,
           NewRPCErrorResponse(req.ID, kInvalidParams, "Invalid params", json::Value::String(data)),
           false);
  };
  try {
    if (req.Method == "agent_status") {
      // StatusJSON returns finished JSON text; RawResult inserts it unchanged instead of quoting
      // it as a string.
      auto response = NewRPCResponse(req.ID, RawResult(StatusJSON()));
      if (response.ok()) answer(sink, *response, false);
      return;
    }
    if (req.Method == "sync_schedules") {
      ScheduleList list;
      // The whole list is decoded before SyncSchedules is called, so a malformed one leaves the
      // current schedules alone.
      if (Status st = DecodeScheduleList(req.Params, &list); !st.ok()) {
        Log("Failed to unmarshal sync_schedules params: " + st.error().message());
        invalid_params(st.error().message());
        return;
      }
      SyncSchedules(std::move(list));
      answer(sink, NewRPCResponse(req.ID, "success"), false);
      return;
    }

    std::vector<std::string> urls;
    Status st = json::DecodeText(req.Params, [&](json::Reader& r) {
      return json::DecodeList(r, "[]string", &urls, [](json::Reader& rd, std::string* out) {
        return json::ReadStringField(rd, json::FieldRef{"[]string", ""}, out);
      });
    });
    if (!st.ok()) {
      Log("Failed to unmarshal update_failover_urls params: " + st.error().message());
      invalid_params(st.error().message());
      return;
    }
    // Every URL must be one the agent can dial, the way configured URLs are read: a list with
    // a typo would leave the site unable to reach any hub until someone restarts it there. Nor
    // may it move the agent to a hub in clear text that the configuration does not allow.
    bool allow_cleartext;
    {
      // Held only to read the setting; the URLs are parsed without the lock.
      MutexLock lock(&mu);
      allow_cleartext = hubTrust->allow_cleartext();
    }
    for (std::string& url : urls) {
      std::string trimmed(TrimSpace(url));
      auto parsed = ParseWsURL(trimmed);
      Status checked =
          parsed.ok() ? CheckCleartext(trimmed, allow_cleartext) : Status(parsed.error());
      // One bad URL refuses the whole list. hubURLs has not been touched yet, so the agent keeps
      // the hubs it has.
      if (!checked.ok()) {
        std::string why = "invalid hub URL " + Quote(url) + ": " + checked.error().message();
        Log("Refused failover Hub list from server: " + why);
        invalid_params(why);
        return;
      }
      // Stores the trimmed form, the same text that was checked.
      url = std::move(trimmed);
    }
    // An empty list is answered with "success" but changes nothing, so the agent is not left
    // without a hub.
    if (!urls.empty()) {
      {
        // List and index change under one lock. An index of 2 kept from a longer list would point
        // past the end of a new list of two.
        MutexLock lock(&mu);
        hubURLs = urls;
        activeURLIdx = 0;
      }
      Log("Updated local failover Hub list from server: " + EscapeText(JoinList(urls)));
    }
    answer(sink, NewRPCResponse(req.ID, "success"), false);
  } catch (const std::exception& e) {
    Log("Failed to handle " + EscapeText(req.Method) + ": internal error: " + e.what());
    answer(sink,
           NewRPCErrorResponse(req.ID, kInternalError, std::string("internal error: ") + e.what()),
           false);
  }
}

void Agent::runJobRequest(const RPCRequest& req, const std::optional<CustomCommandConfig>& custom,
                          MessageSink& sink, const Context& scope) {
  const std::string id_text = EscapeText(json::TextForm(req.ID));
  auto result = execute(scope, req.Method, req.Params, custom);
  // Cancelled with its connection: nobody is left to answer.
  if (scope.Done()) return;
  if (!result.ok()) {
    Log("Job execution failed: ID=" + id_text + ", Error=" + result.error().message());
  } else {
    Log("Job execution succeeded: ID=" + id_text);
  }
  // The result is moved in so that its memory can be freed before the send; the logging above,
  // which reads it, has to come first.
  std::string encoded = EncodeJobAnswer(req.ID, std::move(result));
  if (!encoded.empty()) answerJob(sink, std::move(encoded));
}

void Agent::handleRequest(const std::string& message, MessageSink& sink) {
  Incoming in = classify(message);
  switch (in.kind) {
    case Incoming::kDrop:
      return;
    case Incoming::kAnswer:
      // The text was encoded in classify; an empty one means that this failed. The status of the
      // send is ignored.
      if (!in.answer.empty()) (void)sink.WriteMessage(kTextMessage, in.answer);
      return;
    case Incoming::kAdmin:
      runAdmin(in.req, sink);
      return;
    case Incoming::kJob:
      // Runs the job on the calling thread, so this call returns only when the job is done.
      runJobRequest(in.req, in.custom, sink, ctx);
      return;
  }
}

}  // namespace kestrovan
