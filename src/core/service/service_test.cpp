#include "core/service/service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/log.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"
#include "platform/fakes/fake_keychain.hpp"
#include "proto/message.hpp"
#include "proto/qr.hpp"
#include "support/log_capture.hpp"
#include "support/server_state.hpp"
#include "support/temp_dir.hpp"
#include "support/test_phone.hpp"

namespace quillmere::service {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using server::ServerEvent;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

constexpr auto kWait = 5s;  // bounds every wait, so a fault fails, not hangs
const asio::ip::address kLoopback = asio::ip::make_address("127.0.0.1");

// Statuses become plain text so that a whole sequence can be compared with `ElementsAre` and
// prints readably on a mismatch; a `Retrying` with 2 failures gives "Retrying 2". `std::visit`
// needs an overload for each alternative, so a new status kind will not compile until it has a
// text here.
std::string text(const ServiceStatus& s) {
  struct Describe {
    std::string operator()(ServiceStatus::Starting) const { return "Starting"; }
    std::string operator()(ServiceStatus::Running r) const { return "Running " + std::to_string(r.port); }
    std::string operator()(ServiceStatus::Retrying r) const { return "Retrying " + std::to_string(r.failures); }
    std::string operator()(ServiceStatus::Stopped) const { return "Stopped"; }
  };
  return std::visit(Describe{}, s.kind);
}

// Only `Listening` gets its text here; the other kinds go to the describer shared with the test
// support code.
std::string text(const ServerEvent& e) {
  if (const auto* l = std::get_if<ServerEvent::Listening>(&e.kind)) return "Listening " + std::to_string(l->port);
  return std::visit(test::DescribeEvent{}, e.kind);
}

// A free port of 127.0.0.1 for the protocol, found by binding port 0.
template <class Protocol>
std::uint16_t free_port(asio::io_context& io) {
  // The socket closes on return, so the number is free but not reserved: whoever needs the port
  // has to bind it afterwards.
  typename Protocol::socket socket(io, typename Protocol::endpoint(kLoopback, 0));
  return socket.local_endpoint().port();
}

// The next status the watch shows, none when nothing changes within `limit`.
asio::awaitable<std::optional<std::string>> next_status(rt::watch::Receiver<ServiceStatus>& watch,
                                                        rt::time::Clock::duration limit = kWait) {
  // Two results are nested here: the outer one fails when the time limit passes, the inner one
  // when the watch itself can report no more changes. Callers see none in both cases.
  auto changed = co_await rt::time::timeout(limit, watch.changed());
  if (!changed.ok() || !changed->ok()) co_return std::nullopt;
  // Reading with `borrow_and_update` also marks the value as seen, so the next call waits for a
  // newer one instead of giving this one again.
  co_return text(*watch.borrow_and_update());
}

TEST(Backoff, EntryPerFailureTheLastRepeatingTenSecondsWithoutAList) {
  const std::vector<Duration> production(std::begin(kBackoff), std::end(kBackoff));
  // Failure counts start at 1, so 1 picks the first entry and 4 the fourth; 0 is treated like 1.
  // From 5 on the last entry repeats, and the count of four billion, near the top of 32 bits,
  // shows that a huge value neither wraps nor reads past the list.
  const std::vector<std::pair<std::uint32_t, Clock::duration>> cases = {
      {0, 1s}, {1, 1s}, {2, 2s}, {3, 5s}, {4, 10s}, {5, 10s}, {7, 10s}, {4'000'000'000, 10s}};
  for (const auto& [failures, delay] : cases) EXPECT_EQ(backoff_delay(production, failures), delay) << failures;
  EXPECT_EQ(backoff_delay({}, 1), 10s);
  EXPECT_EQ(backoff_delay({}, 3), 10s);
}

// The statuses a watch showed: its value when it was made (unless Starting), then every change.
struct StatusLog {
  // How far the service has got when the watch is made is a matter of timing. Leaving out
  // "Starting" gives the same sequence whether or not the test was quick enough to see it.
  explicit StatusLog(const ServiceHandle& service) : watch(service.status_watch()) {
    const std::string now = text(*watch.borrow_and_update());
    if (now != "Starting") seen.push_back(now);
  }
  rt::watch::Receiver<ServiceStatus> watch;
  std::vector<std::string> seen;
};

// A service on 127.0.0.1 with short back-off waits, over a fake keychain, started by the test.
class ServiceTest : public ::testing::Test {
 protected:
  // Runs before each test body, which may still change `config` until it calls `start()`. `dir()`
  // can be used here because the members, `temp_` among them, are built before the constructor's
  // body.
  ServiceTest() {
    config.server = server_config::ServerConfig::production(dir());
    config.server.bind_address = kLoopback;
    config.server.ports = {};  // each test chooses its own, never the production ones
    config.server.port_mapper.reset();  // no router client: nothing is sent beyond loopback
    config.backoff = {20ms, 40ms, 60ms};
    config.discovery_port = free_port<udp>(io);
    // The same key cache serves the stores that tests open themselves on the settings folder,
    // before the service starts.
    config.keys = std::make_shared<secret::KeyCache>(keychain_);
  }

  std::filesystem::path dir() const { return temp_.path() / "settings"; }

  // A port the test holds with a listener of its own.
  std::uint16_t hold_port() {
    // The acceptor's constructor opens, binds and listens, so the port is taken as soon as this
    // returns. It stays taken until `held` is cleared.
    held.emplace_back(io, tcp::endpoint(kLoopback, 0));
    return held.back().local_endpoint().port();
  }

  // Pairs phone 1 in the settings folder before the service opens it; gives the certificate.
  test::Bytes pair_phone() {
    // The store is local to this function and is gone on return, so it is not open side by side
    // with the service's own. Failures throw because gtest's `ASSERT_` macros cannot be used in a
    // function that returns a value.
    auto store = identity::Store::open(dir(), config.keys);
    if (!store.ok()) throw std::runtime_error("no store");
    const test::Phone phone = test::phone(1);
    identity::PairedDevice device;
    device.id = phone.id;
    device.name = phone.name;
    // Only the token's hash goes into the store; the phone presents the token itself later, in its
    // Hello.
    device.token_hash = pairing::token_hash(phone.token);
    if (!store->add_device(std::move(device)).ok()) throw std::runtime_error("not paired");
    return store->identity().cert;
  }

  // Gives the handle as soon as `run` has one, which does not mean that a port is open: the
  // service may be retrying. Tests wait for the status they need with `until`.
  ServiceHandle start() {
    auto handle = runtime.block_on([&]() -> asio::awaitable<Result<ServiceHandle, identity::Error>> {
      co_return co_await run(config, nullptr);
    });
    if (!handle.ok()) throw std::runtime_error("the service did not start: " + handle.error().text);
    return std::move(*handle);
  }

  // Takes the handle by value, so the caller gives it up and cannot use it after the stop.
  // Capturing by reference is fine here, as `block_on` returns only when the coroutine has ended.
  void stop(ServiceHandle handle) {
    runtime.block_on([&]() -> asio::awaitable<void> {
      auto stopped = co_await rt::time::timeout(kWait, std::move(handle).stop());
      EXPECT_TRUE(stopped.ok()) << "stop did not complete";
    });
  }

  // Adds the changes until `last` (or until nothing changes within kWait); gives all seen.
  const std::vector<std::string>& until(StatusLog& log, const std::string& last) {
    runtime.block_on([&]() -> asio::awaitable<void> {
      // Returns at once when `last` is already the newest entry. If the awaited status does not
      // come, the loop ends with a shorter or different list, and the caller's comparison reports
      // it.
      while (log.seen.empty() || log.seen.back() != last) {
        auto next = co_await next_status(log.watch);
        if (!next) break;
        log.seen.push_back(*next);
      }
    });
    return log.seen;
  }

  // Declared before `held`, so that the acceptors are destroyed before the context they belong to.
  // Since nobody runs it, only blocking calls work on its sockets.
  asio::io_context io;  // for the test's own sockets, never run
  std::vector<tcp::acceptor> held;
  rt::runtime::Runtime runtime;
  test::TempDir temp_{"service"};
  std::shared_ptr<keychain::FakeKeychain> keychain_ = std::make_shared<keychain::FakeKeychain>();
  ServiceConfig config;
};

// The expected text, in the same form as `text` gives for a running service.
std::string running(std::uint16_t port) { return "Running " + std::to_string(port); }

TEST_F(ServiceTest, RetriesWithTheBackoffUntilThePortIsFreeThenRunsAndForwardsEvents) {
  const test::Bytes cert = pair_phone();
  const std::uint16_t port = hold_port();
  config.server.ports = {port};
  // Made before the start, so that the first failure's line is caught as well.
  test::LogCapture log(log::get("quillmere_core::service"), 8);
  const auto started = Clock::now();
  ServiceHandle service = start();
  StatusLog status(service);
  // Subscribed while the port is still held, so the `Listening` event of the later successful
  // start cannot be missed.
  auto events = service.events();

  // Waiting for the third failure before the port is let go fixes the sequence: the attempt after
  // it is the one that succeeds.
  until(status, "Retrying 3");
  held.clear();  // the next start can bind
  EXPECT_THAT(until(status, running(port)), ::testing::ElementsAre("Retrying 1", "Retrying 2", "Retrying 3", running(port)));
  // Three failures mean three waits, 20 + 40 + 60 = 120 ms in all. Only the lower bound is
  // checked, because the upper one depends on how busy the machine is.
  EXPECT_GE(Clock::now() - started, 20ms + 40ms + 60ms);
  // Three failures in a row are one line, naming the port; the start that works says so too.
  const auto lines = log.lines();
  // An `ASSERT`, since the lines below index into the list.
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_NE(lines[0].find("서버를 열지 못했습니다: 포트 " + std::to_string(port) + "을(를) 열 수 없음: "),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("서버를 열었습니다: 포트 " + std::to_string(port)), std::string::npos) << lines[1];

  // A phone's session on the running server: its events reach the service's subscribers; of the
  // Listening events only the supervisor's, not the server's own.
  runtime.block_on([&]() -> asio::awaitable<void> {
    // Uses the runtime's executor and not `io`: an asynchronous operation on `io` would never
    // complete, as nothing runs it.
    tcp::socket socket(co_await asio::this_coro::executor);
    co_await socket.async_connect({kLoopback, port}, asio::use_awaitable);
    auto phone = co_await test::TestPhone::connect(std::move(socket), cert, kWait);
    // `ASSERT_TRUE` contains a plain `return`, which a coroutine does not allow, so the check and
    // the early `co_return` are two statements.
    EXPECT_TRUE(phone.ok());
    if (!phone.ok()) co_return;
    const test::Phone who = test::phone(1);
    const message::Message hello = message::Hello{1, 1, who.id, who.token_text()};
    (void)co_await phone->send(hello);
    EXPECT_TRUE((co_await phone->recv()).ok());
    std::vector<std::string> got;
    // Two events are expected. A timeout or a closed channel leaves the loop early, and the
    // comparison below then shows what did arrive.
    while (got.size() < 2) {
      auto e = co_await rt::time::timeout(kWait, events.recv());
      if (!e.ok() || !e->ok()) break;
      got.push_back(text(**e));
    }
    EXPECT_THAT(got, ::testing::ElementsAre("Listening " + std::to_string(port), "Connected phone-1 폰 1"));
    // Checked inside the coroutine while `phone` is still in scope; its connection goes away with
    // it when the coroutine ends.
    EXPECT_EQ(service.active_device(), "phone-1");
  });
  stop(std::move(service));
  // The log has a receiver of its own, so the final status can be read although the handle is used
  // up.
  EXPECT_EQ(until(status, "Stopped").back(), "Stopped");
}

TEST_F(ServiceTest, AnEmptyPortListFailsWithNoPortAvailableAndAStopEndsTheBackoffAtOnce) {
  config.server.ports = {};
  // With no list, `backoff_delay` gives 10 s for any count, long enough to tell a stop that cuts
  // the wait short from one that sits it out.
  config.backoff = {};  // every failure waits 10 s
  test::LogCapture log(log::get("quillmere_core::service"), 8);
  ServiceHandle service = start();
  StatusLog status(service);
  EXPECT_THAT(until(status, "Retrying 1"), ::testing::ElementsAre("Retrying 1"));
  EXPECT_NE(log.last().find("서버를 열지 못했습니다: no port available"), std::string::npos) << log.last();
  const bool quiet = runtime.block_on([&]() -> asio::awaitable<bool> {
    // A second attempt would fail too and show "Retrying 2"; no change for 200 ms means that the
    // service is still waiting.
    const auto next = co_await next_status(status.watch, 200ms);
    co_return !next.has_value();
  });
  EXPECT_TRUE(quiet) << "no second attempt before the 10 s wait";

  const auto stopping = Clock::now();
  stop(std::move(service));
  // The tighter limit is in `stop` itself, which gives the service only `kWait`, 5 s, to end.
  EXPECT_LT(Clock::now() - stopping, 10s);
  EXPECT_THAT(until(status, "Stopped"), ::testing::ElementsAre("Retrying 1", "Stopped"));
}

TEST_F(ServiceTest, WithTheFirstPortsTakenTheFirstFreeOneIsUsedAndAStopGoesStraightToStopped) {
  for (int i = 0; i < 4; ++i) config.server.ports.push_back(hold_port());
  // Asked for while the four ports are still held, so the system cannot hand out one of them
  // again.
  const std::uint16_t free = free_port<tcp>(io);
  config.server.ports.push_back(free);
  ServiceHandle service = start();
  StatusLog status(service);
  until(status, running(free));
  stop(std::move(service));
  // No "Retrying" comes first: ports passed over within one start do not count as a failure when a
  // later one in the list can be bound.
  EXPECT_THAT(until(status, "Stopped"), ::testing::ElementsAre(running(free), "Stopped"));
}

TEST_F(ServiceTest, DroppingTheHandleStopsTheService) {
  const std::uint16_t port = free_port<tcp>(io);
  config.server.ports = {port};
  // An `optional`, so that the test can destroy the handle at a moment of its choosing with
  // `reset()`.
  std::optional<ServiceHandle> service = start();
  StatusLog status(*service);
  until(status, running(port));
  service.reset();
  EXPECT_THAT(until(status, "Stopped"), ::testing::ElementsAre(running(port), "Stopped"));
}

TEST_F(ServiceTest, TheDiscoveryPortIsRetriedWhileTakenAndReleasedAtStop) {
  const std::uint16_t port = config.discovery_port;
  // Bound before the service starts, so its first attempt on the discovery port has to fail.
  std::optional<udp::socket> taken(std::in_place, io, udp::endpoint(kLoopback, port));
  // Tries the port with the `bind` overload that reports through `ec` instead of throwing. The
  // probe closes when the lambda returns, so asking does not keep the port taken.
  const auto bindable = [&] {
    udp::socket probe(io);
    probe.open(udp::v4());
    boost::system::error_code ec;
    probe.bind(udp::endpoint(kLoopback, port), ec);
    return !ec;
  };
  // No server can start with an empty list, which also shows that the discovery port is handled
  // independently of the server.
  config.server.ports = {};
  test::LogCapture log(log::get("quillmere_core::service"), 16);
  ServiceHandle service = start();
  // Only the part up to the colon is compared; the text after it is left open.
  const std::string warning = "찾기 포트 " + std::to_string(port) + "을(를) 열지 못했습니다: ";
  const auto warned = [&] {
    for (const auto& line : log.lines()) {
      if (line.find(warning) != std::string::npos) return true;
    }
    return false;
  };
  // One deadline covers both polling loops, so together they take at most about 5 s. The service
  // works on in the runtime while this thread sleeps.
  const auto deadline = Clock::now() + kWait;
  while (!warned() && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(warned());

  // Once the port is free the loop binds it and says so; the retries before were not logged
  // again.
  taken.reset();
  const std::string opened = "찾기 포트 " + std::to_string(port) + "을(를) 열었습니다";
  while (log.count(opened) == 0 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  // Now it is the service that holds the port, so the probe has to fail.
  EXPECT_FALSE(bindable());
  EXPECT_EQ(log.count(warning), 1u) << ::testing::PrintToString(log.lines());
  EXPECT_EQ(log.count(opened), 1u);

  stop(std::move(service));
  EXPECT_TRUE(bindable()) << "the responder's socket is released at stop";
}

// Sends a discover request to the service's discovery port from 127.0.0.1 and gives the answer.
asio::awaitable<std::optional<message::Announce>> ask(std::uint16_t discovery_port, std::string nonce) {
  udp::socket socket(co_await asio::this_coro::executor, udp::endpoint(kLoopback, 0));
  // Kept in a variable of the coroutine because `asio::buffer` only refers to the bytes; they have
  // to live until the send completes.
  const std::string request = message::encode(message::Discover{1, std::move(nonce)});
  co_await socket.async_send_to(asio::buffer(request), udp::endpoint(kLoopback, discovery_port), asio::use_awaitable);
  std::string answer(discovery::kDatagramBytes, '\0');
  udp::endpoint from;
  auto got = co_await rt::time::timeout(kWait, socket.async_receive_from(asio::buffer(answer), from, asio::use_awaitable));
  if (!got.ok()) co_return std::nullopt;
  // Cut to the bytes received before decoding, otherwise the zero padding of the buffer would be
  // part of the message.
  answer.resize(*got);
  auto decoded = message::decode(answer);
  if (!decoded.ok() || !std::holds_alternative<message::Announce>(*decoded)) co_return std::nullopt;
  co_return std::get<message::Announce>(*decoded);
}

TEST_F(ServiceTest, DiscoveryAnswersWithPortZeroUntilAServerRunsThenWithItsPort) {
  // The id is read before the service starts, and the store closes again when the lambda returns.
  // The answer must carry the same id, so the service has to take up the identity already in the
  // folder.
  const std::string pc_id = [&] {
    auto store = identity::Store::open(dir(), config.keys);
    return store.ok() ? store->identity().pc_id : std::string();
  }();
  const std::uint16_t port = hold_port();
  config.server.ports = {port};
  ServiceHandle service = start();
  StatusLog status(service);
  // By now one start has failed and the port is still held, so no server can be running when the
  // first question is asked.
  until(status, "Retrying 1");

  // A nonce outside ASCII shows that the text comes back unchanged through encoding and decoding.
  const auto before = runtime.block_on([&] { return ask(config.discovery_port, "첫 번째"); });
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(before->nonce, "첫 번째");
  EXPECT_EQ(before->pc_id, pc_id);
  EXPECT_EQ(before->name, discovery::pc_name());
  EXPECT_EQ(before->port, 0u);

  // Frees the port for the next attempt; the second question waits for the running status, as the
  // answer gives 0 before it.
  held.clear();
  until(status, running(port));
  const auto after = runtime.block_on([&] { return ask(config.discovery_port, "n2"); });
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->port, port);
  stop(std::move(service));
}

// ---- Watching a running server -----------------------------------------------------------

TEST(WatchUntilFailure, ForwardsAllButListeningGoesOnAfterALagAndFailsWhenTheChannelCloses) {
  rt::runtime::Runtime runtime;
  // `stop_sender` is not used again but has to stay alive: a sender that is gone counts as a stop
  // request, and the result would be `Stop` instead of `Failed`.
  auto [stop_sender, stop] = rt::watch::channel(false);
  auto service_events = rt::broadcast::channel<ServerEvent>(server::kEventCapacity);
  auto server_events = std::optional(rt::broadcast::channel<ServerEvent>(server::kEventCapacity));
  const auto connected = [](int n) { return ServerEvent{ServerEvent::Connected{"phone-" + std::to_string(n), "폰"}}; };

  // More than the channel keeps: the first ones are lost to the lag.
  for (int n = 0; n < 70; ++n) server_events->first.send(connected(n));
  server_events->first.send({ServerEvent::Listening{47811}});
  server_events->first.send({ServerEvent::Disconnected{"phone-69"}});
  // Moved out first, since the `reset()` below destroys the whole pair, receiver included.
  auto receiver = std::move(server_events->second);
  server_events.reset();  // the server's channel closes

  const WatchEnd end = runtime.block_on([&]() -> asio::awaitable<WatchEnd> {
    co_return co_await watch_until_failure(stop, receiver, service_events.first);
  });
  EXPECT_EQ(end, WatchEnd::Failed);
  std::vector<std::string> got;
  for (auto e = service_events.second.try_recv(); e.ok(); e = service_events.second.try_recv()) got.push_back(text(*e));
  // 70 connects, one `Listening` and one `Disconnected` make 72 events. With 64 kept, the oldest 8
  // are lost, phone-0 to phone-7, so phone-8 comes first; the `Listening` is filtered out, which
  // leaves 63.
  ASSERT_EQ(got.size(), 63u) << "64 kept, less the Listening";
  EXPECT_EQ(got.front(), "Connected phone-8 폰");
  EXPECT_EQ(got.back(), "Disconnected phone-69");
}

TEST(WatchUntilFailure, EndsWithStopOnAStopRequestOrWhenItsSenderGoes) {
  rt::runtime::Runtime runtime;
  for (const bool drop : {false, true}) {
    std::optional<rt::watch::Sender<bool>> stop_sender;
    auto [sender, stop] = rt::watch::channel(false);
    // A structured binding cannot be destroyed early, so the sender moves into an `optional` that
    // can be reset.
    stop_sender.emplace(std::move(sender));
    auto service_events = rt::broadcast::channel<ServerEvent>(server::kEventCapacity);
    // The pair stays whole, so the server's channel is open throughout and the stop is the only
    // reason to end. The stop comes before the call below, which therefore has to notice a change
    // that has already happened.
    auto server_events = rt::broadcast::channel<ServerEvent>(server::kEventCapacity);
    if (drop) {
      stop_sender.reset();
    } else {
      stop_sender->send(true);
    }
    const WatchEnd end = runtime.block_on([&]() -> asio::awaitable<WatchEnd> {
      co_return co_await watch_until_failure(stop, server_events.second, service_events.first);
    });
    EXPECT_EQ(end, WatchEnd::Stop) << drop;
  }
}

// ---- The handle --------------------------------------------------------------------------

// A handle on service state the test builds itself, with no supervisor behind it.
class ServiceHandleTest : public ::testing::Test {
 protected:
  ServiceHandleTest() {
    // The store, gate and logs are the ones `world` holds, so what a test changes there is visible
    // through the handle. Of the two channels only the senders are kept.
    inner = std::shared_ptr<Inner>(new Inner{world.store, world.shared->gate, world.shared->rdp_log,
                                             world.shared->remote_log,
                                             rt::broadcast::channel<ServerEvent>(server::kEventCapacity).first,
                                             rt::watch::channel(ServiceStatus{}).first});
    auto [stop_sender, stop_receiver] = rt::watch::channel(false);
    // The handle needs a task to join; this one ends at once, so joining it has nothing to wait
    // for.
    auto joiner = rt::task::spawn(runtime.executor(), []() -> asio::awaitable<void> { co_return; });
    handle.emplace(inner, std::move(stop_sender), std::move(joiner));
  }

  // Puts a server into the slot, as the supervisor does after a start.
  void run_server() {
    // The sleep keeps the task alive for longer than any of these tests runs.
    auto accept_loop = rt::task::spawn(runtime.executor(),
                                       []() -> asio::awaitable<void> { co_await rt::time::sleep_for(1h); });
    inner->server.with([&](std::optional<server::ServerHandle>& slot) {
      // Moves the shutdown sender out of `world`, so this can be called only once per test.
      slot.emplace(world.shared, std::move(*world.shutdown), accept_loop, std::nullopt, 47811);
    });
  }

  void write_rdp_log(const std::vector<rdp_log::RdpAccess>& entries) {
    // The stream is a temporary and closes at the end of the statement, so the file is complete
    // before the next line opens it.
    std::ofstream(world.dir() / rdp_log::kRdpFileName) << rdp_log::write_entries(entries);
    // Replaces the log inside the shared object and not the pointer to it, because `inner` holds
    // the same object.
    world.shared->rdp_log->with([&](rdp_log::RdpLog& log) { log = rdp_log::RdpLog::open(world.dir()); });
  }

  // Members are destroyed in reverse order: the handle goes first and the runtime, which its tasks
  // run on, last.
  rt::runtime::Runtime runtime;
  test::ServerState world;
  std::shared_ptr<Inner> inner;
  std::optional<ServiceHandle> handle;
};

TEST_F(ServiceHandleTest, WhileNoServerRunsTheServerQueriesGiveTheirDefaults) {
  world.pair(test::phone(1));
  world.shared->relay_status.send(relay::RelayStatus::Online);
  world.shared->activate(1, "phone-1", "폰 1", rt::queue::unbounded<message::ByeReason>().first, true);
  // These reach the server's state only while it is in the slot.
  EXPECT_EQ(handle->relay_status(), relay::RelayStatus::Off);
  EXPECT_EQ(handle->direct_status(), direct::DirectStatus{});
  EXPECT_EQ(handle->rdp_now(), (rdp::RdpNow{0, message::RdpAvailability::Off}));
  EXPECT_EQ(handle->active_device(), std::nullopt);
  EXPECT_FALSE(handle->active_remote());
  EXPECT_FALSE(handle->disconnect_device("phone-1", message::ByeReason::Unpaired));
  EXPECT_EQ(handle->open_qr_pairing(2min, {asio::ip::make_address_v4("192.168.1.20")}, "PC"), std::nullopt);
  // These two return nothing; the point is that they can be called with an empty slot.
  handle->refresh_rdp();
  handle->refresh_files();

  // The state set at the top is unchanged; only the filled slot makes the same queries give its
  // values.
  run_server();
  EXPECT_EQ(handle->relay_status(), relay::RelayStatus::Online);
  EXPECT_EQ(handle->active_device(), "phone-1");
  EXPECT_TRUE(handle->active_remote());
  EXPECT_TRUE(handle->disconnect_device("phone-1", message::ByeReason::Unpaired));
  EXPECT_EQ(handle->active_device(), std::nullopt);
  EXPECT_TRUE(handle->open_qr_pairing(2min, {asio::ip::make_address_v4("192.168.1.20")}, "PC").has_value());
}

TEST_F(ServiceHandleTest, AQrCloserClosesOnlyTheWindowOfItsOwnLink) {
  // Links made here differ only in the secret, so that is what a closer has to tell one window
  // from another by.
  const auto link_for = [&](const pairing::Bytes16& secret) {
    return qr::PairQr{{{192, 168, 1, 20}}, "PC", world.store->lock()->identity().cert_sha256(), secret, 47811}.to_uri();
  };
  auto& gate = *world.shared->gate;
  // A pointer to the clock function, not a time: each `now()` reads the clock afresh.
  const auto now = pairing_state::Clock::now;
  auto preempted = gate.preempted();
  const std::string earlier = link_for(gate.open_qr(2min, now()));
  const pairing::Bytes16 later = gate.open_qr(2min, now());

  // Opening the second window replaced the first, so this closer's link is out of date and must
  // leave the current window alone. Text that is no link still gives a callable, which does
  // nothing.
  handle->qr_closer_for(earlier)();
  handle->qr_closer_for("not a pairing link")();
  EXPECT_EQ(gate.try_begin_qr(later, now()), pairing_state::BeginResult::Begun) << "the later window stays open";
  // Ends the attempt begun by the check above, so that the next result depends on the window
  // alone.
  gate.finish_quietly();

  handle->qr_closer_for(link_for(later))();
  EXPECT_EQ(gate.try_begin_qr(later, now()), pairing_state::BeginResult::Closed);

  const pairing::Bytes16 any = gate.open_qr(2min, now());
  // Unlike a closer, this takes no link and closes whichever window is open.
  handle->close_qr_pairing();
  EXPECT_EQ(gate.try_begin_qr(any, now()), pairing_state::BeginResult::Closed);
}

TEST_F(ServiceHandleTest, PairingWindowsBelongToTheServiceNotToTheServer) {
  auto& gate = *world.shared->gate;
  const auto now = pairing_state::Clock::now;
  auto preempted = gate.preempted();
  handle->open_pairing(2min);
  EXPECT_EQ(gate.try_begin(now(), preempted), pairing_state::BeginResult::Begun);
  EXPECT_TRUE(handle->pairing_busy());
  // Ends the attempt and then closes the window, so that the second half starts from a closed
  // gate.
  gate.finish_quietly();
  gate.close_number();

  const auto open = handle->number_opener(2min);
  const auto is_open = handle->number_window_query();
  handle.reset();  // the actions hold the gate and the status, not the handle
  EXPECT_FALSE(open()) << "no server listens: the window stays closed";
  EXPECT_FALSE(is_open());
  EXPECT_EQ(gate.try_begin(now(), preempted), pairing_state::BeginResult::Closed);
  // `run_server` is not called in this test, so the slot stays empty: the opener goes by the
  // published status, not by the server itself.
  inner->status.send(ServiceStatus{ServiceStatus::Running{47811}});
  EXPECT_TRUE(open());
  EXPECT_TRUE(is_open());
  EXPECT_EQ(gate.try_begin(now(), preempted), pairing_state::BeginResult::Begun);
}

TEST_F(ServiceHandleTest, AccessLogsNewestFirstAndMarkedNotifiedWithOneSave) {
  // Times follow from the id, so a later id is also a later access: entry 2 runs from 200 to 250.
  const auto entry = [](std::uint64_t id, bool notified) {
    rdp_log::RdpAccess a;
    a.id = id;
    a.device_name = "폰 " + std::to_string(id);
    a.started = 100 * id;
    a.ended = 100 * id + 50;
    a.notified = notified;
    return a;
  };
  write_rdp_log({entry(1, true), entry(2, false), entry(3, true)});
  const auto ids = [](const std::vector<rdp_log::RdpAccess>& entries) {
    std::vector<std::uint64_t> out;
    for (const auto& e : entries) out.push_back(e.id);
    return out;
  };
  EXPECT_THAT(ids(handle->rdp_recent()), ::testing::ElementsAre(3, 2, 1));
  EXPECT_THAT(ids(handle->rdp_unnotified()), ::testing::ElementsAre(2));
  // Goes into the other log, which has its own list: the remote query gives this one entry and
  // none of the three above.
  world.shared->remote_log->with([](rdp_log::RdpLog& log) { log.note("폰 9", std::nullopt, "pairing", std::nullopt, 10); });
  EXPECT_EQ(handle->remote_recent().size(), 1u);

  const auto file = world.dir() / rdp_log::kRdpFileName;
  handle->rdp_mark_notified();
  EXPECT_THAT(handle->rdp_unnotified(), ::testing::IsEmpty());
  ASSERT_TRUE(std::filesystem::exists(file));
  // With the file gone, a further save would show, as it would create the file again.
  std::filesystem::remove(file);
  handle->rdp_mark_notified();  // nothing left to mark: nothing written
  EXPECT_FALSE(std::filesystem::exists(file));
}

}  // namespace
}  // namespace quillmere::service
