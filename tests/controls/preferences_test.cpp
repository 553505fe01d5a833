/*
 * Checks how Preferences finds, reads, validates and saves the player's settings file.
 * Constructing a Preferences reads the environment and the file at once, so the tests set both up
 * first and construct a second object to see what was really stored. Bad values fall back to
 * defaults field by field, while unreadable text loses the whole file. Saving goes through a
 * temporary file and a rename, so a failure must leave the old file untouched.
 */
#include "controls/preferences.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include "platform/error.h"
#include "session/public_host.h"

namespace veltrane {
namespace {

namespace fs = std::filesystem;

// Gives each test its own settings folder in a temporary directory, so the player's real settings
// are neither read nor overwritten. SetUp sets LOCALAPPDATA again each time, which undoes changes
// made by an earlier test.
class PreferencesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An array and not a pointer to a literal, because mkdtemp writes the final name into it.
    char pattern[] = "/tmp/veltrane-prefs-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    base = pattern;
    setenv("LOCALAPPDATA", base.c_str(), 1);
    // The folder is not created here. Tests that need it call write_settings() or save first.
    folder = base / "VeltraneClient";
    file = folder / "settings.json";
  }
  void TearDown() override {
    ::chmod(folder.c_str(), 0700);
    fs::remove_all(base);
  }

  void write_settings(std::string_view text) const {
    fs::create_directories(folder);
    // The temporary stream closes at the end of the statement, so the text is on file before a
    // test loads it.
    std::ofstream(file, std::ios::binary) << text;
  }
  std::string read_settings() const {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // The folder must exist, or the directory iterator throws. The name pattern is that of the files
  // save() writes before the rename.
  std::vector<std::string> temporary_files() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("settings-") && name.ends_with(".tmp")) names.push_back(name);
    }
    return names;
  }

  fs::path base, folder, file;
};

// The exact text of a default file, compared byte for byte: key order, two-space indents, one
// array element per line and reals with a decimal part all count.
const char* const DEFAULT_FILE = R"({
  "address": "https://play.veltrane.net",
  "name": "Guest",
  "team": "red",
  "sensitivity": 1.0,
  "volume": 0.8,
  "prompts": "Auto",
  "controller_sensitivity": 1.0,
  "aim_assist": "auto",
  "fullscreen": false,
  "window_size": [
    1000,
    740
  ],
  "buttons": {
    "Jump": 0,
    "Weapon": 1,
    "Secondary weapon": 2,
    "Action": 3,
    "Shoulder action": 10,
    "Left shoulder": 9,
    "Left stick": 7,
    "Right stick": 8,
    "D-pad up": 11,
    "D-pad down": 12,
    "D-pad left": 13,
    "D-pad right": 14
  },
  "lobby_music": true,
  "mouse_buttons": {
    "Fire": 1,
    "Secondary fire": 3
  },
  "keys": {
    "Forward": "W",
    "Back": "S",
    "Strafe left": "A",
    "Strafe right": "D",
    "Aim left": "Left",
    "Aim right": "Right",
    "Aim up": "Up",
    "Aim down": "Down",
    "Jump": "Space",
    "Weapon": "R",
    "Secondary weapon": "Q",
    "Action": "E",
    "Shoulder action": "F",
    "Fire": "Left Ctrl",
    "Secondary fire": "Left Shift"
  }
})";

TEST_F(PreferencesTest, NoFileGivesTheDefaultsAndTheExactFileText) {
  const Preferences preferences;
  EXPECT_EQ(preferences.path, file);
  // The text above spells the address out, so a change to PUBLIC_URL has to be made there too.
  EXPECT_EQ(preferences.address, PUBLIC_URL);
  EXPECT_EQ(preferences.name, "Guest");
  EXPECT_EQ(preferences.team, "red");
  EXPECT_EQ(preferences.sensitivity, 1.0);
  EXPECT_EQ(preferences.volume, 0.8);
  EXPECT_EQ(preferences.window_size, (std::array<int, 2>{1000, 740}));
  EXPECT_EQ(preferences.keys, default_key_bindings());
  EXPECT_EQ(preferences.to_json(), DEFAULT_FILE);

  preferences.save();
  EXPECT_EQ(read_settings(), DEFAULT_FILE);  // no line break after the closing brace
  EXPECT_TRUE(temporary_files().empty());
  // What was written reads back unchanged.
  EXPECT_EQ(Preferences().to_json(), DEFAULT_FILE);
}

