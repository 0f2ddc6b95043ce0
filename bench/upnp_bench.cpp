// The UPnP client's readers on answers of the sizes routers send: a description of a few KiB
// (plain and chunked) and an answer at the 256 KiB collection limit, which a hostile or broken
// router can make every exchange read.
#include <benchmark/benchmark.h>

#include <string>

#include "core/remote/upnp.hpp"
#include "core/remote/upnp_text.hpp"

namespace {

using namespace quillmere;

std::string description() {
  std::string text = "<?xml version=\"1.0\"?><root><device><deviceList>";
  for (int i = 0; i < 12; ++i) {
    text += "<service><serviceType>urn:schemas-upnp-org:service:Layer3Forwarding:1</serviceType>"
            "<serviceId>urn:upnp-org:serviceId:L3F</serviceId><controlURL>/ctl/L3F</controlURL>"
            "<eventSubURL>/evt/L3F</eventSubURL><SCPDURL>/L3F.xml</SCPDURL></service>";
  }
  text += "<service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:2</serviceType>"
          "<controlURL>/ctl/IPConn</controlURL></service></deviceList></device></root>";
  return text;
}

std::string chunked(const std::string& body, std::size_t chunk) {
  std::string out;
  for (std::size_t at = 0; at < body.size(); at += chunk) {
    const std::string part = body.substr(at, chunk);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    out += size + part + "\r\n";
  }
  return out + "0\r\n\r\n";
}

std::string answer_at_the_limit() {
  std::string answer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                       chunked(std::string(upnp::kMaxAnswerBytes, '<'), 16);
  answer.resize(upnp::kMaxAnswerBytes);
  return answer;
}

// Reads one collected answer as a description: head, body (dechunked), service choice.
void ReadDescription(benchmark::State& state, const std::string& answer) {
  for (auto _ : state) {
    auto read = upnp_text::read_http_answer(answer);
    benchmark::DoNotOptimize(upnp_text::find_wan_service(read->body));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answer.size()));
}
BENCHMARK_CAPTURE(ReadDescription, Plain, "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n\r\n" + description());
BENCHMARK_CAPTURE(ReadDescription, Chunked,
                  "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(description(), 512));
BENCHMARK_CAPTURE(ReadDescription, AtTheLimit, answer_at_the_limit());

}  // namespace
