// Feeds arbitrary bytes to the UPnP client's readers, as a router or anyone on the network could
// send them: an SSDP answer, an HTTP answer (chunked or not), a description and a SOAP answer.
// None may crash, and what they give back must lie inside what they were given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/remote/upnp_text.hpp"

namespace {

using namespace quillmere::upnp_text;

void check(bool ok) {
  if (!ok) std::abort();
}

bool inside(std::string_view part, std::string_view whole) {
  return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = decode_lossy(std::string_view(reinterpret_cast<const char*>(data), size));

  if (const auto location = location_of(text)) {
    check(location->size() <= text.size());
    if (const auto url = parse_http_url(*location)) check(url->path.starts_with('/'));
  }

  if (const auto answer = read_http_answer(std::string_view(reinterpret_cast<const char*>(data), size))) {
    check(answer->body.size() <= text.size());
  }
  check(dechunk(text).size() <= text.size());

  for (const std::string_view name : {"errorCode", "NewExternalIPAddress", "serviceType", "controlURL"}) {
    if (const auto inner = tag(text, name)) check(inside(*inner, text));
  }
  if (const auto service = find_wan_service(text)) {
    check(service->service_type.find(":service:WAN") != std::string::npos);
  }
  return 0;
}
