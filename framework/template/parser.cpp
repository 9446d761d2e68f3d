// Lexer and recursive-descent parser of the template language.
#include <cctype>
#include <set>
#include <string_view>

#include "framework/template/ast.hpp"
#include "framework/template/number.hpp"

namespace qn::tmpl {
namespace {

enum class Tok { Text, VarBegin, VarEnd, BlockBegin, BlockEnd, Name, String, Int, Float, Op, Eof };

struct Token {
  Tok type;
  std::string text;
  int line;
};

std::string describe(const Token& t) {
  switch (t.type) {
    case Tok::Text: return "text";
    case Tok::VarBegin: return "'{{'";
    case Tok::VarEnd: return "'}}'";
    case Tok::BlockBegin: return "'{%'";
    case Tok::BlockEnd: return "'%}'";
    case Tok::Eof: return "end of template";
    case Tok::String: return "string";
    default: return "'" + t.text + "'";
  }
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Splits the source into a flat token list ended by one Eof. run alternates between text and tags:
// find_tag locates the next opening marker, lex_tag reads the inside of a {{ }} or {% %}, and
// lex_raw takes over after a raw tag. line_ moves forward with the characters consumed and gives
// tokens their line. The name and the source are only referred to and must outlive the Lexer,
// while tokens own their text. run moves the list out, so a Lexer serves one run.
class Lexer {
 public:
  Lexer(const std::string& name, std::string_view src) : name_(name), src_(src) {}

  std::vector<Token> run() {
    std::size_t pos = 0;
    bool strip_next = false;
    while (pos < src_.size()) {
      std::size_t start = find_tag(pos);
      std::string_view text = src_.substr(pos, start - pos);
      // A minus before the previous end marker eats the blanks that follow it; their newlines are
      // counted here because they are cut off before count_lines sees the text.
      if (strip_next) {
        while (!text.empty() && is_space(text.front())) {
          if (text.front() == '\n') ++line_;
          text.remove_prefix(1);
        }
      }
      strip_next = false;
      // A minus right after the opening marker trims the text before it and is then skipped: "a
      // {{- x -}} b" gives the texts "a" and "b". Hence {{-1}} holds the literal 1, not -1.
      bool strip_before = start + 2 < src_.size() && src_[start + 2] == '-';
      std::size_t kept = text.size();
      if (strip_before && start < src_.size()) {
        while (kept > 0 && is_space(text[kept - 1])) --kept;
      }
      if (kept > 0) tokens_.push_back({Tok::Text, std::string(text.substr(0, kept)), line_});
      // Counts the whole text, trimmed trailing blanks included, so that the tag gets its true
      // line. It must come after the Text token, which takes the line it starts on.
      count_lines(text);
      if (start >= src_.size()) break;
      char kind = src_[start + 1];
      pos = start + 2 + (strip_before ? 1 : 0);
      if (kind == '#') {
        std::size_t end = src_.find("#}", pos);
        if (end == std::string_view::npos) fail(line_, "unclosed comment, expected '#}'");
        // end > pos keeps the minus of {#-#} from counting twice: it has been taken as the opening
        // mark, so only the text before is trimmed.
        strip_next = end > pos && src_[end - 1] == '-';
        count_lines(src_.substr(pos, end - pos));
        pos = end + 2;
        continue;
      }
      bool is_var = kind == '{';
      tokens_.push_back({is_var ? Tok::VarBegin : Tok::BlockBegin, "", line_});
      pos = lex_tag(pos, is_var, strip_next);
      if (!is_var && tokens_.size() >= 2 && is_raw_start()) pos = lex_raw(pos, strip_next);
    }
    tokens_.push_back({Tok::Eof, "", line_});
    return std::move(tokens_);
  }

 private:
  // Answers the next "{{", "{%" or "{#" at or after pos, or the size of the source when there is
  // none; a lone brace, as in "a { b", stays text.
  std::size_t find_tag(std::size_t pos) const {
    while (true) {
      std::size_t at = src_.find('{', pos);
      if (at == std::string_view::npos || at + 1 >= src_.size()) return src_.size();
      char c = src_[at + 1];
      if (c == '{' || c == '%' || c == '#') return at;
      pos = at + 1;
    }
  }

  void count_lines(std::string_view s) {
    for (char c : s)
      if (c == '\n') ++line_;
  }

  [[noreturn]] void fail(int line, const std::string& msg) const { throw TemplateError(name_, line, msg); }

  // Tokens of one `{{ }}` or `{% %}`; answers the position after its end marker.
  std::size_t lex_tag(std::size_t pos, bool is_var, bool& strip_next) {
    const int begin_line = line_;
    int depth = 0;
    while (true) {
      while (pos < src_.size() && is_space(src_[pos])) {
        if (src_[pos] == '\n') ++line_;
        ++pos;
      }
      if (pos >= src_.size()) fail(begin_line, is_var ? "unclosed '{{', expected '}}'" : "unclosed '{%', expected '%}'");
      std::string_view rest = src_.substr(pos);
      const std::string_view end = is_var ? "}}" : "%}";
      // In an output tag the end marker counts only outside braces. In {{ {"a": {"b": 1}} }} the
      // first "}}" is met at depth 2 and becomes two operators; the last one, at depth 0, ends the
      // tag. In a block tag "%}" ends it at any depth.
      if ((depth == 0 || !is_var) && (rest.starts_with(end) || (rest.size() > 2 && rest[0] == '-' && rest.substr(1).starts_with(end)))) {
        strip_next = rest[0] == '-';
        tokens_.push_back({is_var ? Tok::VarEnd : Tok::BlockEnd, "", line_});
        return pos + (strip_next ? 3 : 2);
      }
      char c = src_[pos];
      if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
        std::size_t e = pos;
        while (e < src_.size() && (std::isalnum(static_cast<unsigned char>(src_[e])) || src_[e] == '_')) ++e;
        tokens_.push_back({Tok::Name, std::string(src_.substr(pos, e - pos)), line_});
        pos = e;
      } else if (std::isdigit(static_cast<unsigned char>(c))) {
        std::size_t e = pos;
        while (e < src_.size() && std::isdigit(static_cast<unsigned char>(src_[e]))) ++e;
        // The point belongs to the number only when a digit follows, so items.0.name lexes as a
        // name, a point, 0, a point and a name.
        bool is_float = e + 1 < src_.size() && src_[e] == '.' && std::isdigit(static_cast<unsigned char>(src_[e + 1]));
        if (is_float) {
          ++e;
          while (e < src_.size() && std::isdigit(static_cast<unsigned char>(src_[e]))) ++e;
        }
        tokens_.push_back({is_float ? Tok::Float : Tok::Int, std::string(src_.substr(pos, e - pos)), line_});
        pos = e;
      } else if (c == '\'' || c == '"') {
        pos = lex_string(pos);
      } else {
        static constexpr std::string_view two[] = {"==", "!=", "<=", ">=", "//"};
        // A two-character operator wins over its first character, so "//" is one token; "!" exists
        // only inside "!=" and fails alone.
        std::string op(1, c);
        for (auto t : two)
          if (rest.starts_with(t)) op = std::string(t);
        if (op.size() == 1 && std::string_view("+-*/%~|.,:()[]{}<>=").find(c) == std::string_view::npos)
          fail(line_, std::string("unexpected character '") + c + "'");
        if (c == '{') ++depth;
        if (c == '}' && depth > 0) --depth;
        tokens_.push_back({Tok::Op, op, line_});
        pos += op.size();
      }
    }
  }

  std::size_t lex_string(std::size_t pos) {
    const char quote = src_[pos];
    const int begin_line = line_;
    std::string value;
    ++pos;
    while (true) {
      if (pos >= src_.size()) fail(begin_line, "unclosed string literal");
      char c = src_[pos++];
      if (c == quote) break;
      if (c == '\n') ++line_;
      if (c == '\\' && pos < src_.size()) {
        char e = src_[pos++];
        switch (e) {
          case 'n': value += '\n'; break;
          case 't': value += '\t'; break;
          case 'r': value += '\r'; break;
          default: value += e;
        }
      } else {
        value += c;
      }
    }
    tokens_.push_back({Tok::String, std::move(value), begin_line});
    return pos;
  }

  bool is_raw_start() const {
    const auto n = tokens_.size();
    return n >= 3 && tokens_[n - 1].type == Tok::BlockEnd && tokens_[n - 2].type == Tok::Name &&
           tokens_[n - 2].text == "raw" && tokens_[n - 3].type == Tok::BlockBegin;
  }

  // `{% raw %}...{% endraw %}`: the content is text, tags and all.
  std::size_t lex_raw(std::size_t pos, bool& strip_next) {
    // Read before the resize below drops the three tokens of the raw tag, for which no node is
    // made.
    const int begin_line = tokens_[tokens_.size() - 3].line;
    tokens_.resize(tokens_.size() - 3);
    // pos stays at the start of the content while search hops over other "{%" marks, so {% if x %}
    // inside raw is kept as text.
    std::size_t search = pos;
    while (true) {
      std::size_t at = src_.find("{%", search);
      if (at == std::string_view::npos) fail(begin_line, "unclosed 'raw', expected 'endraw'");
      std::size_t p = at + 2;
      bool strip_before = p < src_.size() && src_[p] == '-';
      if (strip_before) ++p;
      while (p < src_.size() && is_space(src_[p])) ++p;
      if (src_.substr(p).starts_with("endraw")) {
        p += 6;
        while (p < src_.size() && is_space(src_[p])) ++p;
        bool strip_after = p < src_.size() && src_[p] == '-';
        if (strip_after) ++p;
        if (!src_.substr(p).starts_with("%}")) fail(line_, "expected '%}' after 'endraw'");
        std::string_view text = src_.substr(pos, at - pos);
        // On entry strip_next tells whether the raw tag itself ended in a minus; on return it
        // tells the same of the endraw tag.
        if (strip_next)
          while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
        if (strip_before)
          while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
        if (!text.empty()) tokens_.push_back({Tok::Text, std::string(text), line_});
        // Taken from the source again since text may have been trimmed; it runs to p so that
        // newlines inside the endraw tag count as well.
        count_lines(src_.substr(pos, p - pos));
        strip_next = strip_after;
        return p + 2;
      }
      search = at + 2;
    }
  }

  const std::string& name_;
  std::string_view src_;
  std::vector<Token> tokens_;
  int line_ = 1;
};

// Turns the token list into a Template by recursive descent, looking at most one token past the
// current one. parse_body collects nodes and hands tags to parse_statement, whose block tags call
// parse_body again for their contents. Expressions go down one method per precedence level, from
// parse_expr through parse_or to parse_unary, each calling the next for its operands, so later
// ones bind tighter. The list must end in Eof, and toks_ is not changed while parsing, which keeps
// references to tokens valid.
class Parser {
 public:
  Parser(const std::string& name, std::vector<Token> tokens, const Environment& env)
      : name_(name), toks_(std::move(tokens)), env_(env) {}

