/*
 * Follows a heap object through a window's message queue, where it travels in one of the two
 * message words, and shows who frees it on each way out. A typed message posts a unique_ptr with a
 * plain number in the other word, and the handler turns both words back into a unique_ptr with
 * Take. A count of live payloads shows the release by the handler, by a window that closes with
 * messages queued, and by a refused post. The last test lends an object instead: the sender keeps
 * it, and the loan ends when Send returns.
 */
#include "platform/owned_message.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>

using platform::LPARAM;
using platform::LRESULT;
using platform::MessageWindow;
using platform::PayloadWord;
using platform::ThreadMessageWindow;
using platform::WPARAM;

namespace {

// A payload that counts how many of it are alive.
struct Tracked {
  // Shared by the whole program, so a test that leaked a payload would upset the counts of the
  // tests after it.
  static std::atomic<int> alive;
  explicit Tracked(std::string t) : text(std::move(t)) { ++alive; }
  ~Tracked() { --alive; }
  std::string text;
};
std::atomic<int> Tracked::alive{0};

using InW = platform::OwnedMessage<2000, Tracked>;
using InL = platform::OwnedMessage<2001, Tracked, PayloadWord::kLParam>;

// A window whose owner never pumps: what is posted stays queued until it closes.
class IdleWindow : public MessageWindow {
 public:
  IdleWindow() : MessageWindow([](uint32_t, WPARAM, LPARAM) -> LRESULT { return 0; }) {}
  // Closes while this class is still whole; after this destructor a virtual call would no longer
  // reach its Wake.
  ~IdleWindow() override { Close(); }

 protected:
  void Wake() override {}
};

template <class Message>
void ExpectDeliveredWithTheOtherWord() {
  std::promise<std::pair<std::string, uintptr_t>> got;
  int aliveInHandler = -1;
  ThreadMessageWindow window([&](uint32_t msg, WPARAM w, LPARAM l) -> LRESULT {
    if (msg != Message::kId) return 0;
    auto payload = Message::Take(w, l);
    // Read while the unique_ptr still holds the object, and stored before the promise is set, so
    // the test sees it after get().
    aliveInHandler = Tracked::alive.load();
    // The number sits in the word the payload does not use: l for InW, w for InL.
    const uintptr_t other = Message::kId == InW::kId ? static_cast<uintptr_t>(l) : w;
    got.set_value({payload ? payload->text : "<null>", other});
    return 0;
  });
  ASSERT_TRUE(Message::Post(&window, std::make_unique<Tracked>("hello"), 42));
  const auto [text, other] = got.get_future().get();
  // Stop comes before the count is checked: the promise is set while the handler still holds the
  // payload, so right after get() the count could still be 1.
  window.Stop();
  EXPECT_EQ(text, "hello");
  EXPECT_EQ(other, 42u);
  EXPECT_EQ(aliveInHandler, 1);  // the handler held it ...
  EXPECT_EQ(Tracked::alive, 0);  // ... and its unique_ptr freed it
}

TEST(OwnedMessage, TheHandlerTakesThePayloadFromEitherWord) {
  ExpectDeliveredWithTheOtherWord<InW>();
  ExpectDeliveredWithTheOtherWord<InL>();
}

TEST(OwnedMessage, PayloadsStillQueuedAreFreedWhenTheWindowCloses) {
  {
    IdleWindow window;
    for (int i = 0; i < 10; ++i) {
      ASSERT_TRUE(InW::Post(&window, std::make_unique<Tracked>("w"), i));
      ASSERT_TRUE(InL::Post(&window, std::make_unique<Tracked>("l"), i));
    }
    // A message without payload in between frees nothing of the others.
    ASSERT_TRUE(window.Post(2002, 7, 8));
    // Ten rounds of two posts make 20 live payloads; message 2002 carries none.
    EXPECT_EQ(Tracked::alive, 20);
  }
  EXPECT_EQ(Tracked::alive, 0);
}

TEST(OwnedMessage, ARefusedPostFreesThePayloadAtOnce) {
  IdleWindow closed;
  closed.Close();
  EXPECT_FALSE(InW::Post(&closed, std::make_unique<Tracked>("late")));
  EXPECT_EQ(Tracked::alive, 0);
  // A null window refuses the post just as a closed one does, and the payload is freed before Post
  // returns.
  EXPECT_FALSE(InL::Post(nullptr, std::make_unique<Tracked>("nowhere")));
  EXPECT_EQ(Tracked::alive, 0);

  IdleWindow full;
  // With a limit of 1 the first post fills the queue and the second is refused.
  full.SetPostLimit(1);
  ASSERT_TRUE(InW::Post(&full, std::make_unique<Tracked>("first")));
  EXPECT_FALSE(InW::Post(&full, std::make_unique<Tracked>("over the limit")));
  EXPECT_EQ(Tracked::alive, 1);  // only the queued one
}

TEST(OwnedMessage, ANullPayloadArrivesAsNull) {
  std::promise<bool> wasNull;
  ThreadMessageWindow window([&](uint32_t msg, WPARAM w, LPARAM l) -> LRESULT {
    // The id check matters because a promise can be set only once; a second set_value would throw.
    if (msg == InW::kId) wasNull.set_value(InW::Take(w, l) == nullptr);
    return 0;
  });
  ASSERT_TRUE(InW::Post(&window, nullptr));
  EXPECT_TRUE(wasNull.get_future().get());
  window.Stop();
}

TEST(BorrowedMessage, ASendLendsTheObjectForTheHandlersTime) {
  using Lent = platform::BorrowedMessage<2003, Tracked, PayloadWord::kLParam>;
  std::string seen;
  ThreadMessageWindow window([&](uint32_t msg, WPARAM w, LPARAM l) -> LRESULT {
    if (msg == Lent::kId) seen = Lent::Get(w, l)->text + "/" + std::to_string(w);
    return 1;
  });
  Tracked mine("lent");
  // The pointer goes into the second word and the 5 into the first, hence "lent/5" below.
  const auto [w, l] = Lent::Words(&mine, 5);
  EXPECT_EQ(window.Send(Lent::kId, w, l), 1);
  window.Stop();
  EXPECT_EQ(seen, "lent/5");
  EXPECT_EQ(Tracked::alive, 1);  // still the sender's
}

}  // namespace
