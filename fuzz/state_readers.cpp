// Feeds arbitrary bytes to one reader of the settings folder's files, chosen at build time by
// STATE_READER: it must never crash, and whatever it accepts must write back to bytes that read
// as the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "core/state/identity.hpp"
#include "core/state/rdp_log.hpp"
#include "core/state/secret.hpp"
#include "core/state/settings.hpp"
#include "proto/pairing.hpp"
#include "proto/record.hpp"

namespace {

using namespace quillmere;

// STATE_READER is cast to this enum, so the order matters: 0 picks Settings and 5 AccessLog.
// Moving an entry changes which reader an existing build number feeds.
enum class Reader { Settings, Devices, Identity, RelayKey, Sealed, AccessLog };

void check(bool ok) {
  if (!ok) std::abort();
}

// Copies nothing: the span is good only while the text lives, so callers pass a named string.
template <class T>
std::span<const std::uint8_t> bytes(const T& text) {
  return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // A constant, so each build runs one branch; this is no template, though, so the other branches
  // must still compile.
  constexpr auto reader = static_cast<Reader>(STATE_READER);
  if constexpr (reader == Reader::Settings) {
    const auto read = settings::read(text);
    if (!read) return 0;
    const std::string again = settings::write(*read);
    const auto back = settings::read(again);
    // The rewritten text is held against the first written one, not the input, which may differ
    // from it. The ok() test comes first because the later terms dereference back.
    check(back.ok() && *back == *read && settings::write(*back) == again);
  } else if constexpr (reader == Reader::Devices) {
    const auto read = identity::read_devices(input);
    if (!read) return 0;
    const std::string again = record::write(*read, record::Layout::Pretty);
    const auto back = identity::read_devices(bytes(again));
    check(back && *back == *read);
  } else if constexpr (reader == Reader::Identity) {
    if (const auto id = identity::read_pc_id(input)) check(!id->empty());
  } else if constexpr (reader == Reader::RelayKey) {
    const auto key = identity::read_relay_key(input);
    if (!key) return 0;
    const std::string again = R"({"key":")" + pairing::b64(*key) + R"("})";
    // Compares two optionals, so a second read that gives nothing fails here too.
    check(identity::read_relay_key(bytes(again)) == key);
  } else if constexpr (reader == Reader::Sealed) {
    secret::Key key{};
    // A fixed key makes a given input behave the same on every run.
    key.fill(0x5a);
    const auto opened = secret::open(key, input);
    if (!opened) {
      // Input that won't open must be reported as Damaged; another outcome aborts.
      check(opened.error().outcome == state_file::Outcome::Damaged);
      return 0;
    }
    const auto sealed = secret::seal(key, *opened);
    // Sealing adds exactly 32 bytes: 100 become 132, and empty contents become 32.
    check(sealed.ok() && sealed->size() == opened->size() + 32);
    const auto back = secret::open(key, *sealed);
    check(back.ok() && *back == *opened);
  } else {
    // Also reached by a STATE_READER number that matches none of the branches above.
    const auto read = rdp_log::read_entries(text);
    if (!read) return 0;
    const std::string again = rdp_log::write_entries(*read);
    const auto back = rdp_log::read_entries(again);
    check(back.ok() && *back == *read && rdp_log::write_entries(*back) == again);
  }
  return 0;
}
