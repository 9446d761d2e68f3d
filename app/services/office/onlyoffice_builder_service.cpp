#include "app/services/office/onlyoffice_builder_service.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <fstream>
#include <iterator>
#include <map>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "app/models/bilan.hpp"
#include "app/models/user.hpp"
#include "app/services/keys/encryption_service.hpp"
#include "app/services/keys/file_cipher.hpp"
#include "app/services/storage/storage_path_service.hpp"
#include "app/services/storage/storage_service.hpp"
#include "framework/docx/document.hpp"
#include "framework/image/flatten.hpp"
#include "framework/log/logging.hpp"
#include "framework/text/ascii.hpp"
#include "framework/text/latin_case.hpp"

namespace qn::services {

namespace report_builder {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view kUploadsPrefix = "/uploads/";
constexpr double kDefaultImageInches = 6.0;
constexpr double kCmPerInch = 2.54;
// Stored pictures are bounded by the upload limit; a disk file far larger is no report picture.
constexpr std::uintmax_t kMaxImageBytes = 64u << 20;
constexpr docx::Rgb kGreyText{128, 128, 128}, kRedText{255, 0, 0}, kCaptionText{80, 80, 80};

// Sections go before an element of a container (the element after the marker), or at its end for the
// empty element.
struct Place {
  mutable docx::Container where;  // a handle: inserting changes the document, not the place
  docx::Element before;

