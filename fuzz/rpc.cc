// JSON-RPC records: what decodes encodes, and what is encoded decodes to the same record.
#include <string>

#include "common/json/json.h"
#include "common/rpc/rpc.h"
#include "fuzz/check.h"
#include "fuzz/fuzz_targets.h"

namespace kestrovan::fuzz {
namespace {

// Passes raw JSON through the Writer to get the form it has inside an encoded record, which need
// not be the bytes that were received.
std::string Compact(std::string_view raw) {
  json::Writer w;
  w.Raw(raw);
  return w.Take();
}

// Lets two values be compared by their encoded text. The check comes before *e, which may be read
// only on success.
std::string EncodeValue(const json::Value& v) {
  Expected<std::string> e = json::Encode(v);
  FUZZ_CHECK_MSG(e.ok(), e.ok() ? "" : e.error().message());
  return *e;
}

void CheckRequest(std::string_view text) {
  RPCRequest req;
  Status st = DecodeRequest(text, &req);
  if (!st.ok()) return;
  Expected<std::string> enc = EncodeRequest(req);
  FUZZ_CHECK_MSG(enc.ok(), enc.ok() ? "" : enc.error().message());
  RPCRequest back;
  Status st2 = DecodeRequest(*enc, &back);
  FUZZ_CHECK_MSG(st2.ok(), *enc + "\n  " + (st2.ok() ? "" : st2.error().message()));
  FUZZ_CHECK(back.JSONRPC == req.JSONRPC);
  FUZZ_CHECK(back.Method == req.Method);
  // back was read from the encoder's output, so its Params are compared with the rewritten form
  // and not with req.Params as received.
  FUZZ_CHECK(back.Params == Compact(req.Params));
  FUZZ_CHECK(EncodeValue(back.ID) == EncodeValue(req.ID));
  // The first encoding may differ from the input text, but from then on it must be stable:
  // decoding and encoding again gives the same bytes.
  Expected<std::string> enc2 = EncodeRequest(back);
  FUZZ_CHECK(enc2.ok() && *enc2 == *enc);

  // The answers built for this request carry its id and exactly one of result and error.
  RPCResponse ok = NewRPCResponse(req.ID, "success");
  // Method and Params come from the input, so arbitrary text ends up inside JSON strings here and
  // has to survive the encoder's escaping.
  RPCResponse err = NewRPCErrorResponse(req.ID, kMethodNotFound, "method not found: " + req.Method,
                                        json::Value::String(req.Params));
  for (const RPCResponse* r : {&ok, &err}) {
    Expected<std::string> answer = EncodeResponse(*r);
    FUZZ_CHECK(answer.ok());
    RPCResponse decoded;
    FUZZ_CHECK_MSG(DecodeResponse(*answer, &decoded).ok(), *answer);
    FUZZ_CHECK(decoded.JSONRPC == "2.0");
    // True for exactly one of the two: with both present it compares false with false, with
    // neither true with true, and both cases fail.
    FUZZ_CHECK(decoded.Result.empty() != !decoded.Error.has_value());
    FUZZ_CHECK(EncodeValue(decoded.ID) == EncodeValue(req.ID));
  }
}

void CheckResponse(std::string_view text) {
  RPCResponse resp;
  Status st = DecodeResponse(text, &resp);
  if (!st.ok()) return;
  Expected<std::string> enc = EncodeResponse(resp);
  FUZZ_CHECK_MSG(enc.ok(), enc.ok() ? "" : enc.error().message());
  RPCResponse back;
  Status st2 = DecodeResponse(*enc, &back);
  FUZZ_CHECK_MSG(st2.ok(), *enc + "\n  " + (st2.ok() ? "" : st2.error().message()));
  FUZZ_CHECK(back.JSONRPC == resp.JSONRPC);
  FUZZ_CHECK(back.Result == Compact(resp.Result));
  // Presence has to agree before back.Error is dereferenced below. The contents of Data are
  // compared only through the encoded text at the end.
  FUZZ_CHECK(back.Error.has_value() == resp.Error.has_value());
  if (resp.Error) {
    FUZZ_CHECK(back.Error->Code == resp.Error->Code);
    FUZZ_CHECK(back.Error->Message == resp.Error->Message);
    FUZZ_CHECK(back.Error->Data.has_value() == resp.Error->Data.has_value());
  }
  Expected<std::string> enc2 = EncodeResponse(back);
  FUZZ_CHECK(enc2.ok() && *enc2 == *enc);
}

// The single-pass reading of a received message agrees with the two readings it replaces.
void CheckIncoming(std::string_view text) {
  RPCResponse resp;
  // A text counts as an answer only if it decodes as a response and carries a result or an error;
  // decoding alone is not enough.
  const bool answer =
      DecodeResponse(text, &resp).ok() && (!resp.Result.empty() || resp.Error.has_value());
  RPCRequest want, got;
  Status want_st = DecodeRequest(text, &want);
  // Starts as true, so DecodeIncoming has to clear it for anything that is not an answer; leaving
  // it untouched breaks the check.
  bool is_answer = true;
  Status got_st = DecodeIncoming(text, &got, &is_answer);
  FUZZ_CHECK(is_answer == answer);
  if (answer) return;
  FUZZ_CHECK(got_st.ok() == want_st.ok());
  if (!want_st.ok()) {
    FUZZ_CHECK_MSG(got_st.error().message() == want_st.error().message(),
                   got_st.error().message() + "\n  " + want_st.error().message());
    return;
  }
  FUZZ_CHECK(got.JSONRPC == want.JSONRPC);
  FUZZ_CHECK(got.Method == want.Method);
  // Both records were read from the same text, so the raw Params must be equal without Compact.
  FUZZ_CHECK(got.Params == want.Params);
  FUZZ_CHECK(EncodeValue(got.ID) == EncodeValue(want.ID));
}

}  // namespace

int FuzzRpc(const uint8_t* data, size_t size) {
  const std::string_view text = AsText(data, size);
  CheckRequest(text);
  CheckResponse(text);
  CheckIncoming(text);
  // A syntax error is reported as such by both readers.
  Status valid = json::Validate(text);
  // Only DecodeRequest is tried here; for a text that is not an answer, CheckIncoming has already
  // required the same message from DecodeIncoming.
  if (!valid.ok()) {
    RPCRequest req;
    Status st = DecodeRequest(text, &req);
    FUZZ_CHECK(!st.ok() && st.error().message() == valid.error().message());
  }
  return 0;
}

}  // namespace kestrovan::fuzz
