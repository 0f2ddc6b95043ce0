#include "core/service/relay_link.hpp"

#include <gtest/gtest.h>

#include <string>

#include "rt/runtime.hpp"

namespace quillmere::relay_link {
namespace {

using namespace std::chrono_literals;

// The address rules refuse before anything is sent: none of these reaches the network.
TEST(Dial, RefusesAddressesOutsideTheRules) {
  struct Case {
    const char* url;
    const char* text;
  };
  const Case cases[] = {
      {"ws://example.com/quillmere/relay/v1/pc", "암호화하지 않은 연결은 이 컴퓨터로만: example.com"},
      {"ws://10.0.0.1:80/pc", "암호화하지 않은 연결은 이 컴퓨터로만: 10.0.0.1"},
      {"ws://[::2]/pc", "암호화하지 않은 연결은 이 컴퓨터로만: [::2]"},
      {"http://127.0.0.1/pc", "모르는 방식: http"},
      {"ftp://localhost/pc", "모르는 방식: ftp"},
      {"wss:///pc", "호스트 없음"},
  };
  rt::runtime::Runtime runtime;
  for (const auto& c : cases) {
    auto dialed = runtime.block_on([&]() { return dial(c.url, relay::kControlMessageBytes, 1s); });
    ASSERT_FALSE(dialed.ok()) << c.url;
    EXPECT_EQ(dialed.error().kind, RelayError::Kind::Address) << c.url;
    EXPECT_EQ(dialed.error().text, c.text) << c.url;
  }
  auto unparsable = runtime.block_on([&]() { return dial("not a url", relay::kControlMessageBytes, 1s); });
  ASSERT_FALSE(unparsable.ok());
  EXPECT_EQ(unparsable.error().kind, RelayError::Kind::Address);
}

// The three loopback names may go without TLS: the attempt gets as far as connecting (to a port
// nothing listens on, so it is refused).
TEST(Dial, PlainWebSocketsOnlyToTheLoopbackNames) {
  rt::runtime::Runtime runtime;
  for (const char* url : {"ws://[::1]:1/pc", "ws://127.0.0.1:1/pc", "ws://localhost:1/pc"}) {
    auto dialed = runtime.block_on([&]() { return dial(url, relay::kControlMessageBytes, 1s); });
    ASSERT_FALSE(dialed.ok()) << url;
    EXPECT_EQ(dialed.error().kind, RelayError::Kind::Io) << url << ": " << dialed.error().display();
  }
}

}  // namespace
}  // namespace quillmere::relay_link
