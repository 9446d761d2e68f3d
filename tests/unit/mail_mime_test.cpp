// The MIME writer's text: header values that cannot carry a header of their own, the encodings a mail
// reader decodes back to the original, and the two forms of the message skeleton.
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/crypto/crypto.hpp"
#include "framework/mail/mime.hpp"

namespace {

using namespace qn::mail;

// Decodes every "=?UTF-8?B?...?=" word of a header value and drops the folding between words.
std::string decode_words(const std::string& value) {
  std::string out;
  std::size_t i = 0;
  while (i < value.size()) {
    const std::size_t start = value.find("=?UTF-8?B?", i);
    if (start == std::string::npos) {
      out += value.substr(i);
      break;
    }
    std::string between = value.substr(i, start - i);
    // Line folding between two encoded words is not part of the text, so a gap made only of CR, LF
    // and spaces is dropped: "=?UTF-8?B?QQ==?=\r\n =?UTF-8?B?Qg==?=" gives "AB". A gap holding
    // anything else is kept whole, its spaces included.
    if (between.find_first_not_of("\r\n ") != std::string::npos) out += between;
    // 10 is the length of "=?UTF-8?B?". The base64 alphabet has no "?", so the first "?=" after
    // the prefix closes the word.
    const std::size_t end = value.find("?=", start + 10);
    const auto bytes = qn::crypto::base64_decode(value.substr(start + 10, end - start - 10));
    EXPECT_TRUE(bytes) << value;
    if (bytes) out += qn::crypto::to_string(*bytes);
    i = end + 2;
  }
  return out;
}

// Splits at CRLF only, so a bare LF stays inside its line where the checks can see it. Empty lines
// are kept, but a final CRLF adds none: "a\r\n\r\nb\r\n" gives "a", "" and "b".
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i <= text.size()) {
    const std::size_t e = text.find("\r\n", i);
    if (e == std::string::npos) {
      if (i < text.size()) out.push_back(text.substr(i));
      break;
    }
    out.push_back(text.substr(i, e - i));
    i = e + 2;
  }
  return out;
}

// The unfolded value of the first header of that name in the top header block.
std::string header(const std::string& message, const std::string& name) {
  // Cutting at the first blank line keeps the headers of the MIME parts out, so a Content-Type
  // found here is the message's own.
  const std::string head = message.substr(0, message.find("\r\n\r\n"));
  std::string value;
  bool in = false;
  for (const auto& line : lines_of(head)) {
    // A line starting with a space continues the header above it. It is joined with its CRLF and
    // its space still in place; the first line that is no continuation ends the value.
    if (in && !line.empty() && line[0] == ' ') {
      value += "\r\n" + line;
      continue;
    }
    if (in) break;
    // The name is compared with its case, and a header that is absent gives an empty string.
    if (line.starts_with(name + ": ")) {
      value = line.substr(name.size() + 2);
      in = true;
    }
  }
  return value;
}

TEST(MimeHeaders, LineBreaksNeverReachAHeader) {
  struct Case {
    const char* name;
    std::string subject;
    std::string expected;
  };
  // Line breaks, NUL and tab are removed, not turned into spaces, so "Bonjour\r\nBcc:" becomes
  // "BonjourBcc:" within one value. The last subject already looks like an encoded word: it has to
  // be encoded in its turn, so that decoding once gives back the text as typed and not what that
  // word holds.
  const std::vector<Case> cases = {
      {"crlf_bcc", "Bonjour\r\nBcc: victime@exemple.fr", "BonjourBcc: victime@exemple.fr"},
      {"bare_lf", "Rappel\nX-Injected: 1", "RappelX-Injected: 1"},
      {"nul_and_tab_kept_out", std::string("a\0b", 3) + "\tc", "abc"},
      {"accented_with_break", "Compte rendu\r\nCc: é@x.fr", "Compte renduCc: é@x.fr"},
      {"literal_encoded_word", "=?UTF-8?B?QmNjOiB4?=", "=?UTF-8?B?QmNjOiB4?="},
  };
  for (const auto& c : cases) {
    const std::string value = encode_unstructured(c.subject);
    // 76 is the RFC 2047 limit for a line holding an encoded word. The header's name is not
    // counted here, since only the value is passed.
    for (const auto& line : lines_of(value)) EXPECT_LE(line.size(), 76u) << c.name;
    // Only folding may break the value: a break followed by a space.
    for (std::size_t p = value.find("\r\n"); p != std::string::npos; p = value.find("\r\n", p + 2))
      EXPECT_EQ(value[p + 2], ' ') << c.name;
    EXPECT_EQ(decode_words(value), c.expected) << c.name;
  }
}

