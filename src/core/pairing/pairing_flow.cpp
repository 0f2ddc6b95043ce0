/*
 * Takes a phone from its first pairing request to a saved device, with each step telling the
 * session how to go on. A start asks the gate for permission and then puts a Pairing into the
 * Attempt; later messages are routed by the Stage that Pairing holds, which runs Challenged,
 * Shown, Confirming for a number and starts at Confirming for QR. The user's yes leads to the
 * save, and the token goes out after it. Destroying the Pairing is what reports the outcome to the
 * gate, so success or stepping aside must be marked first, and whatever reads the Pairing must run
 * before it is reset.
 */
#include "core/pairing/pairing_flow.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "core/state/identity.hpp"
#include "base/log.hpp"
#include "core/server/admission.hpp"
#include "core/server/shared.hpp"
#include "proto/qr.hpp"
#include "proto/utf8.hpp"
#include "rt/runtime.hpp"

namespace quillmere::pairing_flow {

namespace {

using message::DenyReason;
using message::ErrorCode;
using pairing_state::BeginResult;

std::shared_ptr<spdlog::logger> logger() { return log::get("quillmere_core::pairing"); }

// The Unicode White_Space set.
bool is_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Control characters and the invisible format characters a name must not carry.
bool is_dropped(char32_t c) {
  // Tab and the line breaks, 0x09 to 0x0D, match the first range too, so a caller must test for
  // whitespace first or they would vanish instead of separating words.
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xAD || c == 0x61C || c == 0x180E ||
         (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) ||
         c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB);
}

// Queues an answer; a full queue ends the session.
Step answer(const Context& c, message::Message m) {
  if (c.reply(std::move(m))) return Step::go_on();
  return Step::end();
}

// The kind of a start the gate did not let begin, for the refusal gate.
std::string_view refusal_kind(BeginResult r) {
  // Callers rule out Begun beforehand; its case just shares the fallback with Closed.
  switch (r) {
    case BeginResult::LockedOut:
      return "pair locked";
    case BeginResult::Busy:
      return "pair busy";
    case BeginResult::Closed:
    case BeginResult::Begun:
      break;
  }
  return "pair closed";
}

// Why the gate did not let a start begin, for the log.
std::string_view refusal_text(BeginResult r, bool qr) {
  switch (r) {
    case BeginResult::LockedOut:
      return "실패가 잦아 잠시 받지 않음";
    case BeginResult::Busy:
      return "다른 짝 맺기가 진행 중";
    case BeginResult::Closed:
    case BeginResult::Begun:
      break;
  }
  // The QR text names two causes because the one result does not tell them apart.
  return qr ? "QR 창이 닫혔거나 QR 값이 맞지 않음" : "짝 맺기 창이 닫혀 있음";
}

// Logs a refused pairing start of `name` as the server's refusal gate lets it.
void log_refused(const Context& c, std::string_view name, std::string_view reason, std::string_view why) {
  // The text is built on every call, even when the refusal gate then keeps it out of the log.
  c.shared->log_refusal(*logger(), reason,
                        fmt::format("짝 맺기 거절: {}({}), {}", name, server::way_in(c.kind, c.peer), why));
}

// The answer to a start the gate did not let begin.
message::Message refusal(BeginResult r, std::uint64_t id) {
  switch (r) {
    case BeginResult::LockedOut:
      return message::Error{id, ErrorCode::RateLimited};
    case BeginResult::Busy:
      return message::PairDenied{id, DenyReason::Busy};
    case BeginResult::Closed:
    case BeginResult::Begun:
      break;
  }
  return message::PairDenied{id, DenyReason::Closed};
}

// Both starts come here before they touch the gate, so a remote request neither occupies it nor
// counts as a failed attempt. The name is still raw at this point and is cleaned for the log.
Step refuse_remote(const Context& c, std::uint64_t id, std::string_view name) {
  c.shared->refuse_remote(std::nullopt, kRefusedKind);
  log_refused(c, sanitize_device_name(name), "pair remote", "집 밖에서는 짝 맺을 수 없음");
  return answer(c, message::Error{id, ErrorCode::Unauthorized});
}

}  // namespace

