#include "framework/text/html_sanitizer.hpp"

#include <gumbo.h>

#include "framework/template/value.hpp"

namespace qn::text {

namespace {

bool is_void(std::string_view name) {
  static const std::set<std::string, std::less<>> kVoid{"area", "br", "col", "hr", "img", "wbr"};
  return kVoid.contains(name);
}

std::string element_name(const GumboElement& e) {
  if (e.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(e.tag);
  // Unknown elements keep their source name; lower-cased so that the allow-list can match them.
  GumboStringPiece piece = e.original_tag;
  gumbo_tag_from_original_text(&piece);
  std::string name(piece.data, piece.length);
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return name;
}

bool attribute_allowed(const HtmlPolicy& p, std::string_view element, std::string_view attribute) {
  for (std::string_view key : {element, std::string_view("*")}) {
    auto it = p.attributes.find(key);
    if (it != p.attributes.end() && it->second.contains(attribute)) return true;
  }
  return false;
}

class Writer {
 public:
  explicit Writer(const HtmlPolicy& p) : policy_(p) {}

  void node(const GumboNode* n) {
    switch (n->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE:
      case GUMBO_NODE_CDATA:
        tmpl::html_escape_append(out, n->v.text.text);
        break;
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE:
        element(n->v.element);
        break;
      default:  // comments, the document node
        break;
    }
  }

  void children(const GumboVector& v) {
    for (unsigned i = 0; i < v.length; ++i) node(static_cast<const GumboNode*>(v.data[i]));
  }

  std::string out;

 private:
  void element(const GumboElement& e) {
    // Only HTML elements: SVG and MathML carry their own ways to run script.
    const std::string name = element_name(e);
    if (e.tag_namespace != GUMBO_NAMESPACE_HTML || policy_.dropped_with_content.contains(name)) return;
    if (!policy_.elements.contains(name)) {
      children(e.children);
      return;
    }
    out += '<';
    out += name;
    for (unsigned i = 0; i < e.attributes.length; ++i) {
      const auto* a = static_cast<const GumboAttribute*>(e.attributes.data[i]);
      if (a->attr_namespace != GUMBO_ATTR_NAMESPACE_NONE) continue;
      const std::string_view attr = a->name;  // gumbo lower-cases attribute names
      if (!attribute_allowed(policy_, name, attr)) continue;
      std::optional<std::string> value(a->value);
      if (policy_.filter) value = policy_.filter(name, attr, *value);
      if (!value) continue;
      out += ' ';
      out += attr;
      out += "=\"";
      tmpl::html_escape_append(out, *value);
      out += '"';
    }
    out += '>';
    if (is_void(name)) return;
    children(e.children);
    out += "</";
    out += name;
    out += '>';
  }

  const HtmlPolicy& policy_;
};

}  // namespace

std::string sanitize_html(std::string_view html, const HtmlPolicy& policy) {
  if (html.empty()) return {};
  GumboOptions options = kGumboDefaultOptions;
  options.fragment_context = GUMBO_TAG_DIV;
  options.fragment_namespace = GUMBO_NAMESPACE_HTML;
  GumboOutput* parsed = gumbo_parse_with_options(&options, html.data(), html.size());
  Writer w(policy);
  // A fragment parses into an html element whose children are the fragment's nodes.
  if (parsed->root->type == GUMBO_NODE_ELEMENT) w.children(parsed->root->v.element.children);
  gumbo_destroy_output(&options, parsed);
  return std::move(w.out);
}

}  // namespace qn::text
