// Pairing a phone through the real dialogs on a real X server: the service runs on loopback with
// the pairing alerts as its dialogs; a test phone pairs by number, reading the digits off the
// code alert, and by QR, reading the link off the QR window's picture with zbarimg; the user's
// clicks accept both. The number pairing's help lasts as long as its window, and is not shown
// while no server listens. The QR window is left in the working folder as qr_window.png.

#include "app/tray/qr_window.hpp"
#include "app/tray/tray_view.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"
#include "core/service/service.hpp"
#include "proto/message.hpp"
#include "proto/pairing.hpp"
#include "proto/qr.hpp"
#include "support/qr_reader.hpp"
#include "support/loopback_service.hpp"
#include "support/temp_dir.hpp"
#include "support/test_phone.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "app/desktop_test_harness.hpp"
#include "app/desktop_test_pairing.hpp"

namespace quillmere::pair_alert {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using desktop_test::alert_when;
using desktop_test::click_on;
using desktop_test::next;
using desktop_test::none_shown;
using desktop_test::shown_texts;
using message::Message;
using test::TestPhone;

constexpr auto kBound = desktop_test::kBound;
const auto kLoopback = asio::ip::make_address("127.0.0.1");

class PairingOnTheDesktop : public ::testing::Test {
 protected:
  // Starts the service with the pairing alerts; gives the certificate once the server listens
  // (at once when `listening` is false).
  test::Bytes start(bool listening = true) {
    auto started = runtime.block_on([&]() -> asio::awaitable<Result<service::ServiceHandle, identity::Error>> {
      co_return co_await service::run(config, alerts);
    });
    if (!started.ok()) throw std::runtime_error("the service did not start");
    service.emplace(std::move(*started));
    if (listening) wait_running();
    return service->store()->lock()->identity().cert;
  }

  void wait_running() {
    for (int i = 0; i < 2000 && !std::holds_alternative<service::ServiceStatus::Running>(service->status().kind); ++i) {
      std::this_thread::sleep_for(10ms);
    }
  }

  void stop() {
    runtime.block_on([&]() -> asio::awaitable<void> {
      auto stopped = co_await rt::time::timeout(kBound, std::move(*service).stop());
      EXPECT_TRUE(stopped.ok());
    });
    service.reset();
  }

  asio::awaitable<TestPhone> phone_for(test::Bytes cert) {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::socket socket(ex);
    co_await socket.async_connect({kLoopback, config.server.ports.front()}, asio::use_awaitable);
    auto phone = co_await TestPhone::connect(std::move(socket), std::move(cert), kBound);
    if (!phone.ok()) throw std::runtime_error("the phone did not connect: " + phone.error().text);
    co_return std::move(*phone);
  }

  std::vector<std::string> toasts() {
    std::lock_guard hold(toast_lock);
    return toast_lines;
  }

