/*
 * Sets up spdlog's default logger, escapes what goes into its lines and reports service outages
 * once each. init_console replaces the default logger, and enable_file_log adds a sink to
 * whichever logger is the default at that moment, so the console has to be set up first for both
 * to receive the same records. Both sinks and format_line take their formatter from make_formatter
 * and so share one layout. The outage functions keep one atomic flag per service and log only when
 * it changes.
 */
#include "framework/log/logging.hpp"
#include "framework/log/outage.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include "framework/text/utf8.hpp"

namespace qn::log {
namespace {

// Level names as operators expect them in the log file (INFO, WARNING, ...).
class LevelName final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    const char* name = "INFO";
    switch (msg.level) {
      case spdlog::level::trace: name = "TRACE"; break;
      case spdlog::level::debug: name = "DEBUG"; break;
      case spdlog::level::info: name = "INFO"; break;
      case spdlog::level::warn: name = "WARNING"; break;
      case spdlog::level::err: name = "ERROR"; break;
      case spdlog::level::critical: name = "CRITICAL"; break;
      default: break;
    }
    dest.append(name, name + std::strlen(name));
  }
  // spdlog calls this when a pattern formatter is itself cloned, so each copy owns its flag
  // objects.
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelName>(); }
};

// The message with its control characters written as escapes: a logged value (a name, an address sent by
// a client) can then never start a line of its own that reads as another record.
class EscapedMessage final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    static constexpr char kHex[] = "0123456789abcdef";
    const char* text = msg.payload.data();
    const std::size_t size = msg.payload.size();
    // Start of the run not yet copied: ordinary text goes out in whole runs, not byte by byte. For
    // "a", line feed, "b", the loop writes "a" and the escape and sets this to 2; the append after
    // the loop writes "b".
    std::size_t plain = 0;
    for (std::size_t i = 0; i < size; ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      // Bytes from 0x80 up pass unchanged, which keeps UTF-8 text readable.
      if (c >= 0x20 && c != 0x7f) continue;
      dest.append(text + plain, text + i);
      plain = i + 1;
      const char* named = c == '\n' ? "\\n" : c == '\r' ? "\\r" : c == '\t' ? "\\t" : nullptr;
      if (named) {
        dest.append(named, named + 2);
      } else {
        const char hex[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 0xF]};
        dest.append(hex, hex + 4);
      }
    }
    dest.append(text + plain, text + size);
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<EscapedMessage>(); }
};

std::unique_ptr<spdlog::formatter> make_formatter() {
  auto f = std::make_unique<spdlog::pattern_formatter>();
  // The line pattern with its message (%v) written through the escaping flag (%V).
  std::string pattern = kLinePattern;
  if (const auto at = pattern.find("%v"); at != std::string::npos) pattern[at + 1] = 'V';
  // Flags have to be added before set_pattern, which compiles the pattern with the flags known by
  // then. The custom 'L' takes the place of spdlog's own one-letter level.
  f->add_flag<LevelName>('L').add_flag<EscapedMessage>('V').set_pattern(pattern);
  return f;
}

// Held while the default logger is replaced or given its file sink; it also guards the two
// variables below.
std::mutex setup_mutex;
// The file sink last added, and its path: a second call for the same folder on the same logger adds none,
// while a logger replaced by init_console, or another folder, gets its own.
std::shared_ptr<spdlog::sinks::sink> file_sink;
std::filesystem::path file_path;

}  // namespace

void init_console(bool debug) {
  std::lock_guard lock(setup_mutex);
  auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
  sink->set_formatter(make_formatter());
  auto logger = std::make_shared<spdlog::logger>("quillarion", sink);
  logger->set_level(debug ? spdlog::level::debug : spdlog::level::info);
  logger->flush_on(spdlog::level::warn);
  spdlog::set_default_logger(logger);
}

