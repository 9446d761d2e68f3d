/*
 * Handles the document server's save callback, from the request's claims to the stored file. The
 * status decides first: only 2 and 6 go on to find an address, check readiness, read the settings,
 * download and store, in that order. Since store runs last, a refused or failed download leaves it
 * uncalled.
 */
#include "app/web/editor_callback.hpp"

#include <exception>

#include <nlohmann/json.hpp>

#include "app/models/parametres_globaux.hpp"
#include "app/services/office/editor_service.hpp"
#include "app/services/office/office_download.hpp"
#include "app/services/office/office_security.hpp"
#include "app/web/page.hpp"
#include "framework/log/logging.hpp"

namespace qn::web {

using Json = nlohmann::ordered_json;

http::Response editor_answer(int error) { return http::Response::json(Json{{"error", error}}); }

int editor_callback_status(const Json& data) {
  const auto it = data.find("status");
  if (it == data.end()) return 0;
  if (it->is_number_integer()) return it->get<int>();
  if (!it->is_string()) return 0;
  const auto& text = it->get_ref<const std::string&>();
  // Three digits at most keep n within 999, so the sum cannot overflow; "6" gives 6, while "1000",
  // "-1" and "2 " give 0.
  if (text.empty() || text.size() > 3) return 0;
  int n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  return n;
}

http::Response save_editor_callback(PageBase& page, const EditorSave& how,
                                    const std::function<void(const std::string& bytes)>& store) {
  const auto* claims = services::office::claims_of(page.req);
  if (!claims || !claims->callback) return editor_answer(1);
  const Json& data = *claims->callback;
  const int status = editor_callback_status(data);
  if (status != 2 && status != 6) {
    QN_LOG_INFO("[OnlyOffice] {}: statut {}", how.what, status);
    return editor_answer(0);
  }
  std::string url;
  // Fields are tried in the order given; one that is missing, empty or not a string is passed over
  // for the next.
  for (const auto& name : how.url_fields) {
    const auto it = data.find(name);
    if (it != data.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      url = it->get<std::string>();
      break;
    }
  }
  if (url.empty()) {
    // Answering success would tell the server the edit is kept when it is not.
    QN_LOG_ERROR("[OnlyOffice] {}: rappel sans adresse de fichier (statut {})", how.what, status);
    return editor_answer(1);
  }
  try {
    // A refusal here answers 1 directly, without the rollback or how.failed, which serve
    // exceptions only.
    if (how.ready && !how.ready()) return editor_answer(1);
    const auto settings = services::editor::get_editor_settings(page.db());
    // No connection is held while the document server takes its time (up to the download's 30 s).
    release_session(page.req);
    const std::string bytes = services::office::download_document(settings, url);
    store(bytes);
    QN_LOG_INFO("[OnlyOffice] {} enregistré depuis l'éditeur ({} octets)", how.what, bytes.size());
    return editor_answer(0);
  } catch (const std::exception& e) {
    rollback_quietly(page.req);
    QN_LOG_ERROR("[OnlyOffice] {} non enregistré: {}", how.what, e.what());
    // The caller's own answer takes precedence; how.failure is used only when no failed function
    // is set.
    return how.failed ? how.failed(e) : editor_answer(how.failure);
  }
}

}  // namespace qn::web