  std::shared_ptr<Template> run() {
    tpl_ = std::make_shared<Template>();
    tpl_->name = name_;
    std::string found;
    tpl_->body = parse_body({}, found);
    return std::move(tpl_);
  }

 private:
  const Token& peek(std::size_t ahead = 0) const { return toks_[std::min(pos_ + ahead, toks_.size() - 1)]; }
  const Token& next() {
    const Token& t = toks_[pos_];
    // Does not step past the last token: Eof can be read again and again, and no rule runs off the
    // list.
    if (pos_ + 1 < toks_.size()) ++pos_;
    return t;
  }
  bool at_op(std::string_view op) const { return peek().type == Tok::Op && peek().text == op; }
  bool at_name(std::string_view n) const { return peek().type == Tok::Name && peek().text == n; }
  bool accept_op(std::string_view op) {
    if (!at_op(op)) return false;
    next();
    return true;
  }
  bool accept_name(std::string_view n) {
    if (!at_name(n)) return false;
    next();
    return true;
  }
  [[noreturn]] void fail(int line, const std::string& msg) const { throw TemplateError(name_, line, msg); }
  [[noreturn]] void expected(const std::string& what) const {
    fail(peek().line, "expected " + what + ", got " + describe(peek()));
  }
  void expect_op(std::string_view op) {
    if (!accept_op(op)) expected("'" + std::string(op) + "'");
  }
  std::string expect_name() {
    if (peek().type != Tok::Name) expected("a name");
    return next().text;
  }
  void expect_block_end() {
    if (peek().type != Tok::BlockEnd) expected("'%}'");
    next();
  }

