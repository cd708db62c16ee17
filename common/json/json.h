// JSON reading and writing with the satellite's rules.
//
// Reading is done in two passes, as the hub's own implementation does: Validate checks the syntax
// of the whole input first (so a syntax error always wins over a type error), then a Reader walks
// the validated text and the record decoders pull their fields from it:
//   - a member matches a field whose key is identical or, failing that, equal without regard to
//     letter case (EqualFold); members that match no field are ignored; a later duplicate
//     overwrites an earlier one;
//   - a null leaves a field untouched (a raw field receives the four bytes "null");
//   - a value of the wrong JSON type fails the whole decode; integer fields take only integer
//     literals in range (4.0, 1e2 and "4" are refused);
//   - strings are decoded with invalid UTF-8 bytes and lone surrogates replaced by U+FFFD;
//   - raw fields keep the exact bytes of the member's value.
//
// Writing (Writer) is compact, in the order the caller writes members, with "<", ">", "&",
// U+2028 and U+2029 escaped, invalid UTF-8 replaced by U+FFFD, numbers in their shortest form,
// and non-finite numbers refused.
//
// Thread safety: plain values and functions; no shared state.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"

namespace kestrovan::json {

// ---------------------------------------------------------------------------------------------
// Syntax check.

// Checks that text holds exactly one JSON value, optionally surrounded by white space.
// Errors: "unexpected end of JSON input", "invalid character 'x' looking for beginning of value",
// "invalid character 'x' after top-level value", "exceeded max depth", and the like.
Status Validate(std::string_view text);

// Checks the first JSON value of text (after leading white space) and returns the offset just
// past it; what follows is not examined. Empty input fails with "EOF", a value cut short with
// "unexpected EOF".
Expected<size_t> ValidateFirst(std::string_view text);

// A character as the syntax errors quote it: 'x', '\n', '"', '\''.
std::string QuoteChar(char c);

// ---------------------------------------------------------------------------------------------
// Generic values: what "any JSON value" fields and parameter maps hold.

enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

struct Value {
  Kind kind = Kind::kNull;
  bool boolean = false;
  double number = 0;
  std::string string;
  std::vector<Value> array;
  std::map<std::string, Value> object;  // later duplicates win; written in key order

  static Value Null() { return Value(); }
  static Value Bool(bool b) {
    Value v;
    v.kind = Kind::kBool;
    v.boolean = b;
    return v;
  }
  static Value Number(double d) {
    Value v;
    v.kind = Kind::kNumber;
    v.number = d;
    return v;
  }
  static Value String(std::string s) {
    Value v;
    v.kind = Kind::kString;
    v.string = std::move(s);
    return v;
  }
  bool is_null() const { return kind == Kind::kNull; }
};

// The plain text form of a value: strings as they are, numbers in their shortest form (1e+06),
// lists as "[a b]", objects as "map[k:v]" in key order, null as "<nil>".
std::string TextForm(const Value& v);

// ---------------------------------------------------------------------------------------------
// Reader over validated text.

class Reader {
 public:
  // text must have passed Validate (or be the prefix accepted by ValidateFirst).
  explicit Reader(std::string_view text) : s_(text) {}

  Kind Peek();
  void ReadNull();
  bool ReadBool();
  std::string ReadString();
  std::string_view ReadNumberLiteral();
  // Skips one value and returns its exact bytes.
  std::string_view ReadRaw();

  // Object iteration: BeginObject, then NextMember until it returns false.
  void BeginObject();
  bool NextMember(std::string* key);
  // Array iteration: BeginArray, then NextItem until it returns false; read one value per item.
  void BeginArray();
  bool NextItem();

  // Reads a generic value. Fails only for a number out of the double range.
  Expected<Value> ReadValue();

