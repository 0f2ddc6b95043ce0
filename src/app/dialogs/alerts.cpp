/*
 * Each request for a window gets a token, is noted as pending and is posted to the main thread,
 * where reach either shows the window and files its id under the token or answers none. The
 * window's callback takes the token off the registry before it hands on the answer, so a token
 * goes from pending to open to gone, or straight from pending to gone. Posted closures share
 * ownership of the registry, which therefore outlives the Alerts object if need be. The lock is
 * not held while a window opens or closes.
 */
#include "app/dialogs/alerts.hpp"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "base/log.hpp"

namespace quillmere::alerts {

// The tokens asked for and not shown yet, and the windows of the tokens shown and not closed.
struct Alerts::Registry {
  std::mutex lock;
  Token last = 0;                       // under lock
  std::set<Token> pending;              // under lock
  std::map<Token, ui::WindowId> open;   // under lock
  bool closed = false;                  // close_all ran; under lock
};

namespace {

constexpr const char* kLogTarget = "quillmere_pc::alerts";

using Registry = Alerts::Registry;

// Tokens count up from 1, so 0, the default in Dismissible, names no window. After close_all
// tokens are still added here; reach then takes them out unshown.
Token add_pending(Registry& registry) {
  std::lock_guard hold(registry.lock);
  const Token token = ++registry.last;
  registry.pending.insert(token);
  return token;
}

// Main thread, through a post made when the token was added: opens its window with `show`
// (given the answer's way back to the registry), or runs `skip` when the token was dismissed
// before, or everything closed.
template <class Show, class Skip>
void reach(const std::shared_ptr<Registry>& registry, Token token, Show show, Skip skip) {
  bool wanted = false;
  {
    std::lock_guard hold(registry->lock);
    // The erase stands first so that the token leaves pending even when everything has closed. It
    // gives 0 when dismiss or close_all took the token out before.
    wanted = registry->pending.erase(token) != 0 && !registry->closed;
  }
  if (!wanted) {
    skip();
    return;
  }
  auto closed = [registry, token] {
    std::lock_guard hold(registry->lock);
    registry->open.erase(token);
  };
  const ui::WindowId id = show(std::move(closed));  // a window answers later, never inside show
  // The id exists only once show has returned. The erase in `closed` has to come after this
  // emplace, or the entry would stay behind for a window that is gone.
  std::lock_guard hold(registry->lock);
  registry->open.emplace(token, id);
}

// The answer's way back: the promise of show_dismissible's future, then `then`.
struct Reply {
  std::promise<Answer> promise;
  Then then;

