#include "core/session/outbound.hpp"

#include <spdlog/fmt/fmt.h>

#include <algorithm>
#include <span>

#include "base/log.hpp"
#include "rt/select.hpp"

namespace quillmere::outbound {

namespace {

using net::ws::MessageKind;
using rt::queue::TryRecvError;

std::span<const std::uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

asio::awaitable<bool> write(net::ws::Connection& ws, const net::ws::Message& m) {
  if (m.kind == MessageKind::Text) co_return (co_await ws.write_text(m.data)).ok();
  co_return (co_await ws.write_binary(as_bytes(m.data))).ok();
}

const Bytes& bytes_of(const OutFrame& f) {
  return std::visit([](const auto& v) -> const Bytes& { return v.bytes; }, f);
}

// Seconds * 1000 + nanoseconds / 1,000,000, as the log line counts them.
std::uint64_t whole_ms(Clock::duration d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

std::pair<Out, Sources> Out::make() {
  auto [control_tx, control_rx] = rt::queue::bounded<net::ws::Message>(kControlQueueMessages);
  auto [rdp_tx, rdp_rx] = rt::queue::bounded<net::ws::Message>(kRdpQueueMessages);
  auto [file_tx, file_rx] = rt::queue::bounded<net::ws::Message>(kFileQueueMessages);
  FrameSlot frames;
  return {Out(std::move(control_tx), frames, std::move(rdp_tx), std::move(file_tx)),
          Sources{std::move(control_rx), std::move(rdp_rx), frames, std::move(file_rx)}};
}

bool Out::frame(Bytes bytes) {
  frames_.put(Still{std::move(bytes)});
  return true;
}

bool Out::video(Bytes bytes, Delivered delivered) {
  frames_.put(Video{std::move(bytes), std::move(delivered)});
  return true;
}

void Out::drop_frame() { (void)frames_.take(); }

void send(const Sender& to, const message::Message& m) {
  (void)to.try_send({MessageKind::Text, message::encode(m)});
}

Status<rt::queue::TrySendError> reply(const Sender& to, message::Message m) {
  return to.try_send({MessageKind::Text, message::encode(m)});
}

Status<rt::queue::TrySendError> reply_some(const Sender& to, std::optional<message::Message> m) {
  if (!m) return Unit{};
  return reply(to, std::move(*m));
}

std::optional<std::string> WriteDiag::wrote(std::uint64_t bytes, Clock::duration write_time,
                                            FrameSlot& frames, Clock::time_point now) {
  ++frames_;
  bytes_ += bytes;
  total_ += write_time;
  longest_ = std::max(longest_, write_time);
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - start_);
  if (age < kDiagWindow) return std::nullopt;
  const std::uint64_t dropped = frames.take_dropped();
  std::optional<std::string> line;
  if (dropped > 0 || longest_ >= kSlowFrameWrite) {
    line = fmt::format(
        "그림 쓰기 {}초: 소켓에 쓴 그림 {}장 {}KB, 쓰는 데 평균 {}ms·가장 길게 {}ms, 쓰기 전에 새 그림으로 바뀐 것 {}장",
        age.count(), frames_, bytes_ / 1024, whole_ms(total_) / std::max<std::uint32_t>(frames_, 1),
        whole_ms(longest_), dropped);
  }
  *this = WriteDiag(now);
  return line;
}

asio::awaitable<void> write_loop(net::ws::Connection& ws, Sources in) {
  rt::select::Select select(rt::select::Order::Fixed);
  const std::size_t control = select.add(in.control);
  const std::size_t rdp = select.add(in.rdp);
  const std::size_t frame = select.add(in.frames);
  const std::size_t file = select.add(in.file);  // the last arm
  WriteDiag diag(Clock::now());
  // Whether select.next() would not wait: an arm that is on has something (a closed queue's arm
  // is switched off, though its receiver stays ready).
  const auto any_ready = [&] {
    const auto ready = [&](std::size_t arm, const auto& source) { return select.enabled(arm) && source.is_ready(); };
    return ready(control, in.control) || ready(rdp, in.rdp) || ready(frame, in.frames) || ready(file, in.file);
  };
  for (;;) {
    // File chunks are written held (see Connection::hold), and what is held goes out before the
    // loop waits: a burst of chunks leaves in full segments, nothing waits behind an idle loop.
    if (!any_ready()) ws.release();
    const std::size_t arm = co_await select.next();
    if (arm == frame) {
      auto f = in.frames.take();
      if (!f) continue;  // a drop_frame took it meanwhile
      const auto started = Clock::now();
      const Bytes& bytes = bytes_of(*f);
      if (!(co_await ws.write_binary(bytes)).ok()) co_return;  // a video signal closes unfired
      const auto now = Clock::now();
      if (auto line = diag.wrote(bytes.size(), now - started, in.frames, now)) {
        log::get("quillmere_core::session")->info(*line);
      }
      if (auto* video = std::get_if<Video>(&*f)) (void)std::move(video->delivered).send(Unit{});
      continue;
    }
    Receiver& queue = arm == control ? in.control : arm == rdp ? in.rdp : in.file;
    auto m = queue.try_recv();
    if (!m.ok()) {
      if (m.error() == TryRecvError::Empty) continue;
      if (arm == control) {
        ws.release();
        (void)co_await ws.close(kCloseNormal);
        co_return;
      }
      select.enable(arm, false);
      continue;
    }
    if (arm == file) ws.hold();
    if (!co_await write(ws, *m)) co_return;
  }
}

}  // namespace quillmere::outbound
