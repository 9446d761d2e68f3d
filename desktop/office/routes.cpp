// POST /desktop/office/template/open and /desktop/office/bilan/<id>/open: the checks every opening shares
// (role, main workstation, local storage, an editor), the file written when there is none yet, then the
// editor started on it. The answers are JSON {"success", "message" | "error"}.
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/models/bilan.hpp"
#include "app/models/user.hpp"
#include "app/module.hpp"
#include "app/services/office/docx_service.hpp"
#include "app/services/office/report_template_service.hpp"
#include "app/services/storage/storage_service.hpp"
#include "app/web/page.hpp"
#include "config/config.hpp"
#include "desktop/backend.hpp"
#include "desktop/office/launcher.hpp"
#include "desktop/office/office.hpp"
#include "desktop/office/office_writer.hpp"
#include "framework/http/request.hpp"
#include "framework/http/response.hpp"
#include "framework/http/user_error.hpp"
#include "framework/http/web_app.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/database.hpp"

namespace qn::desktop::office {

namespace {

namespace fs = std::filesystem;
namespace tpl = services::report_template;

struct OfficeDeps {
  const App* app = nullptr;
  std::shared_ptr<services::StorageService> storage;
  std::shared_ptr<services::DocxService> docx;
};
using OfficePage = web::Page<OfficeDeps>;

// Practice administrators and practitioners, on the main workstation, with local storage and an editor:
// checked in this order before anything is read or written.
web::Checks require_editor(const OfficeDeps& deps) {
  return {[deps](web::PageBase& page) {
    const models::User& user = page.user();
    if (!user.is_admin() && !user.is_orthoptiste()) throw http::UserError("Accès refusé.", 403);
    if (page.req.context.values.contains(kRemoteDevice)) throw http::UserError(kFromSecondary, 503);
    if (deps.storage->is_s3_enabled()) throw http::UserError(kNeedsLocalStorage, 503);
    try {
      find_editor(editor_path(*deps.app));
    } catch (const OfficeUnavailable& e) {
      throw http::UserError(e.what(), 503);
    }
  }};
}

// Starts the editor on the file `write` gives; the answer once it is asked to open.
template <class Write>
http::Response launch(OfficePage& page, Write&& write) {
  open_in_editor(*page.deps.storage, *page.deps.app, std::forward<Write>(write));
  return http::Response::json(nlohmann::ordered_json{{"success", true}, {"message", kOpened}});
}

http::Response open_template(OfficePage& page) {
  return launch(page, [&page] {
    const std::int64_t cabinet_id = page.cabinet_id();
    auto& storage = *page.deps.storage;
    if (!tpl::template_exists(storage, cabinet_id)) tpl::create_default_template(storage.upload_folder(), cabinet_id);
    record_template(page.db(), cabinet_id, page.user().id);
    return tpl::get_template_relative_path(cabinet_id);
  });
}

http::Response open_bilan(OfficePage& page) {
  const models::Bilan& bilan = page.record<models::Bilan>();
  if (bilan.rapport_ia_docx_path && !bilan.rapport_ia_docx_path->empty()) {
    // A recorded path that storage refuses (climbing out of it) is no local document; one that is gone is
    // missing, and is not made again.
    const auto local = page.deps.storage->get_local_path(*bilan.rapport_ia_docx_path);
    if (!local) throw http::UserError(kNotLocalDocx, 400);
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(*local, ec)) || (!fs::is_regular_file(*local, ec) && !fs::is_symlink(*local, ec)))
      throw http::UserError(kDocxMissing, 409);
    const std::string recorded = *bilan.rapport_ia_docx_path;
    return launch(page, [recorded] { return recorded; });
  }
  return launch(page, [&page, &bilan] {
    auto& storage = *page.deps.storage;
    const std::string relative = std::to_string(bilan.cabinet_id) + "/cabinet/patients/" +
                                 std::to_string(bilan.patient_id) + "/bilans/rapport-" + std::to_string(bilan.id) +
                                 ".docx";
    const auto local = storage.get_local_path(relative);
    if (!local) throw std::invalid_argument(kNotLocalDocx);
    std::error_code ec;
    if (!fs::exists(*local, ec)) {
      if (!tpl::template_exists(storage, bilan.cabinet_id))
        tpl::create_default_template(storage.upload_folder(), bilan.cabinet_id);
      const std::string text = bilan.rapport_ia_genere && !bilan.rapport_ia_genere->empty() ? *bilan.rapport_ia_genere
                                                                                            : kEmptyReport;
      page.deps.docx->write_markdown_docx_for_bilan(page.db(), bilan, text, *local);
    }
    record_report_docx(page.db(), bilan.id, relative);
    return relative;
  });
}

http::PageGroup office_group(App& app) {
  const OfficeDeps deps{&app, app.storage, app.docx_reports};
  const web::Guard guard(app.db, app.redis);
  web::Group<OfficeDeps> group("desktop_office", app.db, app.templates, deps, web::Policy::json(web::success_error_envelope));
  group.routes({
      {"/template/open", "open_template", http::POST, open_template, require_editor(deps)},
      {"/bilan/<int:bilan_id>/open", "open_bilan", http::POST, open_bilan,
       require_editor(deps) + guard.permission("bilans", "update", "Permissions insuffisantes") +
           guard.record<models::Bilan>("bilan_id", {})},
  });
  return group.build();
}

}  // namespace

void register_office(App& app) {
  set_editor_path(app, app.config ? app.config->onlyoffice_desktop_path : std::nullopt);
  mount_page_group(app, {.name = "desktop_office", .group = office_group, .prefix = "/desktop/office"});
  // The report pages offer "Ouvrir dans l'éditeur" where the editor runs: the main workstation's own window.
  app.web->add_context_processor([](http::Request& req, http::PageContext& ctx) {
    ctx.values["desktop_local_editor"] = !req.context.values.contains(kRemoteDevice);
  });
}

}  // namespace qn::desktop::office
