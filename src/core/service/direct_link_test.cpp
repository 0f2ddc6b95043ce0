// The direct-connection task against a scripted port mapper, with short renewal and retry
// intervals: what it publishes, logs and asks the mapper, and in which order.
#include "core/service/direct_link.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "rt/time.hpp"
#include "support/log_capture.hpp"
#include "support/server_state.hpp"

namespace quillmere::direct_link {
namespace {

using namespace std::chrono_literals;
using direct::DirectProblem;
using direct::DirectStatus;
using direct::SocketAddressV4;
using Opened = Result<SocketAddressV4, DirectProblem>;
using Clock = std::chrono::steady_clock;

constexpr auto kWait = 5s;  // bounds every wait of a test, so a fault fails, not hangs
const SocketAddressV4 kPublicA{asio::ip::make_address_v4("203.0.113.7"), 40000};
const SocketAddressV4 kPublicB{asio::ip::make_address_v4("203.0.113.8"), 40001};
const auto kRouter = asio::ip::make_address_v4("192.168.1.1");

// A port mapper that answers open() from a script (Refused once it runs out), can hold an
// open() until released, and records its calls with the time they began.
class FakeMapper final : public direct::PortMapper {
 public:
  Opened open(std::uint16_t) override {
    std::unique_lock lock(mutex_);
    calls_.push_back("open");
    open_times_.push_back(Clock::now());
    changed_.notify_all();
    changed_.wait(lock, [&] { return !hold_; });
    Opened result = Err(DirectProblem::Refused);
    if (!script_.empty()) {
      result = script_.front();
      script_.pop_front();
    }
    if (result) mapped_ = true;
    return result;
  }
  void close() override {
    std::this_thread::sleep_for(close_takes_);
    std::lock_guard lock(mutex_);
    calls_.push_back("close");
    mapped_ = false;
    changed_.notify_all();
  }
  std::optional<asio::ip::address_v4> gateway() const override {
    std::lock_guard lock(mutex_);
    if (!mapped_) return std::nullopt;
    return router_;
  }

  void script(std::vector<Opened> results, std::optional<asio::ip::address_v4> router = kRouter) {
    std::lock_guard lock(mutex_);
    script_.assign(results.begin(), results.end());
    router_ = router;
  }
  void hold(bool on) {
    std::lock_guard lock(mutex_);
    hold_ = on;
    changed_.notify_all();
  }
  void close_takes(std::chrono::milliseconds d) { close_takes_ = d; }
  // Waits until `n` calls have been made.
  bool wait_calls(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kWait, [&] { return calls_.size() >= n; });
  }
  // Waits until the latest call is `call`.
  bool wait_last(const std::string& call) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kWait, [&] { return !calls_.empty() && calls_.back() == call; });
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<Clock::time_point> open_times() const {
    std::lock_guard lock(mutex_);
    return open_times_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Opened> script_;
  std::optional<asio::ip::address_v4> router_;
  std::vector<std::string> calls_;
  std::vector<Clock::time_point> open_times_;
  bool hold_ = false;
  bool mapped_ = false;
  std::chrono::milliseconds close_takes_{0};
};

std::string text(const DirectStatus& status) {
  return std::visit(
      [](const auto& s) -> std::string {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, DirectStatus::Off>) return "Off";
        if constexpr (std::is_same_v<S, DirectStatus::Opening>) return "Opening";
        if constexpr (std::is_same_v<S, DirectStatus::Open>) {
          return "Open " + s.address.address.to_string() + ":" + std::to_string(s.address.port);
        }
        if constexpr (std::is_same_v<S, DirectStatus::Failed>) return "Failed " + std::string(direct::name(s.problem));
      },
      status.state);
}

class DirectLinkTest : public ::testing::Test {
 protected:
  DirectLinkTest() {
    state.edit_settings([](settings::Settings& s) {
      s.allow_remote = true;
      s.allow_direct = true;
    });
  }

  // A test that failed early still stops its task before the runtime goes.
  ~DirectLinkTest() override {
    mapper->hold(false);
    if (task && !task->is_finished()) stop();
  }

