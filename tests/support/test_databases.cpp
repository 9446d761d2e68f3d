#include "tests/support/test_databases.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>

#include <soci/soci.h>

#include "app/factory.hpp"
#include "app/models/cabinet.hpp"
#include "app/models/user.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/schema.hpp"
#include "tests/support/database_fixture.hpp"
#include "tests/support/test_env.hpp"

namespace qn::test {

namespace {

namespace fs = std::filesystem;

const char* contents_name(Contents c) { return c == Contents::seeded ? "seeded" : "tables"; }

std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return (v && *v) ? v : fallback;
}

// Templates belong to one build of the suite: their name carries the identity of the running program, so
// that a template left by an earlier build (other tables, other seeds) is never taken for this one's.
const std::string& build_id() {
  static const std::string id = [] {
    struct stat st {};
    std::uint64_t h = 1469598103934665603ull;  // FNV-1a
    auto mix = [&h](std::uint64_t v) {
      for (int i = 0; i < 8; ++i, v >>= 8) h = (h ^ (v & 0xff)) * 1099511628211ull;
    };
    if (::stat("/proc/self/exe", &st) == 0) {
      mix(static_cast<std::uint64_t>(st.st_ino));
      mix(static_cast<std::uint64_t>(st.st_size));
      mix(static_cast<std::uint64_t>(st.st_mtim.tv_sec));
      mix(static_cast<std::uint64_t>(st.st_mtim.tv_nsec));
    }
    char out[17];
    std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
    return std::string(out, 12);
  }();
  return id;
}

// Fills a new template: the schema as the application prepares it, or the seeds on a copy of that.
void fill_template(const std::string& url, Contents contents) {
  if (contents == Contents::tables) {
    auto app = create_app_from(test_config({{"DATABASE_URL", url}}));
    prepare_database(*app);
    return;
  }
  auto db = sql::Database::open(url, sql::PoolOptions{.size = 1, .max_overflow = 0});
  auto s = db->session();
  models::Role::insert_roles(s);
  models::Permission::insert_permissions(s);
  models::Specialty::insert_default_specialties(s);
}

// One backend's way of keeping databases: by name on a PostgreSQL server, as files on SQLite.
class Store {
 public:
  virtual ~Store() = default;
  virtual std::string url(const std::string& name) const = 0;
  virtual bool exists(const std::string& name) = 0;
  // Makes `name` a copy of `from`, or an empty database when `from` is empty; an old `name` goes first.
  virtual void copy(const std::string& from, const std::string& name) = 0;
  // Renames a finished build to its final name; false when another process got there first.
  virtual bool publish(const std::string& build, const std::string& name) = 0;
  virtual void drop(const std::string& name) = 0;
  virtual std::string case_name() const = 0;
  virtual std::string template_name(Contents c) const = 0;
};

// Path and query of a PostgreSQL address with the database name replaced.
std::string with_database(const std::string& url, const std::string& name) {
  const auto authority = url.find("://");
  const auto from = authority == std::string::npos ? 0 : authority + 3;
  const auto query = url.find('?', from);
  const auto path = url.find('/', from);
  const auto path_end = query == std::string::npos ? url.size() : query;
  if (path == std::string::npos || path > path_end) return url.substr(0, path_end) + "/" + name + url.substr(path_end);
  return url.substr(0, path + 1) + name + url.substr(path_end);
}

class PostgresStore : public Store {
 public:
  PostgresStore()
      : base_(env_or("QN_TEST_PG_URL", "postgresql://127.0.0.1:5432/quillarion_test")),
        admin_url_(env_or("QN_TEST_PG_ADMIN_URL", with_database(base_, "postgres"))) {}

  std::string url(const std::string& name) const override { return with_database(base_, name); }

  bool exists(const std::string& name) override {
    auto s = admin();
    return s.scalar("SELECT count(*) FROM pg_database WHERE datname = :n", {{"n", name}})->as_int() > 0;
  }

  void copy(const std::string& from, const std::string& name) override {
    auto s = admin();
    s.raw() << "DROP DATABASE IF EXISTS " + sql::quote_identifier(name) + " WITH (FORCE)";
    // FILE_COPY copies the files after a checkpoint: for small databases several times faster than the
    // default WAL_LOG, which writes every page of the copy to the WAL.
    std::string create = "CREATE DATABASE " + sql::quote_identifier(name);
    if (!from.empty()) create += " TEMPLATE " + sql::quote_identifier(from);
    s.raw() << create + " STRATEGY FILE_COPY";
  }

  bool publish(const std::string& build, const std::string& name) override {
    auto s = admin();
    // Nobody may connect to a template: a connection would make every copy of it fail.
    s.scalar("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE datname = :n", {{"n", build}});
    s.raw() << "ALTER DATABASE " + sql::quote_identifier(build) + " WITH ALLOW_CONNECTIONS false";
    try {
      s.raw() << "ALTER DATABASE " + sql::quote_identifier(build) + " RENAME TO " + sql::quote_identifier(name);
      return true;
    } catch (const soci::soci_error&) {
      if (!exists(name)) throw;
      drop(build);
      return false;
    }
  }

