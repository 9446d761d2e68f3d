// A page as the browser reads it: the elements that an HTML5 parser (gumbo) builds from the text, with
// their attributes decoded. Tests ask it where a value ended up, not whether some bytes appear.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace qn::test {

struct HtmlElement {
  std::string tag;                                // lower-case name
  std::map<std::string, std::string> attributes;  // decoded values
  std::string text;                               // the element's own text and that of its descendants
};

// Every element of the document, in document order.
std::vector<HtmlElement> html_elements(const std::string& html);

// What of the page a browser would run as script: event-handler attributes ("onclick=..."), inline
// <script> bodies, and javascript: addresses, each described in one line. Empty for a page whose only
// scripts are files.
std::vector<std::string> executable_sinks(const std::string& html);

// The page with its per-request tokens (the forms' and the page's CSRF tokens, script nonces) masked, for
// comparing two answers of one page: a token carries its second, so two answers a second apart differ there.
std::string tokens_masked(std::string html);

}  // namespace qn::test
