// Feeds arbitrary text to the readers of what the relay sends the computer: the challenge, the
// incoming notice with its view limit, and the type of any message (a tunnel's "ready"). What
// they accept must hold to their promises: a nonce is the one the text carried, a notice's
// session is the text's own string, and a valid name survives a confirm message unchanged.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/remote/relay.hpp"
#include "proto/json.hpp"
#include "proto/pairing.hpp"

namespace qm = quillmere;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto value = qm::json::parse(text);
  if (value) {
    const std::string type = qm::relay::kind(*value);
    if (!type.empty() && !value->is_object()) __builtin_trap();
    if (const auto nonce = qm::relay::challenge_nonce(*value)) {
      if (type != "challenge") __builtin_trap();
      if (qm::pairing::unb64_32(*value->find("nonce")->as_string()) != nonce) __builtin_trap();
    }
    (void)qm::relay::view_limit(*value);
  }
  if (const auto notice = qm::relay::incoming_notice(text)) {
    if (!value || qm::relay::kind(*value) != "incoming") __builtin_trap();
    if (*value->find("session")->as_string() != notice->session) __builtin_trap();
    if (qm::relay::valid_session_name(notice->session)) {
      const auto confirm = qm::json::parse(qm::relay::confirm_message(notice->session));
      if (!confirm || *confirm->find("session")->as_string() != notice->session) __builtin_trap();
    }
  }
  return 0;
}
