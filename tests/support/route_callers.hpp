// Every route a page can reach is called from somewhere in the tree: a page template, a page script, a menu
// or a link built in C++. The few routes that only a caller outside the pages uses (a scheduler, the office
// server, the identity provider, the offline script...) stand in one table with their caller and why.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace qn::http {
class Router;
}

namespace qn::test {

enum class Edition { server, desktop, both };

struct OutsideCaller {
  const char* rule;    // the route's full rule, as the router holds it
  Edition edition;     // where it is mounted
  const char* caller;  // who calls it
  const char* why;     // why no page does
};

const std::vector<OutsideCaller>& outside_callers();

// What the tree's pages and code say, read once: templates, page scripts and the C++ of app/ and desktop/
// (route tables left out, so that a route never counts as called by its own declaration).
class RouteReferences {
 public:
  explicit RouteReferences(const std::filesystem::path& root);
  // Whether some file names the endpoint ("group.function", as url_for takes it) or holds the rule's path:
  // its literal pieces between parameters, the first one verbatim, in one file.
  bool referenced(const std::string& rule, const std::string& endpoint) const;
  // Adds the addresses url_for builds for the endpoints the files name, as a text of their own.
  void add_built_addresses(const http::Router& router);

 private:
  bool holds_anywhere(const std::string& piece, bool whole, bool relative) const;
  struct Text {
    std::string path, text;
  };
  std::vector<Text> files_;
  std::vector<std::string> endpoints_;  // every quoted "a.b" token, sorted
};

struct RouteFindings {
  std::vector<std::string> uncalled;        // registered, referenced nowhere, not in the table
  std::vector<std::string> listed_missing;  // in the table for this edition, not registered
  std::vector<std::string> listed_called;   // in the table, yet a page calls it: the entry is not needed
};

RouteFindings check_route_callers(const http::Router& router, RouteReferences references, Edition edition);

}  // namespace qn::test
