// The office editor's save callback, answered the way the document server reads it: always 200 with
// {"error": n}, 0 when the save is kept (or there was nothing to keep), another number otherwise. Statuses
// 2 (ready) and 6 (forced save) carry the saved file; every other status is acknowledged.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "framework/http/response.hpp"

namespace qn::web {

class PageBase;

struct EditorSave {
  std::string what;                                // the saved file, for the log ("document 12")
  std::vector<std::string> url_fields{"url"};      // where the saved file's address is read, first wins
  int failure = 1;                                 // the number answered when the save fails
  std::function<bool()> ready;                     // set: false refuses the save before any download
  // set: answers a failed save (after the rollback) instead of {"error": failure}, for a client that reads
  // the refusal's text
  std::function<http::Response(const std::exception&)> failed;
};

// {"error": n} with 200.
http::Response editor_answer(int error);

// The status of a callback, written as a number or as its digits; 0 otherwise.
int editor_callback_status(const nlohmann::ordered_json& data);

// Reads the callback the request's capability carries (none: error 1), downloads the saved file without
// holding a connection, and hands its bytes to `store`, which writes through the module's writer; a
// failure is rolled back, logged and answered with `how.failure`.
http::Response save_editor_callback(PageBase& page, const EditorSave& how,
                                    const std::function<void(const std::string& bytes)>& store);

}  // namespace qn::web
