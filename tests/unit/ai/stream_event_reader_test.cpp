// The events of the AI services' streams read by one scan (event_reader) against the same events parsed
// whole by the bounded JSON reader and read member by member: recorded events of the five formats, hostile
// values put in their members, every truncation and many one-byte changes must give the same piece, the
// same completion and the same refusal either way.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/services/ai/event_reader.hpp"
#include "framework/http/json_body.hpp"
#include "framework/http/user_error.hpp"

namespace {

using json = nlohmann::json;
using qn::ai::StreamFormat;

// Sends each event through two readers and compares what comes out: read_stream_event, the scan
// under test, and a slower reference kept here that parses the whole document and then looks up
// its members. Both results are reduced to one string holding the piece and completion, or the
// refusal, so expect_same needs a single comparison. The tests feed it recorded events, templates
// filled with hostile values, and cut or altered copies. The reference defines the right answer,
// so a rule changed in the scan has to be changed here as well. This message is shared by
// malformed JSON and by members of the wrong shape.
constexpr const char* kBrokenText = "Flux IA interrompu ou incompatible. Réessayez.";

// --- The whole-document reading, as the streamed chat did it before the scan -----------------------------

struct Broken {};

// Returns null for an absent key but a pointer to a JSON null for a key that is present and null,
// so callers test for both. The pointer leads into the parsed document and is valid only while
// that lives.
const json* find_member(const json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Absent and null both read as empty text. Any other non-string is refused with a message of its
// own, so {"response":5} does not give the same refusal as broken JSON.
std::string text_of(const json* value) {
  if (!value || value->is_null()) return {};
  if (!value->is_string()) throw qn::http::UserError("Format de flux IA invalide.");
  return value->get<std::string>();
}

// For places where nothing but an object will do. Null is refused here too, so callers that accept
// a null member must test for it before the call.
const json& as_object(const json* value) {
  if (!value || !value->is_object()) throw Broken{};
  return *value;
}

// An error member counts only if it says something: null, false, 0, an empty string, an empty
// array and an empty object all mean no error, while [0] is not empty and is one. Once the member
// is present it settles the matter, so {"error":"","type":"error"} is not an error event.
bool is_error_event(const json& event) {
  if (const json* e = find_member(event, "error")) {
    if (e->is_null() || (e->is_boolean() && !e->get<bool>())) return false;
    if (e->is_string() && e->get_ref<const std::string&>().empty()) return false;
    if ((e->is_object() || e->is_array()) && e->empty()) return false;
    if (e->is_number() && *e == 0) return false;
    return true;
  }
  // Reached only when there is no error member at all.
  const json* type = find_member(event, "type");
  return type && type->is_string() && *type == "error";
}

// Gives the text an event adds and sets whether it ends the reply. The order of the checks
// matters: when an event has several faults the first check reached picks the message, and the
// scan must pick the same one. Clearing complete at the start lets the early returns leave it
// alone.
std::string whole_document_piece(StreamFormat format, const json& event, bool& complete) {
  const char* unfinished = "Le fournisseur n’a pas terminé la réponse.";
  complete = false;
  switch (format) {
    case StreamFormat::ollama_generate:
    case StreamFormat::ollama_chat: {
      // Checked before the text is read, so {"response":5,"done_reason":"length"} reports the
      // limit and not the wrong type.
      if (const json* r = find_member(event, "done_reason"); r && r->is_string() && *r == "length")
        throw qn::http::UserError("Réponse interrompue : limite du modèle atteinte.");
      std::string piece;
      if (format == StreamFormat::ollama_generate) {
        // The two Ollama formats differ only in where the text stands: directly in response, or in
        // content inside message. A null message gives no text, but a message that is a number is
        // broken.
        piece = text_of(find_member(event, "response"));
      } else if (const json* m = find_member(event, "message"); m && !m->is_null()) {
        piece = text_of(find_member(as_object(m), "content"));
      }
      const json* done = find_member(event, "done");
      // Only the boolean true ends the reply; 1 or "true" is neither an end nor a fault.
      complete = done && done->is_boolean() && done->get<bool>();
      return piece;
    }
    case StreamFormat::anthropic: {
      std::string piece;
      if (const json* delta = find_member(event, "delta"); delta && !delta->is_null()) {
        const json& d = as_object(delta);
        // Looked at whatever the type of the delta, and before its text. Other reasons such as
        // end_turn pass and do not complete the reply by themselves.
        if (const json* s = find_member(d, "stop_reason"); s && s->is_string() && (*s == "refusal" || *s == "max_tokens"))
          throw qn::http::UserError(unfinished);
        // The text is read only for a text_delta. In a thinking_delta it is not even checked, so a
        // number there causes no refusal.
        if (const json* t = find_member(d, "type"); t && t->is_string() && *t == "text_delta")
          piece = text_of(find_member(d, "text"));
      }
      const json* type = find_member(event, "type");
      // Completion comes from the event's own type, not from the delta.
      complete = type && type->is_string() && *type == "message_stop";
      return piece;
    }
    case StreamFormat::google: {
      const json* candidates = find_member(event, "candidates");
      // No candidates, null and an empty array all give an empty piece, as in events that carry
      // only usage figures. Any other type is broken.
      if (!candidates || candidates->is_null()) return {};
      if (!candidates->is_array()) throw Broken{};
      if (candidates->empty()) return {};
      // Only the first candidate is read; what follows it in the array has no effect as long as it
      // is valid JSON.
      const json& first = as_object(&(*candidates)[0]);
      bool finished = false;
      if (const json* f = find_member(first, "finishReason"); f && !f->is_null()) {
        if (!f->is_string()) throw Broken{};
        // Any reason but STOP refuses the event before its parts are read, so the text that came
        // with MAX_TOKENS is not handed on.
        if (*f != "STOP") throw qn::http::UserError(unfinished);
        finished = true;
      }
      std::string piece;
      if (const json* content = find_member(first, "content"); content && !content->is_null()) {
        const json* parts = find_member(as_object(content), "parts");
        if (parts && !parts->is_null()) {
          if (!parts->is_array()) throw Broken{};
          for (const auto& part : *parts) {
            if (!part.is_object()) throw Broken{};
            // Skipping comes before the text is looked at, so {"thought":true,"text":5} passes,
            // while the same part with thought false is refused. The other parts are joined in
            // order: "réflexion" as a thought, " visible" and null give " visible".
            if (const json* t = find_member(part, "thought"); t && t->is_boolean() && t->get<bool>()) continue;
            piece += text_of(find_member(part, "text"));
          }
        }
      }
      complete = finished;
      return piece;
    }
    // This format never sets complete, so even finish_reason "stop" gives an unfinished outcome
    // here.
    case StreamFormat::chat_completions: {
      const json* choices = find_member(event, "choices");
      if (!choices || choices->is_null()) return {};
      if (!choices->is_array()) throw Broken{};
      if (choices->empty()) return {};
      const json& first = as_object(&(*choices)[0]);
      // Comes before the delta, so the "tronq" that arrives with "length" is lost to the refusal.
      // Reasons other than these two, and values that are not strings, are ignored.
      if (const json* f = find_member(first, "finish_reason");
          f && f->is_string() && (*f == "length" || *f == "content_filter"))
        throw qn::http::UserError(unfinished);
      const json* delta = find_member(first, "delta");
      if (!delta || delta->is_null()) return {};
      return text_of(find_member(as_object(delta), "content"));
    }
  }
  return {};
}

// "piece|complete" or "!" and the refusal's text.
std::string by_whole_document(StreamFormat format, const std::string& data) {
  json parsed;
  // A valid document whose root is not an object, such as [] or 5, is refused like malformed text.
  if (qn::http::parse_json_text(data, parsed) != qn::http::JsonText::ok || !parsed.is_object())
    return std::string("!") + kBrokenText;
  try {
    // Errors are looked for before any content, so an event with both an error and usable text
    // gives the refusal.
    if (is_error_event(parsed)) return "!Le fournisseur a interrompu la génération.";
    bool complete = false;
    std::string piece = whole_document_piece(format, parsed, complete);
    return piece + (complete ? "|complete" : "|");
  } catch (const qn::http::UserError& e) {
    // Refusals with a message of their own keep it; the shape faults caught below all become the
    // common text.
    return "!" + e.message;
  } catch (const Broken&) {
    return std::string("!") + kBrokenText;
  }
}

std::string by_scan(StreamFormat format, const std::string& data) {
  try {
    // Only UserError is caught, so another exception type leaving the scan fails the test instead
    // of passing for a refusal.
    auto read = qn::ai::read_stream_event(format, data);
    return read.piece + (read.complete ? "|complete" : "|");
  } catch (const qn::http::UserError& e) {
    return "!" + e.message;
  }
}

// --- Recorded events ------------------------------------------------------------------------------------

struct Recorded {
  StreamFormat format;
  std::string data;
};

// The list is built once, on first use, and shared by the tests through a constant reference.
const std::vector<Recorded>& recorded() {
  static const std::vector<Recorded> events = {
      // Ollama, generation.
      {StreamFormat::ollama_generate, R"({"model":"llama3.2","created_at":"2024-11-05T10:12:01.123Z","response":"Bon","done":false})"},
      {StreamFormat::ollama_generate, R"({"model":"llama3.2","created_at":"2024-11-05T10:12:01.2Z","response":"jour, l’œil \"droit\"\n","done":false})"},
      {StreamFormat::ollama_generate,
       R"({"model":"llama3.2","created_at":"2024-11-05T10:12:05Z","response":"","done":true,"done_reason":"stop","context":[128006,9125,128007,271,-1,0.5,1e3],"total_duration":5043500667,"load_duration":5025959,"prompt_eval_count":26,"eval_count":290,"eval_duration":4709213000})"},
      {StreamFormat::ollama_generate, R"({"model":"llama3.2","response":"","done":true,"done_reason":"length"})"},
      {StreamFormat::ollama_generate, R"({"error":"model 'llama9' not found"})"},
      {StreamFormat::ollama_generate, R"({"response":"a ","done":false})"},
      // Ollama, chat.
      {StreamFormat::ollama_chat, R"({"model":"llama3.2","created_at":"2024-11-05T10:12:01Z","message":{"role":"assistant","content":"Bonjour"},"done":false})"},
      {StreamFormat::ollama_chat, R"({"model":"qwen3","message":{"role":"assistant","content":"","thinking":"Je réfléchis"},"done":false})"},
      {StreamFormat::ollama_chat,
       R"({"model":"llama3.2","message":{"role":"assistant","content":""},"done":true,"done_reason":"stop","total_duration":4883583458,"eval_count":282})"},
      {StreamFormat::ollama_chat, R"({"message":null,"done":false,"done_reason":null})"},
      {StreamFormat::ollama_chat, R"({"error":"an error was encountered while running the model"})"},
      // Anthropic.
      {StreamFormat::anthropic,
       R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","content":[],"model":"claude-x","stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":25,"output_tokens":1}}})"},
      {StreamFormat::anthropic, R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"},
      {StreamFormat::anthropic, R"({"type": "ping"})"},
      {StreamFormat::anthropic, R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Bonjour \"Mme\"\n\u00e9\ud83d\ude00"}})"},
      {StreamFormat::anthropic, R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"Hmm"}})"},
      {StreamFormat::anthropic, R"({"type":"content_block_stop","index":0})"},
      {StreamFormat::anthropic, R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":{"output_tokens":15}})"},
      {StreamFormat::anthropic, R"({"type":"message_delta","delta":{"stop_reason":"max_tokens","stop_sequence":null}})"},
      {StreamFormat::anthropic, R"({"type":"message_delta","delta":{"stop_reason":"refusal"}})"},
      {StreamFormat::anthropic, R"({"type":"message_stop"})"},
      {StreamFormat::anthropic, R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"},
      // Gemini.
      {StreamFormat::google,
       R"({"candidates":[{"content":{"parts":[{"text":"Bonjour"}],"role":"model"},"index":0}],"usageMetadata":{"promptTokenCount":4,"candidatesTokenCount":1,"totalTokenCount":5},"modelVersion":"gemini-2.0-flash"})"},
      {StreamFormat::google, R"({"candidates":[{"content":{"parts":[{"text":"réflexion","thought":true},{"text":" visible"},{"text":null}],"role":"model"}}]})"},
      {StreamFormat::google, R"({"candidates":[{"content":{"parts":[{"text":"fin."}],"role":"model"},"finishReason":"STOP","index":0}],"usageMetadata":{"totalTokenCount":9}})"},
      {StreamFormat::google, R"({"candidates":[{"content":{"parts":[{"text":"coupé"}],"role":"model"},"finishReason":"MAX_TOKENS"}]})"},
      {StreamFormat::google,
       R"({"candidates":[{"finishReason":"SAFETY","safetyRatings":[{"category":"HARM_CATEGORY_HARASSMENT","probability":"HIGH","blocked":true}]}]})"},
      {StreamFormat::google, R"({"promptFeedback":{"blockReason":"SAFETY"},"usageMetadata":{"promptTokenCount":4}})"},
      {StreamFormat::google, R"({"candidates":[],"modelVersion":"gemini-2.0-flash"})"},
      {StreamFormat::google, R"({"error":{"code":429,"message":"Resource exhausted","status":"RESOURCE_EXHAUSTED"}})"},
      // Chat completions.
      {StreamFormat::chat_completions,
       R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":1730800000,"model":"gpt-4o-mini","system_fingerprint":"fp_1","choices":[{"index":0,"delta":{"role":"assistant","content":"","refusal":null},"logprobs":null,"finish_reason":null}]})"},
      {StreamFormat::chat_completions, R"({"id":"chatcmpl-1","choices":[{"index":0,"delta":{"content":"Bonjour\t\/ \\ ok"},"finish_reason":null}]})"},
      {StreamFormat::chat_completions, R"({"id":"chatcmpl-1","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"},
      {StreamFormat::chat_completions, R"({"id":"c","object":"chat.completion.chunk","choices":[],"usage":{"prompt_tokens":9,"completion_tokens":12,"total_tokens":21}})"},
      {StreamFormat::chat_completions, R"({"choices":[{"index":0,"delta":{"content":"tronq"},"finish_reason":"length"}]})"},
      {StreamFormat::chat_completions, R"({"choices":[{"index":0,"delta":{},"finish_reason":"content_filter"}]})"},
      {StreamFormat::chat_completions, R"({"choices":[{"index":0,"delta":{"reasoning_content":"Je pense","content":null}}]})"},
      {StreamFormat::chat_completions, R"({"error":{"message":"Rate limit reached","type":"requests","code":"rate_limit_exceeded"}})"},
  };
  return events;
}

