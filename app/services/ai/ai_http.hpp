// What the AI adapters, the streamed chat and the model lists share about their HTTP calls: every call goes
// through net::perform or net::HttpStream, to public addresses only unless AI_ALLOW_PRIVATE_HOSTS is set,
// and what a service answered is cut and cleaned before it reaches a shown text or a log line.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/http/user_error.hpp"
#include "framework/net/http_client.hpp"

namespace qn::config {
struct Config;
struct AiServiceHosts;
}  // namespace qn::config

namespace qn::ai {

// A host that resolves to a private, loopback or link-local address while those are not allowed.
inline constexpr const char* kAddressRefused = "Adresse du fournisseur IA non autorisée.";

// That refusal, told apart from the other refusals of a call by those that otherwise fall back (the model
// lists answer an empty list for every other failure).
struct AddressRefused : http::UserError {
  AddressRefused() : http::UserError(kAddressRefused) {}
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A call to an AI service: JSON body (POST) or none (GET), no redirect followed, the address rule of the
// configuration, the given limits.
net::HttpCall ai_http_call(const config::Config& app, std::string method, std::string url, HeaderList headers,
                           std::string body, net::HttpLimits limits);

// net::perform, with a refused address raised as AddressRefused; other client failures
// propagate as net::HttpError.
net::HttpResponse ai_perform(const net::HttpCall& call);

// At most `max_chars` characters of an answer's body, control characters turned into spaces and ill-formed
// UTF-8 replaced: fit for a shown error text (300) or a log line (2000).
std::string cleaned_body(std::string_view body, std::size_t max_chars);

// One path segment: letters, digits and _ . - ~ kept, every other byte percent-encoded (the slash included).
std::string percent_encode_segment(std::string_view text);

// Counts characters (code points) of a UTF-8 text.
std::size_t char_count(std::string_view text);

}  // namespace qn::ai
