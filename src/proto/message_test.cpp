/*
 * Pins down the JSON wire format of the message kinds through encode, decode, request_id and
 * peek_id. Two sample lists, one with optional members filled and one without, feed the tag-order
 * and round-trip tests. Tables of literal texts then fix the exact output, the accepted ranges and
 * the kind of failure for bad input. The tests share no mutable state, so they can run in any
 * order, but full_samples() must list the kinds in the order of the Message variant.
 */
#include "proto/message.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillmere::message {
namespace {

using Kind = DecodeError::Kind;

// Uses EXPECT because the ASSERT macros need a function that returns void. After a failure it
// hands back RdpClose, so the caller's comparison can still run without reading a value that is
// not there.
Message must_decode(std::string_view text) {
  auto r = decode(text);
  EXPECT_TRUE(r.ok()) << text;
  return r.ok() ? std::move(r).value() : Message(RdpClose{});
}

// A successful decode gives nullopt, so comparing the result with a Kind fails cleanly when a bad
// text was accepted, and error() is not read on a success.
std::optional<Kind> failure(std::string_view text) {
  const auto r = decode(text);
  if (r.ok()) return std::nullopt;
  return r.error().kind;
}

// One message of every kind with every optional member given, and one with none given.
std::vector<Message> full_samples() {
  // Mixes bytes that need escaping (quote, backslash, newline, 0x01) with ones that can pass
  // unchanged: 0x7F, a slash, and two- and four-byte UTF-8 characters.
  const std::string odd = "q\"\\\n\x01\x7f\xC3\xA9/\xF0\x9F\x98\x80";
  return {
      Discover{1, odd},
      Announce{1, "n", "pc", "name", Os::Linux, 47811},
      PairStart{1, odd, Platform::Ios, "c", true},
      PairChallenge{2, "s", 5, 5},
      PairReveal{3, "p"},
      PairEntered{4, "01234"},
      PairAbort{5},
      PairQr{6, "d", Platform::Test, "k", "n"},
      PairOk{7, "dev", "tok", "pc", "bt"},
      PairDenied{8, DenyReason::UpdateRequired},
      Hello{UINT64_MAX, 7, "dev", "tok"},
      Welcome{9, 1, "pc", "name", Os::Windows, {"input", "view_fit"}, "bt", {"AA:BB:CC:DD:EE:FF"}},
      Ping{0},
      Pong{10},
      Bye{ByeReason::Unpaired},
      Error{11, ErrorCode::RateLimited},
      ViewStart{12, 1280, 720, 5, 32, "h264"},
      ViewStop{13},
      ViewState{14, ViewStateKind::Unavailable},
      MouseMove{INT32_MIN, INT32_MAX},
      MouseButton{Button::Middle, InputAction::Up},
      MouseScroll{-3},
      Key{0xE3, 0xFF, InputAction::Down},
      Media{0xCD, InputAction::Press},
      Text{odd},
      OpenApp{"netflix"},
      Relay{true, "key"},
      Direct{true, "203.0.113.9", 65535},
      Rdp{RdpAvailability::Disabled},
      RdpOpen{15},
      RdpState{16, RdpChannelState::Refused, RdpRefusal::TooMany},
      RdpClose{},
      Power{17, "lock"},
      PowerOk{18},
      Wake{19, 1, "dev", "tok", "00:11:22:33:44:55"},
      WakeOk{20, 2},
      Files{FilesAvailability::Ready, std::vector<std::string>{"quillmere", "desktop"}, true,
            FilesAccess::Both},
      FileList{21, "desktop", "a/b"},
      FileListOk{22, {{odd, UINT64_MAX, 1}, {"b", 0, 0}}, std::vector<DirEntry>{{"d", 5}}},
      FilePut{23, "f.txt", 4294967296, "r", "documents", "x"},
      FilePutOk{24, UINT32_MAX, "f (1).txt", 0},
      FilePutEnd{25, "sha"},
      FileGet{26, "f", "music", "p", 1, 2, 3},
      FileGetOk{27, 28, 29, 30, 31},
      FileGetEnd{32, "sha"},
      FileAck{33, 34},
      FileDone{35, "done"},
      FileCancel{36},
      FileForget{"r"},
      FileError{37, 38, FileErrorReason::NotAllowed},
  };
}

// Covers only kinds whose members can be unset or empty. Some appear twice on purpose: FileListOk
// with no dirs and FileListOk with an empty dirs list are different values, and both have to
// survive a round trip. Order does not matter here.
std::vector<Message> bare_samples() {
  return {
      PairStart{1, "", Platform::Android, "", false},
      PairChallenge{2, "", std::nullopt, std::nullopt},
      PairEntered{4, std::nullopt},
      PairOk{7, "", "", "", std::nullopt},
      Welcome{9, 1, "", "", Os::Macos, {}, std::nullopt, {}},
      Error{std::nullopt, ErrorCode::BadRequest},
      ViewStart{12, 0, 0, 0, std::nullopt, std::nullopt},
      ViewState{std::nullopt, ViewStateKind::Streaming},
      Relay{false, std::nullopt},
      Direct{false, std::nullopt, std::nullopt},
      RdpState{std::nullopt, RdpChannelState::Closed, std::nullopt},
      Files{FilesAvailability::Off, std::nullopt, std::nullopt, std::nullopt},
      Files{FilesAvailability::Ready, std::vector<std::string>{}, true, FilesAccess::Read},
      FileList{21, std::nullopt, std::nullopt},
      FileListOk{22, {}, std::nullopt},
      FileListOk{22, {}, std::vector<DirEntry>{}},
      FilePut{23, "", 0, std::nullopt, std::nullopt, std::nullopt},
      FilePutOk{24, 0, "", std::nullopt},
      FileGet{26, "", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      FileGetOk{27, 0, 0, 0, std::nullopt},
      FileError{std::nullopt, std::nullopt, FileErrorReason::Off},
  };
}

// Ties three things together: the number of kinds, the position of each kind in the variant, and
// its tag. A new kind needs a new count, a new entry in expected and a sample at the same
// position.
TEST(Message, TagTableOrder) {
  EXPECT_EQ(kKindCount, 50u);
  const std::vector<std::string_view> expected = {
      "discover",     "announce",     "pair_start",   "pair_challenge", "pair_reveal",
      "pair_entered", "pair_abort",   "pair_qr",      "pair_ok",        "pair_denied",
      "hello",        "welcome",      "ping",         "pong",           "bye",
      "error",        "view_start",   "view_stop",    "view_state",     "mouse_move",
      "mouse_button", "mouse_scroll", "key",          "media",          "text",
      "open_app",     "relay",        "direct",       "rdp",            "rdp_open",
      "rdp_state",    "rdp_close",    "power",        "power_ok",       "wake",
      "wake_ok",      "files",        "file_list",    "file_list_ok",   "file_put",
      "file_put_ok",  "file_put_end", "file_get",     "file_get_ok",    "file_get_end",
      "file_ack",     "file_done",    "file_cancel",  "file_forget",    "file_error"};
  const auto samples = full_samples();
  // ASSERT ends the test here on a mismatch, because the loop below indexes both lists with the
  // same i.
  ASSERT_EQ(samples.size(), expected.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // Ping is the thirteenth sample, for example, so its variant index must be 12 and its tag
    // "ping".
    EXPECT_EQ(samples[i].index(), i);
    EXPECT_EQ(tag_of(samples[i]), expected[i]);
  }
}

TEST(Message, EveryKindRoundTrips) {
  auto all = full_samples();
  // The temporary list lives until the loop ends, so moving its elements out is valid.
  for (auto& m : bare_samples()) all.push_back(std::move(m));
  for (const auto& m : all) {
    const std::string text = encode(m);
    auto back = decode(text);
    // Has to be an ASSERT, since the next line dereferences the result.
    ASSERT_TRUE(back.ok()) << text;
    EXPECT_EQ(*back, m) << text;
    // Encoding the decoded value again must give the same bytes, so the text form is stable as
    // well as the value.
    EXPECT_EQ(encode(*back), text);
  }
}

// A round trip alone would not notice a renamed member or a changed order, because encode and
// decode would change together. Literal texts catch that.
TEST(Message, ExactTexts) {
  struct Case {
    Message m;
    std::string text;
  };
  const Case cases[] = {
      {Ping{7}, R"({"type":"ping","id":7})"},
      {RdpClose{}, R"({"type":"rdp_close"})"},
      {Error{std::nullopt, ErrorCode::TooLarge}, R"({"type":"error","id":null,"code":"too_large"})"},
      {ViewState{std::nullopt, ViewStateKind::Denied},
       R"({"type":"view_state","id":null,"state":"denied"})"},
      {PairStart{3, "P", Platform::Android, "c", false},
       R"({"type":"pair_start","id":3,"deviceName":"P","platform":"android","commit":"c"})"},
      {PairStart{3, "P", Platform::Android, "c", true},
       R"({"type":"pair_start","id":3,"deviceName":"P","platform":"android","commit":"c","pin":true})"},
      {Welcome{1, 1, "pc", "n", Os::Linux, {}, std::nullopt, {}},
       R"({"type":"welcome","id":1,"proto":1,"pcId":"pc","name":"n","os":"linux","features":[]})"},
      {Welcome{1, 1, "pc", "n", Os::Linux, {"input"}, "bt", {"0A:00:00:00:00:01", "FF:FF:FF:FF:FF:FF"}},
       R"({"type":"welcome","id":1,"proto":1,"pcId":"pc","name":"n","os":"linux","features":["input"],)"
       R"("btAddress":"bt","macs":["0A:00:00:00:00:01","FF:FF:FF:FF:FF:FF"]})"},
      {Announce{1, "x", "pc", "n", Os::Linux, 0},
       R"({"type":"announce","proto":1,"nonce":"x","pcId":"pc","name":"n","os":"linux","port":0})"},
      {Relay{false, std::nullopt}, R"({"type":"relay","enabled":false})"},
      {Direct{false, std::nullopt, std::nullopt}, R"({"type":"direct","enabled":false})"},
      {ViewStart{1, 2, 3, 4, std::nullopt, std::nullopt},
       R"({"type":"view_start","id":1,"width":2,"height":3,"zoom":4})"},
      {ViewStart{1, 2, 3, 4, 5, "h264"},
       R"({"type":"view_start","id":1,"width":2,"height":3,"zoom":4,"cursorMin":5,"codec":"h264"})"},
      {Key{4, 2, InputAction::Press}, R"({"type":"key","usage":4,"modifiers":2,"action":"press"})"},
      {RdpState{std::nullopt, RdpChannelState::Closed, std::nullopt},
       R"({"type":"rdp_state","state":"closed"})"},
      {RdpState{3, RdpChannelState::Refused, RdpRefusal::Busy},
       R"({"type":"rdp_state","id":3,"state":"refused","reason":"busy"})"},
      {Files{FilesAvailability::Off, std::nullopt, std::nullopt, std::nullopt},
       R"({"type":"files","state":"off"})"},
      {Files{FilesAvailability::Ready, std::vector<std::string>{"quillmere", "desktop"}, true,
             FilesAccess::Both},
       R"({"type":"files","state":"ready","roots":["quillmere","desktop"],"resume":true,"access":"both"})"},
      {FileListOk{1, {}, std::nullopt}, R"({"type":"file_list_ok","id":1,"files":[]})"},
      {FileListOk{1, {}, std::vector<DirEntry>{}},
       R"({"type":"file_list_ok","id":1,"files":[],"dirs":[]})"},
      {FilePutOk{1, 2, "n", 0}, R"({"type":"file_put_ok","id":1,"transfer":2,"name":"n","offset":0})"},
      {FileError{std::nullopt, 7, FileErrorReason::HashMismatch},
       R"({"type":"file_error","transfer":7,"reason":"hash_mismatch"})"},
      {Text{std::string("\"\\\n\x01\x7f\xC3\xA9", 7)},
       std::string("{\"type\":\"text\",\"text\":\"\\\"\\\\\\n\\u0001\x7f\xC3\xA9\"}")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode(c.m), c.text);
  }
  // Sizes are fixed too, which rules out stray spaces or a trailing newline:
  // {"type":"ping","id":7} is exactly 22 bytes.
  EXPECT_EQ(encode(Ping{7}).size(), 22u);
  EXPECT_EQ(encode(RdpClose{}).size(), 20u);
}

// An entry encoded alone must be byte for byte what encode() places inside a listing, including
// the escaped quote in a"b. Otherwise work done on single entries would not match the whole
// message.
TEST(Message, EntryEncodingMatchesListing) {
  const FileEntry f{"a\"b", 10, 20};
  const DirEntry d{"dir", 30};
  EXPECT_EQ(encode_entry(f), R"({"name":"a\"b","size":10,"modified":20})");
  EXPECT_EQ(encode_entry(d), R"({"name":"dir","modified":30})");
  const std::string listing = encode(FileListOk{1, {f}, std::vector<DirEntry>{d}});
  EXPECT_NE(listing.find(encode_entry(f)), std::string::npos);
  EXPECT_NE(listing.find(encode_entry(d)), std::string::npos);
}

TEST(Message, MemberOrderIsFreeAndUndeclaredMembersAreIgnored) {
  // "id" comes before "type" here, so a decoder cannot interpret members while assuming the tag
  // was seen first. The nested "x" has to be skipped as a whole.
  EXPECT_EQ(must_decode(R"({"id":7,"x":[[{"a":[1,{}]}],null],"type":"ping"})"), Message(Ping{7}));
  // The last of several equal members wins, here id 2.
  EXPECT_EQ(must_decode(R"({"type":"ping","id":1,"id":2})"), Message(Ping{2}));
  // The same holds for "type": the later "ping" replaces "pong", and id 3 is then read as a Ping.
  EXPECT_EQ(must_decode(R"({"type":"pong","id":3,"type":"ping"})"), Message(Ping{3}));
  EXPECT_EQ(must_decode("{\"type\":\"ping\",\"id\":7}\n"), Message(Ping{7}));
  // The rules also apply inside array elements: the second size, 5, replaces 1, and the unknown
  // "x" is dropped.
  EXPECT_EQ(must_decode(R"({"type":"file_list_ok","id":1,"files":[{"name":"a","size":1,"modified":2,"size":5,"x":0}]})"),
            Message(FileListOk{1, {{"a", 5, 2}}, std::nullopt}));
}

TEST(Message, EnvelopeFailures) {
  struct Case {
    std::string text;
    std::optional<Kind> kind;
    // Defaults to empty so that the Malformed cases can leave it out; the loop then checks that no
    // tag is reported for them.
    std::string tag = {};
  };
  // Tags match exactly, so other capitals or a trailing space give an unknown type. An empty
  // string is still a string and counts as unknown, while a number, null or a missing "type" is
  // malformed. Trailing whitespace is fine elsewhere, but a second value after the object is not.
  const Case cases[] = {
      {R"({"type":"PING","id":1})", Kind::UnknownType, "PING"},
      {R"({"type":"Ping","id":1})", Kind::UnknownType, "Ping"},
      {R"({"type":"ping ","id":1})", Kind::UnknownType, "ping "},
      {R"({"type":""})", Kind::UnknownType, ""},
      {R"({"type":"p\u0069ng!"})", Kind::UnknownType, "ping!"},
      // an unknown tag hides bad members but not bad syntax
      {R"({"type":"nope","id":"x","y":[1.5,-0]})", Kind::UnknownType, "nope"},
      {R"({"type":"nope","id":01})", Kind::Malformed},
      {R"({"type":5})", Kind::Malformed},
      {R"({"type":null})", Kind::Malformed},
      {R"({"type":true})", Kind::Malformed},
      {R"({"type":{}})", Kind::Malformed},
      {R"({"id":1})", Kind::Malformed},
      {R"({})", Kind::Malformed},
      {R"(["ping",1])", Kind::Malformed},
      {R"("ping")", Kind::Malformed},
      {"", Kind::Malformed},
      {" \n", Kind::Malformed},
      {"{\"type\":\"ping\",\"id\":7}x", Kind::Malformed},
      {"{\"type\":\"ping\",\"id\":7}{}", Kind::Malformed},
  };
  for (const auto& c : cases) {
    const auto r = decode(c.text);
    // ASSERT keeps error() from being read when the decode succeeded.
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().kind, *c.kind) << c.text;
    EXPECT_EQ(r.error().tag, c.tag) << c.text;
  }
}

