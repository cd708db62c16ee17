/*
 * Checks the request and response records against exact JSON text and exact error messages. Most
 * tests run a table of cases through a decoder, a constructor or a writer, often decoding first
 * and encoding the outcome, so that both directions are covered together. The expected strings fix
 * member order, escaping, number format and error wording; a change to the JSON layer that alters
 * any of these shows up here. SCOPED_TRACE adds the case's name to a failure.
 */
#include "common/rpc/rpc.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kestrovan {
namespace {

// Uses EXPECT because GoogleTest's ASSERT macros cannot be used in a function that returns a
// value. After a failed encoding it returns an empty string, so the caller's comparison fails as
// well instead of reading a value that is not there.
std::string MustEncode(const RPCResponse& r) {
  auto text = EncodeResponse(r);
  EXPECT_TRUE(text.ok()) << text.error().message();
  return text.ok() ? *text : "";
}

// An id is decoded into a value and written anew, so its spelling may change. Numbers pass through
// a double: 12.0 comes back as 12, and 9007199254740993, which is 2^53 + 1, becomes
// 9007199254740992 because a double cannot hold that odd number. Exponents appear from 1e21
// upwards and, at the small end, for 1e-7 but not for 1e-6. Object keys come back sorted.
TEST(RPC, IdComesBackInTheAnswer) {
  struct Case {
    std::string name, id_member, want_id;
  } cases[] = {
      {"integer", R"("id":12)", "12"},
      {"integer written as a fraction", R"("id":12.0)", "12"},
      {"string", R"("id":"12")", R"("12")"},
      {"boolean", R"("id":true)", "true"},
      {"null", R"("id":null)", "null"},
      {"missing", "", "null"},
      {"negative zero", R"("id":-0)", "-0"},
      {"beyond 2^53", R"("id":9007199254740993)", "9007199254740992"},
      {"large", R"("id":1e21)", "1e+21"},
      {"small", R"("id":0.0000001)", "1e-7"},
      {"plain up to 1e21", R"("id":1E20)", "100000000000000000000"},
      {"plain down to 1e-6", R"("id":0.000001)", "0.000001"},
      {"object in key order", R"("id":{"b":1,"a":[2,"<"]})", R"({"a":[2,"\u003c"],"b":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = R"({"jsonrpc":"2.0","method":"ping")";
    // The comma is added together with the member, so the case without an id is still valid JSON.
    if (!c.id_member.empty()) text += "," + c.id_member;
    text += "}";
    RPCRequest req;
    Status st = DecodeRequest(text, &req);
    ASSERT_TRUE(st.ok()) << st.error().message();
    // Without an id member, req.ID keeps its initial null, and that is what the answer carries.
    EXPECT_EQ(MustEncode(NewRPCResponse(req.ID, "success")),
              R"({"jsonrpc":"2.0","result":"success","id":)" + c.want_id + "}");
  }
}

TEST(RPC, RequestParamsKeptRawAndWrittenBack) {
  struct Case {
    std::string name, params_member, want_params, want_written;
  } cases[] = {
      {"absent", "", "", R"({"jsonrpc":"2.0","method":"m","id":1})"},
      {"null is present", R"(,"params":null)", "null",
       R"({"jsonrpc":"2.0","method":"m","params":null,"id":1})"},
      {"exact bytes kept, compact when written", R"(,"params": { "a b" : [1.50, 2e3], "c":"x y" })",
       R"({ "a b" : [1.50, 2e3], "c":"x y" })",
       R"({"jsonrpc":"2.0","method":"m","params":{"a b":[1.50,2e3],"c":"x y"},"id":1})"},
      {"escapes inside raw strings",
       R"(,"params":{"<k>":"a\"<&\u003c)"
       "\xe2\x80\xa8\xff"
       R"("})",
       R"({"<k>":"a\"<&\u003c)"
       "\xe2\x80\xa8\xff"
       R"("})",
       R"({"jsonrpc":"2.0","method":"m","params":{"\u003ck\u003e":"a\"\u003c\u0026\u003c\u2028\ufffd"},"id":1})"},
      {"quotes, brackets and backslashes inside raw strings",
       R"(,"params":[ "x\\", "\"}]", "é ü" , {"]":"}"} ])",
       R"([ "x\\", "\"}]", "é ü" , {"]":"}"} ])",
       R"({"jsonrpc":"2.0","method":"m","params":["x\\","\"}]","é ü",{"]":"}"}],"id":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RPCRequest req;
    // params_member brings its own leading comma, so an empty one leaves no gap between method and
    // id.
    Status st =
        DecodeRequest(R"({"jsonrpc":"2.0","method":"m")" + c.params_member + R"(,"id":1})", &req);
    ASSERT_TRUE(st.ok()) << st.error().message();
    // This compares the stored bytes, inner spaces included; the written form is checked
    // separately below. The text null must not be taken for an absent member, which is an empty
    // string.
    EXPECT_EQ(req.Params, c.want_params);
    auto written = EncodeRequest(req);
    ASSERT_TRUE(written.ok()) << written.error().message();
    EXPECT_EQ(*written, c.want_written);
  }
}

