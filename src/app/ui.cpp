/*
 * Paints fills, shapes, buttons and text onto an SDL surface, either at once or as recorded steps.
 * When `begin` is given a picture layer, the drawing methods only collect steps, and `end` replays
 * them if the paint may differ from the last one; without a layer they draw directly. Both routes
 * meet in `fill_area` and `blit_content`. Text goes from the fonts through `render_text` into a
 * cache whose entries live as long as successive paints keep using them. Every paint therefore has
 * to sit between one `begin` and one `end`.
 */
#include "app/ui.h"

#include "app/lobby_logic.h"

#include <algorithm>
#include <cmath>

#include "app/text_input.h"
#include "platform/error.h"

namespace veltrane {
namespace {

// Point sizes for the font library. An open font has one size, so each typeface is opened three
// times.
constexpr int NORMAL_SIZE = 26;
constexpr int SMALL_SIZE = 22;
constexpr int LARGE_SIZE = 42;
constexpr int BUTTON_RADIUS = 7;

TTF_Font* open_face(const std::filesystem::path& file, int size) {
  TTF_Font* font = TTF_OpenFont(file.string().c_str(), size);
  if (!font) throw Error("Could not open the font " + file.string() + ": " + TTF_GetError());
  return font;
}

// How far a rounded rectangle's row `row` (from its top) is inset at each side.
int corner_inset(int row, int height, int radius) {
  // Distance to the nearer of the top and bottom edges, so both ends share one curve. With radius
  // 7, row 0 has dy 6.5 and dx about 2.6, giving an inset of 4; row 3 has dy 3.5 and dx about
  // 6.06, giving 1.
  int from_edge = std::min(row, height - 1 - row);
  if (from_edge >= radius) return 0;
  double dy = radius - from_edge - 0.5;
  double dx = std::sqrt(std::max(0.0, radius * radius - dy * dy));
  return static_cast<int>(std::lround(radius - dx));
}

// Of one typeface's three sizes, the one `face` asks for.
TTF_Font* of_size(Face face, TTF_Font* small, TTF_Font* normal, TTF_Font* large) {
  switch (face) {
    case Face::Small:
      return small;
    case Face::Large:
      return large;
    case Face::Normal:
      break;
  }
  return normal;
}

}  // namespace

Faces::Faces(const std::filesystem::path& font_file, const std::filesystem::path& fallback_file) {
  if (!TTF_WasInit() && TTF_Init() != 0) throw Error(std::string("Could not start text rendering: ") + TTF_GetError());
  normal_ = open_face(font_file, NORMAL_SIZE);
  small_ = open_face(font_file, SMALL_SIZE);
  large_ = open_face(font_file, LARGE_SIZE);
  // The fallback typeface is optional: a file that cannot be opened leaves null pointers instead
  // of throwing, and `render_text` then uses the main font alone.
  if (!fallback_file.empty()) {
    fallback_normal_ = TTF_OpenFont(fallback_file.string().c_str(), NORMAL_SIZE);
    fallback_small_ = TTF_OpenFont(fallback_file.string().c_str(), SMALL_SIZE);
    fallback_large_ = TTF_OpenFont(fallback_file.string().c_str(), LARGE_SIZE);
  }
}

Faces::~Faces() {
  for (TTF_Font* font : {normal_, small_, large_, fallback_normal_, fallback_small_, fallback_large_}) {
    if (font) TTF_CloseFont(font);
  }
}

TTF_Font* Faces::fallback(Face face) const {
  return of_size(face, fallback_small_, fallback_normal_, fallback_large_);
}

namespace {

// Decodes one UTF-8 sequence at `at` (already valid: texts come from the form rules or from us);
// returns the code point and moves `at` past it. A broken byte counts as one unknown character.
char32_t next_code_point(const std::string& text, std::size_t& at) {
  auto byte = static_cast<unsigned char>(text[at]);
  // The lead byte's high bits give the sequence length, and the mask below strips them. For the
  // bytes C3 A9 the length is 2, C3 & 1F is 3, and 3 << 6 | 29 gives E9.
  int length = byte < 0x80 ? 1 : (byte >> 5) == 0x6 ? 2 : (byte >> 4) == 0xE ? 3 : (byte >> 3) == 0x1E ? 4 : 1;
  // A sequence cut off by the end of the text is taken as a single byte, so the loop below never
  // reads past the end.
  if (at + length > text.size()) length = 1;
  char32_t value = length == 1 ? byte : byte & (0x7F >> length);
  for (int i = 1; i < length; ++i) value = (value << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
  at += length;
  return value;
}

}  // namespace

// The caller owns the returned surface. Null means that the text was empty or that nothing could
// be rendered.
SDL_Surface* render_text(TTF_Font* main, TTF_Font* fallback, const std::string& text, SDL_Color color) {
  if (text.empty()) return nullptr;
  // Split into runs by the font that draws them.
  std::vector<std::pair<TTF_Font*, std::string>> runs;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t begin = at;
    char32_t c = next_code_point(text, at);
    TTF_Font* font = main;
    // The fallback draws a character only when it has the glyph and the main font lacks it; a
    // character missing from both stays with the main font.
    if (fallback && !TTF_GlyphIsProvided32(main, c) && TTF_GlyphIsProvided32(fallback, c)) font = fallback;
    if (runs.empty() || runs.back().first != font) runs.emplace_back(font, std::string());
    runs.back().second.append(text, begin, at - begin);
  }
  if (runs.size() == 1 && runs[0].first == main) return TTF_RenderUTF8_Blended(main, text.c_str(), color);

