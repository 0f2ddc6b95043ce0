#pragma once
// GoogleMock doubles of the platform hooks the server configuration holds, and a remote-desktop
// host with set facts, for the core's tests.
// Header-only: only test binaries that link GoogleMock include it.

#include <gmock/gmock.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/rdp/rdp.hpp"
#include "core/view/input.hpp"
#include "core/view/power.hpp"
#include "core/view/screen.hpp"
#include "core/view/video.hpp"

namespace quillmere::test {

struct MockScreen : screen::ScreenSource {
  MOCK_METHOD((Result<screen::Cursor, screen::CaptureError>), cursor, (), (override));
  MOCK_METHOD(std::vector<screen::Rect>, monitors, (), (override));
  MOCK_METHOD((Result<screen::Pixels, screen::CaptureError>), capture, (screen::Rect), (override));
  MOCK_METHOD((Result<screen::Pixels, screen::CaptureError>), capture_scaled,
              (screen::Rect, std::uint32_t, std::uint32_t), (override));
  MOCK_METHOD((Result<screen::Pixels, screen::CaptureError>), capture_shot,
              (screen::Rect, std::uint32_t, std::uint32_t, std::optional<std::uint16_t>, std::uint8_t),
              (override));
};

struct MockEncoders : video::VideoEncoderFactory {
  MOCK_METHOD((Result<std::unique_ptr<video::VideoEncoder>, std::string>), create,
              (std::uint32_t, std::uint32_t, std::uint32_t), (override));
};

// `opens`: what can_open_url answers.
struct MockInput : input::InputSink {
  explicit MockInput(bool opens = true) {
    ON_CALL(*this, can_open_url).WillByDefault(::testing::Return(opens));
  }
  MOCK_METHOD(void, move_by, (std::int32_t, std::int32_t), (override));
  MOCK_METHOD(void, button, (std::uint8_t, std::uint8_t), (override));
  MOCK_METHOD(void, scroll, (std::int32_t), (override));
  MOCK_METHOD(void, key, (std::uint16_t, std::uint8_t, std::uint8_t), (override));
  MOCK_METHOD(void, media, (std::uint16_t, std::uint8_t), (override));
  MOCK_METHOD(void, text, (std::string_view), (override));
  MOCK_METHOD(void, open_url, (std::string_view), (override));
  MOCK_METHOD(bool, can_open_url, (), (override));
  MOCK_METHOD(void, release_all, (), (override));
};

struct MockPower : power::PowerHost {
  MOCK_METHOD(void, perform, (power::PowerAction, std::string_view), (override));
};

// A remote-desktop host whose facts the test sets (from the test's thread only).
struct FakeRdpHost : rdp::RdpHost {
  rdp::RdpFacts facts() override { return now; }
  rdp::RdpFacts now;
};

}  // namespace quillmere::test