TEST(RPC, DecodeRequestMatchesKeysAndRefusesWrongTypes) {
  RPCRequest req;
  // Names match whatever their case, and the unknown member extra is skipped without an error.
  ASSERT_TRUE(
      DecodeRequest(R"({"JSONRPC":"2.0","Method":"a","METHOD":"b","Id":3,"extra":[1]})", &req)
          .ok());
  EXPECT_EQ(req.JSONRPC, "2.0");
  EXPECT_EQ(req.Method, "b");  // a later duplicate wins
  EXPECT_EQ(json::TextForm(req.ID), "3");

  // The messages follow the wording of Go's encoding/json. In {"method":5,} the wrong type comes
  // earlier in the text than the stray brace, yet the syntax error has to be the one reported.
  struct Case {
    std::string name, text, want;
  } cases[] = {
      {"method number", R"({"jsonrpc":"2.0","method":5})",
       "json: cannot unmarshal number into Go struct field RPCRequest.method of type string"},
      {"jsonrpc bool", R"({"jsonrpc":true})",
       "json: cannot unmarshal bool into Go struct field RPCRequest.jsonrpc of type string"},
      {"batch", R"([{"jsonrpc":"2.0","method":"m"}])",
       "json: cannot unmarshal array into Go value of type RPCRequest"},
      {"syntax wins over type", R"({"method":5,})",
       "invalid character '}' looking for beginning of object key string"},
      {"empty", "", "unexpected end of JSON input"},
      {"trailing value", R"({"method":"m"} {})", "invalid character '{' after top-level value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new record for each case, so that no field filled by an earlier one carries over.
    RPCRequest r;
    Status st = DecodeRequest(c.text, &r);
    // ASSERT leaves the whole test when a text is wrongly accepted, before error() is asked of a
    // successful status; the remaining cases are then not run.
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), c.want);
  }
}

// The cases cover data left out, data given as a string with a null id, and a message that needs
// escaping. A null id is still written as a member, whereas absent data is not.
TEST(RPC, ErrorResponses) {
  struct Case {
    std::string name;
    RPCResponse resp;
    std::string want;
  } cases[] = {
      {"no data",
       NewRPCErrorResponse(json::Value::Number(7), kMethodNotFound, "method not found: foo"),
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"method not found: foo"},"id":7})"},
      {"string data, null id",
       NewRPCErrorResponse(json::Value::Null(), kParseError, "Parse error",
                           json::Value::String("invalid character '<' looking")),
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error","data":"invalid character '\u003c' looking"},"id":null})"},
      {"message escaped",
       NewRPCErrorResponse(json::Value::String("x"), kInternalError, "a<b>&\xff"),
       R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"a\u003cb\u003e\u0026\ufffd"},"id":"x"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.resp.Result.empty());  // never both result and error
    EXPECT_EQ(MustEncode(c.resp), c.want);
  }
}