  // Parses nodes until a `{% name %}` with name in `ends`; the name is consumed, not the rest of the tag.
  Body parse_body(const std::set<std::string>& ends, std::string& found) {
    Body body;
    while (true) {
      const Token& t = peek();
      if (t.type == Tok::Eof) {
        if (ends.empty()) return body;
        std::string list;
        for (const auto& e : ends) list += (list.empty() ? "'" : " or '") + e + "'";
        fail(t.line, "unexpected end of template, expected " + list);
      }
      if (t.type == Tok::Text) {
        auto n = std::make_unique<TextNode>();
        n->line = t.line;
        n->text = next().text;
        body.push_back(std::move(n));
      } else if (t.type == Tok::VarBegin) {
        next();
        auto n = std::make_unique<OutputNode>();
        n->line = t.line;
        n->expr = parse_expr();
        if (peek().type != Tok::VarEnd) expected("'}}'");
        next();
        body.push_back(std::move(n));
      } else if (t.type == Tok::BlockBegin) {
        next();
        if (peek().type != Tok::Name) expected("a tag name");
        const std::string& tag = peek().text;
        // Checked before parse_statement, which would refuse else or endif. The caller learns from
        // found which name closed the body and reads the rest of that tag itself, such as the
        // condition of an elif.
        if (ends.count(tag)) {
          found = next().text;
          return body;
        }
        // A null node comes from extends, which is noted in the template and leaves nothing in the
        // body.
        if (NodePtr n = parse_statement()) body.push_back(std::move(n));
      } else {
        expected("text or a tag");
      }
    }
  }

