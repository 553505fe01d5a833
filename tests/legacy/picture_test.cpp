// JPEG pictures of the legacy stream: decoded only after their header declares a sane size, and
// a picture that fails becomes a line of text, never a crash.
#include <SDL.h>
#include <SDL_image.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "legacy/picture.h"
#include "media/jpeg_header.h"

namespace veltrane::legacy {
namespace {

Bytes make_jpeg(int width, int height) {
  SDL_Surface* surface = SDL_CreateRGBSurfaceWithFormat(0, width, height, 32, SDL_PIXELFORMAT_XRGB8888);
  SDL_FillRect(surface, nullptr, SDL_MapRGB(surface->format, 200, 40, 40));
  Bytes out(static_cast<std::size_t>(width) * height * 4 + 65536);
  SDL_RWops* stream = SDL_RWFromMem(out.data(), static_cast<int>(out.size()));
  EXPECT_EQ(IMG_SaveJPG_RW(surface, stream, 0, 90), 0) << IMG_GetError();
  out.resize(static_cast<std::size_t>(SDL_RWtell(stream)));
  SDL_RWclose(stream);
  SDL_FreeSurface(surface);
  return out;
}

// The first frame header (SOF0) of `jpeg` made to declare `width` x `height`.
Bytes with_declared_size(Bytes jpeg, int width, int height) {
  for (std::size_t i = 2; i + 9 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
      jpeg[i + 5] = static_cast<std::uint8_t>(height >> 8);
      jpeg[i + 6] = static_cast<std::uint8_t>(height & 0xFF);
      jpeg[i + 7] = static_cast<std::uint8_t>(width >> 8);
      jpeg[i + 8] = static_cast<std::uint8_t>(width & 0xFF);
      return jpeg;
    }
  }
  ADD_FAILURE() << "no frame header";
  return jpeg;
}

TEST(LegacyPicture, DecodesOnlyWhatItsHeaderDeclaresSanely) {
  IMG_Init(IMG_INIT_JPG);
  const Bytes good = make_jpeg(64, 36);
  ASSERT_EQ(jpeg_dimensions({reinterpret_cast<const char*>(good.data()), good.size()}), std::make_pair(64, 36));
  Bytes cut(good.begin(), good.begin() + 8);
  Bytes damaged = good;
  for (std::size_t i = good.size() / 2; i < good.size() - 2; ++i) damaged[i] = 0xFF;

  struct Case {
    const char* name;
    Bytes data;
    std::optional<std::pair<int, int>> size;  // none: refused with a line of text
  };
  const Case cases[] = {
      {"a picture", good, std::make_pair(64, 36)},
      {"claims 5000 px wide", with_declared_size(good, 5000, 36), std::nullopt},
      {"claims 4097 px high", with_declared_size(good, 64, 4097), std::nullopt},
      {"claims no width", with_declared_size(good, 0, 36), std::nullopt},
      {"claims 4096 px high: decoded as declared", with_declared_size(good, 64, 4096), std::make_pair(64, 4096)},
      {"not a JPEG", Bytes{'n', 'o', 't', ' ', 'j', 'p', 'e', 'g'}, std::nullopt},
      {"empty", Bytes{}, std::nullopt},
      {"cut inside its header", cut, std::nullopt},
  };
  for (const auto& c : cases) {
    auto decoded = decode_picture(c.data);
    if (c.size) {
      ASSERT_TRUE(std::holds_alternative<SurfacePtr>(decoded)) << c.name << ": " << std::get<std::string>(decoded);
      EXPECT_EQ(std::get<SurfacePtr>(decoded)->w, c.size->first) << c.name;
      EXPECT_EQ(std::get<SurfacePtr>(decoded)->h, c.size->second) << c.name;
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(decoded)) << c.name;
      EXPECT_EQ(std::get<std::string>(decoded).rfind(PICTURE_UNREADABLE, 0), 0u) << c.name;
    }
  }
  // Damaged scan data may still decode to something, or not; it never brings the program down.
  auto survived = decode_picture(damaged);
  EXPECT_TRUE(std::holds_alternative<SurfacePtr>(survived) || std::holds_alternative<std::string>(survived));
  IMG_Quit();
}

}  // namespace
}  // namespace veltrane::legacy
