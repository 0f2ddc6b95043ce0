/*
 * Runs the windows of a pairing attempt, by typed code or by QR, and answers the pairing side
 * through one-shot channels. The shared state holds the tokens of the open code, QR and help
 * windows under a lock, plus flags for what is showing and whether the user accepted. Window
 * callbacks hold that state by shared pointer and compare tokens, so a late close leaves a newer
 * window's entry alone. An attempt goes from `show_code` to `confirm`, or from `show_qr` to
 * `confirm_qr`, and ends in `close_code`, which clears the flags and announces a saved pairing.
 */
#include "app/dialogs/pair_alert.hpp"

#include <fmt/format.h>

#include <utility>

namespace quillmere::pair_alert {
namespace {

constexpr std::string_view kPairTitle = "Quillmere PC 짝 맺기";
constexpr std::string_view kNewPhoneTitle = "Quillmere PC 새 폰 연결";
constexpr std::string_view kPairedText = "새 폰이 연결되었습니다.";
constexpr std::string_view kThisPc = "이 PC를";

std::string quoted(std::string_view name) { return fmt::format("\"{}\"", name); }

// Shows a confirmation [거절, 연결 허용], lets `record` keep its token under the state's lock and
// answers through `reply` when it closes: yes only for "연결 허용".
template <class Record>
void ask(const alerts::Alerts& alerts, const std::shared_ptr<AlertPairingUi::State>& state, std::string_view title,
         std::string text, Record record, rt::oneshot::Sender<bool> reply) {
  // The sender sits behind a shared pointer because the lambda's call operator is const and could
  // not move a directly captured sender out.
  auto answered = [state, reply = std::make_shared<rt::oneshot::Sender<bool>>(std::move(reply))](alerts::Answer answer) {
    const bool yes = answer == kYes;
    // Stored before the reply is sent, so whoever wakes on the answer and calls `close_code`
    // already sees it.
    state->paired = yes;
    (void)std::move(*reply).send(yes);
  };
  auto shown =
      alerts.show_dismissible(alerts::alert_request(title, text, {"거절", "연결 허용"}), std::move(answered));
  std::lock_guard hold(state->lock);
  record(*state, shown.token);
}

// Closes the number help once a phone has paired or its window has closed.
void end_help(const alerts::Alerts& alerts, AlertPairingUi::State& state, bool paired) {
  std::lock_guard hold(state.lock);
  if (!state.help || (!paired && state.help->window_open())) return;
  alerts.dismiss(state.help->token);
  state.help.reset();
}

// Returns a channel already answered with false, so the caller handles an immediate refusal like a
// user's no.
rt::oneshot::Receiver<bool> refused(AlertPairingUi::State& state) {
  state.paired = false;
  auto [reply, answer] = rt::oneshot::channel<bool>();
  (void)std::move(reply).send(false);
  return std::move(answer);
}

}  // namespace

std::string code_text(std::string_view name, std::string_view code) {
  return fmt::format(
      "{} 폰에서 짝 맺기를 요청했습니다.\n\n폰에 이 숫자를 모두 입력해 주세요\n\n{}\n\n숫자가 맞으면 이 창에서 연결을 "
      "허용하게 됩니다.",
      quoted(name), dialogs::format_pair_code(code));
}

std::string confirm_text(std::string_view name) {
  return fmt::format(
      "{} 폰에서 숫자가 확인되었습니다.\n\n방금 폰에서 숫자를 입력하셨다면 [연결 허용]을 눌러 주세요.\n직접 요청하지 "
      "않았다면 [거절]을 눌러 주세요.",
      quoted(name));
}

std::string confirm_qr_text(std::string_view name, std::string_view code) {
  return fmt::format(
      "{} 폰이 QR 코드를 찍었습니다.\n\n확인 숫자  {}\n\n폰에 보이는 숫자가 위와 같으면 [연결 허용]을 눌러 주세요.\n숫자가 "
      "다르거나 직접 찍지 않았다면 [거절]을 눌러 주세요.",
      quoted(name), code);
}

std::string outdated_text(std::string_view name) {
  return fmt::format(
      "{} 폰의 앱이 예전 판이라\nWi-Fi 찾기로 연결할 수 없습니다.\n\n앱을 업데이트하거나\n[새 폰 연결]의 QR 코드로 연결해 "
      "주세요.",
      quoted(name));
}

// Rounds up to whole minutes and shows at least one: 61 seconds give (61 + 59) / 60 = 2, while
// zero and negative durations give 1.
std::uint64_t qr_minutes(std::chrono::seconds validity) {
  const auto secs = static_cast<std::uint64_t>(std::max<std::chrono::seconds::rep>(validity.count(), 0));
  return std::max<std::uint64_t>((secs + 59) / 60, 1);
}

std::string qr_text(std::chrono::seconds validity, std::string_view pc_name,
                    const std::vector<dialogs::Ipv4>& addresses) {
  std::string list;
  for (const auto& a : addresses) {
    if (!list.empty()) list += ", ";
    list += fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]);
  }
  // The constant for "this PC" already carries its object particle, so it fits just where the
  // sentence needs an object.
  const std::string hint = fmt::format(
      "QR을 찍을 수 없는 폰이면 아래 [Wi-Fi 찾기로 연결]을 누른 뒤, 폰 앱의 [Wi-Fi 기기 찾기]에서 {} 고르세요.", kThisPc);
  return fmt::format(
      "폰으로 이 QR 코드를 찍어 새 폰을 연결합니다.\n\n1. 폰과 {} 같은 Wi-Fi에 연결합니다.\n2. 폰의 Quillmere 앱에서 연결 "
      "→ Wi-Fi → [QR로 PC 등록]\n3. 이 QR 코드를 {}분 안에 찍습니다.\n\n{}\n\n{}: {}\n주소: {}",
      kThisPc, qr_minutes(validity), hint, "PC 이름", pc_name, list);
}

