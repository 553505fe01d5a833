/*
 * Checks the menu's pure logic without a window: the rows a page yields for given facts, the
 * scrolled slice that fits a height, and the arithmetic and text behind adjustable values. Facts
 * go in as a plain MenuFacts and the resulting rows are compared by position, key and title, so
 * reordering rows breaks these tests even when their content is unchanged.
 */
#include "app/menu_model.h"

#include <gtest/gtest.h>

namespace veltrane {
namespace {

// Gives 2 mouse, 15 key and 12 controller entries; with four fixed rows before them and the
// closing "main" row that makes 4 + 2 + 15 + 12 + 1 = 34.
MenuFacts controls_facts() {
  MenuFacts f;
  f.page = "controls";
  f.mouse_buttons = {{"Fire", "Left"}, {"Secondary fire", "Right"}};
  for (int i = 0; i < 15; ++i) f.keys.push_back({"k" + std::to_string(i), "w"});
  for (int i = 0; i < 12; ++i) f.pad_buttons.push_back({"p" + std::to_string(i), "A / Cross"});
  return f;
}

TEST(MenuModel, PagesAndTitles) {
  MenuFacts f;
  EXPECT_EQ(menu_rows(f).size(), 3u);  // no leave row without a session
  f.has_session = true;
  EXPECT_EQ(menu_rows(f).back().title, "Leave lobby");
  f.ingame = true;
  EXPECT_EQ(menu_rows(f).back().title, "Leave match");

  // The session and in-game flags are still set here, yet the display page gets no leave row.
  f.page = "display";
  f.volume = 1.0;
  f.fullscreen = true;
  f.lobby_music = false;
  auto rows = menu_rows(f);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].title, "Display \u00b7 Fullscreen");
  EXPECT_EQ(rows[1].title, "Audio volume \u00b7 100%");
  EXPECT_TRUE(rows[1].adjustable);
  EXPECT_EQ(rows[2].title, "Lobby music \u00b7 Muted");
  EXPECT_EQ(rows[3].key, "main");
}

TEST(MenuModel, ControlsPageHas34RowsInOrder) {
  auto f = controls_facts();
  f.sensitivity = 0.333;
  f.aim_assist = "off";
  auto rows = menu_rows(f);
  ASSERT_EQ(rows.size(), 34u);
  EXPECT_EQ(rows[0].title, "Mouse sensitivity \u00b7 0.33");
  EXPECT_EQ(rows[2].title, "Aim assist \u00b7 Off");
  EXPECT_EQ(rows[4].key, "mouse:Fire");
  EXPECT_EQ(rows[4].title, "Mouse Fire \u00b7 Left");
  EXPECT_TRUE(rows[5].adjustable);
  EXPECT_EQ(rows[6].key, "key:k0");
  EXPECT_FALSE(rows[6].adjustable);
  EXPECT_EQ(rows[21].title, "Controller p0 \u00b7 A / Cross");
  EXPECT_EQ(rows[33].key, "main");
  EXPECT_EQ(row_position(rows, "pad:p0"), 21);
  EXPECT_EQ(row_position(rows, "nope"), std::nullopt);
}

TEST(MenuModel, VisibleWindow) {
  struct Case {
    int rows, selected, height, first, count;
  } cases[] = {
      {34, 0, 740, 0, 14},  {34, 20, 740, 13, 14}, {34, 33, 740, 20, 14},
      {4, 3, 740, 0, 14},   {34, 5, 100, 5, 1},    {34, 33, 189, 33, 1},
  };
  // The selection is centred, then clamped to the list: with 14 visible, row 20 starts at 20 - 7 =
  // 13, while row 33 stops at 34 - 14 = 20. The count is capacity, so 4 rows still report 14.
  for (const auto& c : cases) {
    auto window = menu_window(c.rows, c.selected, c.height);
    EXPECT_EQ(window.first, c.first) << c.rows << " " << c.selected << " " << c.height;
    EXPECT_EQ(window.count, c.count);
  }
}

TEST(MenuModel, SteppedValues) {
  struct Case {
    double value;
    int direction;
    double low, high, expected;
  } cases[] = {
      {10, 1, 0.05, 10, 10},     {0.05, -1, 0.05, 10, 0.05}, {1, 1, 0, 1, 1},
      {0.333, 1, 0.05, 10, 0.38}, {0.8, -1, 0, 1, 0.75},     {0.0, -1, 0, 1, 0},
      {9.99, 1, 0.05, 10, 10},   {0.07, -1, 0.05, 10, 0.05},
  };
  // Steps are 0.05, rounded to two decimals and clamped: 0.333 gives 0.38, and 9.99 stops at 10.
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(stepped_value(c.value, c.direction, c.low, c.high), c.expected) << c.value;
}

TEST(MenuModel, CyclesWrap) {
  EXPECT_EQ(cycle_index(0, 3, -1), 2);  // aim assist auto -> off
  EXPECT_EQ(cycle_index(2, 3, 1), 0);   // off -> auto
  EXPECT_EQ(cycle_index(0, 4, -1), 3);  // prompts Auto -> PlayStation
  EXPECT_EQ(cycle_index(0, 6, -1), 5);  // mouse Off -> Forward
}

TEST(MenuModel, ClickKeys) {
  EXPECT_EQ(split_click_key("key:Fire|1"), std::make_pair(std::string("key:Fire"), 1));
  // The split is at the last bar, so a key may itself contain one.
  EXPECT_EQ(split_click_key("a|b|-1"), std::make_pair(std::string("a|b"), -1));
  EXPECT_EQ(split_click_key("volume"), std::nullopt);
  EXPECT_EQ(split_click_key("volume|x"), std::nullopt);
}

TEST(MenuModel, Texts) {
  // 12.5 is an exact tie and goes to the even 12, not up to 13.
  EXPECT_EQ(percent_text(0.125), "12%");
  EXPECT_EQ(percent_text(0.135), "14%");
  EXPECT_EQ(capitalized("auto"), "Auto");
  EXPECT_EQ(two_decimals(1), "1.00");
}

}  // namespace
}  // namespace veltrane
