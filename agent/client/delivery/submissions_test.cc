#include "agent/client/delivery/submissions.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrovan {
namespace {

using namespace std::chrono_literals;

std::string Id(int i) { return "metric-" + std::to_string(1000 + i) + "-t"; }

std::optional<RPCError> Err(int64_t code, std::string message = "no") {
  return RPCError{code, std::move(message), std::nullopt};
}
const std::optional<RPCError> kResult;

// n submissions sent and written at t, ids Id(0..n-1), each of 100 request bytes and 10 queue
// bytes.
void SendWritten(SubmissionTracker& t, int from, int n, Clock::time_point at) {
  for (int i = from; i < from + n; i++) {
    t.Sending(i, Id(i), 100, 10);
    t.Written(i, true, at);
  }
}

std::vector<int64_t> Seqs(const std::vector<SubmissionTracker::Aside>& aside) {
  std::vector<int64_t> out;
  for (const auto& a : aside) out.push_back(a.seq);
  return out;
}

// Four codes say that the request cannot be taken as it was sent; every other error says "not
// now".
TEST(SubmissionTracker, WhatAnAnswerSays) {
  EXPECT_EQ(KindOfAnswer(kResult), AnswerKind::kTaken);
  for (int64_t code : {-32700, -32600, -32601, -32602}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(KindOfAnswer(Err(code)), AnswerKind::kRefused);
  }
  for (int64_t code : {-32603, -32000, -32099, -1, 0, 1, 429, 503}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(KindOfAnswer(Err(code)), AnswerKind::kNotNow);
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
  t.Answered("other", false, kResult, t0);
  EXPECT_EQ(t.Delivered().end_seq, 0) << "the third is answered, the first two hold the prefix";
  t.Answered("dup", false, kResult, t0);
  EXPECT_EQ(t.Delivered().end_seq, 1);
  EXPECT_EQ(t.Delivered().bytes, 10);
  t.Answered("dup", false, Err(-32601), t0);
  EXPECT_TRUE(t.Settled());
  EXPECT_EQ(t.Delivered().end_seq, 3);
  EXPECT_EQ(t.Delivered().bytes, 30);
  EXPECT_EQ(t.Delivered().delivered, 3) << "a request that can never be taken is delivered";
  // An answer for nothing sent (an id answered twice) changes nothing.
  t.Answered("dup", false, kResult, t0);
  EXPECT_EQ(t.Delivered().end_seq, 3);
  EXPECT_EQ(t.Taken(), 2);
  auto errors = t.TakeErrors();
  EXPECT_EQ(errors.refused, 1);
  EXPECT_EQ(errors.first_refused, "{-32601 no <nil>}");
  EXPECT_EQ(errors.not_now, 0);
}

// A null id: an error stands for the oldest unanswered submission; a result says nothing.
TEST(SubmissionTracker, NullIdErrorsTakeTheOldest) {
  const auto t0 = Clock::now();
  SubmissionTracker t;
  SendWritten(t, 0, 3, t0);
  t.Answered("", true, kResult, t0);
  EXPECT_EQ(t.Delivered().end_seq, 0);
  t.Answered("", true, Err(-32700, "Parse error"), t0);
  EXPECT_EQ(t.Delivered().end_seq, 1);
  t.Answered(Id(1), false, kResult, t0);
  t.Answered("", true, Err(-32700, "Parse error"), t0);
  EXPECT_TRUE(t.Settled());
}

// An error that is not final keeps the result: it holds the prefix until it is queued again
// behind the others, and it is not counted as delivered when it leaves.
TEST(SubmissionTracker, NotNowRefusalsAreQueuedAgainNotDelivered) {
  const auto t0 = Clock::now();
  SubmissionTracker t;
  SendWritten(t, 0, 4, t0);
  t.Answered(Id(0), false, kResult, t0);
  t.Answered(Id(1), false, Err(-32603, "storage unavailable, retry later"), t0);
  t.Answered(Id(2), false, Err(-32000, "busy"), t0);
  EXPECT_EQ(t.NotNowStreak(), 2);
  EXPECT_EQ(t.Delivered().end_seq, 1);
  EXPECT_TRUE(t.Awaiting()) << "the fourth";
  auto aside = t.ToMoveAside(t0, SubmissionTracker::kHoleAfter);
  ASSERT_EQ(Seqs(aside), (std::vector<int64_t>{1, 2}));
  EXPECT_FALSE(aside[0].hole);
  EXPECT_EQ(aside[0].error, "{-32603 storage unavailable, retry later <nil>}");
  // Not queued again (a full disk): it stays where it is.
  t.MoveEnded(1, false);
  EXPECT_EQ(t.Delivered().end_seq, 1);
  t.MoveEnded(1, true);
  t.MoveEnded(2, true);
  EXPECT_EQ(t.Delivered().end_seq, 3);
  EXPECT_EQ(t.Delivered().delivered, 1);
  EXPECT_TRUE(t.ToMoveAside(t0, SubmissionTracker::kHoleAfter).empty());
  t.Answered(Id(3), false, kResult, t0);
  EXPECT_EQ(t.NotNowStreak(), 0) << "a result taken ends the streak";
  EXPECT_EQ(t.Delivered().delivered, 2);
  auto errors = t.TakeErrors();
  EXPECT_EQ(errors.not_now, 2);
  EXPECT_EQ(errors.first_not_now, "{-32603 storage unavailable, retry later <nil>}");
  EXPECT_EQ(errors.refused, 0);
}

// One submission left unanswered while later ones are answered: a hole after a minute, and once
// moved aside it no longer holds the prefix.
TEST(SubmissionTracker, HolesAreFoundAndMovedAside) {
  const auto t0 = Clock::now();
  SubmissionTracker t;
  SendWritten(t, 0, 5, t0);
  for (int i : {0, 1, 3, 4}) t.Answered(Id(i), false, kResult, t0 + 1s);
  EXPECT_EQ(t.Delivered().end_seq, 2);
  EXPECT_TRUE(t.ToMoveAside(t0 + 59s, SubmissionTracker::kHoleAfter).empty());
  auto aside = t.ToMoveAside(t0 + 61s, SubmissionTracker::kHoleAfter);
  EXPECT_EQ(Seqs(aside), std::vector<int64_t>{2});
  EXPECT_TRUE(aside[0].hole);
  // Answers kept coming: the hub is not quiet.
  EXPECT_LT(t.Quiet(t0 + 61s), 61s);
  ASSERT_TRUE(t.ClaimHole(2));
  t.MoveEnded(2, true);
  EXPECT_TRUE(t.Settled());
  EXPECT_EQ(t.Delivered().end_seq, 5);
  EXPECT_EQ(t.Delivered().delivered, 4);
  // The last one unanswered is no hole: nothing after it was answered.
  SendWritten(t, 5, 2, t0 + 2s);
  t.Answered(Id(5), false, kResult, t0 + 2s);
  EXPECT_TRUE(t.ToMoveAside(t0 + 120s, SubmissionTracker::kHoleAfter).empty());
  // At the end of a connection, every unanswered one ahead of the last answer goes, whatever its
  // age; the ones after the last answer stay where they are.
  SendWritten(t, 7, 3, t0 + 3s);
  t.Answered(Id(8), false, kResult, t0 + 3s);
  EXPECT_EQ(Seqs(t.ToMoveAside(t0 + 3s, Clock::duration::zero())), (std::vector<int64_t>{6, 7}));
}

// A hole answered before its move is claimed is not queued again; one answered while its copy is
// being made keeps its answer if the copy fails, and counts only as moved if it is made.
TEST(SubmissionTracker, AHoleAnsweredDuringItsMove) {
  const auto t0 = Clock::now();
  SubmissionTracker t;
  SendWritten(t, 0, 3, t0);
  t.Answered(Id(2), false, kResult, t0);
  auto aside = t.ToMoveAside(t0 + 61s, SubmissionTracker::kHoleAfter);
  ASSERT_EQ(Seqs(aside), (std::vector<int64_t>{0, 1}));
  t.Answered(Id(0), false, kResult, t0 + 61s);
  EXPECT_FALSE(t.ClaimHole(0)) << "answered since the list was made";
  ASSERT_TRUE(t.ClaimHole(1));
  t.Answered(Id(1), false, kResult, t0 + 62s);
  t.MoveEnded(1, false);
  EXPECT_TRUE(t.Settled());
  EXPECT_EQ(t.Delivered().delivered, 3);

  SubmissionTracker u;
  SendWritten(u, 0, 2, t0);
  u.Answered(Id(1), false, kResult, t0);
  ASSERT_TRUE(u.ClaimHole(0));
  EXPECT_TRUE(u.Awaiting()) << "a claimed hole still waits for its answer";
  u.MoveEnded(0, false);
  EXPECT_EQ(u.Delivered().end_seq, 0) << "not moved: it waits again";
  ASSERT_TRUE(u.ClaimHole(0));
  u.MoveEnded(0, true);
  EXPECT_FALSE(u.Awaiting());
  EXPECT_EQ(u.Delivered().end_seq, 2);
  EXPECT_EQ(u.Delivered().delivered, 1);
  // Its answer after the move finds nothing to answer.
  u.Answered(Id(0), false, kResult, t0 + 1s);
  EXPECT_EQ(u.Taken(), 1);
}

// Two ids, sixty submissions (more than fit in one block of the record): the second id's are
// answered, so the first id's are holes; moving some of them out of order leaves the others to
// take the answers for their id, oldest first.
TEST(SubmissionTracker, MovesOutOfOrderKeepEachIdsAnswersInOrder) {
  const auto t0 = Clock::now();
  SubmissionTracker t;
  for (int i = 0; i < 60; i++) {
    t.Sending(i, i % 2 ? "b" : "a", 100, 10);
    t.Written(i, true, t0);
  }
  for (int i = 0; i < 30; i++) t.Answered("b", false, kResult, t0);
  EXPECT_EQ(t.ToMoveAside(t0 + 61s, SubmissionTracker::kHoleAfter).size(), 30u);
  for (int seq : {40, 20, 56}) {
    ASSERT_TRUE(t.ClaimHole(seq));
    t.MoveEnded(seq, true);
  }
  // The answers for a take 0, 2, 4, ... and skip the moved ones.
  for (int i = 0; i < 27; i++) t.Answered("a", false, kResult, t0);
  EXPECT_TRUE(t.Settled());
  EXPECT_EQ(t.Delivered().end_seq, 60);
  EXPECT_EQ(t.Delivered().delivered, 57);
  EXPECT_FALSE(t.Awaiting());
}

// Pongs deliver only where the hub is said never to answer: then a pong delivers what was queued
// before its ping. Otherwise a pong delivers nothing, and does not hold off the stall.
TEST(SubmissionTracker, PongsDeliverOnlyWhenTheOperatorSaysSo) {
  const auto t0 = Clock::now();
  SubmissionTracker t;
  SendWritten(t, 0, 3, t0);
  EXPECT_FALSE(t.NeedsPing());
  const std::string ping = t.Pinging();
  t.Ponged(ping, t0 + 33s);
  EXPECT_EQ(t.Delivered().end_seq, 0);
  EXPECT_EQ(t.Quiet(t0 + 61s), 61s) << "a pong is not the hub's word";

  SubmissionTracker p(true);
  SendWritten(p, 0, 3, t0);
  ASSERT_TRUE(p.NeedsPing());
  const std::string first = p.Pinging();
  EXPECT_FALSE(p.NeedsPing());
  SendWritten(p, 3, 2, t0 + 2s);
  ASSERT_TRUE(p.NeedsPing());
  const std::string second = p.Pinging();
  p.Ponged("someone else's", t0 + 3s);
  EXPECT_EQ(p.Delivered().end_seq, 0);
  p.Ponged(first, t0 + 3s);
  EXPECT_EQ(p.Delivered().end_seq, 3);
  EXPECT_EQ(p.Quiet(t0 + 4s), 1s);
  // An answer still counts; the pong then covers the rest.
  p.Answered(Id(3), false, kResult, t0 + 5s);
  p.Ponged(second, t0 + 6s);
  EXPECT_TRUE(p.Settled());
  EXPECT_EQ(p.Delivered().delivered, 5);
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
  // A refusal for now is the hub's word too; nothing waits after it.
  t.Answered(Id(0), false, Err(-32000), t0 + 55s);
  EXPECT_EQ(t.Quiet(t0 + 200s), Clock::duration::zero());
}

// The window holds from the first submission not delivered: a thousand held, answered ones
// behind it included, or 4 MiB of them.
TEST(SubmissionTracker, TheWindowHoldsFromTheFront) {
  const auto t0 = Clock::now();
  SubmissionTracker t;
  SendWritten(t, 0, 999, t0);
  EXPECT_TRUE(t.HasRoom());
  SendWritten(t, 999, 1, t0);
  EXPECT_FALSE(t.HasRoom());
  for (int i = 1; i < 1000; i++) t.Answered(Id(i), false, kResult, t0);
  EXPECT_FALSE(t.HasRoom()) << "answered behind an unanswered front are still held";
  t.Answered(Id(0), false, kResult, t0);
  EXPECT_TRUE(t.HasRoom());
  EXPECT_TRUE(t.Settled());
  SubmissionTracker big;
  big.Sending(0, "a", SubmissionTracker::kWindowBytes, 10);
  EXPECT_FALSE(big.HasRoom());
}

}  // namespace
}  // namespace kestrovan
