// handleRequest: the one entry point for everything the hub sends.
#include "agent/client/agent.h"
#include "common/base/log.h"
#include "common/base/text.h"
#include "common/rpc/rpc.h"

namespace kestrovan {

// Callers pass log_send_failure as true for the outcome of a job that was run and false for
// protocol errors and acknowledgements. An encoding failure is logged either way, and then nothing
// is sent.
void Agent::answer(MessageSink& sink, const RPCResponse& response, bool log_send_failure) {
  auto encoded = EncodeResponse(response);
  if (!encoded.ok()) {
    Log("Failed to marshal full response: " + encoded.error().message());
    return;
  }
  Status st = sink.WriteMessage(kTextMessage, *encoded);
  if (!st.ok() && log_send_failure) {
    Log("Failed to send response back to Hub: " + st.error().message());
  }
}

// Returns a copy made under mu, so the caller can go on using the definition after the lock is
// released.
std::optional<CustomCommandConfig> Agent::findCustomCommand(const std::string& name) {
  MutexLock lock(&mu);
  auto it = customCommands.find(name);
  if (it == customCommands.end()) return std::nullopt;
  return it->second;
}

// Built-ins are looked up first, so a configured command with the same name is never reached. An
// unknown method and a failed job both come back as errors; only found tells them apart.
Expected<JobResult> Agent::runJob(const std::string& method, std::string_view params, bool* found) {
  *found = true;
  auto builtin = jobs_.builtins.find(method);
  if (builtin != jobs_.builtins.end()) return builtin->second(ctx, params);
  // The lock is already released here, so a slow command does not hold mu while it runs.
  auto def = findCustomCommand(method);
  if (!def || !jobs_.custom) {
    *found = false;
    return Error(ErrorKind::kNotFound, "method not found: " + method);
  }
  return jobs_.custom(ctx, method, params, *def);
}

void Agent::handleRequest(const std::string& message, MessageSink& sink) {
  // Answers to the satellite's own requests (metric submissions) are dropped silently.
  {
    RPCResponse maybe_answer;
    // A request such as {"jsonrpc":"2.0","id":1,"method":"ping"} has neither result nor error, so
    // it falls through to the request path even if it decodes as a response.
    if (DecodeResponse(message, &maybe_answer).ok() &&
        (!maybe_answer.Result.empty() || maybe_answer.Error)) {
      return;
    }
  }

  RPCRequest req;
  if (Status st = DecodeRequest(message, &req); !st.ok()) {
    Log("Failed to unmarshal JSON-RPC request: " + st.error().message());
    // No ID could be read from the message, so the answer carries a null one.
    answer(sink,
           NewRPCErrorResponse(json::Value::Null(), kParseError, "Parse error",
                               json::Value::String(st.error().message())),
           false);
    return;
  }
  if (req.JSONRPC != "2.0") {
    answer(sink,
           NewRPCErrorResponse(req.ID, kInvalidRequest,
                               "Invalid Request: missing or invalid jsonrpc version"),
           false);
    return;
  }
  const std::string id_text = json::TextForm(req.ID);
  Log("Received job request: ID=" + id_text + ", Method=" + req.Method);

  // This method and the next are handled before runJob, so a job table entry of either name would
  // not be used.
  if (req.Method == "sync_schedules") {
    ScheduleList list;
    if (Status st = DecodeScheduleList(req.Params, &list); !st.ok()) {
      Log("Failed to unmarshal sync_schedules params: " + st.error().message());
      answer(sink,
             NewRPCErrorResponse(req.ID, kInvalidParams, "Invalid params",
                                 json::Value::String(st.error().message())),
             false);
      return;
    }
    SyncSchedules(std::move(list));
    answer(sink, NewRPCResponse(req.ID, "success"), false);
    return;
  }

  if (req.Method == "update_failover_urls") {
    std::vector<std::string> urls;
    // Decodes into a local list, so malformed params leave hubURLs as it was.
    Status st = json::DecodeText(req.Params, [&](json::Reader& r) {
      return json::DecodeList(r, "[]string", &urls, [](json::Reader& rd, std::string* out) {
        return json::ReadStringField(rd, json::FieldRef{"[]string", ""}, out);
      });
    });
    if (!st.ok()) {
      Log("Failed to unmarshal update_failover_urls params: " + st.error().message());
      answer(sink,
             NewRPCErrorResponse(req.ID, kInvalidParams, "Invalid params",
                                 json::Value::String(st.error().message())),
             false);
      return;
    }
    // An empty list is still answered with "success" but keeps the current URLs.
    if (!urls.empty()) {
      {
        // List and index change under one lock: an old index of 2 would be out of range in a new
        // list of one URL.
        MutexLock lock(&mu);
        hubURLs = urls;
        activeURLIdx = 0;
      }
      Log("Updated local failover Hub list from server: " + JoinList(urls));
    }
    answer(sink, NewRPCResponse(req.ID, "success"), false);
    return;
  }

  bool found = false;
  auto result = runJob(req.Method, req.Params, &found);
  // Must come before the result.ok() check, which would report an unknown method as
  // kInternalError.
  if (!found) {
    answer(sink, NewRPCErrorResponse(req.ID, kMethodNotFound, "method not found: " + req.Method),
           false);
    return;
  }
  if (!result.ok()) {
    Log("Job execution failed: ID=" + id_text + ", Error=" + result.error().message());
    answer(sink, NewRPCErrorResponse(req.ID, kInternalError, result.error().message()), true);
    return;
  }
  Log("Job execution succeeded: ID=" + id_text);
  static const json::ValueResult kNullResult{json::Value::Null()};
  // A job may succeed with a null pointer, which is sent as JSON null. Otherwise value refers to
  // an object held by result, so result must outlive its use.
  const json::Encodable& value = *result ? **result : kNullResult;
  auto response = NewRPCResponse(req.ID, value);
  if (!response.ok()) {
    Log("Failed to format response payload: " + response.error().message());
    answer(sink, NewRPCErrorResponse(req.ID, kInternalError, "Failed to marshal response result"),
           true);
    return;
  }
  answer(sink, *response, true);
}

}  // namespace kestrovan
