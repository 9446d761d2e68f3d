#include "app/bilans/result_files.hpp"

#include <stdexcept>

#include "framework/http/response.hpp"

namespace qn::bilans {

namespace {
[[noreturn]] void result_files_pending() { throw std::logic_error("pas encore disponible"); }
}  // namespace

bool is_result_column(std::string_view) { result_files_pending(); }
bool allowed_file(std::string_view, const config::Config&) { result_files_pending(); }
bool allowed_image_file(std::string_view) { result_files_pending(); }
std::string_view folder_kind(std::string_view) { result_files_pending(); }
std::string stored_folder(const FileWriter&, std::string_view, std::optional<std::int64_t>) { result_files_pending(); }
std::optional<std::string> unique_name(std::string_view, std::string_view, std::string_view) { result_files_pending(); }
std::optional<std::string> save_uploaded_file(const Deps&, const FileWriter&, const http::UploadedFile*,
                                              std::string_view, std::optional<std::int64_t>) {
  result_files_pending();
}
std::optional<std::string> save_uploaded_file(BilanPage&, const http::UploadedFile*, std::string_view,
                                              std::optional<std::int64_t>) {
  result_files_pending();
}
http::Response serve_stored_file(BilanPage&, const std::string&, const ServeTexts&) { result_files_pending(); }

void result_file_routes(BilanGroup&, const web::Guard&) {}

}  // namespace qn::bilans
