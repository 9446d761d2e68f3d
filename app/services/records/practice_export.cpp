/*
 * Builds a practice's data export as one zip archive holding JSON and sheet pairs, copied files, a
 * README and a schema. generate_export drives it: it fixes the requester's scope, runs the dataset
 * tasks over several sessions, copies stored files, writes the texts, then compresses under a
 * temporary name and renames. Rows come from each_row in pages ordered by id and go to a
 * DatasetWriter, whose finished pieces join the archive builder. The counters in stats_ and the
 * paths in undecipherable_ fill along the way, so the audit rows and the README must come after
 * the steps that feed them.
 */
#include "app/services/records/practice_export.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <system_error>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "app/models/audit.hpp"
#include "app/models/bilan.hpp"
#include "app/models/cabinet.hpp"
#include "app/models/comptabilite.hpp"
#include "app/models/depense.hpp"
#include "app/models/document.hpp"
#include "app/models/patient.hpp"
#include "app/models/planning.hpp"
#include "app/models/reeducation.hpp"
#include "app/services/data_sharing_service.hpp"
#include "app/services/export/export_writer.hpp"
#include "app/services/keys/file_cipher.hpp"
#include "app/services/storage/storage_service.hpp"
#include "framework/export/archive.hpp"
#include "framework/export/csv.hpp"
#include "framework/export/hand_over.hpp"
#include "framework/export/xlsx.hpp"
#include "framework/log/logging.hpp"
#include "framework/s3/client.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"

namespace qn::services {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// Rows asked for per page. each_row takes a page with fewer rows than this as the last one, so the
// LIMIT and that test must share the number.
constexpr int kPageRows = 1000;
// Counted in bytes, not characters, so a name made of accented letters is cut after fewer than 120
// of them.
constexpr std::size_t kMaxSegmentBytes = 120;
const std::string kRule80(80, '=');
const std::string kDash80(80, '-');

// Pads to two digits, so 7 gives "07"; a longer value is written in full, not cut.
std::string two(int v) {
  char b[8];
  std::snprintf(b, sizeof b, "%02d", v);
  return b;
}

struct ExportCivil {
  int year, month, day, hour, minute, second;
};

// The day is floored, not truncated, so a time before 1970 still falls on its own date and the
// remainder stays between 0 and 24 hours. No time zone is applied: the fields are those of the
// timestamp as it stands.
ExportCivil civil_of(sql::Timestamp t) {
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day ymd(day);
  const std::chrono::hh_mm_ss hms(t - day);
  return {static_cast<int>(ymd.year()), static_cast<int>(static_cast<unsigned>(ymd.month())),
          static_cast<int>(static_cast<unsigned>(ymd.day())), static_cast<int>(hms.hours().count()),
          static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count())};
}

// A null column keeps its key with a JSON null. Dropping the key would shift the sheet's cells,
// which are placed by position under the names taken from the first record.
Json export_iso(const sql::Value& v) {
  if (v.is_null()) return nullptr;
  return sql::format_iso(v.as_timestamp());
}
// Keeps the first ten characters of the ISO text, which are the date: "2026-01-22T11:30:00" gives
// "2026-01-22".
Json export_day(const sql::Value& v) {
  if (v.is_null()) return nullptr;
  return sql::format_iso(v.as_timestamp()).substr(0, 10);
}
Json export_iso(const std::optional<sql::Timestamp>& t) { return t ? Json(sql::format_iso(*t)) : Json(nullptr); }
Json export_day(sql::Timestamp t) { return sql::format_iso(t).substr(0, 10); }
Json export_text(const sql::Value& v) { return v.is_null() ? Json(nullptr) : Json(v.as_string()); }
Json export_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
// An amount from cents as a decimal number; zero as the integer 0.
Json export_amount(std::int64_t cents) {
  if (cents == 0) return 0;
  // 1250 cents come out as 12.5 and 1999 as 19.99. The division turns the sum into a floating
  // number, so totals should be made in cents before this point.
  return static_cast<double>(cents) / 100.0;
}
// A missing amount becomes 0, unlike export_int and export_text, which keep the difference between
// null and a value.
Json export_amount(const sql::Value& v) { return v.is_null() ? Json(0) : export_amount(v.as_cents()); }
Json export_int(const sql::Value& v) { return v.is_null() ? Json(nullptr) : Json(v.as_int()); }
// The space is added whatever is missing: no first name with "Durand" gives " Durand", and two
// nulls give a lone space. A caller that wants null for an unknown person must test both columns
// first, as the audit rows do.
std::string full_name(const sql::Value& first, const sql::Value& last) {
  return (first.is_null() ? std::string() : first.as_string()) + " " + (last.is_null() ? std::string() : last.as_string());
}