// A space is held back as a flag until the next kept character, which collapses runs and trims
// both ends in one pass: "  my \t\t phone  " keeps "my", notes one space, then adds it with
// "phone". Dropped characters leave the flag alone, so a space on each side of an invisible one
// still gives a single space.
std::string sanitize_device_name(std::string_view name) {
  // Words of the name, without the characters that go, joined by single spaces.
  std::vector<char32_t> kept;
  bool space_pending = false;
  for (std::size_t pos = 0; pos < name.size();) {
    const auto scalar = utf8::scalar_at(name, pos);
    // A position that does not decode is skipped by one byte, so the loop moves on whatever the
    // input.
    if (!scalar) {
      ++pos;
      continue;
    }
    pos += scalar->length;
    const char32_t c = is_whitespace(scalar->value) ? U' ' : scalar->value;
    if (c == U' ') {
      space_pending = !kept.empty();
    } else if (!is_dropped(c)) {
      if (space_pending) kept.push_back(U' ');
      space_pending = false;
      kept.push_back(c);
    }
  }
  // The cut can fall right after a space: 31 letters, a space and "zzz" make 35 code points, the
  // cut leaves 32, and removing the last space leaves 31.
  if (kept.size() > kMaxNameChars) kept.resize(kMaxNameChars);
  while (!kept.empty() && kept.back() == U' ') kept.pop_back();
  if (kept.empty()) return std::string(kUnnamed);
  std::string out;
  for (const char32_t c : kept) utf8::append(out, c);
  return out;
}

// last_id starts as the id of the starting request, so a timeout before any further message still
// answers that request.
Pairing::Pairing(std::string name, std::shared_ptr<pairing_state::PairingGate> gate, std::shared_ptr<PairingUi> ui,
                 message::Platform platform, std::uint64_t id, std::optional<std::string> qr_code, Stage stage)
    : name(std::move(name)),
      platform(platform),
      qr_code(std::move(qr_code)),
      stage(stage),
      last_id(id),
      gate_(std::move(gate)),
      ui_(std::move(ui)) {}

std::unique_ptr<Pairing> Pairing::new_number(std::string name, std::shared_ptr<pairing_state::PairingGate> gate,
                                             std::shared_ptr<PairingUi> ui, message::Platform platform,
                                             std::uint64_t id, const Challenged& challenged) {
  // The constructor is private, which std::make_unique could not reach.
  return std::unique_ptr<Pairing>(
      new Pairing(std::move(name), std::move(gate), std::move(ui), platform, id, std::nullopt, challenged));
}

std::unique_ptr<Pairing> Pairing::new_qr(std::string name, std::shared_ptr<pairing_state::PairingGate> gate,
                                         std::shared_ptr<PairingUi> ui, message::Platform platform,
                                         std::uint64_t id, std::string qr_code) {
  auto p = std::unique_ptr<Pairing>(
      new Pairing(std::move(name), std::move(gate), std::move(ui), platform, id, std::move(qr_code), Confirming{id}));
  // Set before the question is even asked, so the destructor calls close_code for a QR attempt
  // however early it ends. A number attempt gets this only in show_code.
  p->shown_at = Clock::now();
  return p;
}

// close_code is called while the gate is still held; after finish another session could begin, and
// the late call might take down that session's code.
Pairing::~Pairing() {
  if (shown_at) ui_->close_code(succeeded_);
  if (stepped_aside_) {
    gate_->finish_quietly();
  } else {
    gate_->finish(succeeded_, Clock::now());
  }
}

void Pairing::show_code(std::string_view sas) {
  // Throws unless the stage is Challenged, so a second call on the same attempt fails here before
  // it draws another PIN.
  const Challenged challenged = std::get<Challenged>(stage);
  std::string drawn = pairing::random_pin();
  // With the number "54321" and the PIN "01234" the screen gets "5432101234", while only "01234"
  // is kept for comparison.
  std::string code(sas);
  code += drawn;
  ui_->show_code(name, code);
  pin = std::move(drawn);
  shown_at = Clock::now();
  stage = Shown{challenged.commitment, challenged.nonce};
}

Clock::duration Pairing::shown_for() const {
  if (!shown_at) return Clock::duration::zero();
  return Clock::now() - *shown_at;
}

bool Pairing::pin_matches(const std::optional<std::string>& entered) const {
  if (!entered || !pin) return false;
  return pairing::pins_match(*entered, *pin);
}

// The presence of qr_code is what marks the method, here as in preemptible and log_end.
rt::oneshot::Receiver<bool> Pairing::confirm() const {
  if (qr_code) return ui_->confirm_qr(name, *qr_code);
  return ui_->confirm(name);
}

// Ownership comes in by value, so the Pairing is destroyed as the call ends and its destructor
// sees the flag just set.
void Pairing::succeed(std::unique_ptr<Pairing> pairing) { pairing->succeeded_ = true; }

