/*
 * Checks the JSON reader and writer by feeding small literal inputs through the public functions
 * and comparing exact output bytes and exact error messages. Record decoding is tested through a
 * sample record whose decoder runs under DecodeText, so each such input is validated in full
 * before a field is read. The remaining tests go through Parse, Encode, TextForm or a Writer
 * directly. Tests share no state, and because messages are compared whole, rewording an error
 * breaks the matching row here.
 */
#include "common/json/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/base/thread.h"

namespace kestrovan::json {
namespace {

// The last two rows pin the nesting limit from both sides: 10000 open arrays are accepted and
// 10001 are refused.
TEST(Validate, SyntaxErrors) {
  struct Case {
    std::string in, want;  // want empty: valid
  } cases[] = {
      {"{}", ""},
      {" [1, 2.5e3, -0, \"x\", true, false, null] ", ""},
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {"{\"a\":", "unexpected end of JSON input"},
      {"[1,2", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"[01]", "invalid character '1' after array element"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"1e+x", "invalid character 'x' in exponent of numeric literal"},
      {"tru", "unexpected end of JSON input"},
      {"trUe", "invalid character 'U' in literal true (expecting 'u')"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {"\"\\q\"", "invalid character 'q' in string escape code"},
      {"\"\\u12x4\"", "invalid character 'x' in \\u hexadecimal character escape"},
      {"\"\xff\"", ""},  // invalid UTF-8 inside a string is accepted
      {"'a'", "invalid character '\\'' looking for beginning of value"},
      {std::string(10000, '[') + std::string(10000, ']'), ""},
      {std::string(10001, '[') + std::string(10001, ']'), "exceeded max depth"},
  };
  for (const auto& c : cases) {
    // Cut to 40 bytes because the nesting rows are 20000 bytes and more, which would swamp a
    // failure report.
    SCOPED_TRACE(c.in.substr(0, 40));
    Status st = Validate(c.in);
    // Success is mapped to an empty string, so one comparison covers both valid and invalid rows.
    EXPECT_EQ(st.ok() ? "" : st.error().message(), c.want);
  }
}

TEST(ValidateFirst, ReadsOnlyTheFirstValue) {
  auto r = ValidateFirst(" {\"a\":1} trailing garbage");
  ASSERT_TRUE(r.ok());
  // The offset counts from the start of the text, not of the value: one leading space plus the
  // seven bytes of {"a":1} gives 8.
  EXPECT_EQ(*r, 8u);
  // The wording differs from Validate, which reports "unexpected end of JSON input" for the same
  // empty text.
  EXPECT_EQ(ValidateFirst("").error().message(), "EOF");
  EXPECT_EQ(ValidateFirst(" \n").error().message(), "EOF");
  EXPECT_EQ(ValidateFirst("{\"a\":").error().message(), "unexpected EOF");
  EXPECT_EQ(ValidateFirst("{,}").error().message(),
            "invalid character ',' looking for beginning of object key string");
}

struct Rec {
  std::string name;
  int64_t count = 0;
  bool flag = false;
  std::string raw;
  std::vector<std::string> list;
};

// The case numbers below are positions in this key list, so the two must change together. The
// default branch serves index 4, "list"; unknown keys never get here because DecodeObject skips
// their values itself.
Status DecodeRec(Reader& r, Rec* out) {
  return DecodeObject(r, "Rec", {"name", "count", "flag", "raw", "list"},
                      [&](size_t i, const FieldRef& f, Reader& rd) -> Status {
                        switch (i) {
                          case 0:
                            return ReadStringField(rd, f, &out->name);
                          case 1:
                            return ReadIntField(rd, f, &out->count);
                          case 2:
                            return ReadBoolField(rd, f, &out->flag);
                          case 3:
                            return ReadRawField(rd, f, &out->raw);
                          default:
                            return ReadStringListField(rd, f, &out->list);
                        }
                      });
}

// On failure the partly filled record is dropped and only the error is returned.
Expected<Rec> Decode(const std::string& text) {
  Rec rec;
  Status st = DecodeText(text, [&](Reader& r) { return DecodeRec(r, &rec); });
  if (!st.ok()) return st.error();
  return rec;
}

TEST(DecodeObject, KeyMatchingAndDuplicates) {
  auto r =
      Decode(R"({"NAME":"a","name":"b","Count":3,"unknown":[1,{"x":2}],"raw":  { "k" : 1.0 } })");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->name, "b");
  EXPECT_EQ(r->count, 3);
  // The two spaces before the value are not part of it, while the spaces inside the braces are
  // kept and 1.0 is not shortened.
  EXPECT_EQ(r->raw, "{ \"k\" : 1.0 }");
  // An exact match wins only by position: a later case variant still overwrites.
  r = Decode(R"({"name":"a","NAME":"b"})");
  EXPECT_EQ(r->name, "b");
  // Kelvin sign and long s fold to k and s.
  r = Decode(
      "{\"na\xC5\xBF"
      "e\":\"x\"}");
  // The long s folds to s, so this key compares as "nase" and matches no field. The literal is
  // split before the e because a \x escape would otherwise take it as another hex digit.
  EXPECT_EQ(r->name, "");
  r = Decode("{\"li\xC5\xBFt\":[\"a\"]}");
  ASSERT_EQ(r->list.size(), 1u);
}

TEST(DecodeObject, NullsAndRaw) {
  auto r = Decode(R"({"name":null,"count":null,"raw":null,"list":null})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->name, "");
  EXPECT_EQ(r->raw, "null");
  r = Decode("null");
  ASSERT_TRUE(r.ok());
  // A top-level null returns before any member is visited, so raw keeps its default instead of
  // receiving "null".
  EXPECT_EQ(r->raw, "");
}

// The 20-digit count is a well-formed integer literal but exceeds the int64_t maximum of
// 9223372036854775807, so it fails like 4.0 does.
TEST(DecodeObject, TypeErrors) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"({"name":5})",
       "json: cannot unmarshal number into Go struct field Rec.name of type string"},
      {R"({"count":4.0})",
       "json: cannot unmarshal number 4.0 into Go struct field Rec.count of type int"},
      {R"({"count":1e2})",
       "json: cannot unmarshal number 1e2 into Go struct field Rec.count of type int"},
      {R"({"count":"4"})",
       "json: cannot unmarshal string into Go struct field Rec.count of type int"},
      {R"({"count":99999999999999999999})",
       "json: cannot unmarshal number 99999999999999999999 into Go struct field Rec.count of type "
       "int"},
      {R"({"flag":"true"})",
       "json: cannot unmarshal string into Go struct field Rec.flag of type bool"},
      {R"({"list":"a"})",
       "json: cannot unmarshal string into Go struct field Rec.list of type []string"},
      {R"([1])", "json: cannot unmarshal array into Go value of type Rec"},
      {R"("s")", "json: cannot unmarshal string into Go value of type Rec"},
      {R"({"name":5} x)", "invalid character 'x' after top-level value"},  // syntax wins
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = Decode(c.in);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want);
  }
  auto r = Decode(R"({"count":-0})");
  ASSERT_TRUE(r.ok());
  // Negative zero is still an integer literal, so it is accepted, unlike 4.0.
  EXPECT_EQ(r->count, 0);
}

