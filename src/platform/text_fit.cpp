#include "platform/text_fit.h"

#include <algorithm>

namespace veltrane {

namespace {

// Byte length of the UTF-8 sequence starting with `lead` (1 for a stray continuation byte).
std::size_t sequence_length(unsigned char lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

}  // namespace

std::vector<std::string> fit_lines(std::string_view text, int width, const std::function<int(const std::string&)>& measure) {
  std::vector<std::string> lines;
  std::string line;
  auto fits = [&](const std::string& candidate) { return measure(candidate) <= width; };
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find(' ', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string word(text.substr(pos, end - pos));
    std::string joined = line.empty() ? word : line + " " + word;
    if (fits(joined)) {
      line = std::move(joined);
    } else {
      if (!line.empty()) lines.push_back(std::move(line));
      line.clear();
      // A word too wide for a line of its own is cut between code points; each piece holds at
      // least one code point so the loop always advances.
      std::size_t i = 0;
      while (i < word.size()) {
        std::size_t step = std::min(sequence_length(static_cast<unsigned char>(word[i])), word.size() - i);
        std::string next = line + word.substr(i, step);
        if (!line.empty() && !fits(next)) {
          lines.push_back(std::move(line));
          line = word.substr(i, step);
        } else {
          line = std::move(next);
        }
        i += step;
      }
    }
    pos = end + 1;
  }
  lines.push_back(std::move(line));
  return lines;
}

}  // namespace veltrane
