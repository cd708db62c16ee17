/*
 * Tests the JSON forms of schedule lists and submissions in both directions. Schedules are
 * decoded, compared field by field, written, and read back; bad texts are checked for their exact
 * error. Submissions are written first and then decoded, with the expected text spelled out byte
 * for byte.
 */
#include "common/metrics/schedule.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace kestrovan {
namespace {

TEST(ScheduleList, DecodeAndWriteBack) {
  struct Case {
    std::string name, text;
    std::vector<ScheduledTask> want;
    bool want_null;
    std::string want_written;
  } cases[] = {
      {"keys without regard to case, params exact",
       R"([{"ID":"s1","Interval_Seconds":60,"METHOD":"ping","Params":{ "host" : "h", "count":4.0 },"x":1}])",
       {{"s1", 60, "ping", R"({ "host" : "h", "count":4.0 })"}},
       false,
       R"([{"id":"s1","interval_seconds":60,"method":"ping","params":{"host":"h","count":4.0}}])"},
      {"null list remembered", " null ", {}, true, "null"},
      {"empty list", "[]", {}, false, "[]"},
      {"params null and absent both written as null",
       R"([{"id":"a","params":null},{"id":"b","interval_seconds":-5}])",
       {{"a", 0, "", "null"}, {"b", -5, "", ""}},
       false,
       R"([{"id":"a","interval_seconds":0,"method":"","params":null},)"
       R"({"id":"b","interval_seconds":-5,"method":"","params":null}])"},
      {"null members and null items leave fields empty",
       R"([{"id":null,"interval_seconds":null,"method":null},null])",
       {{"", 0, "", ""}, {"", 0, "", ""}},
       false,
       R"([{"id":"","interval_seconds":0,"method":"","params":null},)"
       R"({"id":"","interval_seconds":0,"method":"","params":null}])"},
      {"escapes in params and strings",
       R"([{"id":"<1>","method":"m&","params":{"community":"p<u>b&\u0026"}}])",
       {{"<1>", 0, "m&", R"({"community":"p<u>b&\u0026"})"}},
       false,
       R"([{"id":"\u003c1\u003e","interval_seconds":0,"method":"m\u0026","params":{"community":"p\u003cu\u003eb\u0026\u0026"}}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScheduleList list;
    Status st = DecodeScheduleList(c.text, &list);
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_EQ(list.null, c.want_null);
    // Stops the test on a wrong size, since the loop indexes both lists by it.
    ASSERT_EQ(list.tasks.size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); i++) {
      EXPECT_EQ(list.tasks[i].ID, c.want[i].ID);
      EXPECT_EQ(list.tasks[i].IntervalSeconds, c.want[i].IntervalSeconds);
      EXPECT_EQ(list.tasks[i].Method, c.want[i].Method);
      // The text null and the empty string are told apart here, though both are written as null.
      EXPECT_EQ(list.tasks[i].Params, c.want[i].Params);
    }
    std::string written = EncodeScheduleList(list);
    EXPECT_EQ(written, c.want_written);
    // What is written reads back the same.
    ScheduleList again;
    ASSERT_TRUE(DecodeScheduleList(written, &again).ok());
    // Compares texts, not records: the first writing may change Params, from empty to null or by
    // dropping blanks, but the second must change nothing more.
    EXPECT_EQ(EncodeScheduleList(again), written);
  }
}

// 60.0 and 6e1 both equal sixty, yet only a plain integer literal is taken; 9223372036854775808 is
// one more than int64_t holds. One bad item fails the whole list, as the second id shows. Errors
// on the list itself name []metrics.ScheduledTask, those on an item ScheduledTask.
TEST(ScheduleList, DecodeErrors) {
  struct Case {
    std::string name, text, want;
  } cases[] = {
      {"interval 60.0", R"([{"interval_seconds":60.0}])",
       "json: cannot unmarshal number 60.0 into Go struct field ScheduledTask.interval_seconds of "
       "type int"},
      {"interval \"60\"", R"([{"interval_seconds":"60"}])",
       "json: cannot unmarshal string into Go struct field ScheduledTask.interval_seconds of type "
       "int"},
      {"interval 6e1", R"([{"interval_seconds":6e1}])",
       "json: cannot unmarshal number 6e1 into Go struct field ScheduledTask.interval_seconds of "
       "type int"},
      {"interval out of range", R"([{"interval_seconds":9223372036854775808}])",
       "json: cannot unmarshal number 9223372036854775808 into Go struct field "
       "ScheduledTask.interval_seconds of type int"},
      {"id number", R"([{"id":"ok"},{"id":5}])",
       "json: cannot unmarshal number into Go struct field ScheduledTask.id of type string"},
      {"object instead of list", R"({"id":"s"})",
       "json: cannot unmarshal object into Go value of type []metrics.ScheduledTask"},
      {"number item", "[1]", "json: cannot unmarshal number into Go value of type ScheduledTask"},
      {"empty", "", "unexpected end of JSON input"},
      {"trailing garbage", "[] x", "invalid character 'x' after top-level value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScheduleList list;
    Status st = DecodeScheduleList(c.text, &list);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), c.want);
  }
}