// Compact form on one line. Invalid UTF-8 is replaced instead of raising an exception, so one
// badly encoded text in the database does not stop the whole export.
std::string json_text(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

using RecordBatch = std::shared_ptr<const std::vector<Json>>;

// One dataset: its JSON array and its sheet (or CSV), written record by record. The caller's thread only
// gathers records; the JSON text with its compression and the sheet are each made on a thread of their
// own from batches of records (at most a few batches waiting, so memory stays bounded whatever the
// dataset's length). Without a spare thread the writer does both itself.
class DatasetWriter {
 public:
  // `entry` is the JSON file's name in the archive ("clinique/bilans.json"); pieces go to `pieces`.
  DatasetWriter(const fs::path& root, const fs::path& pieces, std::string entry, const std::string& sheet,
                bool spreadsheets)
      : root_(root), entry_(std::move(entry)) {
    // The entry must end with ".json", whose five characters are cut: "clinique/bilans.json" gives
    // the stem "clinique/bilans" and, below, the flat name "clinique_bilans".
    const std::string stem = entry_.substr(0, entry_.size() - 5);  // without ".json"
    std::string flat = stem;
    // Slashes become underscores so that every piece lies directly in the pieces folder, where no
    // subfolders are created here.
    std::replace(flat.begin(), flat.end(), '/', '_');
    json_piece_.emplace(pieces / (flat + ".json.z"));
    if (spreadsheets) {
      table_entry_ = stem + ".xlsx";
      // The sheet is first built as a plain file under the working folder and compressed in
      // close(); the CSV goes straight into its compressed piece. This is why only the spreadsheet
      // branch needs a path for a later piece.
      xlsx_ = std::make_unique<xlsx::RowWriter>(root / table_entry_, sheet);
      table_piece_path_ = pieces / (flat + ".xlsx.z");
    } else {
      table_entry_ = stem + ".csv";
      csv_piece_.emplace(pieces / (flat + ".csv.z"));
      // A UTF-8 byte order mark, by which spreadsheet programs recognise the encoding and show
      // accents correctly. It must be the first thing written to the CSV.
      csv_piece_->write("\xEF\xBB\xBF");
    }
    // The adapter keeps a reference to text_, and the worker threads capture this, so the object
    // must stay at one address from here on. The serializer is the library's internal one because
    // the public dump() takes no starting indentation, which write_text needs.
    adapter_ = std::make_shared<nlohmann::detail::output_string_adapter<char, std::string>>(text_);
    serializer_ = std::make_unique<nlohmann::detail::serializer<Json>>(adapter_, ' ', Json::error_handler_t::replace);
  }

  // Covers the case where an exception skips close(): the workers use the members below, and
  // destroying a std::thread that is still joinable ends the program.
  ~DatasetWriter() { stop(); }

  // For one calling thread only, since batch_ has no lock. It may raise a failure that a worker
  // met on an earlier batch, so an exception here need not concern the record just given.
  void add(Json record) {
    if (!batch_) {
      batch_ = std::make_shared<std::vector<Json>>();
      batch_->reserve(kBatchRecords);
    }
    batch_->push_back(std::move(record));
    if (batch_->size() >= kBatchRecords) hand_over();
  }

  // Finishes both files and answers the count; the pieces are then in `pieces()`.
  std::int64_t close() {
    // The order matters: the last, partly filled batch goes out first, then stop() closes the
    // queues and waits for the workers. This relies on a closed queue still giving out the batches
    // waiting in it.
    if (batch_ && !batch_->empty()) hand_over();
    stop();
    // After the joins, failure_, text_ and the counters can be read without a lock. Raising here,
    // before anything is finished, keeps a half-written dataset out of pieces_.
    if (failure_) std::rethrow_exception(failure_);
    // Without records neither the opening bracket nor the header was written, so the JSON is a
    // complete "[]" and the table holds one line saying there is no data. With records only the
    // bracket that write_text opened remains to be closed.
    if (count_text_ == 0) {
      text_ = "[]";
      if (xlsx_) xlsx_->single_cell("Aucune donnée");
      else csv_piece_->write("Aucune donnée\r\n");
    } else {
      text_ = "\n]";
    }
    json_piece_->write(text_);
    json_piece_->finish();
    pieces_.push_back(json_piece_->piece(entry_));
    if (xlsx_) {
      // The sheet must be closed before deflate_file reads it back from disk, or its last rows
      // could be absent from the piece.
      xlsx_->close();
      xlsx_.reset();
      pieces_.push_back(archive::deflate_file(root_ / table_entry_, table_entry_, table_piece_path_));
    } else {
      csv_piece_->finish();
      pieces_.push_back(csv_piece_->piece(table_entry_));
    }
    return count_text_;
  }

  // Filled by close() alone, JSON piece first and table piece second. The reference is not const
  // so that the caller can move the pieces into the archive builder.
  std::vector<archive::Piece>& pieces() { return pieces_; }

 private:
  // With 32 records a batch and two batches waiting in each queue, a dataset of 100 records makes
  // three full batches, and close() hands over the last 4. Both queues share the same batch, so
  // its records exist once in memory.
  static constexpr std::size_t kBatchRecords = 32;
  static constexpr std::size_t kBatchesWaiting = 2;

  void hand_over() {
    RecordBatch batch = std::move(batch_);
    batch_.reset();
    // The threads start with the first batch handed over, so an empty dataset never creates them.
    if (!started_) start();
    if (threads_.empty()) {  // no spare thread: done here
      write_text(*batch);
      write_table(*batch);
      return;
    }
    // A refused batch means a worker failed: its failure is raised here.
    if (!text_queue_.push(batch) || !table_queue_.push(batch)) {
      // stop() joins both workers before failure_ is read, so no lock is needed. A batch may have
      // reached one queue and not the other, but the exception ends the dataset, so the two files
      // are not kept out of step.
      stop();
      if (failure_) std::rethrow_exception(failure_);
    }
  }

  void start() {
    // Set before the attempt, so a refused thread is not asked for again with each batch; the
    // writer then stays on the caller's thread to the end.
    started_ = true;
    try {
      // One worker for each output: this one owns text_, count_text_ and the JSON piece, the next
      // owns cells_, count_table_ and the table. Since they share nothing they change but
      // failure_, the writing itself needs no lock.
      threads_.emplace_back([this] { work(text_queue_, &DatasetWriter::write_text); });
      threads_.emplace_back([this] { work(table_queue_, &DatasetWriter::write_table); });
    } catch (const std::system_error& e) {
      QN_LOG_WARNING("Export RGPD: fil d'écriture indisponible, écriture sur place: {}", e.what());
      // The first thread may already run when the second is refused. No batch has been queued yet,
      // so closing the queues ends it with nothing lost. Clearing threads_ is then what tells
      // hand_over to write in place, and the closed queues are not used again.
      stop();
      threads_.clear();
      failure_ = nullptr;
    }
  }

  // Loop of one worker: it writes batches until its queue is closed and empty. Nothing may leave
  // this function as an exception, because one escaping a thread ends the program.
  void work(archive::HandOver<RecordBatch>& queue, void (DatasetWriter::*write)(const std::vector<Json>&)) {
    try {
      while (auto batch = queue.pop()) (this->*write)(**batch);
    } catch (...) {
      {
        // Both workers can fail at the same moment; the lock lets the first failure stand and
        // drops the second.
        std::lock_guard lock(failure_lock_);
        if (!failure_) failure_ = std::current_exception();
      }
      // Both queues are closed, not just this worker's: the other worker then ends, and the
      // gathering thread gets a refusal at its next push instead of waiting for a reader that is
      // gone. The failure is stored before, so whoever sees the refusal finds it.
      text_queue_.close();
      table_queue_.close();
    }
  }

  // Called from close(), hand_over(), start() and the destructor, often more than once for one
  // writer. The joinable test makes a second call harmless, and closing a closed queue has to be
  // harmless too.
  void stop() {
    text_queue_.close();
    table_queue_.close();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }

  // The records as items of the JSON array, each indented under it as a two-blank indentation of the whole
  // array gives, then compressed.
  void write_text(const std::vector<Json>& records) {
    // Emptied for each batch but keeps its memory, so later batches of similar size need no new
    // allocation.
    text_.clear();
    for (const Json& record : records) {
      // The separator depends on the count over the whole dataset, not on the place in the batch:
      // record 1 follows "[", while record 33, first of the second batch, follows a comma.
      text_ += count_text_ == 0 ? "[\n  " : ",\n  ";
      // Arguments are pretty printing, no ASCII escaping, a step of 2 and a starting indentation
      // of 2: fields stand at four blanks and the closing brace at two. The text is appended to
      // text_ through the adapter.
      serializer_->dump(record, true, false, 2, 2);
      ++count_text_;
    }
    json_piece_->write(text_);
  }

  // Writes one row for each record, by position. Records of a dataset must therefore all have the
  // same keys in the same order, which the ordered JSON type preserves from the way they are
  // built.
  void write_table(const std::vector<Json>& records) {
    for (const Json& record : records) {
      if (count_table_ == 0) {
        std::vector<std::string> names;
        // Column names come from the first record alone; a key that first appears in a later
        // record would get a cell without a heading.
        for (const auto& item : record.items()) names.push_back(item.key());
        if (xlsx_) {
          xlsx_->header(names);
        } else {
          csv::Writer w(false);
          w.row(names);
          csv_piece_->write(w.text());
        }
      }
      if (xlsx_) {
        // Cells are typed so that the sheet holds real numbers, booleans and empty cells, and the
        // vector is reused from row to row. Numbers pass through double, which is exact for
        // integers up to 2^53. Lists and objects have no cell type and are written as compact
        // JSON.
        cells_.clear();
        cells_.reserve(record.size());
        for (const auto& item : record.items()) {
          const Json& v = item.value();
          if (v.is_null()) cells_.emplace_back(std::monostate{});
          else if (v.is_string()) cells_.emplace_back(exports::guarded(v.get<std::string>()));
          else if (v.is_boolean()) cells_.emplace_back(v.get<bool>());
          else if (v.is_number()) cells_.emplace_back(v.get<double>());
          else cells_.emplace_back(json_text(v));
        }
        xlsx_->row(cells_);
      } else {
        // CSV has no types: null becomes an empty field, booleans become True or False, and
        // numbers, lists and objects their JSON text, so 12.5 stays "12.5" whatever the system's
        // locale.
        std::vector<std::string> fields;
        for (const auto& item : record.items()) {
          const Json& v = item.value();
          if (v.is_null()) fields.emplace_back();
          else if (v.is_string()) fields.push_back(exports::guarded(v.get<std::string>()));
          else if (v.is_boolean()) fields.emplace_back(v.get<bool>() ? "True" : "False");
          else fields.push_back(json_text(v));
        }
        csv::Writer w(false);
        w.row(fields);
        csv_piece_->write(w.text());
      }
      // Raised after the row, so the test for the header above is true for the first record only,
      // even across batches.
      ++count_table_;
    }
  }

  fs::path root_;
  std::string entry_, table_entry_;
  fs::path table_piece_path_;
  // The JSON piece is always present after construction; csv_piece_ holds a value exactly when no
  // spreadsheet was asked for. The branches elsewhere test xlsx_ and count on this.
  std::optional<archive::DeflatedPiece> json_piece_, csv_piece_;
  std::unique_ptr<xlsx::RowWriter> xlsx_;
  // The JSON text of a batch, made by the serializer through its adapter (kept for its capacity).
  std::string text_;
  // Must stay declared after text_, which it refers to, and before serializer_, which uses it:
  // members are destroyed in reverse order.
  nlohmann::detail::output_adapter_t<char> adapter_;
  std::unique_ptr<nlohmann::detail::serializer<Json>> serializer_;
  // Used by the table worker alone, and kept between rows to save allocations.
  std::vector<xlsx::StreamCell> cells_;
  std::shared_ptr<std::vector<Json>> batch_;
  // Each counter is changed by one worker only. close() reads the first after the joins and
  // returns it as the number of records.
  std::int64_t count_text_ = 0, count_table_ = 0;
  archive::HandOver<RecordBatch> text_queue_{kBatchesWaiting}, table_queue_{kBatchesWaiting};
  std::vector<std::thread> threads_;
  bool started_ = false;
  std::mutex failure_lock_;
  // The first failure of either worker. Guarded by failure_lock_ while the threads run, and read
  // without it once they are joined.
  std::exception_ptr failure_;
  std::vector<archive::Piece> pieces_;
};

// Reads `select` (which ends with "... AND <key> > :after ORDER BY <key>") in pages of 1,000 rows, handing
// each row on; `key` names the column that orders the pages. The next page is read on a thread of its own
// while the rows of the one before are handed on (one page waiting at most); without a spare thread,
// page after page here.
void each_row(sql::Session& s, const std::string& select, sql::Params params, const char* key,
              const std::function<void(const sql::Row&)>& fn) {
  // The LIMIT is added here, so the given statement must end with its ORDER BY. The ordering
  // column must be a unique positive integer: rows with a key of 0 or less would never be read,
  // and duplicates across a page boundary would be skipped.
  const std::string sql = select + " LIMIT " + std::to_string(kPageRows);
  // Added last on purpose: read_pages changes it through params.back(), so nothing may be appended
  // after it.
  params.emplace_back("after", std::int64_t{0});
  // Reads page after page and gives each to take, which answers false to stop early. Each page
  // starts after the last key of the one before, so its cost does not grow with the rows already
  // read, as it would with an OFFSET.
  const auto read_pages = [&](const std::function<bool(std::vector<sql::Row>)>& take) {
    std::int64_t after = 0;
    for (;;) {
      params.back().second = after;
      auto rows = s.query(sql, params);
      // A short page, even an empty one, is the last. With 2,000 rows three statements run,
      // returning 1,000, 1,000 and 0 rows; with 1,500 rows, two.
      const bool last = rows.size() < static_cast<std::size_t>(kPageRows);
      // Taken before the rows are moved away on the next line. On a last page it is skipped, which
      // also avoids calling back() on an empty result.
      if (!last) after = rows.back()[key].as_int();
      if (!take(std::move(rows)) || last) return;
    }
  };
  archive::HandOver<std::vector<sql::Row>> pages(1);
  std::exception_ptr failure;
  std::thread reader;
  try {
    // From here the session belongs to the reader thread until it is joined, while fn runs on the
    // calling thread. fn must therefore not use the same session.
    reader = std::thread([&] {
      try {
        // push answers false once the consumer has closed the queue, which ends the reading early
        // when fn has failed.
        read_pages([&](std::vector<sql::Row> rows) { return pages.push(std::move(rows)); });
      } catch (...) {
        // Kept without a lock, because the calling thread looks at it only after the join.
        failure = std::current_exception();
      }
      // Reached after success and failure alike; without it the consumer would wait for ever for a
      // next page.
      pages.close();
    });
  } catch (const std::system_error&) {
    // Nothing has been read yet when the thread is refused, so starting from the first page here
    // repeats no row.
    read_pages([&](std::vector<sql::Row> rows) {
      for (const auto& row : rows) fn(row);
      return true;
    });
    return;
  }
  try {
    while (auto rows = pages.pop())
      for (const auto& row : *rows) fn(row);
  } catch (...) {
    // Closing first frees a reader that waits to hand over a page; joining without it could block
    // for ever. The join is needed before leaving, since the thread uses this function's
    // variables.
    pages.close();
    reader.join();
    throw;
  }
  reader.join();
  // A failed read is raised only after the rows already received were handed on, so fn may have
  // seen part of the dataset when this throws.
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

// What the archive holds: everything of the practice, or what the sharing grants open to the requester.
// Each condition is on the owner column of its dataset's query alias (p. patients, b. assessments, r.
// rehabilitation sessions and appointments, s. billing sessions).
struct PracticeExportScope {
  // False leaves the "1 = 1" conditions below with no parameters, so the same statements serve a
  // whole and a limited archive.
  bool limited = false;
  data_sharing::SharingFilter patients{"1 = 1", {}}, bilans{"1 = 1", {}}, seances{"1 = 1", {}},
      comptabilite{"1 = 1", {}}, planning{"1 = 1", {}};
  // Set with limited and meaningful only then; it restricts the audit rows to this user's own.
  std::int64_t requester = 0;
  std::vector<std::int64_t> patient_owners;  // the users whose patients the archive holds, the requester first
  std::int64_t practice_patients = 0;        // every patient of the practice, for the README's scope line
};

// State of one generate_export call, shared by its steps. It lives inside that function's try
// block, so it is destroyed before the error handling there runs.
struct RGPDExportService::Work {
  // The archive's working folder and the datasets' pieces; made once the practice is found.
  std::optional<archive::Builder> builder;
  std::optional<sql::Session> db;
  PracticeExportScope scope;
  // Valid only while db holds a session: generate_export fills it first and empties it before
  // compressing, so no step after that may call this.
  sql::Session& session() { return *db; }
  const fs::path& root() const { return builder->root(); }
};

namespace {

// The scope of the requester's archive, the grants read from the database (never a cached list).
PracticeExportScope export_scope(sql::Session& s, std::int64_t cabinet_id,
                                 const std::optional<PracticeExportRequester>& requester) {
  PracticeExportScope out;
  // Two cases leave the scope open: an export asked for without a requester, and a requester whom
  // the sharing rules do not filter.
  if (!requester) return out;
  const data_sharing::Viewer viewer{requester->user_id, cabinet_id, requester->role_name};
  if (!data_sharing::should_filter_by_practitioner(viewer)) return out;
  out.limited = true;
  out.requester = requester->user_id;
  out.patients = data_sharing::owner_filter(s, nullptr, viewer, "p.created_by", "patients", true, "share_p");
  out.bilans = data_sharing::owner_filter(s, nullptr, viewer, "b.orthophoniste_id", "bilans", true, "share_b");
  out.seances = data_sharing::owner_filter(s, nullptr, viewer, "r.created_by", "seances", true, "share_s");
  out.comptabilite = data_sharing::owner_filter(s, nullptr, viewer, "s.orthoptiste_id", "comptabilite", true, "share_c");
  out.planning = data_sharing::owner_filter(s, nullptr, viewer, "r.orthoptiste_id", "planning", true, "share_r");
  // Uses the same "patients" sharing as the patients filter, so the names in the README correspond
  // to the owners whose patients are exported.
  out.patient_owners = data_sharing::get_accessible_user_ids(s, nullptr, viewer, "patients");
  // Counts without the filter. Compared later with the number exported, it shows whether a limited
  // requester received every patient after all.
  const auto n = s.scalar("SELECT COUNT(*) FROM patients WHERE cabinet_id = :c", {{"c", cabinet_id}});
  out.practice_patients = n ? n->as_int() : 0;
  return out;
}

// Documents (alias d) follow their patient, as the pages that open them do: the condition to add.
std::string documents_of_patients(const PracticeExportScope& scope) {
  // The text added when limited reuses :c and the names bound by the patients filter, so its
  // statement must be run with with(cab, scope.patients). That also suits the open scope, whose
  // filter brings no parameters.
  if (!scope.limited) return {};
  return " AND d.patient_id IN (SELECT p.id FROM patients p WHERE p.cabinet_id = :c AND " + scope.patients.condition + ")";
}

// The practice parameter followed by a filter's own.
sql::Params with(const sql::Params& base, const data_sharing::SharingFilter& f) {
  // Works on a copy, so the shared practice parameters stay as they are for the other tasks.
  sql::Params out = base;
  out.insert(out.end(), f.params.begin(), f.params.end());
  return out;
}

}  // namespace

Json PracticeExportStats::to_json() const {
  return {{"patients", patients},     {"bilans", bilans},           {"seances_cliniques", seances_cliniques},
          {"seances_comptables", seances_comptables}, {"documents", documents}, {"rendez_vous", rendez_vous},
          {"depenses", depenses},     {"fichiers_s3", fichiers_s3}};
}

RGPDExportService::RGPDExportService(std::int64_t cabinet_id, std::shared_ptr<sql::Database> db,
                                     std::shared_ptr<StorageService> storage, PracticeExportOptions options)
    : cabinet_id_(cabinet_id), db_(std::move(db)), storage_(std::move(storage)), options_(std::move(options)) {
  // A timestamp left at its default value, the epoch, counts as not given. Name and metadata then
  // use this same moment, so they agree however long the export takes.
  if (options_.export_date == sql::Timestamp{}) options_.export_date = sql::utc_now();
  // Four random bytes give eight lower-case hexadecimal characters, the length and alphabet
  // is_archive_name requires. A suffix given by the caller must have the same form, or the name is
  // not recognised later.
  if (options_.suffix.empty()) options_.suffix = crypto::hex_lower(crypto::random_bytes(4));
  // Fixed once for the object: calling generate_export twice on it writes to the same archive
  // path.
  archive_name_ = make_archive_name(cabinet_id_, options_.export_date, options_.suffix);
}

RGPDExportService::~RGPDExportService() = default;

// Practice 7 on 2026-01-22 at 11:30:00 with suffix "0a1b2c3d" gives
// "export_rgpd_cabinet_7_20260122_113000_0a1b2c3d.zip". is_archive_name and sweep both rely on
// this form, so the three have to change together.
std::string RGPDExportService::make_archive_name(std::int64_t cabinet_id, sql::Timestamp when, std::string_view suffix) {
  const auto c = civil_of(when);
  return "export_rgpd_cabinet_" + std::to_string(cabinet_id) + "_" + std::to_string(c.year) + two(c.month) +
         two(c.day) + "_" + two(c.hour) + two(c.minute) + two(c.second) + "_" + std::string(suffix) + ".zip";
}

bool RGPDExportService::is_archive_name(std::string_view name, std::int64_t cabinet_id) {
  // The underscore after the number matters: without it the names of practice 12 would begin like
  // those of practice 1.
  const std::string head = "export_rgpd_cabinet_" + std::to_string(cabinet_id) + "_";
  if (!name.starts_with(head)) return false;
  std::string_view rest = name.substr(head.size());
  // 8 digits, "_", 6 digits, "_", 8 lower-case hexadecimal characters, ".zip": nothing else.
  if (rest.size() != 8 + 1 + 6 + 1 + 8 + 4) return false;
  const auto digits = [](std::string_view t) { return std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }); };
  const auto hex = [](std::string_view t) {
    return std::all_of(t.begin(), t.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  };
  // Offsets in the 28 characters left: date at 0 to 7, time at 9 to 14, suffix at 16 to 23,
  // extension from 24. The length was tested before, so none of these reads goes past the end.
  // Only the form is checked: "99999999" passes as a date.
  return digits(rest.substr(0, 8)) && rest[8] == '_' && digits(rest.substr(9, 6)) && rest[15] == '_' &&
         hex(rest.substr(16, 8)) && rest.substr(24) == ".zip";
}

// Appends to the file name itself, so "a.zip" becomes "a.zip.owner" beside it; the / operator
// would make a path inside the archive's name instead. sweep recognises the same ending.
fs::path RGPDExportService::owner_record(const fs::path& archive) {
  fs::path record = archive;
  record += ".owner";
  return record;
}

// Reads back the user id that generate_export writes as one decimal line. A missing or empty
// record, one with any character other than a digit, or an id of 0 gives no owner; "12a" is
// refused whole, not read as 12. An archive made without a requester has no record and so no
// owner.
std::optional<std::int64_t> RGPDExportService::archive_owner(const fs::path& export_folder, std::string_view name) {
  std::ifstream in(owner_record(export_folder / std::string(name)));
  std::string text;
  if (!in || !std::getline(in, text) || text.empty() || text.size() > 19) return std::nullopt;
  std::int64_t id = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    id = id * 10 + (c - '0');
  }
  return id > 0 ? std::optional<std::int64_t>(id) : std::nullopt;
}

