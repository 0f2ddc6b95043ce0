#include "core/remote/direct.hpp"

#include <gtest/gtest.h>

namespace quillmere::direct {
namespace {

TEST(DirectProblem, NamesInLogLines) {
  EXPECT_EQ(name(DirectProblem::NoGateway), "NoGateway");
  EXPECT_EQ(name(DirectProblem::NotPublic), "NotPublic");
  EXPECT_EQ(name(DirectProblem::Refused), "Refused");
}

TEST(DirectStatus, EqualOnlyWithTheSameStateAndPayload) {
  const SocketAddressV4 a{asio::ip::make_address_v4("203.0.113.7"), 40000};
  const SocketAddressV4 other_port{a.address, 40001};
  const SocketAddressV4 other_host{asio::ip::make_address_v4("203.0.113.8"), 40000};

  EXPECT_EQ(DirectStatus{}, DirectStatus{DirectStatus::Off{}}) << "a new status is Off";
  EXPECT_NE(DirectStatus{DirectStatus::Off{}}, DirectStatus{DirectStatus::Opening{}});
  EXPECT_EQ(DirectStatus{DirectStatus::Open{a}}, DirectStatus{DirectStatus::Open{a}});
  EXPECT_NE(DirectStatus{DirectStatus::Open{a}}, DirectStatus{DirectStatus::Open{other_port}});
  EXPECT_NE(DirectStatus{DirectStatus::Open{a}}, DirectStatus{DirectStatus::Open{other_host}});
  EXPECT_EQ(DirectStatus{DirectStatus::Failed{DirectProblem::Refused}},
            DirectStatus{DirectStatus::Failed{DirectProblem::Refused}});
  EXPECT_NE(DirectStatus{DirectStatus::Failed{DirectProblem::Refused}},
            DirectStatus{DirectStatus::Failed{DirectProblem::NotPublic}});
}

TEST(DirectStatus, OnlyTheRoutersOwnAddressWhileOpenCountsAsThroughTheRouter) {
  const auto router = asio::ip::make_address_v4("192.168.1.1");
  const DirectStatus open{DirectStatus::Open{{asio::ip::make_address_v4("203.0.113.7"), 40000}}};
  struct Case {
    const char* name;
    DirectStatus status;
    std::optional<asio::ip::address_v4> router;
    const char* peer;
    bool through;
  };
  const Case cases[] = {
      {"the router while open", open, router, "192.168.1.1", true},
      {"another local peer", open, router, "192.168.1.2", false},
      {"the router while opening", DirectStatus{DirectStatus::Opening{}}, router, "192.168.1.1", false},
      {"the router after a failure", DirectStatus{DirectStatus::Failed{DirectProblem::Refused}}, router,
       "192.168.1.1", false},
      {"open without a known router", open, std::nullopt, "192.168.1.1", false},
      {"an IPv6 peer", open, router, "::ffff:192.168.1.1", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(through_router(c.status, c.router, asio::ip::make_address(c.peer)), c.through) << c.name;
  }
}

}  // namespace
}  // namespace quillmere::direct
