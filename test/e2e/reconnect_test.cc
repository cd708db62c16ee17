// The satellite binary coming back to a hub: pauses spread by the jitter, a hub that asks for time
// with Retry-After (and the hub beside it that did not), a hub that accepts and drops at once, a
// hub that stops answering submissions, a clock that is off from the hub's, and the jitter
// setting itself.
#include <gtest/gtest.h>
#include <signal.h>

#include <cmath>
#include <ctime>
#include <set>
#include <thread>

#include "common/base/http_date.h"
#include "common/json/json.h"
#include "common/platform/files.h"
#include "test/support/hub_rig.h"
#include "test/support/queue_rig.h"
#include "test/support/satellite_process.h"
#include "test/support/test_env.h"
#include "tools/hub/hub.h"

namespace kestrovan {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// A duration as the log writes it ("1.374s", "500ms", "1m30.5s"); nullopt for anything else.
std::optional<Clock::duration> ParseLogDuration(const std::string& text) {
  std::chrono::duration<double> total(0);
  size_t i = 0;
  if (text.empty()) return std::nullopt;
  while (i < text.size()) {
    size_t end = i;
    while (end < text.size() &&
           (isdigit(static_cast<unsigned char>(text[end])) || text[end] == '.')) {
      end++;
    }
    if (end == i) return std::nullopt;
    double v = std::stod(text.substr(i, end - i));
    if (text.compare(end, 2, "ms") == 0) {
      total += std::chrono::duration<double, std::milli>(v);
      i = end + 2;
    } else if (end < text.size() && (text[end] == 'h' || text[end] == 'm' || text[end] == 's')) {
      total += std::chrono::duration<double>(v * (text[end] == 'h'   ? 3600
                                                  : text[end] == 'm' ? 60
                                                                     : 1));
      i = end + 1;
    } else {
      return std::nullopt;
    }
  }
  return std::chrono::round<milliseconds>(total);
}

// The pauses of the "Reconnecting in %v..." lines, in order, with the lines' texts.
std::vector<std::pair<Clock::duration, std::string>> Pauses(SatelliteProcess& sat) {
  std::vector<std::pair<Clock::duration, std::string>> out;
  for (const std::string& line : sat.Messages()) {
    size_t at = line.rfind(". Reconnecting in ");
    if (at == std::string::npos || line.size() < 3 ||
        line.compare(line.size() - 3, 3, "...") != 0) {
      continue;
    }
    std::string text = line.substr(at + 18, line.size() - at - 21);
    auto d = ParseLogDuration(text);
    EXPECT_TRUE(d) << line;
    if (d) out.emplace_back(*d, text);
  }
  return out;
}

// The Base64 public key a satellite logged on its first start (its X-Agent-Publickey).
std::string LoggedPublicKey(SatelliteProcess& sat) {
  auto msgs = sat.Messages();
  auto at = std::find(msgs.begin(), msgs.end(), "  Base64 Public Key for registration:");
  return msgs.end() - at > 2 ? at[2].substr(2) : "";
}

const Clock::duration kSequence[] = {1s, 2s, 4s, 8s, 16s, 30s};

// Two satellites with the same identifier, started together with a jitter of 0.5, against a hub
// that refuses them: twelve refused attempts, each pause within half of its step either way, the
// line showing the pause taken (to the millisecond) and the hub seeing it; and the two do not
// draw the same pauses.
TEST(ReconnectE2E, JitteredPausesStayInTheirRangesAndDifferBetweenSatellites) {
  HubOptions refusing;
  refusing.refuse_status = 401;
  auto hub = StartHub(refusing);
  TempDir dirs[2];
  std::unique_ptr<SatelliteProcess> sats[2];
  for (int i = 0; i < 2; i++) {
    sats[i] =
        RunSatellite({"-hub", hub->URL(), "-id", "twin", "-reconnect-jitter", "0.5"}, dirs[i]);
    ASSERT_TRUE(sats[i]);
  }
  constexpr size_t kPauses = std::size(kSequence);
  std::vector<std::pair<Clock::duration, std::string>> pauses[2];
  for (int i = 0; i < 2; i++) {
    ASSERT_TRUE(testenv::WaitUntil([&] { return Pauses(*sats[i]).size() >= kPauses; }, 120s));
    pauses[i] = Pauses(*sats[i]);
    pauses[i].resize(kPauses);
  }
  for (int i = 0; i < 2; i++) {
    SCOPED_TRACE("satellite " + std::to_string(i));
    int off_the_step = 0;
    for (size_t k = 0; k < kPauses; k++) {
      const auto& [pause, text] = pauses[i][k];
      SCOPED_TRACE(text);
      EXPECT_GE(pause, kSequence[k] / 2);
      EXPECT_LE(pause, kSequence[k] * 3 / 2);
      if (pause != kSequence[k]) off_the_step++;
    }
    EXPECT_GE(off_the_step, 2);
  }
  EXPECT_NE(pauses[0], pauses[1]) << "the same identifier, different draws";

  // The hub sees each pause taken: the next attempt comes no sooner, and not much later.
  for (int i = 0; i < 2; i++) {
    const std::string key = LoggedPublicKey(*sats[i]);
    ASSERT_EQ(key.size(), 44u);
    std::vector<HubAttempt> attempts;
    for (const auto& a : hub->Attempts()) {
      auto it = a.headers.find("X-Agent-Publickey");
      if (it != a.headers.end() && it->second == key) attempts.push_back(a);
    }
    ASSERT_GE(attempts.size(), kPauses);
    for (size_t k = 0; k + 1 < kPauses; k++) {
      SCOPED_TRACE(pauses[i][k].second);
      Clock::duration gap = attempts[k + 1].when - attempts[k].when;
      EXPECT_GE(gap, pauses[i][k].first);
      EXPECT_LE(gap, pauses[i][k].first + 1500ms);
    }
  }
}

// A hub that answers 503 with a Retry-After is not dialled again before that time, and the fleet
// spreads after it: at most R * (1 + jitter) later. A Retry-After that cannot be read leaves the
// usual pause.
TEST(ReconnectE2E, AHubThatAsksForTime) {
  struct Case {
    std::string name, retry_after, jitter;  // retry_after "date": a date six seconds ahead
    double factor;  // the longest pause, as a multiple of the delay asked for
    std::optional<Clock::duration> exactly;
  } cases[] = {
      {"seconds", "5", "0.5", 1.5, std::nullopt},
      {"an HTTP date", "date", "0.5", 1.5, std::nullopt},
      {"seconds, no jitter", "3", "0", 1.0, 3s},
      {"junk", "junk", "0", 1.0, 1s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A whole second six seconds ahead: a delay of more than five seconds from the refusal.
    const int64_t date = static_cast<int64_t>(time(nullptr)) + 6;
    HubOptions busy;
    busy.refuse_status = 503;
    busy.refusal_headers = {
        {"Retry-After", c.retry_after == "date" ? FormatHTTPDate(date) : c.retry_after}};
    auto hub = StartHub(busy);
    TempDir dir;
    auto sat = RunSatellite({"-hub", hub->URL(), "-key", "", "-reconnect-jitter", c.jitter}, dir);
    ASSERT_TRUE(sat);
    ASSERT_TRUE(hub->WaitFor([&] { return hub->Attempts().size() >= 2; }, 30s));
    const auto attempts = hub->Attempts();
    const Clock::duration gap = attempts[1].when - attempts[0].when;
    auto pauses = Pauses(*sat);
    ASSERT_FALSE(pauses.empty());
    const Clock::duration pause = pauses[0].first;
    EXPECT_TRUE(sat->WaitForLine(
        "Connection error: dial failed with status 503 Service Unavailable (503): websocket: bad "
        "handshake. Switched target Hub to " +
            hub->URL() + ". Reconnecting in " + pauses[0].second + "...",
        1s));
    // The delay asked for, from the moment of the refusal.
    Clock::duration asked = 1s;  // junk: the usual first pause
    if (c.retry_after == "date") {
      const auto sys_refusal = std::chrono::system_clock::now() - (Clock::now() - attempts[0].when);
      asked = std::chrono::system_clock::from_time_t(date) - sys_refusal;
      EXPECT_GT(asked, 4s);
    } else if (c.retry_after != "junk") {
      asked = std::chrono::seconds(std::stoi(c.retry_after));
    }
    if (c.exactly) {
      EXPECT_EQ(pause, *c.exactly) << pauses[0].second;
    } else {
      EXPECT_GE(pause, asked - 20ms) << pauses[0].second;
      EXPECT_LE(pause, std::chrono::duration_cast<Clock::duration>(asked * c.factor) + 20ms)
          << pauses[0].second;
    }
    EXPECT_GE(gap, asked - 20ms);
    EXPECT_GE(gap, pause);
    EXPECT_LE(gap, pause + 1500ms);
  }
}

// A failover list A,B where A answers 503 with a Retry-After: B is dialled after the usual pause,
// and A, passed over (and named once), is not dialled again before its time; once its time has
// passed, it is dialled again in its turn.
TEST(ReconnectE2E, RetryAfterHoldsBackOnlyTheHubThatSentIt) {
  struct Case {
    std::string retry_after;
    int drops;  // connections of B ended, one after the other
    bool a_again;
  } cases[] = {
      {"600", 3, false},
      {"4", 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("Retry-After " + c.retry_after);
    HubOptions busy;
    busy.refuse_status = 503;
    busy.refusal_headers = {{"Retry-After", c.retry_after}};
    auto a = StartHub(busy);
    auto b = StartHub();
    TempDir dir;
    auto sat = RunSatellite({"-hub", a->URL() + "," + b->URL(), "-key", ""}, dir);
    ASSERT_TRUE(sat && WaitForConnection(*b, 1));
    ASSERT_EQ(a->Attempts().size(), 1u);
    const Clock::duration gap = b->Attempts()[0].when - a->Attempts()[0].when;
    EXPECT_GE(gap, 1s);
    EXPECT_LE(gap, 2500ms) << "the usual first pause, not the hub's ten minutes";
    EXPECT_TRUE(
        sat->WaitForLine("Switched target Hub to " + b->URL() + ". Reconnecting in 1s...", 1s));
    if (c.a_again) {
      ASSERT_TRUE(
          testenv::WaitUntil([&] { return Clock::now() - a->Attempts()[0].when > 4500ms; }, 10s));
    }
    for (int i = 0; i < c.drops; i++) {
      ASSERT_TRUE(b->DropLatest().ok());
      if (c.a_again && i == 0) {
        ASSERT_TRUE(a->WaitFor([&] { return a->Attempts().size() == 2; }, 20s));
        EXPECT_GE(a->Attempts()[1].when - a->Attempts()[0].when, 4s);
      }
      ASSERT_TRUE(WaitForConnection(*b, static_cast<size_t>(i) + 2, 30s));
    }
    if (!c.a_again) {
      EXPECT_EQ(a->Attempts().size(), 1u) << "A asked for ten minutes";
      EXPECT_EQ(sat->CountLines("Passing over Hub " + a->URL() +
                                ": it asked not to be dialled for another "),
                1u);
      EXPECT_EQ(sat->CountLines("Switched target Hub to " + a->URL()), 0u);
    } else {
      EXPECT_EQ(sat->CountLines("Passing over Hub"), 0u) << "free again by its turn";
    }
    sat->Signal(SIGTERM);
    EXPECT_EQ(sat->WaitExit(20s), 0);
  }
}

// A reload restarts the connection at once, but not to a hub that asked for time: with every URL of
// the list held back, the satellite waits for the one free soonest, and a stop ends that wait.
TEST(ReconnectE2E, AReloadWaitsForAHubThatAskedForTime) {
  HubOptions busy;
  busy.refuse_status = 503;
  busy.refusal_headers = {{"Retry-After", "600"}};
  auto hub = StartHub(busy);
  TempDir dir;
  auto config = [&](const std::string& token) {
    ASSERT_TRUE(WriteFileTruncate(dir.File("c.json"),
                                  R"({"hub_url":")" + hub->URL() +
                                      R"(","agent_id":"sat-held","auth_token":")" + token + R"("})",
                                  0600)
                    .ok());
  };
  config("one");
  auto sat = RunSatellite({"-config", "c.json"}, dir);
  ASSERT_TRUE(sat && sat->WaitForLine(". Reconnecting in 10m0s...", 20s));
  config("two");
  sat->Signal(SIGHUP);
  ASSERT_TRUE(sat->WaitForLine(
      "Reloaded configuration from c.json: changed auth_token; reconnecting to the Hub", 20s));
  // The rest of the hub's ten minutes (or all of them, to the millisecond).
  auto waiting = sat->WaitForLine("Reconnecting to Hub at " + hub->URL() + " in ", 20s);
  ASSERT_TRUE(waiting);
  EXPECT_NE(sat->Messages()[*waiting].find(": every Hub of the list asked for time (Retry-After)"),
            std::string::npos)
      << sat->Messages()[*waiting];
  EXPECT_EQ(hub->Attempts().size(), 1u) << "not dialled before its time";
  const auto stop = Clock::now();
  sat->Signal(SIGTERM);
  EXPECT_EQ(sat->WaitExit(20s), 0);
  EXPECT_LT(Clock::now() - stop, 3s);
  EXPECT_EQ(sat->CountLines("Agent stopping..."), 0u);
  EXPECT_EQ(hub->Attempts().size(), 1u);
}

