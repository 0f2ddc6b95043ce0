#pragma once
// For the tests that show windows: the main thread runs the ui event loop while a worker thread
// does what the test does, and main-thread helpers act on the alert on top once it is shown.

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "platform/ui.hpp"

namespace quillmere::desktop_test {

// Runs `work` on a worker thread while the main thread runs the event loop; returns when both end.
inline void on_worker(const std::function<void()>& work) {
  std::thread worker([&] {
    work();
    ui::post([] { ui::App::quit(); });
  });
  QApplication::exec();
  worker.join();
}

inline QMessageBox* top_alert() { return qobject_cast<QMessageBox*>(QApplication::activeModalWidget()); }

// Main thread, from any thread: calls `act` with the top alert once its text is `text`.
inline void when_on_top(const std::string& text, const std::function<void(QMessageBox&)>& act) {
  ui::post([text, act] {
    QMessageBox* box = top_alert();
    if (box != nullptr && box->isVisible() && box->informativeText() == QString::fromStdString(text)) {
      act(*box);
      return;
    }
    QTimer::singleShot(5, [text, act] { when_on_top(text, act); });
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
