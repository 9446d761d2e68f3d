#include "framework/text/html_sanitizer.hpp"

#include <gumbo.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <vector>

#include "framework/template/value.hpp"

namespace qn::text {

namespace {

// Escapes only what the markup needs: "&", "<" and ">", and the double quote inside an attribute. The
// cleaned HTML is also what a person edits again, where "&#39;" for every apostrophe would show.
void append_markup(std::string& out, std::string_view s, bool attribute) {
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"':
        if (attribute) out += "&#34;";
        else out += c;
        break;
      default: out += c;
    }
  }
}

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

// Writes the kept tree back with an explicit stack: the depth of a tree is the input's to choose.
class Writer {
 public:
  explicit Writer(const HtmlPolicy& p) : policy_(p) {}

  void children(const GumboVector& top) {
    struct Frame {
      const GumboVector* nodes;
      unsigned next;
      std::string closing;  // written once the element's children are
    };
    std::vector<Frame> stack{{&top, 0, {}}};
    while (!stack.empty()) {
      Frame& f = stack.back();
      if (f.next == f.nodes->length) {
        out += f.closing;
        stack.pop_back();
        continue;
      }
      const auto* n = static_cast<const GumboNode*>(f.nodes->data[f.next++]);
      switch (n->type) {
        case GUMBO_NODE_TEXT:
        case GUMBO_NODE_WHITESPACE:
        case GUMBO_NODE_CDATA:
          append_markup(out, n->v.text.text, false);
          break;
        case GUMBO_NODE_ELEMENT:
        case GUMBO_NODE_TEMPLATE: {
          const GumboElement& e = n->v.element;
          if (auto closing = open(e)) stack.push_back({&e.children, 0, std::move(*closing)});
          break;
        }
        default:  // comments, the document node
          break;
      }
    }
  }

  std::string out;

 private:
  // Writes the element's start tag when it is kept; answers the text that closes it when its children
  // are to be written, nothing when they are dropped.
  std::optional<std::string> open(const GumboElement& e) {
    // Only HTML elements: SVG and MathML carry their own ways to run script.
    const std::string name = element_name(e);
    if (e.tag_namespace != GUMBO_NAMESPACE_HTML || policy_.dropped_with_content.contains(name)) return std::nullopt;
    if (!policy_.elements.contains(name)) return std::string();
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
      append_markup(out, *value, true);
      out += '"';
    }
    out += '>';
    if (is_void(name)) return std::nullopt;
    return "</" + name + ">";
  }

  const HtmlPolicy& policy_;
};

// The parser's memory, taken from large blocks and given back at once: freeing the tree node by node
// (as the parser's own clean-up does) recurses once per level.
class Arena {
 public:
  static void* allocate(void* self, std::size_t size) { return static_cast<Arena*>(self)->take(size); }
  static void release(void*, void*) {}

 private:
  static constexpr std::size_t kBlock = 256 * 1024;
  static constexpr std::size_t kAlign = alignof(std::max_align_t);

  void* take(std::size_t size) {
    size = (size + kAlign - 1) / kAlign * kAlign;
    if (size > kBlock / 4) return large_.emplace_back(std::make_unique_for_overwrite<std::byte[]>(size)).get();
    if (blocks_.empty() || used_ + size > kBlock) {
      blocks_.push_back(std::make_unique_for_overwrite<std::byte[]>(kBlock));
      used_ = 0;
    }
    void* at = blocks_.back().get() + used_;
    used_ += size;
    return at;
  }

  std::vector<std::unique_ptr<std::byte[]>> blocks_, large_;
  std::size_t used_ = 0;
};

bool is_tag_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool is_void_tag(std::string_view name) {
  static const std::set<std::string, std::less<>> kVoid{"area",  "base", "br",   "col",   "embed",  "hr",
                                                         "img",   "input", "link", "meta", "param", "source",
                                                         "track", "wbr",  "keygen", "image"};
  return kVoid.contains(name);
}

}  // namespace

bool html_within_bounds(std::string_view html) {
  // A bound on what the parser builds, read from the text alone: every start tag counts as an element, and an
  // element is open from its start tag to an end tag of the same name. The parser never nests deeper than
  // that, and the elements it rebuilds for formatting left open cost at most the open count per tag.
  std::map<std::string, std::size_t, std::less<>> open;
  std::size_t tags = 0, depth = 0, deepest = 0;
  for (std::size_t at = html.find('<'); at != std::string_view::npos; at = html.find('<', at + 1)) {
    std::size_t i = at + 1;
    const bool closing = i < html.size() && html[i] == '/';
    if (closing) ++i;
    const std::size_t name_at = i;
    while (i < html.size() && is_tag_name_char(html[i])) ++i;
    if (i == name_at || !((html[name_at] >= 'a' && html[name_at] <= 'z') || (html[name_at] >= 'A' && html[name_at] <= 'Z')))
      continue;
    std::string name(html.substr(name_at, i - name_at));
    for (char& c : name)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (closing) {
      if (auto it = open.find(name); it != open.end() && it->second > 0) {
        --it->second;
        --depth;
      }
    } else {
      if (++tags > kMaxHtmlElements) return false;
      if (!is_void_tag(name)) {
        ++open[name];
        deepest = std::max(deepest, ++depth);
        if (deepest > kMaxHtmlDepth) return false;
      }
    }
    // Whatever lies inside the tag is the parser's tag too.
    const auto end = html.find('>', i);
    if (end == std::string_view::npos) break;
    at = end;
  }
  return deepest * tags <= kMaxHtmlWork;
}

std::string sanitize_html(std::string_view html, const HtmlPolicy& policy) {
  if (html.empty() || !html_within_bounds(html)) return {};
  Arena arena;
  GumboOptions options = kGumboDefaultOptions;
  options.allocator = &Arena::allocate;
  options.deallocator = &Arena::release;
  options.userdata = &arena;
  options.fragment_context = GUMBO_TAG_DIV;
  options.fragment_namespace = GUMBO_NAMESPACE_HTML;
  // The parse errors are never read.
  options.max_errors = 0;
  GumboOutput* parsed = gumbo_parse_with_options(&options, html.data(), html.size());
  Writer w(policy);
  // A fragment parses into an html element whose children are the fragment's nodes. The arena frees the tree.
  if (parsed->root->type == GUMBO_NODE_ELEMENT) w.children(parsed->root->v.element.children);
  return std::move(w.out);
}

}  // namespace qn::text
