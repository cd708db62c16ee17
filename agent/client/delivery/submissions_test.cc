#include "agent/client/delivery/submissions.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrovan {
namespace {

using namespace std::chrono_literals;

std::string Id(int i) { return "metric-" + std::to_string(1000 + i) + "-t"; }

// n submissions sent and written at t, ids Id(0..n-1), each of 100 request bytes and 10 queue
// bytes.
void SendWritten(SubmissionTracker& t, int from, int n, Clock::time_point at) {
  for (int i = from; i < from + n; i++) {
    t.Sending(i, Id(i), 100, 10);
    t.Written(i, true, at);
  }
}

TEST(SubmissionTracker, AnswersDeliverThePrefixOldestFirstPerId) {
  const auto t0 = Clock::now();
  SubmissionTracker t;
  // Two submissions with one id, then a third.
  t.Sending(0, "dup", 100, 10);
  t.Sending(1, "dup", 100, 10);
  t.Sending(2, "other", 100, 10);
  for (int i = 0; i < 3; i++) t.Written(i, true, t0);
  t.Answered("other", false, "", t0);
  EXPECT_EQ(t.Delivered().end_seq, 0) << "the third is answered, the first two hold the prefix";
  t.Answered("dup", false, "", t0);
  EXPECT_EQ(t.Delivered().end_seq, 1);
  EXPECT_EQ(t.Delivered().bytes, 10);
  t.Answered("dup", false, "{-32000 no <nil>}", t0);
  EXPECT_TRUE(t.Settled());
  EXPECT_EQ(t.Delivered().end_seq, 3);
  EXPECT_EQ(t.Delivered().bytes, 30);
  // An answer for nothing sent (an id answered twice) changes nothing.
  t.Answered("dup", false, "", t0);
  EXPECT_EQ(t.Delivered().end_seq, 3);
  auto [errors, first] = t.TakeErrors();
  EXPECT_EQ(errors, 1);
  EXPECT_EQ(first, "{-32000 no <nil>}");
}

// A null id: an error stands for the oldest unanswered submission; a result says nothing.
TEST(SubmissionTracker, NullIdErrorsTakeTheOldest) {
  const auto t0 = Clock::now();
  SubmissionTracker t;
  SendWritten(t, 0, 3, t0);
  t.Answered("", true, "", t0);
  EXPECT_EQ(t.Delivered().end_seq, 0);
  t.Answered("", true, "{-32700 Parse error <nil>}", t0);
  EXPECT_EQ(t.Delivered().end_seq, 1);
  t.Answered(Id(1), false, "", t0);
  t.Answered("", true, "{-32700 Parse error <nil>}", t0);
  EXPECT_TRUE(t.Settled());
}

// One submission left unanswered while later ones are answered: a hole after a minute, and once
// moved aside it no longer holds the prefix.
TEST(SubmissionTracker, HolesAreFoundAndMovedAside) {
  const auto t0 = Clock::now();
  SubmissionTracker t;
  SendWritten(t, 0, 5, t0);
  for (int i : {0, 1, 3, 4}) t.Answered(Id(i), false, "", t0 + 1s);
  EXPECT_EQ(t.Delivered().end_seq, 2);
  EXPECT_TRUE(t.Holes(t0 + 59s).empty());
  EXPECT_EQ(t.Holes(t0 + 61s), std::vector<int64_t>{2});
  // Answers kept coming: the hub is not quiet.
  EXPECT_LT(t.Quiet(t0 + 61s), 61s);
  t.MovedAside(2);
  EXPECT_TRUE(t.Settled());
  EXPECT_EQ(t.Delivered().end_seq, 5);
  // The last one unanswered is no hole: nothing after it was answered.
  SendWritten(t, 5, 2, t0 + 2s);
  t.Answered(Id(5), false, "", t0 + 2s);
  EXPECT_TRUE(t.Holes(t0 + 120s).empty());
}

// A hub that does not answer: after the wait, pings; a pong delivers what was queued before its
// ping, and an answer goes back to answers.
TEST(SubmissionTracker, PongsDeliverWhatWasQueuedBeforeThePing) {
  const auto t0 = Clock::now();
  SubmissionTracker t;
  SendWritten(t, 0, 3, t0);
  EXPECT_EQ(t.Unanswered(t0 + 31s), 31s);
  EXPECT_FALSE(t.NeedsPing());
  t.UsePongs();
  ASSERT_TRUE(t.NeedsPing());
  const std::string first = t.Pinging();
  EXPECT_FALSE(t.NeedsPing());
  SendWritten(t, 3, 2, t0 + 32s);
  ASSERT_TRUE(t.NeedsPing());
  const std::string second = t.Pinging();
  t.Ponged("someone else's", t0 + 33s);
  EXPECT_EQ(t.Delivered().end_seq, 0);
  t.Ponged(first, t0 + 33s);
  EXPECT_EQ(t.Delivered().end_seq, 3);
  EXPECT_EQ(t.Quiet(t0 + 34s), 1s);
  t.Answered(Id(3), false, "", t0 + 35s);
  EXPECT_FALSE(t.UsingPongs());
  t.Ponged(second, t0 + 36s);
  EXPECT_TRUE(t.Settled());
}

// Neither answers nor pongs: quiet from the oldest write on; time held back does not count.
TEST(SubmissionTracker, QuietCountsFromTheOldestWrite) {
  const auto t0 = Clock::now();
  SubmissionTracker t;
  EXPECT_EQ(t.Quiet(t0 + 100s), Clock::duration::zero());
  t.Sending(0, Id(0), 100, 10);
  EXPECT_EQ(t.Quiet(t0 + 100s), Clock::duration::zero()) << "not written yet";
  t.Written(0, true, t0);
  EXPECT_EQ(t.Quiet(t0 + 61s), 61s);
  t.Excuse(t0 + 50s);
  EXPECT_EQ(t.Quiet(t0 + 61s), 11s);
}

// The window holds from the first submission: a thousand undelivered, or 4 MiB of them.
TEST(SubmissionTracker, TheWindowHoldsFromTheStart) {
  const auto t0 = Clock::now();
  SubmissionTracker t;
  SendWritten(t, 0, 999, t0);
  EXPECT_TRUE(t.HasRoom());
  SendWritten(t, 999, 1, t0);
  EXPECT_FALSE(t.HasRoom());
  t.Answered(Id(500), false, "", t0);
  EXPECT_TRUE(t.HasRoom()) << "an answer out of order makes room too";
  SubmissionTracker big;
  big.Sending(0, "a", SubmissionTracker::kWindowBytes, 10);
  EXPECT_FALSE(big.HasRoom());
}

}  // namespace
}  // namespace kestrovan
