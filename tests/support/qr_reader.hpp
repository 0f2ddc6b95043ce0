#pragma once
// Reads a QR code back from a picture file with zbarimg, as a phone's camera would.

#include <filesystem>
#include <string>

namespace quillmere::test {

// The code's text; empty when zbarimg found none or could not run.
std::string read_qr(const std::filesystem::path& picture);

}  // namespace quillmere::test