// Removes exports last written more than max_age_seconds ago and returns how many files went; an
// archive and its owner record count as two. A missing folder gives 0. Errors are logged and not
// raised, and the files removed so far are still counted.
int RGPDExportService::sweep(const fs::path& export_folder, int max_age_seconds) {
  int removed = 0;
  try {
    std::error_code ec;
    if (!fs::is_directory(export_folder, ec)) return 0;
    const auto limit = fs::file_time_type::clock::now() - std::chrono::seconds(max_age_seconds);
    for (const auto& entry : fs::directory_iterator(export_folder, ec)) {
      const std::string name = entry.path().filename().string();
      // The prefix here and the endings below limit the removal to files that generate_export
      // makes, so other files in the folder stay.
      if (!name.starts_with("export_rgpd_cabinet_") || !entry.is_regular_file(ec)) continue;
      // ".zip.part" covers what an interrupted run left behind. A long-running export is spared as
      // long as its partial file was written to within the limit.
      if (!name.ends_with(".zip") && !name.ends_with(".zip.part") && !name.ends_with(".zip.owner")) continue;
      // If the time cannot be read, the call returns the lowest possible time, which would look
      // very old; testing ec afterwards keeps such a file.
      if (entry.last_write_time(ec) > limit || ec) continue;
      if (fs::remove(entry.path(), ec)) {
        ++removed;
        QN_LOG_INFO("Export RGPD supprimé automatiquement: {}", entry.path().string());
      }
    }
  } catch (const std::exception& e) {
    QN_LOG_WARNING("Nettoyage des exports RGPD impossible: {}", e.what());
  }
  return removed;
}