  docx::Paragraph paragraph() const { return where.insert_paragraph_before(before); }
  docx::Table table(std::size_t rows, std::size_t cols) const {
    return where.insert_table_before(before, rows, cols, "Table Grid");
  }
};

std::string text_of(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return {};
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

const Json* member(const Json& obj, const char* name) {
  if (!obj.is_object()) return nullptr;
  const auto it = obj.find(name);
  return it == obj.end() || it->is_null() ? nullptr : &*it;
}

bool flag(const Json& obj, const char* name) {
  const Json* v = member(obj, name);
  return v && v->is_boolean() && v->get<bool>();
}

std::optional<double> number(const Json& obj, const char* name) {
  const Json* v = member(obj, name);
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
}

// Each context entry in turn, in double braces, then in single braces.
std::string fill(std::string s, const Json& context) {
  if (!context.is_object() || s.find('{') == std::string::npos) return s;
  for (const auto& [name, value] : context.items()) {
    const std::string v = text_of(value);
    replace_all(s, "{{" + name + "}}", v);
    replace_all(s, "{" + name + "}", v);
  }
  return s;
}

// [red, green, blue] of three numbers, each kept within 0 to 255.
std::optional<docx::Rgb> rgb(const Json* v) {
  if (!v || !v->is_array() || v->size() != 3) return std::nullopt;
  std::uint8_t c[3];
  for (std::size_t i = 0; i < 3; ++i) {
    if (!(*v)[i].is_number()) return std::nullopt;
    c[i] = static_cast<std::uint8_t>(std::clamp(std::lround((*v)[i].get<double>()), 0L, 255L));
  }
  return docx::Rgb{c[0], c[1], c[2]};
}

docx::Align alignment(const Json* v) {
  if (!v || !v->is_string()) return docx::Align::left;
  const std::string a = text::latin_lower(v->get<std::string>());
  if (a == "center") return docx::Align::center;
  if (a == "right") return docx::Align::right;
  if (a == "justify") return docx::Align::justify;
  return docx::Align::left;
}

void draw_heading(const Place& at, const Json& s, const Json& ctx) {
  const Json* level_v = member(s, "level");
  const long level = level_v && level_v->is_number() ? std::lround(level_v->get<double>()) : 1;
  const double size = level == 1 ? 16 : level == 2 ? 14 : level == 3 ? 12 : 11;
  auto p = at.paragraph();
  auto run = p.add_run(fill(text_of(member(s, "text") ? s["text"] : Json()), ctx));
  run.bold().size(size);
  const Json empty;
  const Json& style = member(s, "style") ? s["style"] : empty;
  if (member(style, "alignment")) p.align(alignment(member(style, "alignment")));
  if (auto c = rgb(member(style, "color"))) run.color(*c);
  p.space_before(level == 1 ? 12 : 6).space_after(6);
}

void draw_paragraph(const Place& at, const Json& s, const Json& ctx) {
  auto p = at.paragraph();
  if (const Json* runs = member(s, "runs"); runs && runs->is_array()) {
    for (const auto& r : *runs) {
      auto run = p.add_run(fill(text_of(member(r, "text") ? r["text"] : Json()), ctx));
      const Json* fmt = member(r, "format");
      if (!fmt) continue;
      if (flag(*fmt, "bold")) run.bold();
      if (flag(*fmt, "italic")) run.italic();
      if (flag(*fmt, "underline")) run.underline();
      if (auto c = rgb(member(*fmt, "color"))) run.color(*c);
      if (auto size = number(*fmt, "size"); size && *size > 0) run.size(*size);
    }
  }
  if (const Json* style = member(s, "style")) {
    if (const Json* a = member(*style, "alignment"); a && !(a->is_string() && a->get<std::string>().empty())) {
      p.align(alignment(a));
    }
    if (auto b = number(*style, "spacing_before"); b && *b != 0) p.space_before(*b);
    if (auto b = number(*style, "spacing_after"); b && *b != 0) p.space_after(*b);
  }
}

void draw_table(const Place& at, const Json& s, const Json& ctx) {
  const Json* rows = member(s, "rows");
  if (!rows || !rows->is_array() || rows->empty()) return;
  const auto cells_of = [](const Json& row) -> const Json* {
    const Json* c = member(row, "cells");
    return c && c->is_array() ? c : nullptr;
  };
  const Json* first = cells_of((*rows)[0]);
  const std::size_t cols = first ? first->size() : 0;
  if (cols == 0) return;
  auto table = at.table(rows->size(), cols);
  for (std::size_t r = 0; r < rows->size(); ++r) {
    const Json* cells = cells_of((*rows)[r]);
    if (!cells) continue;
    for (std::size_t c = 0; c < cols && c < cells->size(); ++c) {
      const Json& cell = (*cells)[c];
      auto tc = table.cell(r, c);
      auto p = tc.paragraph();
      const Json* t = member(cell, "text");
      auto run = p.add_run(fill(t ? text_of(*t) : std::string(), ctx));
      if (const Json* fmt = member(cell, "format")) {
        if (flag(*fmt, "bold")) run.bold();
        if (auto color = rgb(member(*fmt, "color"))) run.color(*color);
      }
      if (member(cell, "alignment")) p.align(alignment(member(cell, "alignment")));
      if (auto bg = rgb(member(cell, "background_color"))) tc.shading(bg->hex());
    }
  }
}

void draw_list(const Place& at, const Json& s, const Json& ctx) {
  const Json* type = member(s, "list_type");
  const bool bullets = !type || (type->is_string() && type->get<std::string>() == "bullet");
  const char* style = bullets ? "List Bullet" : "List Number";
  const Json* items = member(s, "items");
  if (!items || !items->is_array()) return;
  for (const auto& item : *items) {
    if (item.is_string()) {
      at.paragraph().style(style).add_run(fill(item.get<std::string>(), ctx));
    } else if (item.is_object()) {
      auto p = at.paragraph();
      p.style(style);
      if (const Json* runs = member(item, "runs"); runs && runs->is_array()) {
        for (const auto& r : *runs) {
          auto run = p.add_run(fill(text_of(member(r, "text") ? r["text"] : Json()), ctx));
          if (const Json* fmt = member(r, "format")) {
            if (flag(*fmt, "bold")) run.bold();
            if (flag(*fmt, "italic")) run.italic();
            if (auto c = rgb(member(*fmt, "color"))) run.color(*c);
          }
        }
      }
    } else {
      QN_LOG_WARNING("Format d'item de liste invalide : {}", text_of(item));
    }
  }
}

void draw_separator(const Place& at) {
  at.paragraph().space_before(6).space_after(6).bottom_border(docx::Border{6, "808080", 1});
}

// Why a picture is not drawn: each gives its own placeholder paragraph.
enum class Miss { missing, external, not_on_disk };

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::optional<Bytes> read_file(const fs::path& p) {
  std::error_code ec;
  if (!fs::is_regular_file(p, ec) || fs::file_size(p, ec) > kMaxImageBytes || ec) return std::nullopt;
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The path relative to the first upload folder that holds it once links are resolved, as a stored path.
std::optional<std::string> inside_folders(const fs::path& candidate, const std::vector<fs::path>& folders) {
  std::error_code ec;
  const fs::path real = fs::canonical(candidate, ec);
  if (ec) return std::nullopt;
  for (const auto& folder : folders) {
    const fs::path base = fs::canonical(folder, ec);
    if (ec) continue;
    const fs::path rel = real.lexically_relative(base);
    if (rel.empty() || rel == "." || *rel.begin() == "..") continue;
    return rel.generic_string();
  }
  return std::nullopt;
}

}  // namespace

// The stored path a picture address names, when it may be shown, and how to read it.
class ImageSource {
 public:
  ImageSource(StorageService* storage, std::vector<fs::path> folders, const fs::path& working_dir,
              const ReportImageScope* scope)
      : storage_(storage), folders_(std::move(folders)), working_dir_(working_dir), scope_(scope) {
    if (scope_ && scope_->dem_image && !scope_->dem_image->empty()) {
      const std::string& dem = *scope_->dem_image;
      if (starts_with(dem, kUploadsPrefix)) dem_forms_.push_back(dem.substr(kUploadsPrefix.size()));
      else if (StorageService::is_safe_relative_path(dem)) dem_forms_.push_back(dem);
      if (auto rel = inside_folders(absolute(dem), folders_)) dem_forms_.push_back(*rel);
    }
  }

  std::variant<Bytes, Miss> load(const std::string& address) const {
    if (starts_with(address, kUploadsPrefix)) {
      const std::string rel = address.substr(kUploadsPrefix.size());
      if (!StorageService::is_safe_relative_path(rel) || !allowed(rel)) return Miss::missing;
      if (storage_) {
        if (auto bytes = storage_->get_file(rel); bytes && !bytes->empty()) return std::move(*bytes);
      }
      for (const auto& folder : folders_) {
        const fs::path candidate = folder / rel;
        if (inside_folders(candidate, {folder}) != rel) continue;
        if (auto bytes = read_file(candidate)) return std::move(*bytes);
      }
      return Miss::missing;
    }
    if (starts_with(address, "http://") || starts_with(address, "https://")) return Miss::external;
    if (address.empty() || address.find('\0') != std::string::npos) return Miss::not_on_disk;
    const fs::path candidate = absolute(address);
    const auto rel = inside_folders(candidate, folders_);
    if (!rel || !allowed(*rel)) return Miss::not_on_disk;
    if (auto bytes = read_file(candidate)) return std::move(*bytes);
    return Miss::not_on_disk;
  }

  // A signed-in user's file key opens enciphered files.
  bool can_decipher() const { return scope_ && scope_->decipher; }
  std::optional<Bytes> decipher(const Bytes& stored) const { return scope_->decipher(stored); }

 private:
  fs::path absolute(const fs::path& p) const { return p.is_absolute() ? p : working_dir_ / p; }

  // The assessment's own DEM chart, or a path of its practice that the user may read.
  bool allowed(const std::string& rel) const {
    if (!scope_) return false;
    if (std::find(dem_forms_.begin(), dem_forms_.end(), rel) != dem_forms_.end()) return true;
    const auto slash = rel.find('/');
    if (slash == std::string::npos || rel.substr(0, slash) != std::to_string(scope_->cabinet_id)) return false;
    return scope_->may_read && scope_->may_read(rel);
  }

  StorageService* storage_;
  std::vector<fs::path> folders_;
  fs::path working_dir_;
  const ReportImageScope* scope_;
  std::vector<std::string> dem_forms_;
};

namespace {

void placeholder(const Place& at, const std::string& text, docx::Align align, std::optional<docx::Rgb> color) {
  auto p = at.paragraph();
  auto run = p.add_run(text);
  run.italic();
  if (color) run.color(*color);
  p.align(align);
}

// The picture as the writer embeds it, else decoded and flattened; nothing when neither reads it.
std::optional<docx::Picture> picture_of(const Bytes& bytes, std::string& first_error) {
  try {
    return docx::Picture::from_bytes(bytes);
  } catch (const docx::Error& e) {
    if (first_error.empty()) first_error = e.what();
  }
  if (auto png = image::flatten_to_png(bytes)) {
    try {
      return docx::Picture::from_bytes(std::move(*png));
    } catch (const docx::Error&) {
    }
  }
  return std::nullopt;
}

void draw_image(const Place& at, const Json& s, const Json& ctx, const ImageSource& source) {
  const std::string address = fill(text_of(member(s, "url") ? s["url"] : Json()), ctx);
  const std::string caption = text_of(member(s, "alt") ? s["alt"] : Json());
  const docx::Align align = member(s, "alignment") ? alignment(member(s, "alignment")) : docx::Align::center;
  double inches = number(s, "width").value_or(kDefaultImageInches);
  if (!(inches > 0) || !std::isfinite(inches)) inches = kDefaultImageInches;

  auto loaded = source.load(address);
  if (const Miss* miss = std::get_if<Miss>(&loaded)) {
    switch (*miss) {
      case Miss::missing:
        QN_LOG_WARNING("Image introuvable ou non autorisée pour le rapport: {}", address);
        placeholder(at, "[Image manquante: " + caption + "]", align, kGreyText);
        break;
      case Miss::external:
        placeholder(at, "[Image externe: " + caption + "]", align, std::nullopt);
        break;
      case Miss::not_on_disk:
        QN_LOG_WARNING("Image introuvable ou hors des dossiers d'upload: {}", address);
        placeholder(at, "[Image: " + caption + "]", align, std::nullopt);
        break;
    }
    return;
  }
  const Bytes& stored = std::get<Bytes>(loaded);
  auto p = at.paragraph();
  p.align(align);
  try {
    std::optional<Bytes> clear;
    if (source.can_decipher() && file_cipher::looks_encrypted(stored)) {
      try {
        clear = source.decipher(stored);
        if (!clear) QN_LOG_WARNING("Déchiffrement impossible de l'image {}, fichier utilisé tel quel", address);
      } catch (const std::exception& e) {
        QN_LOG_WARNING("Erreur de déchiffrement de l'image {}: {}", address, e.what());
      }
    }
    std::string first_error;
    std::optional<docx::Picture> picture;
    if (clear) picture = picture_of(*clear, first_error);
    if (!picture) picture = picture_of(stored, first_error);
    if (!picture) throw docx::Error(first_error.empty() ? "Image illisible" : first_error);
    p.add_picture(*picture, inches * kCmPerInch);
    if (!caption.empty()) {
      auto cap = at.paragraph();
      cap.add_run(caption).italic().size(9).color(kCaptionText);
      cap.align(align).space_before(3).space_after(12);
    }
  } catch (const std::exception& e) {
    QN_LOG_ERROR("Erreur lors de l'ajout de l'image {}: {}", address, e.what());
    placeholder(at, "[Erreur lors de l'ajout de l'image: " + caption + "]", align, kRedText);
  }
}

// Draws one section; `at_marker` skips a section without type, which an appended one draws as a paragraph.
void draw_section(const Place& at, const Json& s, const Json& ctx, const ImageSource& images, bool at_marker) {
  if (!s.is_object()) {
    QN_LOG_WARNING("Section ignorée (pas un objet) : {}", text_of(s));
    return;
  }
  const Json* type_v = member(s, "type");
  if (!type_v && at_marker) return;
  const std::string type = type_v ? text_of(*type_v) : "paragraph";
  if (type == "heading") draw_heading(at, s, ctx);
  else if (type == "paragraph") draw_paragraph(at, s, ctx);
  else if (type == "table") draw_table(at, s, ctx);
  else if (type == "list") draw_list(at, s, ctx);
  else if (type == "separator") draw_separator(at);
  else if (type == "image") draw_image(at, s, ctx, images);
}

// The simple placeholders of a template and the context key of each.
constexpr std::pair<const char*, const char*> kPlaceholders[] = {
    {"{{PATIENT_NOM}}", "PATIENT_NOM"}, {"{{PATIENT_PRENOM}}", "PATIENT_PRENOM"},
    {"{{DATE_BILAN}}", "DATE_BILAN"},   {"{{PRATICIEN_NOM}}", "ORTHOPTISTE_NOM"},
    {"{{ORTHOPTISTE_NOM}}", "ORTHOPTISTE_NOM"}, {"{{TYPE_BILAN}}", "TYPE_BILAN"}};
constexpr std::string_view kContentMarker = "{{CONTENU_IA}}";

// Every placeholder the paragraph's text holds, replaced; the whole text then goes into the first run, whose
// formatting the paragraph takes (an edited template may split a placeholder across runs).
void fill_placeholders(docx::Paragraph p, const Json& ctx) {
  std::string text = p.text();
  if (text.find("{{") == std::string::npos) return;
  bool changed = false;
  for (const auto& [placeholder, key] : kPlaceholders) {
    if (text.find(placeholder) == std::string::npos) continue;
    const Json* v = member(ctx, key);
    replace_all(text, placeholder, v ? text_of(*v) : std::string());
    changed = true;
  }
  if (changed) p.set_text(text);
}

// Headers and footers of every section, the body's paragraphs, then the paragraphs of its tables' cells.
void fill_template_placeholders(docx::Document& doc, const Json& ctx) {
  for (auto& section : doc.sections()) {
    for (auto& part : section.headers())
      for (auto& p : part.paragraphs()) fill_placeholders(p, ctx);
    for (auto& part : section.footers())
      for (auto& p : part.paragraphs()) fill_placeholders(p, ctx);
  }
  auto body = doc.body();
  for (auto& p : body.paragraphs()) fill_placeholders(p, ctx);
  for (auto& table : body.tables()) {
    for (std::size_t r = 0; r < table.rows(); ++r)
      for (auto& cell : table.row_cells(r))
        for (auto& p : cell.paragraphs()) fill_placeholders(p, ctx);
  }
}

// The body paragraph whose trimmed text is the marker, else the first that holds it: the default template
// names the marker in its instructions before the paragraph meant to receive the report.
std::optional<docx::Paragraph> marker_paragraph(docx::Container body) {
  std::optional<docx::Paragraph> first;
  for (auto& p : body.paragraphs()) {
    const std::string text = p.text();
    if (text.find(kContentMarker) == std::string::npos) continue;
    if (text::strip_blanks(text) == kContentMarker) return p;
    if (!first) first = p;
  }
  return first;
}

}  // namespace

}  // namespace report_builder

std::vector<std::filesystem::path> report_upload_folders(const std::filesystem::path& upload_folder,
                                                         const std::filesystem::path& working_dir) {
  std::vector<std::filesystem::path> out;
  out.push_back(upload_folder.empty() ? working_dir / "uploads" : upload_folder.is_absolute() ? upload_folder
                                                                                               : working_dir / upload_folder);
  out.push_back(working_dir / "uploads");
  out.push_back(working_dir / "app" / "static" / "uploads");
  return out;
}

ReportImageScope ReportImageScope::for_user(const models::Bilan& bilan, std::optional<std::string> dem_image,
                                            const models::User* user, std::shared_ptr<StoragePathService> paths,
                                            std::shared_ptr<EncryptionService> files) {
  ReportImageScope scope;
  scope.cabinet_id = bilan.cabinet_id;
  scope.dem_image = std::move(dem_image);
  if (!user) return scope;
  if (paths) {
    scope.may_read = [paths, user = *user](std::string_view path) { return paths->can_access_path(path, user); };
  }
  if (files) {
    const std::int64_t user_id = user->id, cabinet_id = user->cabinet_id;
    scope.decipher = [files, user_id, cabinet_id](const std::vector<std::uint8_t>& stored)
        -> std::optional<std::vector<std::uint8_t>> {
      const auto key = files->get_session_key(user_id, cabinet_id);
      if (!key) return std::nullopt;
      try {
        return file_cipher::decrypt_stored(stored, *key);
      } catch (const file_cipher::FileDecryptError&) {
        return std::nullopt;
      }
    };
  }
  return scope;
}

OnlyOfficeBuilderService::OnlyOfficeBuilderService(std::shared_ptr<StorageService> storage,
                                                   std::filesystem::path upload_folder,
                                                   std::filesystem::path working_dir)
    : storage_(std::move(storage)), upload_folder_(std::move(upload_folder)), working_dir_(std::move(working_dir)) {}

// The template's bytes: from storage at the part after the last "/uploads/" (the whole path when it holds
// none), else the file on disk.
std::optional<std::vector<std::uint8_t>> OnlyOfficeBuilderService::load_template(const std::string& template_path) const {
  namespace fs = std::filesystem;
  const auto at = template_path.rfind(report_builder::kUploadsPrefix);
  const std::string rel =
      at == std::string::npos ? template_path : template_path.substr(at + report_builder::kUploadsPrefix.size());
  if (storage_ && StorageService::is_safe_relative_path(rel)) {
    if (auto bytes = storage_->get_file(rel); bytes && !bytes->empty()) return bytes;
  }
  if (template_path.find('\0') != std::string::npos) return std::nullopt;
  const fs::path disk = fs::path(template_path).is_absolute() ? fs::path(template_path) : working_dir_ / template_path;
  return report_builder::read_file(disk);
}

bool OnlyOfficeBuilderService::generate_docx_from_structured_content(const nlohmann::ordered_json& content,
                                                                     const std::filesystem::path& output,
                                                                     const nlohmann::ordered_json& context,
                                                                     const std::optional<std::string>& template_path,
                                                                     const ReportImageScope* scope) const {
  using namespace report_builder;
  try {
    if (!content.is_object()) throw std::runtime_error("le contenu structuré n'est pas un objet");
    const ImageSource images(storage_.get(), report_upload_folders(upload_folder_, working_dir_), working_dir_, scope);
    const Json* sections = member(content, "sections");
    const Json none = Json::array();
    const Json& list = sections && sections->is_array() ? *sections : none;

    std::optional<docx::Document> on_template;
    if (template_path && !template_path->empty()) {
      if (auto bytes = load_template(*template_path)) on_template = docx::Document::open(*bytes);
      else QN_LOG_WARNING("Template non trouvé (local et S3): {}", *template_path);
    }
    docx::Document doc = on_template ? std::move(*on_template) : docx::Document();
    if (on_template) {
      fill_template_placeholders(doc, context);
      if (auto marker = marker_paragraph(doc.body())) {
        const Place at{doc.body(), doc.body().remove(*marker)};
        for (const auto& s : list) draw_section(at, s, context, images, /*at_marker=*/true);
      } else {
        QN_LOG_WARNING("Placeholder {} non trouvé, ajout en fin de document", kContentMarker);
        for (const auto& s : list) draw_section(Place{doc.body(), {}}, s, context, images, /*at_marker=*/false);
      }
    } else {
      for (const auto& s : list) draw_section(Place{doc.body(), {}}, s, context, images, /*at_marker=*/false);
    }
    doc.save(output);
    QN_LOG_INFO("Document DOCX généré avec succès: {}", output.string());
    return true;
  } catch (const std::exception& e) {
    QN_LOG_ERROR("Erreur lors de la génération du document DOCX {}: {}", output.string(), e.what());
    return false;
  }
}

namespace report_builder {

namespace {

// The integers of the first parenthesis of a command line, in order.
std::vector<long> numbers_in_parentheses(std::string_view line) {
  std::vector<long> out;
  const auto open = line.find('(');
  if (open == std::string_view::npos) return out;
  const auto close = line.find(')', open);
  const std::string_view args = line.substr(open + 1, close == std::string_view::npos ? std::string_view::npos : close - open - 1);
  long value = 0;
  bool in_number = false;
  for (char c : args) {
    if (c >= '0' && c <= '9') {
      value = std::min(value * 10 + (c - '0'), 1000000L);
      in_number = true;
    } else if (in_number) {
      out.push_back(value);
      value = 0;
      in_number = false;
    }
  }
  if (in_number) out.push_back(value);
  return out;
}

// The text between the first quote after the command and the last quote of the same kind.
std::string quoted(std::string_view line, std::string_view command) {
  const auto at = line.find(command);
  const auto open = line.find_first_of("\"'", at + command.size());
  if (open == std::string_view::npos) return {};
  const auto close = line.rfind(line[open]);
  if (close == open) return {};
  return std::string(line.substr(open + 1, close - open - 1));
}

bool holds(std::string_view line, std::string_view text) { return line.find(text) != std::string_view::npos; }

class CommandInterpreter {
 public:
  CommandInterpreter(docx::Document& doc, const Json& context) : doc_(doc), context_(context) {}

