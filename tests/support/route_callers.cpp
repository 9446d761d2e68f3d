/*
 * Compares the routes registered in a router with the text of the application's sources, to find
 * routes that nothing calls. RouteReferences loads the files once, keeping their text and the
 * quoted endpoint names; check_route_callers adds the addresses of the endpoints found, then asks
 * for each route whether it is referenced and whether the table of outside callers lists it. A
 * route should be one or the other: neither and both are reported, as are listed rules that match
 * no route. The search works on plain text, so a match shows that an address is written somewhere,
 * not that the code runs.
 */
#include "tests/support/route_callers.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "framework/http/routing.hpp"

namespace qn::test {

// The table is built on the first call and shared afterwards. A rule without "*" must be spelled
// exactly as the router registers it, parameters and their types included, because covers()
// compares the texts.
const std::vector<OutsideCaller>& outside_callers() {
  // A rule ending in "*" stands for every route under that address. Each entry is a route that no page should
  // call: a machine's call, an API for clients other than the pages, or a page's result reached another way.
  static const std::vector<OutsideCaller> table = {
      {"/taches/sync/check_automatic_rules", Edition::both, "a scheduler, with the TASK_RULES_TOKEN bearer",
       "a machine's call; the board's rules run without a page"},
      {"/api/redis/*", Edition::both, "the key-value API's clients and a monitoring probe (/api/redis/health)",
       "an administration API of the installation, with no page of its own"},
      {"/api/sync/status", Edition::both, "offline clients of the synchronisation API",
       "the pages' offline script keeps its queue in the browser and calls only the members it needs"},
      {"/api/sync/conflicts", Edition::both, "offline clients of the synchronisation API", "as above"},
      {"/api/sync/resolve-conflict/<int:conflict_id>", Edition::both, "offline clients of the synchronisation API",
       "as above"},
      {"/api/sync/create-snapshot/<table_name>", Edition::both, "offline clients of the synchronisation API",
       "as above: the script reads the snapshot, which the server makes when none exists"},
      {"/api/sync/init", Edition::both, "offline clients of the synchronisation API", "as above"},
      {"/patients/api/protocoles", Edition::both, "scripts reading the follow-up's reference lists",
       "the follow-up pages are drawn with their protocol and exercise choices"},
      {"/patients/api/exercices", Edition::both, "scripts reading the follow-up's reference lists", "as above"},
      {"/patients/api/exercices/<protocole>", Edition::both, "scripts reading the follow-up's reference lists",
       "as above"},
      {"/patients/api/patients/search", Edition::both, "JSON clients of the patient lookup",
       "each page group's form searches patients through its own lookup, under its own right"},
      {"/taches/api/colonnes", Edition::both, "JSON clients of the task board",
       "the board page is drawn with its columns and reads its tasks through /taches/api/taches"},
      {"/taches/api/colonnes/<int:colonne_id>/taches", Edition::both, "JSON clients of the task board", "as above"},
      {"/planning/api/creneaux-disponibles", Edition::both, "JSON clients of the calendar",
       "the « Créneaux disponibles » page draws the same free slots"},
      {"/planning/api/check-disponibilite", Edition::both, "JSON clients of the calendar",
       "the appointment form's save checks the same availability"},
      {"/planning/api/orthoptistes", Edition::both, "JSON clients of the calendar",
       "the calendar pages are drawn with their practitioners"},
      {"/planning/api/horaires-travail", Edition::both, "JSON clients of the calendar",
       "the « Horaires de travail » page lists the same hours"},
      {"/api/notifications/retards-paiement", Edition::both, "JSON clients of the header notifications",
       "the header's badge reads the count; the late payments are listed on the accounting pages"},
      {"/api/notifications/retards-paiement/invalidate-cache", Edition::both,
       "JSON clients of the header notifications", "every write that changes a payment drops the kept count itself"},
      {"/api/notifications/support/unread-list", Edition::both, "JSON clients of the header notifications",
       "the header's badge reads the count; the tickets are listed on the support pages"},
      {"/support/api/tickets", Edition::both, "JSON clients of the support desk",
       "the support pages are drawn with their tickets"},
      {"/support/api/unread-count", Edition::both, "JSON clients of the support desk",
       "the header's badge reads /api/notifications/support/unread-count"},
      {"/comptabilite/api/depenses/sous-categories/<int:categorie_id>", Edition::both,
       "JSON clients of the expenses", "the expense forms are drawn with every sub-category of their categories"},
      {"/api/background-colors", Edition::both, "JSON clients of the appearance settings",
       "the settings page is drawn with the colours it offers"},
      {"/parametres/mssante/test", Edition::both, "JSON clients of the secure messaging settings",
       "the settings page tests the account through its form's « Tester MSSanté » action"},
      {"/bilans/test-ia-json/<int:bilan_id>", Edition::both, "a check of the AI routes' wiring",
       "it answers a fixed test message, of no use to a user"},
      {"/index", Edition::both, "old bookmarks and typed addresses", "the same redirect as /, which the pages link"},
      {"/offline", Edition::both, "a browser sent there while the server is out of reach",
       "a page about being offline, which no online page has reason to link"},
      {"/reeducation/", Edition::both, "typed addresses", "it leads to the sessions' list, which the menu links"},
      {"/portail-patient/", Edition::both, "typed addresses and the mails' links to the portal",
       "it leads to the sign-in or the portal's home, which the portal links"},
      {"/portail-patient/api/documents", Edition::both, "JSON clients of the patient portal",
       "the portal's pages are drawn with the same assessments and sessions"},
      {"/portail-patient/bilan/<int:bilan_id>/pdf", Edition::both, "none yet",
       "it answers that the PDF download is not available; a link shows only where it opens"},
  };
  return table;
}

namespace {

namespace fs = std::filesystem;

// Decides by extension which files can hold a call: templates, scripts, C++ sources and text
// files. Other files are not read at all.
bool reference_file(const fs::path& p) {
  const auto ext = p.extension().string();
  return ext == ".html" || ext == ".js" || ext == ".cpp" || ext == ".hpp" || ext == ".txt";
}

// Only C++ files lose their route rows; templates and scripts declare no routes and are kept
// whole.
bool cxx_file(const std::string& path) {
  return path.ends_with(".cpp") || path.ends_with(".hpp");
}

// A line of a route table: its rule is the route's own declaration, not a call.
bool route_row(std::string_view line) {
  const auto first = line.find_first_not_of(" \t");
  if (first == std::string_view::npos) return false;
  line.remove_prefix(first);
  // A line is a declaration when its first text after the indent is one of these. A path further
  // along a line, as in a redirect, still counts as a reference.
  for (std::string_view opening : {"{\"/", ".route(\"/", ".get(\"/", ".post(\"/", "group.route(\"", "add(\"/"})
    if (line.starts_with(opening)) return true;
  return false;
}

std::string read_text(const fs::path& p, bool drop_route_rows) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  std::string text = all.str();
  if (!drop_route_rows) return text;
  std::string kept;
  kept.reserve(text.size());
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    // The last line may lack a line break; it then ends with the text.
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + start, end - start);
    // Without this each route would be found in its own declaration and none would ever be
    // reported as uncalled.
    if (!route_row(line)) kept.append(line).push_back('\n');
    start = end + 1;
  }
  return kept;
}

