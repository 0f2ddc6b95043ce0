// Displays of an X server: monitors from XRandR, pixels from the root window through a shared
// memory segment (XShm), or through XGetImage where the server cannot share memory with us (a
// server on another machine).

// Our headers first: Xlib defines macros (Status, Bool, None) that clash with their names.
#include "platform/display.hpp"
#include "platform/linux/x_server.hpp"

#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstring>
#include <mutex>

// Xlib's Status macro would hide our Status template below.
#undef Status

namespace quillmere::display {

namespace {

constexpr std::uint32_t kOpaque = 0xff000000;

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

class X11Display final : public Display {
 public:
  explicit X11Display(::Display* display) : display_(display) {
    int major = 0, minor = 0;
    Bool pixmaps = False;
    use_shm_ = XShmQueryVersion(display_, &major, &minor, &pixmaps) == True;
  }

  ~X11Display() override {
    release_segment();
    XCloseDisplay(display_);
  }

  std::vector<Bounds> monitors() override {
    std::lock_guard lock(mutex_);
    return x_server::monitors(display_);
  }

  Point pointer() override {
    std::lock_guard lock(mutex_);
    return x_server::pointer(display_);
  }

  Status<std::string> copy(Area area, std::span<std::uint8_t> out, std::size_t stride) override {
    std::lock_guard lock(mutex_);
    const Window root = DefaultRootWindow(display_);
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display_, root, &attributes)) return Err(std::string("XGetWindowAttributes"));
    // The root window is the whole desktop: asking for pixels outside it is an X error.
    const std::int64_t left = std::max<std::int64_t>(area.x, 0);
    const std::int64_t top = std::max<std::int64_t>(area.y, 0);
    const std::int64_t right = std::min<std::int64_t>(std::int64_t{area.x} + area.w, attributes.width);
    const std::int64_t bottom = std::min<std::int64_t>(std::int64_t{area.y} + area.h, attributes.height);
    if (left >= right || top >= bottom) return Unit{};
    const auto width = static_cast<unsigned>(right - left);
    const auto height = static_cast<unsigned>(bottom - top);
    std::uint8_t* to = out.data() + std::size_t(top - area.y) * stride + std::size_t(left - area.x) * 4;
    if (use_shm_) {
      if (shm_copy(root, attributes, int(left), int(top), width, height, to, stride)) return Unit{};
      // The server could not attach our segment: it does not share this machine's memory.
      use_shm_ = false;
      release_segment();
    }
    XImage* image = XGetImage(display_, root, int(left), int(top), width, height, AllPlanes, ZPixmap);
    if (!image) return Err(std::string("XGetImage"));
    const bool usable = is_bgrx(*image);
    if (usable) copy_opaque(*image, to, stride);
    XDestroyImage(image);
    if (!usable) return Err(std::string("XGetImage: unsupported pixel format"));
    return Unit{};
  }

 private:
  bool shm_copy(Window root, const XWindowAttributes& attributes, int x, int y, unsigned width, unsigned height,
                std::uint8_t* to, std::size_t stride) {
    XImage* image = XShmCreateImage(display_, attributes.visual, unsigned(attributes.depth), ZPixmap, nullptr,
                                    &segment_, width, height);
    if (!image) return false;
    const std::size_t bytes = std::size_t(image->bytes_per_line) * height;
    bool done = is_bgrx(*image) && ensure_segment(bytes);
    if (done) {
      image->data = segment_.shmaddr;
      done = XShmGetImage(display_, root, image, x, y, AllPlanes) == True;
      if (done) copy_opaque(*image, to, stride);
    }
    image->data = nullptr;  // the segment is ours, not the image's
    XDestroyImage(image);
    return done;
  }

  // A segment of at least `bytes`, attached on both sides.
  bool ensure_segment(std::size_t bytes) {
    if (segment_bytes_ >= bytes) return true;
    release_segment();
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
    const bool attached = XShmAttach(display_, &segment_) == True;
    XSync(display_, False);
    // Removed once both sides detach, so the segment cannot outlive the process.
    shmctl(id, IPC_RMID, nullptr);
    if (!attached) {
      shmdt(segment_.shmaddr);
      segment_ = {};
      return false;
    }
    segment_bytes_ = bytes;
    return true;
  }

  void release_segment() {
    if (segment_bytes_ == 0) return;
    XShmDetach(display_, &segment_);
    XSync(display_, False);
    shmdt(segment_.shmaddr);
    segment_ = {};
    segment_bytes_ = 0;
  }

  ::Display* display_;
  std::mutex mutex_;
  bool use_shm_ = false;
  XShmSegmentInfo segment_{};
  std::size_t segment_bytes_ = 0;
};

}  // namespace

Result<std::shared_ptr<Display>, std::string> Display::create() {
  auto opened = x_server::open("screen capture needs an X11 session");
  if (!opened.ok()) return Err(std::move(opened.error()));
  return std::shared_ptr<Display>(std::make_shared<X11Display>(*opened));
}

}  // namespace quillmere::display
