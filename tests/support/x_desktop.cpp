/*
 * Runs a private X server as a child process, draws on it, and records the input that reaches a
 * window on it. `Xvfb::start` puts the server's name in DISPLAY, and everything else here finds
 * the server through that variable, so a server has to be up first. The drawing and pointer
 * helpers each open a short connection of their own. `XListener` keeps two connections: a reader
 * thread pumps events from one into a state guarded by a mutex, and the test's calls wait on that
 * state and take from it.
 */
#include "support/x_desktop.hpp"

// Before Xlib, whose macros clash with names in our headers.
#include "proto/utf8.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

extern char** environ;

namespace quillmere::test {

namespace {

constexpr auto kEventWait = std::chrono::seconds(3);
constexpr auto kSettle = std::chrono::milliseconds(20);
constexpr auto kCallBound = std::chrono::seconds(10);

// The character a keysym types, 0 for none.
char32_t char_of(KeySym ks) {
  // Keysyms from 0x01000000 up carry a Unicode code point in their low 24 bits: 0x010020AC is
  // U+20AC. Those of Latin-1, tested next, equal their code points.
  if ((ks & 0xff000000) == 0x01000000) return static_cast<char32_t>(ks & 0xffffff);
  if ((ks >= 0x20 && ks <= 0x7e) || (ks >= 0xa0 && ks <= 0xff)) return static_cast<char32_t>(ks);
  if (ks == XK_Return) return '\n';
  if (ks == XK_Tab) return '\t';
  return 0;
}

// Runs a program found on PATH and waits for it to end. Gives its exit code, or -1 if it could not
// be started or was ended by a signal. `args` needs at least the program's name.
int run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

std::unique_ptr<Xvfb> Xvfb::start(const std::string& display, const XvfbOptions& options) {
  int fds[2];
  if (pipe(fds) != 0) return nullptr;
  const std::string fd = std::to_string(fds[1]);
  // With -displayfd the server writes its display number and a line feed to the pipe once it is
  // ready, which spares us polling for it. -noreset keeps monitors and root background when the
  // last client disconnects, as each helper here does.
  std::vector<std::string> args = {"Xvfb", "-displayfd", fd, "-screen", "0", options.screen, "-nolisten", "tcp", "-noreset"};
  args.insert(args.end(), options.flags.begin(), options.flags.end());
  if (!display.empty()) args.insert(args.begin() + 1, display);
  // These pointers lead into the strings of `args`, which must not change from here on.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "Xvfb", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Our copy of the write end has to go before the read below: if the server exits without a
  // number, only then does the read see the end of the pipe instead of blocking.
  close(fds[1]);
  if (spawned != 0) {
    close(fds[0]);
    return nullptr;
  }
  std::string number;
  char c = 0;
  while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  // The object owns the process before the number is checked, so returning null also ends and
  // reaps the server.
  std::unique_ptr<Xvfb> xvfb(new Xvfb(pid, ":" + number));
  if (number.empty()) return nullptr;
  // Must come before `set_monitors`, whose xrandr runs find the server by DISPLAY.
  setenv("DISPLAY", xvfb->display_.c_str(), 1);
  xvfb->set_monitors({"1920/508x1080/286+0+0", "1280/338x1024/270+1920+56"});
  return xvfb;
}

// A display that is taken makes the server exit without a number, so `start` gives null and the
// next one is tried: from 90, that is 90 to 139.
std::unique_ptr<Xvfb> Xvfb::start_from(int first) {
  constexpr int kTries = 50;
  for (int n = first; n < first + kTries; ++n) {
    if (auto xvfb = start(":" + std::to_string(n))) return xvfb;
  }
  return nullptr;
}

void Xvfb::set_monitors(const std::vector<std::string>& geometries) {
  // The old monitors go first, since the new names start again from A.
  for (const std::string& name : monitor_names_) run({"xrandr", "--delmonitor", name});
  monitor_names_.clear();
  for (std::size_t i = 0; i < geometries.size(); ++i) {
    const std::string name(1, char('A' + i));
    // Only the first monitor can claim the server's one output, "screen"; claiming it replaces the
    // monitor the server makes for that output by itself.
    run({"xrandr", "--setmonitor", name, geometries[i], i == 0 ? "screen" : "none"});
    monitor_names_.push_back(name);
  }
}

void paint_root(const std::function<std::uint32_t(int x, int y)>& pixel) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) throw std::runtime_error("no X server");
  const int screen = DefaultScreen(d);
  const Window root = RootWindow(d, screen);
  const int width = DisplayWidth(d, screen), height = DisplayHeight(d, screen);
  // XDestroyImage frees the data with free().
  auto* data = static_cast<std::uint32_t*>(std::malloc(std::size_t(width) * height * 4));
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) data[std::size_t(y) * width + x] = pixel(x, y);
  }
  // Four bytes a pixel suit the default depth of 24; a screen with another pixel size would not
  // match this buffer. The last 0 lets Xlib work out the row length.
  XImage* image = XCreateImage(d, DefaultVisual(d, screen), unsigned(DefaultDepth(d, screen)), ZPixmap, 0,
                               reinterpret_cast<char*>(data), unsigned(width), unsigned(height), 32, 0);
  const Pixmap pixmap = XCreatePixmap(d, root, unsigned(width), unsigned(height), unsigned(DefaultDepth(d, screen)));
  XPutImage(d, pixmap, DefaultGC(d, screen), image, 0, 0, 0, 0, unsigned(width), unsigned(height));
  // The server keeps the pixmap as long as the background uses it, so our handle can be freed
  // below. Setting it changes nothing on screen until the window is cleared.
  XSetWindowBackgroundPixmap(d, root, pixmap);
  XClearWindow(d, root);
  XFreePixmap(d, pixmap);
  XDestroyImage(image);
  // Returns once the server has handled the requests, so a capture made after this call sees the
  // picture.
  XSync(d, False);
  XCloseDisplay(d);
}