// Checks the values at and just past each limit, and the JSON types a member refuses. Nothing is
// converted or clamped: a number in quotes, 1 for true, or an enum text in the wrong case rejects
// the whole message.
TEST(Message, MemberTypeRules) {
  struct Case {
    std::string text;
    bool accepted;
  };
  // Integers must be written as plain integers: 1.0, 1e0 and -0 are refused although their values
  // would fit, and -0 is refused even for the signed steps. Limits follow the C++ types, so
  // modifiers takes 255 but not 256. A codec of "H264" passes because codec is free text, not an
  // enum.
  const Case cases[] = {
      {R"({"type":"ping","id":18446744073709551615})", true},
      {R"({"type":"ping","id":18446744073709551616})", false},
      {R"({"type":"key","usage":1,"modifiers":255,"action":"up"})", true},
      {R"({"type":"key","usage":1,"modifiers":256,"action":"up"})", false},
      {R"({"type":"key","usage":65536,"modifiers":0,"action":"up"})", false},
      {R"({"type":"mouse_scroll","steps":-2147483648})", true},
      {R"({"type":"mouse_scroll","steps":2147483648})", false},
      {R"({"type":"mouse_scroll","steps":-2147483649})", false},
      {R"({"type":"mouse_scroll","steps":-0})", false},
      {R"({"type":"ping","id":1.0})", false},
      {R"({"type":"ping","id":1e0})", false},
      {R"({"type":"ping","id":-0})", false},
      {R"({"type":"ping","id":-1})", false},
      {R"({"type":"ping","id":"1"})", false},
      {R"({"type":"ping","id":true})", false},
      {R"({"type":"ping","id":null})", false},
      {R"({"type":"ping"})", false},
      {R"({"type":"relay","enabled":1})", false},
      {R"({"type":"relay","enabled":"true"})", false},
      {R"({"type":"text","text":5})", false},
      {R"({"type":"text","text":["a"]})", false},
      {R"({"type":"text","text":"a\u0000b"})", true},
      {R"({"type":"text","text":"\u00e9"})", true},
      {R"({"type":"bye","reason":"restart"})", false},
      {R"({"type":"bye","reason":"Shutdown"})", false},
      {R"({"type":"bye","reason":null})", false},
      {R"({"type":"welcome","id":1,"proto":1,"pcId":"p","name":"n","os":"Windows","features":[]})", false},
      {R"({"type":"announce","proto":1,"nonce":"n","pcId":"p","name":"n","os":"mac","port":1})", false},
      {R"({"type":"announce","proto":1,"nonce":"n","pcId":"p","name":"n","os":"macos","port":65536})", false},
      {R"({"type":"error","code":"unknown"})", false},
      {R"({"type":"welcome","id":1,"proto":1,"pcId":"p","name":"n","os":"linux","features":[1]})", false},
      {R"({"type":"welcome","id":1,"proto":1,"pcId":"p","name":"n","os":"linux","features":[],"macs":null})", false},
      {R"({"type":"pair_start","id":1,"deviceName":"d","platform":"ios","commit":"c","pin":null})", false},
      {R"({"type":"file_list_ok","id":1,"files":[5]})", false},
      {R"({"type":"file_list_ok","id":1,"files":[{"name":"a","size":1}]})", false},
      {R"({"type":"file_list_ok","id":1,"files":null})", false},
      {R"({"type":"view_start","id":1,"width":2,"height":3})", false},
      {R"({"type":"view_start","id":1,"width":2,"height":3,"zoom":256})", false},
      {R"({"type":"view_start","id":1,"width":2,"height":3,"zoom":7,"codec":"H264"})", true},
      {R"({"type":"mouse_button","button":"Left","action":"press"})", false},
      {R"({"type":"mouse_button","button":"back","action":"press"})", false},
      {R"({"type":"key","usage":4,"action":"release"})", false},
      {R"({"type":"rdp_state","state":"refused","reason":"LOCAL"})", false},
      {R"({"type":"rdp_state","state":"refused","reason":"local"})", true},
      {R"({"type":"rdp_close","x":1})", true},
      {R"({"type":"wake","id":1,"proto":0,"deviceId":"d","token":"t"})", false},
      {R"({"type":"files","state":"ready","access":"all"})", false},
      {R"({"type":"file_ack","transfer":4294967295,"received":0})", true},
      {R"({"type":"file_ack","transfer":4294967296,"received":0})", false},
      {R"({"type":"file_error","reason":"Off"})", false},
      {R"({"type":"file_error","reason":"off"})", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode(c.text).ok(), c.accepted) << c.text;
    if (!c.accepted) {
      // A bad member in a known kind is reported as Malformed; UnknownType is kept for the tag.
      EXPECT_EQ(failure(c.text), Kind::Malformed) << c.text;
    }
  }
}