  void start() {
    task = rt::task::spawn(runtime.executor(),
                           [shared = state.shared, mapper = mapper] { return run(shared, mapper, 47811); });
  }
  void direct_flag(bool on) {
    state.edit_settings([on](settings::Settings& s) { s.allow_direct = on; });
  }
  std::string status() const { return text(*state.shared->direct_status.borrow()); }
  // Waits until the published status reads `want`.
  bool wait_status(const std::string& want) const {
    const auto until = Clock::now() + kWait;
    while (status() != want) {
      if (Clock::now() > until) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }
  // The DirectStatusChanged events sent so far.
  std::vector<std::string> events() {
    while (true) {
      auto event = server_events.try_recv();
      if (!event) break;
      if (const auto* changed = std::get_if<server::ServerEvent::DirectStatusChanged>(&event->kind)) {
        seen_events.push_back(text(changed->status));
      }
    }
    return seen_events;
  }
  std::optional<asio::ip::address_v4> router_ip() {
    return state.shared->router_ip.with([](const std::optional<asio::ip::address_v4>& ip) { return ip; });
  }
  // The task's log lines, each from its message on (the sink's pattern may put more before it).
  std::vector<std::string> logged() const {
    std::vector<std::string> out;
    for (const auto& line : log.lines()) {
      const auto at = line.find("직접 연결");
      std::string message = line.substr(at == std::string::npos ? 0 : at);
      while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
      out.push_back(message);
    }
    return out;
  }
  void stop() {
    if (state.shutdown) state.shutdown->send(true);
    runtime.block_on([this]() -> asio::awaitable<void> { (void)co_await task->join(); });
  }

  rt::runtime::Runtime runtime;
  test::ServerState state{[](server::ServerConfig& c) {
    c.direct_renew = 300ms;
    c.direct_retry = 1000ms;  // a kept renewal failure waits a fifth of it
  }};
  std::shared_ptr<FakeMapper> mapper = std::make_shared<FakeMapper>();
  test::LogCapture log{log::get("quillmere_core::direct"), 32};
  rt::broadcast::Receiver<server::ServerEvent> server_events = state.shared->events.subscribe();
  std::vector<std::string> seen_events;
  std::optional<rt::task::Handle<void>> task;
};

TEST_F(DirectLinkTest, OpensRenewsAndRemovesTheMappingAsTheFlagAsks) {
  // Later renewals (a loaded machine may fit more in before the flag turns off) keep B.
  mapper->script({kPublicA, kPublicA, kPublicB, kPublicB, kPublicB, kPublicB, kPublicB, kPublicB});
  start();
  ASSERT_TRUE(wait_status("Open 203.0.113.7:40000"));
  EXPECT_EQ(router_ip(), kRouter) << "the router address is stored before Open is published";
  ASSERT_TRUE(mapper->wait_calls(3));  // two renewals, the second with a new address
  ASSERT_TRUE(wait_status("Open 203.0.113.8:40001"));
  EXPECT_EQ(events(), (std::vector<std::string>{"Opening", "Open 203.0.113.7:40000", "Open 203.0.113.8:40001"}))
      << "a renewal with the same address publishes nothing";
  EXPECT_EQ(logged(), (std::vector<std::string>{"직접 연결: 공유기에 포트를 열었습니다(203.0.113.7:40000)",
                                                   "직접 연결: 공유기에 포트를 열었습니다(203.0.113.8:40001)"}));

  direct_flag(false);
  ASSERT_TRUE(wait_status("Off"));
  ASSERT_TRUE(mapper->wait_last("close"));
  EXPECT_EQ(router_ip(), std::nullopt);
  const auto before_stop = mapper->calls();
  EXPECT_EQ(std::count(before_stop.begin(), before_stop.end(), "close"), 1);
  stop();
  EXPECT_EQ(mapper->calls(), before_stop) << "nothing more to remove at the stop";
  EXPECT_EQ(status(), "Off");
}

TEST_F(DirectLinkTest, TwoRenewalFailuresKeepOpenAndTheThirdFails) {
  mapper->script({kPublicA, Err(DirectProblem::Refused), Err(DirectProblem::NoGateway), Err(DirectProblem::Refused),
                  Err(DirectProblem::NotPublic)});
  start();
  ASSERT_TRUE(wait_status("Open 203.0.113.7:40000"));
  ASSERT_TRUE(wait_status("Failed Refused"));
  ASSERT_TRUE(mapper->wait_calls(5));
  ASSERT_TRUE(wait_status("Failed NotPublic"));
  EXPECT_EQ(events(), (std::vector<std::string>{"Opening", "Open 203.0.113.7:40000", "Failed Refused", "Opening",
                                                "Failed NotPublic"}));
  EXPECT_EQ(logged(), (std::vector<std::string>{
                             "직접 연결: 공유기에 포트를 열었습니다(203.0.113.7:40000)",
                             "직접 연결: 기한을 늘리지 못했습니다(Refused, 1번째). 조금 뒤 다시 해 봅니다",
                             "직접 연결: 기한을 늘리지 못했습니다(NoGateway, 2번째). 조금 뒤 다시 해 봅니다",
                             "직접 연결: 공유기에 포트를 열지 못했습니다(Refused)",
                             "직접 연결: 공유기에 포트를 열지 못했습니다(NotPublic)",
                         }));
  const auto at = mapper->open_times();
  EXPECT_GE(at[1] - at[0], 300ms) << "renewal interval";
  EXPECT_GE(at[2] - at[1], 200ms) << "a fifth of the retry interval";
  EXPECT_LT(at[2] - at[1], 900ms);
  EXPECT_GE(at[4] - at[3], 1000ms) << "the retry interval after Failed";
  stop();
  EXPECT_EQ(status(), "Off");
}

TEST_F(DirectLinkTest, TheFlagTurningOffDuringAnOpenPublishesOffAtOnceAndRemovesTheLateMapping) {
  mapper->script({kPublicA});
  mapper->hold(true);
  start();
  ASSERT_TRUE(mapper->wait_calls(1));
  ASSERT_TRUE(wait_status("Opening"));
  direct_flag(false);
  ASSERT_TRUE(wait_status("Off")) << "while the open still runs";
  mapper->hold(false);
  ASSERT_TRUE(mapper->wait_calls(2));
  EXPECT_EQ(mapper->calls(), (std::vector<std::string>{"open", "close"}));
  EXPECT_EQ(status(), "Off");
  EXPECT_EQ(events(), (std::vector<std::string>{"Opening", "Off"}));
  stop();
}

TEST_F(DirectLinkTest, AStopDuringAnOpenWaitsForItAndRemovesTheMapping) {
  mapper->script({kPublicA});
  mapper->hold(true);
  start();
  ASSERT_TRUE(mapper->wait_calls(1));
  state.shutdown->send(true);
  ASSERT_TRUE(wait_status("Off"));
  EXPECT_FALSE(task->is_finished());
  mapper->hold(false);
  runtime.block_on([this]() -> asio::awaitable<void> { (void)co_await task->join(); });
  EXPECT_EQ(mapper->calls(), (std::vector<std::string>{"open", "close"}));
}

TEST_F(DirectLinkTest, WithoutARouterAddressTheMappingIsOpenButNoPeerIsTheRouter) {
  mapper->script({kPublicA}, std::nullopt);
  start();
  ASSERT_TRUE(wait_status("Open 203.0.113.7:40000"));
  EXPECT_EQ(router_ip(), std::nullopt);
  stop();
}

TEST_F(DirectLinkTest, AStoppingServerLetsTheRemovalFinishPastItsOwnStopWait) {
  mapper->script({kPublicA, kPublicA, kPublicA, kPublicA});
  mapper->close_takes(server::kStopWait + 500ms);
  std::optional<rt::task::Handle<void>> direct_task = state.shared->tracker.spawn(
      runtime.executor(), [shared = state.shared, mapper = mapper] { return run(shared, mapper, 47811); });
  auto accept_loop = rt::task::spawn(runtime.executor(),
                                     []() -> asio::awaitable<void> { co_await rt::time::sleep_for(1h); });
  server::ServerHandle handle{state.shared, std::move(*state.shutdown), accept_loop, direct_task, 47811};
  ASSERT_TRUE(wait_status("Open 203.0.113.7:40000"));
  runtime.block_on([&]() -> asio::awaitable<void> { co_await handle.shutdown(); });
  const auto calls = mapper->calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), "close") << "removed before the stop returned";
  EXPECT_EQ(status(), "Off");
}

}  // namespace
}  // namespace quillmere::direct_link