  void run_line(std::string_view line) {
    if (holds(line, "CreateParagraph()")) {
      paragraph_ = doc_.add_paragraph();
      run_.reset();
    } else if (holds(line, "AddText(") && paragraph_) {
      std::string text = quoted(line, "AddText(");
      if (context_.is_object()) {
        for (const auto& [name, value] : context_.items()) replace_all(text, "{{" + name + "}}", text_of(value));
      }
      run_ = paragraph_->add_run(text);
      runs_[paragraph_->node()].push_back(*run_);
    } else if (holds(line, "SetBold(true)") && run_) {
      run_->bold();
    } else if (holds(line, "SetItalic(true)") && run_) {
      run_->italic();
    } else if (holds(line, "SetUnderline(true)") && run_) {
      run_->underline();
    } else if (holds(line, "SetColor(") && run_) {
      const auto n = numbers_in_parentheses(line);
      docx::Rgb c{};
      if (n.size() >= 3) c = docx::Rgb{clamp_byte(n[0]), clamp_byte(n[1]), clamp_byte(n[2])};
      run_->color(c);
    } else if (holds(line, "SetFontSize(")) {
      const double points = first_number(line) / 2.0;
      if (run_) run_->size(points);
      else if (paragraph_) for (auto& r : runs_[paragraph_->node()]) r.size(points);
    } else if (holds(line, "SetJc(") && paragraph_) {
      const std::string a = quoted(line, "SetJc(");
      paragraph_->align(a == "center" ? docx::Align::center : a == "right" ? docx::Align::right
                        : a == "justify" ? docx::Align::justify : docx::Align::left);
    } else if (holds(line, "SetSpacingBefore(") && paragraph_) {
      paragraph_->space_before(first_number(line) / 20.0);
    } else if (holds(line, "SetSpacingAfter(") && paragraph_) {
      paragraph_->space_after(first_number(line) / 20.0);
    } else if (holds(line, "CreateTable(")) {
      const auto n = numbers_in_parentheses(line);
      const auto cols = n.size() >= 2 && n[0] > 0 ? static_cast<std::size_t>(n[0]) : 1;
      const auto rows = n.size() >= 2 && n[1] > 0 ? static_cast<std::size_t>(n[1]) : 1;
      table_ = doc_.add_table(std::min<std::size_t>(rows, 1000), std::min<std::size_t>(cols, 63), "Table Grid");
      row_.reset();
    } else if (holds(line, "CreateNumbering(") && holds(line, "\"bullet\"")) {
    } else if (holds(line, "SetNumbering(") && paragraph_) {
      paragraph_->style("List Bullet");
    } else if (holds(line, "doc.Push(paragraph") || holds(line, "document.Push(paragraph")) {
    } else if (holds(line, "GetRow(") && table_) {
      const auto r = static_cast<std::size_t>(first_number(line));
      row_ = r < table_->rows() ? std::optional<std::size_t>(r) : std::nullopt;
    } else if (holds(line, "GetCell(") && table_ && row_) {
      const auto c = static_cast<std::size_t>(first_number(line));
      if (c >= table_->cols()) throw docx::Error("Cellule hors du tableau");
      paragraph_ = table_->cell(*row_, c).paragraph();
      run_.reset();
    }
  }