// A hub that accepts the upgrade and drops the link at once, saying nothing: each such connection
// counts as a failed dial, and the pauses grow 1, 2, 4, 8 s; a connection that lasts 30 s resets
// them, although the hub said nothing on it either.
TEST(ReconnectE2E, AHubThatAcceptsAndDropsAtOnceIsPausedFor) {
  HubOptions dropping;
  dropping.drop_accepted = true;
  dropping.ping_interval = Clock::duration::zero();
  auto hub = StartHub(dropping);
  TempDir dir;
  auto sat = RunSatellite({"-hub", hub->URL(), "-key", ""}, dir);
  ASSERT_TRUE(sat);
  ASSERT_TRUE(testenv::WaitUntil([&] { return Pauses(*sat).size() >= 4; }, 40s));
  hub->SetDropAccepted(false);
  std::vector<Clock::duration> got;
  for (const auto& p : Pauses(*sat)) got.push_back(p.first);
  got.resize(4);
  EXPECT_EQ(got, (std::vector<Clock::duration>{1s, 2s, 4s, 8s}));
  EXPECT_EQ(sat->CountLines("Connected successfully to Hub. Session established."), 4u);
  EXPECT_EQ(
      sat->CountLines("Connection error: websocket: close 1006 (abnormal closure): unexpected EOF"),
      4u);
  // The gaps the hub sees follow the pauses.
  const auto attempts = hub->Attempts();
  ASSERT_GE(attempts.size(), 4u);
  for (size_t k = 0; k + 1 < 4; k++) {
    EXPECT_GE(attempts[k + 1].when - attempts[k].when, got[k]);
    EXPECT_LE(attempts[k + 1].when - attempts[k].when, got[k] + 1500ms);
  }

  const size_t conns = hub->Connections().size();
  ASSERT_TRUE(WaitForConnection(*hub, conns + 1, 20s));
  std::this_thread::sleep_for(31s);
  ASSERT_EQ(hub->Connections().size(), conns + 1) << "the connection stayed up";
  const size_t pauses = Pauses(*sat).size();
  ASSERT_TRUE(hub->DropLatest().ok());
  ASSERT_TRUE(testenv::WaitUntil([&] { return Pauses(*sat).size() > pauses; }, 20s));
  EXPECT_EQ(Pauses(*sat).back().first, 1s) << Pauses(*sat).back().second;
}

