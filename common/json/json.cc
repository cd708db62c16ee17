#include "common/json/json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include "common/base/text.h"

namespace kestrovan::json {

std::string QuoteChar(char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string rune;
  AppendRune(rune, static_cast<unsigned char>(c));
  std::string q = Quote(rune);
  q.front() = '\'';
  q.back() = '\'';
  return q;
}

namespace {

constexpr size_t kMaxDepth = 10000;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A syntax scanner over the whole text. With first_only it stops after the first value and
// reports end of input the way a stream decoder does ("EOF", "unexpected EOF").
class Scanner {
 public:
  Scanner(std::string_view s, bool first_only) : s_(s), first_only_(first_only) {}

  Expected<size_t> Run() {
    SkipSpace();
    if (pos_ >= s_.size()) return Eof(true);
    std::vector<char> stack;
    for (;;) {
      // A value is expected at pos_.
      if (pos_ >= s_.size()) return Eof(false);
      char c = s_[pos_];
      bool have_value = false;
      switch (c) {
        case '{':
          if (stack.size() >= kMaxDepth) return Error(ErrorKind::kInvalid, "exceeded max depth");
          stack.push_back('{');
          pos_++;
          SkipSpace();
          if (pos_ >= s_.size()) return Eof(false);
          if (s_[pos_] == '}') {
            pos_++;
            stack.pop_back();
            have_value = true;
            break;
          }
          if (Status st = Key(); !st.ok()) return st.error();
          continue;
        case '[':
          if (stack.size() >= kMaxDepth) return Error(ErrorKind::kInvalid, "exceeded max depth");
          stack.push_back('[');
          pos_++;
          SkipSpace();
          if (pos_ >= s_.size()) return Eof(false);
          if (s_[pos_] == ']') {
            pos_++;
            stack.pop_back();
            have_value = true;
            break;
          }
          continue;
        case '"':
          if (Status st = String(); !st.ok()) return st.error();
          have_value = true;
          break;
        case 't':
          if (Status st = Literal("true"); !st.ok()) return st.error();
          have_value = true;
          break;
        case 'f':
          if (Status st = Literal("false"); !st.ok()) return st.error();
          have_value = true;
          break;
        case 'n':
          if (Status st = Literal("null"); !st.ok()) return st.error();
          have_value = true;
          break;
        default:
          if (c == '-' || IsDigit(c)) {
            if (Status st = Number(stack.empty()); !st.ok()) return st.error();
            have_value = true;
            break;
          }
          return Syntax(c, "looking for beginning of value");
      }
      (void)have_value;
      // After a value: close containers or move to the next element.
      for (;;) {
        if (stack.empty()) return Finish();
        SkipSpace();
        if (pos_ >= s_.size()) return Eof(false);
        char d = s_[pos_];
        if (stack.back() == '{') {
          if (d == '}') {
            pos_++;
            stack.pop_back();
            continue;
          }
          if (d != ',') return Syntax(d, "after object key:value pair");
          pos_++;
          SkipSpace();
          if (Status st = Key(); !st.ok()) return st.error();
          break;
        }
        if (d == ']') {
          pos_++;
          stack.pop_back();
          continue;
        }
        if (d != ',') return Syntax(d, "after array element");
        pos_++;
        SkipSpace();
        break;
      }
    }
  }

