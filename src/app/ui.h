#pragma once
#include <SDL.h>
#include <SDL_ttf.h>

#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/lobby_logic.h"

namespace veltrane {

struct Color {
  Uint8 r, g, b;
};

inline constexpr Color BG{13, 20, 32};
inline constexpr Color PANEL{24, 35, 51};
inline constexpr Color TEXT{235, 241, 250};
inline constexpr Color DIM{150, 168, 190};
inline constexpr Color ACCENT{68, 171, 238};
inline constexpr Color ERROR_COLOR{245, 170, 140};
inline constexpr Color PREVIEW_TINT{95, 105, 130};

inline constexpr const char* FONT_FILE = "freesansbold.ttf";
// Glyphs the main typeface lacks (such as the check mark) are drawn from this one, same size.
inline constexpr const char* FALLBACK_FONT_FILE = "freeserif.ttf";

struct SurfaceDeleter {
  void operator()(SDL_Surface* surface) const { SDL_FreeSurface(surface); }
};
using SurfacePtr = std::unique_ptr<SDL_Surface, SurfaceDeleter>;

enum class Face { Normal, Small, Large };

// The three text faces, opened once.
class Faces {
 public:
  // Throws Error when the font file cannot be opened. A fallback file that is absent or unreadable
  // only means that glyphs missing from the main font show as boxes.
  explicit Faces(const std::filesystem::path& font_file, const std::filesystem::path& fallback_file = {});
  ~Faces();
  Faces(const Faces&) = delete;
  Faces& operator=(const Faces&) = delete;
  TTF_Font* get(Face face) const;
  TTF_Font* fallback(Face face) const;  // nullptr without a fallback font

 private:
  TTF_Font* normal_ = nullptr;
  TTF_Font* small_ = nullptr;
  TTF_Font* large_ = nullptr;
  TTF_Font* fallback_normal_ = nullptr;
  TTF_Font* fallback_small_ = nullptr;
  TTF_Font* fallback_large_ = nullptr;
};

// Renders `text` anti-aliased in `color`: runs of characters the main font lacks are drawn with
// the fallback font (when it has them), on the main font's baseline. nullptr for an empty text.
SDL_Surface* render_text(TTF_Font* main, TTF_Font* fallback, const std::string& text, SDL_Color color);

// Draws on one target surface (the window surface) and records the clickable buttons. Rendered
// texts are kept between paints, so an unchanged screen repaints with blits only.
class Painter {
 public:
  explicit Painter(Faces& faces) : faces_(faces) {}

  // Starts a paint on `target`: the click registry and field rectangles start empty.
  void begin(SDL_Surface* target);
  // Ends a paint: texts not drawn in it are dropped from the cache.
  void end();

  int width() const { return target_ ? target_->w : 0; }
  int height() const { return target_ ? target_->h : 0; }
  SDL_Surface* target() const { return target_; }

  void fill(Color color);
  void fill_rect(Rect rect, Color color);
  void fill_rounded(Rect rect, int radius, Color color);
  void outline_rounded(Rect rect, int radius, int thickness, Color color, Color inside);
  void polygon(const std::vector<std::pair<int, int>>& points, Color fill, Color outline);
  void blit(SDL_Surface* surface, int x, int y);

  void label(const std::string& text, int x, int y, Color color = TEXT, Face face = Face::Normal);
  int text_width(const std::string& text, Face face = Face::Normal);
  // Draws `text` wrapped to `width` pixels, the last line at `bottom_y`, earlier lines above it.
  // Returns the number of lines drawn.
  int label_fitted(const std::string& text, int x, int bottom_y, int width, Color color, Face face);
  // Draws `text` wrapped to `width` pixels, the first line at `top_y`, later lines below it.
  // Returns the number of lines drawn.
  int label_wrapped(const std::string& text, int x, int top_y, int width, Color color, Face face);
  // `text` broken into lines no wider than `width` pixels in `face`.
  std::vector<std::string> fitted(const std::string& text, int width, Face face);
  // The distance from one line's top to the next in `face`.
  int line_skip(Face face) const;
  // Draws `lines` one below the other, the first at `top_y`.
  void label_rows(const std::vector<std::string>& lines, int x, int top_y, Color color, Face face);
  void button(const std::string& key, const std::string& text, Rect rect, bool enabled = true, bool selected = false);

  ClickRegistry registry;
  std::vector<Rect> field_rects;

 private:
  SDL_Surface* text_surface(const std::string& text, Color color, Face face);
  Uint32 map(Color color) const;

  Faces& faces_;
  SDL_Surface* target_ = nullptr;
  struct CachedText {
    SurfacePtr surface;
    bool used = false;
  };
  std::unordered_map<std::string, CachedText> texts_;
};

// The system clipboard's text, invalid UTF-8 dropped and NULs stripped at both ends; empty on failure.
std::string clipboard();

}  // namespace veltrane
