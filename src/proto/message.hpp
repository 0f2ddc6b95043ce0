#pragma once
// The control message: one JSON object per message, tagged by "type". `Message` holds exactly
// one of the 50 kinds below, in their fixed order; `encode` writes compact JSON and `decode`
// reads it back strictly.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "proto/message_access.hpp"
#include "proto/message_files.hpp"
#include "proto/message_pairing.hpp"
#include "proto/message_session.hpp"
#include "proto/message_view.hpp"
#include "base/result.hpp"

namespace quillmere::message {

using Message = std::variant<
    Discover, Announce, PairStart, PairChallenge, PairReveal, PairEntered, PairAbort, PairQr,
    PairOk, PairDenied, Hello, Welcome, Ping, Pong, Bye, Error, ViewStart, ViewStop, ViewState,
    MouseMove, MouseButton, MouseScroll, Key, Media, Text, OpenApp, Relay, Direct, Rdp, RdpOpen,
    RdpState, RdpClose, Power, PowerOk, Wake, WakeOk, Files, FileList, FileListOk, FilePut,
    FilePutOk, FilePutEnd, FileGet, FileGetOk, FileGetEnd, FileAck, FileDone, FileCancel,
    FileForget, FileError>;

inline constexpr std::size_t kKindCount = std::variant_size_v<Message>;

struct DecodeError {
  enum class Kind { Malformed, UnknownType };
  Kind kind = Kind::Malformed;
  std::string tag;  // the unknown "type" text, for UnknownType only

  static DecodeError malformed() { return {}; }
  static DecodeError unknown_type(std::string t) { return {Kind::UnknownType, std::move(t)}; }
  friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

// The "type" tag of the kind a message holds.
std::string_view tag_of(const Message& m);

// Compact JSON text, "type" first, members in their declared order. Cannot fail.
std::string encode(const Message& m);

// Strict reading: the JSON syntax, then the envelope, then the tag, then the members.
Result<Message, DecodeError> decode(std::string_view text);

// The "id" the message carries as a request, if its kind has one: for the kinds whose "id" is
// optional, as received. None for kinds without "id".
std::optional<std::uint64_t> request_id(const Message& m);

// For a text that `decode` refused as UnknownType: its "id" member when the text is a JSON
// object whose "id" is a non-negative integer within 64 bits; none otherwise.
std::optional<std::uint64_t> peek_id(std::string_view text);

// One listing row in exactly the bytes it takes inside a "file_list_ok", so a listing can
// measure rows before it sends them.
std::string encode_entry(const FileEntry& e);
std::string encode_entry(const DirEntry& e);

}  // namespace quillmere::message
