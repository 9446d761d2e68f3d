// The custom links every practice's pages show (list, add, edit, delete, reorder by dragging) and the
// installation's editor settings.
#include <nlohmann/json.hpp>

#include "app/constants/heroicons.hpp"
#include "app/models/parametres_globaux.hpp"
#include "app/superadmin/forms.hpp"
#include "app/superadmin/group.hpp"
#include "app/superadmin/settings_forms.hpp"
#include "app/superadmin/settings_writer.hpp"
#include "app/superadmin/superadmin_service.hpp"
#include "app/web/submit.hpp"
#include "framework/forms/web.hpp"
#include "framework/sql/model.hpp"

namespace qn::superadmin {

namespace {

using http::Response;
using Json = nlohmann::ordered_json;

// Posted list sizes beyond this are no reorder a page could make.
constexpr std::size_t kMaxReorder = 10000;

// Rebuilt from the constant table at each call, as an array of `{"name", "path"}` objects in the
// table's own order; lien_page hands it to the template for adding and for editing alike.
Json heroicons() {
  Json out = Json::array();
  for (const auto& [name, path] : constants::HEROICONS_PATHS) out.push_back(Json{{"name", name}, {"path", path}});
  return out;
}

// The link's fields, each bound once to what the writer saves (its specialties read apart, from their own
// table); a new link is active, shown with the icon "link" and after the last one.
const forms::Binding<LienValues>& lien_binding() {
  using V = LienValues;
  // Built by the first call and then shared by later ones; it must be static because the function
  // hands out a reference to it.
  static const auto binding = [] {
    forms::Binding<V> b(models::LienPersonnalise::fields().table());
    // `label` and `url` lose their surrounding blanks when read back. An emptied `ordre` reads as
    // 0, the default of `whole`, and not as the next free order that a new link is shown with.
    b.field(stripped("label", &V::label))
        .field(stripped("url", &V::url))
        .text("icone", &V::icone)
        .field(whole("ordre", &V::ordre))
        .flag("actif", &V::actif);
    return b;
  }();
  return binding;
}

// The one reading of a submitted link, used by the creation and the update. The binding covers the
// link's own columns, so the specialties have to be added here: without that step a save would
// carry an empty list. With "3" and "7" chosen, `specialty_ids` is {3, 7}.
LienValues lien_read(const forms::Form& form) {
  LienValues v = lien_binding().read(form);
  v.specialty_ids = chosen_ids(form, "specialty_ids");
  return v;
}

// Draws the form for both pages. `action` and the title follow `adding`, and `lien` reaches the
// template only when editing, so a template branch that reads it must first tell the two cases
// apart.
Response lien_page(AdminPage& page, const forms::Form& form, bool adding, const Json& lien = nullptr) {
  Json values{{"form", form.to_json()},
              {"title", adding ? "Ajouter un lien personnalisé" : "Modifier un lien personnalisé"},
              {"action", adding ? "ajouter" : "modifier"},
              {"heroicons", heroicons()}};
  if (!adding) values["lien"] = lien;
  return page.render("superadmin/lien_personnalise_form.html", values);
}

Response liens_personnalises(AdminPage& page) {
  return page.render("superadmin/liens_personnalises.html",
                     {{"title", "Liens personnalisés"}, {"liens", liens_list(page.db())}});
}

// The defaults, and the query for the next order, are for the first display only; a submitted
// request skips them and keeps to what was typed.
Response ajouter_lien_personnalise(AdminPage& page) {
  forms::Form form = lien_form(specialty_choices(page.db()));
  if (!forms::is_submitted(page.req))
    lien_binding().fill(form, LienValues{.icone = "link", .ordre = next_lien_order(page.db())});
  // The first lambda draws the page, the second saves and redirects. Both capture by reference,
  // which holds because web::submit is called while `page` and `form` are still alive in this
  // handler.
  return web::submit(
      page, form, [&] { return lien_page(page, form, true); },
      [&] {
        create_lien(page.db(), lien_read(form), page.user().id);
        return page.back("Lien personnalisé créé avec succès!", "success", "superadmin.liens_personnalises");
      });
}

Response modifier_lien_personnalise(AdminPage& page) {
  // Looked up before anything else, on display and on submission alike, so an unknown id ends in a
  // 404 before a form is built. The later steps use `found->id`, not the address's parameter
  // again.
  auto found = find_lien(page.db(), page.req.param_int("lien_id"));
  if (!found) throw http::HttpError(404);
  // The stored link is copied before any write: a refused submission shows it beside the form as
  // typed, so the two may differ on that page.
  const Json shown = models::LienPersonnalise::fields().to_dict(*found);
  forms::Form form = lien_form(specialty_choices(page.db()));
  if (!forms::is_submitted(page.req)) {
    lien_binding().fill(
        form, {.label = found->label, .url = found->url, .icone = found->icone, .ordre = found->ordre, .actif = found->actif});
    // Filled apart, since the binding leaves out the specialties; without this line the edit form
    // would open with none ticked and saving it would drop the link's specialties.
    form.fill_values("specialty_ids", id_values(lien_specialties(page.db(), found->id)));
  }
  return web::submit(
      page, form, [&] { return lien_page(page, form, false, shown); },
      [&] {
        update_lien(page.db(), found->id, lien_read(form), page.user().id);
        return page.back("Lien personnalisé modifié avec succès!", "success", "superadmin.liens_personnalises");
      });
}

// An unknown id is the delete's error, flashed on the list (not a 404 page).
Response supprimer_lien_personnalise(AdminPage& page) {
  delete_lien(page.db(), page.req.param_int("lien_id"));
  return page.back("Lien personnalisé supprimé avec succès!", "success", "superadmin.liens_personnalises");
}

// {success, message}; 400 and nothing changed unless `ordre` is a list of link ids.
Response reordonner_liens_personnalises(AdminPage& page) {
  const nlohmann::json& body = page.req.json();
  // A body that is not an object takes `end()`. The test below relies on its order: `ordre` is
  // dereferenced only once it is known to point at a value, and its size is read only once it is
  // an array. 10000 ids pass, 10001 are refused.
  const auto ordre = body.is_object() ? body.find("ordre") : body.end();
  if (!body.is_object() || ordre == body.end() || !ordre->is_array() || ordre->size() > kMaxReorder)
    throw http::UserError("Liste d'ordre invalide : « ordre » doit être la liste des liens.");
  std::vector<std::int64_t> ids;
  ids.reserve(ordre->size());
  for (const auto& v : *ordre) {
    // Only JSON integers count: `"3"` and `3.0` are refused. The whole list is checked before
    // reorder_liens is called, so one wrong entry at the end leaves the order as it was.
    if (!v.is_number_integer()) throw http::UserError("Liste d'ordre invalide : identifiant de lien attendu.");
    ids.push_back(v.get<std::int64_t>());
  }
  reorder_liens(page.db(), ids, page.user().id);
  return Response::json(Json{{"success", true}, {"message", "Ordre mis à jour avec succès"}});
}

// --- Editor ---

// The editor's fields, bound to what the writer saves; the secret is never shown (an empty one keeps the
// stored secret).
const forms::Binding<EditorValues>& editor_binding() {
  using V = EditorValues;
  static const auto binding = [] {
    forms::Binding<V> b(models::ParametresGlobauxEditeur::fields().table());
    // The secret has a pair of functions of its own: shown as an empty text, and read back exactly
    // as posted, whereas the URL is stripped of its blanks.
    b.text("editor_type", &V::editor_type)
        .field(stripped("onlyoffice_url", &V::url))
        .field("onlyoffice_jwt_secret", [](const V&) { return std::string(); },
               [](V& v, const forms::Form& f) { v.secret = f.value("onlyoffice_jwt_secret"); });
    return b;
  }();
  return binding;
}

Response parametres_editeur(AdminPage& page) {
  // Read on submission too, because the page also shows the stored settings (`params`) when a save
  // is refused.
  const auto params = models::ParametresGlobauxEditeur::get_parametres(page.db());
  forms::Form form = editor_form();
  // With no editor type stored the form proposes "quill"; an absent URL shows as an empty field.
  if (!forms::is_submitted(page.req))
    editor_binding().fill(form, {.editor_type = params.editor_type.empty() ? "quill" : params.editor_type,
                                 .url = params.onlyoffice_url.value_or("")});
  return web::submit(
      page, form,
      [&] {
        return page.render("superadmin/parametres_editeur.html",
                           {{"title", "Paramètres de l'éditeur"}, {"form", form.to_json()}, {"params", params.to_dict()}});
      },
      [&] {
        // The cipher is passed along for the secret. The redirect then leads back to this same
        // page, which reads the settings afresh.
        save_editor_settings(page.db(), *page.deps.cipher, editor_binding().read(form), page.user().id);
        return page.back("Paramètres éditeur mis à jour avec succès!", "success", "superadmin.parametres_editeur");
      });
}

}  // namespace

// Creation, edit and deletion share `to_list`, so their refusals lead back to the list; the editor
// leads back to its own page and the reordering answers in JSON. A row with `retry` may have its
// handler run again after a deadlock, so such a handler must hold no effect outside the database
// that a second run would repeat.
void link_routes(AdminGroup& group, const web::Checks& access) {
  const auto to_list = web::Policy::redirect("superadmin.liens_personnalises");
  group.routes({
      {.rule = "/liens-personnalises", .function = "liens_personnalises", .methods = http::GET,
       .handler = liens_personnalises, .checks = access},
      {.rule = "/liens-personnalises/ajouter", .function = "ajouter_lien_personnalise",
       .methods = http::GET | http::POST, .handler = ajouter_lien_personnalise, .checks = access,
       .texts = {.failure = "Erreur lors de la création du lien: une erreur inattendue est survenue.",
                 .prefix = "Erreur lors de la création du lien: "},
       .policy = to_list, .retry = web::retried("lien_personnalise_create")},
      {.rule = "/liens-personnalises/modifier/<int:lien_id>", .function = "modifier_lien_personnalise",
       .methods = http::GET | http::POST, .handler = modifier_lien_personnalise, .checks = access,
       .texts = {.failure = "Erreur lors de la modification du lien: une erreur inattendue est survenue.",
                 .prefix = "Erreur lors de la modification du lien: "},
       .policy = to_list, .retry = web::retried("lien_personnalise_update")},
      {.rule = "/liens-personnalises/supprimer/<int:lien_id>", .function = "supprimer_lien_personnalise",
       .methods = http::POST, .handler = supprimer_lien_personnalise, .checks = access,
       .texts = {.failure = "Erreur lors de la suppression du lien: une erreur inattendue est survenue.",
                 .prefix = "Erreur lors de la suppression du lien: "},
       .policy = to_list, .retry = web::retried("lien_personnalise_delete")},
      {.rule = "/liens-personnalises/reordonner", .function = "reordonner_liens_personnalises",
       .methods = http::POST, .handler = reordonner_liens_personnalises, .checks = access,
       .texts = {.failure = "Erreur lors de la mise à jour de l'ordre."}, .policy = json_policy(),
       .retry = web::retried("lien_personnalise_reorder")},
      {.rule = "/parametres-editeur", .function = "parametres_editeur", .methods = http::GET | http::POST,
       .handler = parametres_editeur, .checks = access,
       .texts = {.failure = "Erreur lors de la mise à jour: une erreur inattendue est survenue.",
                 .prefix = "Erreur lors de la mise à jour: "},
       .policy = web::Policy::redirect("superadmin.parametres_editeur")},
  });
}

}  // namespace qn::superadmin
