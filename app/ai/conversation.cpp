/*
 * Runs one turn of the assistant: the model is asked in a loop, and each reply is either an answer
 * or a tool call whose result joins the history for the next request. conversation_events() drives
 * the loop, ask_model() fetches the reply, and run_tool() executes the tool on its own database
 * session. TurnChecks compares the stored session and configuration with the consent between
 * steps. The turn works on a copy of the history and writes to the shared session in the last
 * locked block, so a turn that throws earlier leaves the conversation as it was.
 */
#include "app/ai/conversation.hpp"

#include <array>
#include <chrono>
#include <fstream>
#include <iterator>

#include "app/ai/proposals.hpp"
#include "app/ai/registry.hpp"
#include "app/models/parametres_ia.hpp"
#include "app/services/ai/ai_service.hpp"
#include "app/services/ai/report_text.hpp"
#include "app/services/ai/streaming.hpp"
#include "app/services/keys/encryption_service_v2.hpp"
#include "config/config.hpp"
#include "framework/http/json_body.hpp"
#include "framework/http/user_error.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/database.hpp"
#include "framework/text/utf8.hpp"

namespace qn::ai {

namespace {

using std::chrono::steady_clock;

constexpr const char* kStatusStart = "Analyse en cours…";
constexpr const char* kProposalAnswer =
    "Voici la modification proposée. Vérifiez chaque champ avant de la valider. Rien n’a encore été enregistré.";
constexpr const char* kLimitAnswer = "La limite de recherche est atteinte. Précisez votre demande pour poursuivre.";
constexpr const char* kUnknownTool = "Outil inconnu. Utilisez read, accounting, propose ou answer.";
// Bounds the recursion of redact_level(): a value nested more than 64 levels down is replaced by
// the mask instead of being walked.
constexpr int kMaxRedactDepth = 64;

// Identifying keys masked when the practice anonymises its data.
constexpr std::array<std::string_view, 13> kIdentifyingKeys = {
    "nom",           "prenom",        "email",          "ville",           "adresse",
    "telephone",     "code_postal",   "numero_rpps",    "numero_adeli",    "date_naissance",
    "numero_mutuelle", "contact_urgence_nom", "contact_urgence_telephone"};

bool conversation_identifying(std::string_view key) {
  for (auto k : kIdentifyingKeys)
    if (k == key) return true;
  return false;
}

// Null, "", [] and {} count as empty; 0 and false do not, so under an identifying key they are
// masked.
bool conversation_empty(const Json& v) {
  return v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty()) ||
         ((v.is_array() || v.is_object()) && v.empty());
}

// Rebuilds the value level by level: {"nom":"X","ville":"","a":[{"prenom":"Y"}]} becomes
// {"nom":"[masqué]","ville":"","a":[{"prenom":"[masqué]"}]}. Empty fields stay visible so that the
// model can tell a missing value from a hidden one. An object or array under an identifying key is
// masked whole.
Json redact_level(const Json& data, int depth) {
  if (depth > kMaxRedactDepth) return "[masqué]";
  if (data.is_object()) {
    Json out = Json::object();
    for (auto it = data.begin(); it != data.end(); ++it) {
      if (conversation_identifying(it.key()) && !conversation_empty(it.value())) out[it.key()] = "[masqué]";
      else out[it.key()] = redact_level(it.value(), depth + 1);
    }
    return out;
  }
  if (data.is_array()) {
    Json out = Json::array();
    for (const auto& v : data) out.push_back(redact_level(v, depth + 1));
    return out;
  }
  return data;
}

// Looks at ASCII blanks only; an empty string is blank, a non-breaking space is not.
bool conversation_blank(std::string_view s) {
  for (unsigned char c : s)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  return true;
}

std::string_view conversation_trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Values that JSON cannot hold as they are (ill-formed UTF-8) are written replaced, never refused.
std::string conversation_dump(const Json& j, bool ascii) {
  return j.dump(-1, ' ', ascii, Json::error_handler_t::replace);
}

const char* tool_status(const std::string& tool) {
  if (tool == "read") return "Consultation des données autorisées…";
  if (tool == "accounting") return "Vérification de la comptabilité…";
  if (tool == "propose") return "Préparation d’une proposition à valider…";
  return kStatusStart;
}

Json status_event(const char* message) { return Json{{"type", "status"}, {"message", message}}; }

// The turn's view of the session: still the user's current one, with the identity consented to.
class TurnChecks {
 public:
  // Keeps references, so the services and the turn must outlive this object.
  TurnChecks(const TurnServices& sv, const Turn& turn) : sv_(sv), turn_(turn) {}