TEST(MimeHeaders, SubjectsAndNamesEncodedOnlyWhenNeeded) {
  EXPECT_EQ(encode_unstructured("Compte rendu de bilan"), "Compte rendu de bilan");
  // One accented letter is enough to encode the value from its very first word, although "Bilan"
  // alone is plain ASCII.
  const std::string accented = encode_unstructured("Bilan orthoptique de Mme Élodie Brûlé");
  EXPECT_TRUE(accented.starts_with("=?UTF-8?B?"));
  EXPECT_EQ(decode_words(accented), "Bilan orthoptique de Mme Élodie Brûlé");

  // A long subject of two-byte letters: several words, none cutting a letter.
  std::string long_subject;
  // 60 letters of two bytes are 120 bytes, or 160 base64 characters. With 12 characters of framing
  // per word, a 76-character line carries at most 64 of them, hence at least three lines.
  for (int i = 0; i < 60; ++i) long_subject += "é";
  const std::string folded = encode_unstructured(long_subject);
  EXPECT_GT(lines_of(folded).size(), 2u);
  EXPECT_EQ(decode_words(folded), long_subject);

  // Without a name the address stands alone, with no angle brackets. A plain ASCII name is put in
  // quotes, with its inner quotes escaped by a backslash.
  EXPECT_EQ(format_mailbox({"", "cabinet@exemple.fr"}), "cabinet@exemple.fr");
  EXPECT_EQ(format_mailbox({"Cabinet \"Vue\" Nette", "cabinet@exemple.fr"}),
            "\"Cabinet \\\"Vue\\\" Nette\" <cabinet@exemple.fr>");
  // The accented name is encoded while the address stays readable outside the encoded words.
  // Base64 has no "<", so the first " <" is where the address begins.
  const std::string encoded = format_mailbox({"Cabinet Bérénice\r\nBcc: x@y.fr", "cabinet@exemple.fr"});
  EXPECT_TRUE(encoded.ends_with(" <cabinet@exemple.fr>"));
  EXPECT_EQ(decode_words(encoded.substr(0, encoded.find(" <"))), "Cabinet BéréniceBcc: x@y.fr");
}

TEST(MimeHeaders, AddressesThatAreNotOneMailboxAreRefused) {
  // A name is cleaned of its line breaks, but an address is refused outright when it is empty or
  // holds a space, a line break, a comma, a semicolon or angle brackets: removing characters could
  // turn it into a different address.
  for (const char* bad : {"", "a b@exemple.fr", "a@exemple.fr>, c@exemple.fr", "a@exemple.fr\r\nBcc: c@d.fr",
                          "a@exemple.fr;c@exemple.fr", "<a@exemple.fr>"})
    EXPECT_THROW(format_mailbox({"", bad}), MimeError) << bad;
}

TEST(MimeHeaders, SenderTextSplitIntoNameAndAddress) {
  struct Case {
    const char* text;
    const char* name;
    const char* address;
  };
  for (const Case& c : {Case{"Cabinet Dupont <cabinet@exemple.fr>", "Cabinet Dupont", "cabinet@exemple.fr"},
                        Case{"  \"Dr Martin\"   < dr@exemple.fr >  ", "Dr Martin", "dr@exemple.fr"},
                        Case{"cabinet@exemple.fr", "", "cabinet@exemple.fr"},
                        Case{"<cabinet@exemple.fr>", "", "<cabinet@exemple.fr>"}}) {
    const Mailbox m = parse_mailbox(c.text);
    EXPECT_EQ(m.name, c.name) << c.text;
    EXPECT_EQ(m.address, c.address) << c.text;
  }
}