  NodePtr parse_statement() {
    Nesting guard(*this);
    const Token& t = next();
    const int line = t.line;
    const std::string tag = t.text;
    NodePtr node;
    if (tag == "if") node = parse_if();
    else if (tag == "for") node = parse_for();
    else if (tag == "set") node = parse_set();
    else if (tag == "block") node = parse_block();
    else if (tag == "extends") {
      if (tpl_->extends) fail(line, "a template can extend only one template");
      tpl_->extends = parse_expr();
      expect_block_end();
      return nullptr;
    } else if (tag == "include") node = parse_include();
    else if (tag == "macro") node = parse_macro();
    else if (tag == "from") node = parse_import();
    else if (tag.starts_with("end") || tag == "else" || tag == "elif")
      fail(line, "unexpected '" + tag + "'");
    else fail(line, "unknown tag '" + tag + "'");
    node->line = line;
    return node;
  }

  // Each pass reads one branch whose condition is already parsed. {% if a %}A{% elif b %}B{% else
  // %}C{% endif %} gives the branches (a, A) and (b, B), and C as otherwise. After else only endif
  // closes the body, so a later elif or else is refused as unexpected.
  NodePtr parse_if() {
    auto n = std::make_unique<IfNode>();
    ExprPtr cond = parse_expr();
    while (true) {
      expect_block_end();
      std::string found;
      Body body = parse_body({"elif", "else", "endif"}, found);
      n->branches.emplace_back(std::move(cond), std::move(body));
      if (found == "elif") {
        cond = parse_expr();
        continue;
      }
      if (found == "else") {
        expect_block_end();
        n->otherwise = parse_body({"endif"}, found);
      }
      expect_block_end();
      return n;
    }
  }