// The slash is left out, so a quoted path such as "/a/b.c" is not taken for an endpoint.
bool endpoint_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
}

// Every quoted "a.b" token of a text (url_for's endpoints, a policy's redirect).
void quoted_endpoints(const std::string& text, std::vector<std::string>& out) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char q = text[i];
    if (q != '"' && q != '\'') continue;
    std::size_t j = i + 1;
    while (j < text.size() && endpoint_char(text[j])) ++j;
    // The token must close with the quote that opened it and hold at least one character:
    // 'taches.index' passes, 'taches index' does not.
    if (j < text.size() && text[j] == q && j > i + 1) {
      const std::string token = text.substr(i + 1, j - i - 1);
      // The dot is the only further test, so a quoted file name like "logo.png" is collected too.
      // It does no harm unless a route has that endpoint.
      if (token.find('.') != std::string::npos) out.push_back(token);
      // Moves to the closing quote, so that it is not read as the opening of another token.
      i = j;
    }
  }
}

// The literal pieces of a rule between its parameters: "/a/<int:id>/b" gives "/a/" and "/b".
std::vector<std::string> literal_pieces(const std::string& rule) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < rule.size()) {
    // In "/a/<int:id>/b" the first "<" stands at 3, giving "/a/"; the search resumes after ">" and
    // gives "/b". Two parameters in a row leave a "/" between them, and a rule ending in a
    // parameter adds no empty piece.
    const auto open = rule.find('<', at);
    const auto piece = rule.substr(at, open == std::string::npos ? std::string::npos : open - at);
    if (!piece.empty()) out.push_back(piece);
    if (open == std::string::npos) break;
    const auto close = rule.find('>', open);
    if (close == std::string::npos) break;
    at = close + 1;
  }
  return out;
}