  // The session is still stored for the key and alive.
  bool current() const { return sv_.store->is_current(turn_.key, turn_.session.get()); }

  // The session and the configuration (with the quota check) as they are now; the configuration.
  ChatConfiguration check(sql::Session& s) const {
    // The look-up in memory comes first and spares the database reads when the session has gone.
    if (!current()) throw http::UserError(kConfigurationChanged, 400);
    ChatConfiguration conf = chat_configuration(s, *sv_.config, *sv_.settings_cipher, turn_.user, true);
    // A changed permission, grant, model, key or anonymisation setting gives another identity, and
    // the user has to consent again.
    if (conf.identity != turn_.session->signature) throw http::UserError(kConfigurationChanged, 400);
    return conf;
  }

 private:
  const TurnServices& sv_;
  const Turn& turn_;
};

// One model call's reply text; every failure is the provider's.
std::string ask_model(const TurnServices& sv, const Turn& turn, const TurnChecks& checks, const ChatConfiguration& conf,
                      const std::string& prompt, const EmitEvent& emit) {
  if (!turn.streaming) {
    const BaseAIProvider* adapter = sv.ai ? sv.ai->provider(conf.provider) : nullptr;
    if (!adapter) throw http::UserError(kUnusableReply, 400);
    const ProviderConfigScope scope(conf.provider, conf.settings);
    return adapter->generate_text(prompt);
  }
  TextStream stream = stream_text(*sv.config, conf.provider, conf.settings, prompt);
  std::string reply;
  PartialAnswer partial;
  std::size_t shown = 0;  // bytes of the visible answer already sent
  std::size_t reply_chars = 0;
  auto last_check = steady_clock::now();
  std::string piece;
  while (stream.next(piece)) {
    // The memory check runs for each piece, the costlier one against the database at most every
    // 500 ms, so switching the assistant off can stop a long reply midway.
    if (!checks.current()) throw http::UserError("Le binôme a été désactivé.", 400);
    if (steady_clock::now() - last_check >= std::chrono::milliseconds(500)) {
      // A short session, released before the next piece is awaited, so no database session is held
      // while the model writes.
      auto s = sv.db->session();
      checks.check(s);
      s.rollback();
      last_check = steady_clock::now();
    }
    // Counted in characters, as the limit is, and tested before the piece is kept or shown.
    reply_chars += text::utf8_length(piece);
    if (reply_chars > kMaxReplyChars) throw http::UserError("Réponse trop volumineuse.", 400);
    reply += piece;
    partial.feed(piece);
    const std::string_view visible = partial.text();
    // The page receives only what is new: if 5 bytes were sent and 12 are now visible, the delta
    // is the last 7. Pieces that add nothing to the visible answer send nothing.
    if (visible.size() > shown) {
      emit(Json{{"type", "delta"}, {"text", std::string(visible.substr(shown))}});
      shown = visible.size();
    }
  }
  stream.close();
  return reply;
}

// Runs one tool; validation and permission refusals become the result the model reads next.
Json run_tool(const TurnServices& sv, const Turn& turn, const ChatConfiguration& conf, const std::string& tool,
              const Json& args, Json& sources, std::vector<Json>& new_proposals, bool& proposed) {
  auto s = sv.db->session();
  const auto cipher = user_cipher(sv, turn.user.id);
  const Context ctx(s, turn.user, sv.cache.get(), cipher.get());
  Json result;
  try {
    if (tool == "read") {
      result = read_records(ctx, args);
      // The ids are gathered from the result as read, before redaction, and a read that is refused
      // throws earlier and so adds no source.
      Json ids = Json::array();
      for (const auto& row : result.value("rows", Json::array()))
        if (row.contains("id")) ids.push_back(row["id"]);
      sources.push_back(Json{{"resource", result.value("resource", "")}, {"ids", std::move(ids)}});
      result = redact(result, conf.anonymize);
    } else if (tool == "accounting") {
      result = accounting_summary(ctx, args);
      sources.push_back(Json{{"resource", "synthèse comptable"}, {"ids", Json::array()}});
    } else if (tool == "propose") {
      Json proposal = prepare_proposal(ctx, args);
      // The token is the key under which the proposal is stored at the end of the turn;
      // public_proposal() leaves it in, so the page receives it too.
      proposal["token"] = new_token();
      new_proposals.push_back(std::move(proposal));
      // Tells the loop to stop: the turn ends with a fixed answer, and the empty result is not
      // sent to the model.
      proposed = true;
      result = Json::object();
    } else {
      result = Json{{"error", kUnknownTool}};
    }
  } catch (const ValidationError& e) {
    result = Json{{"error", e.what()}};
  } catch (const PermissionError& e) {
    result = Json{{"error", e.what()}};
  }
  // Reached after a refusal as well as after a success; other exceptions leave the function before
  // it.
  s.rollback();
  return result;
}

// The display row that `id` names, or the end.
std::vector<Json>::const_iterator conversation_row(const std::vector<Json>& display, const std::optional<std::string>& id) {
  // No id and an unknown id both give the end, which the callers use as "keep every row".
  if (!id) return display.end();
  return std::find_if(display.begin(), display.end(), [&](const Json& r) { return r.value("id", "") == *id; });
}

}  // namespace