// A hub that closes each connection with a close frame the moment it is made: its application
// ended the session on purpose, which says the hub is there (the first pause after it, as after
// any connection that was up), unless the close says it cannot serve now, which is no better than
// a drop.
TEST(ReconnectE2E, AHubThatClosesAtOnceIsPausedByWhatItsCloseSays) {
  const struct {
    uint16_t code;
    std::vector<Clock::duration> want;
  } cases[] = {
      {1000, {1s, 1s, 1s}},
      {1001, {1s, 1s, 1s}},
      {1013, {1s, 2s, 4s}},
      {1011, {1s, 2s, 4s}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    HubOptions closing;
    closing.close_accepted = c.code;
    closing.ping_interval = Clock::duration::zero();
    auto hub = StartHub(closing);
    TempDir dir;
    auto sat = RunSatellite({"-hub", hub->URL(), "-key", ""}, dir);
    ASSERT_TRUE(sat);
    ASSERT_TRUE(testenv::WaitUntil([&] { return Pauses(*sat).size() >= 3; }, 30s));
    std::vector<Clock::duration> got;
    for (const auto& p : Pauses(*sat)) got.push_back(p.first);
    got.resize(3);
    EXPECT_EQ(got, c.want);
    EXPECT_GE(sat->CountLines("websocket: close " + std::to_string(c.code)), 3u);
  }
}

// A hub that answers some submissions and then stops: the flush leaves each connection after
// 60 s without answers, and the pauses grow from the first stall on (the answers on the first
// connection reset them once). On the second connection the hub answers one submission with an
// error, which delivers nothing, and then nothing more: an answer all the same, so that the flush
// leaves it for its silence, not for its lack of any answer at all.
TEST(ReconnectE2E, TwoStallsInARowPauseLongerTheSecondTime) {
  TempDir dir;
  WriteResultQueue(dir.File("kestrovan-satellite-cache.json"), 3000, "sat-stall");
  auto hub = StartHub();
  hub->SetSubmissionAnswers(SubmissionAnswers::kResult, 5);
  auto sat = RunSatellite({"-hub", hub->URL(), "-key", "", "-id", "sat-stall"}, dir);
  ASSERT_TRUE(sat);
  const std::string stall = "Connection error: hub has not answered metric submissions for 60s";
  auto log = [&] {
    std::string all;
    for (const auto& m : sat->Messages()) all += m + "\n";
    return all;
  };
  ASSERT_TRUE(sat->WaitForLine(stall, 90s)) << log();
  hub->SetSubmissionAnswers(SubmissionAnswers::kError, 1);
  ASSERT_TRUE(testenv::WaitUntil([&] { return sat->CountLines(stall) >= 2; }, 90s)) << log();
  std::vector<std::string> pauses;
  for (const std::string& m : sat->Messages()) {
    if (m.rfind(stall, 0) == 0) pauses.push_back(m.substr(m.rfind(". Reconnecting in ") + 2));
  }
  EXPECT_EQ(pauses, (std::vector<std::string>{"Reconnecting in 1s...", "Reconnecting in 2s..."}));
  EXPECT_EQ(hub->SubmissionsAnswered(), 6u);
  EXPECT_EQ(sat->CountLines("Connection error: "), 2u) << "each connection lasted until its stall";
}

// A hub that refuses with 401 or 403 and a Date far from this host's clock: one warning per
// streak of refusals, and the offset in the status record (from accepted upgrades too). A hub
// whose clock is near this one's gives no warning; no answer at all leaves the offset unknown.
TEST(ReconnectE2E, ClockThatDiffersFromTheHubs) {
  const std::string warning = "WARNING: this host's clock differs from the hub's by ";
  const std::string rest = "; the hub may refuse the signature's timestamp (is time synchronised?)";
  HubOptions ahead;
  ahead.refuse_status = 401;
  ahead.clock_offset = 600s;
  auto hub = StartHub(ahead);
  TempDir dir;
  auto sat = RunSatellite({"-hub", hub->URL()}, dir);
  ASSERT_TRUE(sat);
  ASSERT_TRUE(hub->WaitFor([&] { return hub->Attempts().size() >= 3; }, 30s));
  ASSERT_TRUE(sat->WaitForLine("Reconnecting in 2s...", 10s));
  EXPECT_EQ(sat->CountLines(warning), 1u);
  auto msgs = sat->Messages();
  auto warned = std::find_if(msgs.begin(), msgs.end(),
                             [&](const std::string& m) { return m.rfind(warning, 0) == 0; });
  ASSERT_NE(warned, msgs.end());
  EXPECT_TRUE(*warned == warning + "10m0s" + rest || *warned == warning + "9m59s" + rest)
      << *warned;
  ASSERT_NE(warned + 1, msgs.end());
  EXPECT_EQ((warned + 1)->rfind("Connection error: dial failed with status 401 Unauthorized", 0),
            0u)
      << "the warning comes with the refusal it explains";
  json::Value record;
  ASSERT_TRUE(testenv::WaitUntil(
      [&] {
        record = StatusRecord(dir);
        return StatusField(record, "clock_offset_seconds") != "<absent>" &&
               StatusField(record, "clock_offset_seconds") != "<nil>";
      },
      20s));
  EXPECT_TRUE(StatusField(record, "clock_offset_seconds") == "600" ||
              StatusField(record, "clock_offset_seconds") == "599")
      << StatusField(record, "clock_offset_seconds");

  // The hub takes the satellite: the streak ends, and the offset comes from the accepted upgrade.
  hub->SetRefuseStatus(0);
  ASSERT_TRUE(WaitForConnection(*hub, 1, 30s));
  ASSERT_TRUE(sat->WaitForLine("Connected successfully", 10s));
  EXPECT_EQ(sat->CountLines(warning), 1u);
  // Refused again (403 this time): a new streak, one more warning.
  hub->SetRefuseStatus(403);
  size_t before = sat->LineCount();
  ASSERT_TRUE(hub->DropLatest().ok());
  ASSERT_TRUE(sat->WaitForLine("dial failed with status 403 Forbidden (403)", 20s, before));
  ASSERT_TRUE(sat->WaitForLine("dial failed with status 403 Forbidden (403)", 20s,
                               *sat->WaitForLine("dial failed with status 403", 1s, before) + 1));
  EXPECT_EQ(sat->CountLines(warning), 2u);
  sat->Signal(SIGTERM);
  EXPECT_EQ(sat->WaitExit(20s), 0);

  // Fifty seconds apart is within what a hub accepts: no warning.
  HubOptions near;
  near.refuse_status = 401;
  near.clock_offset = 50s;
  auto near_hub = StartHub(near);
  TempDir near_dir;
  auto near_sat = RunSatellite({"-hub", near_hub->URL()}, near_dir);
  ASSERT_TRUE(near_sat);
  ASSERT_TRUE(near_hub->WaitFor([&] { return near_hub->Attempts().size() >= 3; }, 30s));
  ASSERT_TRUE(near_sat->WaitForLine("Reconnecting in 2s...", 10s));
  EXPECT_EQ(near_sat->CountLines(warning), 0u);
  ASSERT_TRUE(testenv::WaitUntil(
      [&] {
        record = StatusRecord(near_dir);
        std::string v = StatusField(record, "clock_offset_seconds");
        return v == "50" || v == "49";
      },
      20s))
      << StatusField(record, "clock_offset_seconds");

  // Nothing answers: the offset is unknown.
  TempDir silent_dir;
  auto silent = RunSatellite({"-hub", Url(ClosedPort()), "-key", ""}, silent_dir);
  ASSERT_TRUE(silent && silent->WaitForLine("Reconnecting in 1s...", 20s));
  ASSERT_TRUE(testenv::WaitUntil(
      [&] {
        record = StatusRecord(silent_dir);
        return StatusField(record, "last_error") != "<absent>" &&
               StatusField(record, "last_error") != "";
      },
      20s));
  EXPECT_EQ(StatusField(record, "clock_offset_seconds"), "<nil>");

  // A Date no clock can show (the year 9999): no clock information, and no warning.
  HubOptions far;
  far.refuse_status = 401;
  far.clock_offset = std::chrono::seconds(*ParseHTTPDate("Fri, 31 Dec 9999 12:00:00 GMT") -
                                          static_cast<int64_t>(time(nullptr)));
  auto far_hub = StartHub(far);
  TempDir far_dir;
  auto far_sat = RunSatellite({"-hub", far_hub->URL(), "-key", ""}, far_dir);
  ASSERT_TRUE(far_sat && far_sat->WaitForLine("Reconnecting in 2s...", 20s));
  EXPECT_EQ(far_sat->CountLines("clock differs"), 0u);
  ASSERT_TRUE(testenv::WaitUntil(
      [&] {
        record = StatusRecord(far_dir);
        return StatusField(record, "last_error").find("401") != std::string::npos;
      },
      20s));
  EXPECT_EQ(StatusField(record, "clock_offset_seconds"), "<nil>");
}

// A jitter outside 0 to 1, or not a number, is refused at start (file and flag), by
// -check-config, and by a reload, which keeps the running settings; a good one takes effect on
// reload without a new connection.
TEST(ReconnectE2E, BadJitterIsRefusedEverywhere) {
  TempDir dir;
  auto config = [&](const std::string& url, const std::string& jitter) {
    std::string text = R"({"hub_url":")" + url + R"(","agent_id":"sat-jitter")";
    if (!jitter.empty()) text += R"(,"reconnect_jitter":)" + jitter;
    ASSERT_TRUE(WriteFileTruncate(dir.File("c.json"), text + "}", 0600).ok());
  };
  const std::string range = "config field 'reconnect_jitter' must be between 0 and 1";
  const std::string type =
      "failed to decode config JSON: json: cannot unmarshal string into Go struct field "
      "Config.reconnect_jitter of type float64";
  struct Case {
    std::string json, flag, error, flag_error;
  } cases[] = {
      {"-0.1", "-0.1", range, "must be between 0 and 1"},
      {"1.5", "1.5", range, "must be between 0 and 1"},
      {R"("x")", "x", type, "parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    config("ws://127.0.0.1:1/ws", c.json);
    CommandRun start = RunSatelliteCommand(dir.path(), {"-config", "c.json"});
    EXPECT_EQ(start.status, 1);
    EXPECT_NE(start.err.find("Error loading config file: " + c.error + "\n"), std::string::npos)
        << start.err;
    CommandRun check = RunSatelliteCommand(dir.path(), {"-check-config", "-config", "c.json"});
    EXPECT_EQ(check.status, 1);
    EXPECT_EQ(check.err, "Error loading config file: " + c.error + "\n");
    CommandRun flag = RunSatelliteCommand(dir.path(), {"-reconnect-jitter", c.flag});
    EXPECT_EQ(flag.status, 2);
    EXPECT_EQ(flag.err.rfind("invalid value \"" + c.flag +
                                 "\" for flag -reconnect-jitter: " + c.flag_error + "\n",
                             0),
              0u)
        << flag.err;
  }
  config("ws://127.0.0.1:1/ws", "0.5");
  CommandRun good = RunSatelliteCommand(dir.path(), {"-check-config", "-config", "c.json"});
  EXPECT_EQ(good.status, 0) << good.err;

  // Running without jitter, reloads with bad values change nothing: the pause stays 1 s.
  auto hub = StartHub();
  config(hub->URL(), "");
  auto sat = RunSatellite({"-config", "c.json"}, dir);
  ASSERT_TRUE(sat && WaitForConnection(*hub, 1));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    config(hub->URL(), c.json);
    size_t before = sat->LineCount();
    sat->Signal(SIGHUP);
    ASSERT_TRUE(sat->WaitForLine(
        "Reloading configuration from c.json failed, running on unchanged: " + c.error, 20s,
        before));
  }
  // The hub says something on each connection before it drops it (a request, answered), so that
  // each counts as one that was up: the pause after it is the first.
  auto up_then_drop = [&] {
    ASSERT_TRUE(hub->Call("agent_status", "", 20s).ok());
    ASSERT_TRUE(hub->DropLatest().ok());
  };
  size_t conns = 1;
  {
    size_t before = sat->LineCount();
    up_then_drop();
    ASSERT_TRUE(sat->WaitForLine(". Reconnecting in 1s...", 20s, before));
    ASSERT_TRUE(WaitForConnection(*hub, ++conns, 30s));
  }

  // A good value: taken at once, without a new connection, and the next pauses are spread.
  config(hub->URL(), "0.5");
  sat->Signal(SIGHUP);
  ASSERT_TRUE(
      sat->WaitForLine("Reloaded configuration from c.json: changed reconnect_jitter", 20s));
  EXPECT_EQ(sat->CountLines("changed reconnect_jitter; reconnecting"), 0u);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(hub->Connections().size(), conns);
  std::set<Clock::duration> seen;
  for (int i = 0; i < 3; i++) {
    size_t before = Pauses(*sat).size();
    up_then_drop();
    ASSERT_TRUE(testenv::WaitUntil([&] { return Pauses(*sat).size() > before; }, 20s));
    Clock::duration pause = Pauses(*sat).back().first;
    EXPECT_GE(pause, 500ms);
    EXPECT_LE(pause, 1500ms);
    seen.insert(pause);
    ASSERT_TRUE(WaitForConnection(*hub, ++conns, 30s));
  }
  EXPECT_FALSE(seen.size() == 1 && *seen.begin() == 1s) << "three pauses of exactly 1 s";
  sat->Signal(SIGTERM);
  EXPECT_EQ(sat->WaitExit(20s), 0);
}

}  // namespace
}  // namespace kestrovan
