/*
 * Parses a page with gumbo and flattens the tree into a list of copied elements, which the search
 * for runnable script then walks. Because the parser decodes entities and repairs broken markup
 * first, the checks see values as a browser would. The masking of tokens works on the raw text
 * instead, so that two pages can still be compared as strings.
 */
#include "tests/support/html_elements.hpp"

#include <gumbo.h>

#include <cctype>
#include <memory>

namespace qn::test {

namespace {

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Comments add nothing to the text, while the content of a template is read like that of an
// ordinary element.
void append_text(const GumboNode* node, std::string& out) {
  if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE || node->type == GUMBO_NODE_CDATA) {
    out += node->v.text.text;
    return;
  }
  if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE) return;
  const GumboVector& children = node->v.element.children;
  for (unsigned i = 0; i < children.length; ++i) append_text(static_cast<const GumboNode*>(children.data[i]), out);
}

void collect(const GumboNode* node, std::vector<HtmlElement>& out) {
  if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE) return;
  const GumboElement& e = node->v.element;
  HtmlElement element;
  element.tag = e.tag == GUMBO_TAG_UNKNOWN ? lower(std::string(e.original_tag.data, e.original_tag.length))
                                           : gumbo_normalized_tagname(e.tag);
  for (unsigned i = 0; i < e.attributes.length; ++i) {
    const auto* a = static_cast<const GumboAttribute*>(e.attributes.data[i]);
    element.attributes[lower(a->name)] = a->value;
  }
  append_text(node, element.text);
  // The parent is stored before its children are visited, which gives document order. Text repeats
  // at each level: <p>a<b>c</b></p> yields "ac" for p, then "c" for b.
  out.push_back(std::move(element));
  for (unsigned i = 0; i < e.children.length; ++i) collect(static_cast<const GumboNode*>(e.children.data[i]), out);
}

// Browsers drop tabs and line breaks inside an address, so "java", a newline and "script:" still
// runs. Removing all blanks and control characters before the comparison catches such spellings.
bool script_address(const std::string& value) {
  std::string compact;
  for (char c : value)
    if (!std::isspace(static_cast<unsigned char>(c)) && !std::iscntrl(static_cast<unsigned char>(c))) compact += c;
  return lower(compact).rfind("javascript:", 0) == 0;
}

}  // namespace

std::vector<HtmlElement> html_elements(const std::string& html) {
  std::unique_ptr<GumboOutput, void (*)(GumboOutput*)> doc(
      gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size()),
      [](GumboOutput* o) { gumbo_destroy_output(&kGumboDefaultOptions, o); });
  std::vector<HtmlElement> out;
  collect(doc->root, out);
  return out;
}

std::vector<std::string> executable_sinks(const std::string& html) {
  std::vector<std::string> out;
  for (const auto& e : html_elements(html)) {
    for (const auto& [name, value] : e.attributes) {
      if (name.rfind("on", 0) == 0) out.push_back("<" + e.tag + "> " + name + "=" + value);
      if ((name == "href" || name == "src" || name == "action" || name == "formaction") && script_address(value))
        out.push_back("<" + e.tag + "> " + name + "=" + value);
    }
    // A script element that only names a file has no text and is left out; a body of blanks alone
    // is still reported.
    if (e.tag == "script" && !e.text.empty()) out.push_back("<script> " + e.text);
  }
  return out;
}

std::string tokens_masked(std::string html) {
  for (const std::string attr : {"name=\"csrf_token\" value=\"", "nonce=\"", "name=\"csrf-token\" content=\""}) {
    // The search resumes at the start of the replaced value, past the attribute just found, so the
    // loop moves on: nonce="abc" becomes nonce="*". A value with no closing quote ends the search
    // for that attribute.
    for (auto pos = html.find(attr); pos != std::string::npos; pos = html.find(attr, pos)) {
      pos += attr.size();
      const auto end = html.find('"', pos);
      if (end == std::string::npos) break;
      html.replace(pos, end - pos, "*");
    }
  }
  return html;
}

}  // namespace qn::test
