/*
 * Turns DOCX files into text that a test can search, by running outside programs: one command
 * converts all the files to PDF, then pdftotext runs once for each PDF found. Both steps write
 * under the caller's work folder, which a ScratchDir can provide. The text then goes to
 * texts_in_order, while docx_part takes the other road and reads a part's markup straight from the
 * package in memory.
 */
#include "tests/support/office_pdf.hpp"

#include <unistd.h>
#include <zip.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/support/time_scale.hpp"

namespace qn::test {

namespace fs = std::filesystem;

namespace {

// Quotes a path for the shell: a quote inside closes the string, adds an escaped quote and opens
// it again, so it's becomes 'it'\''s'.
std::string quoted(const fs::path& p) {
  std::string out = "'";
  for (char c : p.string()) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

ScratchDir::ScratchDir(const std::string& prefix) {
  // The process id keeps parallel test programs apart, the counter the folders of one program.
  static std::atomic<int> counter{0};
  path_ = fs::temp_directory_path() /
          (prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)));
  // An ended process may have had the same id and left its folder behind.
  fs::remove_all(path_);
  fs::create_directories(path_);
}

ScratchDir::~ScratchDir() {
  // The overload with an error code does not throw on a failed removal, as a destructor must not.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::map<std::string, std::string> office_pdf_texts(const std::vector<fs::path>& docx_files, const fs::path& work_dir) {
  const fs::path profile = work_dir / "lo-profile", out_dir = work_dir / "pdf";
  fs::create_directories(out_dir);
  // scaled() counts in milliseconds and timeout takes seconds: unscaled, 180000 / 1000 gives 180.
  std::string cmd = "timeout " + std::to_string(scaled(std::chrono::seconds(180)).count() / 1000);
  // scripts/test keeps one LibreOffice listening for the whole run: a conversion then costs no start-up.
  // Run alone (ctest in the build folder), a check starts its own.
  const char* office_port = std::getenv("QN_TEST_OFFICE_PORT");
  const char* office_lock = std::getenv("QN_TEST_OFFICE_LOCK");
  if (office_port && *office_port && office_lock && *office_lock) {
    cmd += " /usr/bin/python3 tests/support/office_convert.py " + quoted(office_port) + " " + quoted(office_lock) +
           " " + quoted(out_dir);
  } else {
    cmd += " soffice -env:UserInstallation=file://" + profile.string() +
           " --headless --norestore --nologo --convert-to pdf --outdir " + quoted(out_dir);
  }
  for (const auto& f : docx_files) cmd += " " + quoted(f);
  cmd += " >" + quoted(work_dir / "soffice.log") + " 2>&1";
  const int rc = std::system(cmd.c_str());
  // Records the failure with the converter's log but goes on, so the files that did convert still
  // give their text.
  EXPECT_EQ(rc, 0) << "soffice: " << read_text(work_dir / "soffice.log");
  std::map<std::string, std::string> texts;
  for (const auto& f : docx_files) {
    // Results are named after the file alone, so the files passed in need distinct names whatever
    // their folders.
    const fs::path pdf = out_dir / f.filename().replace_extension(".pdf");
    if (!fs::exists(pdf)) continue;
    const fs::path txt = out_dir / f.filename().replace_extension(".txt");
    const std::string conv = "pdftotext -layout -enc UTF-8 " + quoted(pdf) + " " + quoted(txt) + " 2>/dev/null";
    if (std::system(conv.c_str()) != 0) continue;
    texts[f.filename().string()] = read_text(txt);
  }
  return texts;
}

::testing::AssertionResult texts_in_order(const std::string& page_text, const std::vector<std::string>& needles) {
  // The physical layout pads justified lines and right-aligned text with blanks: one blank stands for many.
  std::string haystack;
  // Only spaces are merged. Line breaks stay, so a needle that spans two lines of the page is not
  // found.
  for (char c : page_text) {
    if (c == ' ' && !haystack.empty() && haystack.back() == ' ') continue;
    haystack += c;
  }
  std::size_t pos = 0;
  for (const auto& n : needles) {
    const auto at = haystack.find(n, pos);
    if (at == std::string::npos) {
      // A second search from the start tells a text that comes too early from one that is absent.
      const bool elsewhere = haystack.find(n) != std::string::npos;
      return ::testing::AssertionFailure() << "\"" << n << "\" " << (elsewhere ? "out of order" : "missing")
                                           << " in:\n" << haystack;
    }
    // The next search starts after this match, so a needle listed twice must appear twice.
    pos = at + n.size();
  }
  return ::testing::AssertionSuccess();
}

std::string docx_part(const docx::Bytes& package, const std::string& part_name) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(package.data(), package.size(), 0, &err);
  if (!src) return {};
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &err);
  if (!za) {
    // The source is freed here only because opening failed; once open, the archive owns it and
    // zip_close releases it.
    zip_source_free(src);
    return {};
  }
  std::string out;
  zip_stat_t st;
  if (zip_stat(za, part_name.c_str(), 0, &st) == 0) {
    if (zip_file_t* f = zip_fopen(za, part_name.c_str(), 0)) {
      out.resize(static_cast<std::size_t>(st.size));
      // A short read gives empty text rather than part of the markup.
      if (zip_fread(f, out.data(), st.size) != static_cast<zip_int64_t>(st.size)) out.clear();
      zip_fclose(f);
    }
  }
  zip_close(za);
  return out;
}

}  // namespace qn::test
