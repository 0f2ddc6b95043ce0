// The ui layer on Qt 6 Widgets. Posted work travels as an event to a receiver object owned by the
// App, so Qt's nested modal loops run it too, and work still queued when the receiver goes is
// deleted with it (closing whatever answer channel the work held). The quit signals reach the
// main loop through a self-pipe that a socket notifier watches.

#include "platform/ui.hpp"

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QEvent>
#include <QFileDialog>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

namespace quillmere::ui {
namespace {

constexpr int kImageSidePixels = 260;

struct QuitSignal {
  int number;
  std::string_view name;
};
constexpr std::array<QuitSignal, 3> kQuitSignals{{{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}}};

// The write end of the quit signals' pipe, for their handler (which may run on any thread). The
// pipe is made once and stays open for the life of the process, so a handler never writes to a
// descriptor that was closed or reused.
std::atomic<int> quit_signal_pipe{-1};
static_assert(std::atomic<int>::is_always_lock_free, "read in a signal handler");

int quit_signal_reader() {
  static const int reader = [] {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
      std::perror("quit signals: pipe");
      std::abort();
    }
    quit_signal_pipe.store(ends[1]);
    return ends[0];
  }();
  return reader;
}

// Async-signal-safe: one write of the signal's number; a full pipe drops it (a quit is pending).
extern "C" void on_quit_signal(int number) {
  const int saved = errno;
  const auto byte = static_cast<unsigned char>(number);
  (void)!write(quit_signal_pipe.load(), &byte, 1);
  errno = saved;
}

void set_quit_signals(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigfillset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const auto& signal : kQuitSignals) sigaction(signal.number, &action, nullptr);
}

class WorkEvent : public QEvent {
 public:
  explicit WorkEvent(std::function<void()> work) : QEvent(kind()), work_(std::move(work)) {}
  static QEvent::Type kind() {
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
  }
  std::function<void()> take() { return std::exchange(work_, nullptr); }

 private:
  std::function<void()> work_;
};

class Receiver : public QObject {
 public:
  bool event(QEvent* e) override {
    if (e->type() != WorkEvent::kind()) return QObject::event(e);
    auto work = static_cast<WorkEvent*>(e)->take();
    if (work) work();
    return true;
  }
};

// An alert that Escape and the window's close button end without a button (QMessageBox would
// otherwise ignore both, or count them as a click on some button).
class AlertBox : public QMessageBox {
 protected:
  void keyPressEvent(QKeyEvent* e) override {
    if (e->matches(QKeySequence::Cancel)) {
      reject();
      return;
    }
    // Ctrl+C copies the alert's texts, so that a number shown there can be pasted elsewhere.
    if (e->matches(QKeySequence::Copy)) {
      QGuiApplication::clipboard()->setText(text() + QStringLiteral("\n\n") + informativeText());
      return;
    }
    QMessageBox::keyPressEvent(e);
  }
  void closeEvent(QCloseEvent* e) override { QDialog::closeEvent(e); }
};

// What the App shares with other threads (the receiver, under its lock) and with the main
// thread's calls (the alerts shown now, innermost last).
struct MainThread {
  std::mutex lock;
  Receiver* receiver = nullptr;
  std::vector<AlertBox*> alerts;
};

MainThread& main_thread() {
  static MainThread state;
  return state;
}

}  // namespace

struct App::Impl {
  QApplication app;
  Receiver receiver;
  Impl(int& argc, char** argv) : app(argc, argv) {}
};

App::App(int& argc, char** argv) : impl_(std::make_unique<Impl>(argc, argv)) {
  QApplication::setQuitOnLastWindowClosed(false);
  std::lock_guard hold(main_thread().lock);
  main_thread().receiver = &impl_->receiver;
}

App::~App() {
  {
    std::lock_guard hold(main_thread().lock);
    main_thread().receiver = nullptr;
  }
  impl_.reset();
}

int App::exec() { return QApplication::exec(); }

