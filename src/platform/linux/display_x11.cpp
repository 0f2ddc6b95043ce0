// Displays of an X server: monitors from XRandR, pixels from the root window through a shared
// memory segment (XShm), or through XGetImage where the server cannot share memory with us (a
// server on another machine), and the areas drawn on from the server's DAMAGE extension.

// Our headers first: Xlib defines macros (Status, Bool, None) that clash with their names.
#include "platform/display.hpp"
#include "platform/linux/x_server.hpp"

#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_set>

// Xlib's Status macro would hide our Status template below.
#undef Status

namespace quillmere::display {

namespace {

constexpr std::uint32_t kOpaque = 0xff000000;
// Put into a watcher's region before the server fills it with the changes: a region that still
// holds it afterwards was not filled (the server refused the request). No change lies off the
// root window, so no real answer equals it.
constexpr XRectangle kUnfilled{-1, -1, 1, 1};
// XFixes regions came with version 2.
constexpr int kLeastFixesMajor = 2;

// The pixel layout we copy without conversion: 32 bits, blue in the low byte, little-endian.
bool is_bgrx(const XImage& image) {
  return image.bits_per_pixel == 32 && image.byte_order == LSBFirst && image.red_mask == 0xff0000 &&
         image.green_mask == 0xff00 && image.blue_mask == 0xff;
}

// Four pixels at a time (the compilers turn this into SIMD instructions).
using FourPixels = std::uint32_t __attribute__((vector_size(16)));

// Rows of `image` into `out` at `stride`, each pixel made opaque (the server leaves alpha 0).
void copy_opaque(const XImage& image, std::uint8_t* out, std::size_t stride) {
  const auto width = std::size_t(image.width);
  const FourPixels opaque = {kOpaque, kOpaque, kOpaque, kOpaque};
  for (int row = 0; row < image.height; ++row) {
    const auto* from = reinterpret_cast<const std::uint8_t*>(image.data) + std::size_t(row) * image.bytes_per_line;
    std::uint8_t* to = out + std::size_t(row) * stride;
    std::size_t i = 0;
    for (; i + 4 <= width; i += 4) {
      FourPixels pixels;
      std::memcpy(&pixels, from + i * 4, sizeof pixels);
      pixels |= opaque;
      std::memcpy(to + i * 4, &pixels, sizeof pixels);
    }
    for (; i < width; ++i) {
      std::uint32_t pixel;
      std::memcpy(&pixel, from + i * 4, 4);
      pixel |= kOpaque;
      std::memcpy(to + i * 4, &pixel, 4);
    }
  }
}

// One watcher's objects on the server: a damage object over the root window and the region its
// changes are read into, made on the display of `generation` (none yet while `damage` is 0).
struct DamageState {
  ::Damage damage = 0;
  XserverRegion parts = 0;
  std::uint64_t generation = 0;
  bool answered = false;  // the server has handed its changes over once: the objects work
};

class X11Display final : public Display, public std::enable_shared_from_this<X11Display> {
 public:
  X11Display() : connection_("screen capture needs an X11 session", [this](::Display* d) { return prepare(d); }) {}

  ~X11Display() override {
    auto x = connection_.current();
    release_segment(x);
  }

  Status<std::string> connect() { return connection_.open(); }

  std::vector<Bounds> monitors() override {
    auto x = connection_.use();
    if (!x) return {};
    return x_server::monitors(*x);
  }

  Point pointer() override {
    auto x = connection_.use();
    if (!x) return {};
    return x_server::pointer(*x);
  }

  Glance glance() override {
    auto x = connection_.use();
    if (!x) return {};
    x_server::PointerAndMonitors both = x_server::pointer_and_monitors(*x);
    return {both.pointer, std::move(both.monitors)};
  }

