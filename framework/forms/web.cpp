/*
 * Connects a request to the form code: two closures hand the posted values and the uploaded file
 * names to Form::process, and validation runs only for the four submitting methods.
 */
#include "framework/forms/web.hpp"

#include "framework/http/request.hpp"

namespace qn::forms {

FormInput request_input(const http::Request& req) {
  // The closure holds the request by reference, so it must not outlive it.
  return [&req](std::string_view name) { return req.form().get_all(name); };
}

FormInput request_file_names(const http::Request& req) {
  return [&req](std::string_view name) {
    std::vector<std::string> names;
    for (const auto& file : req.files())
      if (file.field == name) names.push_back(file.filename);
    return names;
  };
}

bool is_submitted(const http::Request& req) {
  return req.method == "POST" || req.method == "PUT" || req.method == "PATCH" || req.method == "DELETE";
}

bool validate_on_submit(Form& form, const http::Request& req) {
  if (!is_submitted(req)) return false;
  form.process(request_input(req), request_file_names(req));
  return form.validate();
}

}  // namespace qn::forms
