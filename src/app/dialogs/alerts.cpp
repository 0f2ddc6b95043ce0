#include "app/dialogs/alerts.hpp"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>

#include "base/log.hpp"

namespace quillmere::alerts {

struct Alerts::Registry {
  std::mutex lock;
  OpenAlerts open;  // under lock

  template <class F>
  auto with(F&& f) {
    std::lock_guard hold(lock);
    return f(open);
  }
};

namespace {

constexpr const char* kLogTarget = "quillmere_pc::alerts";

using Registry = Alerts::Registry;

// The answer's way back: the promise of show_dismissible's future, then `then`.
struct Reply {
  std::promise<Answer> promise;
  Then then;

  void send(Answer answer) {
    promise.set_value(answer);
    if (then) std::exchange(then, nullptr)(answer);
  }
};

void abort_top(Registry& registry, Token token) {
  registry.with([&](OpenAlerts& o) { o.set_aborting(token); });
  ui::abort_top_alert();
}

// Main thread: shows the alert of a token and keeps the registry in step.
Answer run_shown(Registry& registry, Token token, const AlertRequest& request) {
  registry.with([&](OpenAlerts& o) { o.push_shown(token); });
  const Answer answer = ui::run_alert(request);
  const auto uncovered = registry.with([&](OpenAlerts& o) { return o.closed(token); });
  if (uncovered) abort_top(registry, *uncovered);
  return answer;
}

// Main thread: the posted half of alert and show_dismissible.
void show_when_ready(const std::shared_ptr<Registry>& registry, Token token, std::shared_ptr<AlertRequest> request,
                     std::shared_ptr<Reply> reply) {
  switch (registry->with([&](OpenAlerts& o) { return o.next_for(token); })) {
    case Next::Skip:
      reply->send(std::nullopt);
      return;
    case Next::Wait:
      ui::post([registry, token, request, reply] { show_when_ready(registry, token, request, reply); });
      return;
    case Next::Show:
      reply->send(run_shown(*registry, token, *request));
      return;
  }
}

Dismissible post_alert(const std::shared_ptr<Registry>& registry, AlertRequest request, Then then) {
  auto reply = std::make_shared<Reply>();
  reply->then = std::move(then);
  auto shared_request = std::make_shared<AlertRequest>(std::move(request));
  Dismissible posted{0, reply->promise.get_future()};
  posted.token = registry->with([](OpenAlerts& o) {
    const Token token = o.new_token();
    o.add_pending(token);
    return token;
  });
  ui::post([registry, token = posted.token, shared_request, reply] {
    show_when_ready(registry, token, shared_request, reply);
  });
  return posted;
}

template <class F>
auto on_main_sync(F f) {
  if (ui::on_main_thread()) return f();
  using Value = decltype(f());
  auto reply = std::make_shared<std::promise<Value>>();
  auto value = reply->get_future();
  ui::post([reply, f] { reply->set_value(f()); });
  try {
    return value.get();
  } catch (const std::future_error&) {
    log::get(kLogTarget)->critical("main run loop dropped the work");
    std::abort();
  }
}

bool contains(const std::vector<Permission>& list, Permission p) {
  return std::find(list.begin(), list.end(), p) != list.end();
}

}  // namespace

bool OpenAlerts::cancel_if_pending(Token token) {
  if (!pending_.contains(token)) return false;
  cancelled_.insert(token);
  return true;
}

Next OpenAlerts::next_for(Token token) {
  if (cancelled_.erase(token) != 0) {
    pending_.erase(token);
    return Next::Skip;
  }
  if (aborting_) return Next::Wait;
  pending_.erase(token);
  return Next::Show;
}

std::optional<Token> OpenAlerts::closed(Token token) {
  std::erase(shown_, token);
  if (aborting_ == token) aborting_.reset();
  if (!shown_.empty() && covered_.erase(shown_.back()) != 0) return shown_.back();
  return std::nullopt;
}

DismissStep OpenAlerts::dismiss_shown(Token token) {
  if (shown_.empty()) return DismissStep::Nothing;
  if (shown_.back() == token) {
    if (!aborting_) return DismissStep::Abort;
    if (*aborting_ == token) return DismissStep::Nothing;
    covered_.insert(token);
    return DismissStep::Cover;
  }
  if (std::find(shown_.begin(), shown_.end(), token) == shown_.end()) return DismissStep::Nothing;
  covered_.insert(token);
  return DismissStep::Cover;
}

AlertRequest alert_request(std::string_view title, std::string_view text, std::vector<std::string> buttons) {
  return AlertRequest{std::string(title), std::string(text), std::move(buttons), std::nullopt, false};
}

Alerts::Alerts() : registry_(std::make_shared<Registry>()) {}

Answer Alerts::alert(AlertRequest request) const {
  if (ui::on_main_thread()) {
    const Token token = registry_->with([](OpenAlerts& o) { return o.new_token(); });
    return run_shown(*registry_, token, request);
  }
  auto posted = post_alert(registry_, std::move(request), nullptr);
  try {
    return posted.answer.get();
  } catch (const std::future_error&) {
    return std::nullopt;  // the main thread dropped the work
  }
}

Dismissible Alerts::show_dismissible(AlertRequest request, Then then) const {
  return post_alert(registry_, std::move(request), std::move(then));
}

void Alerts::dismiss(Token token) const {
  if (registry_->with([&](OpenAlerts& o) { return o.cancel_if_pending(token); })) return;
  ui::post([registry = registry_, token] {
    if (registry->with([&](OpenAlerts& o) { return o.dismiss_shown(token); }) == DismissStep::Abort) {
      abort_top(*registry, token);
    }
  });
}

void Alerts::dismiss_after(Token token, std::chrono::milliseconds delay) const {
  ui::post([alerts = *this, token, delay] { ui::post_after(delay, [alerts, token] { alerts.dismiss(token); }); });
}

std::optional<std::string> pick_folder(std::string_view message) {
  const std::string owned(message);
  return on_main_sync([owned] { return ui::pick_folder(owned); });
}

std::vector<Permission> missing_permissions() {
  if (on_main_sync([] { return ui::x11_session(); })) return {};
  return {Permission::Accessibility, Permission::ScreenRecording};
}

std::string permission_guide_text(const std::vector<Permission>& missing) {
  std::string text = "폰으로 이 PC를 조작하려면 PC의 시스템 설정에서 권한을 켜 주세요.\n";
  if (contains(missing, Permission::Accessibility)) text += "\n• 손쉬운 사용: 마우스·키보드 입력에 필요합니다.";
  if (contains(missing, Permission::ScreenRecording)) {
    text += "\n• 화면 기록: 폰에서 화면 보기에 필요합니다. 켠 뒤에는 Quillmere PC를 다시 실행해 주세요.";
  }
  text += "\n\n목록에서 Quillmere PC를 찾아 켜면 됩니다. 나중에는 패널 트레이(알림 영역)의 Quillmere 아이콘 → [권한 확인]에서 "
          "다시 볼 수 있습니다.";
  return text;
}

void Alerts::permission_guide(bool quiet) const {
  const auto missing = missing_permissions();
  if (missing.empty()) {
    if (!quiet) {
      (void)alert(alert_request("Quillmere PC 권한",
                             "필요한 권한이 모두 켜져 있습니다.\n폰에서 마우스·키보드와 화면 보기를 쓸 수 있습니다.",
                             {"확인"}));
    }
    return;
  }
  const Answer answer = alert(alert_request("Quillmere PC 권한 안내", permission_guide_text(missing),
                                         {"손쉬운 사용 열기", "화면 기록 열기", "나중에"}));
  if (answer == 0u || answer == 1u) {
    // An X11 desktop has no switch for these: only an X11 session grants them.
    log::get(kLogTarget)->warn("시스템 설정을 열지 못함: {}", "이 데스크톱 세션에는 화면 기록과 입력 권한이 없습니다(X11 세션이 필요합니다)");
  }
}

}  // namespace quillmere::alerts