std::unique_ptr<models::SecureFieldCipher> user_cipher(const TurnServices& sv, std::int64_t user_id) {
  if (!sv.keys) return nullptr;
  return std::make_unique<services::EncryptionServiceV2>(
      *sv.keys, [user_id]() -> std::optional<std::int64_t> { return user_id; }, sv.config->search_hash_pepper,
      sv.config->secret_key);
}

// Cuts at a character boundary, never inside a sequence: bytes of the form 10xxxxxx continue a
// character and are not counted. With "éa" and n = 1 the result is the two bytes of "é"; a shorter
// text comes back whole.
std::string utf8_prefix(std::string_view s, std::size_t n) {
  std::size_t chars = 0, i = 0;
  for (; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (chars == n) break;
      ++chars;
    }
  }
  return std::string(s.substr(0, i));
}

Json redact(const Json& data, bool enabled) { return enabled ? redact_level(data, 0) : data; }

// Accepts a JSON object, bare or inside a fenced block; other JSON values and malformed text give
// nullopt, which ends the turn as an unusable reply.
std::optional<Json> parse_reply(std::string_view reply) {
  std::string_view text = conversation_trim(reply);
  if (text.starts_with("```")) {
    // The opening line goes, and everything from the last fence on.
    const auto line_end = text.find('\n');
    const auto last = text.rfind("```");
    // The closing fence must come after the opening line. A block written on a single line, or
    // never closed, has none there and is refused.
    if (line_end == std::string_view::npos || last <= line_end) return std::nullopt;
    text = conversation_trim(text.substr(line_end + 1, last - line_end - 1));
  }
  Json out;
  if (http::parse_json_text(text, out) != http::JsonText::ok || !out.is_object()) return std::nullopt;
  return out;
}

