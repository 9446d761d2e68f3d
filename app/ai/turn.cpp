// The assistant's message route: one turn, answered as one JSON object or streamed as NDJSON events while
// the model writes. The turn lock is taken here, without waiting, and released when the turn ends, also
// when the browser leaves mid-stream.
#include <nlohmann/json.hpp>

#include "app/ai/group.hpp"
#include "app/models/user.hpp"
#include "framework/http/request.hpp"
#include "framework/http/response.hpp"
#include "framework/log/logging.hpp"
#include "framework/text/utf8.hpp"

namespace qn::ai {

namespace {

using http::Response;

bool turn_blank(std::string_view s) {
  for (unsigned char c : s)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  return true;
}

// One event as one line, non-ASCII characters escaped.
std::string event_line(const Json& event) {
  return event.dump(-1, ' ', true, Json::error_handler_t::replace) + "\n";
}

// Runs the turn on the answer's thread, writing each event as it comes; a write the browser no longer
// reads ends the turn (its provider stream closed, its turn lock released).
void stream_turn(const TurnServices& services, Turn turn, http::ChunkSink& sink) {
  const auto write = [&sink](const Json& event) {
    if (!sink.write(event_line(event)) || !sink.flush()) throw ClientGone();
  };
  const auto fail = [&sink](const char* text) { sink.write(event_line(Json{{"type", "error"}, {"error", text}})); };
  try {
    conversation_events(services, std::move(turn), write);
  } catch (const ClientGone&) {
    QN_LOG_INFO("Zavuzi DA : le navigateur a quitté la réponse en cours");
  } catch (const http::UserError& e) {
    QN_LOG_INFO("Zavuzi DA : réponse interrompue: {}", e.message);
    fail(kStreamInterrupted);
  } catch (const std::exception& e) {
    QN_LOG_ERROR("Zavuzi DA : réponse impossible: {}", e.what());
    fail(kStreamFailed);
  }
}

Response chatbot_message(ChatPage& page) {
  const Json body = payload(page);
  const Json message = body.value("message", Json());
  if (!message.is_string() || turn_blank(message.get_ref<const std::string&>()) ||
      text::utf8_length(message.get_ref<const std::string&>()) > kMaxMessageChars)
    throw http::UserError("Saisissez un message de 1 à 6 000 caractères.", 400);
  const bool streaming = body.value("stream", Json()) == Json(true);

  const ChatbotKey key = chat_key(page);
  const auto session = chat_state(page, key);
  std::unique_lock turn_lock(session->turn_lock, std::try_to_lock);
  if (!turn_lock.owns_lock()) throw http::UserError("Une demande est déjà en cours.", 409);
  ensure_active(page, key, *session);
  const auto& sv = page.deps.services;
  // The quota's refusal is the user's to read.
  chat_configuration(page.db(), *sv.config, *sv.settings_cipher, page.user(), true);

  std::optional<std::string> edited;
  if (const Json edit = body.value("edit_message_id", Json()); !edit.is_null()) {
    std::lock_guard guard(sv.store->lock());
    const auto& display = session->display;
    const bool found = edit.is_string() && std::any_of(display.begin(), display.end(), [&](const Json& row) {
                         return row.value("id", "") == edit.get_ref<const std::string&>() && row.value("role", "") == "user";
                       });
    if (!found) throw http::UserError("La demande à modifier n’est plus disponible.", 400);
    edited = edit.get<std::string>();
    session->proposals.clear();
  }

  Turn turn{key, session, std::move(turn_lock), page.user(), message.get<std::string>(), edited, streaming};
  // No connection is held while the model works: the turn takes one for each short step.
  page.connections().release();
  if (!streaming) {
    Json done = conversation_events(sv, std::move(turn), [](const Json&) {});
    done.erase("type");
    return Response::json(done);
  }
  // The turn (and its lock) lives in the answer: a stream that never runs releases it with the answer.
  auto pending = std::make_shared<Turn>(std::move(turn));
  Response res = Response::streamed(
      [services = sv, pending](http::ChunkSink& sink) { stream_turn(services, std::move(*pending), sink); },
      "application/x-ndjson");
  res.set_header("X-Accel-Buffering", "no");
  res.set_header("Cache-Control", "no-store");
  return res;
}

}  // namespace

void turn_routes(ChatGroup& group, const web::Checks& access) {
  http::RouteOptions options;
  // A message of 6,000 characters, each escaped as a surrogate pair (12 bytes) at worst, and the other members.
  options.max_body = 128 * 1024;
  group.routes({
      {.rule = "/binome/message", .function = "chatbot_message", .methods = http::POST, .handler = chatbot_message,
       .checks = access, .texts = {.failure = kStreamFailed}, .options = options},
  });
}

}  // namespace qn::ai
