/*
 * Feeds hand-built status documents to read_status and checks the StatusView that comes out, or
 * the exact error text when a member is refused. A parsed view then goes on to the decisions taken
 * from it: whether old media is reset and which map preview to ask for. The flag, clock, media
 * type and diagnostic helpers are checked on plain values. No host, thread or session is involved,
 * so a case is just an input and its expected result.
 */
#include "session/status_document.h"

#include <gtest/gtest.h>

#include "platform/error.h"

namespace veltrane {
namespace {

using nlohmann::json;

// Builds a document with the three members read_status insists on. Members in extra replace those
// of the same name, so base({{"state", 1}}) keeps generation 3 and spoils only the state.
json base(json extra = json::object()) {
  json doc = {{"state", "playing"}, {"generation", 3}, {"server_time_ms", 1234.5}};
  doc.update(extra);
  return doc;
}

// Turns a refusal into its message so that the cases can sit in a table. An accepted document
// yields a marker that matches no expected message, while an exception that is not an Error
// escapes and fails the test.
std::string failure(const json& doc) {
  try {
    read_status(doc);
  } catch (const Error& e) {
    return e.what();
  }
  return "(accepted)";
}

TEST(StatusDocument, ReadsTheMembersThePollerUses) {
  // The seat number picks the view by its text form: slot 2 reads the entry "2", and the error
  // under "1" is left alone. An unknown member is no reason to refuse the document.
  json doc = base({{"you", {{"slot", 2}, {"ready", true}}},
                   {"views", {{"2", {{"error", "Video encoder failed: no GPU"}}}, {"1", {{"error", "other"}}}}},
                   {"audio_error", "muted"},
                   {"campaign", "yes"},
                   {"world", "WE01multi03"},
                   {"something_newer", {1, 2, 3}}});
  StatusView view = read_status(doc);
  EXPECT_EQ(view.state, "playing");
  EXPECT_EQ(view.generation, 3);
  EXPECT_DOUBLE_EQ(view.server_time_ms, 1234.5);
  EXPECT_EQ(view.you_slot, 2);
  EXPECT_EQ(view.view_error, "Video encoder failed: no GPU");
  EXPECT_EQ(view.audio_error, "muted");
  EXPECT_TRUE(view.campaign);
  EXPECT_EQ(view.world, "WE01multi03");
}

TEST(StatusDocument, OptionalMembersDefault) {
  // Without a seat there is no view to look up, so the second case gives no error even though
  // views holds one under "0".
  const json cases[] = {
      base(),
      base({{"you", nullptr}, {"views", {{"0", {{"error", "x"}}}}}}),
      base({{"you", {{"slot", 0}}}}),                          // no views at all
      base({{"you", {{"slot", 0}}}, {"views", {{"1", {}}}}}),  // no entry for this seat
      base({{"you", {{"slot", 0}}}, {"views", {{"0", json::object()}}}}),
      base({{"world", 7}}),  // a world that is not text is no world
  };
  for (const json& doc : cases) {
    StatusView view = read_status(doc);
    EXPECT_EQ(view.view_error, "") << doc;
    EXPECT_EQ(view.audio_error, "") << doc;
    EXPECT_FALSE(view.campaign) << doc;
    EXPECT_FALSE(view.world) << doc;
  }
}

TEST(StatusDocument, RefusesMissingAndMisshapenMembers) {
  // One member is erased from an otherwise good document, so the refusal can only be about that
  // one.
  json no_state = base();
  no_state.erase("state");
  json no_generation = base();
  no_generation.erase("generation");
  json no_time = base();
  no_time.erase("server_time_ms");
  // The time must fit a signed 64-bit count, which ends near 9.22e18: 9.3e18 and
  // 18446744073709551615 (2^64 - 1) lie above it and -9.3e18 lies below. A generation of true is
  // refused as well, because a JSON boolean is not an integer.
  const std::pair<json, std::string> cases[] = {
      {json::array({1, 2}), "The status reply is not a JSON object"},
      {json("lobby"), "The status reply is not a JSON object"},
      {no_state, "'state'"},
      {no_generation, "'generation'"},
      {no_time, "'server_time_ms'"},
      {base({{"state", 1}}), "The status member 'state' is not text"},
      {base({{"generation", "3"}}), "The status member 'generation' is not an integer"},
      {base({{"generation", 3.5}}), "The status member 'generation' is not an integer"},
      {base({{"generation", true}}), "The status member 'generation' is not an integer"},
      {base({{"server_time_ms", "now"}}), "The status member 'server_time_ms' is not a number"},
      {base({{"server_time_ms", 9.3e18}}),
       "The status member 'server_time_ms' is not a signed 64-bit millisecond count"},
      {base({{"server_time_ms", 18446744073709551615ull}}),
       "The status member 'server_time_ms' is not a signed 64-bit millisecond count"},
      {base({{"server_time_ms", -9.3e18}}),
       "The status member 'server_time_ms' is not a signed 64-bit millisecond count"},
      {base({{"you", "seat"}}), "The status member 'you' is not an object"},
      {base({{"you", {{"slot", "2"}}}}), "The status member 'you.slot' is not an integer"},
      {base({{"you", {{"slot", 2}}}, {"views", json::array()}}), "The status member 'views' is not an object"},
      {base({{"you", {{"slot", 2}}}, {"views", {{"2", "bad"}}}}), "The status member 'views.2' is not an object"},
      {base({{"you", {{"slot", 2}}}, {"views", {{"2", {{"error", 5}}}}}}),
       "The status member 'views.2.error' is not text"},
      {base({{"audio_error", false}}), "The status member 'audio_error' is not text"},
  };
  for (const auto& [doc, message] : cases) EXPECT_EQ(failure(doc), message) << doc;
}

TEST(StatusDocument, LenientAndStrictFlags) {
  // For text and arrays emptiness decides, not content, so "no" and [0] both count as true.
  const std::pair<json, bool> lenient[] = {
      {nullptr, false}, {false, false}, {0, false},   {0.0, false},       {"", false},
      {json::array(), false}, {true, true}, {1, true}, {"no", true}, {json::array({0}), true},
  };
  for (const auto& [value, expected] : lenient) EXPECT_EQ(truthy(value), expected) << value;
  // Stricter than truthy: the JSON value true passes, but 1, the text "true" and an absent member
  // do not.
  EXPECT_TRUE(is_true(json{{"udp_video", true}}, "udp_video"));
  EXPECT_FALSE(is_true(json{{"udp_video", 1}}, "udp_video"));
  EXPECT_FALSE(is_true(json{{"udp_video", "true"}}, "udp_video"));
  EXPECT_FALSE(is_true(json::object(), "udp_video"));
}

TEST(StatusDocument, ResetRule) {
  struct Case {
    const char* what;
    json old;
    json now;
    bool reset;
  };
  // It has no server_time_ms, so it can stand only as the old document, which is passed on
  // unparsed; read_status would refuse it.
  const json initial = {{"state", "lobby"}, {"players", json::array()}, {"scores", json::array()}, {"generation", 0}};
  // A changed generation or a lobby document resets. At an unchanged generation, loading resets
  // only with campaign set and an old state other than loading: playing to loading resets with
  // campaign 1 and does not without it.
  const Case cases[] = {
      {"same generation, still playing", base(), base(), false},
      {"new generation", base(), base({{"generation", 4}}), true},
      {"every lobby document", base({{"state", "lobby"}}), base({{"state", "lobby"}}), true},
      {"first document after the initial one, same generation", initial,
       base({{"generation", 0}, {"state", "loading"}}), false},
      {"campaign: lobby to loading", base({{"state", "lobby"}}), base({{"state", "loading"}, {"campaign", true}}),
       true},
      {"campaign: loading to loading", base({{"state", "loading"}, {"campaign", true}}),
       base({{"state", "loading"}, {"campaign", true}}), false},
      {"campaign given as 1", base({{"state", "playing"}}), base({{"state", "loading"}, {"campaign", 1}}), true},
      {"no campaign: playing to loading", base(), base({{"state", "loading"}}), false},
      {"results keep the last picture", base(), base({{"state", "results"}}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(resets_media(c.old, read_status(c.now)), c.reset) << c.what;
}

TEST(StatusDocument, ClockOffsetIsTakenAtTheMiddleOfTheExchange) {
  // The host's time is set against the midpoint of sending and answering: 900 - (200 + 240) / 2 =
  // 680.
  EXPECT_DOUBLE_EQ(clock_offset(900, 200, 240), 680);
  EXPECT_DOUBLE_EQ(clock_offset(1000, 1000, 1000), 0);
}

TEST(StatusDocument, PreviewOnlyForNewMultiplayerWorldsInTheLobby) {
  // The whole name must match, case included: WE, two digits, multi, two digits.
  const std::pair<const char*, bool> worlds[] = {
      {"WE01multi03", true},   {"WE99multi00", true}, {"WE1multi03", false},  {"we01multi03", false},
      {"WE01multi033", false}, {"xWE01multi03", false}, {"WE01Multi03", false}, {"WE0amulti03", false},
      {"", false},
  };
  for (auto [world, ok] : worlds) EXPECT_EQ(is_multiplayer_world(world), ok) << world;

  auto lobby = [](const char* world) { return read_status(base({{"state", "lobby"}, {"world", world}})); };
  // The second argument is the world asked for before: the same name again yields no request, a
  // different one does.
  EXPECT_EQ(preview_to_request(lobby("WE01multi03"), std::nullopt), "WE01multi03");
  EXPECT_EQ(preview_to_request(lobby("WE01multi03"), "WE01multi03"), std::nullopt);
  EXPECT_EQ(preview_to_request(lobby("WE01multi03"), "WE02multi01"), "WE01multi03");
  EXPECT_EQ(preview_to_request(lobby("we01multi03"), std::nullopt), std::nullopt);
  // base() says playing, so a well-formed world name alone is not enough.
  EXPECT_EQ(preview_to_request(read_status(base({{"world", "WE01multi03"}})), std::nullopt), std::nullopt);
}

TEST(StatusDocument, MediaTypeIgnoresParametersAndCase) {
  // Only the part before a semicolon counts, without its outer spaces. It must equal the whole
  // type, so image/jpeg2 does not pass on its prefix.
  EXPECT_TRUE(media_type_is("image/jpeg", "image/jpeg"));
  EXPECT_TRUE(media_type_is("Image/JPEG; charset=binary", "image/jpeg"));
  EXPECT_TRUE(media_type_is(" audio/mpeg ", "audio/mpeg"));
  EXPECT_FALSE(media_type_is("image/png", "image/jpeg"));
  EXPECT_FALSE(media_type_is("image/jpeg2", "image/jpeg"));
  EXPECT_FALSE(media_type_is("", "image/jpeg"));
}

TEST(DiagnosticRecords, FourAtATimeOnlyOfTheCurrentGeneration) {
  DiagnosticQueue queue(128);
  queue.push({2, diagnostic_record("gap", 1, -1, 1.0)});  // older generation: dropped unsent
  for (int i = 0; i < 6; ++i) queue.push({3, diagnostic_record("repair", 10 + i, i, 2.0)});
  auto first = take_diagnostics(queue, 3);
  // The stale record at the front takes none of the four places: the first batch holds 10 to 13
  // and the second 14 and 15.
  ASSERT_EQ(first.size(), 4u);
  EXPECT_EQ(first[0][1], 10);
  EXPECT_EQ(first[3][1], 13);
  auto second = take_diagnostics(queue, 3);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[1][1], 15);
  EXPECT_TRUE(queue.empty());
  EXPECT_TRUE(take_diagnostics(queue, 3).empty());
}

TEST(DiagnosticRecords, WireForm) {
  json record = diagnostic_record("fallback", 41, 1, 123.4567);
  // Milliseconds become whole microseconds with the fraction cut off, not rounded: 123.4567 ms is
  // 123456.7 and goes out as 123456.
  EXPECT_EQ(record, json::array({"fallback", 41, 1, 123456}));
  // The text itself is compared, so key order counts; a plain nlohmann::json object would sort
  // events ahead of generation.
  EXPECT_EQ(diagnostics_body(7, {record}).dump(), R"({"generation":7,"events":[["fallback",41,1,123456]]})");
}

}  // namespace
}  // namespace veltrane