  std::vector<std::pair<TTF_Font*, SurfacePtr>> pieces;
  int width = 0;
  int top = 0;  // highest ascent: the baseline's distance from the top
  // Starting from the main font's descent, and including its ascent further down, keeps a text
  // made only of fallback glyphs at least as tall as the main font's line.
  int bottom = TTF_FontHeight(main) - TTF_FontAscent(main);
  for (const auto& [font, run] : runs) {
    SDL_Surface* piece = TTF_RenderUTF8_Blended(font, run.c_str(), color);
    if (!piece) continue;
    pieces.emplace_back(font, SurfacePtr(piece));
    width += piece->w;
    top = std::max(top, TTF_FontAscent(font));
    bottom = std::max(bottom, piece->h - TTF_FontAscent(font));
  }
  top = std::max(top, TTF_FontAscent(main));
  if (pieces.empty()) return nullptr;
  SDL_Surface* joined = SDL_CreateRGBSurfaceWithFormat(0, width, top + bottom, 32, SDL_PIXELFORMAT_ARGB8888);
  if (!joined) return nullptr;
  SDL_FillRect(joined, nullptr, SDL_MapRGBA(joined->format, 0, 0, 0, 0));
  int x = 0;
  for (const auto& [font, owned] : pieces) {
    SDL_Surface* piece = owned.get();
    // Copy the pixels as they are (alpha included) so the pieces keep their anti-aliasing.
    SDL_SetSurfaceBlendMode(piece, SDL_BLENDMODE_NONE);
    // Shifting each piece by the difference in ascent puts all baselines on one line. With ascents
    // of 24 and 28, the first piece starts 4 pixels down and the second at 0.
    SDL_Rect place{x, top - TTF_FontAscent(font), piece->w, piece->h};
    SDL_BlitSurface(piece, nullptr, joined, &place);
    x += piece->w;
  }
  SDL_SetSurfaceBlendMode(joined, SDL_BLENDMODE_BLEND);
  return joined;
}

TTF_Font* Faces::get(Face face) const { return of_size(face, small_, normal_, large_); }

// Clickable areas are forgotten here, so a control must be drawn again in each paint to stay
// registered.
void Painter::begin(SDL_Surface* target, PictureLayer* pictures) {
  target_ = target;
  pictures_ = pictures;
  registry.clear();
  field_rects.clear();
  steps_.clear();
  unknown_content_ = false;
  for (auto& [key, cached] : texts_) cached.used = false;
}

// Without a picture layer everything is already on the target, so the result is true and the
// bounds are the whole target.
bool Painter::end() {
  bool changed = true;
  overlay_bounds_ = {0, 0, target_->w, target_->h};
  if (pictures_) {
    OverlayBounds bounds(target_->w, target_->h);
    for (const Step& step : steps_) {
      const Rect area{step.area.x, step.area.y, step.area.w, step.area.h};
      if (step.surface || step.pixel != 0) {
        bounds.paint(area);
      } else {
        bounds.clear(area);  // a fill of all four channels zero: transparent
      }
    }
    overlay_bounds_ = bounds.bounds();
    // Equal steps are not enough to skip the replay: a blank overlay, another target surface or a
    // new size means the earlier pixels cannot be relied on.
    changed = unknown_content_ || pictures_->overlay_blank() || target_ != last_target_ || target_->w != last_w_ ||
              target_->h != last_h_ || steps_ != last_steps_;
    if (changed) {
      // Steps that start by filling the whole target need no clearing first.
      const bool covered = !steps_.empty() && !steps_[0].surface && steps_[0].area.x <= 0 && steps_[0].area.y <= 0 &&
                           steps_[0].area.x + steps_[0].area.w >= target_->w &&
                           steps_[0].area.y + steps_[0].area.h >= target_->h;
      if (!covered) SDL_FillRect(target_, nullptr, 0);
      for (const Step& step : steps_) run(step);
    }
    last_target_ = target_;
    last_w_ = target_->w;
    last_h_ = target_->h;
    last_steps_.swap(steps_);
    if (unknown_content_) last_steps_.clear();
  }
  // This has to follow the replay, because the steps borrow their text surfaces from this cache.
  std::erase_if(texts_, [](const auto& entry) { return !entry.second.used; });
  return changed;
}

void Painter::run(const Step& step) {
  if (step.surface) {
    // SDL_BlitSurface writes the clipped rectangle back into its argument. The copy keeps the step
    // as recorded, for comparison with the next paint.
    SDL_Rect place = step.area;
    SDL_BlitSurface(step.surface, nullptr, target_, &place);
  } else {
    SDL_Rect area = step.area;
    SDL_FillRect(target_, &area, step.pixel);
  }
}

void Painter::fill_area(const SDL_Rect* area, Uint32 pixel) {
  if (!pictures_) {
    SDL_FillRect(target_, area, pixel);
    return;
  }
  // A null area means the whole target and is stored as a real rectangle, since `end` reads the
  // coordinates for its bounds and coverage checks.
  steps_.push_back({area ? *area : SDL_Rect{0, 0, target_->w, target_->h}, pixel, nullptr, 0});
}

// `content` identifies the pixels, with 0 for unknown, which forces a repaint. A recorded step
// keeps only the pointer, so the surface must stay alive until `end`.
void Painter::blit_content(SDL_Surface* surface, int x, int y, std::uint64_t content) {
  SDL_Rect place{x, y, surface->w, surface->h};
  if (!pictures_) {
    SDL_BlitSurface(surface, nullptr, target_, &place);
    return;
  }
  if (content == 0) unknown_content_ = true;
  steps_.push_back({place, 0, surface, content});
}

// The fill replaces pixels without blending and so erases what was painted there earlier; anything
// meant to appear over the hole must be painted afterwards.
void Painter::punch(Rect rect) {
  SDL_Rect area{rect.x, rect.y, rect.w, rect.h};
  fill_area(&area, 0);  // all four channels zero: no colour, no coverage
}

// SDL_MapRGB sets full alpha where the format has it, so on the overlay even black is a nonzero
// pixel and `end` does not mistake it for a punched hole.
Uint32 Painter::map(Color color) const { return SDL_MapRGB(target_->format, color.r, color.g, color.b); }

void Painter::fill(Color color) { fill_area(nullptr, map(color)); }

void Painter::fill_rect(Rect rect, Color color) {
  SDL_Rect area{rect.x, rect.y, rect.w, rect.h};
  fill_area(&area, map(color));
}

void Painter::fill_rounded(Rect rect, int radius, Color color) {
  // The radius is limited to half of the shorter side so that opposite corners cannot overlap: a
  // height of 10 turns radius 7 into 5.
  radius = std::min({radius, rect.w / 2, rect.h / 2});
  Uint32 pixel = map(color);
  for (int row = 0; row < rect.h; ++row) {
    int inset = corner_inset(row, rect.h, radius);
    SDL_Rect span{rect.x + inset, rect.y + row, rect.w - 2 * inset, 1};
    fill_area(&span, pixel);
  }
}

// The ring is what remains visible after a smaller shape is painted over a full one, so the
// interior is always overwritten with `inside`. A rectangle too small for an interior stays solid
// in `color`.
void Painter::outline_rounded(Rect rect, int radius, int thickness, Color color, Color inside) {
  fill_rounded(rect, radius, color);
  Rect inner{rect.x + thickness, rect.y + thickness, rect.w - 2 * thickness, rect.h - 2 * thickness};
  if (inner.w > 0 && inner.h > 0) fill_rounded(inner, std::max(0, radius - thickness), inside);
}

void Painter::polygon(const std::vector<std::pair<int, int>>& points, Color fill_color, Color outline) {
  if (points.size() < 3) return;
  int top = points[0].second, bottom = points[0].second;
  for (const auto& p : points) {
    top = std::min(top, p.second);
    bottom = std::max(bottom, p.second);
  }
  Uint32 inside = map(fill_color);
  // Even-odd scanline fill at pixel centres.
  for (int y = top; y <= bottom; ++y) {
    std::vector<double> crossings;
    double cy = y + 0.5;
    for (std::size_t i = 0; i < points.size(); ++i) {
      auto [x0, y0] = points[i];
      auto [x1, y1] = points[(i + 1) % points.size()];
      // A horizontal edge satisfies neither test, which also keeps the division away from zero.
      // Vertices have whole coordinates and `cy` ends in .5, so no vertex lies on the scanline.
      if ((y0 <= cy && y1 > cy) || (y1 <= cy && y0 > cy)) crossings.push_back(x0 + (cy - y0) * (x1 - x0) / double(y1 - y0));
    }
    std::sort(crossings.begin(), crossings.end());
    for (std::size_t i = 0; i + 1 < crossings.size(); i += 2) {
      // Only pixels whose centres lie between the two crossings are filled: crossings at 0 and 4
      // give pixels 0 to 3.
      int from = static_cast<int>(std::ceil(crossings[i] - 0.5));
      int to = static_cast<int>(std::floor(crossings[i + 1] - 0.5));
      if (to >= from) {
        SDL_Rect span{from, y, to - from + 1, 1};
        fill_area(&span, inside);
      }
    }
  }
  Uint32 edge = map(outline);
  for (std::size_t i = 0; i < points.size(); ++i) {
    auto [x0, y0] = points[i];
    auto [x1, y1] = points[(i + 1) % points.size()];
    // Stepping along the longer axis leaves no gaps. From (0,0) to (4,2) there are 4 steps, with y
    // going 0, 0, 1, 1, 2. Two equal points give 0 steps and a single dot.
    int steps = std::max(std::abs(x1 - x0), std::abs(y1 - y0));
    for (int s = 0; s <= steps; ++s) {
      int x = x0 + (steps ? (x1 - x0) * s / steps : 0);
      int y = y0 + (steps ? (y1 - y0) * s / steps : 0);
      SDL_Rect dot{x, y, 1, 1};
      fill_area(&dot, edge);
    }
  }
}

void Painter::blit(SDL_Surface* surface, int x, int y) { blit_content(surface, x, y, 0); }

// The cache keeps ownership of the surface, which stays valid at least until this paint's `end`.
// The text comes last in the key, so colons or digits inside it cannot be confused with the face
// and colour.
SDL_Surface* Painter::text_surface(const std::string& text, Color color, Face face, std::uint64_t* serial) {
  std::string key = std::to_string(static_cast<int>(face)) + ":" + std::to_string(color.r) + "," +
                    std::to_string(color.g) + "," + std::to_string(color.b) + ":" + text;
  auto it = texts_.find(key);
  if (it == texts_.end()) {
    SDL_Surface* rendered = render_text(faces_.get(face), faces_.fallback(face), text, SDL_Color{color.r, color.g, color.b, 255});
    if (!rendered) return nullptr;  // an empty text renders nothing
    // Each rendering gets a new serial, so a text rendered again after being dropped is
    // distinguishable even if its surface lands at the old address.
    it = texts_.emplace(std::move(key), CachedText{SurfacePtr(rendered), false, next_serial_++}).first;
  }
  it->second.used = true;
  if (serial) *serial = it->second.serial;
  return it->second.surface.get();
}

void Painter::label(const std::string& text, int x, int y, Color color, Face face) {
  if (text.empty()) return;
  std::uint64_t serial = 0;
  if (SDL_Surface* surface = text_surface(text, color, face, &serial)) blit_content(surface, x, y, serial);
}

std::vector<std::string> Painter::fitted(const std::string& text, int width, Face face) {
  return fit_lines(text, width, [&](const std::string& line) { return text_width(line, face); });
}

int Painter::line_skip(Face face) const { return TTF_FontLineSkip(faces_.get(face)); }

// `bottom_y` is the top of the last line, and extra lines grow upwards: with a line skip of 30,
// three lines at 400 start at 340, 370 and 400. The line count is returned.
int Painter::label_fitted(const std::string& text, int x, int bottom_y, int width, Color color, Face face) {
  std::vector<std::string> lines = fitted(text, width, face);
  label_rows(lines, x, bottom_y - line_skip(face) * (static_cast<int>(lines.size()) - 1), color, face);
  return static_cast<int>(lines.size());
}

int Painter::label_wrapped(const std::string& text, int x, int top_y, int width, Color color, Face face) {
  std::vector<std::string> lines = fitted(text, width, face);
  label_rows(lines, x, top_y, color, face);
  return static_cast<int>(lines.size());
}

void Painter::label_rows(const std::vector<std::string>& lines, int x, int top_y, Color color, Face face) {
  int y = top_y;
  for (const std::string& line : lines) {
    label(line, x, y, color, face);
    y += line_skip(face);
  }
}

int Painter::text_width(const std::string& text, Face face) {
  int w = 0, h = 0;
  if (text.empty() || TTF_SizeUTF8(faces_.get(face), text.c_str(), &w, &h) != 0) return 0;
  return w;
}

void Painter::button(const std::string& key, const std::string& text, Rect rect, bool enabled, bool selected) {
  fill_rounded(rect, BUTTON_RADIUS, selected ? ACCENT : PANEL);
  // A disabled button is drawn with dim text but never registered. An enabled one is registered
  // even when it has no text.
  if (enabled) registry.add(key, rect);
  if (text.empty()) return;
  std::uint64_t serial = 0;
  if (SDL_Surface* surface = text_surface(text, enabled ? TEXT : DIM, Face::Normal, &serial)) {
    blit_content(surface, rect.x + rect.w / 2 - surface->w / 2, rect.y + rect.h / 2 - surface->h / 2, serial);
  }
}

std::string clipboard() {
  char* text = SDL_GetClipboardText();
  if (!text) return {};
  std::string result = clean_clipboard_text(text);
  // SDL allocated this buffer, so it must go back through SDL_free, after the cleaned copy is
  // made.
  SDL_free(text);
  return result;
}

}  // namespace veltrane