std::shared_ptr<AlertPairingUi> AlertPairingUi::create(alerts::Alerts alerts, Toast toast) {
  return std::make_shared<AlertPairingUi>(std::move(alerts), std::move(toast));
}

AlertPairingUi::AlertPairingUi(alerts::Alerts alerts, Toast toast)
    : alerts_(std::move(alerts)), toast_(std::move(toast)) {}

void AlertPairingUi::show_code(std::string_view device_name, std::string_view code) {
  // Clears an acceptance left from an earlier attempt, which `close_code` would otherwise
  // announce.
  state_->paired = false;
  state_->showing = Showing::Code;
  // "취소", Escape or the window's close button clear the code alert, so that the right digits
  // sent afterwards are refused. When the attempt closed it, `code` holds another token or none.
  auto token = std::make_shared<alerts::Token>(0);
  auto closed = [state = state_, token](alerts::Answer) {
    std::lock_guard hold(state->lock);
    if (state->code == *token) state->code.reset();
  };
  // Held from showing the window until its token is stored, so a close callback on another thread
  // waits and then compares the real token, not the initial 0.
  std::lock_guard hold(state_->lock);
  auto shown = alerts_.show_dismissible(alerts::alert_request(kPairTitle, code_text(device_name, code), {"취소"}),
                                        std::move(closed));
  *token = shown.token;
  if (state_->code) alerts_.dismiss(*state_->code);
  state_->code = shown.token;
}

void AlertPairingUi::outdated_app(std::string_view device_name) {
  dialogs::show_info_async(alerts_, outdated_text(device_name));
}

void AlertPairingUi::close_code(bool completed) {
  // Reading and resetting in one step means a second call finds nothing to announce and no window
  // kind to close.
  const bool was_paired = state_->paired.exchange(false);
  const Showing kind = state_->showing.exchange(Showing::Nothing);
  // Only a pairing that was saved is announced; an accepted phone that failed to save is not.
  const bool announce = was_paired && completed;
  if (kind == Showing::Code) {
    {
      std::lock_guard hold(state_->lock);
      if (state_->code) alerts_.dismiss(*state_->code);
      // `confirm` keeps its question's token here too, and answering does not clear it, so
      // `pairing_in_progress` stays true until this point.
      state_->code.reset();
    }
    if (announce) close_qr();  // the new phone is paired: the QR window is no longer needed
  } else if (kind == Showing::QrConfirmation) {
    // After a QR confirmation the entry is closed on success and on failure alike, since its
    // window was already replaced by the question.
    close_qr();
  }
  end_help(alerts_, *state_, announce);
  if (announce) toast_(dialogs::kTitle, kPairedText);
}

rt::oneshot::Receiver<bool> AlertPairingUi::confirm(std::string_view device_name) {
  std::optional<alerts::Token> code;
  {
    std::lock_guard hold(state_->lock);
    // Takes the token out before the alert is dismissed, so the alert's own close callback finds
    // no match. If the user cancelled first, that callback has emptied the field and the phone is
    // refused below.
    code = std::exchange(state_->code, std::nullopt);
  }
  // The code alert was cancelled or is gone: the phone is refused without a question.
  if (!code) return refused(*state_);
  alerts_.dismiss(*code);
  auto [reply, answer] = rt::oneshot::channel<bool>();
  ask(alerts_, state_, kPairTitle, confirm_text(device_name), [](State& s, alerts::Token t) { s.code = t; },
      std::move(reply));
  return std::move(answer);
}

