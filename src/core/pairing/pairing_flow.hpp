#pragma once
// Pairing as the phone and the user see it. The number method: pair_start with a commitment to
// the phone's nonce, pair_challenge with ours, pair_reveal (checked against the commitment; the
// confirmation number and a PIN go on screen), pair_entered with the PIN, then the user's
// confirmation. The QR method: pair_qr with the QR window's secret and a nonce, then the user's
// confirmation of a 4-digit code. Both end in the same completion: the device is saved with its
// token's hash and pair_ok carries the token.
//
// One attempt is a `Pairing`, owned by the session's `Attempt`. Every way a `Pairing` ends (the
// session drops it, replaces it, or goes away) reaches the pairing gate exactly once, as a
// failure unless it succeeded or stepped aside for a QR pairing, and takes down what the dialogs
// show for it. The steps run on the session's task and never wait on the phone: replies are
// queued, and a reply that cannot be queued ends the session.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/pairing/pairing_state.hpp"
#include "rt/oneshot.hpp"
#include "rt/queue.hpp"
#include "rt/time.hpp"
#include "rt/watch.hpp"
#include "proto/message.hpp"
#include "proto/pairing.hpp"

namespace quillmere::server {
class Shared;
enum class ConnKind : std::uint8_t;
}  // namespace quillmere::server

namespace quillmere::pairing_flow {

using Clock = rt::time::Clock;

inline constexpr std::size_t kMaxNameChars = 32;         // a device name's length, in code points
inline constexpr std::string_view kUnnamed = "이름 없는 폰";  // a name that cleans to nothing
inline constexpr std::uint8_t kSasDigits = 5;            // the number method's confirmation number
inline constexpr std::chrono::seconds kPreemptWait{2};   // a QR start's wait for a number pairing to give way
inline constexpr std::chrono::milliseconds kPreemptPoll{50};  // between its retries
inline constexpr std::string_view kRefusedKind = "pairing";   // outside-access log: a remote pairing start

// The desktop application's pairing dialogs. Called from session tasks on the runtime's worker
// threads; every operation returns at once. The answers of confirm and confirm_qr come later
// through their receivers, which the session may drop before an answer comes (the attempt ended
// otherwise; close_code follows then too). Held in shared ownership by each server's state.
class PairingUi {
 public:
  virtual ~PairingUi() = default;

  // Shows the 5-digit confirmation number and the 5-digit PIN, given as one 10-digit text.
  virtual void show_code(std::string_view device_name, std::string_view code) = 0;
  // A phone whose app is too old for number pairing asked to pair.
  virtual void outdated_app(std::string_view device_name) = 0;
  // Takes down what is shown for the attempt: code, question or QR confirmation. `completed`:
  // the attempt ended in a saved pairing (an accepted phone that could not be saved did not).
  virtual void close_code(bool completed) = 0;
  // Asks whether to accept the phone after the right PIN; true when the user accepts.
  virtual rt::oneshot::Receiver<bool> confirm(std::string_view device_name) = 0;
  // Asks the same for a QR pairing, showing its 4-digit confirmation number.
  virtual rt::oneshot::Receiver<bool> confirm_qr(std::string_view device_name, std::string_view qr_code) = 0;
};

// A phone's device name made fit to show: whitespace becomes single spaces, control and
// invisible format characters go, at most kMaxNameChars code points, trimmed; kUnnamed when
// nothing is left. The input is valid UTF-8 (it came through the message reader).
std::string sanitize_device_name(std::string_view name);

// The challenge is out: the phone's commitment and our nonce.
struct Challenged {
  pairing::Bytes32 commitment{};
  pairing::Bytes32 nonce{};
};
// The code is on screen; the same data.
struct Shown {
  pairing::Bytes32 commitment{};
  pairing::Bytes32 nonce{};
};
// The user is being asked; the id of the message that led to the question.
struct Confirming {
  std::uint64_t id = 0;
};
using Stage = std::variant<Challenged, Shown, Confirming>;

// One pairing attempt of either method, begun in the gate. Its end reaches the gate once, from
// the destructor: finish_quietly when it stepped aside, else finish with whether it succeeded;
// close_code first when something was shown.
class Pairing {
 public:
  // A number attempt whose challenge is going out.
  static std::unique_ptr<Pairing> new_number(std::string name, std::shared_ptr<pairing_state::PairingGate> gate,
                                             std::shared_ptr<PairingUi> ui, message::Platform platform,
                                             std::uint64_t id, const Challenged& challenged);
  // A QR attempt whose question goes on screen now.
  static std::unique_ptr<Pairing> new_qr(std::string name, std::shared_ptr<pairing_state::PairingGate> gate,
                                         std::shared_ptr<PairingUi> ui, message::Platform platform,
                                         std::uint64_t id, std::string qr_code);
  Pairing(const Pairing&) = delete;
  Pairing& operator=(const Pairing&) = delete;
  ~Pairing();