// For members that may be unset, null and missing decode to the same value. This does not extend
// to pin, macs or required members, whose null is rejected in MemberTypeRules.
TEST(Message, AbsentAndNullOptionalMembers) {
  EXPECT_EQ(must_decode(R"({"type":"error","code":"bad_request"})"),
            Message(Error{std::nullopt, ErrorCode::BadRequest}));
  EXPECT_EQ(must_decode(R"({"type":"error","id":null,"code":"bad_request"})"),
            Message(Error{std::nullopt, ErrorCode::BadRequest}));
  EXPECT_EQ(must_decode(R"({"type":"pair_start","id":1,"deviceName":"d","platform":"ios","commit":"c"})"),
            Message(PairStart{1, "d", Platform::Ios, "c", false}));
  EXPECT_EQ(must_decode(R"({"type":"welcome","id":1,"proto":1,"pcId":"p","name":"n","os":"macos","features":[],"btAddress":null})"),
            Message(Welcome{1, 1, "p", "n", Os::Macos, {}, std::nullopt, {}}));
  EXPECT_EQ(must_decode(R"({"type":"relay","enabled":false,"key":null})"),
            Message(Relay{false, std::nullopt}));
}

TEST(Message, NestingLimitCountsTheMessageObject) {
  // Builds a ping whose ignored member "x" holds nested empty arrays. For a total of 127 that is
  // 126 arrays plus the message object.
  const auto with_depth = [](int total) {
    const int inner = total - 1;  // the message object is the first level
    return std::string(R"({"type":"ping","id":1,"x":)") +
           std::string(static_cast<std::size_t>(inner), '[') +
           std::string(static_cast<std::size_t>(inner), ']') + "}";
  };
  // 127 levels are accepted and 128 are not. The limit also applies inside members that are
  // otherwise ignored, so deep nesting cannot hide there.
  EXPECT_TRUE(decode(with_depth(127)).ok());
  EXPECT_EQ(failure(with_depth(128)), Kind::Malformed);
}

