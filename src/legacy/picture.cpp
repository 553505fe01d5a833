#include "legacy/picture.h"

#include <SDL.h>
#include <SDL_image.h>

#include <string_view>

#include "media/jpeg_header.h"

namespace veltrane::legacy {

void SurfaceFree::operator()(SDL_Surface* surface) const { SDL_FreeSurface(surface); }

std::variant<SurfacePtr, std::string> decode_picture(const Bytes& jpeg) {
  const std::string_view data(reinterpret_cast<const char*>(jpeg.data()), jpeg.size());
  // A few bytes can declare a gigapixel picture: the header must promise a sane size first.
  if (!jpeg_size_sane(data, MAX_PICTURE_SIDE)) {
    return std::string(PICTURE_UNREADABLE) + "no JPEG header of 1 to 4096 pixels a side";
  }
  SDL_RWops* stream = SDL_RWFromConstMem(jpeg.data(), static_cast<int>(jpeg.size()));
  if (!stream) return std::string(PICTURE_UNREADABLE) + SDL_GetError();
  SurfacePtr decoded(IMG_LoadJPG_RW(stream));
  SDL_RWclose(stream);
  if (!decoded) return std::string(PICTURE_UNREADABLE) + IMG_GetError();
  // The header's size is what was checked; a decoder that disagrees is not trusted either.
  auto declared = jpeg_dimensions(data);
  if (!declared || declared->first != decoded->w || declared->second != decoded->h) {
    return std::string(PICTURE_UNREADABLE) + "its size differs from its header";
  }
  return decoded;
}

}  // namespace veltrane::legacy
