/*
 * Turns JSON-RPC 2.0 records into message text and back. The constructors keep a result as JSON
 * that is already encoded, and the writers insert that text, taking an empty string to mean that
 * the member is absent; a JSON null is the four-letter text and so counts as present. The readers
 * fill the caller's record in place, so members that do not occur in the message keep what the
 * record held before: pass a fresh record for each message. DecodeIncoming serves a connection on
 * which requests and answers both arrive, while DecodeRequest and DecodeResponse each read one
 * known form. The calls share no state.
 */
#include "common/rpc/rpc.h"

namespace kestrovan {
namespace {

// Expects the reader at an object or a null; both callers turn other kinds away first. The members
// are gathered in a local record and moved to *out only on success, so a failed read leaves *out
// as it was, while a null clears it.
Status DecodeRPCError(json::Reader& r, std::optional<RPCError>* out) {
  if (r.Peek() == json::Kind::kNull) {
    r.ReadNull();
    out->reset();
    return Status::Ok();
  }
  RPCError e;
  Status st =
      json::DecodeObject(r, "RPCError", {"code", "message", "data"},
                         [&](size_t i, const json::FieldRef& f, json::Reader& rd) -> Status {
                           switch (i) {
                             case 0:
                               return json::ReadIntField(rd, f, &e.Code, "int64");
                             case 1:
                               return json::ReadStringField(rd, f, &e.Message);
                             default: {
                               json::Value v;
                               Status s = json::ReadValueField(rd, f, &v);
                               // Data is set only from a value that was read whole, and stays
                               // absent when the member does not occur.
                               if (s.ok()) e.Data = std::move(v);
                               return s;
                             }
                           }
                         });
  if (!st.ok()) return st;
  *out = std::move(e);
  return Status::Ok();
}

}  // namespace

// The result is encoded here, not when the response is written, so a value that cannot be encoded
// is reported before any response exists.
Expected<RPCResponse> NewRPCResponse(const json::Value& id, const json::Encodable& result) {
  auto encoded = json::EncodeToString(result);
  if (!encoded.ok()) return encoded.error();
  RPCResponse r;
  r.JSONRPC = "2.0";
  r.Result = std::move(encoded).value();
  r.ID = id;
  return r;
}

RPCResponse NewRPCResponse(const json::Value& id, std::string_view result) {
  RPCResponse r;
  r.JSONRPC = "2.0";
  std::string text;
  // Result must hold JSON, not bare text: the string success is stored with its quotes and with
  // its special characters escaped.
  json::AppendQuoted(text, result);
  r.Result = std::move(text);
  r.ID = id;
  return r;
}

RPCResponse NewRPCErrorResponse(const json::Value& id, int64_t code, std::string message,
                                std::optional<json::Value> data) {
  // Result stays empty, which makes EncodeResponse leave it out and write the error alone.
  RPCResponse r;
  r.JSONRPC = "2.0";
  r.Error = RPCError{code, std::move(message), std::move(data)};
  r.ID = id;
  return r;
}

Expected<std::string> EncodeResponse(const RPCResponse& r) {
  json::Writer w;
  w.BeginObject();
  w.Key("jsonrpc");
  w.String(r.JSONRPC);
  // Empty means absent. A null result is stored as the text null, passes this test and is written
  // as a member.
  if (!r.Result.empty()) {
    w.Key("result");
    w.Raw(r.Result);
  }
  if (r.Error) {
    w.Key("error");
    w.BeginObject();
    w.Key("code");
    w.Int(r.Error->Code);
    w.Key("message");
    w.String(r.Error->Message);
    if (r.Error->Data) {
      w.Key("data");
      if (Status st = w.WriteValue(*r.Error->Data); !st.ok()) return st.error();
    }
    w.EndObject();
  }
  w.Key("id");
  if (Status st = w.WriteValue(r.ID); !st.ok()) return st.error();
  w.EndObject();
  return w.Take();
}

Expected<std::string> EncodeRequest(const RPCRequest& r) {
  json::Writer w;
  w.BeginObject();
  w.Key("jsonrpc");
  w.String(r.JSONRPC);
  w.Key("method");
  w.String(r.Method);
  if (!r.Params.empty()) {
    w.Key("params");
    w.Raw(r.Params);
  }
  w.Key("id");
  if (Status st = w.WriteValue(r.ID); !st.ok()) return st.error();
  w.EndObject();
  return w.Take();
}

Expected<std::string> EncodeResultResponse(const json::Value& id, const json::Encodable& result) {
  json::Writer w;
  w.BeginObject();
  w.Key("jsonrpc");
  w.String("2.0");
  w.Key("result");
  // The result goes straight into the message's writer. If it fails part-way, the half-written
  // text is dropped with the writer and only the error is returned.
  if (Status st = result.WriteJSON(w); !st.ok()) return st.error();
  w.Key("id");
  if (Status st = w.WriteValue(id); !st.ok()) return st.error();
  w.EndObject();
  return w.Take();
}

// Look at *is_answer before the returned status, because the two are independent. For
// {"method":5,"result":1,"id":4} the method gives a request error, yet the response reading
// ignores that member: *is_answer is true and the status is still the method's error.
// *answer_error is assigned only when an error member has been decoded, so pass it in empty.
Status DecodeIncoming(std::string_view text, RPCRequest* req, bool* is_answer,
                      std::optional<RPCError>* answer_error) {
  *is_answer = false;
  // The whole text is checked first, so a syntax error near the end is reported ahead of a wrong
  // type near the start, and no field has been filled by then.
  if (Status st = json::Validate(text); !st.ok()) return st;
  json::Reader r(text);
  json::Kind k = r.Peek();
  // A bare null is accepted as a message without members: *req is untouched and it is not an
  // answer.
  if (k == json::Kind::kNull) return Status::Ok();
  if (k != json::Kind::kObject) return json::ValueTypeError(json::KindName(k), "RPCRequest");
  // The request's first error, and whether the response reading has failed; both readings go
  // on to the end, as an answer is recognised even when it would not make a request.
  std::optional<Error> req_error;
  bool response_failed = false, has_result = false, has_error = false;
  r.BeginObject();
  std::string key;
  while (r.NextMember(&key)) {
    size_t idx = json::MatchField(key, {"jsonrpc", "method", "params", "id", "result", "error"});
    auto request_field = [&](Status st) {
      // Only the first failure is kept; later members are still read, since a result or an error
      // may follow.
      if (!st.ok() && !req_error) req_error = st.error();
    };
    switch (idx) {
      case 0: {
        Status st =
            json::ReadStringField(r, json::FieldRef{"RPCRequest", "jsonrpc"}, &req->JSONRPC);
        // jsonrpc and id belong to both records, so a bad value there spoils both readings. A bad
        // method or params spoils only the request.
        if (!st.ok()) response_failed = true;
        request_field(st);
        break;
      }
      case 1:
        request_field(
            json::ReadStringField(r, json::FieldRef{"RPCRequest", "method"}, &req->Method));
        break;
      case 2:
        request_field(json::ReadRawField(r, json::FieldRef{"RPCRequest", "params"}, &req->Params));
        break;
      case 3: {
        // Read from its own copy: a value that fails part-way leaves the message's reader whole.
        json::Reader value(r.ReadRaw());
        Status st = json::ReadValueField(value, json::FieldRef{"RPCRequest", "id"}, &req->ID);
        if (!st.ok()) response_failed = true;
        request_field(st);
        break;
      }
      case 4: {
        std::string raw;
        (void)json::ReadRawField(r, json::FieldRef{"RPCResponse", "result"}, &raw);
        // A null result gives the raw text null, which is not empty, so it marks an answer.
        has_result = !raw.empty();
        break;
      }
      case 5: {
        json::Reader value(r.ReadRaw());
        json::Kind ek = value.Peek();
        // An error such as "x" or [] rules out an answer but adds no request error, as a request
        // has no such member.
        if (ek != json::Kind::kObject && ek != json::Kind::kNull) {
          response_failed = true;
          break;
        }
        std::optional<RPCError> e;
        if (!DecodeRPCError(value, &e).ok()) {
          response_failed = true;
        } else {
          // A null error decodes to no record and does not make an answer by itself. When the
          // member is repeated, the last one that decodes decides.
          has_error = e.has_value();
          if (answer_error) *answer_error = std::move(e);
        }
        break;
      }
      default:
        // The value of an unknown member must still be consumed, or the reader would not stand at
        // the next member.
        r.ReadRaw();
    }
  }
  *is_answer = !response_failed && (has_result || has_error);
  // Returned for answers too; *is_answer has been settled just before, without regard to it.
  if (req_error) return *req_error;
  return Status::Ok();
}

std::string RPCErrorText(const RPCError& e) {
  // Appended piece by piece into one string: GCC 12 at -O3 takes the chain of operator+ over
  // temporaries for overlapping copies (-Wrestrict), which it is not.
  std::string text = "{";
  // With code -32000, message m and data {"x":[1]} the text is {-32000 m map[x:[1]]}.
  text += std::to_string(e.Code);
  text += ' ';
  text += e.Message;
  text += ' ';
  text += e.Data ? json::TextForm(*e.Data) : std::string("<nil>");
  text += '}';
  return text;
}

Status DecodeRequest(std::string_view text, RPCRequest* out) {
  return json::DecodeText(text, [&](json::Reader& r) {
    // The index handed to the callback is the position in this list of names, so the list and the
    // cases below must change together.
    return json::DecodeObject(r, "RPCRequest", {"jsonrpc", "method", "params", "id"},
                              [&](size_t i, const json::FieldRef& f, json::Reader& rd) -> Status {
                                switch (i) {
                                  case 0:
                                    return json::ReadStringField(rd, f, &out->JSONRPC);
                                  case 1:
                                    return json::ReadStringField(rd, f, &out->Method);
                                  case 2:
                                    return json::ReadRawField(rd, f, &out->Params);
                                  default:
                                    return json::ReadValueField(rd, f, &out->ID);
                                }
                              });
  });
}

Status DecodeResponse(std::string_view text, RPCResponse* out) {
  return json::DecodeText(text, [&](json::Reader& r) {
    return json::DecodeObject(r, "RPCResponse", {"jsonrpc", "result", "error", "id"},
                              [&](size_t i, const json::FieldRef& f, json::Reader& rd) -> Status {
                                switch (i) {
                                  case 0:
                                    return json::ReadStringField(rd, f, &out->JSONRPC);
                                  case 1:
                                    return json::ReadRawField(rd, f, &out->Result);
                                  case 2: {
                                    json::Kind k = rd.Peek();
                                    // The kind is checked here because DecodeRPCError is not given
                                    // f: this way the message names RPCResponse.error. The refused
                                    // value is consumed first, which leaves the reader past it.
                                    if (k != json::Kind::kObject && k != json::Kind::kNull) {
                                      rd.ReadRaw();
                                      return json::TypeError(json::KindName(k), f, "RPCError");
                                    }
                                    return DecodeRPCError(rd, &out->Error);
                                  }
                                  default:
                                    return json::ReadValueField(rd, f, &out->ID);
                                }
                              });
  });
}

}  // namespace kestrovan