void App::quit() { QCoreApplication::quit(); }

bool on_main_thread() {
  auto* app = QCoreApplication::instance();
  return app != nullptr && QThread::currentThread() == app->thread();
}

void post(std::function<void()> work) {
  std::lock_guard hold(main_thread().lock);
  if (main_thread().receiver == nullptr) return;
  QCoreApplication::postEvent(main_thread().receiver, new WorkEvent(std::move(work)));
}

void post_after(std::chrono::milliseconds delay, std::function<void()> work) {
  Receiver* receiver = main_thread().receiver;
  if (receiver == nullptr) return;
  QTimer::singleShot(delay, receiver, std::move(work));
}

struct QuitSignals::Impl {
  std::function<void(std::string_view)> quit;
  QSocketNotifier notifier{quit_signal_reader(), QSocketNotifier::Read};

  explicit Impl(std::function<void(std::string_view)> work) : quit(std::move(work)) {}

  void drain() const {
    unsigned char byte = 0;
    while (read(quit_signal_reader(), &byte, 1) == 1) {
      for (const auto& signal : kQuitSignals) {
        if (signal.number == byte) quit(signal.name);
      }
    }
  }
};

QuitSignals::QuitSignals(std::function<void(std::string_view)> quit)
    : impl_(std::make_unique<Impl>(std::move(quit))) {
  QObject::connect(&impl_->notifier, &QSocketNotifier::activated, [impl = impl_.get()] { impl->drain(); });
  set_quit_signals(on_quit_signal);
}

QuitSignals::~QuitSignals() { set_quit_signals(SIG_IGN); }

std::optional<std::size_t> run_alert(const AlertRequest& request) {
  AlertBox box;
  box.setWindowTitle(QString::fromStdString(request.title));
  box.setText(QString::fromStdString(request.title));
  box.setInformativeText(QString::fromStdString(request.text));
  box.setIcon(request.warning ? QMessageBox::Warning : QMessageBox::NoIcon);
  std::vector<QAbstractButton*> buttons;
  for (const auto& label : request.buttons) {
    buttons.push_back(box.addButton(QString::fromStdString(label), QMessageBox::AcceptRole));
  }
  if (!buttons.empty()) box.setDefaultButton(static_cast<QPushButton*>(buttons.front()));
  if (request.image) {
    QPixmap picture;
    const auto& bytes = *request.image;
    if (picture.loadFromData(bytes.data(), static_cast<uint>(bytes.size()))) {
      box.setIconPixmap(picture.scaled(kImageSidePixels, kImageSidePixels, Qt::KeepAspectRatio));
    }
  }
  auto& alerts = main_thread().alerts;
  alerts.push_back(&box);
  // A tray application has no window of its own in front: bring the alert there.
  box.show();
  box.raise();
  box.activateWindow();
  box.exec();
  alerts.pop_back();

  QAbstractButton* clicked = box.clickedButton();
  if (clicked == nullptr) return std::nullopt;
  if (buttons.empty()) return 0;
  for (std::size_t i = 0; i < buttons.size(); ++i) {
    if (buttons[i] == clicked) return i;
  }
  return std::nullopt;
}

void abort_top_alert() {
  auto& alerts = main_thread().alerts;
  if (!alerts.empty()) alerts.back()->done(QDialog::Rejected);
}

bool x11_session() { return QGuiApplication::platformName() == QLatin1String("xcb"); }

std::optional<std::string> pick_folder(std::string_view message) {
  QFileDialog panel(nullptr, QString::fromUtf8(message.data(), static_cast<qsizetype>(message.size())));
  panel.setFileMode(QFileDialog::Directory);
  panel.setOption(QFileDialog::ShowDirsOnly);
  if (panel.exec() != QDialog::Accepted) return std::nullopt;
  const QStringList chosen = panel.selectedFiles();
  if (chosen.size() != 1) return std::nullopt;
  return chosen.front().toStdString();
}

}  // namespace quillmere::ui
