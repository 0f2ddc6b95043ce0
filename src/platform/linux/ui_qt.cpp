// The ui layer on Qt 6 Widgets. Posted work travels as an event to a receiver object owned by the
// App, and work still queued when the receiver goes is deleted with it (closing whatever answer
// channel the work held). Alerts and the folder chooser are dialogs shown without a modal loop
// and without modality (a modal dialog would keep the clicks from the tray icon); each answers
// from its `finished` signal and is deleted afterwards. The quit signals reach the main loop
// through a self-pipe that a socket notifier watches.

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
#include <map>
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
// thread's calls (the open windows, a quit that waits for them).
struct MainThread {
  std::mutex lock;
  Receiver* receiver = nullptr;
  std::map<WindowId, QDialog*> windows;
  WindowId last = 0;
  bool quit_when_closed = false;
};

MainThread& main_thread() {
  static MainThread state;
  return state;
}

QString qt_text(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// Puts the dialog on screen in front (a tray application has no window of its own there) and
// registers it; `answer` runs once, when it has finished, after it has left the register.
template <class Answer>
WindowId open_window(QDialog* dialog, Answer answer) {
  auto& state = main_thread();
  const WindowId id = ++state.last;
  state.windows.emplace(id, dialog);
  dialog->setWindowModality(Qt::NonModal);
  QObject::connect(dialog, &QDialog::finished, dialog, [dialog, id, answer = std::move(answer)](int result) mutable {
    auto& state = main_thread();
    if (state.windows.erase(id) == 0) return;  // answered already
    dialog->deleteLater();
    answer(result);
    if (state.quit_when_closed && state.windows.empty()) QCoreApplication::quit();
  });
  dialog->show();
  dialog->raise();
  dialog->activateWindow();
  return id;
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
  // The open windows go without an answer: their callbacks are destroyed with them.
  for (auto& [id, dialog] : std::exchange(main_thread().windows, {})) {
    QObject::disconnect(dialog, &QDialog::finished, nullptr, nullptr);
    delete dialog;
  }
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);  // the windows answered already
  impl_.reset();
}

int App::exec() {
  main_thread().quit_when_closed = false;
  return QApplication::exec();
}

void App::quit() {
  post([] {
    auto& state = main_thread();
    if (state.windows.empty()) {
      QCoreApplication::quit();
    } else {
      state.quit_when_closed = true;
    }
  });
}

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

WindowId show_alert(const AlertRequest& request, AlertDone done) {
  auto* box = new AlertBox;
  box->setWindowTitle(QString::fromStdString(request.title));
  box->setText(QString::fromStdString(request.title));
  box->setInformativeText(QString::fromStdString(request.text));
  box->setIcon(request.warning ? QMessageBox::Warning : QMessageBox::NoIcon);
  std::vector<QAbstractButton*> buttons;
  for (const auto& label : request.buttons) {
    buttons.push_back(box->addButton(QString::fromStdString(label), QMessageBox::AcceptRole));
  }
  QPushButton* focused = nullptr;
  if (!buttons.empty()) {
    focused = static_cast<QPushButton*>(buttons[request.default_button < buttons.size() ? request.default_button : 0]);
    box->setDefaultButton(focused);
  }
  if (request.image) {
    QPixmap picture;
    const auto& bytes = *request.image;
    if (picture.loadFromData(bytes.data(), static_cast<uint>(bytes.size()))) {
      box->setIconPixmap(picture.scaled(kImageSidePixels, kImageSidePixels, Qt::KeepAspectRatio));
    }
  }
  const WindowId id = open_window(box, [box, buttons, done = std::move(done)](int) {
    QAbstractButton* clicked = box->clickedButton();
    std::optional<std::size_t> answer;
    if (clicked != nullptr && buttons.empty()) answer = 0;
    for (std::size_t i = 0; i < buttons.size(); ++i) {
      if (buttons[i] == clicked) answer = i;
    }
    done(answer);
  });
  if (focused != nullptr) focused->setFocus();
  return id;
}

WindowId pick_folder(std::string_view message, FolderDone done) {
  auto* panel = new QFileDialog(nullptr, qt_text(message));
  panel->setFileMode(QFileDialog::Directory);
  panel->setOption(QFileDialog::ShowDirsOnly);
  return open_window(panel, [panel, done = std::move(done)](int result) {
    const QStringList chosen = panel->selectedFiles();
    if (result != QDialog::Accepted || chosen.size() != 1) {
      done(std::nullopt);
      return;
    }
    done(chosen.front().toStdString());
  });
}

void close_window(WindowId id) {
  const auto& windows = main_thread().windows;
  const auto found = windows.find(id);
  if (found != windows.end()) found->second->done(QDialog::Rejected);
}

bool x11_session() { return QGuiApplication::platformName() == QLatin1String("xcb"); }

}  // namespace quillmere::ui