 private:
  Error Syntax(char c, std::string_view where) {
    return Error(ErrorKind::kInvalid,
                 "invalid character " + QuoteChar(c) + " " + std::string(where));
  }
  Error Eof(bool nothing) {
    if (first_only_) return Error(ErrorKind::kTruncated, nothing ? "EOF" : "unexpected EOF");
    return Error(ErrorKind::kTruncated, "unexpected end of JSON input");
  }
  void SkipSpace() {
    while (pos_ < s_.size() && IsSpace(s_[pos_])) pos_++;
  }
  Expected<size_t> Finish() {
    if (first_only_) return pos_;
    SkipSpace();
    if (pos_ < s_.size()) return Syntax(s_[pos_], "after top-level value");
    return pos_;
  }
  // An object key and its colon; leaves pos_ at the value.
  Status Key() {
    if (pos_ >= s_.size()) return Eof(false);
    if (s_[pos_] != '"') return Syntax(s_[pos_], "looking for beginning of object key string");
    if (Status st = String(); !st.ok()) return st;
    SkipSpace();
    if (pos_ >= s_.size()) return Eof(false);
    if (s_[pos_] != ':') return Syntax(s_[pos_], "after object key");
    pos_++;
    SkipSpace();
    return Status::Ok();
  }
  Status String() {
    pos_++;  // opening quote
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == '"') {
        pos_++;
        return Status::Ok();
      }
      if (static_cast<unsigned char>(c) < 0x20) return Syntax(c, "in string literal");
      if (c == '\\') {
        pos_++;
        if (pos_ >= s_.size()) return Eof(false);
        char e = s_[pos_];
        if (e == 'u') {
          for (int i = 0; i < 4; i++) {
            pos_++;
            if (pos_ >= s_.size()) return Eof(false);
            if (!IsHex(s_[pos_])) return Syntax(s_[pos_], "in \\u hexadecimal character escape");
          }
        } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
          return Syntax(e, "in string escape code");
        }
      }
      pos_++;
    }
    return Eof(false);
  }
  Status Literal(std::string_view word) {
    for (size_t i = 1; i < word.size(); i++) {
      size_t p = pos_ + i;
      if (p >= s_.size()) return Eof(false);
      if (s_[p] != word[i]) {
        // Appended piece by piece: g++ 12 warns falsely (-Wrestrict) about "..." + std::string
        // for 32-bit ARM.
        std::string what = "in literal ";
        what.append(word);
        what.append(" (expecting ");
        what.append(QuoteChar(word[i]));
        what.push_back(')');
        return Syntax(s_[p], what);
      }
    }
    pos_ += word.size();
    return Status::Ok();
  }
  Status Number(bool top_level) {
    // At the end of the whole input a number is complete where it stands; inside a container
    // the next character must follow.
    auto at_end = [&] { return pos_ >= s_.size(); };
    auto eof = [&]() -> Status {
      (void)top_level;
      return Eof(false);
    };
    if (s_[pos_] == '-') {
      pos_++;
      if (at_end()) return eof();
      if (!IsDigit(s_[pos_])) return Syntax(s_[pos_], "in numeric literal");
    }
    if (s_[pos_] == '0') {
      pos_++;
    } else {
      while (!at_end() && IsDigit(s_[pos_])) pos_++;
    }
    if (!at_end() && s_[pos_] == '.') {
      pos_++;
      if (at_end()) return eof();
      if (!IsDigit(s_[pos_])) return Syntax(s_[pos_], "after decimal point in numeric literal");
      while (!at_end() && IsDigit(s_[pos_])) pos_++;
    }
    if (!at_end() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      pos_++;
      if (at_end()) return eof();
      if (s_[pos_] == '+' || s_[pos_] == '-') {
        pos_++;
        if (at_end()) return eof();
      }
      if (!IsDigit(s_[pos_])) return Syntax(s_[pos_], "in exponent of numeric literal");
      while (!at_end() && IsDigit(s_[pos_])) pos_++;
    }
    return Status::Ok();
  }

  std::string_view s_;
  bool first_only_;
  size_t pos_ = 0;
};

uint32_t Hex4(std::string_view s) {
  uint32_t v = 0;
  for (char c : s.substr(0, 4)) {
    v <<= 4;
    if (IsDigit(c)) {
      v |= static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v |= static_cast<uint32_t>(c - 'a' + 10);
    } else {
      v |= static_cast<uint32_t>(c - 'A' + 10);
    }
  }
  return v;
}

// Parses a number literal as a double. Overflow fails; underflow gives zero or a subnormal.
bool ParseDouble(std::string_view lit, double* out) {
  auto res = std::from_chars(lit.data(), lit.data() + lit.size(), *out);
  if (res.ec == std::errc() && res.ptr == lit.data() + lit.size()) return true;
  if (res.ec == std::errc::result_out_of_range) {
    std::string copy(lit);
    double v = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(v)) return false;
    *out = v;
    return true;
  }
  return false;
}

const char kHexDigits[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, uint32_t v) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHexDigits[(v >> shift) & 0xF]);
}

}  // namespace

