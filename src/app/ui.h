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
#include "media/frame.h"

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

// A layer under the painted image where the GPU draws decoded pictures, scaled by itself. With
// one, the painted image is an overlay: transparent where a picture shows through.
class PictureLayer {
 public:
  virtual ~PictureLayer() = default;
  // Shows `frame` scaled into `place` (window coordinates) under the overlay, for this paint.
  // False when the GPU cannot take a picture of its size: it is then painted into the overlay.
  virtual bool show(const FramePtr& frame, Rect place) = 0;
  // True while the overlay image holds nothing painted yet (new, or of a new size).
  virtual bool overlay_blank() const = 0;
};

// Draws on one target surface (the window surface, or an overlay) and records the clickable
// buttons. Rendered texts are kept between paints, so an unchanged screen repaints with blits only.
class Painter {
 public:
  explicit Painter(Faces& faces) : faces_(faces) {}

  // Starts a paint on `target`: the click registry and field rectangles start empty. With a
  // picture layer the target is its overlay (32-bit with alpha, colours premultiplied): drawing is
  // only recorded, and `end` paints it only when it differs from the last paint's, so a new picture
  // under an unchanged overlay costs no painting.
  void begin(SDL_Surface* target, PictureLayer* pictures = nullptr);
  // Ends a paint: texts not drawn in it are dropped from the cache. Returns whether the target's
  // pixels changed (always, without a picture layer).
  bool end();
  // After `end`: a rectangle outside which the target is transparent (with a picture layer; the
  // whole target without one).
  Rect overlay_bounds() const { return overlay_bounds_; }

  // The layer for pictures, nullptr when pictures are painted into the target like the rest.
  PictureLayer* pictures() const { return pictures_; }
  // Makes `rect` transparent, so the picture layer shows there.
  void punch(Rect rect);

  int width() const { return target_ ? target_->w : 0; }
  int height() const { return target_ ? target_->h : 0; }
  SDL_Surface* target() const { return target_; }

  void fill(Color color);
  void fill_rect(Rect rect, Color color);
  void fill_rounded(Rect rect, int radius, Color color);
  void outline_rounded(Rect rect, int radius, int thickness, Color color, Color inside);
  void polygon(const std::vector<std::pair<int, int>>& points, Color fill, Color outline);
  // `surface` must stay unchanged and alive until `end`.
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
  // One drawing step on the target: a rectangle filled with a pixel value, or a surface blitted.
  struct Step {
    SDL_Rect area{};
    Uint32 pixel = 0;
    SDL_Surface* surface = nullptr;  // nullptr for a fill
    std::uint64_t content = 0;       // what the surface shows: a cached text's serial, else 0
    bool operator==(const Step& other) const {
      return area.x == other.area.x && area.y == other.area.y && area.w == other.area.w && area.h == other.area.h &&
             pixel == other.pixel && surface == other.surface && content == other.content;
    }
  };
  void fill_area(const SDL_Rect* area, Uint32 pixel);
  void blit_content(SDL_Surface* surface, int x, int y, std::uint64_t content);
  void run(const Step& step);
  SDL_Surface* text_surface(const std::string& text, Color color, Face face, std::uint64_t* serial = nullptr);
  Uint32 map(Color color) const;

  Faces& faces_;
  SDL_Surface* target_ = nullptr;
  PictureLayer* pictures_ = nullptr;
  std::vector<Step> steps_;       // this paint's, while recording
  std::vector<Step> last_steps_;  // the steps the overlay holds
  bool unknown_content_ = false;  // a surface was blitted whose content cannot be compared
  Rect overlay_bounds_{};
  SDL_Surface* last_target_ = nullptr;
  int last_w_ = 0, last_h_ = 0;
  struct CachedText {
    SurfacePtr surface;
    bool used = false;
    std::uint64_t serial = 0;
  };
  std::unordered_map<std::string, CachedText> texts_;
  std::uint64_t next_serial_ = 1;
};

// The system clipboard's text, invalid UTF-8 dropped and NULs stripped at both ends; empty on failure.
std::string clipboard();

}  // namespace veltrane
