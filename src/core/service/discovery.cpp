#include "core/service/discovery.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "base/log.hpp"
#include "rt/time.hpp"
#include "proto/utf8.hpp"

namespace quillmere::discovery {

namespace {

constexpr std::string_view kLocalSuffix = ".local";
constexpr std::string_view kFallbackName = "PC";
constexpr std::size_t kHostNameBytes = 255;  // POSIX allows up to 255; Linux uses at most 64

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

std::shared_ptr<spdlog::logger> logger() { return log::get("quillmere_core::discovery"); }

// An aborted operation ends the responder: the task that runs it is being stopped (or the
// socket was closed under it), and the exception unwinds it.
void end_if_aborted(const boost::system::error_code& error) {
  if (error == asio::error::operation_aborted) throw boost::system::system_error(error);
}

// The announce for an acceptable request, or none when the datagram is to be dropped. The
// checks run in this order; the first that fails drops the datagram.
std::optional<std::string> answer(std::string_view datagram, const asio::ip::address& sender,
                                  const rt::watch::Receiver<AnnounceInfo>& announce,
                                  const net::LanGate& gate,
                                  const std::function<bool(const asio::ip::address&)>& is_private) {
  if (!is_private(sender) || !gate.is_open() || !utf8::valid(datagram)) return std::nullopt;
  auto decoded = message::decode(datagram);
  if (!decoded.ok()) return std::nullopt;
  const auto* request = std::get_if<message::Discover>(&*decoded);
  if (request == nullptr || request->proto != message::kProtoVersion) return std::nullopt;
  if (request->nonce.size() > kMaxNonceBytes) return std::nullopt;

  std::string text;
  {
    const auto info = announce.borrow();
    text = message::encode(message::Announce{message::kProtoVersion, request->nonce, info->pc_id, info->name,
                                             info->os, info->port});
  }
  if (text.size() > kDatagramBytes) return std::nullopt;
  return text;
}

bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return std::ranges::equal(a, b, {}, lower, lower);
}

}  // namespace

asio::awaitable<void> run_discovery(asio::ip::udp::socket& socket, rt::watch::Receiver<AnnounceInfo> announce,
                                    std::shared_ptr<net::LanGate> gate,
                                    std::function<bool(const asio::ip::address&)> is_private) {
  std::array<char, kDatagramBytes> buffer;
  std::uint32_t errors = 0;
  for (;;) {
    asio::ip::udp::endpoint sender;
    // A longer datagram is cut to the buffer's size.
    auto [received, length] = co_await socket.async_receive_from(asio::buffer(buffer), sender, kAsTuple);
    end_if_aborted(received);
    if (received) {
      ++errors;
      logger()->debug("찾기 받기 오류 (무시): {}", received.message());
      if (errors > kErrorsBeforePause) co_await rt::time::sleep_for(kErrorPause);
      continue;
    }
    errors = 0;
    const auto text = answer(std::string_view(buffer.data(), length), sender.address(), announce, *gate, is_private);
    if (!text) continue;
    // A failed send is not retried and not logged: the phone asks again.
    auto [sent, ignored] = co_await socket.async_send_to(asio::buffer(*text), sender, kAsTuple);
    end_if_aborted(sent);
  }
}

std::string pc_name() {
  std::array<char, kHostNameBytes + 1> raw{};
  if (gethostname(raw.data(), kHostNameBytes) != 0) raw[0] = '\0';
  // ICU replaces each invalid sequence (its longest well-formed start) with U+FFFD.
  const auto length = static_cast<std::int32_t>(strnlen(raw.data(), kHostNameBytes));
  std::string name;
  icu::UnicodeString::fromUTF8(icu::StringPiece(raw.data(), length)).toUTF8String(name);
  return host_label(name);
}

std::string host_label(std::string_view host_name) {
  // The span from the first to the last character that is not Unicode white space. A byte that
  // does not start a well-formed character counts as one character that is not white space.
  std::size_t begin = host_name.size();
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < host_name.size();) {
    const auto scalar = utf8::scalar_at(host_name, pos);
    const std::size_t length = scalar ? scalar->length : 1;
    if (!scalar || !u_isUWhiteSpace(static_cast<UChar32>(scalar->value))) {
      begin = std::min(begin, pos);
      end = pos + length;
    }
    pos += length;
  }
  std::string_view label = begin < end ? host_name.substr(begin, end - begin) : std::string_view();
  // ".local" is ASCII, so bytes that match it always start at a character boundary.
  if (label.size() >= kLocalSuffix.size() &&
      ascii_equal_ignoring_case(label.substr(label.size() - kLocalSuffix.size()), kLocalSuffix)) {
    label.remove_suffix(kLocalSuffix.size());
  }
  return std::string(label.empty() ? kFallbackName : label);
}

}  // namespace quillmere::discovery