  void drop(const std::string& name) override {
    auto s = admin();
    s.raw() << "DROP DATABASE IF EXISTS " + sql::quote_identifier(name) + " WITH (FORCE)";
  }

  std::string case_name() const override { return "qn_case_" + std::to_string(::getpid()); }
  std::string template_name(Contents c) const override {
    return "qn_template_" + build_id() + "_" + contents_name(c);
  }

 private:
  // One connection to the server's `postgres` database, kept for the process.
  sql::Session admin() {
    if (!admin_db_) admin_db_ = sql::Database::open(admin_url_, sql::PoolOptions{.size = 1, .max_overflow = 0});
    return admin_db_->session();
  }

  std::string base_;
  std::string admin_url_;
  std::shared_ptr<sql::Database> admin_db_;
};

class SqliteStore : public Store {
 public:
  SqliteStore() : dir_(env_or("QN_TEST_TMP", (fs::temp_directory_path() / "qn-integration").string())) {
    fs::create_directories(dir_);
  }

  std::string url(const std::string& name) const override { return "sqlite:///" + path(name); }
  bool exists(const std::string& name) override { return fs::exists(path(name)); }

  void copy(const std::string& from, const std::string& name) override {
    drop(name);
    if (!from.empty()) fs::copy_file(path(from), path(name));
  }

  bool publish(const std::string& build, const std::string& name) override {
    // The build's writes are all in the main file once its journal is folded in; the rename is atomic,
    // so a reader sees either no template or a whole one.
    {
      auto db = sql::Database::open(url(build), sql::PoolOptions{.size = 1, .max_overflow = 0});
      db->session().raw() << "PRAGMA wal_checkpoint(TRUNCATE)";
    }
    fs::rename(path(build), path(name));
    for (const char* suffix : {"-wal", "-shm"}) fs::remove(path(build) + suffix);
    return true;
  }

  void drop(const std::string& name) override {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(path(name) + suffix);
  }

  std::string case_name() const override { return "case-" + std::to_string(::getpid()) + ".sqlite3"; }
  std::string template_name(Contents c) const override {
    return std::string("template-") + build_id() + "-" + contents_name(c) + ".sqlite3";
  }

 private:
  std::string path(const std::string& name) const { return (fs::path(dir_) / name).string(); }
  std::string dir_;
};

struct State {
  State() {
    if (test_db_kind() == "postgresql") {
      store = std::make_unique<PostgresStore>();
    } else {
      store = std::make_unique<SqliteStore>();
    }
  }
  std::mutex mutex;
  std::unique_ptr<Store> store;
  std::set<Contents> templates_seen;  // known to exist in this process
  bool case_made = false;
};

State& state() {
  static State st;
  return st;
}

// The template's name, made first when missing (and, for the seeded one, the tables one before it).
std::string ensure_template(State& st, Contents contents) {
  const std::string name = st.store->template_name(contents);
  if (st.templates_seen.count(contents)) return name;
  if (!st.store->exists(name)) {
    const std::string from = contents == Contents::seeded ? ensure_template(st, Contents::tables) : std::string();
    const std::string build = name + (test_db_kind() == "postgresql" ? "_b" : ".b") + std::to_string(::getpid());
    st.store->copy(from, build);
    try {
      fill_template(st.store->url(build), contents);
      st.store->publish(build, name);
    } catch (...) {
      st.store->drop(build);
      throw;
    }
  }
  st.templates_seen.insert(contents);
  return name;
}

}  // namespace

std::string case_database_url() {
  auto& st = state();
  std::lock_guard lock(st.mutex);
  if (!st.case_made) {
    st.store->copy({}, st.store->case_name());
    st.case_made = true;
  }
  return st.store->url(st.store->case_name());
}

std::string renew_case_database(Contents contents) {
  auto& st = state();
  std::lock_guard lock(st.mutex);
  const std::string from = contents == Contents::empty ? std::string() : ensure_template(st, contents);
  st.store->copy(from, st.store->case_name());
  st.case_made = true;
  return st.store->url(st.store->case_name());
}

void drop_case_database() {
  auto& st = state();
  std::lock_guard lock(st.mutex);
  if (!st.case_made) return;
  st.store->drop(st.store->case_name());
  st.case_made = false;
}

void make_templates() {
  auto& st = state();
  std::lock_guard lock(st.mutex);
  ensure_template(st, Contents::seeded);
}

void drop_templates() {
  auto& st = state();
  std::lock_guard lock(st.mutex);
  for (auto c : {Contents::seeded, Contents::tables}) st.store->drop(st.store->template_name(c));
  st.templates_seen.clear();
}

}  // namespace qn::test