TEST(MimeHeaders, DateInLocalTimeWithItsOffset) {
  const char* saved = std::getenv("TZ");
  // Copied before setenv, which may invalidate the pointer getenv returned.
  const std::string before = saved ? saved : "";
  ::setenv("TZ", "Europe/Paris", 1);
  ::tzset();
  const std::time_t june = 1781510709;     // 2026-06-15 08:05:09 UTC: summer time in Paris
  const std::time_t january = 1768464309;  // 2026-01-15 08:05:09 UTC
  EXPECT_EQ(rfc5322_date(june), "Mon, 15 Jun 2026 10:05:09 +0200");
  EXPECT_EQ(rfc5322_date(january), "Thu, 15 Jan 2026 09:05:09 +0100");
  ::setenv("TZ", "America/St_Johns", 1);
  ::tzset();
  // An offset that is not a whole number of hours and lies west of UTC: 08:05:09 less 3 h 30 is
  // 04:35:09, and the minutes have to carry into "-0330".
  EXPECT_EQ(rfc5322_date(january), "Thu, 15 Jan 2026 04:35:09 -0330");
  // The zone belongs to the whole process, so later tests would inherit it. An absent TZ is unset
  // again, because an empty TZ does not mean the same as none.
  if (saved) ::setenv("TZ", before.c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
}

TEST(MimeHeaders, MessageIdFromTheSenderDomainOrTheFallback) {
  struct Case {
    const char* sender;
    const char* domain;
  };
  // The domain is what lies between the first "@" and the next one, so "a@first@second" gives
  // "first". With no "@", or nothing after it, the fallback is used.
  for (const Case& c : {Case{"dr.martin@medecin.mssante.fr", "medecin.mssante.fr"},
                        Case{"a@first@second", "first"}, Case{"sans-arobase", "mssante.fr"},
                        Case{"vide@", "mssante.fr"}}) {
    const std::string id = make_message_id(c.sender, "mssante.fr");
    // Fatal on failure, because the next line strips one character from each end.
    ASSERT_TRUE(id.starts_with("<") && id.ends_with(">")) << id;
    const std::string inner = id.substr(1, id.size() - 2);
    // Taking everything after the first "@" makes a second one in the identifier show up as a
    // wrong domain.
    const std::size_t at = inner.find('@');
    EXPECT_EQ(inner.substr(at + 1), c.domain) << c.sender;
    // hundredths.pid.random: three runs of digits.
    const std::string left = inner.substr(0, at);
    int dots = 0;
    for (char ch : left) {
      if (ch == '.') ++dots;
      else EXPECT_TRUE(ch >= '0' && ch <= '9') << id;
    }
    EXPECT_EQ(dots, 2) << id;
    // The first run is the time since the epoch in hundredths of a second: 178151070900 stands for
    // 1781510709 seconds. Five seconds leave room for a slow run.
    const auto hundredths = std::stoll(left.substr(0, left.find('.')));
    EXPECT_NEAR(static_cast<double>(hundredths) / 100.0, static_cast<double>(std::time(nullptr)), 5.0);
  }
  // Both calls can fall in the same hundredth and share the process id, so only the random run can
  // tell them apart.
  EXPECT_NE(make_message_id("a@b.fr", "x"), make_message_id("a@b.fr", "x"));
}

// The smallest message the tests build on: an HTML body, no text body and no attachment. Each test
// adds what it needs to its own copy.
Message sample() {
  Message m;
  m.from = {"Cabinet Dupont", "cabinet@exemple.fr"};
  m.to = {"patient@exemple.fr"};
  m.subject = "Votre bilan";
  m.html_body = "<p>Bonjour</p>";
  return m;
}

TEST(MimeMessage, SecureFormHasABareSenderAndCapitalName) {
  Message m = sample();
  m.text_body = "Bonjour";
  m.attachments = {{"compte-rendu.pdf", "%PDF-1.4 data", "application/pdf"}, {"notes.bin", "xyz", ""}};
  const std::string out = write_message(m, {MimeForm::secure_messaging, "mssante.fr", 0});
  // The secure form leaves the display name out of From, although sample() sets one.
  EXPECT_EQ(header(out, "From"), "cabinet@exemple.fr");
  EXPECT_EQ(header(out, "MIME-Version"), "1.0");
  EXPECT_TRUE(header(out, "Content-Type").starts_with("multipart/mixed; boundary="));
  // The sender has a domain, so the fallback "mssante.fr" given in the options is not used.
  EXPECT_TRUE(header(out, "Message-ID").ends_with("@exemple.fr>"));
  EXPECT_NE(out.find("Content-Type: application/pdf;\r\n Name=\"compte-rendu.pdf\"\r\n"), std::string::npos);
  EXPECT_NE(out.find("Content-Disposition: attachment; filename=\"compte-rendu.pdf\"\r\n"), std::string::npos);
  // No type given: bytes.
  EXPECT_NE(out.find("Content-Type: application/octet-stream;\r\n Name=\"notes.bin\""), std::string::npos);
  // text/plain before text/html, inside the alternative part, before the attachments.
  const auto plain = out.find("Content-Type: text/plain; charset=\"utf-8\"");
  const auto html = out.find("Content-Type: text/html; charset=\"utf-8\"");
  const auto pdf = out.find("Content-Type: application/pdf");
  // Positions in the output stand for the order of the parts. A missing text/plain gives npos, the
  // largest value, and then the next comparison fails.
  EXPECT_LT(out.find("multipart/alternative"), plain);
  EXPECT_LT(plain, html);
  EXPECT_LT(html, pdf);
  // SMTP gives a meaning of its own to a line that starts with a dot, so this message must contain
  // none.
  EXPECT_EQ(out.find("\n.", 0), std::string::npos);
}

TEST(MimeMessage, StandardFormWithoutTextBodyAndWithForeignFileNames) {
  Message m = sample();
  m.attachments = {{"Bilan Élodie «final».pdf", "x", "application/pdf"},
                   {std::string(40, 'e') + "é" + std::string(40, 'e') + ".pdf", "y", "application/pdf"},
                   {"evil\"; x=\"1\r\nX-Injected: 1.pdf", "z", "application/pdf\r\nX-Bad: 1"}};
  const std::string out = write_message(m);
  EXPECT_EQ(header(out, "From"), "\"Cabinet Dupont\" <cabinet@exemple.fr>");
  // Without a text body there is no text/plain part at all, not an empty one.
  EXPECT_EQ(out.find("text/plain"), std::string::npos);
  // Each UTF-8 byte outside the permitted characters is percent-encoded: a space is %20, "É" is
  // %C3%89 and "«" is %C2%AB. The same value goes into name and filename.
  EXPECT_NE(out.find("name*=UTF-8''Bilan%20%C3%89lodie%20%C2%ABfinal%C2%BB.pdf"), std::string::npos);
  EXPECT_NE(out.find("filename*=UTF-8''Bilan%20%C3%89lodie%20%C2%ABfinal%C2%BB.pdf"), std::string::npos);
  // A long name goes in RFC 2231 continuations.
  EXPECT_NE(out.find("filename*0*=UTF-8''eeee"), std::string::npos);
  // The pieces are numbered from 0, each on its own folded line, and the character set stands in
  // piece 0.
  EXPECT_NE(out.find(";\r\n filename*1*="), std::string::npos);
  // The quote is escaped, the line break gone, the bad type replaced.
  EXPECT_NE(out.find("filename=\"evil\\\"; x=\\\"1X-Injected: 1.pdf\""), std::string::npos);
  // The words themselves do remain inside the quoted file name. What must not happen is that they
  // begin a line, where they would be read as a header.
  EXPECT_EQ(out.find("\r\nX-Injected"), std::string::npos);
  EXPECT_EQ(out.find("\r\nX-Bad"), std::string::npos);
  // 998 characters, CRLF not counted, is the longest line RFC 5322 permits.
  for (const auto& line : lines_of(out)) EXPECT_LE(line.size(), 998u);
}

TEST(MimeMessage, AttachmentsOfEveryLengthReadBackWhole) {
  // 57 bytes fill one 76-character base64 line exactly, so 56 to 58 and 114 to 115 sit around one
  // and two full lines. 0 to 3 go through the empty attachment and each amount of padding.
  for (const std::size_t n : {0u, 1u, 2u, 3u, 56u, 57u, 58u, 114u, 115u, 1000u}) {
    std::string bytes;
    // 151 is odd, so 256 steps in a row pass through every byte value, CR, LF and NUL included;
    // the 1000-byte case covers them all.
    for (std::size_t i = 0; i < n; ++i) bytes += static_cast<char>((i * 151 + 7) % 256);
    Message m = sample();
    m.attachments = {{"a.bin", bytes, "application/octet-stream"}};
    const std::string out = write_message(m);
    // The first blank line after the file name ends the part's headers, and 4 is the length of
    // that CRLF pair.
    const std::size_t body = out.find("\r\n\r\n", out.find("filename=\"a.bin\"")) + 4;
    // Base64 has no "-", so the next "--" can only be the start of the boundary line.
    const std::size_t end = out.find("--", body);
    std::string b64;
    for (const auto& line : lines_of(out.substr(body, end - body))) {
      EXPECT_LE(line.size(), 76u) << n;
      b64 += line;
    }
    const auto decoded = qn::crypto::base64_decode(b64);
    ASSERT_TRUE(decoded) << n;
    EXPECT_EQ(qn::crypto::to_string(*decoded), bytes) << n;
  }
}

}  // namespace
