// What LibreOffice makes of the DOCX files a suite wrote: one conversion to PDF for all of them, in the
// LibreOffice scripts/test keeps listening (QN_TEST_OFFICE_PORT), or else in a headless one started for the
// call with a private profile so that parallel runs do not share one; and the text of each PDF as pdftotext
// reads it, in its physical layout (a table row on one line). A file LibreOffice refuses has no PDF and so
// no text.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/docx/document.hpp"

namespace qn::test {

// A fresh folder under the system's temporary folder, removed with the object.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& prefix);
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// File name (without folder) of each converted DOCX to the PDF's text; files that failed are absent.
std::map<std::string, std::string> office_pdf_texts(const std::vector<std::filesystem::path>& docx_files,
                                                    const std::filesystem::path& work_dir);

// Each text is found after the previous one, runs of blanks counting as one; reports the first that is
// missing or out of order.
::testing::AssertionResult texts_in_order(const std::string& page_text, const std::vector<std::string>& needles);

// One part of a DOCX package parsed again (word/document.xml...), for checks of its markup with XPath.
// Empty text when the package or the part cannot be read.
std::string docx_part(const docx::Bytes& package, const std::string& part_name);

}  // namespace qn::test