Status Validate(std::string_view text) {
  Scanner sc(text, false);
  auto r = sc.Run();
  if (!r.ok()) return r.error();
  return Status::Ok();
}

Expected<size_t> ValidateFirst(std::string_view text) { return Scanner(text, true).Run(); }

// ---------------------------------------------------------------------------------------------
// Reader

void Reader::SkipSpace() {
  while (pos_ < s_.size() && IsSpace(s_[pos_])) pos_++;
}

Kind Reader::Peek() {
  SkipSpace();
  switch (s_[pos_]) {
    case '{':
      return Kind::kObject;
    case '[':
      return Kind::kArray;
    case '"':
      return Kind::kString;
    case 't':
    case 'f':
      return Kind::kBool;
    case 'n':
      return Kind::kNull;
    default:
      return Kind::kNumber;
  }
}

void Reader::ReadNull() {
  SkipSpace();
  pos_ += 4;
}

bool Reader::ReadBool() {
  SkipSpace();
  bool v = s_[pos_] == 't';
  pos_ += v ? 4 : 5;
  return v;
}

std::string Reader::ReadString() {
  SkipSpace();
  pos_++;  // opening quote
  std::string out;
  while (s_[pos_] != '"') {
    char c = s_[pos_];
    if (c == '\\') {
      char e = s_[pos_ + 1];
      pos_ += 2;
      switch (e) {
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          uint32_t r = Hex4(s_.substr(pos_));
          pos_ += 4;
          if (r >= 0xD800 && r < 0xE000) {
            // A high surrogate followed by an escaped low surrogate makes one character; any
            // other surrogate becomes U+FFFD.
            if (r < 0xDC00 && pos_ + 6 <= s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
              uint32_t lo = Hex4(s_.substr(pos_ + 2));
              if (lo >= 0xDC00 && lo < 0xE000) {
                pos_ += 6;
                AppendRune(out, 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00));
                break;
              }
            }
            r = 0xFFFD;
          }
          AppendRune(out, r);
          break;
        }
        default:
          out.push_back(e);
          break;  // " \ /
      }
      continue;
    }
    if (static_cast<unsigned char>(c) < 0x80) {
      out.push_back(c);
      pos_++;
      continue;
    }
    DecodedRune d = DecodeRune(s_, pos_);
    if (d.valid) {
      out.append(s_.substr(pos_, d.size));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    pos_ += d.size;
  }
  pos_++;  // closing quote
  return out;
}

std::string_view Reader::ReadNumberLiteral() {
  SkipSpace();
  size_t start = pos_;
  while (pos_ < s_.size()) {
    char c = s_[pos_];
    if (IsDigit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E') {
      pos_++;
    } else {
      break;
    }
  }
  return s_.substr(start, pos_ - start);
}

std::string_view Reader::ReadRaw() {
  SkipSpace();
  size_t start = pos_;
  switch (Peek()) {
    case Kind::kNull:
      ReadNull();
      break;
    case Kind::kBool:
      ReadBool();
      break;
    case Kind::kNumber:
      ReadNumberLiteral();
      break;
    case Kind::kString: {
      pos_++;
      while (s_[pos_] != '"') pos_ += s_[pos_] == '\\' ? 2 : 1;
      pos_++;
      break;
    }
    case Kind::kArray:
    case Kind::kObject: {
      // Skip to the matching bracket, stepping over strings.
      int depth = 0;
      do {
        char c = s_[pos_];
        if (c == '"') {
          pos_++;
          while (s_[pos_] != '"') pos_ += s_[pos_] == '\\' ? 2 : 1;
        } else if (c == '{' || c == '[') {
          depth++;
        } else if (c == '}' || c == ']') {
          depth--;
        }
        pos_++;
      } while (depth > 0);
      break;
    }
  }
  return s_.substr(start, pos_ - start);
}

void Reader::BeginObject() {
  SkipSpace();
  pos_++;
  first_ = true;
}

bool Reader::NextMember(std::string* key) {
  SkipSpace();
  if (s_[pos_] == '}') {
    pos_++;
    return false;
  }
  if (s_[pos_] == ',') pos_++;
  *key = ReadString();
  SkipSpace();
  pos_++;  // colon
  return true;
}