TEST(MetricSubmission, RoundTripInKeyOrder) {
  // The rows cover a result, an error, a result that is the literal null, and neither. The two
  // extreme timestamps would lose digits if they went through a double on the way.
  std::vector<MetricSubmission> list = {
      {"t1", "agent", "ping", INT64_MAX, R"({ "x" : [1, 2.50] })", ""},
      {"t<2>", "agent", "snmp", INT64_MIN, "", "timeout & \"more\""},
      {"t3", "", "", 0, "null", ""},
      {"t4", "agent", "m", 7, "", ""},
  };
  const std::string want =
      R"([{"task_id":"t1","agent_id":"agent","method":"ping","timestamp":9223372036854775807,"result":{"x":[1,2.50]}},)"
      R"({"task_id":"t\u003c2\u003e","agent_id":"agent","method":"snmp","timestamp":-9223372036854775808,"error":"timeout \u0026 \"more\""},)"
      R"({"task_id":"t3","agent_id":"","method":"","timestamp":0,"result":null},)"
      R"({"task_id":"t4","agent_id":"agent","method":"m","timestamp":7}])";
  std::string written = EncodeSubmissions(list);
  EXPECT_EQ(written, want);

  std::vector<MetricSubmission> back;
  Status st = DecodeSubmissions(written, &back);
  ASSERT_TRUE(st.ok()) << st.error().message();
  ASSERT_EQ(back.size(), list.size());
  // Result is left out of this loop because writing strips its blanks: what was { "x" : [1, 2.50]
  // } comes back as {"x":[1,2.50]}.
  for (size_t i = 0; i < list.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(back[i].TaskID, list[i].TaskID);
    EXPECT_EQ(back[i].AgentID, list[i].AgentID);
    EXPECT_EQ(back[i].Method, list[i].Method);
    EXPECT_EQ(back[i].Timestamp, list[i].Timestamp);
    EXPECT_EQ(back[i].Error, list[i].Error);
  }
  EXPECT_EQ(back[0].Result, R"({"x":[1,2.50]})");  // read back as the bytes written
  // Writing the decoded list again gives the same text, which covers the Result values the loop
  // passes over.
  EXPECT_EQ(EncodeSubmissions(back), want);
  EXPECT_EQ(EncodeSubmissions({}), "[]");

  // One submission on its own, as the params of a request.
  json::Writer w;
  // list[3] has neither result nor error, so both keys are missing, and the object has no array
  // around it.
  WriteSubmission(w, list[3]);
  EXPECT_EQ(w.str(), R"({"task_id":"t4","agent_id":"agent","method":"m","timestamp":7})");
}

}  // namespace
}  // namespace kestrovan