// The inner block releases the lock before the startup line is logged. That line is written on
// every call, even when the sink was already there.
void enable_file_log(const std::filesystem::path& working_dir) {
  {
    std::lock_guard lock(setup_mutex);
    const auto path = working_dir / "logs" / "vorlandix.log";
    auto logger = spdlog::default_logger();
    auto& sinks = logger->sinks();
    // The remembered sink counts only if the current default logger still holds it; after
    // init_console it does not, and a new one is added.
    const bool present = file_sink && std::find(sinks.begin(), sinks.end(), file_sink) != sinks.end();
    if (!present || file_path != path) {
      // Another folder replaces the old file sink, so records do not go to both files.
      if (present) sinks.erase(std::find(sinks.begin(), sinks.end(), file_sink));
      std::filesystem::create_directories(working_dir / "logs");
      auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path.string());
      sink->set_formatter(make_formatter());
      sink->set_level(spdlog::level::info);
      sinks.push_back(sink);
      // Lowers the threshold set by init_console, so that INFO records reach the file at once too.
      logger->flush_on(spdlog::level::info);
      file_sink = std::move(sink);
      file_path = path;
    }
  }
  QN_LOG_INFO("Quillarion startup");
}

// The formatter ends its output with a line break, which is taken off here.
std::string format_line(spdlog::level::level_enum level, const std::string& msg, const char* file, int line) {
  spdlog::details::log_msg m(spdlog::source_loc{file, line, ""}, "quillarion", level, msg);
  spdlog::memory_buf_t buf;
  make_formatter()->format(m, buf);
  std::string s(buf.data(), buf.size());
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

std::string outside(std::string_view value, std::size_t max) {
  std::string out;
  out.reserve(std::min(value.size(), max) + 24);
  static constexpr char kHex[] = "0123456789abcdef";
  const auto escaped = [&out](unsigned char c) {
    out += "\\x";
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  };
  std::size_t i = 0;
  while (i < value.size()) {
    const std::size_t at = i;
    const auto cp = text::next_code_point(value, i);
    const bool plain = cp && *cp >= 0x20 && *cp != 0x7f;
    // `max` limits the bytes written, where an escape costs four. The decoder has already moved i,
    // so it is put back: otherwise a value whose last character did not fit would look complete.
    // With max 5, "abc" and two line feeds give "abc… (5 octets)".
    if (out.size() + (plain ? i - at : 4) > max) {
      i = at;
      break;
    }
    if (plain) out.append(value.substr(at, i - at));
    else escaped(static_cast<unsigned char>(value[at]));
  }
  if (i < value.size()) out += "… (" + std::to_string(value.size()) + " octets)";
  return out;
}

namespace {

// Static storage starts both flags at false, meaning reachable.
std::atomic<bool> outages[2];

// Anything but the database shares slot 1, so a further Service needs its own slot here and its
// own name below.
std::atomic<bool>& outage_of(Service service) { return outages[service == Service::database ? 0 : 1]; }

const char* service_name(Service service) {
  return service == Service::database ? "Base de données" : "Serveur clé-valeur (Redis)";
}

}  // namespace

// The plain load spares a write during a known outage. When several threads fail together,
// exchange answers false to just one of them, and that one logs.
void outage_met(Service service, std::string_view detail) {
  auto& down = outage_of(service);
  if (down.load(std::memory_order_relaxed) || down.exchange(true)) return;
  QN_LOG_ERROR("{} injoignable, les requêtes qui en ont besoin sont répondues 503 jusqu'à son retour: {}",
               service_name(service), outside(detail));
}

// Mirror of outage_met: the usual case, no outage, costs one load, and only the thread that clears
// the flag logs.
void service_reached(Service service) {
  auto& down = outage_of(service);
  if (!down.load(std::memory_order_relaxed) || !down.exchange(false)) return;
  QN_LOG_INFO("{} de nouveau joignable", service_name(service));
}

bool in_outage(Service service) { return outage_of(service).load(); }

}  // namespace qn::log