void Reader::BeginArray() {
  SkipSpace();
  pos_++;
}

bool Reader::NextItem() {
  SkipSpace();
  if (s_[pos_] == ']') {
    pos_++;
    return false;
  }
  if (s_[pos_] == ',') pos_++;
  return true;
}

Expected<Value> Reader::ReadValue() {
  Value v;
  v.kind = Peek();
  switch (v.kind) {
    case Kind::kNull:
      ReadNull();
      break;
    case Kind::kBool:
      v.boolean = ReadBool();
      break;
    case Kind::kString:
      v.string = ReadString();
      break;
    case Kind::kNumber: {
      std::string_view lit = ReadNumberLiteral();
      if (!ParseDouble(lit, &v.number)) {
        return Error(ErrorKind::kInvalid, "json: cannot unmarshal number " + std::string(lit) +
                                              " into Go value of type float64");
      }
      break;
    }
    case Kind::kArray:
      BeginArray();
      while (NextItem()) {
        auto item = ReadValue();
        if (!item.ok()) return item.error();
        v.array.push_back(std::move(item).value());
      }
      break;
    case Kind::kObject: {
      BeginObject();
      std::string key;
      while (NextMember(&key)) {
        auto item = ReadValue();
        if (!item.ok()) return item.error();
        v.object.insert_or_assign(key, std::move(item).value());
      }
      break;
    }
  }
  return v;
}

// ---------------------------------------------------------------------------------------------
// Field helpers

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "bool";
    case Kind::kNumber:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
  }
  return "value";
}

Error TypeError(std::string_view what, const FieldRef& f, std::string_view go_type) {
  return Error(ErrorKind::kInvalid, "json: cannot unmarshal " + std::string(what) +
                                        " into Go struct field " + std::string(f.type) + "." +
                                        std::string(f.key) + " of type " + std::string(go_type));
}

Error ValueTypeError(std::string_view what, std::string_view type) {
  return Error(ErrorKind::kInvalid, "json: cannot unmarshal " + std::string(what) +
                                        " into Go value of type " + std::string(type));
}

size_t MatchField(std::string_view key, std::initializer_list<std::string_view> keys) {
  size_t i = 0;
  for (std::string_view k : keys) {
    if (k == key) return i;
    i++;
  }
  i = 0;
  for (std::string_view k : keys) {
    if (EqualFold(k, key)) return i;
    i++;
  }
  return kNoField;
}

namespace {

// Whether a value of kind want comes next. Otherwise it is read past, and *st says how the field
// ends: a null leaves it as it was, a value of another kind is refused.
bool ValueOfKind(Reader& r, const FieldRef& f, Kind want, std::string_view go_type, Status* st) {
  const Kind k = r.Peek();
  if (k == want) return true;
  if (k == Kind::kNull) {
    r.ReadNull();
    *st = Status::Ok();
  } else {
    r.ReadRaw();
    *st = TypeError(KindName(k), f, go_type);
  }
  return false;
}

}  // namespace

Status ReadStringField(Reader& r, const FieldRef& f, std::string* out) {
  if (Status st; !ValueOfKind(r, f, Kind::kString, "string", &st)) return st;
  *out = r.ReadString();
  return Status::Ok();
}

Status ReadIntField(Reader& r, const FieldRef& f, int64_t* out, std::string_view go_type) {
  if (Status st; !ValueOfKind(r, f, Kind::kNumber, go_type, &st)) return st;
  std::string_view lit = r.ReadNumberLiteral();
  int64_t v = 0;
  auto res = std::from_chars(lit.data(), lit.data() + lit.size(), v);
  if (res.ec != std::errc() || res.ptr != lit.data() + lit.size()) {
    return TypeError("number " + std::string(lit), f, go_type);
  }
  *out = v;
  return Status::Ok();
}

Status ReadBoolField(Reader& r, const FieldRef& f, bool* out) {
  if (Status st; !ValueOfKind(r, f, Kind::kBool, "bool", &st)) return st;
  *out = r.ReadBool();
  return Status::Ok();
}