TEST(Message, Equality) {
  const Message a = ViewStart{1, 2, 3, 4, std::nullopt, "h264"};
  Message b = a;
  EXPECT_EQ(a, b);
  // cursor_min goes from unset to 0, and the two must differ: an unset optional is not equal to
  // one that holds zero.
  std::get<ViewStart>(b).cursor_min = 0;
  EXPECT_NE(a, b);
  // Same id but different kinds: the variant compares its index before its content.
  EXPECT_NE(Message(Ping{1}), Message(Pong{1}));
  const std::optional<Message> none;
  // An empty optional is unequal to any message, even one whose own members are all unset or
  // false.
  EXPECT_TRUE(none != Message(Direct{false, std::nullopt, std::nullopt}));
}

// The id is given only by kinds that have one, and stays empty when it is unset. FileError{4, 5}
// has both an id and a transfer, and 4 is the id. FileAck{4, 5} starts with a transfer number,
// which must not be taken for an id.
TEST(Message, RequestId) {
  EXPECT_EQ(request_id(Ping{9}), 9u);
  EXPECT_EQ(request_id(Error{std::nullopt, ErrorCode::TooLarge}), std::nullopt);
  EXPECT_EQ(request_id(FileError{4, 5, FileErrorReason::Io}), 4u);
  EXPECT_EQ(request_id(Bye{ByeReason::Timeout}), std::nullopt);
  EXPECT_EQ(request_id(FileAck{4, 5}), std::nullopt);
}

// peek_id finds the id even when the tag is unknown, where decode() gives no message to ask. The
// value must be a plain unsigned integer, so "9", 9.5, -9 and 9e0 all give nothing.
TEST(Message, PeekId) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> id;
  };
  // The last two cases show that the whole text counts: an id inside an array is not the message's
  // own, and an object that is never closed gives nothing although its 9 was readable.
  const Case cases[] = {
      {R"({"type":"nope","id":9})", 9},
      {R"({"type":"nope","id":18446744073709551615})", UINT64_MAX},
      {R"({"type":"nope","id":"9"})", std::nullopt},
      {R"({"type":"nope","id":9.5})", std::nullopt},
      {R"({"type":"nope","id":-9})", std::nullopt},
      {R"({"type":"nope","id":9e0})", std::nullopt},
      {R"({"type":"nope"})", std::nullopt},
      {R"([{"id":9}])", std::nullopt},
      {R"({"id":9)", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(peek_id(c.text), c.id) << c.text;
  }
}

}  // namespace
}  // namespace quillmere::message
