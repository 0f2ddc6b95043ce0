#include "core/remote/direct.hpp"

namespace quillmere::direct {

std::string_view name(DirectProblem problem) {
  switch (problem) {
    case DirectProblem::NoGateway: return "NoGateway";
    case DirectProblem::NotPublic: return "NotPublic";
    case DirectProblem::Refused: return "Refused";
  }
  return "Unknown";
}

bool through_router(const DirectStatus& status, const std::optional<asio::ip::address_v4>& router,
                    const asio::ip::address& peer) {
  return std::holds_alternative<DirectStatus::Open>(status.state) && router && peer.is_v4() &&
         peer.to_v4() == *router;
}

}  // namespace quillmere::direct