  test::TempDir temp{"pairing-desktop"};
  service::ServiceConfig config = test::loopback_service(temp.path() / "settings");
  rt::runtime::Runtime runtime;
  std::mutex toast_lock;
  std::vector<std::string> toast_lines;
  std::shared_ptr<AlertPairingUi> alerts =
      AlertPairingUi::create(alerts::Alerts(), [this](std::string_view, std::string_view text) {
        std::lock_guard hold(toast_lock);
        toast_lines.emplace_back(text);
      });
  std::optional<service::ServiceHandle> service;
  std::atomic<bool> viewing{true};  // as the service-event bridge would set it
};

TEST_F(PairingOnTheDesktop, ByNumberThenByQrThroughTheDialogs) {
  desktop_test::on_worker([&] {
    const test::Bytes cert = start();
    const pairing::Bytes32 cert_digest = pairing::sha256(cert);

    // By number: the user reads the digits off the code alert and types them on the phone.
    const qr_window::Computer computer{"테스트 PC", {{192, 168, 77, 2}}};
    const std::string help = dialogs::connect_help_text(computer.name, computer.addresses);
    qr_window::open_number_pairing(service->number_opener(120s), service->number_window_query(), *alerts, 120s,
                                   computer);
    const bool by_number = runtime.block_on([&]() -> asio::awaitable<bool> {
      TestPhone phone = co_await phone_for(cert);
      const pairing::Bytes32 nonce = pairing::random_32();
      const auto server_nonce = co_await desktop_test::start_number(phone, "숫자 폰", nonce);
      if (!server_nonce) co_return false;
      const Message reveal = message::PairReveal{2, pairing::b64(nonce)};
      co_await phone.send(reveal);

      const std::string code_alert = co_await alert_when(
          [](const std::string& t) { return t.starts_with("\"숫자 폰\" 폰에서 짝 맺기를 요청했습니다."); });
      const std::string marker = "입력해 주세요\n\n";
      const auto at = code_alert.find(marker);
      if (at == std::string::npos) co_return false;
      const std::string digits = code_alert.substr(at + marker.size(), 11);  // "12345 67890"
      EXPECT_EQ(digits.substr(0, 5), pairing::sas_with(cert_digest, nonce, *server_nonce, 5))
          << "the phone shows the same confirmation number";
      co_await rt::time::sleep_for(server_config::kPairMinShown + 200ms);
      const Message entered = message::PairEntered{3, digits.substr(6)};
      co_await phone.send(entered);

      const std::string question = confirm_text("숫자 폰");
      EXPECT_EQ(co_await alert_when([&](const std::string& t) { return t == question; }), question);
      EXPECT_EQ(co_await alert_when([&](const std::string& t) { return t == help; }), help)
          << "the help stays open while the number window is";
      click_on(question, "연결 허용");
      auto ok = co_await next(phone);
      if (!ok || !std::holds_alternative<message::PairOk>(*ok)) co_return false;
      EXPECT_TRUE(co_await none_shown()) << "the help stayed open after the phone paired";

      // The tray's snapshot: the new phone is the connected one, named from the Store.
      std::optional<std::string> active;
      for (auto until = rt::time::Clock::now() + kBound; !active && rt::time::Clock::now() < until;) {
        co_await rt::time::sleep_for(10ms);
        active = tray_view::view(*service, viewing).active;
      }
      const tray_view::View v = tray_view::view(*service, viewing);
      EXPECT_EQ(v.active, "숫자 폰");
      EXPECT_EQ(tray_view::status_text(v), "숫자 폰 화면 보는 중");
      EXPECT_EQ(v.status, (service::ServiceStatus{service::ServiceStatus::Running{config.server.ports.front()}}));
      EXPECT_EQ(v.devices.size(), 1u);
      EXPECT_EQ(v.rdp, message::RdpAvailability::Off);
      co_return true;
    });
    EXPECT_TRUE(by_number);

    // By QR: the phone scans the window's picture.
    EXPECT_TRUE(qr_window::open_qr_window(*service, alerts, 120s, true, computer));
    const std::string window = qr_text(120s, computer.name, computer.addresses);
    std::promise<bool> saved;
    desktop_test::when_shown(window, [&](QMessageBox& box) { saved.set_value(box.grab().save("qr_window.png")); });
    ASSERT_TRUE(saved.get_future().get());
    const std::string link = test::read_qr("qr_window.png");
    const auto scanned = qr::PairQr::parse(link);
    ASSERT_TRUE(scanned) << "read from the window: " << link;
    EXPECT_EQ(scanned->port, config.server.ports.front());
    EXPECT_EQ(scanned->c, cert_digest);
    EXPECT_EQ(scanned->name, "테스트 PC");

    const bool by_qr = runtime.block_on([&]() -> asio::awaitable<bool> {
      TestPhone phone = co_await phone_for(cert);  // the link's address is a stand-in: loopback
      const pairing::Bytes32 nonce = pairing::random_32();
      const Message pair_qr =
          message::PairQr{7, "QR 폰", message::Platform::Ios, pairing::b64(scanned->k), pairing::b64(nonce)};
      co_await phone.send(pair_qr);
      const std::string question = confirm_qr_text("QR 폰", pairing::qr_code(cert_digest, scanned->k, nonce));
      EXPECT_EQ(co_await alert_when([&](const std::string& t) { return t == question; }), question)
          << "the confirmation shows the phone's number";
      EXPECT_TRUE(alerts->pairing_in_progress());
      click_on(question, "연결 허용");
      auto ok = co_await next(phone);
      co_return ok && std::holds_alternative<message::PairOk>(*ok);
    });
    EXPECT_TRUE(by_qr);
    const bool closed = runtime.block_on([&]() -> asio::awaitable<bool> {
      co_return co_await none_shown();
    });
    EXPECT_TRUE(closed) << "no alert left";
    EXPECT_FALSE(alerts->pairing_in_progress());
    const auto devices = service->store()->lock()->devices();
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].name, "숫자 폰");
    EXPECT_EQ(devices[1].name, "QR 폰");
    stop();
  });
  EXPECT_EQ(toasts(), (std::vector<std::string>{"새 폰이 연결되었습니다.", "새 폰이 연결되었습니다."}));
}