TEST(RPC, SuccessResponses) {
  // The string form escapes like every other string.
  RPCResponse s = NewRPCResponse(json::Value::Number(1), "<>&\xe2\x80\xa8\xe2\x80\xa9\xff");
  EXPECT_FALSE(s.Error.has_value());
  EXPECT_EQ(MustEncode(s),
            R"({"jsonrpc":"2.0","result":"\u003c\u003e\u0026\u2028\u2029\ufffd","id":1})");

  // The keys go in as z, a and must come out as a, z.
  json::Value obj;
  obj.kind = json::Kind::kObject;
  obj.object["z"] = json::Value::Number(0.5);
  obj.object["a"] = json::Value::String("&");
  auto r = NewRPCResponse(json::Value::String("7"), json::ValueResult(obj));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_FALSE(r->Error.has_value());
  EXPECT_EQ(MustEncode(*r), R"({"jsonrpc":"2.0","result":{"a":"\u0026","z":0.5},"id":"7"})");

  // A null result must still produce a result member: it is stored as the text null, and only an
  // empty Result is left out.
  auto null_result = NewRPCResponse(json::Value::Null(), json::ValueResult(json::Value::Null()));
  ASSERT_TRUE(null_result.ok());
  EXPECT_EQ(MustEncode(*null_result), R"({"jsonrpc":"2.0","result":null,"id":null})");
}

// JSON has no form for NaN or the infinities, so building the response has to fail. In the nested
// case the array's first element, 1, is fine and the failure comes from the second, which shows
// that an error deep inside the result reaches the caller.
TEST(RPC, NonFiniteResultFails) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  json::Value nested;
  nested.kind = json::Kind::kArray;
  nested.array = {json::Value::Number(1), json::Value::Number(-inf)};
  struct Case {
    std::string name;
    json::Value result;
    std::string want;
  } cases[] = {
      {"NaN", json::Value::Number(nan), "json: unsupported value: NaN"},
      {"nested -Inf", nested, "json: unsupported value: -Inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = NewRPCResponse(json::Value::Number(1), json::ValueResult(c.result));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST(RPC, DecodeResponse) {
  RPCResponse r;
  // Both members are null but are treated differently: the result is kept as the raw text null,
  // while the error counts as absent.
  ASSERT_TRUE(
      DecodeResponse(R"({"jsonrpc":"2.0","result":null,"error":null,"id":"metric-1-t"})", &r).ok());
  EXPECT_EQ(r.Result, "null");
  EXPECT_FALSE(r.Error.has_value());
  EXPECT_EQ(r.ID.string, "metric-1-t");

  RPCResponse e;
  ASSERT_TRUE(
      DecodeResponse(
          R"({"jsonrpc":"2.0","Error":{"CODE":-32000,"message":"m","data":{"x":[1]}},"id":4})", &e)
          .ok());
  ASSERT_TRUE(e.Error.has_value());
  EXPECT_EQ(e.Error->Code, -32000);
  EXPECT_EQ(e.Error->Message, "m");
  ASSERT_TRUE(e.Error->Data.has_value());
  // TextForm gives the Go-like print form, not JSON; the encoding below shows the same data as
  // JSON again.
  EXPECT_EQ(json::TextForm(*e.Error->Data), "map[x:[1]]");
  EXPECT_TRUE(e.Result.empty());
  // Error and CODE were matched without regard to case; the writer uses its own lower-case names.
  EXPECT_EQ(MustEncode(e),
            R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"m","data":{"x":[1]}},"id":4})");

  // A value of the wrong kind for the whole error is reported against RPCResponse.error, and a bad
  // member inside it against RPCError. The number itself is quoted for the fractional code, 1.5,
  // but not for a number found where a string belongs.
  struct Case {
    std::string name, text, want;
  } cases[] = {
      {"error string", R"({"jsonrpc":"2.0","error":"x","id":1})",
       "json: cannot unmarshal string into Go struct field RPCResponse.error of type RPCError"},
      {"error array", R"({"error":[],"id":1})",
       "json: cannot unmarshal array into Go struct field RPCResponse.error of type RPCError"},
      {"fractional code", R"({"error":{"code":1.5}})",
       "json: cannot unmarshal number 1.5 into Go struct field RPCError.code of type int64"},
      {"message number", R"({"error":{"code":1,"message":2}})",
       "json: cannot unmarshal number into Go struct field RPCError.message of type string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RPCResponse out;
    Status st = DecodeResponse(c.text, &out);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), c.want);
  }
}

}  // namespace
}  // namespace kestrovan