Status ReadFloatField(Reader& r, const FieldRef& f, double* out) {
  if (Status st; !ValueOfKind(r, f, Kind::kNumber, "float64", &st)) return st;
  std::string_view lit = r.ReadNumberLiteral();
  if (!ParseDouble(lit, out)) return TypeError("number " + std::string(lit), f, "float64");
  return Status::Ok();
}

Status ReadRawField(Reader& r, const FieldRef&, std::string* out) {
  *out = std::string(r.ReadRaw());
  return Status::Ok();
}

Status ReadStringListField(Reader& r, const FieldRef& f, std::vector<std::string>* out) {
  Kind k = r.Peek();
  if (k == Kind::kNull) {
    r.ReadNull();
    out->clear();
    return Status::Ok();
  }
  if (k != Kind::kArray) {
    r.ReadRaw();
    return TypeError(KindName(k), f, "[]string");
  }
  std::vector<std::string> items;
  r.BeginArray();
  while (r.NextItem()) {
    std::string s;
    Status st = ReadStringField(r, f, &s);
    if (!st.ok()) return st;
    items.push_back(std::move(s));
  }
  *out = std::move(items);
  return Status::Ok();
}

Status ReadValueField(Reader& r, const FieldRef& f, Value* out) {
  auto v = r.ReadValue();
  if (!v.ok()) return TypeError("number", f, "float64");
  *out = std::move(v).value();
  return Status::Ok();
}

// ---------------------------------------------------------------------------------------------
// Writer

void AppendQuoted(std::string& out, std::string_view s) {
  // A long string is measured first, so that its encoding is built in place instead of through
  // a chain of ever larger copies (a megabyte of NUL bytes encodes as six).
  if (s.size() >= 65536) {
    size_t extra = 2;
    for (unsigned char b : s) {
      if (b < 0x20 || b == '<' || b == '>' || b == '&') {
        extra += 5;
      } else if (b == '"' || b == '\\') {
        extra += 1;
      }
      // Bytes above ASCII mostly stay as they are (only invalid ones and two separators grow):
      // the measure is exact for ASCII and close for the rest.
    }
    // With room for what follows the string in the same text (the rest of an answer), so that
    // the text's last few bytes do not double it.
    out.reserve(out.size() + s.size() + extra + 4096);
  }
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '\\':
          out += "\\\\";
          break;
        case '"':
          out += "\\\"";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          AppendUnicodeEscape(out, b);
          break;
        default:
          if (b < 0x20) {
            AppendUnicodeEscape(out, b);
          } else {
            out.push_back(static_cast<char>(b));
          }
      }
      i++;
      continue;
    }
    DecodedRune d = DecodeRune(s, i);
    if (!d.valid) {
      out += "\\ufffd";
    } else if (d.rune == 0x2028 || d.rune == 0x2029) {
      AppendUnicodeEscape(out, d.rune);
    } else {
      out.append(s.substr(i, d.size));
    }
    i += d.size;
  }
  out.push_back('"');
}

void Writer::Separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

void Writer::BeginObject() {
  Separate();
  out_.push_back('{');
  first_.push_back(true);
}
void Writer::EndObject() {
  out_.push_back('}');
  first_.pop_back();
}
void Writer::Key(std::string_view key) {
  Separate();
  AppendQuoted(out_, key);
  out_.push_back(':');
  after_key_ = true;
}
void Writer::BeginArray() {
  Separate();
  out_.push_back('[');
  first_.push_back(true);
}
void Writer::EndArray() {
  out_.push_back(']');
  first_.pop_back();
}
void Writer::String(std::string_view s) {
  Separate();
  AppendQuoted(out_, s);
}
void Writer::Int(int64_t v) {
  Separate();
  out_ += std::to_string(v);
}
void Writer::Bool(bool b) {
  Separate();
  out_ += b ? "true" : "false";
}
void Writer::Null() {
  Separate();
  out_ += "null";
}
Status Writer::Double(double v) {
  if (!std::isfinite(v)) {
    return Error(ErrorKind::kInvalid, "json: unsupported value: " + FormatFloat(v));
  }
  Separate();
  out_ += FormatJSONNumber(v);
  return Status::Ok();
}