const std::string& system_text() {
  // Read once and kept, so an edited file takes effect at the next start. If reading throws, the
  // static stays uninitialised and the next call tries again.
  static const std::string text = [] {
    const auto file = instructions_folder() / "binome.txt";
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("consignes du binôme introuvables : " + file.string());
    std::string t((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
    return t;
  }();
  return text;
}

Json conversation_events(const TurnServices& sv, Turn turn, const EmitEvent& emit) {
  const TurnChecks checks(sv, turn);
  emit(status_event(kStatusStart));

  ChatConfiguration conf;
  Json catalogue;
  {
    auto s = sv.db->session();
    conf = checks.check(s);
    const Context ctx(s, turn.user, sv.cache.get(), nullptr);
    // Built once per turn and reused in each prompt, from a session closed before the first model
    // call.
    catalogue = catalog(ctx);
    s.rollback();
  }

  // The history carried into the turn.
  std::vector<Json> history;
  {
    std::lock_guard guard(sv.store->lock());
    const auto& display = turn.session->display;
    // An id that names no row gives the end: the whole display is then replayed, and the message
    // is added as a new one.
    const auto edited = conversation_row(display, turn.edit_message_id);
    if (turn.edit_message_id) {
      // An edited message restarts from the rows shown before it, so the tool results kept in the
      // model-side history are dropped. The approval notes are put back after the cut to 12 and
      // come on top of that number.
      for (auto it = display.begin(); it != edited; ++it) {
        const std::string role = it->value("role", "");
        if (role == "user") history.push_back(Json{{"user", it->value("text", "")}});
        else history.push_back(Json{{"assistant", Json{{"answer", it->value("text", "")}}}});
      }
      keep_last(history, kMaxHistory);
      for (const auto& note : turn.session->validated) history.push_back(note);
    } else {
      history = turn.session->history;
      // Trimmed before the new message is added: the first prompt of an ordinary turn holds up to
      // 13 entries, and each tool call adds two.
      keep_last(history, kMaxHistory);
    }
  }
  history.push_back(Json{{"user", turn.message}});
  const std::string user_message_id = new_token(16);
  const std::string answer_message_id = new_token(16);
  std::vector<Json> new_proposals;
  Json sources = Json::array();
  std::optional<std::string> answer;

  const std::string catalogue_text = conversation_dump(catalogue, false);
  for (std::size_t call = 0; call < kMaxModelCalls && !answer; ++call) {
    {
      auto s = sv.db->session();
      // Checked before each request, so the prompt does not leave under a configuration the user
      // has not agreed to, and `conf` holds the present settings.
      conf = checks.check(s);
      s.rollback();
    }
    Json history_json = Json::array();
    for (const auto& h : history) history_json.push_back(h);
    const std::string prompt = system_text() + "\nCatalogue : " + catalogue_text +
                               "\nConversation et résultats : " + conversation_dump(history_json, false);
    // The history grows with each tool result, so the size is measured anew for each call.
    if (text::utf8_length(prompt) > kMaxPromptChars)
      throw http::UserError("Contexte trop volumineux. Précisez le patient ou la période recherchée.", 400);

    std::optional<Json> reply;
    try {
      const std::string text = ask_model(sv, turn, checks, conf, prompt, emit);
      // A reply that is too long is left unparsed and meets the same refusal as one that is not a
      // JSON object.
      if (text::utf8_length(text) <= kMaxReplyChars) reply = parse_reply(text);
    } catch (const ClientGone&) {
      throw;
    } catch (const std::exception& e) {
      QN_LOG_WARNING("Zavuzi DA : réponse du fournisseur {} inexploitable: {}", conf.provider, log::outside(e.what()));
    }
    if (!reply) throw http::UserError(kUnusableReply, 400);

    {
      auto s = sv.db->session();
      // The model call may have taken long; the consent is checked again before its reply is used
      // or a tool reads data.
      conf = checks.check(s);
      s.rollback();
    }
    // A usable answer wins over a tool named in the same reply. A blank one is ignored, and the
    // tool is looked at instead.
    if (const auto it = reply->find("answer");
        it != reply->end() && it->is_string() && !conversation_blank(it->get_ref<const std::string&>())) {
      answer = utf8_prefix(it->get_ref<const std::string&>(), kMaxAnswerChars);
      break;
    }
    // A missing or non-string tool becomes "", which run_tool() answers with the unknown-tool
    // error, so the model can correct itself in the next call.
    const std::string tool = reply->contains("tool") && (*reply)["tool"].is_string() ? (*reply)["tool"].get<std::string>() : "";
    const Json args = reply->contains("args") ? (*reply)["args"] : Json::object();
    emit(status_event(tool_status(tool)));
    // Missing arguments count as an empty object, but an explicit null or a list ends the turn.
    if (!args.is_object()) throw http::UserError("Arguments d’outil invalides.", 400);
    bool proposed = false;
    Json result = run_tool(sv, turn, conf, tool, args, sources, new_proposals, proposed);
    if (proposed) {
      answer = kProposalAnswer;
      break;
    }
    // The request goes in before its result, so the next prompt shows the model what it asked and
    // what came back.
    history.push_back(Json{{"assistant", *reply}});
    history.push_back(Json{{"tool_result", std::move(result)}});
  }
  // Reached without an answer when every allowed model call went to a tool.
  if (!answer) answer = kLimitAnswer;

  // The end of the turn: the proposals' room, one use counted, the session stored.
  {
    auto s = sv.db->session();
    checks.check(s);
    s.rollback();
  }
  const auto proposals_room = [&] {
    std::lock_guard guard(sv.store->lock());
    if (!checks.current()) throw http::UserError(kConfigurationChanged, 400);
    const auto t = sv.store->now();
    std::size_t pending = 0;
    for (const auto& [token, p] : turn.session->proposals)
      if (p.expires > t) ++pending;
    // Expired proposals take no room: with 9 live ones, one more makes 10 and passes; with 10 live
    // ones it is refused.
    if (pending + new_proposals.size() > kMaxPendingProposals)
      throw http::UserError("Validez ou refusez les propositions en attente avant de continuer.", 400);
  };
  // Placed before the use is counted, so a turn refused for lack of room does not consume quota.
  proposals_room();
  {
    auto s = sv.db->session();
    auto practice = models::ParametresIA::find(s, turn.user.cabinet_id);
    if (!practice) throw http::UserError(kConfigurationChanged, 400);
    practice->increment_usage(s);
  }
  Json public_new = Json::array();
  {
    // The history, the display, the proposals and the expiry change under one hold of the lock, so
    // another holder sees the conversation before the turn or after it, not in between.
    std::lock_guard guard(sv.store->lock());
    ChatbotSession& session = *turn.session;
    history.push_back(Json{{"assistant", Json{{"answer", *answer}}}});
    // A full history of 12, the message, one tool call with its result and the answer make 16
    // entries; the oldest four go.
    keep_last(history, kMaxHistory);
    session.history = std::move(history);
    // Looked up again because the lock was released since the first look-up and an iterator from
    // then may no longer be valid. Without an edit the range is empty and nothing is erased.
    const auto edited = conversation_row(session.display, turn.edit_message_id);
    session.display.erase(edited, session.display.end());
    session.display.push_back(Json{{"id", user_message_id}, {"role", "user"}, {"text", turn.message}});
    session.display.push_back(Json{{"id", answer_message_id}, {"role", "assistant"}, {"text", *answer}});
    keep_last(session.display, kMaxDisplay);
    const auto t = sv.store->now();
    std::erase_if(session.proposals, [t](const auto& item) { return item.second.expires <= t; });
    for (auto& p : new_proposals) {
      // The public copy and the token are taken first, since the proposal itself is moved into the
      // store just after.
      public_new.push_back(public_proposal(p));
      const std::string token = p["token"].get<std::string>();
      session.proposals[token] = PendingProposal{std::move(p), t + kProposalTtl};
    }
    // Only a completed turn extends the session, by 1800 seconds from now, while its new proposals
    // last 600.
    session.expires = t + kSessionTtl;
  }
  Json done{{"type", "done"},
            {"user_message_id", user_message_id},
            {"answer_message_id", answer_message_id},
            {"answer", *answer},
            {"proposals", std::move(public_new)},
            {"sources", std::move(sources)}};
  // Sent after the session is stored, so the message ids and proposal tokens it carries already
  // exist when the page uses them.
  emit(done);
  return done;
}

}  // namespace qn::ai
