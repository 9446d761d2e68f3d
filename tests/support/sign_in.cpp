/*
 * Signs test clients in through the login form and puts in the database what such tests need.
 * sign_in gets the page through form_token, then posts to the same address, query included, with
 * the token found there. ScopedEnv saves a variable on construction and puts it back on
 * destruction.
 */
#include "tests/support/sign_in.hpp"

#include <cstdlib>

#include "app/models/cabinet.hpp"
#include "app/models/user.hpp"
#include "framework/sql/database.hpp"
#include "tests/support/database_fixture.hpp"

namespace qn::test {

std::string form_token(http::TestClient& client, const std::string& path) {
  const auto page = client.get(path);
  const std::string marker = "name=\"csrf_token\" value=\"";
  const auto at = page.body.find(marker);
  if (at == std::string::npos) return "";
  const auto from = at + marker.size();
  // The value runs up to the next quote: `value="abc"` gives `abc`.
  return page.body.substr(from, page.body.find('"', from) - from);
}

http::TestResponse sign_in(http::TestClient& client, const std::string& login, const std::string& password,
                           const std::string& query) {
  const std::string url = "/auth/login" + query;
  const std::string token = form_token(client, url);
  return client.post(url, {{"username", login}, {"password", password}, {"csrf_token", token}});
}

std::int64_t make_super_admin(sql::Session& s) {
  // The role and the practice are looked up first, so a database that already holds them gets no
  // second copy.
  if (!models::Role::find_by_name(s, "SuperAdmin"))
    s.execute("INSERT INTO roles (name, description) VALUES ('SuperAdmin', 'Super administrateur multi-cabinets')");
  auto systeme = models::Cabinet::find_by_nom(s, "Système");
  if (!systeme) {
    models::Cabinet c;
    c.nom = "Système";
    systeme = models::Cabinet::create(s, c);
  }
  const auto id = make_user(s, systeme->id, "superadmin", "SuperAdmin");
  // Other connections see these rows only once they are committed.
  s.commit();
  return id;
}

std::int64_t count_rows(sql::Database& db, const std::string& table, const std::string& where,
                        const sql::Params& params) {
  auto s = db.session();
  return s.scalar("SELECT COUNT(*) FROM " + table + " WHERE " + where, params)->as_int();
}

ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
  // The old value is copied before setenv, which may invalidate getenv's pointer. A variable that
  // was unset leaves previous_ empty, so the destructor unsets it instead of leaving an empty
  // string.
  if (const char* v = std::getenv(name_.c_str())) previous_ = v;
  ::setenv(name_.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (previous_) ::setenv(name_.c_str(), previous_->c_str(), 1);
  else ::unsetenv(name_.c_str());
}

}  // namespace qn::test