// Each file text is paired with the change it should make to the defaults. Numbers must have the
// right type: true is no number, 1 is no boolean and 800.0 is no window width, though 10 will do
// for a real. An address is measured before trimming: 107 spaces plus 21 characters make 128 and
// pass, and one more space is refused.
TEST_F(PreferencesTest, FileTextsAndTheFieldsTheyYield) {
  // Built before any file is written, as it would otherwise pick up the file's values.
  const Preferences defaults;
  using Change = std::function<void(Preferences&)>;
  const Change unchanged = [](Preferences&) {};
  // The key and button sections load after the plain fields, in the order keys, mouse_buttons,
  // buttons. A section that is not an object stops loading there: what came before it is kept and
  // later sections stay at their defaults. A bad entry inside a section is skipped alone.
  const struct {
    const char* what;
    std::string text;
    Change expected;
  } cases[] = {
      {"an array", "[]", unchanged},
      {"a number", "3", unchanged},
      {"not JSON", "{\"name\": \"Bob\",", unchanged},
      {"invalid UTF-8 in a string", "{\"name\": \"Bob\", \"team\": \"\xff\"}", unchanged},
      // Editors on Windows may put a byte order mark in front: it does not cost the player the settings.
      {"a byte order mark", "\xEF\xBB\xBF{\"name\": \"Bob\"}", [](Preferences& p) { p.name = "Bob"; }},
      {"empty object", "{}", unchanged},
      {"sensitivity 10", R"({"sensitivity": 10})", [](Preferences& p) { p.sensitivity = 10; }},
      {"sensitivity 10.01", R"({"sensitivity": 10.01})", unchanged},
      {"sensitivity 0.05", R"({"sensitivity": 0.05})", [](Preferences& p) { p.sensitivity = 0.05; }},
      {"sensitivity 0.04", R"({"sensitivity": 0.04})", unchanged},
      {"sensitivity true", R"({"sensitivity": true})", unchanged},
      {"sensitivity as a string", R"({"sensitivity": "2"})", unchanged},
      {"NaN fails its field only", R"({"sensitivity": NaN, "volume": 0.5})", [](Preferences& p) { p.volume = 0.5; }},
      {"Infinity", R"({"controller_sensitivity": Infinity, "team": "blue"})", [](Preferences& p) { p.team = "blue"; }},
      {"-Infinity", R"({"volume": -Infinity})", unchanged},
      {"volume 0 and 1", R"({"volume": 0, "controller_sensitivity": 2.5})",
       [](Preferences& p) { p.volume = 0, p.controller_sensitivity = 2.5; }},
      {"volume above 1", R"({"volume": 1.5})", unchanged},
      {"window 480x8192", R"({"window_size": [480, 8192]})", [](Preferences& p) { p.window_size = {480, 8192}; }},
      {"window too narrow", R"({"window_size": [479, 600]})", unchanged},
      {"window width as a real", R"({"window_size": [800.0, 600]})", unchanged},
      {"window of three", R"({"window_size": [800, 600, 1]})", unchanged},
      {"window as an object", R"({"window_size": {"w": 800, "h": 600}})", unchanged},
      {"window with a boolean", R"({"window_size": [true, 600]})", unchanged},
      {"name trimmed", R"({"name": "  Bob_1-x  "})", [](Preferences& p) { p.name = "Bob_1-x"; }},
      {"name of 12", R"({"name": "abcdefghijkl"})", [](Preferences& p) { p.name = "abcdefghijkl"; }},
      {"name of 13", R"({"name": "abcdefghijklm"})", unchanged},
      {"name starting with _", R"({"name": "_bob"})", unchanged},
      {"empty name", R"({"name": ""})", unchanged},
      {"non-ASCII name", R"({"name": "J\u00f6rg"})", unchanged},
      {"team with a capital", R"({"team": "Blue"})", unchanged},
      {"team as a number", R"({"team": 1})", unchanged},
      {"LAN address trimmed", R"({"address": " 192.168.1.20:8765 "})",
       [](Preferences& p) { p.address = "192.168.1.20:8765"; }},
      {"refused address", R"({"address": "ftp://example.com"})", unchanged},
      {"129 characters counting the white space", "{\"address\": \"" + std::string(108, ' ') + "https://a.example.com\"}",
       unchanged},
      {"128 characters counting the white space", "{\"address\": \"" + std::string(107, ' ') + "https://a.example.com\"}",
       [](Preferences& p) { p.address = "https://a.example.com"; }},
      {"retired host", R"({"address": "LOBBY.VELTRANE.NET"})", unchanged},
      {"retired host with https", R"({"address": "https://Lobby.Veltrane.Net"})", unchanged},
      {"retired host with a slash stays", R"({"address": "lobby.veltrane.net/"})",
       [](Preferences& p) { p.address = "lobby.veltrane.net/"; }},
      {"retired host with a port stays", R"({"address": "https://lobby.veltrane.net:8443"})",
       [](Preferences& p) { p.address = "https://lobby.veltrane.net:8443"; }},
      {"prompts", R"({"prompts": "PlayStation", "aim_assist": "off"})",
       [](Preferences& p) { p.prompts = "PlayStation", p.aim_assist = "off"; }},
      {"prompts and aim assist in the wrong case", R"({"prompts": "xbox", "aim_assist": "On"})", unchanged},
      {"lobby music 0", R"({"lobby_music": 0})", unchanged},
      {"lobby music false", R"({"lobby_music": false})", [](Preferences& p) { p.lobby_music = false; }},
      {"fullscreen 1", R"({"fullscreen": 1})", unchanged},
      {"fullscreen true", R"({"fullscreen": true})", [](Preferences& p) { p.fullscreen = true; }},
      {"keys: unknown name skipped, right ctrl taken", R"({"keys": {"Jump": "nonsense", "Fire": "Right Ctrl"}})",
       [](Preferences& p) { p.keys.set("Fire", key_from_name("right ctrl")); }},
      {"keys: a non-string and an unknown action", R"({"keys": {"Jump": 32, "Dance": "x", "Back": "x"}})",
       [](Preferences& p) { p.keys.set("Back", key_from_name("x")); }},
      {"keys null ends loading", R"({"name": "Bob", "keys": null, "mouse_buttons": {"Fire": 2}, "buttons": {"Jump": 3}})",
       [](Preferences& p) { p.name = "Bob"; }},
      {"mouse buttons as a list ends loading",
       R"({"keys": {"Jump": "j"}, "mouse_buttons": [1], "buttons": {"Jump": 3}})",
       [](Preferences& p) { p.keys.set("Jump", key_from_name("j")); }},
      {"buttons: 15 and true refused", R"({"buttons": {"Jump": 15, "Weapon": true, "Action": 6}})",
       [](Preferences& p) { p.buttons.set("Action", 6); }},
      {"buttons: real refused", R"({"buttons": {"Jump": 2.0}})", unchanged},
      {"mouse buttons 0..5", R"({"mouse_buttons": {"Fire": 0, "Secondary fire": 6}})",
       [](Preferences& p) { p.mouse_buttons.set("Fire", 0); }},
      {"duplicate keys: the last wins", R"({"team": "blue", "team": "green"})", [](Preferences& p) { p.team = "green"; }},
  };
  for (const auto& test : cases) {
    write_settings(test.text);
    Preferences expected = defaults;
    test.expected(expected);
    const Preferences loaded;
    // Comparing the whole text also catches a field that changed when it should not have.
    EXPECT_EQ(loaded.to_json(), expected.to_json()) << test.what;
  }
}

TEST_F(PreferencesTest, CommandLineValuesWinAndArePersisted) {
  write_settings(R"({"volume": 0.6, "sensitivity": 4})");
  // The arguments are sensitivity and volume. An empty one leaves the file's value, so sensitivity
  // stays 4.
  Preferences preferences(std::nullopt, 0.3);
  EXPECT_EQ(preferences.volume, 0.3);
  EXPECT_EQ(preferences.sensitivity, 4.0);
  preferences.save();
  // The comma is part of the search, so a longer form such as 0.30000000000000004 would not match.
  EXPECT_NE(read_settings().find("\"volume\": 0.3,"), std::string::npos);
  EXPECT_EQ(Preferences().volume, 0.3);
  // The file holds 4 at this point, so 2.5 can only come from the argument.
  EXPECT_EQ(Preferences(2.5).sensitivity, 2.5);
}

TEST_F(PreferencesTest, RealsAreWrittenInTheirShortestForm) {
  Preferences preferences;
  preferences.sensitivity = 0.38;  // a value the menu steps to
  preferences.volume = 0.00001;
  preferences.controller_sensitivity = 10;
  const std::string text = preferences.to_json();
  // The shortest text that reads back as the same double, with an exponent for very small values.
  // Whole numbers keep a decimal part, as in 10.0 below.
  EXPECT_NE(text.find("\"sensitivity\": 0.38,\n  \"volume\": 1e-05,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"controller_sensitivity\": 10.0,"), std::string::npos) << text;
  preferences.save();
  const Preferences loaded;
  // Exact equality is right here, since the shortest form loses nothing.
  EXPECT_EQ(loaded.sensitivity, 0.38);
  EXPECT_EQ(loaded.volume, 0.00001);
}

TEST_F(PreferencesTest, NonAsciiIsEscapedAndReadsBack) {
  Preferences preferences;
  const KeyCode e_acute = 0xE9;  // a key on some national layouts
  // The rest of the test depends on this key having a name outside ASCII, here é as two UTF-8
  // bytes.
  ASSERT_EQ(key_name(e_acute), "\xC3\xA9");
  preferences.keys.set("Jump", e_acute);
  preferences.save();
  const std::string text = read_settings();
  EXPECT_NE(text.find(R"("Jump": "\u00e9")"), std::string::npos);
  // The parameter is unsigned because a signed char would make bytes from 0x80 up negative, and
  // they would pass the test.
  EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x80; }));
  EXPECT_EQ(Preferences().keys.at("Jump"), e_acute);
}

