#pragma once
// For the desktop tests where a test phone pairs through the real alerts: the alerts on screen
// as a coroutine sees them, and the phone's steps of number pairing.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/desktop_test_harness.hpp"
#include "core/server/server_config.hpp"
#include "proto/message.hpp"
#include "proto/pairing.hpp"
#include "rt/time.hpp"
#include "support/test_phone.hpp"

namespace quillmere::desktop_test {

inline constexpr std::chrono::seconds kBound{20};  // a fault fails the test instead of hanging it

// The informative texts of the alerts on screen, from a coroutine.
inline boost::asio::awaitable<std::vector<std::string>> shown_texts() {
  auto texts = std::make_shared<std::promise<std::vector<std::string>>>();
  auto got = texts->get_future();
  ui::post([texts] {
    std::vector<std::string> out;
    for (QMessageBox* box : shown_alerts()) out.push_back(box->informativeText().toStdString());
    texts->set_value(std::move(out));
  });
  while (got.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    co_await rt::time::sleep_for(std::chrono::milliseconds(5));
  }
  co_return got.get();
}

// From a coroutine: the text of an alert on screen for which `wanted` holds, once there is one;
// "" when none comes in time.
template <class Pred>
boost::asio::awaitable<std::string> alert_when(Pred wanted) {
  for (auto until = rt::time::Clock::now() + kBound; rt::time::Clock::now() < until;) {
    for (const std::string& text : co_await shown_texts()) {
      if (wanted(text)) co_return text;
    }
    co_await rt::time::sleep_for(std::chrono::milliseconds(20));
  }
  co_return "";
}

// From a coroutine: true once no alert is on screen.
inline boost::asio::awaitable<bool> none_shown() {
  for (auto until = rt::time::Clock::now() + kBound; rt::time::Clock::now() < until;) {
    if ((co_await shown_texts()).empty()) co_return true;
    co_await rt::time::sleep_for(std::chrono::milliseconds(20));
  }
  co_return false;
}

// Clicks the button of the alert with this text, as the user.
inline void click_on(std::string text, std::string label) {
  ui::post([text, label] {
    if (QMessageBox* box = shown_alert(text)) click(*box, label);
  });
}

// The next message of the phone.
inline boost::asio::awaitable<std::optional<message::Message>> next(test::TestPhone& phone) {
  auto got = co_await phone.recv();
  if (!got.ok() || !std::holds_alternative<message::Message>(*got)) co_return std::nullopt;
  co_return std::get<message::Message>(*got);
}

// pair_start as the phone `name` committing to `nonce`; the computer's nonce from the challenge.
inline boost::asio::awaitable<std::optional<pairing::Bytes32>> start_number(test::TestPhone& phone, std::string name,
                                                                           const pairing::Bytes32& nonce) {
  const message::Message start =
      message::PairStart{1, std::move(name), message::Platform::Android, pairing::b64(pairing::commit(nonce)), true};
  co_await phone.send(start);
  auto got = co_await next(phone);
  const auto* challenge = got ? std::get_if<message::PairChallenge>(&*got) : nullptr;
  if (challenge == nullptr) co_return std::nullopt;
  co_return pairing::unb64_32(challenge->server_nonce);
}

// Number pairing as the phone `name` until the user is asked to accept it: the digits read off
// the code alert and typed on the phone once they counted. False when a step failed.
inline boost::asio::awaitable<bool> pair_until_asked(test::TestPhone& phone, std::string name) {
  const pairing::Bytes32 nonce = pairing::random_32();
  if (!co_await start_number(phone, name, nonce)) co_return false;
  const message::Message reveal = message::PairReveal{2, pairing::b64(nonce)};
  co_await phone.send(reveal);
  const std::string asked = "\"" + name + "\" 폰에서 짝 맺기를 요청했습니다.";
  const std::string code_alert = co_await alert_when([&](const std::string& t) { return t.starts_with(asked); });
  const std::string marker = "입력해 주세요\n\n";
  const auto at = code_alert.find(marker);
  if (at == std::string::npos) co_return false;
  co_await rt::time::sleep_for(server_config::kPairMinShown + std::chrono::milliseconds(200));
  const message::Message entered = message::PairEntered{3, code_alert.substr(at + marker.size() + 6, 5)};
  co_await phone.send(entered);
  const std::string question = "\"" + name + "\" 폰에서 숫자가 확인되었습니다.";
  co_return !(co_await alert_when([&](const std::string& t) { return t.starts_with(question); })).empty();
}

}  // namespace quillmere::desktop_test
