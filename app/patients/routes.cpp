// The `patients` page group; its routes come with the pages it serves.
#include "app/models/patient.hpp"
#include "app/models/patient_file.hpp"
#include "app/module.hpp"
#include "framework/sql/schema.hpp"

namespace qn::modules {

namespace {

http::PageGroup make_group() {
  http::PageGroup group("patients");
  return group;
}

}  // namespace

Module patients() {
  std::vector<EncryptedColumnRef> encrypted;
  for (const char* column : models::kPatientEncryptedColumns) encrypted.push_back({"patients", column});
  return {.name = "patients",
          .group = page_group<&make_group>(),
          .prefix = "/patients",
          .tables =
              [] {
                auto tables = models::patient_tables();
                for (auto& t : models::patient_file_tables()) tables.push_back(std::move(t));
                return tables;
              },
          .encrypted_columns = std::move(encrypted)};
}

}  // namespace qn::modules