  std::vector<std::string> parse_targets() {
    std::vector<std::string> names;
    bool paren = accept_op("(");
    do names.push_back(expect_name());
    while (accept_op(","));
    if (paren) expect_op(")");
    return names;
  }

  NodePtr parse_for() {
    auto n = std::make_unique<ForNode>();
    n->targets = parse_targets();
    if (!accept_name("in")) expected("'in'");
    // A conditional is not read here, so an if after the iterable stays unread and fails at the
    // expected end of the tag; inside parentheses a conditional is still accepted.
    n->iterable = parse_expr(/*allow_cond=*/false);
    expect_block_end();
    std::string found;
    n->body = parse_body({"else", "endfor"}, found);
    if (found == "else") {
      expect_block_end();
      n->otherwise = parse_body({"endfor"}, found);
    }
    expect_block_end();
    return n;
  }

  // The lexer makes "==" one token, so only a single "=" passes. For {% set a, b = (1, 2) %} the
  // node holds two targets and one ListExpr of two items.
  NodePtr parse_set() {
    auto n = std::make_unique<SetNode>();
    n->targets = parse_targets();
    expect_op("=");
    n->value = parse_expr();
    expect_block_end();
    return n;
  }

  NodePtr parse_block() {
    auto n = std::make_unique<BlockNode>();
    n->owner = tpl_.get();
    n->line = peek().line;
    n->name = expect_name();
    if (tpl_->blocks.count(n->name)) fail(n->line, "block '" + n->name + "' defined twice");
    expect_block_end();
    std::string found;
    n->body = parse_body({"endblock"}, found);
    if (peek().type == Tok::Name && next().text != n->name) fail(peek().line, "'endblock' names another block than '" + n->name + "'");
    expect_block_end();
    // A bare pointer: the node is owned by the body it is returned into, and moving that
    // unique_ptr does not move the node. It stays valid as long as the template's tree does.
    tpl_->blocks[n->name] = n.get();
    return n;
  }

  NodePtr parse_include() {
    auto n = std::make_unique<IncludeNode>();
    n->name = parse_expr();
    if (accept_name("ignore")) {
      if (!accept_name("missing")) expected("'missing'");
      n->ignore_missing = true;
    }
    if (accept_name("with") || accept_name("without")) {
      if (!accept_name("context")) expected("'context'");
    }
    expect_block_end();
    return n;
  }

  NodePtr parse_macro() {
    auto n = std::make_unique<MacroNode>();
    n->owner = tpl_.get();
    n->name = expect_name();
    expect_op("(");
    if (!at_op(")")) {
      do {
        MacroParam p;
        p.name = expect_name();
        if (accept_op("=")) p.default_value = parse_expr();
        n->params.push_back(std::move(p));
      } while (accept_op(","));
    }
    expect_op(")");
    expect_block_end();
    std::string found;
    n->body = parse_body({"endmacro"}, found);
    if (peek().type == Tok::Name) next();
    expect_block_end();
    return n;
  }

  // `{% from "macros.html" import field, button as btn %}`
  NodePtr parse_import() {
    auto n = std::make_unique<ImportNode>();
    // Only a primary is read, such as a string, a name or an expression in parentheses. A composed
    // name like base ~ "/x.html" therefore needs parentheses.
    n->name = parse_primary();
    if (!accept_name("import")) expected("'import'");
    do {
      std::string name = expect_name();
      // Without "as" the alias is the name itself: "field, button as btn" gives (field, field) and
      // (button, btn).
      std::string alias = accept_name("as") ? expect_name() : name;
      n->names.emplace_back(std::move(name), std::move(alias));
    } while (accept_op(","));
    if (accept_name("with") || accept_name("without")) {
      if (!accept_name("context")) expected("'context'");
    }
    expect_block_end();
    return n;
  }

