// Forms inside the request pipeline: filled from the posted fields, checked on submission.
#pragma once

#include "framework/forms/form.hpp"

namespace qn::http {
class Request;
}

namespace qn::forms {

// The posted values of the request (form fields, then JSON members given as text).
FormInput request_input(const http::Request& req);
// The names of the files uploaded under each field name, for the `file` fields.
FormInput request_file_names(const http::Request& req);

// True for a POST, PUT, PATCH or DELETE.
bool is_submitted(const http::Request& req);

// On a submission: takes the posted values and validates them (the CSRF check has already run
// in the pipeline). False on a GET, which leaves the form's filled values untouched.
bool validate_on_submit(Form& form, const http::Request& req);

}  // namespace qn::forms
