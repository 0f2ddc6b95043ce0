#include "core/service/discovery.hpp"

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "rt/time.hpp"
#include "support/log_capture.hpp"

namespace quillmere::discovery {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;

constexpr auto kAnswerWait = 10s;  // a bound for an answer that must come, not a timing test
constexpr std::size_t kPhoneBufferBytes = 4'096;

const auto kLoopback = asio::ip::make_address("127.0.0.1");
const auto kOtherLoopback = asio::ip::make_address("127.0.0.2");

std::string discover(std::uint32_t proto, std::string_view nonce) {
  return message::encode(message::Discover{proto, std::string(nonce)});
}

// The exact announce text for `nonce`, as the fixture's computer sends it.
std::string announce_text(std::string_view nonce, std::uint16_t port = 0) {
  return R"({"type":"announce","proto":1,"nonce":")" + std::string(nonce) +
         R"(","pcId":"pc-7f3a","name":"Desk","os":"linux","port":)" + std::to_string(port) + "}";
}

// A phone: a UDP socket on a loopback address that sends requests to the responder and reads
// its answers.
class Phone {
 public:
  Phone(const asio::any_io_executor& ex, const asio::ip::address& address, udp::endpoint responder)
      : socket_(ex, udp::endpoint(address, 0)), responder_(std::move(responder)) {}

  asio::awaitable<void> send(std::string_view datagram) {
    co_await socket_.async_send_to(asio::buffer(datagram), responder_, asio::use_awaitable);
  }

  // The next answer, from the responder's address and port, or none within the bound.
  asio::awaitable<std::optional<std::string>> answer() {
    std::array<char, kPhoneBufferBytes> buffer;
    udp::endpoint from;
    auto got = co_await rt::time::timeout(
        kAnswerWait, socket_.async_receive_from(asio::buffer(buffer), from, asio::use_awaitable));
    if (!got.ok()) co_return std::nullopt;
    EXPECT_EQ(from, responder_);
    co_return std::string(buffer.data(), *got);
  }

  // Sends a valid request after `dropped` and returns the first answer: the valid one's when
  // `dropped` was dropped (the responder handles datagrams one after the other).
  asio::awaitable<std::optional<std::string>> first_answer_after(std::string_view dropped) {
    co_await send(dropped);
    co_await send(discover(1, "probe"));
    co_return co_await answer();
  }

  // Bytes waiting that nobody read.
  std::size_t waiting() const { return socket_.available(); }

  void close() { socket_.close(); }

 private:
  udp::socket socket_;
  udp::endpoint responder_;
};

// The responder's log lines, at every level, while it lives.
class DiscoveryLog {
 public:
  DiscoveryLog() : level_(logger_->level()) { logger_->set_level(spdlog::level::trace); }
  ~DiscoveryLog() { logger_->set_level(level_); }
  std::vector<std::string> lines() const { return capture_.lines(); }

 private:
  std::shared_ptr<spdlog::logger> logger_ = log::get("quillmere_core::discovery");
  spdlog::level::level_enum level_;
  test::LogCapture capture_{logger_, 8};
};

// The responder on 127.0.0.1 (port 0) with the computer "Desk", run on the runtime for the
// body of a test, then aborted: every test also checks that it ends promptly when aborted.
class Responder : public ::testing::Test {
 protected:
  using Body = std::function<asio::awaitable<void>(asio::any_io_executor, udp::endpoint)>;

  void run(const Body& body) {
    rt::runtime::Runtime rt;
    rt.block_on([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      udp::socket socket(ex, udp::endpoint(kLoopback, 0));
      if (report_icmp_errors) {
        // Linux then reports a "port unreachable" for an answer as the next receive's error.
        const int on = 1;
        EXPECT_EQ(setsockopt(socket.native_handle(), IPPROTO_IP, IP_RECVERR, &on, sizeof on), 0);
      }
      auto responder = rt::task::spawn(ex, [&]() -> asio::awaitable<void> {
        co_await run_discovery(socket, receiver, gate, is_private);
      });
      co_await body(ex, socket.local_endpoint());
      auto end = co_await rt::time::timeout(kAnswerWait, responder.abort_and_join());
      EXPECT_TRUE(end.ok()) << "the responder did not end when aborted";
      if (!end.ok()) co_return;
      EXPECT_TRUE(!end->ok() && end->error().kind == rt::task::JoinError::Kind::Aborted);
    });
  }

  std::pair<rt::watch::Sender<AnnounceInfo>, rt::watch::Receiver<AnnounceInfo>> channel =
      rt::watch::channel(AnnounceInfo{.pc_id = "pc-7f3a", .name = "Desk"});
  rt::watch::Sender<AnnounceInfo>& announce = channel.first;
  rt::watch::Receiver<AnnounceInfo>& receiver = channel.second;
  std::shared_ptr<net::LanGate> gate = std::make_shared<net::LanGate>();
  std::function<bool(const asio::ip::address&)> is_private = net::is_private;
  bool report_icmp_errors = false;
};