TEST_F(PreferencesTest, RememberLobby) {
  Preferences preferences;
  preferences.remember_lobby("  192.168.0.5:9000\t", " Ann ", "yellow");
  EXPECT_EQ(preferences.address, "192.168.0.5:9000");
  EXPECT_EQ(preferences.name, "Ann");
  EXPECT_EQ(preferences.team, "yellow");
  // Each field is judged on its own; a failing one keeps its value.
  preferences.remember_lobby("not an address at all", "Bo", "Pink");
  EXPECT_EQ(preferences.address, "192.168.0.5:9000");
  EXPECT_EQ(preferences.name, "Bo");
  EXPECT_EQ(preferences.team, "yellow");
  // An empty optional leaves its field alone, and a name that is not valid UTF-8 is refused.
  preferences.remember_lobby(std::nullopt, "\xff", std::nullopt);
  EXPECT_EQ(preferences.name, "Bo");
  // Unicode spaces are trimmed too: a no-break space in front and an ideographic space behind. The
  // name's literal is split because the C of Cy is a hex digit and would join the escape before
  // it.
  preferences.remember_lobby("\xC2\xA0https://b.example.com\xE3\x80\x80", "\xC2\xA0" "Cy", "black");
  EXPECT_EQ(preferences.address, "https://b.example.com");
  EXPECT_EQ(preferences.name, "Cy");
  EXPECT_EQ(preferences.team, "black");
}