void expect_same(StreamFormat format, const std::string& data) {
  // The event is printed as an escaped JSON string with bad bytes replaced, because many events
  // are not valid UTF-8 and a plain dump would throw on them. GoogleTest evaluates this message
  // only when the comparison fails.
  EXPECT_EQ(by_scan(format, data), by_whole_document(format, data)) << "format " << static_cast<int>(format)
                                                                    << ", event: " << json(data).dump(-1, ' ', true, json::error_handler_t::replace);
}

// Recorded events give what the services meant: a sample of the expected readings, so that the comparison
// below is not between two readers that agree on nothing useful.
TEST(StreamEventReader, ReadsRecordedEventsOfEveryFormat) {
  struct Case {
    // Position in recorded(), counted from 0 across the formats. Add new events at the end of that
    // list, or the numbers below point to others.
    std::size_t index;
    std::string outcome;
  };
  // Expected outcomes written by hand. Row 2 has empty text with done true, hence "|complete". Row
  // 15 is a thinking delta and row 36 has reasoning beside a null content, so both give an empty
  // piece without a refusal.
  const Case cases[] = {
      {0, "Bon|"},
      {2, "|complete"},
      {3, "!Réponse interrompue : limite du modèle atteinte."},
      {4, "!Le fournisseur a interrompu la génération."},
      {6, "Bonjour|"},
      {8, "|complete"},
      {14, "Bonjour \"Mme\"\né\xF0\x9F\x98\x80|"},
      {15, "|"},
      {18, "!Le fournisseur n’a pas terminé la réponse."},
      {20, "|complete"},
      {21, "!Le fournisseur a interrompu la génération."},
      {23, " visible|"},
      {24, "fin.|complete"},
      {25, "!Le fournisseur n’a pas terminé la réponse."},
      {28, "|"},
      {31, "Bonjour\t/ \\ ok|"},
      {34, "!Le fournisseur n’a pas terminé la réponse."},
      {36, "|"},
  };
  const auto& events = recorded();
  for (const auto& c : cases) {
    SCOPED_TRACE(events[c.index].data);
    EXPECT_EQ(by_scan(events[c.index].format, events[c.index].data), c.outcome);
  }
  // The events that have no expected outcome above are at least compared between the readers.
  for (const auto& e : events) expect_same(e.format, e.data);
}

