// Renders a page that loops over 1,000 rows with two filters each; prints the time per rendering.
#include <chrono>
#include <cstdio>

#include "app/utils/display_filters.hpp"
#include "framework/template/environment.hpp"

int main() {
  using namespace qn;
  const std::string page =
      "<table>{% for row in rows %}<tr class=\"{{ 'odd' if loop.index is odd else 'even' }}\">"
      "<td>{{ row.nom|upper }}</td><td>{{ row.date|date_francaise }}</td><td>{{ row.montant }} €</td></tr>"
      "{% endfor %}</table>";
  // The loader answers with the same text whatever template name it is asked for. It captures page
  // by reference, so page has to outlive env.
  tmpl::Environment env([&](const std::string&) { return std::optional<std::string>(page); });
  utils::register_filters(env);
  tmpl::Json ctx = {{"rows", tmpl::Json::array()}};
  // The day runs from 01 to 28, so each date exists in March. The zero is added below 10: i = 8
  // gives "09" and i = 9 gives "10".
  for (int i = 0; i < 1000; ++i)
    ctx["rows"].push_back({{"nom", "Dupont-Lefèvre " + std::to_string(i)},
                           {"date", "2025-03-" + std::string(i % 28 < 9 ? "0" : "") + std::to_string(i % 28 + 1) + "T10:00:00"},
                           {"montant", 25.5 + i}});

  // This rendering stays outside the timed span but its size is counted, hence the division by
  // kRuns + 1, 2001, when the mean size is printed.
  std::size_t bytes = env.render("page.html", ctx).size();  // parse once, warm up
  constexpr int kRuns = 2000;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRuns; ++i) bytes += env.render("page.html", ctx).size();
  const auto elapsed = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  std::printf("1000 rows, 2 filters each: %.1f us per rendering (%d runs, %zu bytes)\n", elapsed / kRuns, kRuns, bytes / (kRuns + 1));
  return 0;
}