TEST_F(PreferencesTest, FailedWriteLeavesTheOldFileAndNoTemporaryFile) {
  write_settings("{\"name\": \"Old\"}");
  Preferences preferences;
  preferences.name = "New";
  // The disk fills up halfway through the text.
  int calls = 0;
  FileWriteOps full_disk;
  full_disk.write = [&calls](int fd, const void* data, std::size_t size) -> ssize_t {
    // A short write is no error, so save() has to come back with the rest, and that second call
    // meets the full disk.
    if (++calls == 1) return ::write(fd, data, std::min<std::size_t>(size, 10));
    errno = ENOSPC;
    return -1;
  };
  try {
    preferences.save(full_disk);
    FAIL() << "a failed write was reported as success";
  } catch (const Error& error) {
    // The message must carry the system's reason, so errno has to be kept until the error is
    // built.
    EXPECT_NE(std::string(error.what()).find(std::strerror(ENOSPC)), std::string::npos) << error.what();
  }
  EXPECT_EQ(read_settings(), "{\"name\": \"Old\"}");
  EXPECT_TRUE(temporary_files().empty());

  FileWriteOps failing_flush;
  // The other operations keep their defaults, so the text is fully written before the flush fails.
  // Data that may not have reached the disk must not replace the old file.
  failing_flush.fsync = [](int) {
    errno = EIO;
    return -1;
  };
  EXPECT_THROW(preferences.save(failing_flush), Error);
  EXPECT_EQ(read_settings(), "{\"name\": \"Old\"}");
  EXPECT_TRUE(temporary_files().empty());

  // A failed save leaves the object usable: the same preferences, with the ordinary operations,
  // now replace the file.
  preferences.save();
  EXPECT_EQ(Preferences().name, "New");
  EXPECT_TRUE(temporary_files().empty());
}

