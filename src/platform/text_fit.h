#pragma once
// Text laid out to a width, with the width of a line measured by the caller (a font, or a table
// in tests).
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane {

// Breaks `text` into lines no wider than `width` as `measure` reports widths: at spaces where it
// can, inside a word (between code points) only when the word alone is too wide. Nothing is dropped
// or shortened apart from the spaces a break replaces; a text that fits is one line.
std::vector<std::string> fit_lines(std::string_view text, int width, const std::function<int(const std::string&)>& measure);

}  // namespace veltrane
