#pragma once
// A tray toolkit for tests: it keeps the menus as a tree, can refuse the n-th creation, renders
// menus as text and clicks items as the user does.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/tray_toolkit.hpp"

namespace quillmere::test {

class FakeToolkit final : public tray_toolkit::Toolkit {
 public:
  using Id = tray_toolkit::Id;
  using Kind = tray_toolkit::Kind;
  using Error = tray_toolkit::Error;

  struct Node {
    Kind kind;
    std::string text;
    bool enabled = true;
    bool checked = false;
    std::vector<Id> children;
  };

  std::map<Id, Node> nodes;
  std::optional<int> refuse_create_at;
  int creates = 0;
  int made = 0;
  int changes = 0;  // every call that changes what is shown
  std::string tooltip;
  tray_toolkit::Picture shown_icon;
  std::vector<std::uint8_t> icon;

  Result<Id, Error> create(Kind kind, std::string_view text, bool enabled, bool checked) override {
    if (refuse_create_at && ++creates == *refuse_create_at) return Err(Error("refused"));
    const Id id = "i" + std::to_string(++made);
    nodes[id] = Node{kind, std::string(text), enabled, checked, {}};
    return id;
  }
  Result<Id, Error> create_root() override { return create(Kind::Submenu, "root", true, false); }
  Status<Error> append(const Id& menu, const Id& item) override { return insert(menu, item, SIZE_MAX); }
  Status<Error> insert(const Id& menu, const Id& item, std::size_t position) override {
    ++changes;
    auto& children = nodes.at(menu).children;
    children.insert(children.begin() + static_cast<std::ptrdiff_t>(std::min(position, children.size())), item);
    return Unit{};
  }
  Status<Error> remove(const Id& menu, const Id& item) override {
    ++changes;
    auto& children = nodes.at(menu).children;
    std::erase(children, item);
    return Unit{};
  }
  void destroy(const Id& item) override {
    for (const auto& [id, node] : nodes) {
      if (std::find(node.children.begin(), node.children.end(), item) != node.children.end()) {
        ADD_FAILURE() << item << " is destroyed while in a menu";
      }
    }
    nodes.erase(item);
  }
  void set_text(const Id& item, std::string_view text) override {
    ++changes;
    nodes.at(item).text = text;
  }
  void set_enabled(const Id& item, bool enabled) override {
    ++changes;
    nodes.at(item).enabled = enabled;
  }
  void set_checked(const Id& item, bool checked) override {
    ++changes;
    nodes.at(item).checked = checked;
  }
  bool checked(const Id& item) const override { return nodes.at(item).checked; }
  Status<Error> show(const Id&, std::string_view tip, tray_toolkit::Picture picture) override {
    tooltip = tip;
    return set_icon(picture);
  }
  Status<Error> set_icon(tray_toolkit::Picture picture) override {
    ++changes;
    icon.assign(picture.rgba.begin(), picture.rgba.end());
    return Unit{};
  }
  Status<Error> set_tooltip(std::string_view tip) override {
    ++changes;
    tooltip = tip;
    return Unit{};
  }
  void on_click(std::function<void(const Id&)> clicked) override { clicked_ = std::move(clicked); }

  // The menu's entries as text: "---" a separator, "[x] " / "[ ] " a check, "> " a submenu,
  // "(off) " a disabled entry.
  std::vector<std::string> render(const Id& menu) const {
    std::vector<std::string> out;
    for (const auto& id : nodes.at(menu).children) {
      const Node& n = nodes.at(id);
      if (n.kind == Kind::Separator) {
        out.push_back("---");
        continue;
      }
      std::string line = n.enabled ? "" : "(off) ";
      if (n.kind == Kind::Check) line += n.checked ? "[x] " : "[ ] ";
      if (n.kind == Kind::Submenu) line += "> ";
      out.push_back(line + n.text);
    }
    return out;
  }
  // The toolkit's part of a click: a check item's mark flips first.
  void flip(const Id& item) {
    if (nodes.at(item).kind == Kind::Check) nodes.at(item).checked = !nodes.at(item).checked;
  }
  // A click as the user makes it: the mark flips, then the click is reported.
  void click(const Id& item) {
    flip(item);
    if (clicked_) clicked_(item);
  }

 private:
  std::function<void(const Id&)> clicked_;
};


}  // namespace quillmere::test