  void send(Answer answer) {
    // The future completes before `then` runs, so a thread waiting on it can go on while `then` is
    // still at work on the main thread.
    promise.set_value(answer);
    if (then) std::exchange(then, nullptr)(answer);
  }
};

template <class F>
auto on_main_sync(F f) {
  // On the main thread the work runs in place: a post could not run while this same thread waits
  // for it.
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

AlertRequest alert_request(std::string_view title, std::string_view text, std::vector<std::string> buttons) {
  return AlertRequest{std::string(title), std::string(text), std::move(buttons), std::nullopt, false};
}

Alerts::Alerts() : registry_(std::make_shared<Registry>()) {}

Dismissible Alerts::show_dismissible(AlertRequest request, Then then) const {
  auto reply = std::make_shared<Reply>();
  reply->then = std::move(then);
  // The token is pending before the post is made, so a dismiss right after the return, or a post
  // that runs at once, finds it.
  Dismissible posted{add_pending(*registry_), reply->promise.get_future()};
  ui::post([registry = registry_, token = posted.token, request = std::move(request), reply] {
    reach(
        registry, token,
        [&](auto closed) {
          return ui::show_alert(request, [closed, reply](Answer answer) {
            // The token leaves the registry first: whoever wakes on the answer and dismisses the
            // token again finds nothing to close.
            closed();
            reply->send(answer);
          });
        },
        [&] { reply->send(std::nullopt); });
  });
  return posted;
}

// Takes the same path as show_dismissible but has no future, so the folder reaches the caller
// through `then` alone; an empty `then` is allowed.
Token Alerts::pick_folder(std::string_view message, FolderThen then) const {
  const Token token = add_pending(*registry_);
  ui::post([registry = registry_, token, message = std::string(message), then = std::move(then)] {
    reach(
        registry, token,
        [&](auto closed) {
          return ui::pick_folder(message, [closed, then](std::optional<std::string> folder) {
            closed();
            if (then) then(std::move(folder));
          });
        },
        [&] {
          if (then) then(std::nullopt);
        });
  });
  return token;
}

void Alerts::dismiss(Token token) const {
  {
    std::lock_guard hold(registry_->lock);
    if (registry_->pending.erase(token) != 0) return;  // its post finds it gone and skips it
  }
  // The lookup waits for the main thread because reach may be between taking the token from
  // pending and filing its window. Both run on that thread, so by the time this post runs the
  // window is filed or already closed.
  ui::post([registry = registry_, token] {
    std::optional<ui::WindowId> window;
    {
      std::lock_guard hold(registry->lock);
      const auto found = registry->open.find(token);
      if (found != registry->open.end()) window = found->second;
    }
    if (window) ui::close_window(*window);  // its answer takes the lock
  });
}

void Alerts::dismiss_after(Token token, std::chrono::milliseconds delay) const {
  // The copy of Alerts shares the registry, which keeps it alive until the delay is over. The
  // delay counts from when the main thread gets to this post.
  ui::post([alerts = *this, token, delay] { ui::post_after(delay, [alerts, token] { alerts.dismiss(token); }); });
}

void Alerts::close_all() const {
  std::vector<ui::WindowId> windows;
  {
    std::lock_guard hold(registry_->lock);
    // The flag is never reset. Clearing pending covers the requests already posted, the flag those
    // still to come; both end in the skip branch of reach.
    registry_->closed = true;
    registry_->pending.clear();
    // The ids are copied out because closing a window erases its entry from `open`, and that needs
    // the lock.
    for (const auto& [token, window] : registry_->open) windows.push_back(window);
  }
  for (const ui::WindowId window : windows) ui::close_window(window);
}

std::vector<Permission> missing_permissions() {
  // A session that is not X11 is reported as lacking both permissions; neither is probed by
  // itself.
  if (on_main_sync([] { return ui::x11_session(); })) return {};
  return {Permission::Accessibility, Permission::ScreenRecording};
}

std::string permission_guide_text(const std::vector<Permission>& missing) {
  std::string text = "폰으로 이 PC를 조작하려면 PC의 시스템 설정에서 권한을 켜 주세요.\n";
  // The order of these two checks fixes the order of the lines, and a permission listed twice is
  // still named once.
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
    // `quiet` holds back only this message that all is well; the guide below shows either way when
    // something is missing.
    if (!quiet) {
      (void)show_dismissible(alert_request(
          "Quillmere PC 권한", "필요한 권한이 모두 켜져 있습니다.\n폰에서 마우스·키보드와 화면 보기를 쓸 수 있습니다.",
          {"확인"}));
    }
    return;
  }
  (void)show_dismissible(
      alert_request("Quillmere PC 권한 안내", permission_guide_text(missing), {"손쉬운 사용 열기", "화면 기록 열기", "나중에"}),
      [](Answer answer) {
        // Indexes follow the button list above: 0 and 1 are the two that open settings, 2 is
        // \"나중에\". An alert closed without a button holds no index, differs from both and returns
        // here too.
        if (answer != 0u && answer != 1u) return;
        // An X11 desktop has no switch for these: only an X11 session grants them.
        log::get(kLogTarget)
            ->warn("시스템 설정을 열지 못함: {}",
                   "이 데스크톱 세션에는 화면 기록과 입력 권한이 없습니다(X11 세션이 필요합니다)");
      });
}

}  // namespace quillmere::alerts