void Pairing::step_aside(std::unique_ptr<Pairing> pairing) { pairing->stepped_aside_ = true; }

// Call it only while pending(), since the receiver is used unchecked. A no and a dialog that went
// away both come out as false.
bool Confirmation::take() {
  auto got = answer_->try_recv();
  answer_.reset();
  return got.ok() && *got;
}

// False also when nothing is running, so callers need no separate check. A number attempt in
// Confirming has had its PIN accepted and keeps its place.
bool Attempt::preemptible() const {
  return pairing_ && !pairing_->qr_code && !std::holds_alternative<Confirming>(pairing_->stage);
}

// A refusal before try_begin leaves the gate untouched. Once it returns Begun the gate is held and
// has to be given back: by finish_quietly for an outdated app, otherwise by the destructor of the
// Pairing made below.
Step Attempt::start(const message::PairStart& m, Context& c) {
  server::Shared& shared = *c.shared;
  if (server::is_remote(c.kind)) return refuse_remote(c, m.id, m.device_name);
  const auto now = Clock::now();
  pairing_state::PairingGate& gate = *shared.gate;
  std::string name = sanitize_device_name(m.device_name);
  if (c.peer && gate.knock_blocked(*c.peer, now)) {
    log_refused(c, name, "pair blocked", "닫힌 짝 맺기를 너무 자주 두드려 막은 주소");
    return answer(c, message::Error{m.id, ErrorCode::RateLimited});
  }
  const auto commitment = pairing::unb64_32(m.commit);
  if (!commitment) return answer(c, message::Error{m.id, ErrorCode::BadRequest});

  const BeginResult begun = gate.try_begin(now, c.preempted);
  // Only a start that found the window closed is put to knock_allowed; one that begins, or meets a
  // busy gate, skips it. Without a peer address neither knock check applies.
  if (begun == BeginResult::Closed && c.peer && !gate.knock_allowed(*c.peer, now)) {
    shared.log_refusal(*logger(), "pair blocked", "닫힌 숫자 방식을 너무 자주 두드리는 주소를 1분 동안 받지 않습니다");
    return answer(c, message::Error{m.id, ErrorCode::RateLimited});
  }
  if (begun != BeginResult::Begun) {
    log_refused(c, name, refusal_kind(begun), refusal_text(begun, false));
    return answer(c, refusal(begun, m.id));
  }
  if (!m.pin) {
    // An app too old for the number method: the attempt is given back, nothing counted.
    gate.finish_quietly();
    // The user's notice depends on note_outdated, while the phone is told to update each time.
    if (gate.note_outdated()) shared.pairing_ui->outdated_app(name);
    log_refused(c, name, "pair outdated", "앱을 새로 고쳐야 함");
    return answer(c, message::PairDenied{m.id, DenyReason::UpdateRequired});
  }
  // Our nonce is drawn once the phone's commitment is in hand, so the phone cannot pick its own
  // nonce to steer the confirmation number.
  const Challenged challenged{*commitment, pairing::random_32()};
  pairing_ = Pairing::new_number(std::move(name), shared.gate, shared.pairing_ui, m.platform, m.id, challenged);
  started_ = now;
  // This shorter-lived deadline covers the wait for the reveal, which replaces it with one for the
  // user.
  c.deadline.set(now + shared.config.pair_step);
  return answer(c, message::PairChallenge{m.id, pairing::b64(challenged.nonce), pairing::kPinDigits, kSasDigits});
}

boost::asio::awaitable<Step> Attempt::start_qr(const message::PairQr& m, Context& c) {
  server::Shared& shared = *c.shared;
  if (server::is_remote(c.kind)) co_return refuse_remote(c, m.id, m.device_name);
  const auto secret = qr::unb64_secret(m.secret);
  const auto nonce = pairing::unb64_32(m.nonce);
  // Both values are decoded before begin_qr, so a malformed request cannot push a running number
  // attempt aside.
  if (!secret || !nonce) co_return answer(c, message::Error{m.id, ErrorCode::BadRequest});

  const BeginResult begun = co_await begin_qr(*shared.gate, *secret);
  if (begun != BeginResult::Begun) {
    log_refused(c, sanitize_device_name(m.device_name), refusal_kind(begun), refusal_text(begun, true));
    co_return answer(c, refusal(begun, m.id));
  }
  // The lock is a temporary that ends with this statement, so it is not held while the dialog is
  // called.
  const pairing::Bytes32 cert = shared.store->lock()->identity().cert_sha256();
  std::string code = pairing::qr_code(cert, *secret, *nonce);
  pairing_ = Pairing::new_qr(sanitize_device_name(m.device_name), shared.gate, shared.pairing_ui, m.platform, m.id,
                             std::move(code));
  confirmation_.await(pairing_->confirm());
  // Taken after begin_qr, so the time spent waiting for a number attempt to give way is not
  // charged to the user.
  started_ = Clock::now();
  c.deadline.set(started_ + shared.config.pair_confirm);
  co_return Step::go_on();
}

