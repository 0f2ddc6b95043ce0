/*
 * Checks the dialogs' wording as plain strings, without opening a window, and compares whole
 * texts, so a change of wording has to be made here too.
 */
#include "app/dialogs/pair_alert.hpp"

#include <gtest/gtest.h>

namespace quillmere::pair_alert {
namespace {

using namespace std::chrono_literals;

TEST(QrWindowText, MinutesRoundUpAndAreAtLeastOne) {
  // 60 s is exactly one minute and stays 1, while 61 s already reads 2. 0 s would round to 0 and
  // is raised to 1.
  const std::pair<std::chrono::seconds, std::uint64_t> cases[] = {{0s, 1}, {1s, 1}, {59s, 1}, {60s, 1},
                                                                  {61s, 2}, {120s, 2}, {600s, 10}};
  for (const auto& [validity, minutes] : cases) EXPECT_EQ(qr_minutes(validity), minutes) << validity.count();
}

TEST(QrWindowText, NamesThisPcItsNameAndEveryAddress) {
  // The 61 s appear in the text as 2분, rounded up as above.
  EXPECT_EQ(qr_text(61s, "집 PC", {{192, 168, 1, 20}, {10, 0, 0, 5}}),
            "폰으로 이 QR 코드를 찍어 새 폰을 연결합니다.\n\n1. 폰과 이 PC를 같은 Wi-Fi에 연결합니다.\n2. 폰의 "
            "Quillmere 앱에서 연결 → Wi-Fi → [QR로 PC 등록]\n3. 이 QR 코드를 2분 안에 찍습니다.\n\nQR을 찍을 수 없는 "
            "폰이면 아래 [Wi-Fi 찾기로 연결]을 누른 뒤, 폰 앱의 [Wi-Fi 기기 찾기]에서 이 PC를 고르세요.\n\nPC 이름: 집 "
            "PC\n주소: 192.168.1.20, 10.0.0.5");
}

TEST(PairingTexts, QuoteTheNameAndSplitTheDigits) {
  // The code is text, not a number, so its leading zero survives the split into two groups of
  // five.
  EXPECT_EQ(code_text("내 폰", "0123456789"),
            "\"내 폰\" 폰에서 짝 맺기를 요청했습니다.\n\n폰에 이 숫자를 모두 입력해 주세요\n\n01234 56789\n\n숫자가 "
            "맞으면 이 창에서 연결을 허용하게 됩니다.");
  EXPECT_EQ(confirm_qr_text("아이폰", "0420"),
            "\"아이폰\" 폰이 QR 코드를 찍었습니다.\n\n확인 숫자  0420\n\n폰에 보이는 숫자가 위와 같으면 [연결 허용]을 "
            "눌러 주세요.\n숫자가 다르거나 직접 찍지 않았다면 [거절]을 눌러 주세요.");
  EXPECT_EQ(outdated_text("폰"),
            "\"폰\" 폰의 앱이 예전 판이라\nWi-Fi 찾기로 연결할 수 없습니다.\n\n앱을 업데이트하거나\n[새 폰 연결]의 QR "
            "코드로 연결해 주세요.");
}

}  // namespace
}  // namespace quillmere::pair_alert
