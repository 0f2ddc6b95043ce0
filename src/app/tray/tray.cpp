#include "app/tray/tray.hpp"

#include <fmt/format.h>

#include <utility>

namespace quillmere::tray {
namespace {

using tray_toolkit::Kind;
using tray_toolkit::Toolkit;

constexpr std::string_view kTooltip = "Quillmere PC";
constexpr std::string_view kNoDevices = "아직 없습니다";
constexpr std::string_view kFileModes[] = {"끄기", "1 Read (가져오기만)", "2 Write (보내기만)", "3 Read + Write"};
constexpr settings::FileAccess kFileAccess[] = {settings::FileAccess::Off, settings::FileAccess::Read,
                                                settings::FileAccess::Write, settings::FileAccess::Both};

tray_toolkit::Picture picture_of(const tray_icon::Rgba& image) { return {image.pixels, image.width, image.height}; }

std::string_view on_off(bool on) { return on ? "ON" : "OFF"; }

std::string_view advice_text(firewall::Advice advice) {
  switch (advice) {
    case firewall::Advice::CompanyNetwork: return "회사 네트워크에서는 연결을 받을 수 없어요";
    case firewall::Advice::AddRule: return "방화벽에 연결 허용 추가...";
    case firewall::Advice::NarrowRule: return "방화벽 규칙을 집 네트워크로 좁히기...";
  }
  return "";
}

std::string_view rdp_port_text(firewall::RdpPort port) {
  return port == firewall::RdpPort::FirewallOff ? "이 PC의 방화벽이 꺼져 있습니다..." : "원격 데스크톱 포트 닫기...";
}

// Makes items and places them, keeping the first error.
class Builder {
 public:
  explicit Builder(Toolkit& toolkit) : toolkit_(toolkit) {}

  Id make(Kind kind, std::string_view text = {}, bool enabled = true, bool checked = false) {
    if (error) return {};
    auto made = toolkit_.create(kind, text, enabled, checked);
    if (!made.ok()) {
      error = made.error();
      return {};
    }
    return *made;
  }
  Id root() {
    if (error) return {};
    auto made = toolkit_.create_root();
    if (!made.ok()) error = made.error();
    return made.ok() ? *made : Id{};
  }
  void append(const Id& menu, const std::vector<Id>& entries) {
    for (const auto& entry : entries) {
      if (error) return;
      auto placed = toolkit_.append(menu, entry);
      if (!placed.ok()) error = placed.error();
    }
  }

  std::optional<Error> error;