  template <class T>
  std::unique_ptr<T> make(int line) {
    auto e = std::make_unique<T>();
    e->line = line;
    return e;
  }

  ExprPtr binary(Op op, ExprPtr l, ExprPtr r, int line) {
    auto e = make<BinaryExpr>(line);
    e->op = op;
    e->left = std::move(l);
    e->right = std::move(r);
    return e;
  }

  // The value stands before its condition, so it is parsed first and moved into the CondExpr once
  // an if shows up. The else part is a full expression, which groups to the right: a if b else c
  // if d else e reads as a if b else (c if d else e). Without an else, otherwise stays unset.
  ExprPtr parse_expr(bool allow_cond = true) {
    Nesting guard(*this);
    const int line = peek().line;
    ExprPtr e = parse_or();
    if (allow_cond && accept_name("if")) {
      auto c = make<CondExpr>(line);
      c->then = std::move(e);
      c->cond = parse_or();
      if (accept_name("else")) c->otherwise = parse_expr();
      return c;
    }
    return e;
  }

  // Loops instead of recursing, so a or b or c becomes (a or b) or c; the other binary levels
  // group to the left the same way.
  ExprPtr parse_or() {
    ExprPtr e = parse_and();
    while (at_name("or")) {
      int line = next().line;
      e = binary(Op::Or, std::move(e), parse_and(), line);
    }
    return e;
  }

  ExprPtr parse_and() {
    ExprPtr e = parse_not();
    while (at_name("and")) {
      int line = next().line;
      e = binary(Op::And, std::move(e), parse_not(), line);
    }
    return e;
  }

  ExprPtr parse_not() {
    Nesting guard(*this);
    if (at_name("not")) {
      auto u = make<UnaryExpr>(next().line);
      u->op = Op::Not;
      // Recurses into itself, so "not not a" works, and the operand takes in a whole comparison:
      // not a == b reads as not (a == b).
      u->operand = parse_not();
      return u;
    }
    return parse_compare();
  }

  ExprPtr parse_compare() {
    ExprPtr e = parse_add();
    while (true) {
      const Token& t = peek();
      int line = t.line;
      Op op;
      if (t.type == Tok::Op && t.text == "==") op = Op::Eq;
      else if (t.type == Tok::Op && t.text == "!=") op = Op::Ne;
      else if (t.type == Tok::Op && t.text == "<") op = Op::Lt;
      else if (t.type == Tok::Op && t.text == "<=") op = Op::Le;
      else if (t.type == Tok::Op && t.text == ">") op = Op::Gt;
      else if (t.type == Tok::Op && t.text == ">=") op = Op::Ge;
      else if (at_name("in")) op = Op::In;
      else if (at_name("not") && peek(1).type == Tok::Name && peek(1).text == "in") {
        // Both words must be ahead: a not without in is no operator here and ends the comparison.
        // This call drops the not, the shared one below drops the in.
        next();
        op = Op::NotIn;
      } else return e;
      next();
      e = binary(op, std::move(e), parse_add(), line);
    }
  }

  ExprPtr parse_add() {
    ExprPtr e = parse_concat();
    while (at_op("+") || at_op("-")) {
      const Token& t = next();
      e = binary(t.text == "+" ? Op::Add : Op::Sub, std::move(e), parse_concat(), t.line);
    }
    return e;
  }

  // Binds tighter than + and -, looser than *: 1 + 2 ~ 3 reads as 1 + (2 ~ 3).
  ExprPtr parse_concat() {
    ExprPtr e = parse_mul();
    while (at_op("~")) {
      int line = next().line;
      e = binary(Op::Concat, std::move(e), parse_mul(), line);
    }
    return e;
  }

