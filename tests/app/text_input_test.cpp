/*
 * Checks the text rules behind the join form: which strings count as printable, where text is cut,
 * and how typing, pasting, focus and display act on a JoinForm. Samples are spelled as UTF-8 byte
 * escapes, so a limit counted in bytes gives a different result from one counted in code points.
 * Tests that need a form build their own, so they share no state.
 */
#include "app/text_input.h"

#include <gtest/gtest.h>

namespace veltrane {
namespace {

// One bad code point spoils the whole string, an empty string passes, and malformed UTF-8 yields
// false.
TEST(TextInput, PrintableRule) {
  struct Case {
    const char* text;
    bool printable;
  } cases[] = {
      {"abc 123", true},
      {"Zo\xc3\xab", true},                 // ë
      {"\xe6\x97\xa5\xe6\x9c\xac", true},   // CJK
      {"\xf0\x9f\x98\x80", true},           // emoji, outside the BMP
      {"a\tb", false},                      // control
      {"a\x7f", false},                     // DEL
      {"\xc2\xa0", false},                  // no-break space: a separator
      {"\xe2\x80\xa8", false},              // line separator
      {"\xe2\x80\x8b", false},              // zero-width space: format
      {"\xee\x80\x80", false},              // private use
      {"\xef\xbf\xbe", false},              // noncharacter, unassigned
      {"\xed\xa0\x80", false},              // encoded surrogate: invalid UTF-8
      {"\xc3", false},                      // truncated sequence
      {"", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_printable_text(c.text), c.printable) << c.text;
}

TEST(TextInput, CodePointCuts) {
  // Nine bytes (2 + 1 + 2 + 4) but four code points, so a cut by bytes would split a character.
  std::string text = "\xc3\xa9t\xc3\xa9\xf0\x9f\x98\x80";  // é t é 😀
  EXPECT_EQ(code_point_count(text), 4u);
  EXPECT_EQ(first_code_points(text, 3), "\xc3\xa9t\xc3\xa9");
  EXPECT_EQ(last_code_points(text, 2), "\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(drop_last_code_point(text), "\xc3\xa9t\xc3\xa9");
  EXPECT_EQ(drop_last_code_point(""), "");
}

TEST(TextInput, FieldLimitsCountCodePoints) {
  JoinForm form;
  form.focus = JoinForm::NAME;
  for (int i = 0; i < 20; ++i) form.type("\xc3\xa9");
  EXPECT_EQ(code_point_count(form.fields[JoinForm::NAME]), 12u);
  EXPECT_EQ(form.fields[JoinForm::NAME].size(), 24u);

  form.focus = JoinForm::ADDRESS;
  // One long text is cut to the room left, not refused.
  form.type(std::string(200, 'a'));
  EXPECT_EQ(form.fields[JoinForm::ADDRESS].size(), 128u);

  // A text with one bad character adds nothing at all.
  form.focus = JoinForm::CODE;
  EXPECT_FALSE(form.type("abc\x01"));
  EXPECT_EQ(form.fields[JoinForm::CODE], "");
}

TEST(TextInput, PasteRules) {
  JoinForm form;
  form.focus = JoinForm::NAME;
  form.fields[JoinForm::NAME] = "Bob";
  // Ctrl+V cuts at 128 even in the name field.
  form.paste_append(std::string(200, 'x'));
  // The 3 letters already there plus 125 of the 200 pasted.
  EXPECT_EQ(form.fields[JoinForm::NAME].size(), 128u);
  // The paste button replaces the join code whatever field has focus.
  form.fields[JoinForm::CODE] = "old";
  form.paste_code(std::string(130, 'k'));
  EXPECT_EQ(form.fields[JoinForm::CODE], std::string(128, 'k'));
}

TEST(TextInput, ShownText) {
  JoinForm form;
  form.fields[JoinForm::CODE] = std::string(60, 'c');
  // The mask stops at 48 stars, so longer codes look alike.
  EXPECT_EQ(form.shown(JoinForm::CODE, false), std::string(48, '*'));
  form.fields[JoinForm::CODE] = "\xc3\xa9\xc3\xa9";
  // One star per code point, not per byte; the bar appears when the second argument is true.
  EXPECT_EQ(form.shown(JoinForm::CODE, true), "**|");
  form.fields[JoinForm::ADDRESS] = std::string(60, 'a') + std::string(10, 'b');
  // Of 70 characters the last 65 show, so the first five are dropped.
  EXPECT_EQ(form.shown(JoinForm::ADDRESS, false), std::string(55, 'a') + std::string(10, 'b'));
}

TEST(TextInput, ClipboardBytes) {
  // The length is explicit because the leading NULs would end a C string. The literal is split so
  // that the c is not read as another hex digit of \xff.
  EXPECT_EQ(clean_clipboard_text(std::string("\0\0ab\xff" "c\0", 7)), "abc");
  EXPECT_EQ(clean_clipboard_text(std::string("\0\0", 2)), "");
  EXPECT_EQ(clean_clipboard_text("\xc3\xa9"), "\xc3\xa9");
}

TEST(TextInput, FocusCyclesAndBackspace) {
  JoinForm form;
  form.next_field();
  form.next_field();
  form.next_field();
  EXPECT_EQ(form.focus, JoinForm::ADDRESS);
  form.fields[0] = "a\xf0\x9f\x98\x80";
  form.backspace();
  // Backspace takes all four bytes of the emoji.
  EXPECT_EQ(form.fields[0], "a");
}

}  // namespace
}  // namespace veltrane
