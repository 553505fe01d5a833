#pragma once
// The legacy stream's JPEG pictures turned into SDL surfaces.
#include <memory>
#include <string>
#include <variant>

#include "media/media.h"

struct SDL_Surface;

namespace veltrane::legacy {

// Pictures whose header declares more than this on a side are never handed to the decoder.
inline constexpr int MAX_PICTURE_SIDE = 4096;
inline constexpr const char* PICTURE_UNREADABLE = "Video picture could not be decoded: ";

struct SurfaceFree {
  void operator()(SDL_Surface* surface) const;
};
using SurfacePtr = std::unique_ptr<SDL_Surface, SurfaceFree>;

// The decoded picture, or the line shown in its place.
std::variant<SurfacePtr, std::string> decode_picture(const Bytes& jpeg);

}  // namespace veltrane::legacy
