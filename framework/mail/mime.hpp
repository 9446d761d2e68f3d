// Our MIME writer (RFC 2045 to 2047, 2231, 5322) for outgoing mail. One shape for every message:
//
//   multipart/mixed
//     multipart/alternative: text/plain (only when a text body is given), then text/html; UTF-8, base64
//     one part per attachment, base64, Content-Disposition: attachment
//
// Two forms of it. The standard form writes the sender with its display name. The secure-messaging form
// is the one MSSanté relays receive: a bare From address, the content-type parameter `Name` with a
// capital N, and the ASCII file name unchanged between the double quotes of Content-Disposition.
//
// Nothing a user typed can add a header: CR, LF and other control characters are removed from names,
// subjects and file names; display names and subjects outside plain ASCII go as RFC 2047 encoded words,
// file names outside ASCII as RFC 2231 parameters; an address that is not one mailbox is refused.
#pragma once

#include <ctime>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qn::mail {

// An address that cannot be written into a header (blank, brackets, several mailboxes).
struct MimeError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

struct Mailbox {
  std::string name;  // display name, may be empty
  std::string address;
};

// "Cabinet Dupont <cabinet@exemple.fr>" gives the name and the address, both trimmed; a text without a
// final "<...>" is an address alone.
Mailbox parse_mailbox(std::string_view text);

struct Attachment {
  std::string filename;
  std::string content;  // the bytes
  std::string content_type = "application/octet-stream";
};

struct Message {
  Mailbox from;
  std::vector<std::string> to;
  std::string subject;
  std::string html_body;
  std::optional<std::string> text_body;
  std::vector<Attachment> attachments;
};

enum class MimeForm { standard, secure_messaging };

struct MimeOptions {
  MimeForm form = MimeForm::standard;
  // The Message-ID domain of a sender without an at-sign.
  std::string fallback_domain = "localhost";
  // The Date header's moment; the clock when empty.
  std::optional<std::time_t> now;
};

// The whole message, CRLF line ends, ready for SmtpSession::send. Throws MimeError.
std::string write_message(const Message& message, const MimeOptions& options = {});

// The pieces, for their own tests.

// Control characters (CR and LF among them) removed, ill-formed UTF-8 replaced.
std::string header_safe(std::string_view text);
// An unstructured header value (a subject): as it is when plain ASCII, else RFC 2047 encoded words of
// UTF-8 in base64, folded so that no line passes 76 characters.
std::string encode_unstructured(std::string_view text);
// "Name <address>", the name quoted or encoded; the address alone without a name.
std::string format_mailbox(const Mailbox& mailbox);
// RFC 5322 date in the server's local time zone with its offset: "Tue, 15 Dec 2026 07:05:09 +0100".
std::string rfc5322_date(std::time_t t);
// "<hundredths.pid.random64@domain>", the domain taken from the sender between its first at-sign and the
// next one (or the end).
std::string make_message_id(std::string_view sender, std::string_view fallback_domain);

}  // namespace qn::mail
