#pragma once
// The desktop toolkit and the main thread's event loop: posting work to the main thread, alerts
// and the folder chooser. No call waits for a window: each is shown at once, modal to itself
// only (the tray and every other window stay usable while it is open), and answers through a
// callback on the main thread when it closes. Every call but post() and on_main_thread() runs
// on the main thread, the one that created the App.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::ui {

struct AlertRequest {
  std::string title;  // the bold heading
  std::string text;   // the informative text (may hold line breaks)
  std::vector<std::string> buttons;  // in order
  std::optional<std::vector<std::uint8_t>> image;  // encoded picture shown beside the text
  bool warning = false;
  std::size_t default_button = 0;  // the button that has the focus and that Enter presses
};

// The toolkit of this process. Made once, on the main thread, before any other call of this
// layer; the threads that post must be done before it is destroyed. Windows still open when it
// goes are destroyed without an answer.
class App {
 public:
  App(int& argc, char** argv);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Runs the event loop until quit().
  int exec();
  // Ends exec() once the work posted before this call has run and no window is open (at once
  // when none is then).
  static void quit();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

bool on_main_thread();

// While it lives, the signals that ask a desktop program to end (SIGTERM at logout, SIGINT from
// Ctrl+C, SIGHUP when its terminal closes) no longer end the process: each runs `quit` on the
// main thread with the signal's name. The handler only writes to
// a pipe that the main loop watches. Once it goes these signals are ignored, so that one arriving
// while the process ends cannot cut that short. One at a time, made on the main thread after
// the App.
class QuitSignals {
 public:
  explicit QuitSignals(std::function<void(std::string_view signal)> quit);
  ~QuitSignals();
  QuitSignals(const QuitSignals&) = delete;
  QuitSignals& operator=(const QuitSignals&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Runs `work` on the main thread and returns at once. Work posted while no App exists, or still
// queued when it goes, is destroyed without running.
void post(std::function<void()> work);
// The same, once `delay` has passed. Main thread only.
void post_after(std::chrono::milliseconds delay, std::function<void()> work);

// An open window of this layer.
using WindowId = std::uint64_t;
// The clicked button's index; none when the alert closed without a button.
using AlertDone = std::function<void(std::optional<std::size_t>)>;
// The chosen folder; none when the chooser was cancelled or closed.
using FolderDone = std::function<void(std::optional<std::string>)>;

// Shows an alert in front and returns at once; `done` runs once it closes, with none when it
// closed without a button (Escape, the window's close button, close_window). With no buttons
// the toolkit shows one default button, index 0.
WindowId show_alert(const AlertRequest& request, AlertDone done);

// Shows a folder chooser in front and returns at once; `done` runs once it closes.
WindowId pick_folder(std::string_view message, FolderDone done);

// Closes the window as if cancelled (an alert answers none); nothing for a window already closed.
void close_window(WindowId id);

// True when the toolkit draws on an X11 display, where any client may capture the screen and
// inject input (a Wayland session, or no display, allows neither).
bool x11_session();

}  // namespace quillmere::ui
