// The tray's costs on the main thread: a snapshot that changed nothing, one that changed a
// status line, an animation tick, the icons decoded at start, and the QR window's picture of a
// pairing link of the usual length. The toolkit here does nothing, so only the tray's own work
// is measured.

#include <benchmark/benchmark.h>

#include <string>

#include "app/tray/qr_image.hpp"
#include "app/tray/tray.hpp"
#include "app/tray/tray_icon.hpp"

namespace {

namespace qm = quillmere;
using qm::tray_toolkit::Id;

// Drives the tray over a toolkit that draws nothing and reports success for each call that can
// fail. The helper built() hands such a toolkit to Tray::build and passes the tray on, and the
// update and animation benchmarks feed it views from busy_view(). The icon and QR benchmarks call
// their functions directly, without a tray. Each tray owns its own toolkit, so no ids or items
// carry over from one benchmark to the next.
class NullToolkit final : public qm::tray_toolkit::Toolkit {
 public:
  qm::Result<Id, qm::tray_toolkit::Error> create(qm::tray_toolkit::Kind, std::string_view, bool, bool) override {
    return std::to_string(++next_);
  }
  qm::Result<Id, qm::tray_toolkit::Error> create_root() override { return std::to_string(++next_); }
  qm::Status<qm::tray_toolkit::Error> append(const Id&, const Id&) override { return qm::Unit{}; }
  qm::Status<qm::tray_toolkit::Error> insert(const Id&, const Id&, std::size_t) override { return qm::Unit{}; }
  qm::Status<qm::tray_toolkit::Error> remove(const Id&, const Id&) override { return qm::Unit{}; }
  void destroy(const Id&) override {}
  void set_text(const Id&, std::string_view) override {}
  void set_enabled(const Id&, bool) override {}
  void set_checked(const Id&, bool) override {}
  // Stays false even after set_checked(id, true), since no item state is kept.
  bool checked(const Id&) const override { return false; }
  qm::Status<qm::tray_toolkit::Error> show(const Id&, std::string_view, qm::tray_toolkit::Picture) override {
    return qm::Unit{};
  }
  qm::Status<qm::tray_toolkit::Error> set_icon(qm::tray_toolkit::Picture) override { return qm::Unit{}; }
  qm::Status<qm::tray_toolkit::Error> set_tooltip(std::string_view) override { return qm::Unit{}; }
  void on_click(std::function<void(const Id&)>) override {}

 private:
  // Shared by create and create_root, so a root and an item never get the same id. It is
  // incremented before use: the first ids are "1", "2", "3".
  std::uint64_t next_ = 0;
};

std::unique_ptr<qm::tray::Tray> built() {
  auto tray = qm::tray::Tray::build(qm::tray::kIconPixels, std::make_unique<NullToolkit>());
  // A failed build throws here, before any timing starts.
  if (!tray.ok()) throw std::runtime_error(tray.error());
  return std::move(*tray);
}

// Equal content on every call, with devices device-0 to device-4.
qm::tray_view::View busy_view() {
  qm::tray_view::View v;
  v.status = qm::service::ServiceStatus{qm::service::ServiceStatus::Running{47'811}};
  v.active = "갤럭시 S24";
  for (int i = 0; i < 5; ++i) v.devices.push_back({"device-" + std::to_string(i), "폰 " + std::to_string(i)});
  v.folders = {"/home/me/사진", "/home/me/문서", "/srv/share"};
  return v;
}

void BM_UpdateUnchanged(benchmark::State& state) {
  auto tray = built();
  const auto v = busy_view();
  // Applied once untimed, so that even the first timed update finds the tray already showing v.
  tray->update(v);
  for (auto _ : state) tray->update(v);
}
BENCHMARK(BM_UpdateUnchanged);

void BM_UpdateStatusChanged(benchmark::State& state) {
  auto tray = built();
  auto a = busy_view();
  auto b = a;
  b.viewing = true;
  bool flip = false;
  for (auto _ : state) {
    // The order is b, a, b, a: from the second update on, each differs from the one before in
    // viewing alone.
    tray->update(flip ? a : b);
    flip = !flip;
  }
}
BENCHMARK(BM_UpdateStatusChanged);

void BM_AnimationTick(benchmark::State& state) {
  auto tray = built();
  tray->update(busy_view());
  for (auto _ : state) tray->next_frame();
}
BENCHMARK(BM_AnimationTick);

void BM_IconsLoad(benchmark::State& state) {
  for (auto _ : state) {
    // Loaded afresh and freed within each iteration, so the time covers both.
    auto icons = qm::tray_icon::Icons::load(qm::tray::kIconPixels);
    benchmark::DoNotOptimize(icons);
  }
}
BENCHMARK(BM_IconsLoad)->Unit(benchmark::kMillisecond);

void BM_QrPicture(benchmark::State& state) {
  // 127 characters: four addresses, the port, the digest, the secret and a name.
  const std::string link =
      "quillmere://pair?h=192.168.1.20,192.168.1.21,10.0.0.5,172.16.0.9&p=47811&c=q6vN0mJfz3W8s1xYc2R5tU7i"
      "O9pA4sD6&k=AbCdEfGhIjKl&n=PC";
  for (auto _ : state) {
    // The link is built once outside the loop; encoding it and drawing the picture are timed
    // together.
    auto matrix = qm::qr_image::qr_matrix(link);
    auto bmp = qm::qr_image::qr_bmp(*matrix, 6, 4);
    benchmark::DoNotOptimize(bmp);
  }
}
BENCHMARK(BM_QrPicture)->Unit(benchmark::kMicrosecond);

}  // namespace
