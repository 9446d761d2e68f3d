// GET and POST /desktop/reseau/: the settings page and its four actions. The page keeps nothing itself:
// the registry and the controller hold everything, and a code made by a request is shown in that
// request's own answer only (never flashed, kept in the session or logged).
#include "desktop/network/settings_page.hpp"

#include <ctime>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/auth_user.hpp"
#include "app/models/user.hpp"
#include "app/module.hpp"
#include "app/web/page.hpp"
#include "desktop/backend.hpp"
#include "desktop/network/controller.hpp"
#include "desktop/network/protocol.hpp"
#include "framework/http/errors.hpp"
#include "framework/http/request.hpp"
#include "framework/http/response.hpp"
#include "framework/http/web_app.hpp"
#include "framework/log/logging.hpp"
#include "framework/session/login_manager.hpp"
#include "framework/session/web.hpp"
#include "framework/sql/database.hpp"
#include "framework/text/ascii.hpp"

namespace qn::desktop::network {

namespace {

struct NetworkPageDeps {
  const App* app = nullptr;
};
using NetworkPage = web::Page<NetworkPageDeps>;

// The time is cut to whole seconds and shown in the computer's own time zone. strftime returns 0
// when the text does not fit, so a format needing more than 31 characters would give an empty
// string; the longest one used here, "%d/%m %H:%M", needs 11.
std::string local_time(double seconds, const char* format) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  char out[32];
  const std::size_t n = std::strftime(out, sizeof out, format, &tm);
  return std::string(out, n);
}

// The registry's "YYYY-MM-DDTHH:MM:SS+HH:MM" as the local date "%d/%m/%Y"; "—" when empty or not such a date.
std::string paired_date(const std::optional<std::string>& iso) {
  // The part "YYYY-MM-DDTHH:MM:SS" is 19 characters long, so this test keeps the direct reads of
  // d[4] to d[16] below within the string.
  if (!iso || iso->size() < 19) return "—";
  const std::string& d = *iso;
  auto digits = [&d](std::size_t at, std::size_t n, int& out) {
    out = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (i >= d.size() || d[i] < '0' || d[i] > '9') return false;
      out = out * 10 + (d[i] - '0');
    }
    return true;
  };
  std::tm tm{};
  int year = 0, month = 0, offset_h = 0, offset_m = 0;
  if (!digits(0, 4, year) || d[4] != '-' || !digits(5, 2, month) || d[7] != '-' || !digits(8, 2, tm.tm_mday) ||
      d[10] != 'T' || !digits(11, 2, tm.tm_hour) || d[13] != ':' || !digits(14, 2, tm.tm_min) || d[16] != ':' ||
      !digits(17, 2, tm.tm_sec))
    return "—";
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  // timegm reads the fields as UTC, whatever the computer's zone; the text's own offset is taken
  // off below. "2024-03-01T00:30:00+02:00" is first 00:30 UTC on 1 March, then loses 7200 seconds
  // and becomes 22:30 UTC on 29 February, which a computer set to UTC shows as 29/02/2024.
  std::time_t t = timegm(&tm);
  std::size_t at = 19;
  if (at < d.size() && d[at] == '.')
    while (++at < d.size() && d[at] >= '0' && d[at] <= '9') {
    }
  // The offset counts only when it is exactly the last six characters; without one, the time is
  // kept as UTC.
  if (at + 6 == d.size() && (d[at] == '+' || d[at] == '-') && digits(at + 1, 2, offset_h) && d[at + 3] == ':' &&
      digits(at + 4, 2, offset_m)) {
    const std::time_t offset = (offset_h * 60 + offset_m) * 60;
    t += d[at] == '+' ? -offset : offset;
  }
  return local_time(static_cast<double>(t), "%d/%m/%Y");
}

// The controller of this page, or 404 (none, or a request from a secondary workstation), then 403 for
// anyone who may not manage sharing.
NetworkController& controller_for(NetworkPage& page) {
  NetworkController* controller = network_controller(*page.deps.app);
  // The 404 comes before the user is looked at, so a secondary workstation gets the same answer as
  // an application without a controller.
  if (!controller || page.req.context.values.contains(kRemoteDevice)) throw http::HttpError(404);
  const models::User& user = page.user();
  if (user.cabinet_id == 0 || !user.is_admin() || !page.role_may("parametres", "update")) throw http::HttpError(403);
  return *controller;
}

// The posted port: empty or absent gives the default; anything but a whole number is refused. A number
// too long for a port is handed on as 0, which the registry refuses as out of range.
int posted_port(const http::Request& req) {
  const std::string* raw = req.form().find("port");
  const std::string text = raw ? std::string(text::strip_blanks(*raw)) : std::string();
  if (text.empty()) return kDefaultPort;
  std::size_t i = text[0] == '-' ? 1 : 0;
  if (i == text.size()) throw std::invalid_argument(kPortNotNumber);
  for (std::size_t k = i; k < text.size(); ++k)
    if (text[k] < '0' || text[k] > '9') throw std::invalid_argument(kPortNotNumber);
  // Only digits, after an optional minus, get this far. A negative number also becomes 0, and the
  // limit of six digits keeps std::stoi within int: "70000" is returned as 70000 and left to the
  // registry's range check, while "-5" gives 0.
  if (i == 1 || text.size() - i > 6) return 0;
  return std::stoi(text);
}