// Hostile values in the members each format reads, and hostile events as a whole.
TEST(StreamEventReader, HostileEventsReadAsTheWholeDocumentReadsThem) {
  // Nesting far beyond the limit, as arrays here and as objects below. A reader that called itself
  // for each level without a limit would go 5000 calls deep.
  const std::string deep5000 = std::string(5000, '[') + std::string(5000, ']');
  std::string deep_objects;
  for (int i = 0; i < 5000; ++i) deep_objects += "{\"a\":";
  deep_objects += "1" + std::string(5000, '}');
  // The strings cover lone and reversed surrogates, cut escapes, raw control characters and bad
  // UTF-8: overlong, cut, surrogate and above U+10FFFF. The one with a raw zero byte gives its
  // length, 5, or it would end early. Numbers lie on both sides of what a double can hold: 1
  // followed by 307 zeros fits, 2e308 and 400 nines do not.
  std::vector<std::string> values = {
      R"("plain")", R"("é à 😀")", R"("\u00e9\ud83d\ude00\uD83D\uDE00")", R"("\ud83d")", R"("\ude00")",
      R"("\ud83d\u0041")", R"("\ud83dx")", R"("\ud83d\")", R"("\uD83D\uDE0")", R"("\u0000")", std::string("\"a\0b\"", 5),
      "\"a\tb\"", "\"a\nb\"", "\"a\x7f\"", R"("\x")", R"("\u12")", R"("\u12G4")", R"("\'")", R"("\/\b\f\n\r\t\"\\")",
      R"("\u0041\u00")", "\"\xff\"", "\"\xc0\xaf\"", "\"\xed\xa0\x80\"", "\"\xc3\"", "\"\xf4\x90\x80\x80\"", "\"\xe2\x82\"",
      "{}", R"({"text":"x"})", "[]", R"(["x"])", "5", "0", "-0", "0.0", "1e400", "-1e400", "1e-400", "-1.5E+3", "1E308",
      "2e308", "01", "1.", ".5", "+1", "-", "1e", "1e+", "0x10", std::string(400, '9'), "1" + std::string(307, '0'),
      "true", "false", "null", "tru", "nul", "falsey", "NaN", "\"unterminated", "", "  \"spaces\"  ", deep5000,
      deep_objects, R"({"a":1,})", R"([1,])", R"([,])", R"({"a" 1})", R"({"a":1 "b":2})", R"({"a":1}})", R"("a"")",
      "/* c */ \"x\"", "'x'", "\"\\u00e9\\u00E9\"",
  };
  // Nesting around the limit of 64 levels, wherever the member stands in its event.
  for (int n = 54; n <= 68; ++n) values.push_back(std::string(static_cast<std::size_t>(n), '[') + std::string(static_cast<std::size_t>(n), ']'));
  // Objects around the limit of 5000 members.
  for (int n : {5000, 5001}) {
    // The keys are numbered so that they are distinct, since repeats would not add members. The
    // comma goes before each member but the first: two members would give {"k0":0,"k1":0}. The
    // sizes are the last one allowed and the first one over.
    std::string wide = "{";
    for (int i = 0; i < n; ++i) wide += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
    values.push_back(wide + "}");
  }
  // "@" stands for the hostile value.
  const std::vector<Recorded> templates = {
      {StreamFormat::ollama_generate, R"({"model":"m","response":@,"done":false})"},
      {StreamFormat::ollama_generate, R"({"response":"a","done":@,"done_reason":"stop"})"},
      {StreamFormat::ollama_generate, R"({"response":"a","done_reason":@})"},
      {StreamFormat::ollama_chat, R"({"model":"m","message":{"role":"assistant","content":@},"done":false})"},
      {StreamFormat::ollama_chat, R"({"message":@,"done":true})"},
      {StreamFormat::anthropic, R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":@}})"},
      {StreamFormat::anthropic, R"({"type":"content_block_delta","delta":@})"},
      {StreamFormat::anthropic, R"({"type":@,"delta":{"type":@,"stop_reason":@,"text":"x"}})"},
      {StreamFormat::google, R"({"candidates":[{"content":{"parts":[{"text":"a"},{"text":@},{"thought":true,"text":5}]}}]})"},
      {StreamFormat::google, R"({"candidates":[{"content":{"parts":[{"thought":@,"text":"b"},@]},"finishReason":@}]})"},
      {StreamFormat::google, R"({"candidates":@,"usageMetadata":{}})"},
      {StreamFormat::google, R"({"candidates":[{"content":@}]})"},
      {StreamFormat::google, R"({"candidates":[@,{"content":{"parts":[{"text":"b"}]}}]})"},
      {StreamFormat::chat_completions, R"({"choices":[{"index":0,"delta":{"content":@},"finish_reason":null}]})"},
      {StreamFormat::chat_completions, R"({"choices":[{"index":0,"delta":@,"finish_reason":@}]})"},
      {StreamFormat::chat_completions, R"({"choices":@})"},
      {StreamFormat::chat_completions, R"({"choices":[@]})"},
      {StreamFormat::chat_completions, R"({"error":@,"choices":[{"delta":{"content":"x"}}]})"},
      {StreamFormat::chat_completions, R"({"type":@,"error":null})"},
      {StreamFormat::anthropic, R"({"type":"error","error":@})"},
      {StreamFormat::chat_completions, R"({"usage":{"n":@},"choices":[{"delta":{"content":"x"}}]})"},
  };
  // The templates place the value at different depths, which shifts the nesting tests. As response
  // it stands in one object, so 54 to 68 arrays make 55 to 69 levels; as the text of a Google part
  // it stands in six, which makes 60 to 74. Both ranges cross the limit of 64.
  for (const auto& t : templates) {
    for (const auto& v : values) {
      std::string event;
      for (char c : t.data) {
        // Each @ in a template gets the same value, so the Anthropic template with three of them
        // tests type and stop_reason together. Only the template is searched, so an @ inside a
        // value would stay as it is.
        if (c == '@') {
          event += v;
        } else {
          event.push_back(c);
        }
      }
      expect_same(t.format, event);
    }
  }
  // Whole events.
  const std::string events[] = {
      "", " ", "[]", "\"x\"", "5", "null", "{}", "\xEF\xBB\xBF{\"response\":\"bom\"}", "\xEF\xBB{}", " \t{\"response\":\"a\"}\r\n ",
      R"({"response":"a"} x)", R"({"response":"a"}{})", R"({"response":"a",})", R"({"response":"a"},)", R"({"response" : "a" , "done" : true})",
      R"({"\u0072esponse":"escaped key","done":true})", R"({"response":"a","response":5})", R"({"response":5,"response":"b"})",
      R"({"error":"","type":"error","response":"x"})", R"({"error":0.0,"response":"x"})", R"({"error":false,"type":"error"})",
      R"({"error":[],"response":"x"})", R"({"error":[0],"response":"x"})", R"({"err\u006Fr":"x"})", R"({"\u0000":1})",
      deep5000, "{\"a\":" + deep5000 + "}",
  };
  // Each event is read in all five formats. One in another service's shape is not a fault:
  // {"response":"a"} read as chat_completions has no choices and gives an empty piece.
  for (const auto& e : events)
    for (auto f : {StreamFormat::ollama_generate, StreamFormat::ollama_chat, StreamFormat::anthropic, StreamFormat::google,
                   StreamFormat::chat_completions})
      expect_same(f, e);
  // Repeated members: the last one counts, the earlier ones are still checked.
  const Recorded repeated[] = {
      {StreamFormat::chat_completions, R"({"choices":[{"delta":{"content":"a"}}],"choices":null})"},
      {StreamFormat::chat_completions, R"({"choices":[{"delta":{"content":"a"},"delta":{"content":5}}]})"},
      {StreamFormat::chat_completions, R"({"choices":[{"finish_reason":"length","finish_reason":"stop","delta":{"content":"a"}}]})"},
      {StreamFormat::chat_completions, R"({"choices":[{"delta":{"content":"a","content":"\x"}}]})"},
      {StreamFormat::google, R"({"candidates":[{"content":{"parts":[{"text":5}],"parts":[{"text":"b"}]}}]})"},
      {StreamFormat::google, R"({"candidates":[{"content":{"parts":[5]},"content":{"parts":[{"text":"c"}]}}],"candidates":[{"finishReason":"STOP"}]})"},
      {StreamFormat::google, R"({"candidates":[{"content":{"parts":[{"text":"a","thought":true,"thought":false}]}}]})"},
      {StreamFormat::anthropic, R"({"delta":{"type":"text_delta","text":"a"},"delta":{"type":"thinking_delta","text":"b"}})"},
      {StreamFormat::ollama_chat, R"({"message":{"content":"a"},"message":{"role":"user"},"done":true,"done":false})"},
  };
  // Because the last repeat counts, the scan cannot refuse at the first fault of meaning: "length"
  // followed by "stop" must still give "a". A fault of syntax is different: the invalid escape in
  // a repeated content refuses the event.
  for (const auto& r : repeated) expect_same(r.format, r.data);
}

