#include "app/mac_ui.hpp"

#include <gtest/gtest.h>

namespace quillmere::mac_ui {
namespace {

TEST(Windows, TokensCountFromOne) {
  Windows w;
  EXPECT_EQ(w.new_token(), 1u);
  EXPECT_EQ(w.new_token(), 2u);
}

TEST(Windows, APendingAlertDismissedIsSkipped) {
  Windows w;
  const Token t = w.new_token();
  w.add_pending(t);
  EXPECT_TRUE(w.cancel_if_pending(t));
  EXPECT_EQ(w.next_for(t), Next::Skip);
  EXPECT_FALSE(w.cancel_if_pending(t));  // gone from pending
}

TEST(Windows, NothingIsShownWhileAnAbortIsUnderWay) {
  Windows w;
  const Token top = w.new_token();
  const Token later = w.new_token();
  w.push_shown(top);
  w.add_pending(later);
  EXPECT_EQ(w.dismiss_shown(top), DismissStep::Abort);
  w.set_aborting(top);
  EXPECT_EQ(w.dismiss_shown(top), DismissStep::Nothing);  // dismissed twice: its abort is under way
  EXPECT_EQ(w.next_for(later), Next::Wait);
  EXPECT_EQ(w.closed(top), std::nullopt);
  EXPECT_EQ(w.next_for(later), Next::Show);
  EXPECT_EQ(w.dismiss_shown(top), DismissStep::Nothing);  // already closed
}

TEST(Windows, ACoveredAlertIsAbortedWhenItIsOnTopAgain) {
  Windows w;
  const Token a = w.new_token();
  const Token b = w.new_token();
  const Token c = w.new_token();
  w.push_shown(a);
  w.push_shown(b);
  w.push_shown(c);
  EXPECT_EQ(w.dismiss_shown(a), DismissStep::Cover);
  EXPECT_EQ(w.closed(c), std::nullopt);  // b is on top now, and was not dismissed
  EXPECT_EQ(w.closed(b), a);
  // On top while another alert's abort runs: covered as well.
  Windows v;
  const Token x = v.new_token();
  const Token y = v.new_token();
  v.push_shown(x);
  v.push_shown(y);
  v.set_aborting(y);
  v.closed(y);
  v.push_shown(y);
  v.set_aborting(x);
  EXPECT_EQ(v.dismiss_shown(y), DismissStep::Cover);
}

}  // namespace
}  // namespace quillmere::mac_ui