 private:
  static std::uint8_t clamp_byte(long v) { return static_cast<std::uint8_t>(std::clamp(v, 0L, 255L)); }
  static long first_number(std::string_view line) {
    const auto n = numbers_in_parentheses(line);
    return n.empty() ? 0 : n[0];
  }

  docx::Document& doc_;
  const Json& context_;
  std::optional<docx::Paragraph> paragraph_;
  std::optional<docx::Run> run_;
  std::optional<docx::Table> table_;
  std::optional<std::size_t> row_;
  std::map<const void*, std::vector<docx::Run>> runs_;
};

}  // namespace

}  // namespace report_builder

bool OnlyOfficeBuilderService::generate_docx_from_builder_commands(std::string_view commands,
                                                                   const std::filesystem::path& output,
                                                                   const nlohmann::ordered_json& context) const {
  try {
    docx::Document doc;
    report_builder::CommandInterpreter interpreter(doc, context);
    std::size_t start = 0;
    while (start <= commands.size()) {
      const auto end = std::min(commands.find('\n', start), commands.size());
      const std::string line = text::strip_blanks(commands.substr(start, end - start));
      start = end + 1;
      if (line.empty() || line.starts_with("//") || line.starts_with("let ") || line.starts_with("const ")) continue;
      try {
        interpreter.run_line(line);
      } catch (const std::exception& e) {
        QN_LOG_WARNING("Commande ignorée « {} » : {}", line, e.what());
      }
    }
    doc.save(output);
    QN_LOG_INFO("Document DOCX généré par commandes: {}", output.string());
    return true;
  } catch (const std::exception& e) {
    QN_LOG_ERROR("Erreur lors de la génération du document DOCX par commandes {}: {}", output.string(), e.what());
    return false;
  }
}

std::string OnlyOfficeBuilderService::get_onlyoffice_api_documentation() {
  return R"doc(# Format structuré des rapports

Le rapport est un objet JSON `{"sections": [...]}` : une liste ordonnée de sections, chacune avec son `type`.

## Titre
```json
{"type": "heading", "text": "Bilan orthoptique", "level": 1, "style": {"color": [0, 112, 192], "alignment": "center"}}
```
Niveaux de 1 à 9 (1 : titre principal, 2 : partie, 3 : sous-partie...).

## Paragraphe
```json
{"type": "paragraph", "runs": [{"text": "Acuité visuelle ", "format": {"bold": true}}, {"text": "10/10 aux deux yeux", "format": {}}],
 "style": {"alignment": "justify", "spacing_before": 6, "spacing_after": 6}}
```
Options de `format` : `bold`, `italic`, `underline` (vrai ou faux), `color` ([rouge, vert, bleu]), `size` (en points).
Alignements : "left", "center", "right", "justify".

## Tableau
```json
{"type": "table", "rows": [
  {"cells": [{"text": "Test", "format": {"bold": true, "color": [255, 255, 255]}, "background_color": [68, 114, 196]},
             {"text": "Résultat", "format": {"bold": true, "color": [255, 255, 255]}, "background_color": [68, 114, 196]}]},
  {"cells": [{"text": "Convergence", "alignment": "center"}, {"text": "Normale", "format": {"color": [0, 128, 0]}}]}]}
```
La première ligne fixe le nombre de colonnes.

## Liste
```json
{"type": "list", "list_type": "bullet", "items": ["Premier point", {"runs": [{"text": "Point en gras", "format": {"bold": true}}]}]}
```
`list_type` : "bullet" (puces) ou "numbered" (numérotée).

## Image
```json
{"type": "image", "url": "/uploads/12/cabinet/bilans/dem.png", "alt": "Résultats du test DEM", "width": 6.0, "alignment": "center"}
```
`width` est en pouces (6.0 fait environ 15 cm, la largeur utile d'une page A4) ; la hauteur suit les proportions.
`alt` est la légende affichée sous l'image.

## Séparateur
```json
{"type": "separator"}
```

## Couleurs recommandées
- Bleu (titres) : [0, 112, 192]
- Vert (résultat normal) : [0, 128, 0]
- Rouge (résultat déficitaire) : [255, 0, 0]
- Gris clair (fond de cellule) : [220, 230, 241]
- Orange (à surveiller) : [255, 128, 0]
)doc";
}

}  // namespace qn::services
