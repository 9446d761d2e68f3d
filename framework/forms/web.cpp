#include "framework/forms/web.hpp"

#include "framework/http/request.hpp"

namespace qn::forms {

FormInput request_input(const http::Request& req) {
  return [&req](std::string_view name) { return req.form().get_all(name); };
}

bool is_submitted(const http::Request& req) {
  return req.method == "POST" || req.method == "PUT" || req.method == "PATCH" || req.method == "DELETE";
}

bool validate_on_submit(Form& form, const http::Request& req) {
  if (!is_submitted(req)) return false;
  form.process(request_input(req));
  return form.validate();
}

}  // namespace qn::forms