// Makes one file name part from a stored path or a free text: "7/docs/scan.pdf" gives "scan.pdf".
// Both kinds of slash are cut at, so the result cannot lead into another folder. It is not unique;
// copy_files adds ids and numbers for that.
std::string RGPDExportService::clean_segment(std::string_view stored_path) {
  const auto cut = stored_path.find_last_of("/\\");
  std::string_view last = cut == std::string_view::npos ? stored_path : stored_path.substr(cut + 1);
  std::string out;
  // Control characters are dropped byte by byte. Bytes from 0x80 up are kept, so accented UTF-8
  // letters survive.
  for (unsigned char c : last)
    if (c >= 0x20 && c != 0x7F) out.push_back(static_cast<char>(c));
  while (out.find("..") != std::string::npos) out.replace(out.find(".."), 2, ".");
  // out[n] is the first byte to be cut. While it is a UTF-8 continuation byte the cut moves back
  // to the start of its character: a two-byte letter at offsets 119 and 120 is dropped whole and
  // 119 bytes remain.
  if (out.size() > kMaxSegmentBytes) {
    std::size_t n = kMaxSegmentBytes;
    while (n > 0 && (static_cast<unsigned char>(out[n]) & 0xC0) == 0x80) --n;
    out.resize(n);
  }
  // A path ending in a slash, or one made of control characters only, leaves nothing, and ".."
  // shrinks to "."; both get a usable name here.
  if (out.empty() || out == ".") out = "fichier";
  return out;
}

// Returns the absolute path of a finished archive or throws. The steps keep their order: the
// datasets fill the counters, the file copies add theirs and the list of undeciphered paths, and
// the README prints both.
fs::path RGPDExportService::generate_export() {
  fs::path archive;
  fs::path partial;
  try {
    Work w;
    w.db.emplace(db_->session());
    const auto cabinet = models::Cabinet::find(w.session(), cabinet_id_);
    if (!cabinet) throw PracticeExportError("Cabinet " + std::to_string(cabinet_id_) + " non trouvé");
    // Read once and used by all later steps, so a grant changed during the export cannot give the
    // datasets and the files different limits.
    w.scope = export_scope(w.session(), cabinet_id_, options_.requester);

    w.builder.emplace("rgpd_export_" + std::to_string(cabinet_id_) + "_");
    // The dataset writers open their sheets under these folders and do not create them, so a
    // dataset in a new folder needs its name here.
    for (const char* sub : {"patients", "clinique", "comptabilite", "documents/fichiers", "planning", "audit"})
      fs::create_directories(w.root() / sub);

    // cabinet.json
    {
      Json doc = {{"meta",
                   {{"export_date", sql::format_iso(options_.export_date)},
                    {"export_version", EXPORT_VERSION},
                    {"rgpd_article", "Article 20 - Droit à la portabilité des données"},
                    {"responsable_traitement", RESPONSABLE_TRAITEMENT}}},
                  {"cabinet",
                   {{"id", cabinet->id},
                    {"nom", cabinet->nom},
                    {"adresse", export_text(cabinet->adresse)},
                    {"code_postal", export_text(cabinet->code_postal)},
                    {"ville", export_text(cabinet->ville)},
                    {"telephone", export_text(cabinet->telephone)},
                    {"email", export_text(cabinet->email)},
                    {"siret", export_text(cabinet->siret)},
                    {"specialty", cabinet->get_specialty_name()},
                    {"created_at", export_iso(cabinet->created_at)}}}};
      std::ofstream out(w.root() / "cabinet.json", std::ios::binary);
      // Indented by two blanks, like the datasets. Invalid UTF-8 in the practice's details is
      // replaced, not raised as an error.
      out << doc.dump(2, ' ', false, Json::error_handler_t::replace);
      // Closed before the test, because buffered bytes may reach the disk only now and a full disk
      // would show no earlier.
      out.close();
      if (!out) throw std::runtime_error("écriture de cabinet.json impossible");
    }

    write_datasets(w);
    copy_files(w);
    write_readme(w, cabinet->nom);
    write_schema(w);
    // The session is no longer needed while the archive is compressed.
    w.db.reset();

    std::error_code ec;
    fs::create_directories(options_.export_folder, ec);
    // Absolute, so the path returned stays valid if the working directory changes later.
    archive = fs::absolute(options_.export_folder / archive_name_);
    partial = archive;
    // The archive grows under a name that is_archive_name refuses, so an unfinished file is not
    // taken for an export.
    partial += ".part";

    w.builder->write(partial);
    // Written before the rename, so that an archive visible under its final name already has its
    // owner. If this fails, the export fails with it.
    if (options_.requester) {
      std::ofstream record(owner_record(archive), std::ios::trunc);
      record << options_.requester->user_id << '\n';
      record.close();
      if (!record) throw std::runtime_error("propriétaire de l'archive non enregistré");
    }
    // Both names lie in the same folder, so this only changes the name and copies no data.
    fs::rename(partial, archive);
    return archive;
  } catch (const std::exception& e) {
    QN_LOG_ERROR("Erreur lors de la génération de l'export RGPD: {}", e.what());
    std::error_code ec;
    // Empty when the failure came before the path was chosen, in which case there is nothing to
    // remove. Removal errors go into ec, so the original failure is the one reported.
    if (!partial.empty()) {
      fs::remove(partial, ec);
      fs::remove(owner_record(archive), ec);
    }
    // Our own refusals say why; the text of a library or of the database stays in the log.
    if (dynamic_cast<const PracticeExportError*>(&e)) throw;
    throw PracticeExportError("les données n'ont pas pu être écrites dans l'archive");
  }
}

// Runs the dataset tasks on the export's session and on up to two more sessions of their own, each thread
// taking the next task not yet begun: the assessments, billing sessions and appointments, the longest,
// begin first. The first failure stops the taking of new tasks and is raised once every thread is done.
void RGPDExportService::run_in_parallel(Work& w, const std::vector<std::function<void(sql::Session&)>>& tasks) {
  // Positions in the list that write_datasets builds: 2 is the assessments, 4 the billing
  // sessions, 6 the appointments. A task inserted before them there shifts these numbers. With its
  // nine tasks the order becomes 2, 4, 6, 0, 1, 3, 5, 7, 8.
  static constexpr std::size_t kFirst[] = {2, 4, 6};
  std::vector<std::size_t> order;
  for (const std::size_t i : kFirst)
    if (i < tasks.size()) order.push_back(i);
  for (std::size_t i = 0; i < tasks.size(); ++i)
    if (std::find(order.begin(), order.end(), i) == order.end()) order.push_back(i);
  // Position in order, not a task number. fetch_add gives each value to one thread, so no task
  // runs twice.
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex failure_lock;
  std::exception_ptr failure;
  // Only for use inside a catch block, where current_exception() has something to return. The flag
  // is set after the exception is stored.
  const auto fail = [&] {
    std::lock_guard<std::mutex> hold(failure_lock);
    if (!failure) failure = std::current_exception();
    failed = true;
  };
  // Run by the helpers and the calling thread alike. It catches what a task throws, since an
  // exception leaving a helper would end the program, and one leaving the caller's run would skip
  // the joins.
  const auto work = [&](sql::Session& s) {
    while (!failed) {
      const std::size_t i = next.fetch_add(1);
      if (i >= order.size()) return;
      try {
        tasks[order[i]](s);
      } catch (...) {
        fail();
      }
    }
  };
  // The helpers' sessions are taken here, before any task begins, so that no thread ever waits for a
  // connection while another holds one; without a spare connection or thread, fewer threads do the work.
  std::vector<std::optional<sql::Session>> sessions;
  std::vector<std::thread> helpers;
  // Each helper keeps a reference to its session inside this vector. Reserving both places
  // prevents a reallocation, which would move the first session while its thread uses it.
  sessions.reserve(2);
  // With two helpers, three datasets run at once. Each can use its task's thread, a page reader
  // and two writers, so up to twelve threads are active.
  for (int n = 0; n < 2; ++n) {
    try {
      sessions.emplace_back(db_->session());
    } catch (const std::exception& e) {
      QN_LOG_WARNING("Export RGPD: connexion supplémentaire indisponible: {}", e.what());
      break;
    }
    try {
      helpers.emplace_back([&work, &session = *sessions.back()] { work(session); });
    } catch (const std::system_error& e) {
      QN_LOG_WARNING("Export RGPD: fil de travail supplémentaire impossible: {}", e.what());
      // The session just opened has no thread to use it, so it is given back and not held during
      // the whole run.
      sessions.pop_back();
      break;
    }
  }
  // The calling thread works too, so every task still runs when no helper could be started.
  work(w.session());
  // Must come before any throw: the helpers use the sessions, the counters and the task list, all
  // of which end with this function or its caller.
  for (auto& t : helpers) t.join();
  if (failure) std::rethrow_exception(failure);
}