http::Response render_settings(NetworkPage& page, NetworkController& controller, const std::optional<PendingCode>& code) {
  const NetworkStatus status = controller.status();
  nlohmann::ordered_json devices = nlohmann::ordered_json::array();
  nlohmann::ordered_json paired = nlohmann::ordered_json::object();
  nlohmann::ordered_json last_seen = nlohmann::ordered_json::object();
  for (const DeviceEntry& d : status.devices) {
    devices.push_back({{"id", d.id},
                       {"name", d.name},
                       {"paired_at", d.paired_at ? nlohmann::ordered_json(*d.paired_at) : nullptr},
                       {"last_seen", d.last_seen ? nlohmann::ordered_json(*d.last_seen) : nullptr}});
    // Both maps are keyed by device id, beside the raw values in `devices`. `paired` has an entry
    // for each device, "—" included, while `last_seen` has none for a device not seen since the
    // start.
    paired[d.id] = paired_date(d.paired_at);
    if (d.last_seen) last_seen[d.id] = local_time(*d.last_seen, "%d/%m %H:%M");
  }
  const nlohmann::ordered_json status_json{
      {"enabled", status.enabled},
      {"running", status.running},
      {"port", status.port},
      {"error", status.error ? nlohmann::ordered_json(*status.error) : nullptr},
      {"addresses", status.addresses},
      {"host_names", status.host_names},
      {"fingerprint", status.fingerprint ? nlohmann::ordered_json(*status.fingerprint) : nullptr},
      {"pairing_until", status.pairing_until ? nlohmann::ordered_json(*status.pairing_until) : nullptr},
      {"devices", devices}};
  // A code just made brings its own expiry; otherwise the expiry of the one still pending is
  // shown, without its code.
  std::optional<double> until = code ? std::optional<double>(code->until) : status.pairing_until;
  return page.render("desktop_network.html",
                     {{"status", status_json},
                      {"code", code ? nlohmann::ordered_json(code->code) : nullptr},
                      {"pairing_until", until ? nlohmann::ordered_json(local_time(*until, "%H:%M")) : nullptr},
                      {"paired", paired},
                      {"last_seen", last_seen}});
}

http::Response settings(NetworkPage& page) {
  NetworkController& controller = controller_for(page);
  if (page.req.method != "POST") return render_settings(page, controller, std::nullopt);
  const std::string* found = page.req.form().find("action");
  const std::string action = found ? *found : std::string();
  try {
    if (action == "save") {
      const std::string* enabled = page.req.form().find("enabled");
      // Parsed before configure is called, so a port that is not a number throws while the stored
      // settings are still untouched.
      const int port = posted_port(page.req);
      controller.config().configure(enabled && *enabled == "on", port);
      // The settings are already saved when apply is called; if the controller then reports an
      // error, the message is shown but the saved values stay.
      controller.apply();
      if (const auto error = controller.error()) {
        page.flash(*error, "error");
      } else {
        page.flash(kNetworkSaved, "success");
      }
    } else if (action == "pair") {
      if (!controller.running()) {
        page.flash(kSharingOff, "error");
      } else {
        const PendingCode code = controller.config().start_pairing();
        // Answers the POST directly instead of redirecting: the code is held only in this local
        // variable, and the GET after a redirect would render the page without it.
        return render_settings(page, controller, code);
      }
    } else if (action == "cancel") {
      controller.config().cancel_pairing();
    } else if (action == "revoke") {
      const std::string* device = page.req.form().find("device");
      // An unknown or already revoked identifier gives false: nothing is logged or flashed, and
      // the browser is just sent back to the page.
      if (controller.config().revoke(device ? *device : std::string())) {
        QN_LOG_INFO("Poste secondaire révoqué");
        page.flash(kDeviceRevoked, "success");
      }
    } else {
      throw http::HttpError(400);
    }
  } catch (const std::invalid_argument& e) {
    page.flash(e.what(), "error");
  } catch (const NetworkError& e) {
    page.flash(e.what(), "error");
  }
  // Sends the browser to a GET, so reloading the page does not repeat the action; errors caught
  // above are shown there as flashed text.
  return page.redirect("desktop_network.settings");
}

http::PageGroup network_group(App& app) {
  web::Group<NetworkPageDeps> group("desktop_network", app.db, app.templates, NetworkPageDeps{&app},
                                    web::Policy::page());
  group.routes({{"/", "settings", http::GET | http::POST, settings}});
  return group.build();
}

}  // namespace

// Must agree with the 403 test of controller_for, or `desktop_network_admin` would be true for
// users whom the settings page then refuses.
bool network_admin(sql::Session& s, const models::User& user) {
  return user.id != 0 && user.cabinet_id != 0 && user.is_admin() && user.has_permission(s, "parametres", "update");
}

void register_network(App& app) {
  mount_page_group(app, {.name = "desktop_network", .group = network_group, .prefix = "/desktop/reseau"});
  App* owner = &app;
  app.web->add_context_processor([owner](http::Request& req, http::PageContext& ctx) {
    const bool remote = req.context.values.contains(kRemoteDevice);
    bool admin = false;
    // The cheap tests come first: a database session is opened only for a signed-in administrator
    // on the main workstation while a controller exists.
    if (!remote && network_controller(*owner) && session::login_manager(req)) {
      auto user = session::current_user_as<AuthenticatedUser>(req);
      if (user && user->user.is_admin()) {
        auto s = owner->db->session();
        admin = network_admin(s, user->user);
      }
    }
    ctx.values["desktop_remote"] = remote;
    ctx.values["desktop_network_admin"] = admin;
  });
}

}  // namespace qn::desktop::network
