#pragma once
// What a JPEG's frame header declares, read without decoding: a small file can claim a gigapixel
// picture, so its size is checked before a decoder gets it.
#include <optional>
#include <string_view>
#include <utility>

namespace veltrane {

// Width and height from the first frame header; none when no frame header is found.
std::optional<std::pair<int, int>> jpeg_dimensions(std::string_view data);
// Whether the header declares 1 to `max_side` pixels on each side.
bool jpeg_size_sane(std::string_view data, int max_side);

}  // namespace veltrane