  ExprPtr parse_mul() {
    ExprPtr e = parse_unary();
    while (at_op("*") || at_op("/") || at_op("//") || at_op("%")) {
      const Token& t = next();
      Op op = t.text == "*" ? Op::Mul : t.text == "/" ? Op::Div : t.text == "//" ? Op::FloorDiv : Op::Mod;
      e = binary(op, std::move(e), parse_unary(), t.line);
    }
    return e;
  }

  ExprPtr parse_unary() {
    Nesting guard(*this);
    if (at_op("-") || at_op("+")) {
      const Token& t = next();
      auto u = make<UnaryExpr>(t.line);
      u->op = t.text == "-" ? Op::Neg : Op::Pos;
      u->operand = parse_unary();
      return u;
    }
    // Filters and tests attach inside the sign and the binary operators, so -x|f negates the
    // filtered x, and a + b|f filters b alone.
    return parse_filters(parse_postfix(parse_primary()));
  }

  ExprPtr parse_primary() {
    const Token& t = peek();
    const int line = t.line;
    switch (t.type) {
      case Tok::Name: {
        const std::string& n = t.text;
        if (n == "true" || n == "True" || n == "false" || n == "False" || n == "none" || n == "None") {
          auto lit = make<LiteralExpr>(line);
          lit->value = (n == "none" || n == "None") ? Value(Json(nullptr)) : Value(Json(n[0] == 't' || n[0] == 'T'));
          next();
          return lit;
        }
        auto e = make<NameExpr>(line);
        e->name = next().text;
        return e;
      }
      case Tok::String: {
        std::string s = next().text;
        while (peek().type == Tok::String) s += next().text;  // adjacent literals join
        auto lit = make<LiteralExpr>(line);
        lit->value = Value(Json(std::move(s)));
        return lit;
      }
      case Tok::Int: {
        auto lit = make<LiteralExpr>(line);
        try {
          // stoll throws beyond 2^63-1, so 9223372036854775808 is a syntax error at the line of
          // the literal. A minus is a separate token, applied around the literal as a UnaryExpr.
          lit->value = Value(Json(std::stoll(next().text)));
        } catch (const std::out_of_range&) {
          fail(line, "integer literal out of range");
        }
        return lit;
      }
      case Tok::Float: {
        auto lit = make<LiteralExpr>(line);
        double d = 0;
        // Digits, a point, digits: only the range can fail ('1' and 400 zeros '.0').
        if (number::parse_double(next().text, d) != number::Parsed::Number) fail(line, "number literal out of range");
        lit->value = Value(Json(d));
        return lit;
      }
      case Tok::Op:
        if (t.text == "(") {
          next();
          ExprPtr e = parse_expr();
          // The comma makes the list, not the parentheses: (a) is just a, while (a,) is a list of
          // one item. The loop accepts a trailing comma.
          if (at_op(",")) {  // a tuple reads as a list
            auto list = make<ListExpr>(line);
            list->items.push_back(std::move(e));
            while (accept_op(",") && !at_op(")")) list->items.push_back(parse_expr());
            e = std::move(list);
          }
          expect_op(")");
          return e;
        }
        if (t.text == "[") {
          next();
          auto list = make<ListExpr>(line);
          while (!at_op("]")) {
            list->items.push_back(parse_expr());
            if (!accept_op(",")) break;
          }
          expect_op("]");
          return list;
        }
        if (t.text == "{") {
          next();
          auto dict = make<DictExpr>(line);
          while (!at_op("}")) {
            ExprPtr k = parse_expr();
            expect_op(":");
            dict->items.emplace_back(std::move(k), parse_expr());
            if (!accept_op(",")) break;
          }
          expect_op("}");
          return dict;
        }
        break;
      default: break;
    }
    expected("an expression");
  }

