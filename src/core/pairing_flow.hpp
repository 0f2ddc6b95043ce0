#pragma once
// Pairing as the user sees it: the interface through which a pairing attempt shows its codes and
// asks the user, implemented by the desktop application.

#include <string_view>

#include "core/rt/oneshot.hpp"

namespace quillmere::pairing_flow {

// The desktop application's pairing dialogs. Called from session tasks on the runtime's worker
// threads; every operation returns at once. The answers of confirm and confirm_qr come later
// through their receivers, which the session may drop before an answer comes (the attempt ended
// otherwise; close_code follows then too). Held in shared ownership by each server's state.
class PairingUi {
 public:
  virtual ~PairingUi() = default;

  // Shows the 5-digit confirmation number and the 5-digit PIN, given as one 10-digit text.
  virtual void show_code(std::string_view device_name, std::string_view code) = 0;
  // A phone whose app is too old for number pairing asked to pair.
  virtual void outdated_app(std::string_view device_name) = 0;
  // Takes down what is shown for the attempt: code, question or QR confirmation.
  virtual void close_code() = 0;
  // Asks whether to accept the phone after the right PIN; true when the user accepts.
  virtual rt::oneshot::Receiver<bool> confirm(std::string_view device_name) = 0;
  // Asks the same for a QR pairing, showing its 4-digit confirmation number.
  virtual rt::oneshot::Receiver<bool> confirm_qr(std::string_view device_name, std::string_view qr_code) = 0;
};

}  // namespace quillmere::pairing_flow