// Unlike the background set by `paint_root`, these pixels are not kept: clearing the area brings
// the background back.
void fill_root(int x, int y, unsigned w, unsigned h, std::uint32_t rgb) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) throw std::runtime_error("no X server");
  const Window root = DefaultRootWindow(d);
  const GC gc = XCreateGC(d, root, 0, nullptr);
  XSetForeground(d, gc, rgb);
  XFillRectangle(d, root, gc, x, y, w, h);
  XFreeGC(d, gc);
  XSync(d, False);
  XCloseDisplay(d);
}

void warp_pointer(int x, int y) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) throw std::runtime_error("no X server");
  XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, x, y);
  XSync(d, False);
  XCloseDisplay(d);
}

bool ends_on_another_thread(std::function<void()> call) {
  // Shared with the thread, because a late call sets the promise after this function has returned.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> ended = done->get_future();
  std::thread thread([call = std::move(call), done] {
    call();
    done->set_value();
  });
  const bool in_time = ended.wait_for(kCallBound) == std::future_status::ready;
  if (in_time) {
    thread.join();
  } else {
    // Destroying a thread that is neither joined nor detached would end the whole program.
    thread.detach();
  }
  return in_time;
}

Xvfb::~Xvfb() {
  kill(pid_, SIGTERM);
  int status = 0;
  // Reaps the child and waits until it is gone, so that its display can be used again.
  waitpid(pid_, &status, 0);
}

// The window's connection is read by a thread of its own, as a client that keeps up with its
// events does; `control` serves the test's own requests.
struct XListener::State {
  Display* display = nullptr;
  Display* control = nullptr;
  Window window = 0;
  // Guards the four fields from `events` to `typed_chars`, which the reader fills and the test
  // empties.
  std::mutex mutex;
  std::vector<std::string> events;
  std::vector<std::chrono::steady_clock::time_point> arrivals;  // since the last clear
  std::string typed;
  // Counted apart from `typed`, whose size is in bytes: "é" is one character but two bytes.
  std::size_t typed_chars = 0;
  std::atomic<bool> stop = false;
  std::thread reader;
};

XListener::XListener() : state_(std::make_unique<State>()) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) throw std::runtime_error("no X server");
  state_->display = d;
  const int screen = DefaultScreen(d);
  XSetWindowAttributes attributes{};
  // Keeps a window manager out of the way, so the window is mapped at once. It has to be viewable
  // before it can take the focus below.
  attributes.override_redirect = True;
  attributes.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask;
  state_->window = XCreateWindow(d, RootWindow(d, screen), 0, 0, DisplayWidth(d, screen), DisplayHeight(d, screen), 0,
                                 CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask,
                                 &attributes);
  XMapRaised(d, state_->window);
  XSync(d, False);
  XSetInputFocus(d, state_->window, RevertToParent, CurrentTime);
  // Loads the keyboard mapping now, as a running application has it, not on the first key.
  (void)XKeysymToKeycode(d, XK_a);
  XSync(d, False);
  state_->control = XOpenDisplay(nullptr);
  // Started last: from here on `display` belongs to the reader until the destructor has joined it.
  state_->reader = std::thread([this] {
    while (!state_->stop) pump(std::chrono::milliseconds(10));
  });
}

