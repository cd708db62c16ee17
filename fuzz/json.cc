// JSON: the syntax check, generic values, the writer and the typed field readers.
#include <string>

#include "common/base/text.h"
#include "common/json/json.h"
#include "fuzz/check.h"
#include "fuzz/fuzz_targets.h"

namespace kestrovan::fuzz {
namespace {

bool AllJSONSpace(std::string_view s) {
  return s.find_first_not_of(" \t\n\r") == std::string_view::npos;
}

std::string Message(const Status& st) { return st.ok() ? "" : st.error().message(); }

// A record with one field of every kind the typed readers fill.
struct Record {
  std::string s;
  int64_t i = 0;
  bool b = false;
  std::string raw;
  std::vector<std::string> list;
  json::Value value;
  std::vector<Record> children;
};

Status DecodeRecord(json::Reader& r, Record* out, int depth) {
  return json::DecodeObject(r, "Record", {"s", "i", "b", "raw", "list", "value", "children"},
                            [&](size_t idx, const json::FieldRef& f, json::Reader& rd) -> Status {
                              switch (idx) {
                                case 0:
                                  return json::ReadStringField(rd, f, &out->s);
                                case 1:
                                  return json::ReadIntField(rd, f, &out->i);
                                case 2:
                                  return json::ReadBoolField(rd, f, &out->b);
                                case 3:
                                  return json::ReadRawField(rd, f, &out->raw);
                                case 4:
                                  return json::ReadStringListField(rd, f, &out->list);
                                case 5:
                                  return json::ReadValueField(rd, f, &out->value);
                                default:
                                  if (depth > 8) {
                                    rd.ReadRaw();
                                    return Status::Ok();
                                  }
                                  return json::DecodeList(rd, "[]Record", &out->children,
                                                          [depth](json::Reader& rr, Record* child) {
                                                            return DecodeRecord(rr, child,
                                                                                depth + 1);
                                                          });
                              }
                            });
}

}  // namespace

int FuzzJson(const uint8_t* data, size_t size) {
  const std::string_view text = AsText(data, size);

  // Validate and ValidateFirst agree: one whole value is a first value followed by blanks only.
  const Status valid = json::Validate(text);
  const Expected<size_t> first = json::ValidateFirst(text);
  if (valid.ok()) {
    FUZZ_CHECK(first.ok());
  }
  if (first.ok()) {
    FUZZ_CHECK(*first <= text.size());
    FUZZ_CHECK(json::ValidateFirst(text.substr(0, *first)).ok());
    FUZZ_CHECK_MSG(valid.ok() == AllJSONSpace(text.substr(*first)), Message(valid));
  }

  // Any bytes written as a string literal read back as their valid UTF-8 form.
  std::string quoted;
  json::AppendQuoted(quoted, text);
  Expected<json::Value> string_value = json::Parse(quoted);
  FUZZ_CHECK_MSG(string_value.ok(), quoted);
  FUZZ_CHECK(string_value->kind == json::Kind::kString);
  FUZZ_CHECK(string_value->string == ToValidUTF8(text));

  // Parse fails exactly where Validate does, and otherwise only for a number out of range.
  Expected<json::Value> parsed = json::Parse(text);
  if (!valid.ok()) {
    FUZZ_CHECK(!parsed.ok());
    FUZZ_CHECK(parsed.error().message() == valid.error().message());
    return 0;
  }
  if (!parsed.ok()) {
    FUZZ_CHECK_MSG(parsed.error().message().rfind("json: cannot unmarshal number ", 0) == 0,
                   parsed.error().message());
  }

  // The writer's compaction of the validated text is valid, stable, and holds the same value.
  json::Writer raw_writer;
  raw_writer.Raw(text);
  const std::string compact = raw_writer.Take();
  FUZZ_CHECK_MSG(json::Validate(compact).ok(), compact);
  json::Writer again;
  again.Raw(compact);
  FUZZ_CHECK(again.str() == compact);
  Expected<json::Value> parsed_compact = json::Parse(compact);
  FUZZ_CHECK(parsed_compact.ok() == parsed.ok());

  if (parsed.ok()) {
    // What Encode writes parses again and encodes identically.
    Expected<std::string> encoded = json::Encode(*parsed);
    FUZZ_CHECK_MSG(encoded.ok(), encoded.ok() ? "" : encoded.error().message());
    FUZZ_CHECK(IsValidUTF8(*encoded));
    Expected<json::Value> reparsed = json::Parse(*encoded);
    FUZZ_CHECK_MSG(reparsed.ok(), *encoded);
    Expected<std::string> reencoded = json::Encode(*reparsed);
    FUZZ_CHECK(reencoded.ok());
    FUZZ_CHECK_MSG(*reencoded == *encoded, *encoded + "\n  " + *reencoded);
    Expected<std::string> compact_encoded = json::Encode(*parsed_compact);
    FUZZ_CHECK(compact_encoded.ok());
    FUZZ_CHECK_MSG(*compact_encoded == *encoded, *encoded + "\n  " + *compact_encoded);
    FUZZ_CHECK(json::TextForm(*reparsed) == json::TextForm(*parsed));
  }

  // The typed readers never fail on syntax after Validate, whatever the types they meet.
  Record record;
  Status decoded =
      json::DecodeText(text, [&](json::Reader& r) { return DecodeRecord(r, &record, 0); });
  if (!decoded.ok()) {
    FUZZ_CHECK_MSG(decoded.error().message().rfind("json: cannot unmarshal ", 0) == 0,
                   decoded.error().message());
  }
  return 0;
}

}  // namespace kestrovan::fuzz