void Writer::Raw(std::string_view t) {
  Separate();
  out_.reserve(out_.size() + t.size());
  const size_t n = t.size();
  for (size_t i = 0; i < n;) {
    // Outside strings: everything but white space, copied in runs.
    size_t run = i;
    while (run < n && t[run] != '"' && !IsSpace(t[run])) run++;
    out_.append(t.data() + i, run - i);
    i = run;
    if (i >= n) break;
    if (IsSpace(t[i])) {
      i++;
      continue;
    }
    // Copy the string literal, keeping its escapes and escaping what the writer escapes.
    out_.push_back('"');
    i++;
    for (;;) {
      run = i;
      while (run < n) {
        unsigned char b = static_cast<unsigned char>(t[run]);
        if (b == '"' || b == '\\' || b == '<' || b == '>' || b == '&' || b >= 0x80) break;
        run++;
      }
      out_.append(t.data() + i, run - i);
      i = run;
      if (i >= n) break;
      unsigned char b = static_cast<unsigned char>(t[i]);
      if (b == '"') {
        out_.push_back('"');
        i++;
        break;
      }
      if (b == '\\') {
        out_.append(t.substr(i, 2));
        i += 2;
        continue;
      }
      if (b < 0x80) {
        AppendUnicodeEscape(out_, b);
        i++;
        continue;
      }
      DecodedRune d = DecodeRune(t, i);
      if (!d.valid) {
        out_ += "\\ufffd";
      } else if (d.rune == 0x2028 || d.rune == 0x2029) {
        AppendUnicodeEscape(out_, d.rune);
      } else {
        out_.append(t.substr(i, d.size));
      }
      i += d.size;
    }
  }
}

Status Writer::WriteValue(const Value& v) {
  switch (v.kind) {
    case Kind::kNull:
      Null();
      break;
    case Kind::kBool:
      Bool(v.boolean);
      break;
    case Kind::kNumber:
      return Double(v.number);
    case Kind::kString:
      String(v.string);
      break;
    case Kind::kArray:
      BeginArray();
      for (const Value& item : v.array) {
        if (Status st = WriteValue(item); !st.ok()) return st;
      }
      EndArray();
      break;
    case Kind::kObject:
      BeginObject();
      for (const auto& [k, item] : v.object) {
        Key(k);
        if (Status st = WriteValue(item); !st.ok()) return st;
      }
      EndObject();
      break;
  }
  return Status::Ok();
}

Expected<std::string> Encode(const Value& v) {
  Writer w;
  if (Status st = w.WriteValue(v); !st.ok()) return st.error();
  return w.Take();
}

Expected<std::string> EncodeToString(const Encodable& e) {
  Writer w;
  if (Status st = e.WriteJSON(w); !st.ok()) return st.error();
  return w.Take();
}

Expected<Value> Parse(std::string_view text) {
  if (Status st = Validate(text); !st.ok()) return st.error();
  Reader r(text);
  return r.ReadValue();
}

namespace {

// Appends the text form of v to out; one buffer for the whole value, so that deep values cost
// time in proportion to their text, not to its square.
void AppendTextForm(std::string& out, const Value& v) {
  switch (v.kind) {
    case Kind::kNull:
      out += "<nil>";
      return;
    case Kind::kBool:
      out += v.boolean ? "true" : "false";
      return;
    case Kind::kNumber:
      out += FormatFloat(v.number);
      return;
    case Kind::kString:
      out += v.string;
      return;
    case Kind::kArray: {
      out.push_back('[');
      bool first = true;
      for (const Value& item : v.array) {
        if (!first) out.push_back(' ');
        first = false;
        AppendTextForm(out, item);
      }
      out.push_back(']');
      return;
    }
    case Kind::kObject: {
      out += "map[";
      bool first = true;
      for (const auto& [k, item] : v.object) {
        if (!first) out.push_back(' ');
        first = false;
        out += k;
        out.push_back(':');
        AppendTextForm(out, item);
      }
      out.push_back(']');
      return;
    }
  }
}

}  // namespace

std::string TextForm(const Value& v) {
  std::string out;
  AppendTextForm(out, v);
  return out;
}

}  // namespace kestrovan::json
