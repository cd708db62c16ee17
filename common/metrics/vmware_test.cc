/*
 * Exercises the VMware discovery records in the order a job uses them: JSON decoding, validation,
 * then encoding of the result. Expected errors are compared word for word, so rewording a message
 * in the code breaks a test here. The validation table also pins which check wins when several
 * fields are wrong. The tests work purely on values in memory and contact no server.
 */
#include "common/metrics/vmware.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrovan {
namespace {

TEST(DecodeVMwareDiscoverParams, FollowsTheJSONRules) {
  VMwareDiscoverParams p;
  // Key case is ignored, the unknown key "insecure" is skipped without an error, and the blanks
  // around the password must survive.
  Status st = DecodeVMwareDiscoverParams(
      R"({"HOST":"vc01","userName":"admin","Password":" pw ","timeout":60,"insecure":true})", &p);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(p.Host, "vc01");
  EXPECT_EQ(p.Username, "admin");
  EXPECT_EQ(p.Password, " pw ");
  EXPECT_EQ(p.Timeout, 60);

  struct Case {
    std::string name, raw, want_error;
  };
  const Case refused[] = {
      {"empty input", "", "unexpected end of JSON input"},
      {"fraction", R"({"timeout":30.5})",
       "json: cannot unmarshal number 30.5 into Go struct field VMwareDiscoverParams.timeout of "
       "type int"},
      {"password not a string", R"({"password":123})",
       "json: cannot unmarshal number into Go struct field VMwareDiscoverParams.password of type "
       "string"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    // A fresh object per row keeps a value stored by one row from reaching the next.
    VMwareDiscoverParams q;
    Status bad = DecodeVMwareDiscoverParams(c.raw, &q);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), c.want_error);
  }
}

TEST(VMwareDiscoverParamsValidate, AcceptsNormalisesAndRefusesInOrder) {
  struct Case {
    std::string name;
    VMwareDiscoverParams in;
    std::string want_error;  // empty: accepted
    VMwareDiscoverParams want;
  };
  // The timeout limit is inclusive: 300 passes and 301 fails, while 0 and -1 both become 30. In
  // the port rows the expected Host still holds its port and brackets, since only a split-off copy
  // is checked. The last three rows each have several faults and drop the earliest one in turn:
  // the bad host hides the empty username, which hides the empty password, which hides the 301.
  const Case cases[] = {
      {"trimmed, default timeout",
       {" vc01 ", "\tadmin ", "pw", 0},
       "",
       {"vc01", "admin", "pw", 30}},
      {"host with port", {"vc01:443", "u", "p", 300}, "", {"vc01:443", "u", "p", 300}},
      {"bracketed IPv6 with port",
       {"[2001:db8::10]:443", "u", "p", 1},
       "",
       {"[2001:db8::10]:443", "u", "p", 1}},
      {"IPv6 without brackets", {"2001:db8::10", "u", "p", 5}, "", {"2001:db8::10", "u", "p", 5}},
      {"IPv4 with empty port", {"192.0.2.5:", "u", "p", 5}, "", {"192.0.2.5:", "u", "p", 5}},
      {"password of blanks kept", {"vc01", "u", "  ", -1}, "", {"vc01", "u", "  ", 30}},
      {"empty host", {" ", "u", "p", 0}, "host cannot be empty", {}},
      {"bracketed IPv6 without port",
       {"[2001:db8::10]", "u", "p", 0},
       "invalid or unsafe host address",
       {}},
      {"underscore", {"vc_01", "u", "p", 0}, "invalid or unsafe host address", {}},
      {"unsafe host part", {"vc;01:443", "u", "p", 0}, "invalid or unsafe host address", {}},
      {"empty host part", {":443", "u", "p", 0}, "invalid or unsafe host address", {}},
      {"empty username", {"vc01", "", "p", 0}, "username cannot be empty", {}},
      {"blank username", {"vc01", "  ", "p", 0}, "username cannot be empty", {}},
      {"empty password", {"vc01", "u", "", 0}, "password cannot be empty", {}},
      {"timeout too large",
       {"vc01", "u", "p", 301},
       "timeout exceeds maximum allowed value (300 seconds)",
       {}},
      {"host checked first", {"vc_01", "", "", 301}, "invalid or unsafe host address", {}},
      {"username before password", {"vc01", "", "", 301}, "username cannot be empty", {}},
      {"password before timeout", {"vc01", "u", "", 301}, "password cannot be empty", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VMwareDiscoverParams p = c.in;
    Status st = p.Validate();
    // A refused row may leave its parameters partly normalised, so only its message is compared.
    if (!c.want_error.empty()) {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().message(), c.want_error);
      continue;
    }
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_EQ(p.Host, c.want.Host);
    EXPECT_EQ(p.Username, c.want.Username);
    EXPECT_EQ(p.Password, c.want.Password);
    EXPECT_EQ(p.Timeout, c.want.Timeout);
  }
}

TEST(VMwareDiscoverResult, WritesMembersInOrder) {
  VMwareDiscoverResult r;
  r.Host = "vc01:443";
  Expected<std::string> empty = json::EncodeToString(r);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, R"({"host":"vc01:443","vms":[]})");

  // The second VM has no power state and must still show the member as an empty string. RawOutput
  // stays empty, so no raw_output appears.
  r.VMs = {{"vm-1", "web", "poweredOn"}, {"vm-2", "db", ""}};
  Expected<std::string> full = json::EncodeToString(r);
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(*full,
            R"({"host":"vc01:443","vms":[{"moref":"vm-1","name":"web","power_state":"poweredOn"},)"
            R"({"moref":"vm-2","name":"db","power_state":""}]})");
}

}  // namespace
}  // namespace kestrovan
