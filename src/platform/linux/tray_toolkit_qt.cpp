// The tray on Qt 6: QSystemTrayIcon with QMenu and QAction; a left click on the icon opens the
// menu as a right click does. Item ids are counters; a submenu's item is its QMenu's menu
// action. Each distinct icon picture becomes one QIcon, kept: Qt holds on to the pixmaps of
// every new icon it is given, and the animation shows the same few pictures over and over.

#include "platform/tray_toolkit.hpp"

#include <QAction>
#include <QCursor>
#include <QIcon>
#include <QImage>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

namespace quillmere::tray_toolkit {
namespace {

QString qt_text(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

class QtToolkit final : public Toolkit {
 public:
  // The tray icon goes first because it still refers to the root menu. Deleting a QMenu also
  // deletes its menu action, so submenu actions must stay out of loose_ or they would be deleted
  // twice.
  ~QtToolkit() override {
    tray_.reset();
    for (auto& [id, menu] : menus_) delete menu;  // their actions go with them
    for (auto* action : loose_) delete action;
  }

  Result<Id, Error> create(Kind kind, std::string_view text, bool enabled, bool checked) override {
    const Id id = std::to_string(++next_);
    QAction* action = nullptr;
    if (kind == Kind::Submenu) {
      auto* menu = new QMenu(qt_text(text));
      menus_[id] = menu;
      action = menu->menuAction();
    } else {
      // Made without a parent, so putting it into a menu does not pass on ownership; destroy() or
      // the destructor deletes it.
      action = new QAction(qt_text(text));
      loose_.push_back(action);
      action->setSeparator(kind == Kind::Separator);
      action->setCheckable(kind == Kind::Check);
      action->setChecked(checked);
      // clicked_ is looked up at the time of the click, so on_click() may be called before or
      // after the items are made. Submenu actions get no such connection.
      QObject::connect(action, &QAction::triggered, [this, id] {
        if (clicked_) clicked_(id);
      });
    }
    action->setEnabled(enabled);
    actions_[id] = action;
    return id;
  }

  // The root is entered in menus_ alone. Having no action, it can be filled and shown but not
  // inserted into another menu as an item.
  Result<Id, Error> create_root() override {
    const Id id = std::to_string(++next_);
    menus_[id] = new QMenu();
    return id;
  }

  Status<Error> append(const Id& menu, const Id& item) override { return insert(menu, item, SIZE_MAX); }

  Status<Error> insert(const Id& menu, const Id& item, std::size_t position) override {
    QMenu* into = menu_of(menu);
    QAction* action = action_of(item);
    if (into == nullptr || action == nullptr) return Err(Error("no such menu or item"));
    const auto entries = into->actions();
    // A position past the end gives a null `before`, which makes Qt append. In a menu of three
    // entries, position 1 inserts ahead of the second, and 3 or SIZE_MAX adds at the end.
    QAction* before = position < static_cast<std::size_t>(entries.size()) ? entries[static_cast<qsizetype>(position)]
                                                                          : nullptr;
    into->insertAction(before, action);
    return Unit{};
  }

  // Takes the item out of this menu but keeps it alive and its id valid, so it can be inserted
  // again. destroy() is what ends an item.
  Status<Error> remove(const Id& menu, const Id& item) override {
    QMenu* from = menu_of(menu);
    QAction* action = action_of(item);
    if (from == nullptr || action == nullptr) return Err(Error("no such menu or item"));
    from->removeAction(action);
    return Unit{};
  }

  void destroy(const Id& item) override {
    const auto found = actions_.find(item);
    // Unknown ids are ignored, and so are submenus: their menu and action live until the toolkit
    // is destroyed.
    if (found == actions_.end() || menus_.contains(item)) return;
    // Must leave loose_ as well, or the destructor would delete the action a second time.
    std::erase(loose_, found->second);
    delete found->second;
    actions_.erase(found);
  }

  void set_text(const Id& item, std::string_view text) override {
    if (QAction* a = action_of(item)) a->setText(qt_text(text));
  }
  void set_enabled(const Id& item, bool enabled) override {
    if (QAction* a = action_of(item)) a->setEnabled(enabled);
  }
  // Setting the mark from code does not emit `triggered`, so it is not reported as a click.
  void set_checked(const Id& item, bool checked) override {
    if (QAction* a = action_of(item)) a->setChecked(checked);
  }
  bool checked(const Id& item) const override {
    const auto found = actions_.find(item);
    return found != actions_.end() && found->second->isChecked();
  }

  Status<Error> show(const Id& root, std::string_view tooltip, Picture icon) override {
    QMenu* menu = menu_of(root);
    if (menu == nullptr) return Err(Error("no such menu"));
    auto made = icon_of(icon);
    if (!made.ok()) return Err(made.error());
    // A second show() replaces the earlier icon, and the connection made for that one ends with
    // it.
    tray_ = std::make_unique<QSystemTrayIcon>(**made);
    tray_->setContextMenu(menu);
    // A left click opens the same menu as a right click, where the pointer is.
    QObject::connect(tray_.get(), &QSystemTrayIcon::activated, menu, [menu](QSystemTrayIcon::ActivationReason reason) {
      // Trigger is the plain left click. The right click is served by setContextMenu, so reacting
      // to other reasons here could open the menu twice.
      if (reason == QSystemTrayIcon::Trigger) menu->popup(QCursor::pos());
    });
    tray_->setToolTip(qt_text(tooltip));
    tray_->show();
    return Unit{};
  }

  // The picture is checked and cached even while no tray icon is shown, so a malformed one is an
  // error either way.
  Status<Error> set_icon(Picture icon) override {
    auto made = icon_of(icon);
    if (!made.ok()) return Err(made.error());
    if (tray_) tray_->setIcon(**made);
    return Unit{};
  }

  Status<Error> set_tooltip(std::string_view tooltip) override {
    if (tray_) tray_->setToolTip(qt_text(tooltip));
    return Unit{};
  }

  void on_click(std::function<void(const Id&)> clicked) override { clicked_ = std::move(clicked); }

 private:
  // The returned pointer stays valid for the toolkit's life: entries are never erased from icons_,
  // and a std::map does not move its elements when it grows.
  Result<const QIcon*, Error> icon_of(Picture icon) {
    // Four bytes per pixel without row padding: a 22 by 22 picture needs 22 * 22 * 4 = 1936 bytes.
    if (icon.width == 0 || icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4) {
      return Err(Error("icon pixels do not match its size"));
    }
    // Height need not be in the key because it follows from the width and the byte count. Width
    // must be: 2 by 8 and 4 by 4 pictures both have 64 bytes.
    auto key = std::make_pair(icon.width, std::vector<std::uint8_t>(icon.rgba.begin(), icon.rgba.end()));
    auto found = icons_.find(key);
    if (found == icons_.end()) {
      // This QImage only refers to the caller's pixels; the copy() below gives the picture its own
      // memory.
      const QImage image(icon.rgba.data(), static_cast<int>(icon.width), static_cast<int>(icon.height),
                         static_cast<qsizetype>(icon.width) * 4, QImage::Format_RGBA8888);
      found = icons_.emplace(std::move(key), QIcon(QPixmap::fromImage(image.copy()))).first;
    }
    return &found->second;
  }
  QMenu* menu_of(const Id& id) const {
    const auto found = menus_.find(id);
    return found == menus_.end() ? nullptr : found->second;
  }
  QAction* action_of(const Id& id) const {
    const auto found = actions_.find(id);
    return found == actions_.end() ? nullptr : found->second;
  }

  std::uint64_t next_ = 0;
  // A submenu's id is in both maps, here with its menu action; a root's id is just in menus_.
  std::map<Id, QAction*> actions_;
  std::map<Id, QMenu*> menus_;
  std::vector<QAction*> loose_;  // actions that no menu owns
  std::map<std::pair<std::uint32_t, std::vector<std::uint8_t>>, QIcon> icons_;  // by width and pixels
  std::unique_ptr<QSystemTrayIcon> tray_;
  std::function<void(const Id&)> clicked_;
};

}  // namespace

std::unique_ptr<Toolkit> desktop_toolkit() { return std::make_unique<QtToolkit>(); }

bool tray_host_present() { return QSystemTrayIcon::isSystemTrayAvailable(); }

}  // namespace quillmere::tray_toolkit