  std::vector<Arg> parse_args() {
    std::vector<Arg> args;
    bool keyword_seen = false;
    while (!at_op(")")) {
      Arg a;
      // The second token decides, since f(a) and f(a=1) start alike. "==" is a token of its own,
      // so f(a == 1) stays positional.
      if (peek().type == Tok::Name && peek(1).type == Tok::Op && peek(1).text == "=") {
        a.name = next().text;
        next();
        keyword_seen = true;
      } else if (keyword_seen) {
        fail(peek().line, "positional argument after a keyword argument");
      }
      a.value = parse_expr();
      args.push_back(std::move(a));
      if (!accept_op(",")) break;
    }
    expect_op(")");
    return args;
  }

  // Each round wraps what has been read so far, so a.b[0](x) becomes a call on an index on an
  // attribute of a.
  ExprPtr parse_postfix(ExprPtr e) {
    while (true) {
      const int line = peek().line;
      if (accept_op(".")) {
        auto a = make<AttrExpr>(line);
        a->object = std::move(e);
        if (peek().type == Tok::Name || peek().type == Tok::Int) a->name = next().text;
        else expected("an attribute name");
        e = std::move(a);
      } else if (accept_op("[")) {
        auto i = make<IndexExpr>(line);
        i->object = std::move(e);
        i->index = parse_expr();
        expect_op("]");
        e = std::move(i);
      } else if (accept_op("(")) {
        auto c = make<CallExpr>(line);
        c->callee = std::move(e);
        c->args = parse_args();
        e = std::move(c);
      } else {
        return e;
      }
    }
  }

  ExprPtr parse_filters(ExprPtr e) {
    while (true) {
      const int line = peek().line;
      if (accept_op("|")) {
        auto f = make<FilterExpr>(line);
        f->input = std::move(e);
        f->name = expect_name();
        // The tree keeps this pointer into the environment's table, so the environment must
        // outlive the template. Registering the name again later changes the Filter behind the
        // pointer.
        f->filter = env_.find_filter(f->name);
        if (!f->filter) fail(line, "unknown filter '" + f->name + "'");
        if (accept_op("(")) f->args = parse_args();
        // Lets an attribute, index or call follow the filter: x|first.name takes name from the
        // filtered value.
        e = parse_postfix(std::move(f));
      } else if (accept_name("is")) {
        auto t = make<TestExpr>(line);
        t->input = std::move(e);
        // The not must be taken before the name, or it would be read as the test's name: "x is not
        // none" gives the test none with negated set.
        t->negated = accept_name("not");
        t->name = expect_name();
        if (t->name == "none" || t->name == "None") t->name = "none";
        t->test = env_.find_test(t->name);
        if (!t->test) fail(line, "unknown test '" + t->name + "'");
        if (accept_op("(")) t->args = parse_args();
        e = std::move(t);
      } else {
        return e;
      }
    }
  }

  // Bounds the recursion of deeply nested input, which would otherwise exhaust the stack.
  struct Nesting {
    Parser& p;
    explicit Nesting(Parser& parser) : p(parser) {
      // A pair of parentheses costs three levels, by way of parse_expr, parse_not and parse_unary.
      // In a top-level output tag 65 nested pairs reach 198 and pass, 66 reach 201 and fail.
      if (++p.depth_ > kMaxNesting) p.fail(p.peek().line, "template nested too deeply");
    }
    // Gives the level back whenever the guarded method ends, so neighbouring expressions do not
    // add up and only real depth counts.
    ~Nesting() { --p.depth_; }
  };
  static constexpr int kMaxNesting = 200;

  const std::string& name_;
  std::vector<Token> toks_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  const Environment& env_;
  std::shared_ptr<Template> tpl_;
};

}  // namespace

// The tokens copy their text, so the parser no longer needs the source. A syntax error in either
// stage throws, so no half-built template reaches the caller.
std::shared_ptr<Template> parse_template(const std::string& name, const std::string& source, const Environment& env) {
  std::vector<Token> tokens = Lexer(name, source).run();
  return Parser(name, std::move(tokens), env).run();
}

}  // namespace qn::tmpl
