/*
 * Renders short templates held in memory and compares the exact output or the exact error. Each
 * test builds an Environment from a loader, which maps a template name to its source, then calls
 * render with JSON data and, in one test, with extra locals. Table-driven suites cover the
 * language, its numeric and UTF-8 edges and its error messages; single tests cover what needs
 * several templates, registered functions, the cache or real files. Two shared JSON contexts feed
 * the tables, so changing a value there changes the expected text of several rows.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <map>

#include "framework/template/environment.hpp"

namespace qn::tmpl {
namespace {

using Sources = std::map<std::string, std::string>;

// The map is moved into the returned function, so the loader owns its sources and can outlive the
// caller's map. An unknown name gives no value, which the engine reports as a template not found.
Loader map_loader(Sources sources) {
  return [s = std::move(sources)](const std::string& name) -> std::optional<std::string> {
    auto it = s.find(name);
    if (it == s.end()) return std::nullopt;
    return it->second;
  };
}

// The rows depend on these exact values: zero, empty and nothing are three kinds of false, the
// name holds an accent and markup, and the mapping lists b before a to show that iteration keeps
// the written order. The name "missing" must stay out, since rows use it as an undefined variable.
const Json kContext = Json::parse(R"({
  "name": "Zoé <b>",
  "n": 7, "x": 2.5, "zero": 0, "empty": "", "nothing": null, "yes": true,
  "items": ["a", "b", "c"],
  "rows": [{"nom": "Martin", "age": 40}, {"nom": "Durand", "age": 32}],
  "user": {"prenom": "Anne", "roles": ["admin"]},
  "mapping": {"b": 2, "a": 1}
})");

struct Case {
  const char* label;
  const char* source;
  const char* expected;
};

class Language : public testing::TestWithParam<Case> {};

TEST_P(Language, RendersAsExpected) {
  const Case& c = GetParam();
  // A new environment for each row: the sources share the name "t.html", and a shared cache would
  // serve the first one to the others.
  Environment env(map_loader({{"t.html", c.source}}));
  EXPECT_EQ(env.render("t.html", kContext), c.expected) << c.source;
}

// Some results to trace: division rounds down, so -7 // 2 is -4 and -7 % 3 is 2. In set_and_scope
// the assignment inside the loop stays there, so 14 is printed twice. The length of the name is 7
// because characters are counted, though it takes 8 bytes. range(5, 0, -2) gives 5, 3, 1 after the
// 0, 1, 2 of the first loop. A macro called inside a loop doesn't see the loop's variable, so only
// n is printed.
INSTANTIATE_TEST_SUITE_P(
    Constructs, Language,
    testing::Values(
        Case{"text_passes_through", "Bonjour { } %", "Bonjour { } %"},
        Case{"output_escapes_html", "{{ name }}", "Zoé &lt;b&gt;"},
        Case{"escapes_quotes", "{{ '\"x\" & \\'y\\'' }}", "&#34;x&#34; &amp; &#39;y&#39;"},
        Case{"safe_is_not_escaped", "{{ name|safe }}", "Zoé <b>"},
        Case{"escape_of_safe_is_not_doubled", "{{ '<i>'|e|e }}", "&lt;i&gt;"},
        Case{"undefined_renders_empty", "[{{ missing }}{{ missing.deeper[0] }}{{ nothing }}]", "[]"},
        Case{"numbers_and_booleans", "{{ n }} {{ x }} {{ yes }} {{ 1.0 }}", "7 2.5 True 1.0"},
        Case{"attribute_and_index", "{{ user.prenom }} {{ user['roles'][0] }} {{ items[-1] }} {{ items.1 }}", "Anne admin c b"},
        Case{"arithmetic", "{{ 1 + 2 * 3 }} {{ 7 // 2 }} {{ -7 // 2 }} {{ -7 % 3 }} {{ 7 / 2 }} {{ (1 + 2) * 3 }}", "7 3 -4 2 3.5 9"},
        Case{"concat_converts", "{{ 'n=' ~ n ~ '!' }}", "n=7!"},
        Case{"comparisons", "{{ n > 5 }} {{ n <= 5 }} {{ 'a' < 'b' }} {{ n == 7.0 }} {{ n != 7 }}", "True False True True False"},
        Case{"membership", "{{ 'b' in items }} {{ 'admin' not in user.roles }} {{ 'prenom' in user }} {{ 'oé' in name }}", "True False True True"},
        Case{"logic_short_circuits", "{{ nothing or 'défaut' }} {{ n and 'oui' }} {{ not empty }}", "défaut oui True"},
        Case{"conditional_expression", "{{ 'a' if yes else 'b' }}{{ 'c' if zero else 'd' }}[{{ 'e' if zero }}]", "ad[]"},
        Case{"literals", "{{ [1, 'a', none]|length }} {{ {'k': 'v'}.k }} {{ (1, 2)|last }}", "3 v 2"},
        Case{"if_elif_else", "{% if zero %}a{% elif n == 7 %}b{% else %}c{% endif %}", "b"},
        Case{"if_else", "{% if empty %}a{% else %}c{% endif %}", "c"},
        Case{"for_with_loop", "{% for i in items %}{{ loop.index }}{{ i }}{% if loop.first %}^{% endif %}{% if not loop.last %},{% endif %}{% endfor %}", "1a^,2b,3c"},
        Case{"loop_length_and_revindex", "{% for i in items %}{{ loop.index0 }}/{{ loop.length }}/{{ loop.revindex }} {% endfor %}", "0/3/3 1/3/2 2/3/1 "},
        Case{"for_else_on_empty", "{% for i in nothing %}x{% else %}vide{% endfor %}", "vide"},
        Case{"for_over_rows", "{% for r in rows %}{{ r.nom }}:{{ r.age }};{% endfor %}", "Martin:40;Durand:32;"},
        Case{"for_unpacks_items", "{% for k, v in mapping.items() %}{{ k }}={{ v }} {% endfor %}", "b=2 a=1 "},
        Case{"nested_loops_keep_outer_loop", "{% for a in [1,2] %}{% set outer = loop %}{% for b in [1,2] %}{{ outer.index }}{{ loop.index }} {% endfor %}{% endfor %}", "11 12 21 22 "},
        Case{"set_and_scope", "{% set t = n * 2 %}{{ t }}{% for i in items %}{% set t = 0 %}{% endfor %}{{ t }}", "1414"},
        Case{"set_unpacks", "{% set a, b = [1, 2] %}{{ b }}{{ a }}", "21"},
        Case{"comments_vanish", "a{# un commentaire {{ x }} #}b", "ab"},
        Case{"whitespace_control", "<ul>\n  {%- for i in items %}\n  <li>{{ i }}</li>\n  {%- endfor %}\n</ul>", "<ul>\n  <li>a</li>\n  <li>b</li>\n  <li>c</li>\n</ul>"},
        Case{"whitespace_control_output", "a  {{- n -}}  b {#- c -#} d", "a7bd"},
        Case{"raw_block", "{% raw %}{{ n }}{% endraw %}", "{{ n }}"},
        Case{"filters_with_arguments", "{{ missing|default('x') }} {{ empty|default('y', true) }} {{ items|join(', ') }} {{ 'a-b'|replace('-', '+') }}", "x y a, b, c a+b"},
        Case{"filter_chain", "{{ '  zoé  '|trim|upper }} {{ 'ÉTÉ'|lower|capitalize }} {{ name|length }}", "ZOÉ Été 7"},
        Case{"join_escapes_parts", "{{ ['<a>', 'b']|join('&') }}", "&lt;a&gt;&amp;b"},
        Case{"tojson_is_script_safe", "{{ {'a': '</script>'}|tojson }}", "{\"a\":\"\\u003c/script\\u003e\"}"},
        Case{"tests", "{{ missing is defined }} {{ n is defined }} {{ nothing is none }} {{ n is not none }} {{ missing is undefined }} {{ 3 is odd }}", "False True True True True True"},
        Case{"replace_in_safe_html_escapes_the_replacement", "{{ '<b>X</b>'|safe|replace('X', name) }} {{ name|replace('Z', '<i>'|safe) }}", "<b>Zoé &lt;b&gt;</b> <i>oé &lt;b&gt;"},
        Case{"safe_concat_escapes_other_side", "{{ '<b>'|safe ~ '<i>' }}", "<b>&lt;i&gt;"},
        Case{"macro_with_defaults_and_keywords", "{% macro f(a, b='B') %}[{{ a }}{{ b }}]{% endmacro %}{{ f(1) }}{{ f(2, b='x') }}{{ f(a='<') }}", "[1B][2x][&lt;B]"},
        Case{"macro_output_not_escaped_twice", "{% macro b(t) %}<b>{{ t }}</b>{% endmacro %}{{ b(name) }}", "<b>Zoé &lt;b&gt;</b>"},
        Case{"macro_sees_context_not_caller_locals", "{% macro m() %}{{ n }}{{ i }}{% endmacro %}{% for i in [5] %}{{ m() }}{% endfor %}", "7"},
        Case{"range_function", "{% for i in range(3) %}{{ i }}{% endfor %}{% for i in range(5, 0, -2) %}{{ i }}{% endfor %}", "012531"},
        Case{"string_methods", "{{ 'abc'.startswith('ab') }} {{ 'a,b'.split(',')|last }} {{ mapping.get('zz', 'no') }}", "True b no"}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.label); });

// Numbers and texts at their edges, each row either its exact output or a template error (kFails). Integers
// are exact over what JSON data carries, -2^63 to 2^64 - 1, as Python would print them; past that, and for
// floats that leave the double range, the page fails rather than print a wrapped or rounded figure.
constexpr const char* kFails = nullptr;

// The source is a string rather than a literal pointer because one row is built at run time, with
// a number of 401 digits before the point.
struct EdgeCase {
  const char* label;
  std::string source;
  const char* expected;
};

// Built from values and not parsed from text, since the JSON parser refuses ill-formed UTF-8.
// "bad" is a lead byte alone and "cut" the first two bytes of a three-byte character. The bytes C0
// BC are an overlong form of "<": a decoder that accepted them would let upper produce a real "<"
// after the escaping had already been done.
const Json kEdgeContext = {
    {"items", {"a", "b", "c"}},
    {"big", std::numeric_limits<std::uint64_t>::max()},
    {"huge", 1e300},
    {"bad", "\xCA"},
    {"cut", "a\xE2\x82"},
    {"overlong_lt", "\xC0\xBCscript"},
};

void PrintTo(const EdgeCase& c, std::ostream* os) { *os << c.label; }

class Edges : public testing::TestWithParam<EdgeCase> {};

TEST_P(Edges, RenderExactlyOrFail) {
  const EdgeCase& c = GetParam();
  Environment env(map_loader({{"t.html", c.source}}));
  // Compares pointers, not texts: a null expectation marks a row that must throw, while an empty
  // string would be a valid output.
  if (c.expected == kFails) {
    EXPECT_THROW(env.render("t.html", kEdgeContext), TemplateError) << c.source;
  } else {
    EXPECT_EQ(env.render("t.html", kEdgeContext), c.expected) << c.source;
  }
}

// The rows stand on both sides of each limit. 9223372036854775807 * 2 + 1 is the largest unsigned
// value and prints; adding 2 instead fails. The value of big has the same bits as a signed -1, so
// it must neither equal -1 nor pick the last item. The range from 9223372036854775800 by 5 stops
// after ...805, because the next step would overflow. range(10000) is accepted and range(10001) is
// refused before a list is made for the page. A cut character gives one replacement mark, the
// overlong pair gives two.
INSTANTIATE_TEST_SUITE_P(
    NumbersAndTexts, Edges,
    testing::Values(
        EdgeCase{"integers_print_whole_at_both_ends",
                 "{{ big }} {{ 0 }} {{ -12 }} {{ -9223372036854775807 - 1 }} {{ items|length }} {{ -0.0 }}",
                 "18446744073709551615 0 -12 -9223372036854775808 3 -0.0"},
        // Integer operators: exact across the JSON range, an error beyond it, never wrapped.
        EdgeCase{"add_past_int64_max_is_exact", "{{ 9223372036854775807 + 1 }}", "9223372036854775808"},
        EdgeCase{"add_up_to_uint64_max", "{{ 9223372036854775807 * 2 + 1 }}", "18446744073709551615"},
        EdgeCase{"add_past_uint64_max", "{{ 9223372036854775807 * 2 + 2 }}", kFails},
        EdgeCase{"sub_below_int64_min", "{{ -9223372036854775807 - 2 }}", kFails},
        EdgeCase{"sub_to_int64_min", "{{ -9223372036854775807 - 1 }}", "-9223372036854775808"},
        EdgeCase{"mul_past_uint64_max", "{{ 4294967296 * 4294967296 }}", kFails},
        EdgeCase{"mul_below_int64_min", "{{ -4294967296 * 2147483649 }}", kFails},
        EdgeCase{"mul_to_int64_min", "{{ -4294967296 * 2147483648 }}", "-9223372036854775808"},
        EdgeCase{"int64_min_floordiv_minus_one", "{{ (-9223372036854775807 - 1) // -1 }}", "9223372036854775808"},
        EdgeCase{"int64_min_mod_minus_one", "{{ (-9223372036854775807 - 1) % -1 }}", "0"},
        EdgeCase{"floordiv_and_mod_floor_like_python", "{{ 7 // -2 }} {{ 7 % -2 }} {{ -7.5 % 2 }} {{ 7.5 // -2 }}", "-4 -1 0.5 -4.0"},
        EdgeCase{"integer_floordiv_by_zero", "{{ 1 // 0 }}", kFails},
        EdgeCase{"integer_mod_by_zero", "{{ 1 % 0 }}", kFails},
        EdgeCase{"float_mod_by_zero", "{{ 1.5 % 0.0 }}", kFails},
        EdgeCase{"negate_int64_min", "{{ -(-9223372036854775807 - 1) }}", "9223372036854775808"},
        EdgeCase{"negate_past_int64_min", "{{ -(9223372036854775807 * 2) }}", kFails},
        EdgeCase{"unsigned_data_compares_and_indexes_exactly", "{{ big > 0 }} {{ big == -1 }} [{{ items[big] }}] {{ big - 1 }}", "True False [] 18446744073709551614"},
        EdgeCase{"unsigned_data_past_the_range", "{{ big + 1 }}", kFails},
        EdgeCase{"index_digits_beyond_size_t", "[{{ items.99999999999999999999999 }}]", "[]"},
        EdgeCase{"integer_literal_out_of_range", "{{ 9223372036854775808 }}", kFails},
        EdgeCase{"float_literal_out_of_range", "{{ 1" + std::string(400, '0') + ".0 }}", kFails},
        // Floats: a result beyond the double range would print as "null".
        EdgeCase{"float_product_out_of_range", "{{ huge * huge }}", kFails},
        EdgeCase{"float_quotient_out_of_range", "{{ huge / 0.0000000001 }}", kFails},
        EdgeCase{"float_and_integer_mix", "{{ big * 0.5 }} {{ 1 / 4 }}", "9.223372036854776e+18 0.25"},
        // Conversions: checked against the 64-bit range; what is no number gives the default.
        EdgeCase{"int_of_text_beyond_range", "{{ '1e300'|int }}", kFails},
        EdgeCase{"int_of_float_beyond_range", "{{ huge|int }}", kFails},
        EdgeCase{"int_of_infinity", "{{ 'inf'|int }}", kFails},
        EdgeCase{"int_of_whole_text_one_past_max", "{{ '9223372036854775808'|int }}", kFails},
        EdgeCase{"int_of_whole_texts_at_the_limits", "{{ '9223372036854775807'|int }} {{ '-9223372036854775808'|int }}", "9223372036854775807 -9223372036854775808"},
        EdgeCase{"int_of_other_texts", "{{ ' 42 '|int }} {{ '42.9'|int }} {{ '-2.5'|int }} {{ 'nan'|int }} {{ 'abc'|int(5) }} {{ '0x10'|int }}", "42 42 -2 0 5 0"},
        EdgeCase{"float_of_text_beyond_range", "{{ '1e400'|float }}", kFails},
        EdgeCase{"float_of_texts", "{{ ' 2.5 '|float }} {{ '-1e-3'|float }} {{ 'nan'|float }} {{ 'inf'|float(1.5) }} {{ '--1'|float }}", "2.5 -0.001 0.0 1.5 0.0"},
        EdgeCase{"round_with_extreme_precisions", "{{ 2.5|round(400) }} {{ 1234.5|round(-2) }} {{ 1.5|round(-400) }} {{ 1.5|round(big) }}", "2.5 1200.0 0.0 1.5"},
        EdgeCase{"abs_of_int64_min", "{{ (-9223372036854775807 - 1)|abs }} {{ big|abs }}", "9223372036854775808 18446744073709551615"},
        // range(): no step past the largest integer, and a bounded length.
        EdgeCase{"range_steps_to_the_int64_max", "{{ range(9223372036854775800, 9223372036854775807, 5)|join(',') }}", "9223372036854775800,9223372036854775805"},
        EdgeCase{"range_over_the_whole_int64_span", "{{ range(-9223372036854775807 - 1, 9223372036854775807, 9223372036854775807)|join(',') }}", "-9223372036854775808,-1,9223372036854775806"},
        EdgeCase{"range_at_its_bound", "{{ range(10000)|length }} {{ range(5, 10000, -1)|length }}", "10000 0"},
        EdgeCase{"range_past_its_bound", "{{ range(10001) }}", kFails},
        EdgeCase{"range_of_the_whole_int64_span", "{{ range(-9223372036854775807 - 1, 9223372036854775807) }}", kFails},
        // Invalid UTF-8 prints as U+FFFD, inside lists and mappings too.
        EdgeCase{"mapping_with_invalid_utf8", "{{{'':'\xCA'}}}", "{&#34;&#34;:&#34;\xEF\xBF\xBD&#34;}"},
        EdgeCase{"list_with_invalid_utf8_joined_with_tilde", "{{ 'x' ~ [bad] }}", "x[&#34;\xEF\xBF\xBD&#34;]"},
        EdgeCase{"join_of_invalid_utf8", "{{ ['a', bad]|join(',') }}", "a,\xEF\xBF\xBD"},
        EdgeCase{"text_with_invalid_utf8", "{{ bad }}|{{ bad|safe }}|{{ cut }}", "\xEF\xBF\xBD|\xEF\xBF\xBD|a\xEF\xBF\xBD"},
        EdgeCase{"overlong_lt_never_becomes_markup_through_upper", "{{ overlong_lt|e|upper }}", "\xEF\xBF\xBD\xEF\xBF\xBDSCRIPT"}),
    [](const testing::TestParamInfo<EdgeCase>& info) { return std::string(info.param.label); });

// The chain is page, mid, base. The page's title calls super(), which runs mid's block, which
// calls super() in turn and reaches the base's text; the suffixes are therefore added from the
// base outwards.
TEST(TemplateInheritance, BlocksOverrideAndSuperRendersParent) {
  Environment env(map_loader({
      {"base.html", "<title>{% block title %}Quillarion{% endblock %}</title>{% block body %}{% endblock %}|fin"},
      {"mid.html", "{% extends 'base.html' %}{% block title %}{{ super() }} - Mid{% endblock %}"},
      {"page.html",
       "{% extends 'mid.html' %}ignored text{% set who = 'Anne' %}"
       "{% block title %}{{ super() }} - Page{% endblock %}"
       "{% block body %}<p>{{ who }}{% block inner %}!{% endblock %}</p>{% endblock %}"},
  }));
  // Outside its blocks a child template prints nothing, so "ignored text" is gone, yet its
  // top-level set still runs: who is known inside the body block. The block nested in that body is
  // drawn where it stands.
  EXPECT_EQ(env.render("page.html", Json::object()), "<title>Quillarion - Mid - Page</title><p>Anne!</p>|fin");
  // Rendered after the page with the same environment, mid must show its own title and an empty
  // body: the page's overrides belong to one render and don't stay in the cached templates.
  EXPECT_EQ(env.render("mid.html", Json::object()), "<title>Quillarion - Mid</title>|fin");
}

// The included row reads both the loop variable of the includer and the context's n. The absent
// template adds nothing because its tag says "ignore missing"; without these words it would be an
// error, as the missing_include row further down shows.
TEST(TemplateInclude, SeesTheVariablesOfTheIncluder) {
  Environment env(map_loader({
      {"row.html", "<li>{{ item }}/{{ n }}</li>"},
      {"list.html", "{% for item in items %}{% include 'row.html' %}{% endfor %}{% include 'absent.html' ignore missing %}"},
  }));
  EXPECT_EQ(env.render("list.html", Json{{"items", {1, 2}}, {"n", "N"}}), "<li>1/N</li><li>2/N</li>");
}

// The page imports label under another name, yet field still finds it as label: a macro looks up
// its siblings in the template that defines it, not in the one that calls it. The upper filter
// changes the label's text only, so the input keeps "nom".
TEST(TemplateImport, ImportedMacrosCallTheirSiblings) {
  Environment env(map_loader({
      {"forms.html", "{% macro label(t) %}<label>{{ t }}</label>{% endmacro %}"
                     "{% macro field(name) %}{{ label(name|upper) }}<input name=\"{{ name }}\">{% endmacro %}"},
      {"page.html", "{% from 'forms.html' import field, label as lbl %}{{ field('nom') }}{{ lbl('x') }}"},
  }));
  EXPECT_EQ(env.render("page.html", Json::object()), "<label>NOM</label><input name=\"nom\"><label>x</label>");
}

TEST(TemplateCallables, FunctionsGlobalsAndLocalsWithKeywordArguments) {
  Environment env(map_loader({{"t.html", "{{ url_for('static', filename='a.css') }} {{ app }} {{ csrf_token() }} {{ who }}"}}));
  // get(0) reads a positional argument; get(1, "filename") takes the second position or the
  // keyword of that name, which is how the template passes it.
  env.register_function("url_for", [](const CallArgs& a) {
    return Value("/" + a.get(0).to_string() + "/" + a.get(1, "filename").to_string());
  });
  env.register_global("app", "Quillarion");
  Locals locals;
  int calls = 0;
  // The counter is captured by reference and must outlive the renders; its value shows that the
  // function is run once in each render and that its result isn't kept.
  locals.set_function("csrf_token", [&calls](const CallArgs&) { return Value(std::to_string(++calls)); });
  locals.set("who", Json("<Anne>"));
  // A local value goes through the same escaping as context data, hence "&lt;Anne&gt;".
  EXPECT_EQ(env.render("t.html", Json::object(), &locals), "/static/a.css Quillarion 1 &lt;Anne&gt;");
  // The context wins over locals and globals of the same name.
  EXPECT_EQ(env.render("t.html", Json{{"app", "ctx"}}, &locals), "/static/a.css ctx 2 &lt;Anne&gt;");
}

TEST(TemplateCache, ParsesOnceAndServesTheCachedTree) {
  int loads = 0;
  // The loader counts its calls, which makes a second parse visible even when the output is right.
  Environment env([&loads](const std::string&) -> std::optional<std::string> {
    ++loads;
    return std::string("{{ n }}");
  });
  EXPECT_EQ(env.render("t.html", Json{{"n", 1}}), "1");
  // Other data with the same name: the tree is reused while the values are not.
  EXPECT_EQ(env.render("t.html", Json{{"n", 2}}), "2");
  EXPECT_EQ(loads, 1);
  // Clearing forces the next render to ask the loader again, so the count goes from 1 to 2.
  env.clear_cache();
  EXPECT_EQ(env.render("t.html", Json{{"n", 3}}), "3");
  EXPECT_EQ(loads, 2);
}

struct ErrorCase {
  const char* label;
  const char* source;
  int line;
  const char* message;
};

class Errors : public testing::TestWithParam<ErrorCase> {};

// The context is the one of the language table, so names such as n and zero have values and a row
// fails for its own reason.
TEST_P(Errors, NameTheTemplateAndLine) {
  const ErrorCase& c = GetParam();
  Environment env(map_loader({{"page.html", c.source}, {"base.html", "{% block a %}{% endblock %}"}}));
  try {
    env.render("page.html", kContext);
    FAIL() << "no error for " << c.source;
  } catch (const TemplateError& e) {
    EXPECT_EQ(e.template_name(), "page.html");
    EXPECT_EQ(e.line(), c.line) << e.what();
    EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    // rfind from position 0 can match at the start alone, so this tests a prefix.
    EXPECT_EQ(std::string(e.what()).rfind("page.html:" + std::to_string(c.line) + ": ", 0), 0u) << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Errors,
    testing::Values(
        ErrorCase{"unclosed_if", "a\n{% if n %}\nb", 3, "unexpected end of template, expected 'elif' or 'else' or 'endif'"},
        ErrorCase{"unknown_filter_at_parse_time", "a\n\n{% if false %}{{ n|inconnu }}{% endif %}", 3, "unknown filter 'inconnu'"},
        ErrorCase{"unknown_test", "{{ n is bizarre }}", 1, "unknown test 'bizarre'"},
        ErrorCase{"unknown_tag", "\n{% frobnicate %}", 2, "unknown tag 'frobnicate'"},
        ErrorCase{"stray_end", "{% endfor %}", 1, "unexpected 'endfor'"},
        ErrorCase{"missing_expression_end", "{{ n + }}", 1, "expected an expression, got '}}'"},
        ErrorCase{"unclosed_output", "\n\n{{ n", 3, "expected '}}'"},
        ErrorCase{"unclosed_string", "{{ 'abc }}", 1, "unclosed string"},
        ErrorCase{"unclosed_comment", "x\n{# note", 2, "unclosed comment"},
        ErrorCase{"bad_character", "{{ n ? 1 }}", 1, "unexpected character '?'"},
        ErrorCase{"duplicate_block", "{% block a %}{% endblock %}\n{% block a %}{% endblock %}", 2, "defined twice"},
        ErrorCase{"undefined_function", "\n{{ nope() }}", 2, "'nope' is undefined"},
        ErrorCase{"arithmetic_on_text", "\n\n{{ 'a' * 2 }}", 3, "arithmetic on string"},
        ErrorCase{"division_by_zero", "{{ n / zero }}", 1, "division by zero"},
        ErrorCase{"missing_include", "\n{% include 'absent.html' %}", 2, "template 'absent.html' not found"},
        ErrorCase{"super_outside_block", "{{ super() }}", 1, "super() used outside a block"},
        ErrorCase{"super_without_parent", "\n{% block a %}{{ super() }}{% endblock %}", 2, "block 'a' has no parent block"},
        ErrorCase{"recursive_include", "{% include 'page.html' %}", 1, "nested too deeply"},
        ErrorCase{"macro_unknown_keyword", "{% macro m(a) %}{% endmacro %}{{ m(b=1) }}", 1, "has no argument 'b'"}),
    [](const testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.label); });

// The parser and the renderer follow nesting by calling themselves, so without a limit these
// sources could overflow the stack and end the whole test program.
TEST(TemplateErrors, DeepNestingIsAnErrorNotACrash) {
  // Chains of minus signs and of "not" are valid expressions, so depth is the one ground for
  // refusing them. The space after the opening braces matters: a dash right against them would be
  // read as whitespace control.
  for (const std::string& deep : {std::string(5000, '(') + "1", std::string(5000, '-') + "1",
                                  [] { std::string s; for (int i = 0; i < 3000; ++i) s += "not "; return s + "x"; }()}) {
    Environment env(map_loader({{"t.html", "{{ " + deep + " }}"}}));
    EXPECT_THROW(env.render("t.html", Json::object()), TemplateError);
  }
  // The same limit is needed for tags, whose nesting is separate from that of expressions.
  std::string ifs;
  for (int i = 0; i < 3000; ++i) ifs += "{% if x %}";
  Environment env(map_loader({{"t.html", ifs}}));
  EXPECT_THROW(env.render("t.html", Json::object()), TemplateError);
}

TEST(TemplateErrors, ErrorInAParentBlockNamesTheParent) {
  Environment env(map_loader({{"base.html", "x\n{% block a %}{{ 1 / 0 }}{% endblock %}"},
                              {"page.html", "{% extends 'base.html' %}{% block a %}{{ super() }}{% endblock %}"}}));
  try {
    env.render("page.html", Json::object());
    FAIL();
  } catch (const TemplateError& e) {
    EXPECT_EQ(e.template_name(), "base.html");
    EXPECT_EQ(e.line(), 2);
  }
}

TEST(TemplateErrors, MissingTemplateAndUnsafeNamesAreNotFound) {
  // The folder's name is repeated in the ".." path below; the two must change together, or that
  // path would fail for being absent and no longer test the refusal.
  const auto dir = std::filesystem::temp_directory_path() / "qn-template-test";
  std::filesystem::create_directories(dir / "sub");
  { std::ofstream(dir / "sub" / "a.html") << "A{{ n }}"; }
  // Built from a folder instead of a loader function: names are read as paths below it, and this
  // first render shows that the file is really there.
  Environment env(dir);
  EXPECT_EQ(env.render("sub/a.html", Json{{"n", 1}}), "A1");
  // This path and the absolute one after it both lead to the existing file, so it is the form of
  // the name that is refused. They give the same exception type as a file that doesn't exist.
  EXPECT_THROW(env.render("../qn-template-test/sub/a.html", Json::object()), TemplateError);
  EXPECT_THROW(env.render((dir / "sub" / "a.html").string(), Json::object()), TemplateError);
  EXPECT_THROW(env.render("absent.html", Json::object()), TemplateError);
  // The checks above don't stop the test when they fail, so the folder is removed in that case
  // too.
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qn::tmpl
