#pragma once
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace veltrane {

// Text lengths in the lobby are counted in code points, never bytes; invalid UTF-8 counts as not
// printable and is never stored.
std::size_t code_point_count(std::string_view utf8);
std::string first_code_points(std::string_view utf8, std::size_t count);
std::string last_code_points(std::string_view utf8, std::size_t count);
std::string drop_last_code_point(std::string_view utf8);

// True when the text is valid UTF-8 and holds no control, format, surrogate, private-use or
// unassigned character and no separator other than the ASCII space.
bool is_printable_text(std::string_view utf8);

// Clipboard bytes as text: invalid UTF-8 sequences dropped, NUL characters stripped at both ends.
std::string clean_clipboard_text(std::string_view bytes);

// The join form: server address, player name, join code.
struct JoinForm {
  static constexpr int ADDRESS = 0;
  static constexpr int NAME = 1;
  static constexpr int CODE = 2;
  static constexpr std::size_t FIELD_LIMIT = 128;
  static constexpr std::size_t NAME_LIMIT = 12;
  static constexpr std::size_t CODE_MASK_LIMIT = 48;
  static constexpr std::size_t SHOWN_LIMIT = 65;

  std::array<std::string, 3> fields;
  int focus = ADDRESS;

  // Typed text: refused whole unless every character is printable; then cut to the field's limit.
  bool type(std::string_view text);
  void backspace();
  void next_field();
  // Ctrl+V appends to the focused field and cuts at the general limit, the name field included.
  void paste_append(std::string_view clipboard);
  // The paste button always replaces the join code.
  void paste_code(std::string_view clipboard);
  // What the field box shows: the join code masked, only the last characters, and the caret.
  std::string shown(int field, bool caret) const;
};

}  // namespace veltrane