// Each dataset has its own DatasetWriter and its own counter in stats_, which is why the tasks can
// raise the counters side by side without a lock. Two tasks must not share a counter.
void RGPDExportService::write_datasets(Work& w) {
  const fs::path& root = w.root();
  const bool sheets = options_.spreadsheets;
  const sql::Params cab{{"c", cabinet_id_}};
  const auto backend = w.session().backend();
  const PracticeExportScope& scope = w.scope;
  // Used here for the document list and made the same way in copy_files, so listed documents and
  // copied files follow the same patients.
  const std::string document_patients = documents_of_patients(scope);
  const fs::path& pieces = w.builder->pieces_folder();
  // A dataset's files, once complete, join the archive's pieces.
  const auto keep = [&](DatasetWriter& out) {
    // close() raises any failure of the writers, and then no piece of the dataset is added. This
    // runs on the thread that made the dataset, so the builder must accept calls from several
    // threads.
    out.close();
    w.builder->add(std::move(out.pieces()));
  };
  // Each dataset is a task that reads through the session it is handed; they run side by side (see
  // run_in_parallel), the audit rows last, since they depend on the patients' count.
  std::vector<std::function<void(sql::Session&)>> tasks;

  // Users: never a password hash.
  tasks.emplace_back([&](sql::Session& s) {
    // Users, absences and expenses take only the practice parameter; the scope's conditions apply
    // to the other datasets.
    DatasetWriter out(root, pieces, "utilisateurs.json", "Utilisateurs", sheets);
    each_row(s,
             "SELECT u.id, u.first_name, u.last_name, u.email, u.phone, r.name AS role_name, u.numero_rpps, "
             "u.last_login, u.created_at, u.is_active FROM users u LEFT JOIN roles r ON r.id = u.role_id "
             "WHERE u.cabinet_id = :c AND u.id > :after ORDER BY u.id",
             cab, "id", [&](const sql::Row& r) {
               out.add({{"id", r["id"].as_int()},
                        {"nom_complet", full_name(r["first_name"], r["last_name"])},
                        {"prenom", export_text(r["first_name"])},
                        {"nom", export_text(r["last_name"])},
                        {"email", export_text(r["email"])},
                        {"telephone", export_text(r["phone"])},
                        {"role", export_text(r["role_name"])},
                        {"numero_rpps", export_text(r["numero_rpps"])},
                        {"derniere_connexion", export_iso(r["last_login"])},
                        {"date_creation", export_iso(r["created_at"])},
                        {"actif", r["is_active"].as_bool()}});
             });
    keep(out);
  });
  tasks.emplace_back([&](sql::Session& s) {
    // The scope condition names the alias p, so the table must keep it. The same holds for b, r
    // and s in the statements below.
    DatasetWriter out(root, pieces, "patients/patients.json", "Patients", sheets);
    each_row(s,
             "SELECT p.id, p.nom, p.prenom, p.date_naissance, p.sexe, p.email, p.telephone, p.adresse, p.code_postal, "
             "p.ville, p.numero_securite_sociale, p.medecin_traitant, p.medecin_prescripteur, p.notes_internes, "
             "p.is_active, p.created_at, p.updated_at FROM patients p WHERE p.cabinet_id = :c AND " +
                 scope.patients.condition + " AND p.id > :after ORDER BY p.id",
             with(cab, scope.patients), "id", [&](const sql::Row& r) {
               out.add({{"id", r["id"].as_int()},
                        {"nom", export_text(r["nom"])},
                        {"prenom", export_text(r["prenom"])},
                        {"date_naissance", export_day(r["date_naissance"])},
                        {"sexe", export_text(r["sexe"])},
                        {"email", export_text(r["email"])},
                        {"telephone", export_text(r["telephone"])},
                        {"telephone_secondaire", nullptr},
                        {"adresse", export_text(r["adresse"])},
                        {"code_postal", export_text(r["code_postal"])},
                        {"ville", export_text(r["ville"])},
                        {"numero_securite_sociale", export_text(r["numero_securite_sociale"])},
                        {"medecin_traitant", export_text(r["medecin_traitant"])},
                        {"medecin_prescripteur", export_text(r["medecin_prescripteur"])},
                        {"notes", export_text(r["notes_internes"])},
                        {"actif", r["is_active"].as_bool()},
                        {"date_creation", export_iso(r["created_at"])},
                        {"date_modification", export_iso(r["updated_at"])}});
               // Besides the README, this count decides which audit rows are exported and what
               // scope_lines says, so it must be raised once for each patient written.
               ++stats_.patients;
             });
    keep(out);
  });
  // Assessments: their own columns after the fixed keys, the type and the patient joined.
  tasks.emplace_back([&](sql::Session& s) {
    // The joined columns carry the prefix export_patient or export_type so that they do not clash
    // with the model's own columns. Left joins keep an assessment whose patient or type row is
    // gone; its patient name is then null.
    DatasetWriter out(root, pieces, "clinique/bilans.json", "Bilans", sheets);
    const auto& model = models::Bilan::fields();
    each_row(s,
             "SELECT " + model.select_list(backend, "b") +
                 ", p.prenom AS export_patient_prenom, p.nom AS export_patient_nom, t.name AS export_type_name "
                 "FROM bilans b LEFT JOIN patients p ON p.id = b.patient_id "
                 "LEFT JOIN assessment_types t ON t.id = b.assessment_type_id AND t.cabinet_id = b.cabinet_id "
                 "WHERE b.cabinet_id = :c AND " + scope.bilans.condition + " AND b.id > :after ORDER BY b.id",
             with(cab, scope.bilans), "id", [&](const sql::Row& r) {
               const models::Bilan b = model.from_row(r);
               std::string label;
               // The label comes from the first source available: the practice's own type, then
               // the legacy code, then the label given for no type at all.
               if (!r["export_type_name"].is_null()) label = r["export_type_name"].as_string();
               else if (b.type_bilan_legacy && !b.type_bilan_legacy->empty())
                 label = models::Bilan::get_type_label(*b.type_bilan_legacy);
               else label = models::Bilan::get_type_label(std::nullopt);
               Json dict = b.to_dict();
               // Nine fixed keys, always in this order at the front of the record. Those set to
               // null here take the assessment's value in the loop below if to_dict has a key of
               // that name.
               Json rec = {{"id", b.id},
                           {"patient_id", b.patient_id},
                           {"patient_nom", r["export_patient_nom"].is_null()
                                               ? Json(nullptr)
                                               : Json(full_name(r["export_patient_prenom"], r["export_patient_nom"]))},
                           {"type_bilan", label},
                           {"date_bilan", dict.contains("date_bilan") ? dict["date_bilan"] : Json(nullptr)},
                           {"motif_consultation", nullptr},
                           {"conclusion", nullptr},
                           {"observations", nullptr},
                           {"date_creation", export_iso(b.date_creation)}};
               // Appended in order; a column named as a fixed key gives that key its value in its first place.
               // (Assigning by key would search the growing record for each of the ~180 columns.)
               auto& fields = static_cast<Json::object_t::Container&>(rec.get_ref<Json::object_t&>());
               const std::size_t fixed = fields.size();
               // Room for every column at once, so the pairs are not moved again while the record
               // grows.
               fields.reserve(fixed + dict.size());
               for (auto& [key, value] : dict.get_ref<Json::object_t&>()) {
                 // The two ids already stand at the front with their values, and the practice's id
                 // is left out of the record.
                 if (key == "id" || key == "patient_id" || key == "cabinet_id") continue;
                 if (key == "date_creation") continue;  // keeps its first place, ISO written above
                 // Searches the nine fixed places only. A column called "conclusion" replaces the
                 // null put there above; one with no fixed place is added at the end.
                 std::size_t at = 0;
                 while (at < fixed && fields[at].first != key) ++at;
                 if (at < fixed) fields[at].second = std::move(value);
                 else fields.emplace_back(key, std::move(value));
               }
               out.add(std::move(rec));
               ++stats_.bilans;
             });
    keep(out);
  });
  tasks.emplace_back([&](sql::Session& s) {
    // The keys objectifs, exercices and progression are written with null in every record, so the
    // table has their columns, all empty.
    DatasetWriter out(root, pieces, "clinique/seances_cliniques.json", "Séances cliniques", sheets);
    each_row(s,
             "SELECT r.id, r.patient_id, r.date_seance, r.type_reeducation, r.duree, r.observations, r.created_at "
             "FROM seances_reeducation r WHERE r.cabinet_id = :c AND " + scope.seances.condition +
                 " AND r.id > :after ORDER BY r.id",
             with(cab, scope.seances), "id", [&](const sql::Row& r) {
               out.add({{"id", r["id"].as_int()},
                        {"patient_id", r["patient_id"].as_int()},
                        {"date_seance", export_day(r["date_seance"])},
                        {"type_seance", export_text(r["type_reeducation"])},
                        {"duree_minutes", export_int(r["duree"])},
                        {"objectifs", nullptr},
                        {"exercices", nullptr},
                        {"observations", export_text(r["observations"])},
                        {"progression", nullptr},
                        {"date_creation", export_iso(r["created_at"])}});
               ++stats_.seances_cliniques;
             });
    keep(out);
  });
  tasks.emplace_back([&](sql::Session& s) {
    // Amounts that are null in the database come out as 0, whereas missing payment and sending
    // dates stay null. The left join keeps sessions whose act type no longer exists.
    DatasetWriter out(root, pieces, "comptabilite/seances.json", "Séances comptables", sheets);
    each_row(s,
             "SELECT s.id, s.patient_id, s.date_seance, a.nom AS acte_nom, s.montant_total, s.part_ameli, "
             "s.part_mutuelle, s.statut, s.type_reglement, s.date_paiement, s.date_envoi_fse, s.commentaire_seance, "
             "s.created_at FROM seances s LEFT JOIN acte_types a ON a.id = s.acte_type_id "
             "WHERE s.cabinet_id = :c AND " + scope.comptabilite.condition + " AND s.id > :after ORDER BY s.id",
             with(cab, scope.comptabilite), "id", [&](const sql::Row& r) {
               out.add({{"id", r["id"].as_int()},
                        {"patient_id", r["patient_id"].as_int()},
                        {"date_seance", export_day(r["date_seance"])},
                        {"acte", export_text(r["acte_nom"])},
                        {"montant_total", export_amount(r["montant_total"])},
                        {"part_ameli", export_amount(r["part_ameli"])},
                        {"part_mutuelle", export_amount(r["part_mutuelle"])},
                        {"statut", export_text(r["statut"])},
                        {"type_reglement", export_text(r["type_reglement"])},
                        {"date_paiement", export_day(r["date_paiement"])},
                        {"date_envoi_fse", export_day(r["date_envoi_fse"])},
                        {"commentaire", export_text(r["commentaire_seance"])},
                        {"date_creation", export_iso(r["created_at"])}});
               ++stats_.seances_comptables;
             });
    keep(out);
  });
  tasks.emplace_back([&](sql::Session& s) {
    // Documents have no owner condition of their own: they are limited through their patient, so
    // the parameters are those of the patients filter.
    DatasetWriter out(root, pieces, "documents/liste_documents.json", "Documents", sheets);
    const auto& model = models::Document::fields();
    each_row(s,
             "SELECT " + model.select_list(backend, "d") + " FROM documents d WHERE d.cabinet_id = :c" +
                 document_patients + " AND d.id > :after ORDER BY d.id",
             with(cab, scope.patients), "id", [&](const sql::Row& r) {
               const models::Document d = model.from_row(r);
               Json contenu = d.get_contenu_parsed();
               // A document without content gets an empty text, so the key holds a string or the
               // parsed content but not null.
               if (contenu.is_null()) contenu = "";
               out.add({{"id", d.id},
                        {"patient_id", d.patient_id},
                        {"type_document", d.type_document},
                        {"date_document", export_day(d.date_document)},
                        {"contenu", contenu},
                        {"lieu_signature", export_text(d.lieu_signature)},
                        {"fichier", export_text(d.docx_path)},
                        {"date_creation", export_iso(d.created_at)}});
               ++stats_.documents;
             });
    keep(out);
  });
  tasks.emplace_back([&](sql::Session& s) {
    // Here p is the booked service, not the patient; the planning condition names only r, so the
    // two do not collide. Start and end keep their time of day, unlike the dates of sessions.
    DatasetWriter out(root, pieces, "planning/rendez_vous.json", "Rendez-vous", sheets);
    each_row(s,
             "SELECT r.id, r.patient_id, r.date_debut, r.date_fin, p.nom AS prestation_nom, r.statut, r.motif, "
             "r.notes, r.rappel_envoye, r.created_at FROM rendezvous r LEFT JOIN prestations p ON p.id = r.prestation_id "
             "WHERE r.cabinet_id = :c AND " + scope.planning.condition + " AND r.id > :after ORDER BY r.id",
             with(cab, scope.planning), "id", [&](const sql::Row& r) {
               out.add({{"id", r["id"].as_int()},
                        {"patient_id", r["patient_id"].as_int()},
                        {"date_debut", export_iso(r["date_debut"])},
                        {"date_fin", export_iso(r["date_fin"])},
                        {"prestation", export_text(r["prestation_nom"])},
                        {"statut", export_text(r["statut"])},
                        {"motif", export_text(r["motif"])},
                        {"notes", export_text(r["notes"])},
                        {"rappel_envoye", r["rappel_envoye"].is_null() ? Json(nullptr) : Json(r["rappel_envoye"].as_bool())},
                        {"date_creation", export_iso(r["created_at"])}});
               ++stats_.rendez_vous;
             });
    keep(out);
  });
  tasks.emplace_back([&](sql::Session& s) {
    DatasetWriter out(root, pieces, "planning/absences.json", "Absences", sheets);
    each_row(s,
             "SELECT id, date_debut, date_fin, type_absence, motif, created_at FROM absences "
             "WHERE cabinet_id = :c AND id > :after ORDER BY id",
             cab, "id", [&](const sql::Row& r) {
               out.add({{"id", r["id"].as_int()},
                        {"date_debut", export_day(r["date_debut"])},
                        {"date_fin", export_day(r["date_fin"])},
                        {"type_absence", export_text(r["type_absence"])},
                        {"motif", export_text(r["motif"])},
                        {"date_creation", export_iso(r["created_at"])}});
             });
    keep(out);
  });
  tasks.emplace_back([&](sql::Session& s) {
    // The tax rate takes the same path as the amounts: 550 hundredths come out as 5.5, and a
    // missing rate as 0.
    DatasetWriter out(root, pieces, "comptabilite/depenses.json", "Dépenses", sheets);
    each_row(s,
             "SELECT d.id, d.date_depense, d.fournisseur, c.nom AS categorie_nom, d.description, d.montant_ht, "
             "d.tva_taux, d.montant_ttc, d.created_at FROM depenses d LEFT JOIN categories_depenses c "
             "ON c.id = d.categorie_id WHERE d.cabinet_id = :c AND d.id > :after ORDER BY d.id",
             cab, "id", [&](const sql::Row& r) {
               out.add({{"id", r["id"].as_int()},
                        {"date_depense", export_day(r["date_depense"])},
                        {"fournisseur", export_text(r["fournisseur"])},
                        {"categorie", export_text(r["categorie_nom"])},
                        {"description", export_text(r["description"])},
                        {"montant_ht", export_amount(r["montant_ht"])},
                        {"tva_taux", export_amount(r["tva_taux"])},
                        {"montant_ttc", export_amount(r["montant_ttc"])},
                        {"date_creation", export_iso(r["created_at"])}});
               ++stats_.depenses;
             });
    keep(out);
  });
  // The tasks hold references to the local variables above. This is sound because the call returns
  // only after every helper is joined; stats_ is then complete for the audit rows below.
  run_in_parallel(w, tasks);

  {  // The 1,000 newest audit rows, newest first: one statement, no paging needed. An archive without every
     // patient of the practice holds the requester's own actions only, not the colleagues' history.
    sql::Session& s = w.session();
    DatasetWriter out(root, pieces, "audit/historique_acces.json", "Historique accès", sheets);
    // With 40 of 120 patients exported, the archive holds the requester's own actions; with 120 of
    // 120 it holds everyone's, though the scope is limited. scope_lines makes the same comparison
    // for its sentence and must stay in step.
    const bool own_history = scope.limited && stats_.patients < scope.practice_patients;
    sql::Params params = cab;
    // Bound only when the statement below names it.
    if (own_history) params.emplace_back("requester", scope.requester);
    // The second sort key, the id, gives rows with the same timestamp a fixed order, so the cut at
    // 1,000 rows is the same each time.
    const auto rows = s.query(
        "SELECT a.id, a.timestamp, u.first_name, u.last_name, a.user_id, a.action, a.details, a.ip_address "
        "FROM audit_logs a LEFT JOIN users u ON u.id = a.user_id WHERE a.cabinet_id = :c" +
            std::string(own_history ? " AND a.user_id = :requester" : "") +
            " ORDER BY a.timestamp DESC, a.id DESC LIMIT 1000",
        params);
    for (const auto& r : rows)
      out.add({{"id", r["id"].as_int()},
               {"date", export_iso(r["timestamp"])},
               {"utilisateur", r["first_name"].is_null() && r["last_name"].is_null()
                                   ? Json(nullptr)
                                   : Json(full_name(r["first_name"], r["last_name"]))},
               {"action", export_text(r["action"])},
               {"details", export_text(r["details"])},
               {"adresse_ip", export_text(r["ip_address"])}});
    keep(out);
  }
}