TEST_F(PairingOnTheDesktop, TheQrWindowFallsBackToNumbersAndGivesWayToAPairingInProgress) {
  desktop_test::on_worker([&] {
    const test::Bytes cert = start();
    EXPECT_FALSE(qr_window::open_qr_window(*service, alerts, 120s, true, {"테스트 PC", {}}))
        << "no private address: the caller falls back";

    // "Wi-Fi 찾기로 연결": the window closes, number pairing opens and the help text shows.
    const qr_window::Computer computer{"테스트 PC", {{192, 168, 77, 2}, {10, 1, 2, 3}, {10, 1, 2, 4}, {10, 1, 2, 5},
                                                     {172, 16, 0, 9}}};
    ASSERT_TRUE(qr_window::open_qr_window(*service, alerts, 120s, true, computer));
    const std::string window = qr_text(120s, computer.name, computer.addresses);
    EXPECT_NE(window.find("172.16.0.9"), std::string::npos) << "the window names every address";
    std::promise<bool> saved;
    desktop_test::when_shown(window, [&](QMessageBox& box) {
      saved.set_value(box.grab().save("qr_window_five.png"));
      desktop_test::click(box, "Wi-Fi 찾기로 연결");
    });
    ASSERT_TRUE(saved.get_future().get());
    const auto scanned = qr::PairQr::parse(test::read_qr("qr_window_five.png"));
    ASSERT_TRUE(scanned);
    EXPECT_EQ(scanned->hosts.size(), qr_window::kMaxLinkHosts) << "the link names the first four";
    const std::string help = dialogs::connect_help_text(computer.name, computer.addresses);
    std::promise<void> helped;
    desktop_test::when_shown(help, [&](QMessageBox& box) {
      desktop_test::click(box, "확인");
      helped.set_value();
    });
    ASSERT_EQ(helped.get_future().wait_for(kBound), std::future_status::ready);

    const bool notices_right = runtime.block_on([&]() -> asio::awaitable<bool> {
      TestPhone phone = co_await phone_for(cert);
      const pairing::Bytes32 nonce = pairing::random_32();
      const auto challenged = co_await desktop_test::start_number(phone, "숫자 폰", nonce);
      EXPECT_TRUE(challenged) << "the fallback opened number pairing";

      // The service's pairing is busy and no alert of ours shows it: told, once asked to.
      EXPECT_FALSE(qr_window::open_qr_window(*service, alerts, 600s, false, computer));
      EXPECT_TRUE(qr_window::open_qr_window(*service, alerts, 120s, true, computer));
      const std::string busy(qr_window::kBusyText);
      const bool told = (co_await alert_when([&](const std::string& t) { return t == busy; })) == busy;
      click_on(busy, "확인");

      // With the code alert up the pairing is ours: no notice, no second window.
      const Message reveal = message::PairReveal{2, pairing::b64(nonce)};
      co_await phone.send(reveal);
      (void)co_await alert_when([](const std::string& t) { return t.starts_with("\"숫자 폰\" 폰에서 짝 맺기를"); });
      EXPECT_TRUE(qr_window::open_qr_window(*service, alerts, 120s, true, computer));
      co_await rt::time::sleep_for(200ms);
      const auto shown = co_await shown_texts();
      EXPECT_EQ(shown.size(), 1u) << ::testing::PrintToString(shown);
      EXPECT_TRUE(!shown.empty() && shown[0].starts_with("\"숫자 폰\" 폰에서 짝 맺기를")) << ::testing::PrintToString(shown);
      co_await phone.close(1000);
      co_return told;
    });
    EXPECT_TRUE(notices_right);
    stop();
  });
  EXPECT_TRUE(toasts().empty());
}

