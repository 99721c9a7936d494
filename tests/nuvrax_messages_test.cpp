// Where the library's messages go: standard error while no program takes
// them, the program's handler once it has set one, with the messages made
// before it kept and handed over first.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "nuvrax/messages.h"

namespace {

using nuvrax::HandMessagesTo;
using nuvrax::NoCard;
using nuvrax::Say;

struct Message {
  int32_t card;
  std::string text;
  bool operator==(const Message&) const = default;
};

void Collect(void* context, int32_t card, const char* text, size_t length) {
  EXPECT_EQ(text[length], '\0') << "the text ends in a zero byte";
  static_cast<std::vector<Message>*>(context)->push_back(Message{card, std::string(text, length)});
}

// Each test takes its messages through a handler of its own, set here and
// taken away when the test ends, whatever earlier tests left kept.
class LibraryMessages : public ::testing::Test {
 protected:
  void SetUp() override { ForgetKept(); }
  void TearDown() override { HandMessagesTo(nullptr, nullptr); }
  static void ForgetKept() {
    std::vector<Message> dropped;
    HandMessagesTo(Collect, &dropped);
    HandMessagesTo(nullptr, nullptr);
  }
};

TEST_F(LibraryMessages, WithoutAHandlerTheyGoToStandardErrorAndAreKeptForTheNextOne) {
  ::testing::internal::CaptureStderr();
  Say(NoCard, "entry 2 skipped");
  Say(3, "card 3 is not enabled");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "nuvrax: entry 2 skipped\nnuvrax: card 3 is not enabled\n");

  std::vector<Message> got;
  HandMessagesTo(Collect, &got);
  EXPECT_EQ(got, (std::vector<Message>{{NoCard, "entry 2 skipped"}, {3, "card 3 is not enabled"}}));

  ::testing::internal::CaptureStderr();
  Say(1, "card 1 stopped answering");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "the handler's now, not standard error's";
  EXPECT_EQ(got.back(), (Message{1, "card 1 stopped answering"}));
  EXPECT_EQ(got.size(), 3u);

  // Taken away: standard error again, and kept for the next handler, which
  // gets only what came since.
  HandMessagesTo(nullptr, nullptr);
  ::testing::internal::CaptureStderr();
  Say(0, "card 0 is gone");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "nuvrax: card 0 is gone\n");
  EXPECT_EQ(got.size(), 3u);
  std::vector<Message> next;
  HandMessagesTo(Collect, &next);
  EXPECT_EQ(next, (std::vector<Message>{{0, "card 0 is gone"}}));
}

TEST_F(LibraryMessages, TheTextIsHandedWholeWhateverBytesItHolds) {
  std::vector<Message> got;
  HandMessagesTo(Collect, &got);
  const char bytes[] = "entry \"a\0b\xFF\r\": skipped";
  const std::string text(bytes, sizeof bytes - 1);
  Say(NoCard, text);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].text, text);
}

TEST_F(LibraryMessages, KeepsABoundedNumberAndSaysHowManyWereNot) {
  struct Case {
    size_t beyond;
    const char* last;
  };
  for (const Case& c : {Case{1, "1 further message was written to standard error only"},
                        Case{5, "5 further messages were written to standard error only"}}) {
    ForgetKept();
    const size_t said = NUVRAX_KEPT_MESSAGES + c.beyond;
    ::testing::internal::CaptureStderr();
    for (size_t i = 0; i < said; ++i) Say(static_cast<int32_t>(i % 4), "message " + std::to_string(i));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(static_cast<size_t>(std::count(err.begin(), err.end(), '\n')), said) << "every one on standard error";

    std::vector<Message> got;
    HandMessagesTo(Collect, &got);
    ASSERT_EQ(got.size(), NUVRAX_KEPT_MESSAGES + 1u);
    EXPECT_EQ(got.front(), (Message{0, "message 0"})) << "the first ones are kept: they explain the card list";
    EXPECT_EQ(got[NUVRAX_KEPT_MESSAGES - 1].text, "message " + std::to_string(NUVRAX_KEPT_MESSAGES - 1));
    EXPECT_EQ(got.back(), (Message{NoCard, c.last}));
    HandMessagesTo(nullptr, nullptr);
  }
}

void SpoilErrno(void*, int32_t, const char*, size_t) { errno = EPERM; }

TEST_F(LibraryMessages, ErrnoStaysTheCallers) {
  ::testing::internal::CaptureStderr();
  errno = ENXIO;
  Say(NoCard, "kept");
  EXPECT_EQ(errno, ENXIO);
  ::testing::internal::GetCapturedStderr();
  errno = ENXIO;
  HandMessagesTo(SpoilErrno, nullptr);
  EXPECT_EQ(errno, ENXIO);
  Say(2, "handed");
  EXPECT_EQ(errno, ENXIO);
}

// Several threads, each working on a card of its own, say things at once:
// the handler's calls never overlap (the collector takes no lock of its own),
// and each thread's messages arrive whole and in its order.
TEST_F(LibraryMessages, ThreadsSayingAtOnceAreHandedOneAtATime) {
  std::vector<Message> got;
  HandMessagesTo(Collect, &got);
  constexpr int Threads = 4;
  constexpr int Each = 2000;
  std::vector<std::thread> threads;
  for (int card = 0; card < Threads; ++card) {
    threads.emplace_back([card] {
      for (int i = 0; i < Each; ++i) Say(card, std::to_string(i));
    });
  }
  for (std::thread& thread : threads) thread.join();
  ASSERT_EQ(got.size(), static_cast<size_t>(Threads * Each));
  std::vector<int> next(Threads, 0);
  for (const Message& message : got) {
    ASSERT_GE(message.card, 0);
    ASSERT_LT(message.card, Threads);
    EXPECT_EQ(message.text, std::to_string(next[static_cast<size_t>(message.card)]++));
  }
}

}  // namespace