 private:
  Toolkit& toolkit_;
};

}  // namespace

std::string escape_mnemonics(std::string_view text) {
  std::string out;
  for (const char c : text) {
    out += c;
    if (c == '&') out += '&';
  }
  return out;
}

Tray::Tray(std::unique_ptr<Toolkit> toolkit, tray_icon::Icons icons, Items items)
    : toolkit_(std::move(toolkit)), icons_(std::move(icons)), items_(std::move(items)) {}

Result<std::unique_ptr<Tray>, Error> Tray::build(std::uint32_t icon_pixels, std::unique_ptr<Toolkit> toolkit) {
  auto icons = tray_icon::Icons::load(icon_pixels);
  if (!icons.ok()) return Err(icons.error());

  Builder b(*toolkit);
  Items it;
  it.status = b.make(Kind::Normal, "시작하는 중...", false);
  it.rdp_status = b.make(Kind::Normal, "원격 화면: 꺼짐", false);
  it.firewall = b.make(Kind::Normal);
  it.network = b.make(Kind::Check);
  it.rdp_port = b.make(Kind::Normal, rdp_port_text(firewall::RdpPort::OpenByRule));
  it.restart_signin = b.make(Kind::Normal);
  it.new_phone = b.make(Kind::Normal, "새 폰 연결");
  it.devices = b.make(Kind::Submenu, "페어링 된 폰 (0개)");
  it.screen_view = b.make(Kind::Check, "화면 보기 허용", true, true);
  it.outside = b.make(Kind::Check, "집 밖에서 연결 허용 (OFF)");
  it.direct = b.make(Kind::Check, "P2P 직접연결 허용 (OFF)", false);
  it.rdp = b.make(Kind::Check, "원격 접속 허용 (OFF)");
  it.recent_rdp = b.make(Kind::Normal, "최근 원격 화면 접속");
  it.recent_remote = b.make(Kind::Normal, "최근 집 밖 연결");
  it.recent_all = b.make(Kind::Normal, "최근 접속 기록");
  for (std::size_t i = 0; i < std::size(kFileModes); ++i) {
    it.file_modes.push_back(b.make(Kind::Check, kFileModes[i], true, kFileAccess[i] == settings::FileAccess::Read));
  }
  it.add_folder = b.make(Kind::Normal, "폴더 더하기...");
  it.folder_separator = b.make(Kind::Separator);
  it.open_received = b.make(Kind::Normal, "받은 파일 폴더 열기");
  it.files = b.make(Kind::Submenu, "파일 전송");
  b.append(it.files, it.file_modes);
  b.append(it.files, {b.make(Kind::Separator), it.add_folder, b.make(Kind::Separator), it.open_received});
  it.launch_at_login = b.make(Kind::Check, "로그인 시 실행", true, true);
  const Id info = b.make(Kind::Submenu, "정보");
  const Id version = b.make(Kind::Normal, fmt::format("Quillmere PC {}", kVersion), false);
  it.privacy = b.make(Kind::Normal, "개인정보 처리방침");
  it.guide = b.make(Kind::Normal, "사용 설명");
  it.notices = b.make(Kind::Normal, "오픈소스 고지");
  b.append(info, {version, b.make(Kind::Separator), it.privacy, it.guide, it.notices});
  it.quit = b.make(Kind::Normal, "종료");
  it.permissions = b.make(Kind::Normal, "권한 확인");
  it.screen_sharing = b.make(Kind::Normal, "화면 공유 허락");
  it.root = b.root();
  b.append(it.root, {it.status, b.make(Kind::Separator), it.new_phone, it.devices, it.screen_view, it.outside,
                     it.direct, it.files, it.recent_remote, it.permissions, it.launch_at_login, info,
                     b.make(Kind::Separator), it.quit});
  if (b.error) return Err(*b.error);
  auto shown = toolkit->show(it.root, kTooltip, picture_of(icons->current()));
  if (!shown.ok()) return Err(shown.error());
  return std::make_unique<Tray>(std::move(toolkit), std::move(*icons), std::move(it));
}

void Tray::update(const tray_view::View& view) {
  if (last_ && *last_ == view) return;
  Toolkit& tk = *toolkit_;
  const std::string status = tray_view::status_text(view);
  tk.set_text(items_.status, escape_mnemonics(status));
  (void)tk.set_tooltip(tray_view::tooltip_text(status));

  tray_icon::IconState state = tray_icon::IconState::Idle;
  if (view.active) state = view.viewing ? tray_icon::IconState::Viewing : tray_icon::IconState::Connected;
  icons_.set_state(state, view.remote);
  draw_icon();

  tk.set_text(items_.rdp_status, tray_view::rdp_status_text(view));
  tk.set_checked(items_.screen_view, view.screen_view);
  tk.set_checked(items_.outside, view.allow_remote);
  tk.set_text(items_.outside, fmt::format("집 밖에서 연결 허용 ({})", on_off(view.allow_remote)));
  const bool direct_on = view.allow_remote && view.allow_direct;
  tk.set_enabled(items_.direct, view.allow_remote);
  tk.set_checked(items_.direct, direct_on);
  tk.set_text(items_.direct, tray_view::direct_menu_text(direct_on, view.direct));
  tk.set_checked(items_.rdp, view.allow_rdp);
  tk.set_text(items_.rdp, fmt::format("원격 접속 허용 ({})", on_off(view.allow_rdp)));
  for (std::size_t i = 0; i < items_.file_modes.size(); ++i) {
    tk.set_checked(items_.file_modes[i], kFileAccess[i] == view.file_access);
  }
  if (!last_ || last_->folders != view.folders) update_folders(view.folders);
  tk.set_checked(items_.launch_at_login, view.launch_at_login);
  if (!last_ || last_->devices != view.devices) update_devices(view.devices);
  last_ = view;
}

void Tray::update_folders(const std::vector<std::string>& folders) {
  Toolkit& tk = *toolkit_;
  if (!folders_.empty()) (void)tk.remove(items_.files, items_.folder_separator);
  for (const auto& row : folders_) {
    (void)tk.remove(items_.files, row.item);
    tk.destroy(row.item);
  }
  folders_.clear();
  if (folders.empty()) return;
  (void)tk.insert(items_.files, items_.folder_separator, kFolderSeparatorAt);
  for (std::size_t i = 0; i < folders.size(); ++i) {
    auto made = tk.create(Kind::Normal, fmt::format("{}  ×", escape_mnemonics(folders[i])), true, false);
    if (!made.ok()) continue;
    (void)tk.insert(items_.files, *made, kFolderSeparatorAt + 1 + i);
    folders_.push_back(FolderRow{*made, folders[i]});
  }
}

void Tray::update_devices(const std::vector<tray_view::Device>& devices) {
  Toolkit& tk = *toolkit_;
  tk.set_text(items_.devices, fmt::format("페어링 된 폰 ({}개)", devices.size()));
  for (const auto& row : devices_) {
    (void)tk.remove(items_.devices, row.item);
    tk.destroy(row.item);
  }
  devices_.clear();
  for (const auto& device : devices) {
    auto made = tk.create(Kind::Normal, fmt::format("{} 삭제", escape_mnemonics(device.name)), true, false);
    if (!made.ok()) continue;
    (void)tk.append(items_.devices, *made);
    devices_.push_back(DeviceRow{*made, device.id, device.name});
  }
  if (devices.empty()) {
    auto made = tk.create(Kind::Normal, kNoDevices, false, false);
    if (!made.ok()) return;
    (void)tk.append(items_.devices, *made);
    devices_.push_back(DeviceRow{*made, "", ""});
  }
}

void Tray::redraw(const tray_view::View& view) {
  last_.reset();
  update(view);
}

Action Tray::action(const Id& clicked) const {
  const auto checked = [&](const Id& item) { return toolkit_->checked(item); };
  const Items& it = items_;
  if (clicked == it.permissions) return {Action::CheckPermissions{}};
  if (clicked == it.screen_sharing) return {Action::ScreenSharing{}};
  if (clicked == it.quit) return {Action::Quit{}};
  if (clicked == it.screen_view) return {Action::ScreenView{checked(clicked)}};
  if (clicked == it.outside) return {Action::AllowRemote{checked(clicked)}};
  if (clicked == it.direct) return {Action::AllowDirect{checked(clicked)}};
  if (clicked == it.rdp) return {Action::AllowRdp{checked(clicked)}};
  if (clicked == it.recent_rdp) return {Action::RecentRdp{}};
  if (clicked == it.recent_remote) return {Action::RecentRemote{}};
  if (clicked == it.recent_all) return {Action::RecentAll{}};
  for (std::size_t i = 0; i < it.file_modes.size(); ++i) {
    if (clicked == it.file_modes[i]) return {Action::FileMode{kFileAccess[i]}};
  }
  if (clicked == it.add_folder) return {Action::AddFolder{}};
  for (const auto& row : folders_) {
    if (clicked == row.item) return {Action::RemoveFolder{row.path}};
  }
  if (clicked == it.open_received) return {Action::OpenReceived{}};
  if (clicked == it.launch_at_login) return {Action::LaunchAtLogin{checked(clicked)}};
  if (clicked == it.new_phone) return {Action::NewPhone{}};
  if (clicked == it.privacy) return {Action::OpenLink{0}};
  if (clicked == it.guide) return {Action::OpenLink{1}};
  if (clicked == it.notices) return {Action::OpenLink{2}};
  if (clicked == it.rdp_port) return {Action::RdpPort{}};
  if (clicked == it.restart_signin) return {Action::RestartSignin{}};
  if (clicked == it.network) return {Action::TrustNetwork{checked(clicked)}};
  if (firewall_ && clicked == it.firewall) return {Action::Firewall{*firewall_}};
  for (const auto& row : devices_) {
    if (!row.id.empty() && clicked == row.item) return {Action::RemoveDevice{row.id, row.name}};
  }
  return {Action::Nothing{}};
}

std::size_t Tray::advisory_position(std::size_t rows_above_shown) const { return kAdvisoryAt + rows_above_shown; }

void Tray::set_network(std::optional<std::pair<std::string, bool>> row) {
  Toolkit& tk = *toolkit_;
  if (!row) {
    if (network_shown_) (void)tk.remove(items_.root, items_.network);
    network_shown_ = false;
    return;
  }
  tk.set_text(items_.network, row->first);
  tk.set_checked(items_.network, row->second);
  if (!network_shown_) (void)tk.insert(items_.root, items_.network, advisory_position(0));
  network_shown_ = true;
}

void Tray::set_firewall(std::optional<firewall::Advice> advice) {
  Toolkit& tk = *toolkit_;
  if (!advice) {
    if (firewall_) (void)tk.remove(items_.root, items_.firewall);
    firewall_.reset();
    return;
  }
  tk.set_text(items_.firewall, advice_text(*advice));
  if (!firewall_) (void)tk.insert(items_.root, items_.firewall, advisory_position(0));
  firewall_ = advice;
}

void Tray::set_rdp_port(firewall::RdpPort port) {
  Toolkit& tk = *toolkit_;
  const bool was_shown = rdp_port_ != firewall::RdpPort::Closed;
  rdp_port_ = port;
  if (port == firewall::RdpPort::Closed) {
    if (was_shown) (void)tk.remove(items_.root, items_.rdp_port);
    return;
  }
  tk.set_text(items_.rdp_port, rdp_port_text(port));
  if (!was_shown) (void)tk.insert(items_.root, items_.rdp_port, advisory_position(firewall_ ? 1 : 0));
}

void Tray::set_restart_signin(std::optional<std::string_view> text) {
  Toolkit& tk = *toolkit_;
  if (!text) {
    if (restart_signin_) (void)tk.remove(items_.root, items_.restart_signin);
    restart_signin_.reset();
    return;
  }
  tk.set_text(items_.restart_signin, *text);
  if (!restart_signin_) {
    const std::size_t above = (firewall_ ? 1 : 0) + (rdp_port_ != firewall::RdpPort::Closed ? 1 : 0);
    (void)tk.insert(items_.root, items_.restart_signin, advisory_position(above));
  }
  restart_signin_ = std::string(*text);
}

void Tray::draw_icon() { (void)toolkit_->set_icon(picture_of(icons_.current())); }

void Tray::next_frame() {
  icons_.advance();
  draw_icon();
}

}  // namespace quillmere::tray
