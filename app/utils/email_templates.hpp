// Custom e-mail templates typed by a practice: plain HTML with named slots ("{{ patient.prenom }}"),
// checked when saved and filled when a mail goes out. Such a text is never run as a page template: the
// only values it can reach are the allow-listed fields of the mail's context, HTML-escaped, and the
// only code it can reach is our own date formatter (never the C library's strftime on user text).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace qn::tmpl {
class Environment;
}

namespace qn::utils {

// A calendar day and a naive wall-clock time (appointments' times, the sending time).
struct MailDate {
  std::chrono::year_month_day day;
};
struct MailDateTime {
  std::chrono::local_time<std::chrono::microseconds> at;
};
// A fixed-point amount: `units` of 10^-scale ("12.50" is {1250, 2}).
struct MailFixed {
  std::int64_t units = 0;
  int scale = 2;
};

class MailValue;
using MailObject = std::vector<std::pair<std::string, MailValue>>;
using MailList = std::vector<MailValue>;

// One value of a mail's context: nothing, a scalar, an object of named attributes, or a list. Objects
// and lists are never written into a custom mail; they exist so that the context can hold what the
// standard page templates read, and so that a slot reaching one is refused rather than printed.
class MailValue {
 public:
  MailValue() = default;
  MailValue(std::string v) : v_(std::move(v)) {}
  MailValue(std::string_view v) : v_(std::string(v)) {}
  MailValue(const char* v) : v_(std::string(v)) {}
  MailValue(bool v) : v_(v) {}
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  MailValue(T v) : v_(static_cast<std::int64_t>(v)) {}
  MailValue(double v) : v_(v) {}
  MailValue(MailDate v) : v_(v) {}
  MailValue(MailDateTime v) : v_(v) {}
  MailValue(MailFixed v) : v_(v) {}
  MailValue(MailObject v) : v_(std::make_shared<const MailObject>(std::move(v))) {}
  MailValue(MailList v) : v_(std::make_shared<const MailList>(std::move(v))) {}

  using Storage = std::variant<std::monostate, std::string, std::int64_t, double, bool, MailDate, MailDateTime,
                               MailFixed, std::shared_ptr<const MailObject>, std::shared_ptr<const MailList>>;
  const Storage& storage() const { return v_; }
  bool is_none() const { return std::holds_alternative<std::monostate>(v_); }

  // The attribute of that name of an object; nullptr for a missing one or a value that is no object.
  const MailValue* attribute(std::string_view name) const;

  // The value as the standard page templates read it: dates as "YYYY-MM-DD", date-times as
  // "YYYY-MM-DDTHH:MM:SS", fixed-point amounts as their decimal text.
  nlohmann::ordered_json to_json() const;

 private:
  Storage v_;
};

// A mail's context: the named values that both the custom slots and the standard template see.
using MailContext = MailObject;
nlohmann::ordered_json mail_context_json(const MailContext& context);

// One of the five French messages of the checks, which the settings page shows as it is.
struct EmailTemplateError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

inline constexpr std::size_t kEmailTemplateMaxChars = 50'000;

// Returns when the template is acceptable; else throws EmailTemplateError with the first problem.
void validate_email_template(std::string_view template_text);

// The custom template filled with the context. A template that the checks refuse, or a slot reaching a
// value that is no scalar, is never sent: the warning "Modèle e-mail incompatible : utilisation du
// modèle standard" is logged and the standard page template is rendered with the same context.
std::string render_custom_email(std::string_view template_text, const std::string& standard_template,
                                const MailContext& context, const tmpl::Environment& pages);

// The date formatter of the slots: %d %m %Y %y %H %M %S %B %A %j %p and %% (names in English, as the
// C library's default locale writes them); a date alone has midnight as its time.
bool mail_date_format_allowed(std::string_view format);
// Throws std::invalid_argument for a format that mail_date_format_allowed refuses.
std::string format_mail_date(std::string_view format, const MailDateTime& when);

// The text that a scalar fills a slot with ("True", "2025-03-01", "2025-03-01 09:30:00.250000"...);
// throws EmailTemplateError("Valeur non scalaire interdite.") for an object or a list.
std::string mail_value_text(const MailValue& value);

}  // namespace qn::utils
