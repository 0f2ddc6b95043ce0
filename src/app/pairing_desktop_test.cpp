// Pairing a phone through the real dialogs on a real X server: the service runs on loopback with
// the pairing alerts as its dialogs; a test phone pairs by number, reading the digits off the
// code alert, and by QR, reading the link off the QR window's picture with zbarimg; the user's
// clicks accept both. The QR window is left in the working folder as qr_window.png.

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

namespace quillmere::pair_alert {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using message::Message;
using test::TestPhone;

constexpr auto kBound = 20s;
const auto kLoopback = asio::ip::make_address("127.0.0.1");

// The alert on top, from a coroutine: its informative text once `wanted` holds for it.
template <class Pred>
asio::awaitable<std::string> alert_when(Pred wanted) {
  for (auto until = rt::time::Clock::now() + kBound; rt::time::Clock::now() < until;) {
    auto text = std::make_shared<std::promise<std::string>>();
    auto got = text->get_future();
    ui::post([text] {
      QMessageBox* box = desktop_test::top_alert();
      text->set_value(box != nullptr && box->isVisible() ? box->informativeText().toStdString() : "");
    });
    while (got.wait_for(0s) != std::future_status::ready) co_await rt::time::sleep_for(5ms);
    std::string shown = got.get();
    if (wanted(shown)) co_return shown;
    co_await rt::time::sleep_for(20ms);
  }
  co_return "";
}

// Clicks the button of the alert on top, as the user.
void click_on_top(std::string label) {
  ui::post([label] {
    if (QMessageBox* box = desktop_test::top_alert()) desktop_test::click(*box, label);
  });
}

// The next message of the phone.
asio::awaitable<std::optional<Message>> next(TestPhone& phone) {
  auto got = co_await phone.recv();
  if (!got.ok() || !std::holds_alternative<Message>(*got)) co_return std::nullopt;
  co_return std::get<Message>(*got);
}

// pair_start as "숫자 폰" committing to `nonce`; the computer's nonce from the challenge.
asio::awaitable<std::optional<pairing::Bytes32>> start_number(TestPhone& phone, const pairing::Bytes32& nonce) {
  const Message start =
      message::PairStart{1, "숫자 폰", message::Platform::Android, pairing::b64(pairing::commit(nonce)), true};
  co_await phone.send(start);
  auto got = co_await next(phone);
  const auto* challenge = got ? std::get_if<message::PairChallenge>(&*got) : nullptr;
  if (challenge == nullptr) co_return std::nullopt;
  co_return pairing::unb64_32(challenge->server_nonce);
}

class PairingOnTheDesktop : public ::testing::Test {
 protected:
  // Starts the service with the pairing alerts; gives the certificate once the server listens.
  test::Bytes start() {
    auto started = runtime.block_on([&]() -> asio::awaitable<Result<service::ServiceHandle, identity::Error>> {
      co_return co_await service::run(config, alerts);
    });
    if (!started.ok()) throw std::runtime_error("the service did not start");
    service.emplace(std::move(*started));
    for (int i = 0; i < 400 && !std::holds_alternative<service::ServiceStatus::Running>(service->status().kind); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    return service->store()->lock()->identity().cert;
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
    service->open_pairing(120s);
    const bool by_number = runtime.block_on([&]() -> asio::awaitable<bool> {
      TestPhone phone = co_await phone_for(cert);
      const pairing::Bytes32 nonce = pairing::random_32();
      const auto server_nonce = co_await start_number(phone, nonce);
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
      click_on_top("연결 허용");
      auto ok = co_await next(phone);
      if (!ok || !std::holds_alternative<message::PairOk>(*ok)) co_return false;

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
    const qr_window::Computer computer{"테스트 PC", {{192, 168, 77, 2}}};
    EXPECT_TRUE(qr_window::open_qr_window(*service, *alerts, 120s, true, computer));
    const std::string window = qr_text(120s, computer.name, computer.addresses);
    std::promise<bool> saved;
    desktop_test::when_on_top(window, [&](QMessageBox& box) { saved.set_value(box.grab().save("qr_window.png")); });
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
      click_on_top("연결 허용");
      auto ok = co_await next(phone);
      co_return ok && std::holds_alternative<message::PairOk>(*ok);
    });
    EXPECT_TRUE(by_qr);
    const bool closed = runtime.block_on([&]() -> asio::awaitable<bool> {
      co_return (co_await alert_when([](const std::string& t) { return t.empty(); })).empty();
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
    EXPECT_FALSE(qr_window::open_qr_window(*service, *alerts, 120s, true, {"테스트 PC", {}}))
        << "no private address: the caller falls back";

    // "Wi-Fi 찾기로 연결": the window closes, number pairing opens and the help text shows.
    const qr_window::Computer computer{"테스트 PC", {{192, 168, 77, 2}, {10, 1, 2, 3}, {10, 1, 2, 4}, {10, 1, 2, 5},
                                                     {172, 16, 0, 9}}};
    ASSERT_TRUE(qr_window::open_qr_window(*service, *alerts, 120s, true, computer));
    const std::string window = qr_text(120s, computer.name, computer.addresses);
    EXPECT_NE(window.find("172.16.0.9"), std::string::npos) << "the window names every address";
    std::promise<bool> saved;
    desktop_test::when_on_top(window, [&](QMessageBox& box) {
      saved.set_value(box.grab().save("qr_window_five.png"));
      desktop_test::click(box, "Wi-Fi 찾기로 연결");
    });
    ASSERT_TRUE(saved.get_future().get());
    const auto scanned = qr::PairQr::parse(test::read_qr("qr_window_five.png"));
    ASSERT_TRUE(scanned);
    EXPECT_EQ(scanned->hosts.size(), qr_window::kMaxLinkHosts) << "the link names the first four";
    const std::string help = dialogs::connect_help_text(computer.name, computer.addresses);
    std::promise<void> helped;
    desktop_test::when_on_top(help, [&](QMessageBox& box) {
      desktop_test::click(box, "확인");
      helped.set_value();
    });
    ASSERT_EQ(helped.get_future().wait_for(kBound), std::future_status::ready);

    const bool notices_right = runtime.block_on([&]() -> asio::awaitable<bool> {
      TestPhone phone = co_await phone_for(cert);
      const pairing::Bytes32 nonce = pairing::random_32();
      const auto challenged = co_await start_number(phone, nonce);
      EXPECT_TRUE(challenged) << "the fallback opened number pairing";

      // The service's pairing is busy and no alert of ours shows it: told, once asked to.
      EXPECT_FALSE(qr_window::open_qr_window(*service, *alerts, 600s, false, computer));
      EXPECT_TRUE(qr_window::open_qr_window(*service, *alerts, 120s, true, computer));
      const std::string busy(qr_window::kBusyText);
      const bool told = (co_await alert_when([&](const std::string& t) { return t == busy; })) == busy;
      click_on_top("확인");

      // With the code alert up the pairing is ours: no notice, no second window.
      const Message reveal = message::PairReveal{2, pairing::b64(nonce)};
      co_await phone.send(reveal);
      (void)co_await alert_when([](const std::string& t) { return t.starts_with("\"숫자 폰\" 폰에서 짝 맺기를"); });
      EXPECT_TRUE(qr_window::open_qr_window(*service, *alerts, 120s, true, computer));
      co_await rt::time::sleep_for(200ms);
      const std::string top = co_await alert_when([](const std::string&) { return true; });
      EXPECT_TRUE(top.starts_with("\"숫자 폰\" 폰에서 짝 맺기를")) << top;
      co_await phone.close(1000);
      co_return told;
    });
    EXPECT_TRUE(notices_right);
    stop();
  });
  EXPECT_TRUE(toasts().empty());
}

}  // namespace
}  // namespace quillmere::pair_alert

int main(int argc, char** argv) { return quillmere::desktop_test::run_all(argc, argv); }