 private:
  void SkipSpace();
  std::string_view s_;
  size_t pos_ = 0;
  bool first_ = false;
};

// ---------------------------------------------------------------------------------------------
// Record decoding helpers. A record decoder is a function Status(Reader&) built on these.

// Names a field in type errors: "json: cannot unmarshal number into Go struct field
// PingParams.host of type string".
struct FieldRef {
  std::string_view type;  // record type name, e.g. "PingParams"
  std::string_view key;   // the field's JSON key
};

std::string_view KindName(Kind k);  // "string", "number", "object", ...
Error TypeError(std::string_view what, const FieldRef& f, std::string_view go_type);
Error ValueTypeError(std::string_view what, std::string_view type);

// Decodes an object: for each member, calls on_field(index into keys, FieldRef, reader) for the
// matching field, or skips the value. A null leaves the record untouched; any other non-object
// fails with "json: cannot unmarshal <kind> into Go value of type <type>".
template <class F>
Status DecodeObject(Reader& r, std::string_view type, std::initializer_list<std::string_view> keys,
                    F&& on_field);

size_t MatchField(std::string_view key, std::initializer_list<std::string_view> keys);
constexpr size_t kNoField = static_cast<size_t>(-1);

Status ReadStringField(Reader& r, const FieldRef& f, std::string* out);
Status ReadIntField(Reader& r, const FieldRef& f, int64_t* out, std::string_view go_type = "int");
Status ReadBoolField(Reader& r, const FieldRef& f, bool* out);
// A number of any form that fits a double (float64); null leaves *out as it is.
Status ReadFloatField(Reader& r, const FieldRef& f, double* out);
// Raw field: the exact bytes of any value; null gives "null".
Status ReadRawField(Reader& r, const FieldRef& f, std::string* out);
Status ReadStringListField(Reader& r, const FieldRef& f, std::vector<std::string>* out);
Status ReadValueField(Reader& r, const FieldRef& f, Value* out);

// Decodes the whole text (which must hold one value) with decode; Validate runs first.
template <class F>
Status DecodeText(std::string_view text, F&& decode) {
  Status st = Validate(text);
  if (!st.ok()) return st;
  Reader r(text);
  return decode(r);
}

// Decodes a list: null gives an empty list (and sets *was_null when given), an array gives its
// elements decoded with decode_item, anything else fails with a type error for list_type.
template <class T, class F>
Status DecodeList(Reader& r, std::string_view list_type, std::vector<T>* out, F&& decode_item,
                  bool* was_null = nullptr);

// ---------------------------------------------------------------------------------------------
// Writer.

class Writer {
 public:
  void BeginObject();
  void EndObject();
  void Key(std::string_view key);
  void BeginArray();
  void EndArray();
  void String(std::string_view s);
  void Int(int64_t v);
  void Bool(bool b);
  void Null();
  // Fails for NaN and infinities: "json: unsupported value: NaN".
  Status Double(double v);
  // Writes validated JSON text compactly, with the string escapes of this writer.
  void Raw(std::string_view json_text);
  Status WriteValue(const Value& v);

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void Separate();
  std::string out_;
  std::vector<bool> first_;  // one entry per open container
  bool after_key_ = false;
};

// A value that writes itself as one JSON value (job results). Writing fails for numbers that
// are not finite.
class Encodable {
 public:
  virtual ~Encodable() = default;
  virtual Status WriteJSON(Writer& w) const = 0;
};

// Encodes an Encodable into its JSON text.
Expected<std::string> EncodeToString(const Encodable& e);

// A generic value as an Encodable (custom command results).
class ValueResult : public Encodable {
 public:
  explicit ValueResult(Value v) : v_(std::move(v)) {}
  Status WriteJSON(Writer& w) const override { return w.WriteValue(v_); }
  const Value& value() const { return v_; }

 private:
  Value v_;
};

// Appends s as a JSON string literal with the writer's escapes.
void AppendQuoted(std::string& out, std::string_view s);

// Encodes a generic value; fails for non-finite numbers.
Expected<std::string> Encode(const Value& v);
// Parses text holding exactly one value into a generic value.
Expected<Value> Parse(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Template definitions.

template <class F>
Status DecodeObject(Reader& r, std::string_view type, std::initializer_list<std::string_view> keys,
                    F&& on_field) {
  Kind k = r.Peek();
  if (k == Kind::kNull) {
    r.ReadNull();
    return Status::Ok();
  }
  if (k != Kind::kObject) {
    r.ReadRaw();
    return ValueTypeError(KindName(k), type);
  }
  r.BeginObject();
  std::string key;
  while (r.NextMember(&key)) {
    size_t idx = MatchField(key, keys);
    if (idx == kNoField) {
      r.ReadRaw();
      continue;
    }
    Status st = on_field(idx, FieldRef{type, keys.begin()[idx]}, r);
    if (!st.ok()) return st;
  }
  return Status::Ok();
}

template <class T, class F>
Status DecodeList(Reader& r, std::string_view list_type, std::vector<T>* out, F&& decode_item,
                  bool* was_null) {
  Kind k = r.Peek();
  if (was_null) *was_null = false;
  if (k == Kind::kNull) {
    r.ReadNull();
    out->clear();
    if (was_null) *was_null = true;
    return Status::Ok();
  }
  if (k != Kind::kArray) {
    r.ReadRaw();
    return ValueTypeError(KindName(k), list_type);
  }
  out->clear();
  r.BeginArray();
  while (r.NextItem()) {
    T item{};
    Status st = decode_item(r, &item);
    if (!st.ok()) return st;
    out->push_back(std::move(item));
  }
  return Status::Ok();
}

}  // namespace kestrovan::json
