// JSON-RPC 2.0 records exchanged with the hub, their constructors and error codes.
//
// Records are plain values owned by the task that decoded or built them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/base/error.h"
#include "common/json/json.h"

namespace kestrovan {

constexpr int64_t kParseError = -32700;
constexpr int64_t kInvalidRequest = -32600;
constexpr int64_t kMethodNotFound = -32601;
constexpr int64_t kInvalidParams = -32602;
constexpr int64_t kInternalError = -32603;

struct RPCError {
  int64_t Code = 0;
  std::string Message;
  std::optional<json::Value> Data;  // left out when absent
};

struct RPCRequest {
  std::string JSONRPC;
  std::string Method;
  std::string Params;  // raw JSON; left out when empty
  json::Value ID;      // null when absent
};

struct RPCResponse {
  std::string JSONRPC;
  std::string Result;  // raw JSON; left out when empty
  std::optional<RPCError> Error;
  json::Value ID;
};

// A response carrying the encoded result. Fails with the encoder's error when the result cannot
// be encoded (a number that is not finite).
Expected<RPCResponse> NewRPCResponse(const json::Value& id, const json::Encodable& result);
// The same for a string result ("success").
RPCResponse NewRPCResponse(const json::Value& id, std::string_view result);
RPCResponse NewRPCErrorResponse(const json::Value& id, int64_t code, std::string message,
                                std::optional<json::Value> data = std::nullopt);

// Writers: compact, members in record order, empty optional members left out.
Expected<std::string> EncodeResponse(const RPCResponse& r);
Expected<std::string> EncodeRequest(const RPCRequest& r);

// Readers under the JSON rules of the project; text is one whole message.
Status DecodeRequest(std::string_view text, RPCRequest* out);
Status DecodeResponse(std::string_view text, RPCResponse* out);

// Both readings of one received message in a single pass: *is_answer is set when the text
// decodes as an RPCResponse with a result (any value, null included) or a non-null error, as
// DecodeResponse would find; otherwise the request is decoded into *req and the result is what
// DecodeRequest would return. For an answer, req->ID holds its id and *answer_error (when given)
// its error, if it has one.
Status DecodeIncoming(std::string_view text, RPCRequest* req, bool* is_answer,
                      std::optional<RPCError>* answer_error = nullptr);

// The text form of an error answer's record, as %v writes a record: "{-32603 message <nil>}".
std::string RPCErrorText(const RPCError& e);

// The whole answer of a successful call, {"jsonrpc":"2.0","result":...,"id":...}, written in one
// pass: the same bytes as EncodeResponse(NewRPCResponse(id, result)), without the copies in
// between (an answer can be megabytes). Fails like NewRPCResponse.
Expected<std::string> EncodeResultResponse(const json::Value& id, const json::Encodable& result);

}  // namespace kestrovan
