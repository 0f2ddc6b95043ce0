#include "core/service/direct_link.hpp"

#include <fmt/format.h>

#include <optional>
#include <variant>

#include "base/log.hpp"
#include "core/server/shared.hpp"
#include "core/state/identity.hpp"
#include "rt/repeat_log.hpp"
#include "rt/runtime.hpp"
#include "rt/select.hpp"
#include "rt/task.hpp"
#include "rt/time.hpp"
#include "rt/watch.hpp"

namespace quillmere::direct_link {

namespace {

using direct::DirectProblem;
using direct::DirectStatus;
using direct::SocketAddressV4;
using Opened = Result<SocketAddressV4, DirectProblem>;

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = log::get("quillmere_core::direct");
  return log;
}

const DirectStatus kOff{DirectStatus::Off{}};

bool is_open(const DirectStatus& status) { return std::holds_alternative<DirectStatus::Open>(status.state); }

DirectStatus current(server::Shared& shared) { return *shared.direct_status.borrow(); }

// Whether a watch that a select found ready has closed; otherwise its change is marked seen.
template <class T>
asio::awaitable<bool> closed_or_seen(rt::watch::Receiver<T>& watch) {
  const auto changed = co_await watch.changed();
  if (!changed) co_return true;
  (void)watch.borrow_and_update();
  co_return false;
}

asio::awaitable<Opened> open_on_pool(std::shared_ptr<direct::PortMapper> mapper, std::uint16_t port) {
  auto job = [mapper, port] { return mapper->open(port); };
  co_return co_await rt::runtime::spawn_blocking(std::move(job));
}

// The task's own state between the steps.
struct Task {
  std::shared_ptr<server::Shared> shared;
  std::shared_ptr<direct::PortMapper> mapper;
  std::uint16_t port;
  rt::watch::Receiver<bool> flag;
  rt::watch::Receiver<bool> shutdown;
  bool mapped = false;
  std::uint32_t failures = 0;
  rt::repeat_log::RepeatLog problems{};  // failed opens, retried every direct_retry while they last
};

enum class Next { Evaluate, Exit };

// Flag off: the mapping goes, then the task waits for the flag or the stop.
asio::awaitable<Next> when_off(Task& t) {
  set(*t.shared, kOff);
  t.failures = 0;
  if (t.mapped) {
    co_await close(t.mapper);
    t.mapped = false;
  }
  rt::select::Select select(rt::select::Order::Random);
  const std::size_t flag_arm = select.add(t.flag);
  select.add(t.shutdown);
  const std::size_t arm = co_await select.next();
  if (arm != flag_arm) co_return Next::Exit;
  const bool gone = co_await closed_or_seen(t.flag);
  if (gone) co_return Next::Exit;
  co_return Next::Evaluate;
}

// Waits for the open job, following the watches meanwhile; sets `stop` when the task must end.
asio::awaitable<Opened> await_open(Task& t, bool& stop) {
  auto mapper = t.mapper;
  const std::uint16_t port = t.port;
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto make = [mapper, port] { return open_on_pool(mapper, port); };
  auto job = rt::task::spawn(ex, std::move(make));
  rt::select::Select select(rt::select::Order::Random);
  const std::size_t done_arm = select.add(job);
  const std::size_t flag_arm = select.add(t.flag);
  const std::size_t stop_arm = select.add(t.shutdown);
  while (true) {
    const std::size_t arm = co_await select.next();
    if (arm == done_arm) break;
    bool gone = true;
    if (arm == flag_arm) gone = co_await closed_or_seen(t.flag);
    if (gone) {
      set(*t.shared, kOff);
      stop = true;
      select.enable(flag_arm, false);
      select.enable(stop_arm, false);
      continue;
    }
    if (!*t.flag.borrow()) set(*t.shared, kOff);
  }
  auto ended = co_await job.join();
  if (!ended) co_return Err(DirectProblem::Refused);
  co_return std::move(*ended);
}

// Flag on: one open (first or renewal), then the pause that follows it.
asio::awaitable<Next> when_on(Task& t) {
  server::Shared& shared = *t.shared;
  if (!is_open(current(shared))) set(shared, DirectStatus{DirectStatus::Opening{}});
  bool stop = false;
  const Opened opened = co_await await_open(t, stop);
  if (stop) {
    if (opened) t.mapped = true;
    co_return Next::Exit;
  }

  std::chrono::nanoseconds pause = shared.config.direct_renew;
  if (!opened) {
    const DirectProblem problem = opened.error();
    if (*t.flag.borrow() && is_open(current(shared)) && t.failures < kRenewalFailuresKept) {
      ++t.failures;
      logger()->info("직접 연결: 기한을 늘리지 못했습니다({}, {}번째). 조금 뒤 다시 해 봅니다", direct::name(problem),
                     t.failures);
      pause = shared.config.direct_retry / kRenewalRetryDivisor;
    } else {
      t.failures = 0;
      if (const auto due = t.problems.failed(rt::time::Clock::now(), direct::name(problem))) {
        logger()->info("직접 연결: 공유기에 포트를 열지 못했습니다({}){}", direct::name(problem),
                       rt::repeat_log::left_out_tail(*due));
      }
      if (*t.flag.borrow()) set(shared, DirectStatus{DirectStatus::Failed{problem}});
      pause = shared.config.direct_retry;
    }
  } else {
    t.mapped = true;
    t.failures = 0;
    (void)t.problems.cleared();  // the line of the new mapping says it
    if (*t.flag.borrow()) {
      const DirectStatus open{DirectStatus::Open{*opened}};
      if (current(shared) != open) {
        logger()->info("직접 연결: 공유기에 포트를 열었습니다({}:{})", opened->address.to_string(), opened->port);
      }
      const auto router = t.mapper->gateway();
      shared.router_ip.with([&](std::optional<asio::ip::address_v4>& ip) { ip = router; });
      set(shared, open);
    }
  }

  if (!*t.flag.borrow() || *t.shutdown.borrow()) co_return Next::Evaluate;
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  rt::time::Deadline until(ex, rt::time::Clock::now() + pause);
  rt::select::Select select(rt::select::Order::Random);
  const std::size_t timer_arm = select.add(until);
  const std::size_t flag_arm = select.add(t.flag);
  select.add(t.shutdown);
  const std::size_t arm = co_await select.next();
  if (arm == timer_arm) co_return Next::Evaluate;
  if (arm != flag_arm) co_return Next::Exit;
  const bool gone = co_await closed_or_seen(t.flag);
  if (gone) co_return Next::Exit;
  co_return Next::Evaluate;
}

}  // namespace