// Copies document files and patient files into one folder of the archive. Files that cannot be
// read, deciphered or accepted are left out and the export goes on; only those copied count in
// fichiers_s3.
void RGPDExportService::copy_files(Work& w) {
  const fs::path folder = w.root() / "documents" / "fichiers";
  // The slash is part of the test: "7" alone would also accept the paths of practice 70.
  const std::string prefix = std::to_string(cabinet_id_) + "/";
  const PracticeExportScope& scope = w.scope;
  const sql::Params cab{{"c", cabinet_id_}};
  const std::string document_patients = documents_of_patients(scope);
  std::unordered_set<std::string> used;  // entry names already taken, for numbering duplicates

  // "scan.pdf" already taken gives "scan_2.pdf", then "scan_3.pdf": the number is put before the
  // extension and always built from the first name. A name without a dot, or with its only dot in
  // front, gets the number at the end.
  const auto unique_name = [&](std::string name) {
    std::string candidate = name;
    for (int n = 2; used.contains(candidate); ++n) {
      const auto dot = name.rfind('.');
      candidate = dot == std::string::npos || dot == 0 ? name + "_" + std::to_string(n)
                                                       : name.substr(0, dot) + "_" + std::to_string(n) + name.substr(dot);
    }
    used.insert(candidate);
    return candidate;
  };

  // Streams one stored file to the folder, deciphers it when it is enciphered; false when it is not copied.
  const auto copy_one = [&](const std::string& stored, const std::string& name) -> bool {
    // The stored path comes from the database, so it must lie in the practice's own folder and
    // pass the storage service's path check before it is read. A refused path is logged and
    // skipped.
    if (!stored.starts_with(prefix) || !StorageService::is_safe_relative_path(stored)) {
      QN_LOG_WARNING("Export RGPD du cabinet {}: fichier hors du cabinet ignoré: {}", cabinet_id_, stored);
      return false;
    }
    const fs::path target = folder / name;
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("écriture impossible dans le dossier de travail");
    std::uint64_t size = 0;
    // The first function writes a piece and answers false when the disk refuses it. The second
    // empties the target and sets the size back to 0, so that a transfer started again does not
    // append to the bytes of the attempt before.
    s3::Sink sink{[&](const char* data, std::size_t n) {
                    out.write(data, static_cast<std::streamsize>(n));
                    size += n;
                    return static_cast<bool>(out);
                  },
                  [&] {
                    out.close();
                    out.open(target, std::ios::binary | std::ios::trunc);
                    size = 0;
                  }};
    const bool read = storage_->stream_file(stored, sink);
    out.close();
    std::error_code ec;
    // An empty file counts as not copied, as does one the storage or the disk refused; only the
    // unreadable one is logged. The target is removed so that no partial file enters the archive.
    if (!read || size == 0 || !out) {
      if (!read) QN_LOG_WARNING("Export RGPD: fichier illisible ignoré: {}", stored);
      fs::remove(target, ec);
      return false;
    }
    // Recognised from the copied file itself, so plain and enciphered files can lie side by side
    // in the storage. Deciphering loads the whole file in memory, whereas a plain file is only
    // streamed.
    if (file_cipher::looks_encrypted(target)) {
      bool opened = false;
      if (options_.file_key) {
        try {
          std::ifstream in(target, std::ios::binary);
          const crypto::Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
          in.close();
          const crypto::Bytes plain = file_cipher::decrypt_stored(bytes, *options_.file_key);
          // The plain content replaces the enciphered one under the same name; the input was
          // closed just above, before this truncates the file.
          std::ofstream again(target, std::ios::binary | std::ios::trunc);
          again.write(reinterpret_cast<const char*>(plain.data()), static_cast<std::streamsize>(plain.size()));
          again.close();
          // An empty result counts as a failure, in line with the rule for empty files above.
          opened = static_cast<bool>(again) && !plain.empty();
        } catch (const std::exception& e) {
          QN_LOG_WARNING("Export RGPD: fichier non déchiffrable {}: {}", stored, e.what());
        }
      }
      // Reached with no key, with a failed deciphering or with a failed write. The enciphered copy
      // is removed, and the path is kept for the README, so the reader learns which file is
      // absent.
      if (!opened) {
        fs::remove(target, ec);
        undecipherable_.push_back(stored);
        return false;
      }
    }
    return true;
  };

  // An error in this statement ends the export, unlike the patient files below, whose reading
  // errors are only logged.
  each_row(w.session(),
           "SELECT d.id, d.type_document, d.docx_path FROM documents d WHERE d.cabinet_id = :c AND d.docx_path IS NOT NULL "
           "AND d.docx_path <> ''" + document_patients + " AND d.id > :after ORDER BY d.id",
           with(cab, scope.patients), "id", [&](const sql::Row& r) {
             const std::string stored = r["docx_path"].as_string();
             try {
               // Document 12 of type "ordonnance" stored as "7/docs/a.pdf" becomes
               // "doc_12_ordonnance_a.pdf". Both texts are cleaned, since the type too could hold
               // a slash.
               const std::string name = unique_name("doc_" + std::to_string(r["id"].as_int()) + "_" +
                                                    clean_segment(r["type_document"].as_string()) + "_" +
                                                    clean_segment(stored));
               if (copy_one(stored, name)) ++stats_.fichiers_s3;
               else used.erase(name);
             } catch (const std::exception& e) {
               QN_LOG_WARNING("Erreur lors de la copie du document {}: {}", r["id"].as_int(), e.what());
             }
           });
  try {
    each_row(w.session(),
             "SELECT f.id, f.patient_id, f.storage_path FROM patient_files f JOIN patients p ON p.id = f.patient_id "
             "WHERE p.cabinet_id = :c AND " + scope.patients.condition + " AND f.id > :after ORDER BY f.id",
             with(cab, scope.patients), "id", [&](const sql::Row& r) {
               const std::string stored = r["storage_path"].as_string();
               try {
                 const std::string name =
                     unique_name("patient_" + std::to_string(r["patient_id"].as_int()) + "_" + clean_segment(stored));
                 if (copy_one(stored, name)) ++stats_.fichiers_s3;
                 else used.erase(name);
               } catch (const std::exception& e) {
                 QN_LOG_WARNING("Erreur lors de la copie du fichier patient {}: {}", r["id"].as_int(), e.what());
               }
             });
  } catch (const std::exception& e) {
    QN_LOG_WARNING("Erreur lors de la lecture des fichiers patients: {}", e.what());
  }
}