Step Attempt::on_message(const message::Message& m, Context& c) {
  // Updated even for a message that is then refused, so a timeout or pre-emption answers the
  // phone's latest request.
  if (const auto id = message::request_id(m)) pairing_->last_id = *id;
  const auto* reveal_msg = std::get_if<message::PairReveal>(&m);
  if (reveal_msg && std::holds_alternative<Challenged>(pairing_->stage)) return reveal(*reveal_msg, c);
  const auto* entered_msg = std::get_if<message::PairEntered>(&m);
  if (entered_msg && std::holds_alternative<Shown>(pairing_->stage)) return entered(*entered_msg, c);
  if (std::holds_alternative<message::PairAbort>(m)) {
    log_end("폰이 그만둠");
    back_to_anonymous(c);  // a failure; no answer
    return Step::go_on();
  }
  // A step sent in the wrong stage lands here too: a second reveal while Shown is a bad request,
  // but the attempt carries on.
  return answer(c, message::Error{message::request_id(m), ErrorCode::BadRequest});
}

Step Attempt::reveal(const message::PairReveal& m, Context& c) {
  const Challenged challenged = std::get<Challenged>(pairing_->stage);
  const auto nonce = pairing::unb64_32(m.phone_nonce);
  // The revealed nonce must hash to the commitment given at the start; otherwise the phone could
  // have chosen it after seeing ours.
  if (!nonce || !pairing::bytes_match(pairing::commit(*nonce), challenged.commitment)) {
    return reject(m.id, c, "폰의 값이 약속과 다름");
  }
  const pairing::Bytes32 cert = c.shared->store->lock()->identity().cert_sha256();
  pairing_->show_code(pairing::sas_with(cert, *nonce, challenged.nonce, kSasDigits));
  // Counted from the start, not from now: a reveal that took 3 seconds leaves the user 3 seconds
  // less.
  c.deadline.set(started_ + c.shared->config.pair_confirm);
  return Step::go_on();
}

Step Attempt::entered(const message::PairEntered& m, Context& c) {
  // An early PIN counts as a failed attempt whether or not it is right, but unlike a wrong one it
  // does not call close_number.
  if (pairing_->shown_for() < c.shared->config.pair_min_shown) return reject(m.id, c, "PIN이 너무 일찍 옴");
  if (!pairing_->pin_matches(m.pin)) {
    // A wrong guess closes the number window: another try needs the user to open it again.
    c.shared->gate->close_number();
    return reject(m.id, c, "PIN이 틀림");
  }
  // The gate and the stage must change together. If the stage alone moved on, a QR start could
  // still signal this attempt and wait out kPreemptWait for a place it will not get.
  c.shared->gate->number_verified();
  pairing_->stage = Confirming{m.id};
  // The user answers within the same deadline, counted from the start.
  confirmation_.await(pairing_->confirm());
  return Step::go_on();
}

// Unlike a rejection this ends the session, so it makes no difference whether the reply could be
// queued.
Step Attempt::on_deadline(Context& c) {
  (void)c.reply(message::PairDenied{pairing_->last_id, DenyReason::Timeout});
  log_end("시간 초과");
  confirmation_.drop();
  pairing_.reset();  // a failure
  return Step::end();
}

Step Attempt::on_preempted(Context& c) {
  (void)c.preempted.borrow_and_update();
  // The signal was marked as seen above, or it would wake the session again at once. One that
  // arrives after the PIN was accepted is ignored here.
  if (!preemptible()) return Step::go_on();
  // Copied now because step_aside takes the Pairing away before the answer is built.
  const std::uint64_t id = pairing_->last_id;
  log_end("QR 짝 맺기에 자리를 내줌");
  Pairing::step_aside(std::move(pairing_));
  back_to_anonymous(c);
  return answer(c, message::PairDenied{id, DenyReason::Busy});
}