  // Draws a PIN and shows `sas` followed by it; the stage becomes Shown.
  void show_code(std::string_view sas);
  // The time since something was shown; zero when nothing was.
  Clock::duration shown_for() const;
  // False without an entered PIN or a drawn one; else a comparison whose time does not depend on
  // where the texts differ.
  bool pin_matches(const std::optional<std::string>& entered) const;
  // Asks the user: confirm for the number method, confirm_qr for the QR method.
  rt::oneshot::Receiver<bool> confirm() const;

  // Ends the attempt as a success, or as having given way to a QR pairing.
  static void succeed(std::unique_ptr<Pairing> pairing);
  static void step_aside(std::unique_ptr<Pairing> pairing);

  const std::string name;
  const message::Platform platform;
  std::optional<std::string> pin;
  const std::optional<std::string> qr_code;
  std::optional<Clock::time_point> shown_at;
  Stage stage;
  std::uint64_t last_id;

 private:
  Pairing(std::string name, std::shared_ptr<pairing_state::PairingGate> gate, std::shared_ptr<PairingUi> ui,
          message::Platform platform, std::uint64_t id, std::optional<std::string> qr_code, Stage stage);

  std::shared_ptr<pairing_state::PairingGate> gate_;
  std::shared_ptr<PairingUi> ui_;
  bool succeeded_ = false;
  bool stepped_aside_ = false;
};

// The user's pending answer, as a source of the session's select: ready once the answer came
// (or the dialog went away without one). Enable its arm only while pending().
class Confirmation {
 public:
  bool pending() const { return answer_.has_value(); }
  bool is_ready() const { return answer_ && answer_->is_ready(); }
  template <class Waker>
  void ready(Waker w) {
    answer_->ready(std::move(w));
  }
  void await(rt::oneshot::Receiver<bool> answer) { answer_.emplace(std::move(answer)); }
  // The answer, dropping the receiver: false when the dialog went away without one.
  bool take();
  void drop() { answer_.reset(); }

 private:
  std::optional<rt::oneshot::Receiver<bool>> answer_;
};

// What the session holds of its pairing and hands to every step.
struct Context {
  std::shared_ptr<server::Shared> shared;
  // Queues a message to the phone without waiting; false when it could not be queued.
  std::function<bool(message::Message)> reply;
  rt::time::Deadline& deadline;
  rt::watch::Receiver<std::uint64_t>& preempted;  // taken at the session's set-up
  const rt::queue::Sender<message::ByeReason>& bye;
  std::uint64_t session_id;
  server::ConnKind kind;
  std::optional<boost::asio::ip::address> peer;  // a local-network peer's address
};

// How the session goes on after a step.
struct Step {
  enum class Kind { Continue, End, Paired } kind = Kind::Continue;
  std::string device_id;  // Paired: the new device, for the authentication completion

  static Step go_on() { return {}; }
  static Step end() { return {Kind::End, {}}; }
};

// The session's pairing: the running attempt, if any, its pending confirmation and the instant
// it began. The session is in its pairing phase exactly while running().
class Attempt {
 public:
  bool running() const { return pairing_ != nullptr; }
  // A number attempt that a QR pairing may still pre-empt.
  bool preemptible() const;
  Confirmation& confirmation() { return confirmation_; }

  // pair_start and pair_qr, while the session is anonymous.
  Step start(const message::PairStart& m, Context& c);
  boost::asio::awaitable<Step> start_qr(const message::PairQr& m, Context& c);
  // Any message while an attempt runs: the steps for pair_reveal, pair_entered and pair_abort;
  // "bad_request" for everything else.
  Step on_message(const message::Message& m, Context& c);
  // The session deadline passed during the attempt: pair_denied "timeout", then the end.
  Step on_deadline(Context& c);
  // The pre-emption watch changed.
  Step on_preempted(Context& c);
  // The user answered; a yes saves the device on the blocking pool.
  boost::asio::awaitable<Step> on_answer(Context& c);
  // The end of the session: what runs ends under its own rules.
  void drop();

 private:
  Step reveal(const message::PairReveal& m, Context& c);
  Step entered(const message::PairEntered& m, Context& c);
  // Ends the attempt as a failure (`why`, for the log) and answers pair_denied `id` "rejected";
  // the phone may try again within the handshake duration.
  Step reject(std::uint64_t id, Context& c, std::string_view why);
  // Saves the device and answers pair_ok.
  boost::asio::awaitable<Step> complete(std::uint64_t id, Context& c);
  void back_to_anonymous(Context& c);
  // The log line of the running attempt's end: its method, the phone's name and `outcome`.
  void log_end(std::string_view outcome) const;

  std::unique_ptr<Pairing> pairing_;
  Confirmation confirmation_;
  Clock::time_point started_{};
};

// A QR start with `secret`: when a number pairing that may still give way is running, it is
// pre-empted, and the start is retried until it gives way or kPreemptWait has passed.
boost::asio::awaitable<pairing_state::BeginResult> begin_qr(pairing_state::PairingGate& gate,
                                                            const pairing_state::Secret& secret);

}  // namespace quillmere::pairing_flow