TEST_F(PairingOnTheDesktop, TheNumberHelpEndsWithItsWindowAndIsNotShownWithoutAServer) {
  const qr_window::Computer computer{"테스트 PC", {{192, 168, 77, 2}}};
  const std::string help = dialogs::connect_help_text(computer.name, computer.addresses);
  const auto open_numbers = [&](std::chrono::seconds window) {
    qr_window::open_number_pairing(service->number_opener(window), service->number_window_query(), *alerts, window,
                                   computer);
  };
  desktop_test::on_worker([&] {
    // Another program holds the server's port: the service keeps trying, and nothing listens.
    asio::io_context io;
    asio::ip::tcp::acceptor holder(io, {kLoopback, config.server.ports.front()}, false);
    const test::Bytes cert = start(false);
    open_numbers(120s);
    const std::string no_server(qr_window::kNoServerText);
    const bool told = runtime.block_on([&]() -> asio::awaitable<bool> {
      co_return (co_await alert_when([&](const std::string& t) { return t == no_server; })) == no_server;
    });
    EXPECT_TRUE(told) << "no word that pairing cannot start";
    EXPECT_FALSE(service->number_window_query()()) << "a number window opened with no server";
    std::promise<void> closed;
    desktop_test::when_shown(no_server, [&](QMessageBox& box) {
      EXPECT_EQ(box.icon(), QMessageBox::Warning);
      EXPECT_TRUE(desktop_test::shown_alert(help) == nullptr) << "the help was shown as if pairing could start";
      desktop_test::click(box, "확인");
      closed.set_value();
    });
    closed.get_future().wait();
    holder.close();
    wait_running();

    // Its time is up.
    open_numbers(1s);
    const bool expired = runtime.block_on([&]() -> asio::awaitable<bool> {
      if ((co_await alert_when([&](const std::string& t) { return t == help; })) != help) co_return false;
      co_return co_await none_shown();
    });
    EXPECT_TRUE(expired) << "the help outlived its window";

    // A wrong number closes the window.
    open_numbers(120s);
    const bool wrong_number_closes = runtime.block_on([&]() -> asio::awaitable<bool> {
      TestPhone phone = co_await phone_for(cert);
      const pairing::Bytes32 nonce = pairing::random_32();
      if (!co_await desktop_test::start_number(phone, "숫자 폰", nonce)) co_return false;
      const Message reveal = message::PairReveal{2, pairing::b64(nonce)};
      co_await phone.send(reveal);
      const std::string code_alert = co_await alert_when(
          [](const std::string& t) { return t.starts_with("\"숫자 폰\" 폰에서 짝 맺기를 요청했습니다."); });
      const std::string marker = "입력해 주세요\n\n";
      const auto at = code_alert.find(marker);
      if (at == std::string::npos) co_return false;
      std::string pin = code_alert.substr(at + marker.size() + 6, 5);
      pin[0] = pin[0] == '0' ? '1' : '0';
      co_await rt::time::sleep_for(server_config::kPairMinShown + 200ms);
      const Message entered = message::PairEntered{3, pin};
      co_await phone.send(entered);
      auto denied = co_await next(phone);
      EXPECT_TRUE(denied && std::holds_alternative<message::PairDenied>(*denied));
      co_return co_await none_shown();
    });
    EXPECT_TRUE(wrong_number_closes) << "the help stayed after a wrong number closed the window";
    EXPECT_FALSE(service->number_window_query()());
    stop();
  });
}

}  // namespace
}  // namespace quillmere::pair_alert

int main(int argc, char** argv) { return quillmere::desktop_test::run_all(argc, argv); }