void set(server::Shared& shared, const DirectStatus& status) {
  if (!is_open(status)) shared.router_ip.with([](std::optional<asio::ip::address_v4>& ip) { ip.reset(); });
  if (shared.direct_status.send(status)) shared.emit({server::ServerEvent::DirectStatusChanged{status}});
}

asio::awaitable<void> close(std::shared_ptr<direct::PortMapper> mapper) {
  auto job = [mapper] { mapper->close(); };
  try {
    co_await rt::runtime::spawn_blocking(std::move(job));
  } catch (const std::exception&) {
    // A failed removal leaves the mapping until its lease ends.
  }
}

asio::awaitable<void> run(std::shared_ptr<server::Shared> shared, std::shared_ptr<direct::PortMapper> mapper,
                          std::uint16_t port) {
  rt::watch::Receiver<bool> flag = shared->store->lock()->direct_watch();
  Task t{shared, std::move(mapper), port, std::move(flag), shared->shutdown, false, 0, {}};
  while (!*t.shutdown.borrow()) {
    const bool on = *t.flag.borrow_and_update();
    Next next = Next::Evaluate;
    if (on) {
      next = co_await when_on(t);
    } else {
      next = co_await when_off(t);
    }
    if (next == Next::Exit) break;
  }
  set(*shared, kOff);
  if (t.mapped) co_await close(t.mapper);
}

}  // namespace quillmere::direct_link
