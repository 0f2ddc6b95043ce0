/*
 * Turns a piece of firewall advice into the notice to show and into the key that marks it as
 * shown. notice_key and firewall_notice read the same table, so the key a caller records is the
 * one later compared. No state is kept here: the caller passes in what was recorded.
 */
#include "app/firewall.hpp"

namespace quillmere::firewall {
namespace {

// The views point at string literals, so a Texts can be returned and copied without owning
// anything.
struct Texts {
  std::string_view key, short_text, long_text;
};

Texts texts_of(Advice advice) {
  switch (advice) {
    case Advice::CompanyNetwork:
      return {"domain", "회사(도메인) 네트워크에 연결되어 있어 폰의 연결을 받을 수 없습니다.",
              "회사(도메인) 네트워크에서는 폰의 연결을 받을 수 없습니다.\n\n집 같은 개인 네트워크에서 써 주세요.\n회사 "
              "PC라면 관리자에게 문의해 주세요."};
    case Advice::AddRule:
      return {"rule",
              "이 PC의 방화벽이 폰의 연결을 막고 있습니다. 트레이 메뉴의 \"방화벽에 연결 허용 추가\"를 눌러 주세요.",
              "이 PC의 방화벽이 폰의 연결을 막고 있습니다.\n\n트레이 메뉴의 \"방화벽에 연결 허용 추가\"를 눌러 "
              "주세요.\n같은 네트워크에서만 허용됩니다."};
    case Advice::NarrowRule:
      return {"narrow",
              "이 PC의 방화벽이 Quillmere PC를 너무 넓게 열어 두었습니다. 트레이 메뉴의 \"방화벽 규칙을 집 "
              "네트워크로 좁히기\"로 좁힐 수 있습니다.",
              "이 PC의 방화벽이 Quillmere PC를 필요한 것보다\n넓게 열어 두었습니다.\n\n트레이 메뉴의 \"방화벽 "
              "규칙을 집 네트워크로 좁히기\"를\n누르면 필요한 포트만 엽니다.\n집 밖 연결은 그대로 됩니다."};
  }
  return {};
}

}  // namespace

std::string_view notice_key(std::optional<Advice> advice) { return advice ? texts_of(*advice).key : ""; }

std::optional<Notice> firewall_notice(bool startup, std::optional<Advice> advice, std::string_view recorded) {
  if (!advice) return std::nullopt;
  const Texts texts = texts_of(*advice);
  // Just one key is compared: with "domain" recorded, AddRule still gives a notice, while with
  // "rule" recorded it gives none.
  if (recorded == texts.key) return std::nullopt;
  if (startup) return Notice{Form::Window, std::string(texts.long_text)};
  return Notice{Form::Notification, std::string(texts.short_text)};
}

std::string describe(std::optional<Advice> advice) {
  if (!advice) return "None";
  switch (*advice) {
    case Advice::CompanyNetwork: return "Some(CompanyNetwork)";
    case Advice::AddRule: return "Some(AddRule)";
    case Advice::NarrowRule: return "Some(NarrowRule)";
  }
  return "Some(?)";
}

std::string_view describe(RdpPort port) {
  switch (port) {
    case RdpPort::Closed: return "Closed";
    case RdpPort::OpenByRule: return "OpenByRule";
    case RdpPort::FirewallOff: return "FirewallOff";
  }
  return "?";
}

// allow_direct counts only while allow_remote is on as well.
bool direct_wanted(const settings::Settings& saved) { return saved.allow_remote && saved.allow_direct; }

}  // namespace quillmere::firewall