TEST_F(Responder, AnswersTheSenderWithTheAnnouncedPortOfTheLatestServerStart) {
  run([&](asio::any_io_executor ex, udp::endpoint at) -> asio::awaitable<void> {
    Phone phone(ex, kLoopback, at);
    co_await phone.send(discover(1, "n-1"));
    EXPECT_EQ(co_await phone.answer(), announce_text("n-1", 0)) << "port 0 before a server started";

    announce.modify([](AnnounceInfo& info) {
      info.port = 47'812;
      return true;
    });
    co_await phone.send(discover(1, "n-2"));
    EXPECT_EQ(co_await phone.answer(), announce_text("n-2", 47'812));
  });
}

TEST_F(Responder, AnswersOnlyValidDiscoverRequestsAndLogsNothingForTheRest) {
  // A valid request preceded by spaces and followed by one more byte: only its first 1,500
  // bytes are read, which leaves exactly the request.
  const std::string request = discover(1, "cut");
  std::string cut = std::string(kDatagramBytes - request.size(), ' ') + request + "x";
  // 32 two-byte characters are 64 bytes; 21 three-byte ones and "ab" are 65.
  std::string two_byte_64, multi_byte_65 = "ab";
  for (int i = 0; i < 32; ++i) two_byte_64 += "é";
  for (int i = 0; i < 21; ++i) multi_byte_65 += "한";

  struct Case {
    std::string name;
    std::string datagram;
    std::optional<std::string> answer;  // none: dropped
  };
  const std::vector<Case> cases{
      {"64-byte nonce", discover(1, std::string(64, 'a')), announce_text(std::string(64, 'a'))},
      {"65-byte nonce", discover(1, std::string(65, 'a')), std::nullopt},
      {"64-byte nonce of two-byte characters", discover(1, two_byte_64), announce_text(two_byte_64)},
      {"65-byte nonce of multi-byte characters", discover(1, multi_byte_65), std::nullopt},
      {"non-ASCII nonce, echoed byte for byte", discover(1, "폰-✓-\U0001F600"), announce_text("폰-✓-\U0001F600")},
      {"empty nonce", discover(1, ""), announce_text("")},
      {"proto 2", discover(2, "n"), std::nullopt},
      {"proto 0", discover(0, "n"), std::nullopt},
      {"announce", announce_text("n"), std::nullopt},
      {"ping", message::encode(message::Ping{1}), std::nullopt},
      {"invalid UTF-8", R"({"type":"discover","proto":1,"nonce":"a)" "\xC3\x28" R"("})", std::nullopt},
      {"not JSON", "discover", std::nullopt},
      {"empty datagram", "", std::nullopt},
      {"unknown type", R"({"type":"hunt","proto":1,"nonce":"n"})", std::nullopt},
      {"longer than 1,500 bytes", cut, announce_text("cut")},
  };

  const DiscoveryLog logs;
  run([&](asio::any_io_executor ex, udp::endpoint at) -> asio::awaitable<void> {
    Phone phone(ex, kLoopback, at);
    for (const auto& c : cases) {
      auto first = co_await phone.first_answer_after(c.datagram);
      if (c.answer) {
        EXPECT_EQ(first, *c.answer) << c.name;
        first = co_await phone.answer();
      }
      EXPECT_EQ(first, announce_text("probe")) << c.name;
    }
  });
  EXPECT_EQ(logs.lines(), std::vector<std::string>{});
}

TEST_F(Responder, DropsSendersThatAreNotPrivate) {
  is_private = [](const asio::ip::address& a) { return a != kOtherLoopback; };
  run([&](asio::any_io_executor ex, udp::endpoint at) -> asio::awaitable<void> {
    Phone outsider(ex, kOtherLoopback, at);
    Phone phone(ex, kLoopback, at);
    co_await outsider.send(discover(1, "outside"));
    co_await phone.send(discover(1, "inside"));
    EXPECT_EQ(co_await phone.answer(), announce_text("inside"));
    // An answer to the outsider would have been sent, and arrived, before this one.
    EXPECT_EQ(outsider.waiting(), 0u);
  });
}

TEST_F(Responder, DropsEveryRequestWhileTheGateIsClosedWithoutALogLine) {
  // The gate is read after the sender check: closed for the first datagram, open for the next.
  int checked = 0;
  is_private = [&](const asio::ip::address& a) {
    gate->set_open(checked++ > 0);
    return net::is_private(a);
  };
  const DiscoveryLog logs;
  run([&](asio::any_io_executor ex, udp::endpoint at) -> asio::awaitable<void> {
    Phone phone(ex, kLoopback, at);
    EXPECT_EQ(co_await phone.first_answer_after(discover(1, "closed")), announce_text("probe"));
  });
  EXPECT_EQ(logs.lines(), std::vector<std::string>{});
}

TEST_F(Responder, LogsAReceiveErrorAtDebugLevelAndGoesOn) {
  // The first request is answered only once its phone has closed its socket: the answer meets
  // a closed port, and the receive after it fails.
  std::promise<void> phone_gone;
  auto gone = phone_gone.get_future().share();
  std::atomic<bool> first{true};
  is_private = [&, gone](const asio::ip::address& a) {
    if (first.exchange(false)) gone.wait();
    return net::is_private(a);
  };
  report_icmp_errors = true;
  const DiscoveryLog logs;
  run([&](asio::any_io_executor ex, udp::endpoint at) -> asio::awaitable<void> {
    Phone leaving(ex, kLoopback, at);
    Phone phone(ex, kLoopback, at);
    co_await leaving.send(discover(1, "gone"));
    leaving.close();
    phone_gone.set_value();
    co_await phone.send(discover(1, "probe"));
    EXPECT_EQ(co_await phone.answer(), announce_text("probe"));
  });
  const auto lines = logs.lines();
  EXPECT_EQ(lines.size(), 1u);
  const std::string line = lines.empty() ? "" : lines.front();
  EXPECT_NE(line.find("[debug]"), std::string::npos) << line;
  EXPECT_NE(line.find("찾기 받기 오류 (무시): Connection refused"), std::string::npos) << line;
}

TEST_F(Responder, SendsNoAnswerLongerThan1500Bytes) {
  // A name that makes the answer to "probe" exactly 1,500 bytes; a nonce one byte longer
  // would make it 1,501.
  const std::size_t name_bytes = kDatagramBytes - (announce_text("probe").size() - std::string("Desk").size());
  announce.modify([&](AnnounceInfo& info) {
    info.name = std::string(name_bytes, 'n');
    return true;
  });
  run([&](asio::any_io_executor ex, udp::endpoint at) -> asio::awaitable<void> {
    Phone phone(ex, kLoopback, at);
    const auto first = co_await phone.first_answer_after(discover(1, "probe6"));
    EXPECT_EQ(first.value_or("").size(), kDatagramBytes);
    EXPECT_NE(first.value_or("").find(R"("nonce":"probe")"), std::string::npos);
  });
}

TEST(HostLabel, TrimsWhiteSpaceAndOneLocalEnding) {
  const struct {
    std::string_view host;
    std::string_view label;
  } cases[] = {
      {"desk", "desk"},
      {"desk.local", "desk"},
      {"Desk.LOCAL", "Desk"},
      {"Desk.LoCaL", "Desk"},
      {"desk.local.local", "desk.local"},
      {"desk.localhost", "desk.localhost"},
      {"desk-local", "desk-local"},
      {".local", "PC"},
      {".LOCAL", "PC"},
      {"", "PC"},
      {" \t\n", "PC"},
      {"\u3000\u00A0\u2029", "PC"},
      {"  desk\t", "desk"},
      {"\u3000desk\u00A0", "desk"},
      {" .local ", "PC"},
      {"  desk  .local  ", "desk  "},
      {"a.loc", "a.loc"},
      {"local", "local"},
      {" x ", "x"},
      {"데스크.local", "데스크"},
      {"데스크\u200B", "데스크\u200B"},  // zero width space is not white space
      {"\uFFFDdesk", "\uFFFDdesk"},
  };
  for (const auto& c : cases) EXPECT_EQ(host_label(c.host), c.label) << '"' << c.host << '"';
}

// pc_name in a child process with a UTS namespace of its own, whose host name is `host`.
std::optional<std::string> pc_name_with_host_name(std::string_view host) {
  int out[2];
  if (pipe(out) != 0) return std::nullopt;
  const pid_t child = fork();
  if (child == 0) {
    close(out[0]);
    if (unshare(CLONE_NEWUTS) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWUTS) != 0) _exit(2);
    if (sethostname(host.data(), host.size()) != 0) _exit(2);
    const std::string name = pc_name();
    _exit(write(out[1], name.data(), name.size()) == static_cast<ssize_t>(name.size()) ? 0 : 1);
  }
  close(out[1]);
  std::string got;
  std::array<char, 256> buffer;
  for (ssize_t n; (n = read(out[0], buffer.data(), buffer.size())) > 0;) got.append(buffer.data(), n);
  close(out[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return got;
}

TEST(PcName, ReplacesInvalidBytesAndAppliesTheLabelRule) {
  if (!pc_name_with_host_name("probe")) GTEST_SKIP() << "no UTS namespace for this process";
  const struct {
    std::string_view host;
    std::string_view name;
  } cases[] = {
      {"Desk.LOCAL", "Desk"},
      {"\xFF" "desk.local", "\uFFFDdesk"},
      {"a\xE2\x82.local", "a\uFFFD"},  // a cut three-byte character is one replacement
      {"\xC0\xAFpc", "\uFFFD\uFFFDpc"},
      {"데스크", "데스크"},
      {" .local", "PC"},
  };
  for (const auto& c : cases) EXPECT_EQ(pc_name_with_host_name(c.host), c.name) << c.host;
}

}  // namespace
}  // namespace quillmere::discovery
