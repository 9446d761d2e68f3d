// The `patients` page group; its routes come with the pages it serves.
#include "app/models/patient.hpp"
#include "app/models/patient_file.hpp"
#include "app/module.hpp"
#include "app/patients/pages.hpp"
#include "framework/sql/schema.hpp"

namespace qn::modules {

namespace {

http::PageGroup make_group(std::shared_ptr<sql::Database> db, std::shared_ptr<const tmpl::Environment> pages,
                           std::shared_ptr<services::RedisService> redis,
                           std::shared_ptr<services::PatientService> patient_service) {
  http::PageGroup group("patients");
  group.routes(patients::routes({db, pages, redis, patient_service}));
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
