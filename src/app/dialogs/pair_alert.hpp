#pragma once
// The desktop's pairing dialogs: the code alert and the confirmation of number pairing, the QR
// window and its confirmation, the outdated-app notice and the notification after a pairing.
// Every alert here but the notice can be closed from a session task at any time; answers are
// taken on the main thread as each alert closes, and nothing waits for them.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/dialogs/dialogs.hpp"
#include "app/dialogs/alerts.hpp"
#include "app/tray/qr_image.hpp"
#include "core/pairing/pairing_flow.hpp"

namespace quillmere::pair_alert {

inline constexpr std::size_t kQrScale = 6;   // pixels per module of the QR picture
inline constexpr std::size_t kQrBorder = 4;  // its quiet zone, in modules
inline constexpr std::size_t kYes = 1;       // "연결 허용" of a confirmation
inline constexpr std::size_t kWifi = 1;      // "Wi-Fi 찾기로 연결" of the QR window

// Callable from any thread.
using Action = std::function<void()>;
// Posts a notification (title, text).
using Toast = std::function<void(std::string_view, std::string_view)>;

// What an attempt shows.
enum class Showing : std::uint8_t { Nothing = 0, Code = 1, QrConfirmation = 2 };

// The alert texts.
std::string code_text(std::string_view name, std::string_view code);
std::string confirm_text(std::string_view name);
std::string confirm_qr_text(std::string_view name, std::string_view code);
std::string outdated_text(std::string_view name);
// The QR window's minutes: the validity's whole seconds over 60, rounded up, at least 1.
std::uint64_t qr_minutes(std::chrono::seconds validity);
std::string qr_text(std::chrono::seconds validity, std::string_view pc_name, const std::vector<dialogs::Ipv4>& addresses);

class AlertPairingUi final : public pairing_flow::PairingUi {
 public:
  // `toast` posts the notification after a completed pairing (one that cannot be shown is not
  // replaced by a window).
  static std::shared_ptr<AlertPairingUi> create(alerts::Alerts alerts, Toast toast);
  AlertPairingUi(alerts::Alerts alerts, Toast toast);

  void show_code(std::string_view device_name, std::string_view code) override;
  void outdated_app(std::string_view device_name) override;
  void close_code(bool completed) override;
  rt::oneshot::Receiver<bool> confirm(std::string_view device_name) override;
  rt::oneshot::Receiver<bool> confirm_qr(std::string_view device_name, std::string_view qr_code) override;

  // Opens the QR window for `validity` (replacing an open one). `on_closed` runs whenever it
  // goes without a QR confirmation taking it over (possibly twice); `on_wifi` after it when the
  // user chose "Wi-Fi 찾기로 연결".
  void show_qr(const qr_image::Matrix& matrix, std::chrono::seconds validity, std::string_view pc_name,
               const std::vector<dialogs::Ipv4>& addresses, Action on_closed, Action on_wifi);
  void close_qr();
  // Shows the number pairing's help while the number window lasts: it closes after `window`,
  // once a phone has paired, and once `window_open` says the window has closed at the end of an
  // attempt or of the QR window. Replaces a help that is open.
  void show_number_help(std::string_view text, std::chrono::seconds window, std::function<bool()> window_open);
  // A code or number confirmation alert is tracked, or a QR confirmation runs.
  bool pairing_in_progress() const;
  // The alerts its windows go through.
  const alerts::Alerts& alerts() const { return alerts_; }

  struct QrEntry {
    std::shared_ptr<Action> on_closed;
    std::shared_ptr<std::atomic<bool>> cancel;  // a QR confirmation took the window over
    alerts::Token token = 0;                    // the window, then its confirmation alert
    bool confirming = false;
  };
  struct NumberHelp {
    alerts::Token token = 0;
    std::function<bool()> window_open;
  };
  // Shared with the alerts' answers.
  struct State {
    mutable std::mutex lock;
    std::optional<alerts::Token> code;  // the code alert, then the number confirmation
    std::optional<QrEntry> qr;
    std::optional<NumberHelp> help;
    std::atomic<Showing> showing{Showing::Nothing};
    std::atomic<bool> paired{false};  // the last confirmation was answered yes
  };

 private:
  alerts::Alerts alerts_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  Toast toast_;
};

}  // namespace quillmere::pair_alert