  Status<std::string> copy(Area area, std::span<std::uint8_t> out, std::size_t stride) override {
    auto x = connection_.use();
    if (!x) return Err(std::string("no X server"));
    const Window root = DefaultRootWindow(*x);
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(*x, root, &attributes)) return Err(std::string("XGetWindowAttributes"));
    // The root window is the whole desktop: asking for pixels outside it is an X error.
    const std::int64_t left = std::max<std::int64_t>(area.x, 0);
    const std::int64_t top = std::max<std::int64_t>(area.y, 0);
    const std::int64_t right = std::min<std::int64_t>(std::int64_t{area.x} + area.w, attributes.width);
    const std::int64_t bottom = std::min<std::int64_t>(std::int64_t{area.y} + area.h, attributes.height);
    if (left != area.x || top != area.y || right != std::int64_t{area.x} + area.w ||
        bottom != std::int64_t{area.y} + area.h) {
      for (std::uint32_t row = 0; row < area.h; ++row) {
        std::memset(out.data() + row * stride, 0, std::size_t{area.w} * 4);
      }
    }
    if (left >= right || top >= bottom) return Unit{};
    const auto width = static_cast<unsigned>(right - left);
    const auto height = static_cast<unsigned>(bottom - top);
    std::uint8_t* to = out.data() + std::size_t(top - area.y) * stride + std::size_t(left - area.x) * 4;
    if (use_shm_) {
      if (shm_copy(x, root, attributes, int(left), int(top), width, height, to, stride)) return Unit{};
      if (!x) return Err(std::string("XShmGetImage"));
      // The server could not attach our segment: it does not share this machine's memory.
      use_shm_ = false;
      release_segment(x);
    }
    XImage* image = XGetImage(*x, root, int(left), int(top), width, height, AllPlanes, ZPixmap);
    if (!image) return Err(std::string("XGetImage"));
    const bool usable = is_bgrx(*image);
    if (usable) copy_opaque(*image, to, stride);
    XDestroyImage(image);
    if (!usable) return Err(std::string("XGetImage: unsupported pixel format"));
    return Unit{};
  }

  std::unique_ptr<DamageWatch> watch_damage() override;

  // The areas drawn on since the last call for this watcher (see DamageWatch::take). A damage
  // object sends one event when its changes go from none to some; until that event comes, there
  // is nothing to fetch and the answer needs no round trip.
  std::optional<std::vector<Area>> take_damage(DamageState& state) {
    auto x = connection_.use();
    if (!x || !damage_usable_) return std::nullopt;
    destroy_dropped(x);
    if (state.damage == 0 || state.generation != generation_) {
      // Changes are gathered from here on; what came before is not known.
      state.damage = XDamageCreate(*x, DefaultRootWindow(*x), XDamageReportNonEmpty);
      state.parts = XFixesCreateRegion(*x, nullptr, 0);
      state.generation = generation_;
      state.answered = false;
      return std::nullopt;
    }
    note_damage_events(x);
    const bool reported = reported_.erase(state.damage) > 0;
    // Until the server has answered once, no event may only mean that it refused the object.
    if (state.answered && !reported) return std::vector<Area>{};
    // One request hands the gathered changes over and starts gathering anew.
    XRectangle unfilled = kUnfilled;
    XFixesSetRegion(*x, state.parts, &unfilled, 1);
    XDamageSubtract(*x, state.damage, None, state.parts);
    int count = 0;
    XRectangle* rects = XFixesFetchRegion(*x, state.parts, &count);
    if (!rects) return std::nullopt;
    std::vector<Area> areas;
    for (int i = 0; i < count; ++i) areas.push_back({rects[i].x, rects[i].y, rects[i].width, rects[i].height});
    XFree(rects);
    if (count == 1 && areas[0].x == kUnfilled.x && areas[0].y == kUnfilled.y && areas[0].w == kUnfilled.width &&
        areas[0].h == kUnfilled.height) {
      // The server refused the damage object: a new one at the next call.
      XDamageDestroy(*x, state.damage);
      XFixesDestroyRegion(*x, state.parts);
      state = {};
      return std::nullopt;
    }
    state.answered = true;
    return areas;
  }

  // A watcher's objects, destroyed at the next call that talks to the server: the watcher's end
  // does not wait for the connection.
  void drop_damage(const DamageState& state) {
    if (state.damage == 0) return;
    std::lock_guard lock(dropped_mutex_);
    dropped_.push_back(state);
  }

 private:
  using Use = x_server::Connection::Use;

  // A new display: a segment attached to the last one is of no use.
  Result<Unit, std::string> prepare(::Display* display) {
    forget_segment();
    int major = 0, minor = 0;
    Bool pixmaps = False;
    use_shm_ = XShmQueryVersion(display, &major, &minor, &pixmaps) == True;
    // Damage objects of the last display mean nothing on this one.
    ++generation_;
    reported_.clear();
    int damage_error = 0, fixes_event = 0, fixes_error = 0, fixes_major = 0, fixes_minor = 0;
    damage_usable_ = XDamageQueryExtension(display, &damage_event_, &damage_error) &&
                     XDamageQueryVersion(display, &major, &minor) &&
                     XFixesQueryExtension(display, &fixes_event, &fixes_error) &&
                     XFixesQueryVersion(display, &fixes_major, &fixes_minor) && fixes_major >= kLeastFixesMajor;
    return Unit{};
  }