// Characters that would continue a path. A quote, "?", "#" or "$" ends it, so an address followed
// by a query still counts as whole.
bool path_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '/' || c == '.';
}

// Whether `text` holds `piece`, the whole path when `whole` (not a longer path that begins with it).
bool holds(const std::string& text, const std::string& piece, bool whole) {
  // Goes on after a rejected match: "/index" is refused inside "/index.html" but may stand alone
  // further on.
  for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
    const auto after = at + piece.size();
    if (!whole || after >= text.size() || !path_char(text[after])) return true;
  }
  return false;
}

// Whether `text` holds `piece` as the start of a relative address: right after a quote, a backtick or an
// interpolation's closing brace, and not followed by more of a path.
bool holds_relative(const std::string& text, const std::string& piece) {
  for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
    // At the very start of the text there is no character before it to show that a string opens.
    if (at == 0) continue;
    const char before = text[at - 1];
    if (before != '\'' && before != '"' && before != '`' && before != '}') continue;
    const auto after = at + piece.size();
    // A piece that ends in "/" expects a parameter next, so anything may follow. Any other must
    // end there: "/pdf" is not found in '/pdfs'. The piece must not be empty, since its last
    // character is read.
    if (piece.back() == '/' || after >= text.size() || !path_char(text[after])) return true;
  }
  return false;
}

bool covers(const OutsideCaller& entry, const std::string& rule) {
  const std::string_view listed(entry.rule);
  if (listed.ends_with('*')) return rule.starts_with(listed.substr(0, listed.size() - 1));
  return rule == listed;
}

}  // namespace

RouteReferences::RouteReferences(const fs::path& root) {
  // Both folders must exist under the root, or the iterator throws. The tests folder is not read,
  // so the rules in the table above do not count as references.
  for (const char* folder : {"app", "desktop"}) {
    for (const auto& entry : fs::recursive_directory_iterator(root / folder)) {
      if (!entry.is_regular_file() || !reference_file(entry.path())) continue;
      const auto path = fs::relative(entry.path(), root).string();
      // Bundled third-party scripts are not the pages' own calls.
      if (path.starts_with("app/static/vendor/")) continue;
      files_.push_back({path, read_text(entry.path(), cxx_file(path))});
      quoted_endpoints(files_.back().text, endpoints_);
    }
  }
  // Sorted because the lookups use binary_search; duplicates go as well.
  std::sort(endpoints_.begin(), endpoints_.end());
  endpoints_.erase(std::unique(endpoints_.begin(), endpoints_.end()), endpoints_.end());
}

// With `relative` set, `whole` plays no part: holds_relative applies its own rule for the end of
// the piece.
bool RouteReferences::holds_anywhere(const std::string& piece, bool whole, bool relative) const {
  for (const auto& file : files_)
    if (relative ? holds_relative(file.text, piece) : holds(file.text, piece, whole)) return true;
  return false;
}

