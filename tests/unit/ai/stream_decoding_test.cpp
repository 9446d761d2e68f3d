// The line decoder of AI streams (server-sent events and newline-delimited JSON) and the visible answer
// of a reply that is still arriving.
#include <gtest/gtest.h>

#include <vector>

#include "app/services/ai/streaming.hpp"
#include "framework/http/user_error.hpp"

namespace {

using qn::ai::StreamEvent;
using qn::ai::StreamEvents;

// A body handed on in the given pieces.
qn::ai::ChunkSource pieces_of(std::vector<std::string> pieces) {
  auto at = std::make_shared<std::size_t>(0);
  return [pieces = std::move(pieces), at](std::string& out) {
    if (*at >= pieces.size()) return false;
    out = pieces[(*at)++];
    return true;
  };
}

// Each byte on its own, as the slowest service would send it.
std::vector<std::string> bytewise(std::string_view body) {
  std::vector<std::string> out;
  for (char c : body) out.emplace_back(1, c);
  return out;
}

// "[DONE]" for the end marker, else the event's data.
std::vector<std::string> decode(std::vector<std::string> pieces, bool ndjson) {
  StreamEvents events(pieces_of(std::move(pieces)), ndjson);
  std::vector<std::string> out;
  StreamEvent e;
  while (events.next(e)) out.push_back(e.done ? "[DONE]" : e.data);
  return out;
}

TEST(StreamLineDecoding, ReadsEventsWhateverTheCuts) {
  struct Case {
    const char* name;
    std::string body;
    bool ndjson;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"data lines joined by a line feed", "data: {\"a\":\ndata:  1}\n\ndata: [DONE]\n\n", false, {"{\"a\":\n1}", "[DONE]"}},
      {"names, identifiers and comments ignored", "event: delta\nid: 7\n: ping\ndata: {}\n\n", false, {"{}"}},
      {"CRLF and CR terminators", "data: {\"x\":1}\r\n\r\ndata: {\"y\":2}\r\rdata: [DONE]\r\n\r\n", false,
       {"{\"x\":1}", "{\"y\":2}", "[DONE]"}},
      {"pending event closed at the end of the body", "data: {\"z\":3}", false, {"{\"z\":3}"}},
      {"empty lines without data give nothing", "\n\n\n: keep-alive\n\n", false, {}},
      {"one event per non-blank line", "{\"response\":\"a\"}\n  \n{\"done\":true}", true,
       {"{\"response\":\"a\"}", "{\"done\":true}"}},
      {"[DONE] is data in newline-delimited JSON", "[DONE]\n", true, {"[DONE]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode({c.body}, c.ndjson), c.events);
    EXPECT_EQ(decode(bytewise(c.body), c.ndjson), c.events) << "byte by byte";
    // Two pieces cut anywhere: lines read where they stand and lines rebuilt across the cut agree.
    for (std::size_t cut = 1; cut < c.body.size(); ++cut)
      EXPECT_EQ(decode({c.body.substr(0, cut), c.body.substr(cut)}, c.ndjson), c.events) << "cut at " << cut;
  }
}

TEST(StreamLineDecoding, RefusesOversizedAndNonUtf8Streams) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::string error;
  };
  const std::string mb(1'000'000, 'a');
  const Case cases[] = {
      // Lines under the cap one by one, over it together.
      {"many lines", {"data: " + mb + "\n", "data: " + mb + "\n\n"}, "Flux du fournisseur trop volumineux."},
      // A line that never ends is counted as it arrives, not when it ends.
      {"one line without end", {mb, mb, "a", mb}, "Flux du fournisseur trop volumineux."},
      {"bytes that are not UTF-8", {"data: {\"t\":\"\xff\xfe\"}\n\n"}, "Flux IA interrompu ou incompatible. Réessayez."},
      {"a character cut by the end of its line", {"data: \xc3\n\n"}, "Flux IA interrompu ou incompatible. Réessayez."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamEvents events(pieces_of(c.pieces), false);
    StreamEvent e;
    try {
      while (events.next(e)) {
      }
      ADD_FAILURE() << "accepted";
    } catch (const qn::http::UserError& err) {
      EXPECT_EQ(err.message, c.error);
    }
  }
  // The cap is on line bytes: exactly 2,000,000 passes.
  EXPECT_EQ(decode({std::string(2'000'000, 'x'), "\n"}, true).size(), 1u);
}

TEST(PartialAnswerText, ShowsOnlyTheAnswerSoFar) {
  struct Case {
    const char* name;
    std::string reply;
    std::string shown;
  };
  const Case cases[] = {
      {"answer in progress", "{\"answer\": \"Bonjour, vo", "Bonjour, vo"},
      {"complete answer", "{\"answer\":\"Fini.\"}", "Fini."},
      {"white space around", "  \n{ \"answer\" :\t\"ok", "ok"},
      {"fenced as json", "```json\n{\"answer\": \"Voici", "Voici"},
      {"fence without language", "```\n{\"answer\": \"Voici", "Voici"},
      {"tool call", "{\"tool\": \"search\", \"answer\": \"non", ""},
      {"prose before the object", "Voici : {\"answer\": \"non", ""},
      {"only the opening", "{\"answ", ""},
      {"escapes decoded", "{\"answer\": \"a\\\"b\\\\c\\nd\\u00e9", "a\"b\\c\ndé"},
      {"cut inside a \\u escape", "{\"answer\": \"avant\\u00", "avant"},
      {"cut after a backslash", "{\"answer\": \"avant\\", "avant"},
      {"surrogate pair", "{\"answer\": \"\\ud83d\\ude00!", "\xF0\x9F\x98\x80!"},
      {"trailing high surrogate dropped", "{\"answer\": \"oeil \\ud83d", "oeil "},
      {"raw control character", "{\"answer\": \"a\tb", ""},
      {"unknown escape", "{\"answer\": \"a\\qb", ""},
      {"text after the closing quote ignored", "{\"answer\": \"fin\", \"x\": \"y", "fin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(qn::ai::partial_answer(c.reply), c.shown);
    // Fed one byte at a time, the answer is the same: the scan state carries over.
    qn::ai::PartialAnswer p;
    for (char ch : c.reply) p.feed(std::string_view(&ch, 1));
    EXPECT_EQ(p.text(), c.shown) << "byte by byte";
  }
}

TEST(PartialAnswerText, KeepsTheFirstTwentyThousandCharacters) {
  std::string reply = "{\"answer\": \"";
  for (int i = 0; i < 25'000; ++i) reply += "é";
  const std::string shown = qn::ai::partial_answer(reply);
  EXPECT_EQ(shown.size(), 40'000u);  // 20,000 two-byte characters
  // A fault beyond the cut still empties the answer, as a decoder of the whole text would.
  EXPECT_EQ(qn::ai::partial_answer(reply + "\\x"), "");
}

}  // namespace
