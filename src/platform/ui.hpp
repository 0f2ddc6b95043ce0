#pragma once
// The desktop toolkit and the main thread's event loop: posting work to the main thread, modal
// alerts that nest, and the folder chooser. Every call but post() and on_main_thread() runs on
// the main thread, the one that created the App.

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
  std::vector<std::string> buttons;  // in order; index 0 is the default button
  std::optional<std::vector<std::uint8_t>> image;  // encoded picture shown beside the text
  bool warning = false;
};

// The toolkit of this process. Made once, on the main thread, before any other call of this
// layer; the threads that post must be done before it is destroyed.
class App {
 public:
  App(int& argc, char** argv);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Runs the event loop until quit().
  int exec();
  // Ends exec() once the alerts running now have closed.
  static void quit();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

bool on_main_thread();

// While it lives, the signals that ask a desktop program to end (SIGTERM at logout, SIGINT from
// Ctrl+C, SIGHUP when its terminal closes) no longer end the process: each runs `quit` on the
// main thread with the signal's name, also while an alert is modal. The handler only writes to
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

// Runs `work` on the main thread, also while an alert is modal, and returns at once. Work posted
// while no App exists, or still queued when it goes, is destroyed without running.
void post(std::function<void()> work);
// The same, once `delay` has passed. Main thread only.
void post_after(std::chrono::milliseconds delay, std::function<void()> work);

// Shows an alert modally above the alerts already shown and waits for it to close: the index of
// the clicked button, none when it closed without a button (Escape, the window's close button,
// abort_top_alert). With no buttons the toolkit shows one default button, index 0.
std::optional<std::size_t> run_alert(const AlertRequest& request);

// Ends the modal loop of the innermost alert: its run_alert returns none.
void abort_top_alert();

// True when the toolkit draws on an X11 display, where any client may capture the screen and
// inject input (a Wayland session, or no display, allows neither).
bool x11_session();

// A modal folder chooser: the chosen folder, none when cancelled.
std::optional<std::string> pick_folder(std::string_view message);

}  // namespace quillmere::ui