// Tries the strongest evidence first: the endpoint's name in quotes, then the whole path in one
// file, then the path split between a base and a relative rest, and last a base that already
// includes the first parameter. The later steps accept pieces from different files, so they prove
// less.
bool RouteReferences::referenced(const std::string& rule, const std::string& endpoint) const {
  if (std::binary_search(endpoints_.begin(), endpoints_.end(), endpoint)) return true;
  const auto pieces = literal_pieces(rule);
  // A rule that opens on a parameter, or the bare root, says too little to be found by its text.
  if (pieces.empty() || !rule.starts_with(pieces.front()) || pieces.front().size() < 2) return false;
  // Only a rule without parameters can be matched to its end; "/a/<int:id>" gives "/a/", which a
  // value must follow.
  const bool whole = pieces.size() == 1 && rule.find('<') == std::string::npos;
  // The path written out in one file, its parameters filled in by the page.
  for (const auto& file : files_) {
    if (!holds(file.text, pieces.front(), whole)) continue;
    bool all = true;
    // A lone "/" between two parameters occurs in nearly any file, so it is taken as found.
    for (std::size_t i = 1; i < pieces.size() && all; ++i) all = pieces[i] == "/" || holds(file.text, pieces[i], false);
    if (all) return true;
  }
  // The path built from a base the page holds (a data attribute, a script's constant) and the rest written
  // relative to it: the base found somewhere, the rest opening a string or following an interpolation.
  const auto& head = pieces.front();
  // Tries each slash after the first as the joint: "/planning/api/orthoptistes" splits into
  // "/planning" and "/api/orthoptistes", then into "/planning/api" and "/orthoptistes". The second
  // condition skips a final slash, whose rest would be just "/".
  for (std::size_t cut = head.find('/', 1); cut != std::string::npos && cut + 1 < head.size(); cut = head.find('/', cut + 1)) {
    // A longer base contains this one, so if this one is nowhere the longer ones are not either.
    if (!holds_anywhere(head.substr(0, cut), false, false)) break;
    auto rest = pieces;
    rest.front() = head.substr(cut);
    // The rest is missing in this form, but a longer base leaves a shorter rest that may be there.
    if (!holds_anywhere(rest.front(), whole, true)) continue;
    bool all = true;
    for (std::size_t i = 1; i < rest.size() && all; ++i) all = rest[i] == "/" || holds_anywhere(rest[i], false, false);
    if (all) return true;
  }
  // Here the page holds the address up to and including the parameter, and the script adds what
  // follows: for "/a/<int:id>/b", "/b" opens a string in some file and "/a/" occurs in any file.
  if (pieces.size() > 1 && pieces[1] != "/" && holds_anywhere(pieces[1], false, true)) {
    bool all = true;
    for (std::size_t i = 2; i < pieces.size() && all; ++i) all = pieces[i] == "/" || holds_anywhere(pieces[i], false, false);
    if (all && holds_anywhere(head, false, false)) return true;
  }
  return false;
}

// Adds a made-up file holding the rule of each route whose endpoint was found, one per line in
// quotes, so the text searches can use it as a base. Routes without a quoted endpoint are left
// out; otherwise every rule would be found in this list.
void RouteReferences::add_built_addresses(const http::Router& router) {
  Text built{"(url_for)", {}};
  for (const auto& route : router.routes())
    if (std::binary_search(endpoints_.begin(), endpoints_.end(), route->endpoint)) built.text += "\"" + route->rule + "\"\n";
  files_.push_back(std::move(built));
}

// Takes the references by value, so the addresses added for this router do not stay in the
// caller's object and the files can be loaded once for several checks.
RouteFindings check_route_callers(const http::Router& router, RouteReferences references, Edition edition) {
  // An address a page builds with url_for may be the base a script adds the rest to.
  references.add_built_addresses(router);
  RouteFindings out;
  // Applies only to the search for listed rules without a route, so that an entry for the other
  // edition is not reported as missing from this one.
  auto in_edition = [edition](const OutsideCaller& c) { return c.edition == edition || c.edition == Edition::both; };
  std::vector<std::string> registered;
  for (const auto& route : router.routes()) {
    // Noted before the static route is skipped, so that the list is complete when the table is
    // checked against it.
    registered.push_back(route->rule);
    if (route->endpoint == "static") continue;  // the site's files, answered before any page
    const auto& table = outside_callers();
    const bool listed = std::any_of(table.begin(), table.end(), [&](const OutsideCaller& c) { return covers(c, route->rule); });
    const bool called = references.referenced(route->rule, route->endpoint);
    // Called and listed should differ. With neither, the route has no known use; with both, the
    // entry in the table is out of date. A rule ending in "*" is judged for each route it covers.
    if (!called && !listed) out.uncalled.push_back(route->rule + " (" + route->endpoint + ")");
    if (called && listed) out.listed_called.push_back(route->rule + " (" + route->endpoint + ")");
  }
  // The opposite direction: an entry left behind after its route was renamed or removed matches
  // nothing registered.
  for (const auto& c : outside_callers())
    if (in_edition(c) && std::none_of(registered.begin(), registered.end(), [&](const std::string& r) { return covers(c, r); }))
      out.listed_missing.push_back(c.rule);
  return out;
}

}  // namespace qn::test