namespace {

// Aligns the colons by counting characters: UTF-8 continuation bytes are skipped, so "Dépenses"
// counts 8 and not 9, and gets 18 blanks. The width of 26 is that of the longest label in use,
// "Fichiers copiés (PDF/DOCX)"; a longer one would get no padding.
std::string stat_line(const std::string& label, std::int64_t value) {
  std::size_t chars = 0;
  for (unsigned char c : label)
    if ((c & 0xC0) != 0x80) ++chars;
  return "  " + label + std::string(chars < 26 ? 26 - chars : 0, ' ') + ": " + std::to_string(value) + "\n";
}

std::string section(const std::string& title) {
  return "\n" + kDash80 + "\n" + std::string(24, ' ') + title + "\n" + kDash80 + "\n";
}

}  // namespace

// Whose patients the archive holds: the whole practice's, or those of the users who opened theirs to the
// requester, named, with what the rest of a limited archive holds.
std::string RGPDExportService::scope_lines(Work& w) {
  // The result depends on the scope and on the final number of patients, so this is right only
  // after write_datasets.
  const PracticeExportScope& scope = w.scope;
  if (!scope.limited) return "Patients : tous les patients du cabinet\n";
  std::vector<std::string> names;
  if (!scope.patient_owners.empty()) {
    sql::Params params{{"c", cabinet_id_}};
    std::string in;
    // Two owners give ":u0, :u1" with one parameter for each. The ids are bound and not written
    // into the text, and the list is never empty here, since "IN ()" is not valid in every
    // database.
    for (std::size_t i = 0; i < scope.patient_owners.size(); ++i) {
      in += (i ? ", :u" : ":u") + std::to_string(i);
      params.emplace_back("u" + std::to_string(i), scope.patient_owners[i]);
    }
    // The database may return the users in any order, hence this list and the reordering below. An
    // owner who has no row in this practice gets no name.
    std::vector<std::pair<std::int64_t, std::string>> found;
    for (const auto& r : w.session().query("SELECT id, first_name, last_name FROM users WHERE cabinet_id = :c AND id IN (" +
                                               in + ")",
                                           params))
      found.emplace_back(r["id"].as_int(), full_name(r["first_name"], r["last_name"]));
    // In the order of the list: the requester first, then the colleagues.
    for (const auto id : scope.patient_owners)
      for (const auto& [user, name] : found)
        if (user == id) names.push_back(name);
  }
  std::string t = "Exporté par : " + (names.empty() ? std::string("utilisateur inconnu") : names.front()) + "\n";
  // The opposite of the test for the audit rows, within a limited scope. The last sentence about
  // the access history is added in exactly the case where those rows were restricted.
  const bool every_patient = stats_.patients >= scope.practice_patients;
  if (every_patient) {
    t += "Patients : tous les patients du cabinet\n";
  } else {
    t += "Patients : ceux de ";
    for (std::size_t i = 0; i < names.size(); ++i) t += (i ? ", " : "") + names[i];
    t += " (les patients que vous pouvez ouvrir)\n";
  }
  // This paragraph stops without a line feed, so that the sentence added next can follow on the
  // same line; either branch then ends it.
  t += "Les bilans, séances, rendez-vous, documents et fichiers sont ceux que vous pouvez ouvrir : les vôtres\n"
       "et ceux que vos collègues vous ont partagés.";
  t += every_patient ? "\n" : " L'historique d'accès ne contient que vos propres actions.\n";
  return t;
}

