/*
 * Checks the names given to problems and the equality of DirectStatus, which must compare both the
 * state held and the payload inside it.
 */
#include "core/direct.hpp"

#include <gtest/gtest.h>

namespace quillmere::direct {
namespace {

TEST(DirectProblem, NamesInLogLines) {
  EXPECT_EQ(name(DirectProblem::NoGateway), "NoGateway");
  EXPECT_EQ(name(DirectProblem::NotPublic), "NotPublic");
  EXPECT_EQ(name(DirectProblem::Refused), "Refused");
}

TEST(DirectStatus, EqualOnlyWithTheSameStateAndPayload) {
  // The other two addresses differ from this one in a single field each, the port or the host, so
  // an equality that ignored either field would fail a check below.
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

}  // namespace
}  // namespace quillmere::direct
