#include "app/bridge.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/dialogs/dialogs.hpp"
#include "rt/runtime.hpp"

namespace quillmere::bridge {
namespace {

using user_event::UserEvent;
using Event = server::ServerEvent;
using service::ServiceStatus;

// The bridge over channels of the test's own, keeping every post with the viewing flag at the
// moment it was posted.
class BridgeTest : public ::testing::Test {
 public:
  struct Post {
    UserEvent event;
    bool viewing;
  };

  void make_events(std::size_t capacity) {
    auto [tx, rx] = rt::broadcast::channel<Event>(capacity);
    events.emplace(std::move(tx));
    events_in.emplace(std::move(rx));
  }

  // Runs the bridge until it ends by itself.
  void run() {
    user_event::Proxy proxy(inbox);
    runtime.block_on([&]() {
      return bridge::run(proxy, std::move(status.second), std::move(*events_in), viewing);
    });
  }

  template <class T>
  std::vector<const T*> posted() const {
    std::vector<const T*> found;
    for (const Post& p : posts) {
      if (const auto* e = std::get_if<T>(&p.event.kind)) found.push_back(e);
    }
    return found;
  }

  rt::runtime::Runtime runtime;
  std::optional<rt::broadcast::Sender<Event>> events;
  std::optional<rt::broadcast::Receiver<Event>> events_in;
  std::pair<rt::watch::Sender<ServiceStatus>, rt::watch::Receiver<ServiceStatus>> status =
      rt::watch::channel(ServiceStatus{ServiceStatus::Starting{}});
  std::shared_ptr<std::atomic<bool>> viewing = std::make_shared<std::atomic<bool>>(false);
  std::vector<Post> posts;
  std::shared_ptr<user_event::Inbox> inbox = std::make_shared<user_event::Inbox>(
      [this](UserEvent e) { posts.push_back(Post{std::move(e), viewing->load()}); });
};

TEST_F(BridgeTest, ViewingFollowsTheViewAndTheConnection) {
  make_events(64);
  events->send({Event::ViewStarted{"a"}});
  events->send({Event::Disconnected{"a"}});
  events->send({Event::ViewStarted{"b"}});
  events->send({Event::Replaced{"b", "c"}});
  events->send({Event::ViewStarted{"c"}});
  events->send({Event::ViewStopped{"c"}});
  events->send({Event::ViewStarted{"c"}});
  events.reset();  // the stream closes: the bridge ends after what is queued
  run();
  ASSERT_EQ(posts.size(), 4u) << "only the starts post";
  for (const Post& p : posts) {
    EXPECT_TRUE(std::holds_alternative<UserEvent::ViewStarted>(p.event.kind));
    EXPECT_TRUE(p.viewing) << "the flag is set before the post";
  }
  EXPECT_TRUE(viewing->load()) << "the last view still runs";
}

TEST_F(BridgeTest, NoticesCarryTheirTextsAndTheRestPostsNothing) {
  make_events(64);
  events->send({Event::Listening{47811}});
  events->send({Event::Connected{"a", "Pixel"}});
  events->send({Event::RemoteConnected{"a", "Pixel"}});
  events->send({Event::RelayStatusChanged{relay::RelayStatus::Online}});
  events->send({Event::RelaySeatTaken{}});
  events->send({Event::RdpOpened{"a", "Pixel", true}});
  events->send({Event::RdpClosed{"a", "Pixel", 1, 2, true}});
  events->send({Event::FileReceived{"a", "photo.jpg", false}});
  events->send({Event::FileTaken{"a", "notes.txt", true}});
  events.reset();
  run();
  ASSERT_EQ(posts.size(), 5u);
  ASSERT_EQ(posted<UserEvent::RemoteConnected>().size(), 1u);
  EXPECT_EQ(posted<UserEvent::RemoteConnected>()[0]->name, "Pixel");
  EXPECT_EQ(posted<UserEvent::RelaySeatTaken>().size(), 1u);
  ASSERT_EQ(posted<UserEvent::RdpStarted>().size(), 1u);
  EXPECT_TRUE(posted<UserEvent::RdpStarted>()[0]->remote);
  const auto toasts = posted<UserEvent::Toast>();
  ASSERT_EQ(toasts.size(), 2u);
  EXPECT_EQ(toasts[0]->text, "휴대폰에서 파일을 받았습니다: photo.jpg");
  EXPECT_EQ(toasts[1]->text, "휴대폰이 파일을 가져갔습니다: notes.txt");
}

TEST_F(BridgeTest, ALagIsOneRefreshAndTheRestFollows) {
  make_events(4);
  for (int i = 0; i < 10; ++i) events->send({Event::FileReceived{"a", "f" + std::to_string(i), false}});
  events.reset();
  run();
  EXPECT_EQ(posted<UserEvent::StatusChanged>().size(), 1u);
  const auto toasts = posted<UserEvent::Toast>();
  ASSERT_EQ(toasts.size(), 4u) << "the four newest are still told";
  EXPECT_EQ(toasts.back()->text, "휴대폰에서 파일을 받았습니다: f9");
}

TEST_F(BridgeTest, StatusChangesPostAndTheWatchsEndEndsTheBridge) {
  make_events(64);
  status.first.send(ServiceStatus{ServiceStatus::Running{47811}});
  { auto gone = std::move(status.first); }
  run();  // ends although the event stream stays open
  EXPECT_EQ(posted<UserEvent::StatusChanged>().size(), 1u);
}

TEST_F(BridgeTest, AFailedPostEndsTheBridge) {
  make_events(64);
  events->send({Event::RelaySeatTaken{}});
  inbox->close();
  run();  // both sources stay open
  EXPECT_TRUE(posts.empty());
}

}  // namespace
}  // namespace quillmere::bridge
