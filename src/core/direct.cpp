/*
 * Gives the enumerator's name as text for a DirectProblem, or "Unknown" for a value outside the
 * three cases.
 */
#include "core/direct.hpp"

namespace quillmere::direct {

std::string_view name(DirectProblem problem) {
  switch (problem) {
    case DirectProblem::NoGateway: return "NoGateway";
    case DirectProblem::NotPublic: return "NotPublic";
    case DirectProblem::Refused: return "Refused";
  }
  return "Unknown";
}

}  // namespace quillmere::direct
