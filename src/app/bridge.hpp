#pragma once
// The service-event bridge: one task on the runtime that turns the service's status changes and
// events into posts to the event loop, and keeps the viewing flag (a phone views the screen
// now). It ends when either source closes or a post fails.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <memory>
#include <optional>

#include "app/user_event.hpp"
#include "rt/broadcast.hpp"
#include "rt/watch.hpp"
#include "core/server/events.hpp"
#include "core/service/service.hpp"

namespace quillmere::bridge {

// The post an event gives, none when it needs none; writes the viewing flag first.
std::optional<user_event::UserEvent> translate(const server::ServerEvent& event, std::atomic<bool>& viewing);

boost::asio::awaitable<void> run(user_event::Proxy proxy, rt::watch::Receiver<service::ServiceStatus> status,
                                 rt::broadcast::Receiver<server::ServerEvent> events,
                                 std::shared_ptr<std::atomic<bool>> viewing);

}  // namespace quillmere::bridge
