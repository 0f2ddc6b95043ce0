#pragma once
// For the tests that show windows: the main thread runs the ui event loop while a worker thread
// does what the test does, and main-thread helpers find the alerts on screen by their text.

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/ui.hpp"

namespace quillmere::desktop_test {

// Runs `work` on a worker thread while the main thread runs the event loop; returns when both
// end (at once, whatever windows the work left open).
inline void on_worker(const std::function<void()>& work) {
  std::thread worker([&] {
    work();
    ui::post([] { QCoreApplication::quit(); });
  });
  QApplication::exec();
  worker.join();
}

// Main thread: the alerts on screen.
inline std::vector<QMessageBox*> shown_alerts() {
  std::vector<QMessageBox*> shown;
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    auto* box = qobject_cast<QMessageBox*>(widget);
    if (box != nullptr && box->isVisible()) shown.push_back(box);
  }
  return shown;
}

// Main thread: the alert on screen whose informative text is `text`, if any.
inline QMessageBox* shown_alert(const std::string& text) {
  for (QMessageBox* box : shown_alerts()) {
    if (box->informativeText() == QString::fromStdString(text)) return box;
  }
  return nullptr;
}

// From any thread: the informative texts of the alerts on screen, sorted.
inline std::vector<std::string> alert_texts() {
  std::promise<std::vector<std::string>> texts;
  ui::post([&] {
    std::vector<std::string> out;
    for (QMessageBox* box : shown_alerts()) out.push_back(box->informativeText().toStdString());
    std::sort(out.begin(), out.end());
    texts.set_value(std::move(out));
  });
  return texts.get_future().get();
}

// Main thread, from any thread: calls `act` with the alert whose text is `text` once it is shown.
inline void when_shown(const std::string& text, const std::function<void(QMessageBox&)>& act) {
  ui::post([text, act] {
    if (QMessageBox* box = shown_alert(text)) {
      act(*box);
      return;
    }
    QTimer::singleShot(5, [text, act] { when_shown(text, act); });
  });
}

inline void click(QMessageBox& box, const std::string& label) {
  for (QAbstractButton* button : box.buttons()) {
    if (button->text() == QString::fromStdString(label)) {
      button->click();
      return;
    }
  }
}

// The main() of a desktop test program: the toolkit on the main thread, then every test.
inline int run_all(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ui::App app(argc, argv);
  return RUN_ALL_TESTS();
}

}  // namespace quillmere::desktop_test
