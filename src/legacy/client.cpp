/*
 * Runs one window over a network session: it gets the token, joins the host, opens sound, window
 * and font, then loops until the session stops, the window closes or an interrupt comes. Each pass
 * handles events, puts the sampled controls into the shared Network, copies the latest picture and
 * messages out under its lock, and draws only when something shown has changed. Media owns the SDL
 * objects and must outlive Window, whose textures belong to its renderer. After the loop the mouse
 * is released and the session finished before the mixer closes.
 */
#include "legacy/client.h"

#include <SDL.h>
#include <SDL_image.h>
#include <SDL_mixer.h>
#include <SDL_ttf.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <variant>
#include <vector>

#include "legacy/legacy_args.h"
#include "legacy/legacy_logic.h"
#include "legacy/legacy_session.h"
#include "legacy/picture.h"
#include "legacy/pointer.h"
#include "platform/clock.h"
#include "platform/interrupt.h"
#include "platform/paths.h"
#include "platform/text_fit.h"
#include "platform/display.h"
#include "platform/window_title.h"

namespace veltrane::legacy {

namespace {

constexpr int WINDOW_WIDTH = 1280;
constexpr int WINDOW_HEIGHT = 720;
constexpr int FONT_SIZE = 26;
// In seconds, like STATS_PERIOD and monotonic(); the loop converts what is left of it to
// milliseconds for SDL_Delay.
constexpr double FRAME_INTERVAL = 1.0 / 60.0;
constexpr double STATS_PERIOD = 1.0;
constexpr int MIXER_RATE = 48000;
// Counted in sample frames: 512 / 48000 is about 10.7 ms of sound per buffer. A smaller buffer
// shortens the delay but leaves less slack before a gap is heard.
constexpr int MIXER_BUFFER = 512;
constexpr int AUDIO_CHANNEL = 0;
constexpr const char* FONT_FILE = "freesansbold.ttf";
constexpr const char* SYSTEM_FONT = "/usr/share/fonts/truetype/freefont/FreeSansBold.ttf";
constexpr SDL_Color BACKGROUND{8, 12, 18, 255};
constexpr SDL_Color ERROR_TEXT{230, 235, 245, 255};
constexpr int ERROR_X = 20;
constexpr int ERROR_Y = 30;
constexpr SDL_Color STATS_TEXT{240, 245, 250, 255};

// Joysticks report -32768..32767; the mapping works on -1..1.
constexpr double AXIS_SCALE = 32767.0;

// The flush makes a message appear at once even when the stream is a pipe or a file, which is
// otherwise buffered.
void say(FILE* stream, const std::string& text) {
  std::fputs(text.c_str(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

// Where the prompt is written: the terminal itself when the token is typed there, else the
// error stream (a piped token). Closed again with the prompt.
class PromptOutput {
 public:
  // A terminal on standard input is prompted through /dev/tty, so the prompt is seen even with the
  // error stream redirected. If /dev/tty cannot be opened, the descriptor keeps its default.
  PromptOutput() {
    if (isatty(STDIN_FILENO)) {
      const int tty = ::open("/dev/tty", O_WRONLY | O_CLOEXEC);
      if (tty >= 0) fd_ = tty;
    }
  }
  ~PromptOutput() {
    // The error stream is only borrowed: later failure messages still need it open.
    if (fd_ != STDERR_FILENO) ::close(fd_);
  }
  PromptOutput(const PromptOutput&) = delete;
  PromptOutput& operator=(const PromptOutput&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_ = STDERR_FILENO;
};

// SDL_DestroyRenderer also frees the textures made with it, so a TexturePtr has to be gone before
// its renderer is.
struct TextureFree {
  void operator()(SDL_Texture* texture) const { SDL_DestroyTexture(texture); }
};
using TexturePtr = std::unique_ptr<SDL_Texture, TextureFree>;

// SDL and its add-ons for one run, shut down in reverse on every way out.
class Media {
 public:
  Media() {
    if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS | SDL_INIT_JOYSTICK) != 0) {
      throw Error(std::string("SDL could not start: ") + SDL_GetError());
    }
    if (auto reason = invisible_display_reason()) {
      SDL_Quit();
      throw Error("SDL could not start: " + *reason);
    }
    if (TTF_Init() != 0) throw Error(std::string("Fonts could not start: ") + TTF_GetError());
    IMG_Init(IMG_INIT_JPG);
  }
  // Objects go before the library they came from: the font before TTF_Quit, the renderer before
  // its window. The null checks let this run after a start that stopped half-way, such as a window
  // without a renderer.
  ~Media() {
    if (font) TTF_CloseFont(font);
    if (renderer) SDL_DestroyRenderer(renderer);
    if (window) SDL_DestroyWindow(window);
    if (joystick) SDL_JoystickClose(joystick);
    IMG_Quit();
    TTF_Quit();
    // The session has joined its sound feeder by now: nothing else uses the mixer.
    if (mixer_open) Mix_CloseAudio();
    SDL_Quit();
  }
  Media(const Media&) = delete;
  Media& operator=(const Media&) = delete;

  // Null means not opened yet. run(), open_mixer() and read_joystick() fill these in, and from
  // then on Media closes them.
  SDL_Window* window = nullptr;
  SDL_Renderer* renderer = nullptr;
  TTF_Font* font = nullptr;
  SDL_Joystick* joystick = nullptr;
  bool mixer_open = false;
};

// The copy beside the program wins; the system font is tried only when that one does not open. The
// caller takes ownership.
TTF_Font* open_font() {
  const auto beside = program_folder() / FONT_FILE;
  for (const std::filesystem::path& path : {beside, std::filesystem::path(SYSTEM_FONT)}) {
    if (TTF_Font* font = TTF_OpenFont(path.c_str(), FONT_SIZE)) return font;
  }
  throw Error(std::string("The font ") + FONT_FILE + " is missing beside the program");
}

// Opens the mixer; returns whether it runs exactly as the stream's PCM needs.
bool open_mixer(Media& media) {
  // Without a sound device the rest still runs: audio is its own subsystem here.
  if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return false;
  if (Mix_OpenAudioDevice(MIXER_RATE, AUDIO_S16SYS, AUDIO_CHANNELS, MIXER_BUFFER, nullptr, 0) != 0) return false;
  // Set before the checks below, so that a device opened with the wrong format is still closed by
  // Media although this returns false.
  media.mixer_open = true;
  int rate = 0, channels = 0;
  Uint16 format = 0;
  if (Mix_QuerySpec(&rate, &format, &channels) == 0) return false;
  // The device was asked for in the machine's own byte order but is compared with little-endian,
  // so a big-endian machine ends up without sound instead of playing swapped samples.
  if (rate != MIXER_RATE || format != AUDIO_S16LSB || channels != AUDIO_CHANNELS) return false;
  // An argument of -1 only reports the channel count. With 8 channels the first test passes; with
  // 0 the second asks for one, which is enough for channel 0.
  return Mix_AllocateChannels(-1) > AUDIO_CHANNEL || Mix_AllocateChannels(AUDIO_CHANNEL + 1) > AUDIO_CHANNEL;
}

// SDL refreshes this array when events are pumped, so handle_events() must run earlier in the same
// pass for the keys to be current.
Keys read_keys() {
  const Uint8* state = SDL_GetKeyboardState(nullptr);
  // By key, not by position, so the letters follow the keyboard layout.
  auto down = [state](SDL_Keycode key) { return state[SDL_GetScancodeFromKey(key)] != 0; };
  Keys keys;
  keys.w = down(SDLK_w);
  keys.a = down(SDLK_a);
  keys.s = down(SDLK_s);
  keys.d = down(SDLK_d);
  keys.up = down(SDLK_UP);
  keys.down = down(SDLK_DOWN);
  keys.left = down(SDLK_LEFT);
  keys.right = down(SDLK_RIGHT);
  keys.space = down(SDLK_SPACE);
  keys.r = down(SDLK_r);
  keys.q = down(SDLK_q);
  keys.e = down(SDLK_e);
  keys.enter = down(SDLK_RETURN);
  keys.tab = down(SDLK_TAB);
  keys.f = down(SDLK_f);
  keys.left_ctrl = down(SDLK_LCTRL);
  keys.left_shift = down(SDLK_LSHIFT);
  return keys;
}

// Opens joystick 0 once one is present and lets go of it when it is unplugged.
std::optional<Joystick> read_joystick(Media& media) {
  // The unplugged stick is dropped first, so another one can be opened in the same call. If
  // opening fails the pointer stays null and the next call tries again.
  if (media.joystick && !SDL_JoystickGetAttached(media.joystick)) {
    SDL_JoystickClose(media.joystick);
    media.joystick = nullptr;
  }
  if (!media.joystick && SDL_NumJoysticks() > 0) media.joystick = SDL_JoystickOpen(0);
  if (!media.joystick) return std::nullopt;
  Joystick state;
  for (int i = 0; i < SDL_JoystickNumAxes(media.joystick); ++i) {
    // 32767 becomes exactly 1, 0 stays 0 and 16384 becomes about 0.5.
    state.axes.push_back(SDL_JoystickGetAxis(media.joystick, i) / AXIS_SCALE);
  }
  for (int i = 0; i < SDL_JoystickNumButtons(media.joystick); ++i) {
    state.buttons.push_back(SDL_JoystickGetButton(media.joystick, i) != 0);
  }
  return state;
}

// A line of text kept as a texture until the text changes: a frame redraws, it does not re-render.
class TextLine {
 public:
  // Only the text is compared with the cached one, so a given TextLine must keep the same
  // renderer, font and colours from call to call. A background gives a solid box behind the
  // letters; without one they are blended over what is there.
  void draw(SDL_Renderer* renderer, TTF_Font* font, const std::string& text, int x, int y, SDL_Color color,
            const SDL_Color* background = nullptr) {
    if (text.empty()) return;
    if (!texture_ || text != text_) {
      texture_.reset();
      text_ = text;
      SDL_Surface* surface = background ? TTF_RenderUTF8_Shaded(font, text.c_str(), color, *background)
                                        : TTF_RenderUTF8_Blended(font, text.c_str(), color);
      // The old texture is already gone, so after a failure here the next draw tries again even
      // with the same text.
      if (!surface) return;
      texture_.reset(SDL_CreateTextureFromSurface(renderer, surface));
      w_ = surface->w;
      h_ = surface->h;
      SDL_FreeSurface(surface);
      if (!texture_) return;
    }
    SDL_Rect place{x, y, w_, h_};
    SDL_RenderCopy(renderer, texture_.get(), nullptr, &place);
  }

 private:
  std::string text_;
  TexturePtr texture_;
  int w_ = 0, h_ = 0;
};

// A text broken to the window's width, each line kept like a TextLine until the text or the width
// changes. Lines run down from (x, y).
class FittedText {
 public:
  void draw(SDL_Renderer* renderer, TTF_Font* font, const std::string& text, int x, int y, int width, SDL_Color color) {
    if (text.empty()) return;
    if (text != text_ || width != width_) {
      text_ = text;
      width_ = width;
      // fit_lines breaks the text using the pixel widths this callback measures. A line that
      // cannot be measured counts as 0 wide.
      texts_ = fit_lines(text, width, [font](const std::string& line) {
        int w = 0, h = 0;
        return TTF_SizeUTF8(font, line.c_str(), &w, &h) == 0 ? w : 0;
      });
      lines_.clear();
      // Keeps one TextLine for each entry of texts_, since the loop below uses the same index for
      // both.
      lines_.resize(texts_.size());
    }
    const int skip = TTF_FontLineSkip(font);
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      lines_[i].draw(renderer, font, texts_[i], x, y + skip * static_cast<int>(i), color);
    }
  }

 private:
  std::string text_;
  int width_ = 0;
  std::vector<std::string> texts_;
  std::vector<TextLine> lines_;
};

// The window loop and what it keeps between frames.
class Window {
 public:
  // Keeps references only: media, net and args must outlive the window. `audio` tells whether
  // there is a mixer channel for the M key to mute.
  Window(Media& media, Network& net, const LegacyArgs& args, bool audio)
      : media_(media), net_(net), args_(args), audio_(audio) {}

  void run() {
    // Takes the starting focus from the window itself; from here on it follows the focus events.
    focused_ = (SDL_GetWindowFlags(media_.window) & SDL_WINDOW_INPUT_FOCUS) != 0;
    double next_frame = monotonic();
    stats_started_ = monotonic();
    while (!net_.stopped.is_set() && !interrupted()) {
      if (!handle_events()) break;
      const bool recenter = net_.mouse_mode == MOUSE_RECENTER;
      if (recenter && focused_ && captured_ && !capture_changed_) recenter_mouse(media_.window, net_);
      const PadVector pad = sample_pad();
      update(pad);
      // An unchanged frame is not drawn again: in software each present costs a full copy.
      const Shown now_showing{picture_, picture_ ? std::string() : error_, show_stats_, muted_, stats_,
                              audio_line_};
      // While a picture is held, error_ is compared as empty because draw() does not show it then,
      // so a changed message costs no redraw.
      if (repaint_ || now_showing != shown_) {
        draw();
        SDL_RenderPresent(media_.renderer);
        shown_ = now_showing;
        repaint_ = false;
      }
      // Steps from the planned time, not from now, so small delays do not add up. From a plan of
      // 2.000 s the next is about 2.0167: a pass ending at 2.010 sleeps 6 ms. One ending at 2.050
      // restarts the plan there, so missed frames are dropped instead of run in a burst.
      next_frame += FRAME_INTERVAL;
      const double now = monotonic();
      if (next_frame > now) {
        SDL_Delay(static_cast<Uint32>((next_frame - now) * 1000.0));
      } else {
        next_frame = now;
      }
    }
  }

  // run() of the client calls this while the window and the session both still exist, since
  // set_mouse_capture needs both.
  void release() {
    if (captured_) set_mouse_capture(media_.window, net_, false);
    captured_ = false;
  }

 private:
  void set_capture(bool on) {
    // Never under the session's lock: the capture takes it itself.
    set_mouse_capture(media_.window, net_, on);
    // Marks the pass even when the capture was already in the wanted state, so F1 and a lost focus
    // also hold back mouse look until the next pass.
    captured_ = on;
    capture_changed_ = true;
  }

  bool handle_events() {
    capture_changed_ = false;
    SDL_Event event;
    while (SDL_PollEvent(&event)) {
      switch (event.type) {
        case SDL_QUIT:
          return false;
        case SDL_WINDOWEVENT:
          // In these cases the window's contents may be lost or its size new while nothing in
          // Shown differs, so the comparison in run() would not redraw.
          if (event.window.event == SDL_WINDOWEVENT_EXPOSED || event.window.event == SDL_WINDOWEVENT_SIZE_CHANGED ||
              event.window.event == SDL_WINDOWEVENT_SHOWN || event.window.event == SDL_WINDOWEVENT_RESTORED) {
            repaint_ = true;
          }
          // Losing focus frees the mouse, but regaining it does not capture it again: that takes a
          // click.
          if (event.window.event == SDL_WINDOWEVENT_FOCUS_LOST) {
            focused_ = false;
            set_capture(false);
          } else if (event.window.event == SDL_WINDOWEVENT_FOCUS_GAINED) {
            focused_ = true;
          }
          break;
        case SDL_KEYDOWN:
          // A held key acts once: the keyboard's own repeats would toggle the statistics and the
          // sound on and off for as long as it is held.
          if (event.key.repeat) break;
          if (event.key.keysym.sym == SDLK_F1) {
            set_capture(false);
          } else if (event.key.keysym.sym == SDLK_F2) {
            show_stats_ = !show_stats_;
          } else if (event.key.keysym.sym == SDLK_m && audio_) {
            muted_ = !muted_;
            // Unmuting works the level out from the option again: 0.8 * 128 is 102.4, which gives
            // 102.
            Mix_Volume(AUDIO_CHANNEL, muted_ ? 0 : static_cast<int>(round_half_even(args_.volume * MIX_MAX_VOLUME)));
          }
          break;
        case SDL_MOUSEBUTTONDOWN:
          if (event.button.button == SDL_BUTTON_LEFT && focused_ && !captured_) set_capture(true);
          break;
        case SDL_MOUSEMOTION:
          // In recenter mode run() calls recenter_mouse once a pass instead of using these events.
          // The lock is taken for one event at a time because set_capture, which may run in this
          // same loop, takes it too.
          if (focused_ && captured_ && !capture_changed_ && net_.mouse_mode != MOUSE_RECENTER) {
            std::lock_guard guard(net_.lock);
            net_.mouse_look.motion_event({event.motion.xrel, event.motion.yrel}, {event.motion.x, event.motion.y},
                                         net_.mouse_mode == MOUSE_ABSOLUTE);
          }
          break;
        default:
          break;
      }
    }
    return true;
  }

  PadVector sample_pad() {
    const Uint32 buttons = SDL_GetMouseState(nullptr, nullptr);
    // The last value is false in the pass that switched the capture, so the click that captures
    // the mouse is not reported as one made with it captured.
    MouseButtons mouse{(buttons & SDL_BUTTON_LMASK) != 0, (buttons & SDL_BUTTON_RMASK) != 0,
                       captured_ && !capture_changed_};
    std::optional<Joystick> joystick;
    if (args_.gamepad) joystick = read_joystick(media_);
    // The joystick state is a local, so the pointer is good only during this call; null means no
    // stick or no --gamepad.
    return legacy_pad(focused_, read_keys(), mouse, joystick ? &*joystick : nullptr);
  }

  // Exchanges everything with the session under one short lock. Decoding and drawing then work on
  // the window's own members, so a slow picture does not hold the session up.
  void update(const PadVector& pad) {
    const double now = monotonic();
    std::lock_guard guard(net_.lock);
    net_.pad = pad;
    picture_ = net_.frame;
    error_ = net_.error;
    // An output error takes precedence over the general audio message when both are set.
    audio_line_ = !net_.audio_output_error.empty() ? net_.audio_output_error : net_.audio_error;
    if (now - stats_started_ >= STATS_PERIOD) {
      const double age = frame_age_ms(now * 1000.0, net_.clock_offset_ms, net_.frame_timestamp);
      // Passes the time that really went by and the growth of each counter since the last report:
      // 150 frames then and 180 now gives 30. The baselines below then move up together, so no
      // frame is counted twice.
      stats_ = stats_text(now - stats_started_, net_.frames_received - stats_received_, displayed_ - stats_displayed_,
                          net_.video_bytes - stats_bytes_, age);
      stats_started_ = now;
      stats_received_ = net_.frames_received;
      stats_bytes_ = net_.video_bytes;
      stats_displayed_ = displayed_;
    }
  }

  void draw() {
    SDL_Renderer* renderer = media_.renderer;
    SDL_SetRenderDrawColor(renderer, BACKGROUND.r, BACKGROUND.g, BACKGROUND.b, 255);
    SDL_RenderClear(renderer);
    if (picture_ && picture_ != decoded_from_) {
      // Noted before decoding, so a picture that fails is tried once and not again on each redraw.
      decoded_from_ = picture_;
      source_.reset();
      texture_.reset();
      auto decoded = decode_picture(*picture_);
      if (auto* surface = std::get_if<SurfacePtr>(&decoded)) {
        // SDL_SoftStretchLinear needs 32-bit surfaces of the same format, so every picture is
        // brought to the one scale_picture() uses.
        source_.reset(SDL_ConvertSurfaceFormat(surface->get(), SDL_PIXELFORMAT_XRGB8888, 0));
        picture_error_ = source_ ? "" : std::string(PICTURE_UNREADABLE) + SDL_GetError();
        // Counts pictures decoded, not redraws: an exposed window or new statistics do not raise
        // it.
        if (source_) displayed_ += 1;
      } else {
        picture_error_ = std::get<std::string>(decoded);
      }
    }
    int w = 0, h = 0;
    SDL_GetRendererOutputSize(renderer, &w, &h);
    if (picture_ && source_) {
      const Placement place = fit_picture(w, h);
      // Also true after a failed scaling, which leaves no texture, so the next redraw tries again.
      if (!texture_ || texture_size_ != std::make_pair(place.w, place.h)) scale_picture(place.w, place.h);
      SDL_Rect target{place.x, place.y, place.w, place.h};
      if (texture_) SDL_RenderCopy(renderer, texture_.get(), nullptr, &target);
    } else {
      // A picture that cannot be decoded is reported in the error line's place. Long texts break
      // into lines within the window, the same margin on either side.
      error_line_.draw(renderer, media_.font, picture_ ? picture_error_ : error_, ERROR_X, ERROR_Y,
                       std::max(1, w - 2 * ERROR_X), ERROR_TEXT);
    }
    if (show_stats_) {
      // The mute note is added here and not stored in stats_, so it follows the M key at once
      // instead of waiting for the next report.
      const std::string first = stats_.empty() ? stats_ : stats_ + (muted_ ? " | muted" : "");
      const std::string second = args_.no_audio ? std::string("Audio disabled") : audio_line_;
      stats_line_.draw(renderer, media_.font, first, 12, 12, STATS_TEXT, &BACKGROUND);
      audio_line_text_.draw(renderer, media_.font, second, 12, 38, STATS_TEXT, &BACKGROUND);
    }
  }

  // Scales the picture once per picture and window size, smoothly unless the size already
  // matches; every frame in between copies it as it is.
  void scale_picture(int w, int h) {
    texture_.reset();
    texture_size_ = {w, h};
    if (source_->w == w && source_->h == h) {
      texture_.reset(SDL_CreateTextureFromSurface(media_.renderer, source_.get()));
      return;
    }
    SurfacePtr scaled(SDL_CreateRGBSurfaceWithFormat(0, w, h, 32, SDL_PIXELFORMAT_XRGB8888));
    // Leaves texture_ null, and draw() then shows only the background.
    if (!scaled || SDL_SoftStretchLinear(source_.get(), nullptr, scaled.get(), nullptr) != 0) return;
    texture_.reset(SDL_CreateTextureFromSurface(media_.renderer, scaled.get()));
  }

  // What a frame shows; the window is drawn again only when it changes.
  struct Shown {
    Picture picture;
    std::string error;
    bool stats = false;
    bool muted = false;
    std::string stats_text;
    std::string audio_line;
    // Compares every member. Anything new that draw() shows must be added to this struct, or a
    // change in it will not reach the screen.
    bool operator==(const Shown&) const = default;
  };

  Media& media_;
  Network& net_;
  const LegacyArgs& args_;
  bool audio_;
  bool focused_ = false;
  bool captured_ = false;
  bool capture_changed_ = false;
  bool show_stats_ = false;
  bool muted_ = false;
  Picture picture_;
  Picture decoded_from_;
  // Kept at full size so that each resize scales from the original and not from an already scaled
  // copy.
  SurfacePtr source_;
  TexturePtr texture_;
  std::pair<int, int> texture_size_{0, 0};
  FittedText error_line_;
  TextLine stats_line_, audio_line_text_;
  std::string picture_error_;
  std::string error_;
  std::string audio_line_;
  // Shown until the first statistics period has passed.
  std::string stats_ = "Connecting media...";
  Shown shown_;
  // Starts true so that the first pass draws whatever the comparison says.
  bool repaint_ = true;
  double stats_started_ = 0;
  long long stats_received_ = 0, stats_bytes_ = 0, stats_displayed_ = 0;
  long long displayed_ = 0;
};

int run(const LegacyArgs& args) {
  std::string token;
  if (args.token) {
    token = *args.token;
  } else {
    try {
      PromptOutput output;
      // The interrupt descriptor wakes the prompt, so an interrupt ends it without a Return. The
      // prompt's output closes with this block, before the host is contacted.
      token = read_token({STDIN_FILENO, output.fd(), interrupt_fd()});
    } catch (const PromptInterrupted&) {
      return 0;
    } catch (const Error& failure) {
      say(stderr, std::string("veltrane-client: ") + failure.what());
      return 1;
    }
  }

  std::shared_ptr<Network> net;
  try {
    net = std::make_shared<Network>(args.host, token, args.mouse_sensitivity);
  } catch (const InvalidValue& refusal) {
    // The token itself is unusable: nothing was sent.
    say(stderr, std::string("veltrane-client: ") + refusal.what());
    return 1;
  } catch (const Error& failure) {
    say(stderr, "veltrane-client: the host at " + args.host + " refused or could not be reached: " + failure.what());
    return 1;
  }
  net->mouse_mode = args.mouse_mode;
  // An interrupt that came while connecting ends the run before any window appears.
  if (interrupted()) return 0;

  Media media;
  // Stays empty when there is no usable sound; the session and the window both learn it from this.
  std::optional<int> channel;
  if (args.no_audio) {
    std::lock_guard guard(net->lock);
    // Window::update() picks this text up as the audio line of the statistics.
    net->audio_error = "Audio disabled";
  } else if (open_mixer(media)) {
    channel = AUDIO_CHANNEL;
    Mix_Volume(AUDIO_CHANNEL, static_cast<int>(round_half_even(args.volume * MIX_MAX_VOLUME)));
  } else {
    say(stdout, "Audio output unavailable. Check the Ubuntu sound output device; video and input remain available.");
    std::lock_guard guard(net->lock);
    net->audio_error = "Ubuntu audio output unavailable; check the sound output device";
  }

  media.window = SDL_CreateWindow(window_caption(args.mouse_mode).c_str(), SDL_WINDOWPOS_CENTERED,
                                  SDL_WINDOWPOS_CENTERED, WINDOW_WIDTH, WINDOW_HEIGHT, SDL_WINDOW_RESIZABLE);
  if (!media.window) throw Error(std::string("The window could not open: ") + SDL_GetError());
  // Drawn in software into the window's own framebuffer: no GL context for a picture a frame.
  media.renderer = SDL_CreateRenderer(media.window, -1, SDL_RENDERER_SOFTWARE);
  if (!media.renderer) throw Error(std::string("The window could not be drawn: ") + SDL_GetError());
  // After the renderer, which may have SDL write the title again.
  settle_window_title(media.window);
  media.font = open_font();

  // Declared after media and so destroyed first, while the renderer its textures belong to still
  // exists.
  Window window(media, *net, args, channel.has_value());
  // The exit steps run however the loop ends, and before the mixer closes.
  std::string ended_by;
  try {
    net->start(channel);
    window.run();
  } catch (...) {
    // The same two steps as after a normal end, done here before the error goes on to
    // legacy_main().
    window.release();
    net->finish();
    throw;
  }
  window.release();
  ended_by = net->finish();
  if (!ended_by.empty()) say(stdout, ended_by);
  return 0;
}

}  // namespace

int legacy_main(const std::vector<std::string>& arguments) {
  auto parsed = parse_legacy_command_line(arguments);
  if (auto* exit = std::get_if<LegacyExit>(&parsed)) {
    // Help goes to standard output so it can be piped, a usage error to the error stream.
    std::fputs(exit->text.c_str(), exit->status == 0 ? stdout : stderr);
    std::fflush(exit->status == 0 ? stdout : stderr);
    return exit->status;
  }
  try {
    return run(std::get<LegacyArgs>(parsed));
  } catch (const std::exception& failure) {
    say(stderr, std::string("veltrane-client: ") + failure.what());
    return 1;
  }
}

}  // namespace veltrane::legacy