boost::asio::awaitable<Step> Attempt::on_answer(Context& c) {
  const bool accepted = confirmation_.take();
  const std::uint64_t id = std::get<Confirming>(pairing_->stage).id;
  if (accepted) co_return co_await complete(id, c);
  log_end("PC에서 받지 않음");
  pairing_.reset();  // a failure
  if (c.reply(message::PairDenied{id, DenyReason::Rejected})) {
    back_to_anonymous(c);
    co_return Step::go_on();
  }
  co_return Step::end();
}

Step Attempt::reject(std::uint64_t id, Context& c, std::string_view why) {
  log_end(why);
  // The attempt is over before the denial is queued, so by the time the phone hears it the gate is
  // no longer held.
  back_to_anonymous(c);
  return answer(c, message::PairDenied{id, DenyReason::Rejected});
}

boost::asio::awaitable<Step> Attempt::complete(std::uint64_t id, Context& c) {
  server::Shared& shared = *c.shared;
  // The token itself leaves only in pair_ok; the saved device carries its hash.
  const pairing::Bytes32 token = pairing::random_32();
  identity::PairedDevice device{identity::new_uuid(), pairing_->name, pairing::token_hash(token),
                                server::unix_now(), pairing_->platform};
  // The list is written on the blocking pool, never on the session's worker.
  auto save = [store = shared.store, device] { return store->add_device(device); };
  std::optional<Status<identity::Error>> saved;
  // An executor without a blocking pool saves in place, holding up this task for the length of the
  // write.
  if (auto pool = rt::runtime::blocking_pool_of(co_await boost::asio::this_coro::executor)) {
    saved.emplace(co_await rt::runtime::spawn_blocking(*pool, std::move(save)));
  } else {
    saved.emplace(save());
  }
  if (!saved->ok()) {
    logger()->error("짝 맺은 폰을 저장하지 못했습니다: {}", saved->error().text);
    log_end("저장하지 못함");
    pairing_.reset();  // a failure; the dialog goes
    (void)c.reply(message::PairDenied{id, DenyReason::Rejected});
    co_return Step::end();
  }
  log_end("짝 맺음");
  std::string pc_id = shared.store->lock()->identity().pc_id;
  // Marked as a success before the reply is tried, because the device is already saved and the
  // gate's record should match. From here on the name comes from device, as pairing_ is gone.
  Pairing::succeed(std::move(pairing_));
  message::PairOk ok{id, device.id, pairing::b64(token), std::move(pc_id), shared.config.bt_address};
  // The device stays saved even when its token cannot be sent: the phone pairs again.
  if (!c.reply(std::move(ok))) co_return Step::end();
  shared.activate(c.session_id, device.id, device.name, c.bye, server::is_remote(c.kind));
  // The id is moved out last, after pair_ok and activate have read it.
  co_return Step{Step::Kind::Paired, std::move(device.id)};
}

// The confirmation has to go along with the attempt: left pending, it could wake on_answer with no
// Pairing to read. The phone then gets a whole new handshake period from now.
void Attempt::back_to_anonymous(Context& c) {
  confirmation_.drop();
  pairing_.reset();
  c.deadline.set(Clock::now() + c.shared->config.handshake);
}

void Attempt::drop() {
  // log_end reads the running attempt, so an idle session must skip it.
  if (pairing_) log_end("연결이 끊김");
  confirmation_.drop();
  pairing_.reset();
}

void Attempt::log_end(std::string_view outcome) const {
  logger()->info("짝 맺기({}): {}, {}", pairing_->qr_code ? "QR" : "숫자", pairing_->name, outcome);
}

// Both references are used across suspensions, so the caller must keep them alive until the result
// is in. When the gate is busy but preempt_number declines, Busy comes back without any wait.
boost::asio::awaitable<BeginResult> begin_qr(pairing_state::PairingGate& gate, const pairing_state::Secret& secret) {
  BeginResult r = gate.try_begin_qr(secret, Clock::now());
  if (r != BeginResult::Busy || !gate.preempt_number()) co_return r;
  // The number pairing's session hears the pre-emption and gives the gate back.
  const auto wait_end = Clock::now() + kPreemptWait;
  // With 2 seconds and a 50 ms pause this makes about 40 retries. The try follows the pause, so
  // the last one may fall slightly past the end.
  while (Clock::now() < wait_end) {
    co_await rt::time::sleep_for(kPreemptPoll);
    r = gate.try_begin_qr(secret, Clock::now());
    // Any other result is final, including Closed if the QR window shuts during the wait.
    if (r != BeginResult::Busy) co_return r;
  }
  co_return BeginResult::Busy;
}

}  // namespace quillmere::pairing_flow