// Prints the counters and the undeciphered paths as they stand now, so any step that changes them
// has to run before. scope_lines also needs the session, which is still open at this point.
void RGPDExportService::write_readme(Work& w, const std::string& cabinet_name) {
  const auto c = civil_of(options_.export_date);
  std::string t;
  t += kRule80 + "\n" + std::string(20, ' ') + "EXPORT RGPD - DONNÉES DU CABINET\n" + kRule80 + "\n\n";
  t += "Date de l'export : " + two(c.day) + "/" + two(c.month) + "/" + std::to_string(c.year) + " à " + two(c.hour) +
       ":" + two(c.minute) + " (UTC)\n";
  t += "Cabinet : " + cabinet_name + "\n";
  t += scope_lines(w);
  t += std::string("Version de l'export : ") + EXPORT_VERSION + "\n";

  t += section("CONFORMITÉ RGPD");
  t += "Cet export est réalisé conformément à l'Article 20 du Règlement Général sur la Protection des\n"
       "Données (RGPD) : « Droit à la portabilité des données ».\n\n"
       "Les données vous sont fournies dans un format :\n"
       "  - structuré (fichiers classés par catégorie),\n"
       "  - couramment utilisé (Excel, JSON),\n"
       "  - lisible par machine.\n\n";
  t += std::string("Responsable du traitement : ") + RESPONSABLE_TRAITEMENT + "\n";

  t += section("CONTENU DE L'EXPORT");
  // Fixed text, not drawn from the files written: a dataset added or moved in write_datasets has
  // to be entered here by hand.
  t += " STRUCTURE DES DOSSIERS :\n\n"
       " export_rgpd/\n"
       " ├── cabinet.json                  Informations du cabinet et de l'export\n"
       " ├── utilisateurs.json / .xlsx     Utilisateurs du cabinet (sans mot de passe)\n"
       " ├── patients/\n"
       " │   └── patients.json / .xlsx     Dossiers patients\n"
       " ├── clinique/\n"
       " │   ├── bilans.json / .xlsx       Bilans cliniques\n"
       " │   └── seances_cliniques.json / .xlsx   Séances de rééducation\n"
       " ├── comptabilite/\n"
       " │   ├── seances.json / .xlsx      Séances facturées\n"
       " │   └── depenses.json / .xlsx     Dépenses du cabinet\n"
       " ├── documents/\n"
       " │   ├── liste_documents.json / .xlsx   Liste des documents\n"
       " │   └── fichiers/                 Copies des ordonnances et attestations\n"
       " ├── planning/\n"
       " │   ├── rendez_vous.json / .xlsx  Rendez-vous\n"
       " │   └── absences.json / .xlsx     Absences\n"
       " ├── audit/\n"
       " │   └── historique_acces.json / .xlsx   Historique des 1000 derniers accès\n"
       " ├── README.txt                    Ce fichier\n"
       " └── SCHEMA.md                     Description des principaux champs\n";

  t += section("STATISTIQUES DE L'EXPORT");
  t += stat_line("Patients exportés", stats_.patients);
  t += stat_line("Bilans cliniques", stats_.bilans);
  t += stat_line("Séances cliniques", stats_.seances_cliniques);
  t += stat_line("Séances comptables", stats_.seances_comptables);
  t += stat_line("Documents", stats_.documents);
  t += stat_line("Rendez-vous", stats_.rendez_vous);
  t += stat_line("Dépenses", stats_.depenses);
  t += stat_line("Fichiers copiés (PDF/DOCX)", stats_.fichiers_s3);
  // Shown only when at least one file stayed enciphered. The paths are those of the storage, which
  // also appear under "fichier" in the document list, so the reader can match them.
  if (!undecipherable_.empty()) {
    t += "\n  Fichiers non déchiffrables (clé du cabinet indisponible lors de l'export) :\n";
    for (const auto& path : undecipherable_) t += "    - " + path + "\n";
  }

  t += section("FORMAT DES DATES");
  t += "Toutes les dates suivent la norme ISO 8601 : \"AAAA-MM-JJTHH:MM:SS\"\n"
       "Exemple : 2026-01-22T11:30:00\n";

  t += section("CONTACT ET SUPPORT");
  t += "Pour toute question concernant cet export ou vos droits RGPD :\n";
  if (!options_.support_contact_email.empty()) t += "Email : " + options_.support_contact_email + "\n";
  else t += "Contactez l'administrateur de votre installation.\n";
  t += "\n" + kRule80 + "\n";

  // Binary mode keeps the line ends as written on every platform.
  std::ofstream out(w.root() / "README.txt", std::ios::binary);
  out << t;
  out.close();
  if (!out) throw std::runtime_error("écriture du README impossible");
}

// Writes a Markdown description of the main fields from a table in the code. Nothing ties the
// table to the records, so a key renamed in write_datasets must be renamed here as well.
void RGPDExportService::write_schema(Work& w) {
  // Plain pointers are enough, as they point to string literals, which last as long as the
  // program.
  struct SchemaField {
    const char* name;
    const char* type;
    const char* description;
  };
  struct SchemaSection {
    const char* heading;
    std::vector<SchemaField> fields;
  };
  const std::vector<SchemaSection> sections = {
      {"Patients (patients/patients.json)",
       {{"id", "Entier", "Identifiant unique du patient"},
        {"nom", "Texte", "Nom de famille"},
        {"prenom", "Texte", "Prénom"},
        {"date_naissance", "Date ISO", "Date de naissance"},
        {"sexe", "Texte", "Genre (M/F)"},
        {"email", "Texte", "Adresse e-mail"},
        {"telephone", "Texte", "Numéro de téléphone"},
        {"adresse", "Texte", "Adresse postale"},
        {"code_postal", "Texte", "Code postal"},
        {"ville", "Texte", "Ville"},
        {"numero_securite_sociale", "Texte", "Numéro de sécurité sociale"},
        {"medecin_traitant", "Texte", "Médecin traitant"},
        {"notes", "Texte", "Notes internes"},
        {"actif", "Booléen", "Patient actif ou archivé"},
        {"date_creation", "Date ISO", "Date de création du dossier"}}},
      {"Bilans (clinique/bilans.json)",
       {{"id", "Entier", "Identifiant unique du bilan"},
        {"patient_id", "Entier", "Identifiant du patient"},
        {"type_bilan", "Texte", "Type de bilan"},
        {"date_bilan", "Date ISO", "Date du bilan"},
        {"motif_consultation", "Texte", "Motif de la consultation"},
        {"conclusion", "Texte", "Conclusion du bilan"}}},
      {"Séances comptables (comptabilite/seances.json)",
       {{"id", "Entier", "Identifiant unique de la séance"},
        {"patient_id", "Entier", "Identifiant du patient"},
        {"date_seance", "Date ISO", "Date de la séance"},
        {"acte", "Texte", "Acte facturé"},
        {"montant_total", "Décimal", "Montant total (€)"},
        {"part_ameli", "Décimal", "Part remboursée par l'Assurance Maladie (€)"},
        {"part_mutuelle", "Décimal", "Part remboursée par la mutuelle (€)"},
        {"statut", "Texte", "Statut du paiement"},
        {"type_reglement", "Texte", "Mode de règlement"}}},
      {"Documents (documents/liste_documents.json)",
       {{"id", "Entier", "Identifiant unique du document"},
        {"patient_id", "Entier", "Identifiant du patient"},
        {"type_document", "Texte", "Type de document (ordonnance, attestation...)"},
        {"date_document", "Date ISO", "Date du document"},
        {"contenu", "Texte/Liste", "Contenu du document (liste des prescriptions pour une ordonnance)"},
        {"fichier", "Texte", "Chemin du fichier DOCX stocké"}}},
      {"Rendez-vous (planning/rendez_vous.json)",
       {{"id", "Entier", "Identifiant unique du rendez-vous"},
        {"patient_id", "Entier", "Identifiant du patient"},
        {"date_debut", "Date ISO", "Début du rendez-vous (heure locale)"},
        {"date_fin", "Date ISO", "Fin du rendez-vous (heure locale)"},
        {"prestation", "Texte", "Prestation réservée"},
        {"statut", "Texte", "Statut du RDV (confirmé/annulé/...)"}}},
      {"Historique d'accès (audit/historique_acces.json)",
       {{"date", "Date ISO", "Date et heure de l'action"},
        {"utilisateur", "Texte", "Utilisateur ayant réalisé l'action"},
        {"action", "Texte", "Action réalisée"},
        {"details", "Texte", "Détails de l'action"},
        {"adresse_ip", "Texte", "Adresse IP de connexion"}}},
  };
  std::string t = "# Schéma des données exportées\n\n"
                  "Ce document décrit les principaux champs des fichiers de l'export, pour en faciliter la lecture "
                  "et la reprise dans un autre logiciel.\n";
  // Each section becomes a heading and a three-column table. Texts go in unescaped, so a
  // description containing a vertical bar would split its row into a fourth column.
  for (const auto& sec : sections) {
    t += std::string("\n## ") + sec.heading + "\n\n| Champ | Type | Description |\n|-------|------|-------------|\n";
    for (const auto& f : sec.fields)
      t += std::string("| `") + f.name + "` | " + f.type + " | " + f.description + " |\n";
  }
  t += "\n---\n\n*Export réalisé selon les recommandations de la CNIL pour l'exercice du droit à la portabilité des "
       "données.*\n";
  std::ofstream out(w.root() / "SCHEMA.md", std::ios::binary);
  out << t;
  // As with the other texts, the stream is tested after closing, so a write that fails while
  // flushing stops the export before it is compressed.
  out.close();
  if (!out) throw std::runtime_error("écriture du SCHEMA impossible");
}

}  // namespace qn::services