XListener::~XListener() {
  state_->stop = true;
  // The reader notices `stop` after a wait of about 10 ms at most; only then may its connection be
  // closed.
  state_->reader.join();
  XDestroyWindow(state_->display, state_->window);
  XCloseDisplay(state_->display);
  XCloseDisplay(state_->control);
}

void XListener::warp(int x, int y) {
  XWarpPointer(state_->control, None, DefaultRootWindow(state_->control), 0, 0, 0, 0, x, y);
  XSync(state_->control, False);
  clear();
}

void XListener::clear() {
  // Gives the reader time to take in what is on its way, such as the motion `warp` has just
  // caused. The lock is taken afterwards, or the reader could not store it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::lock_guard lock(state_->mutex);
  state_->events.clear();
  state_->arrivals.clear();
  state_->typed.clear();
  state_->typed_chars = 0;
}

// `total` counts from 1. `events` and `typed` leave the arrivals alone, so after `events(2)` the
// next event is still the third. The time is the one `pump` noted, not that of this call's return.
std::optional<std::chrono::steady_clock::time_point> XListener::arrival(std::size_t total) {
  const auto until = std::chrono::steady_clock::now() + kEventWait;
  for (;;) {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->arrivals.size() >= total) return state_->arrivals[total - 1];
    }
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::yield();
  }
}

void XListener::pump(std::chrono::milliseconds wait) {
  Display* d = state_->display;
  pollfd p{ConnectionNumber(d), POLLIN, 0};
  // Events Xlib has already read into its queue do not show on the socket, so polling without this
  // check could sleep while some are waiting.
  if (!XPending(d)) poll(&p, 1, static_cast<int>(wait.count()));
  while (XPending(d)) {
    XEvent ev;
    XNextEvent(d, &ev);
    std::lock_guard lock(state_->mutex);
    if (ev.type != MappingNotify) state_->arrivals.push_back(std::chrono::steady_clock::now());
    switch (ev.type) {
      case MappingNotify:
        // Without this, later keys would be looked up in the old mapping and give the wrong
        // characters.
        XRefreshKeyboardMapping(&ev.xmapping);
        break;
      case KeyPress: {
        state_->events.push_back("key down " + std::to_string(ev.xkey.keycode));
        KeySym ks = NoSymbol;
        char buffer[16];
        XLookupString(&ev.xkey, buffer, sizeof buffer, &ks, nullptr);
        // The keysym takes Shift into account. Keys that type nothing, such as Shift itself, give
        // 0 and are recorded as events only.
        if (const char32_t c = char_of(ks)) {
          utf8::append(state_->typed, c);
          ++state_->typed_chars;
        }
        break;
      }
      case KeyRelease:
        state_->events.push_back("key up " + std::to_string(ev.xkey.keycode));
        break;
      case ButtonPress:
        state_->events.push_back("button down " + std::to_string(ev.xbutton.button));
        break;
      case ButtonRelease:
        state_->events.push_back("button up " + std::to_string(ev.xbutton.button));
        break;
      case MotionNotify:
        state_->events.push_back("motion " + std::to_string(ev.xmotion.x_root) + "," + std::to_string(ev.xmotion.y_root));
        break;
      default:
        break;
    }
  }
}

// Waits until `enough` holds of the state (or a bound passes), then a little longer so that
// events beyond those expected show too.
template <class Pred>
void wait_for(std::mutex& mutex, Pred enough) {
  const auto until = std::chrono::steady_clock::now() + kEventWait;
  for (;;) {
    {
      std::lock_guard lock(mutex);
      // Leaving the loop also releases the lock, so the reader can go on storing events during the
      // last sleep.
      if (enough() || std::chrono::steady_clock::now() >= until) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::this_thread::sleep_for(kSettle);
}

// Takes the events away, so the next call counts from zero; typed text stays. After a timeout it
// returns the fewer events there are.
std::vector<std::string> XListener::events(std::size_t count) {
  wait_for(state_->mutex, [&] { return state_->events.size() >= count; });
  std::lock_guard lock(state_->mutex);
  return std::exchange(state_->events, {});
}

std::string XListener::typed(std::size_t chars) {
  wait_for(state_->mutex, [&] { return state_->typed_chars >= chars; });
  std::lock_guard lock(state_->mutex);
  // Drops the key events behind the text too, so a following `events` does not report them.
  state_->events.clear();
  state_->typed_chars = 0;
  return std::exchange(state_->typed, {});
}

}  // namespace quillmere::test