rt::oneshot::Receiver<bool> AlertPairingUi::confirm_qr(std::string_view device_name, std::string_view qr_code) {
  std::optional<alerts::Token> window;
  {
    std::lock_guard hold(state_->lock);
    // `confirming` admits one phone per QR window; a second one is refused while the first
    // question is open.
    if (state_->qr && !state_->qr->confirming) {
      state_->qr->confirming = true;
      *state_->qr->cancel = true;
      // The cancel flag was set before the dismissal below, so the closing QR window's callback
      // returns early. The entry stays in the state, and `close_qr` later runs its `on_closed`.
      window = state_->qr->token;
    }
  }
  if (!window) return refused(*state_);
  state_->showing = Showing::QrConfirmation;
  alerts_.dismiss(*window);
  auto [reply, answer] = rt::oneshot::channel<bool>();
  ask(
      alerts_, state_, kNewPhoneTitle, confirm_qr_text(device_name, qr_code),
      [](State& s, alerts::Token t) {
        // The entry now tracks the question's window in place of the QR window. If it was removed
        // in the meantime, there is nothing to update.
        if (s.qr) s.qr->token = t;
      },
      std::move(reply));
  return std::move(answer);
}

void AlertPairingUi::show_qr(const qr_image::Matrix& matrix, std::chrono::seconds validity, std::string_view pc_name,
                             const std::vector<dialogs::Ipv4>& addresses, Action on_closed, Action on_wifi) {
  auto request = alerts::alert_request(kNewPhoneTitle, qr_text(validity, pc_name, addresses),
                                       {"닫기", "Wi-Fi 찾기로 연결"});
  request.image = qr_image::qr_bmp(matrix, kQrScale, kQrBorder);
  // Shared between the window's callback and the stored entry, because either the user or
  // `close_qr` may end the window.
  auto closed = std::make_shared<Action>(std::move(on_closed));
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto token = std::make_shared<alerts::Token>(0);
  auto answered = [alerts = alerts_, state = state_, cancel, closed, on_wifi = std::move(on_wifi),
                   token](alerts::Answer clicked) {
    if (*cancel) return;  // a QR confirmation took the window over
    {
      std::lock_guard hold(state->lock);
      // A newer QR window may already have replaced the entry; its token differs and it is kept.
      if (state->qr && state->qr->token == *token) state->qr.reset();
    }
    if (*closed) (*closed)();
    end_help(alerts, *state, false);  // the QR window's end closes the number window too
    // Runs last, without the lock, so a help window opened by `on_wifi` is not touched by the
    // cleanup above.
    if (clicked == kWifi && on_wifi) on_wifi();
  };
  std::lock_guard hold(state_->lock);
  // The old window's answer runs its on_closed when it closes.
  if (state_->qr) alerts_.dismiss(state_->qr->token);
  auto shown = alerts_.show_dismissible(std::move(request), std::move(answered));
  *token = shown.token;
  state_->qr = QrEntry{closed, cancel, shown.token, false};
  alerts_.dismiss_after(shown.token, validity);
}

void AlertPairingUi::close_qr() {
  std::optional<QrEntry> entry;
  {
    std::lock_guard hold(state_->lock);
    // Moves the entry out under the lock and works on the copy afterwards, because `on_closed` and
    // `end_help` run outside it. A repeated call finds no entry and returns.
    entry = std::exchange(state_->qr, std::nullopt);
  }
  if (!entry) return;
  alerts_.dismiss(entry->token);
  if (*entry->on_closed) (*entry->on_closed)();
  end_help(alerts_, *state_, false);
}

void AlertPairingUi::show_number_help(std::string_view text, std::chrono::seconds window,
                                      std::function<bool()> window_open) {
  auto token = std::make_shared<alerts::Token>(0);
  auto closed = [state = state_, token](alerts::Answer) {
    std::lock_guard hold(state->lock);
    if (state->help && state->help->token == *token) state->help.reset();
  };
  std::lock_guard hold(state_->lock);
  if (state_->help) alerts_.dismiss(state_->help->token);
  auto shown = alerts_.show_dismissible(dialogs::info_alert(text), std::move(closed));
  *token = shown.token;
  // Keeps the predicate with the token so that `end_help` can ask whether the pairing window is
  // still open before closing the help.
  state_->help = NumberHelp{shown.token, std::move(window_open)};
  alerts_.dismiss_after(shown.token, window);
}

// A QR window merely on display does not count; it does once a phone has scanned it and the
// question is pending.
bool AlertPairingUi::pairing_in_progress() const {
  std::lock_guard hold(state_->lock);
  return state_->code.has_value() || (state_->qr && state_->qr->confirming);
}

}  // namespace quillmere::pair_alert