  // Empties Xlib's queue, with what already waits on the socket (read without waiting), and
  // notes whose damage objects sent events; the next take of each fetches its changes. Every
  // round trip on this connection (the pointer's, a copy) brings the events the server sent
  // before its answer. No other event is of use here: they go too, so that none piles up.
  void note_damage_events(Use& x) {
    if (!x || XEventsQueued(*x, QueuedAfterReading) == 0) return;
    XEvent event;
    while (x && XEventsQueued(*x, QueuedAlready) > 0) {
      XNextEvent(*x, &event);
      if (event.type == damage_event_ + XDamageNotify) {
        reported_.insert(reinterpret_cast<const XDamageNotifyEvent&>(event).damage);
      }
    }
  }

  void destroy_dropped(Use& x) {
    std::vector<DamageState> dropped;
    {
      std::lock_guard lock(dropped_mutex_);
      dropped.swap(dropped_);
    }
    for (const DamageState& state : dropped) {
      if (state.generation != generation_) continue;  // gone with its display
      reported_.erase(state.damage);
      XDamageDestroy(*x, state.damage);
      XFixesDestroyRegion(*x, state.parts);
    }
  }

  bool shm_copy(Use& x, Window root, const XWindowAttributes& attributes, int left, int top, unsigned width,
                unsigned height, std::uint8_t* to, std::size_t stride) {
    XImage* image = XShmCreateImage(*x, attributes.visual, unsigned(attributes.depth), ZPixmap, nullptr, &segment_,
                                    width, height);
    if (!image) return false;
    const std::size_t bytes = std::size_t(image->bytes_per_line) * height;
    bool done = is_bgrx(*image) && ensure_segment(x, bytes);
    if (done) {
      image->data = segment_.shmaddr;
      done = XShmGetImage(*x, root, image, left, top, AllPlanes) == True;
      if (done) copy_opaque(*image, to, stride);
    }
    image->data = nullptr;  // the segment is ours, not the image's
    XDestroyImage(image);
    return done;
  }

  // A segment of at least `bytes`, attached on both sides.
  bool ensure_segment(Use& x, std::size_t bytes) {
    if (segment_bytes_ >= bytes) return true;
    release_segment(x);
    if (!x) return false;
    const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (id < 0) return false;
    void* address = shmat(id, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) {
      shmctl(id, IPC_RMID, nullptr);
      return false;
    }
    segment_.shmid = id;
    segment_.shmaddr = static_cast<char*>(address);
    segment_.readOnly = False;
    const bool attached = XShmAttach(*x, &segment_) == True;
    x.sync();
    // Removed once both sides detach, so the segment cannot outlive the process.
    shmctl(id, IPC_RMID, nullptr);
    if (!attached || !x) {
      forget_segment();
      return false;
    }
    segment_bytes_ = bytes;
    return true;
  }

  // Detached on the server's side while it is there, then on ours.
  void release_segment(Use& x) {
    if (segment_bytes_ == 0) return;
    if (x) {
      XShmDetach(*x, &segment_);
      x.sync();
    }
    forget_segment();
  }

  void forget_segment() {
    if (segment_.shmaddr) shmdt(segment_.shmaddr);
    segment_ = {};
    segment_bytes_ = 0;
  }

  x_server::Connection connection_;
  // Under the connection's lock.
  bool use_shm_ = false;
  XShmSegmentInfo segment_{};
  std::size_t segment_bytes_ = 0;
  bool damage_usable_ = false;
  int damage_event_ = 0;
  std::uint64_t generation_ = 0;  // of the display open now
  std::unordered_set<::Damage> reported_;  // damage objects whose event came since their last take
  // Under a lock of its own, so that a watcher ends without waiting for the connection's.
  std::mutex dropped_mutex_;
  std::vector<DamageState> dropped_;
};

class X11DamageWatch final : public DamageWatch {
 public:
  explicit X11DamageWatch(std::shared_ptr<X11Display> display) : display_(std::move(display)) {}
  ~X11DamageWatch() override { display_->drop_damage(state_); }
  std::optional<std::vector<Area>> take() override { return display_->take_damage(state_); }

 private:
  std::shared_ptr<X11Display> display_;
  DamageState state_;
};

std::unique_ptr<DamageWatch> X11Display::watch_damage() {
  return std::make_unique<X11DamageWatch>(shared_from_this());
}

}  // namespace

Result<std::shared_ptr<Display>, std::string> Display::create() {
  auto display = std::make_shared<X11Display>();
  auto opened = display->connect();
  if (!opened.ok()) return Err(std::move(opened.error()));
  return std::shared_ptr<Display>(std::move(display));
}

}  // namespace quillmere::display