// Every truncation of every recorded event, and one-byte changes at every position: the two readers agree
// on each, refusals included.
TEST(StreamEventReader, CutAndAlteredEventsReadAsTheWholeDocumentReadsThem) {
  // Signs that open, close or separate JSON values, characters that turn numbers, literals and
  // escapes into others, a control character and a UTF-8 continuation byte without its lead.
  const char replacements[] = {'"', '\\', '{', '}', '[', ']', ',', ':', '0', 'e', ' ', 'n', '\x80', '\x01', 'u'};
  for (const auto& e : recorded()) {
    // Positions are bytes, so accented characters are also cut in the middle and become invalid
    // UTF-8. The first truncation is the empty text; the uncut event is left to the first test.
    // Each position costs 17 comparisons: one truncation, one removal and 15 replacements.
    for (std::size_t n = 0; n < e.data.size(); ++n) {
      expect_same(e.format, e.data.substr(0, n));
      std::string removed = e.data;
      removed.erase(n, 1);
      expect_same(e.format, removed);
      for (char r : replacements) {
        // Starts from the recorded event each time, so changes do not add up.
        std::string changed = e.data;
        changed[n] = r;
        expect_same(e.format, changed);
      }
    }
  }
}

// The one deliberate difference: a NUL character is refused wherever it stands, even in a member that a
// later repeat of its key replaces (the whole-document reader only looks at what is left).
TEST(StreamEventReader, RefusesANulEvenInAReplacedMember) {
  const std::string data = R"({"choices":[{"delta":{"content":"\u0000"}}],"choices":[]})";
  // The parsed document keeps the second choices, an empty array, so the reference sees no text
  // and no fault. The scan meets the escape on its way and refuses, which is why the two outcomes
  // are written out here instead of going through expect_same.
  EXPECT_EQ(by_whole_document(StreamFormat::chat_completions, data), "|");
  EXPECT_EQ(by_scan(StreamFormat::chat_completions, data), std::string("!") + kBrokenText);
}

}  // namespace