TEST_F(PreferencesTest, RefusedRenameAndMissingFolderAreReported) {
  // A non-empty folder where the file should be: the rename is refused.
  fs::create_directories(file / "inside");
  // Loading copes with the folder and gives defaults, so the error comes from save(). A file can't
  // be renamed over a directory.
  EXPECT_THROW(Preferences().save(), Error);
  EXPECT_TRUE(fs::is_directory(file / "inside"));
  EXPECT_TRUE(temporary_files().empty());
  fs::remove_all(file);

  // A file where the folder should be: the folder cannot be created.
  fs::remove_all(folder);
  // Creates an ordinary file under the folder's name.
  std::ofstream(folder) << "x";
  EXPECT_THROW(Preferences().save(), Error);
  fs::remove(folder);

  // A fresh folder is created with its parents.
  setenv("LOCALAPPDATA", (base / "a" / "b").c_str(), 1);
  // Must come after setenv, since the path is worked out in the constructor.
  Preferences nested;
  nested.save();
  EXPECT_TRUE(fs::is_regular_file(base / "a" / "b" / "VeltraneClient" / "settings.json"));
}

TEST_F(PreferencesTest, ReadingIsBounded) {
  fs::create_directories(folder);
  // A FIFO would block an ordinary open until a writer came.
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  // Getting here at all shows that loading did not wait for a writer.
  EXPECT_EQ(Preferences().name, "Guest");
  fs::remove(file);

  fs::create_directory(file);
  EXPECT_EQ(Preferences().name, "Guest");
  fs::remove(file);

  // Builds valid JSON of exactly `size` bytes; the 2 is for the closing quote and brace. The
  // opening part takes 24 bytes, so `size` must be at least 26 or the unsigned subtraction wraps
  // round. The unknown "pad" key is ignored on loading.
  auto padded = [](std::size_t size) {
    std::string text = R"({"name": "Big", "pad": ")";
    text += std::string(size - text.size() - 2, 'x');
    return text + "\"}";
  };
  // One byte over the limit and the whole file is ignored, although its JSON is valid. The limit
  // itself is still accepted.
  write_settings(padded(MAX_SETTINGS_BYTES + 1));
  EXPECT_EQ(Preferences().name, "Guest");
  write_settings(padded(MAX_SETTINGS_BYTES));
  EXPECT_EQ(Preferences().name, "Big");
}

TEST_F(PreferencesTest, XdgConfigHomeWhenAbsolute) {
  // Copied into a string, because the pointer from getenv may not survive the setenv below.
  const std::string home = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "";
  // LOCALAPPDATA would otherwise decide the path before the XDG variable counts.
  unsetenv("LOCALAPPDATA");
  setenv("XDG_CONFIG_HOME", (base / "xdg").c_str(), 1);
  EXPECT_EQ(Preferences().path, base / "xdg" / "VeltraneClient" / "settings.json");
  setenv("XDG_CONFIG_HOME", "relative/config", 1);
  setenv("HOME", base.c_str(), 1);
  // A relative XDG_CONFIG_HOME is passed over in favour of .config under HOME.
  EXPECT_EQ(Preferences().path, base / ".config" / "VeltraneClient" / "settings.json");
  // HOME points into the temporary directory that TearDown deletes, so it is put back. The checks
  // above are EXPECTs, so a failed one still lets this run.
  setenv("HOME", home.c_str(), 1);
  unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace veltrane