TEST(Strings, DecodingReplacesInvalidText) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"("a\u00e9\n\"\\\/")", "a\xC3\xA9\n\"\\/"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\ud800x")", "\xEF\xBF\xBDx"},
      {R"("\ud800\u0041")",
       "\xEF\xBF\xBD"
       "A"},
      {"\"a\xff\"", "a\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.in);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(v->string, c.want);
  }
}

TEST(Writer, EscapesAndNumbers) {
  Writer w;
  w.BeginObject();
  w.Key("s");
  // Covers each class of character at once: HTML-sensitive, line separators, a control byte, DEL
  // (written unescaped), an invalid byte and a tab with a short escape.
  w.String("<a & b>\xE2\x80\xA8\xE2\x80\xA9\x01\x7f\xff\t");
  w.Key("n");
  ASSERT_TRUE(w.Double(12.0).ok());
  w.Key("i");
  w.Int(-32601);
  w.Key("raw");
  // Raw drops white space and escapes the string but leaves number text alone, so 1.0 stays 1.0
  // here while Double(12.0) above writes 12.
  w.Raw(" { \"a\" : [ 1.0 , \"<x>\" ] } ");
  w.Key("l");
  w.BeginArray();
  w.Bool(true);
  w.Null();
  w.EndArray();
  w.EndObject();
  EXPECT_EQ(w.str(),
            R"({"s":"\u003ca \u0026 b\u003e\u2028\u2029\u0001)"
            "\x7f"
            R"(\ufffd\t","n":12,"i":-32601,"raw":{"a":[1.0,"\u003cx\u003e"]},"l":[true,null]})");
  Writer w2;
  Status st = w2.Double(std::numeric_limits<double>::quiet_NaN());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "json: unsupported value: NaN");
}

TEST(Values, RoundTripAndTextForm) {
  auto v = Parse(R"({"b":[1,2.5,1e6,null,true],"a":"x","a":"y","c":{}})");
  ASSERT_TRUE(v.ok());
  // The second "a" replaces the first, and members come out in key order, not input order. The
  // number 1e6 is written as 1000000 here but as 1e+06 by TextForm.
  EXPECT_EQ(*Encode(*v), R"({"a":"y","b":[1,2.5,1000000,null,true],"c":{}})");
  EXPECT_EQ(TextForm(*v), "map[a:y b:[1 2.5 1e+06 <nil> true] c:map[]]");
  // Too large for a double is an error, while too small quietly becomes zero.
  auto big = Parse("1e400");
  ASSERT_FALSE(big.ok());
  auto tiny = Parse("1e-400");
  ASSERT_TRUE(tiny.ok());
  EXPECT_EQ(tiny->number, 0);
}

TEST(Values, DeepNestingIsHandledOnLargeStackThreads) {
  std::string deep = std::string(10000, '[') + std::string(10000, ']');
  Thread t;
  // The lambda uses deep by reference, so the thread must be joined before this test returns. A
  // failed ASSERT inside leaves only the lambda, and Join still runs.
  ASSERT_TRUE(t.Start([&] {
                 auto v = Parse(deep);
                 ASSERT_TRUE(v.ok());
                 auto enc = Encode(*v);
                 ASSERT_TRUE(enc.ok());
                 EXPECT_EQ(*enc, deep);
                 // Each level holds at most one item, so no separators appear and the text form is
                 // also 20000 brackets.
                 EXPECT_EQ(TextForm(*v).size(), deep.size());
               }).ok());
  t.Join();
}

}  // namespace
}  // namespace kestrovan::json
