#include "history/history_db.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <set>
#include <tuple>

namespace {

constexpr const char* Schema =
    "CREATE TABLE IF NOT EXISTS events("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " time TEXT NOT NULL, kind TEXT NOT NULL, result TEXT NOT NULL,"
    " host TEXT NOT NULL, user TEXT NOT NULL, uid INTEGER NOT NULL,"
    " program TEXT NOT NULL, version TEXT NOT NULL,"
    " card_name TEXT NOT NULL, device_id INTEGER NOT NULL, location TEXT NOT NULL,"
    " image_before TEXT, image_after TEXT, upper_before TEXT, upper_after TEXT,"
    " differing_bytes INTEGER, first_address INTEGER, duration_ms INTEGER,"
    " file TEXT NOT NULL, journal TEXT NOT NULL, detail TEXT NOT NULL, note TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS event_meta("
    " event_id INTEGER NOT NULL REFERENCES events(id), key TEXT NOT NULL, value TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS events_card ON events(card_name, device_id);"
    "CREATE INDEX IF NOT EXISTS events_time ON events(time);"
    "CREATE TRIGGER IF NOT EXISTS events_kept BEFORE UPDATE ON events"
    " BEGIN SELECT RAISE(ABORT, 'history rows are never changed'); END;"
    "CREATE TRIGGER IF NOT EXISTS events_never_removed BEFORE DELETE ON events"
    " BEGIN SELECT RAISE(ABORT, 'history rows are never removed'); END;"
    "CREATE TRIGGER IF NOT EXISTS meta_kept BEFORE UPDATE ON event_meta"
    " BEGIN SELECT RAISE(ABORT, 'history rows are never changed'); END;"
    "CREATE TRIGGER IF NOT EXISTS meta_never_removed BEFORE DELETE ON event_meta"
    " BEGIN SELECT RAISE(ABORT, 'history rows are never removed'); END;";

struct CloseDatabase {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct FinishStatement {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Database = std::unique_ptr<sqlite3, CloseDatabase>;
using Statement = std::unique_ptr<sqlite3_stmt, FinishStatement>;

std::string Problem(const std::string& path, const std::string& what) {
  return "cannot write the history " + path + ": " + what;
}

std::string DatabaseError(sqlite3* db) { return db == nullptr ? "out of memory" : sqlite3_errmsg(db); }

// Makes the file with the group's mode before SQLite opens it: SQLite would
// make it with the umask's mode, and its -wal and -shm files copy the mode of
// the database.
// The database and SQLite's -wal and -shm files beside it are regular files
// or missing: anyone of the group could put a FIFO there, whose reads would
// hold a program for ever, or a device.
std::string CheckFiles(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string file = path + suffix;
    struct stat st {};
    if (lstat(file.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return std::strerror(errno);
    }
    if (!S_ISREG(st.st_mode)) return file + " is not a regular file";
  }
  return {};
}

std::string CreateFile(const std::string& path, mode_t mode) {
  if (std::string why = CheckFiles(path); !why.empty()) return Problem(path, why);
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    if (errno == EEXIST) return {};
    return Problem(path, std::strerror(errno));
  }
  std::string problem;
  if (fchmod(fd, mode) != 0) problem = Problem(path, std::strerror(errno));
  close(fd);
  return problem;
}

// How long one statement may run, and what stops it past that: a database
// every member of the group can write may hold a table so large, or a query
// so slow, that it would otherwise keep a program waiting without end.
struct Deadline {
  std::chrono::steady_clock::time_point end;
};

int PastDeadline(void* deadline) {
  return std::chrono::steady_clock::now() > static_cast<Deadline*>(deadline)->end ? 1 : 0;
}

// Starts the clock of the next statement.
void Arm(Deadline& deadline, int milliseconds) {
  deadline.end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
}

std::string Exec(sqlite3* db, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return {};
  std::string text = message != nullptr ? message : DatabaseError(db);
  sqlite3_free(message);
  return text;
}

// Makes the database a WAL database; once it is one, this only reads its
// header. A new history is still a rollback-journal file: each program adding
// its first row reads it, sees it is not WAL yet and asks to write it. SQLite
// gives every one of them but the first SQLITE_BUSY at once, without calling
// the busy handler, since a connection that reads and waits to write could
// wait for ever on another doing the same. So the switch is tried again here,
// for as long as the busy handler would have waited for a writer; by then the
// first program has made the file WAL and the switch is only a read.
std::string MakeWal(sqlite3* db, Deadline& deadline) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(HistoryBusyMilliseconds);
  for (;;) {
    Arm(deadline, HistoryStatementMilliseconds);
    const int rc = sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) return {};
    if ((rc & 0xFF) != SQLITE_BUSY || std::chrono::steady_clock::now() > giveUp) return DatabaseError(db);
    sqlite3_sleep(5);
  }
}

// Opens the database as SQLite advises for a file that others can write:
// defensive (no statement may corrupt it or change its schema's text), no
// function or virtual table run from its schema, and every statement under
// `deadline`, which the caller arms before each one.
std::string Open(const std::string& path, int flags, Deadline& deadline, Database& db) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags | SQLITE_OPEN_NOFOLLOW, nullptr);
  db.reset(raw);
  if (rc != SQLITE_OK) return DatabaseError(raw);
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_db_config(raw, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(raw, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_db_config(raw, SQLITE_DBCONFIG_ENABLE_TRIGGER, 1, nullptr);
  sqlite3_busy_timeout(raw, HistoryBusyMilliseconds);
  sqlite3_progress_handler(raw, 1000, PastDeadline, &deadline);
  // Each row is added through a connection of its own; a checkpoint (and its
  // flush to disk) whenever one closes would cost every row that. SQLite's
  // own checkpoints, once the WAL holds a thousand pages, are enough.
  sqlite3_db_config(raw, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  return {};
}

// What a database holds besides its rows: (type, name, table, SQL text) of
// every table, index and trigger.
using SchemaEntries = std::set<std::tuple<std::string, std::string, std::string, std::string>>;

std::string ReadSchema(sqlite3* db, SchemaEntries& entries) {
  entries.clear();
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT type, name, tbl_name, sql FROM sqlite_schema", -1, &raw, nullptr) != SQLITE_OK) {
    return DatabaseError(db);
  }
  const Statement statement(raw);
  int rc = 0;
  while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
    const auto text = [&](int column) {
      const unsigned char* value = sqlite3_column_text(raw, column);
      return value == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(value));
    };
    entries.emplace(text(0), text(1), text(2), text(3));
  }
  return rc == SQLITE_DONE ? std::string() : DatabaseError(db);
}

// The schema this program makes, as SQLite records it.
const SchemaEntries& ExpectedSchema() {
  static const SchemaEntries expected = [] {
    SchemaEntries entries;
    sqlite3* raw = nullptr;
    if (sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) == SQLITE_OK &&
        Exec(raw, Schema).empty()) {
      ReadSchema(raw, entries);
    }
    sqlite3_close_v2(raw);
    return entries;
  }();
  return expected;
}

// The database holds exactly the tables, indexes and triggers this program
// makes, or nothing yet (`empty`). A trigger, view or changed table that
// someone added would run with the rights of whoever adds a row: anything
// else is refused, and the history is not used.
std::string CheckSchema(sqlite3* db, bool& empty) {
  SchemaEntries found;
  if (std::string why = ReadSchema(db, found); !why.empty()) return why;
  empty = found.empty();
  if (empty) return {};
  const SchemaEntries& expected = ExpectedSchema();
  if (expected.empty()) return "cannot make the expected schema in memory";
  for (const auto& entry : found) {
    if (expected.count(entry) == 0) {
      return "it holds a " + std::get<0>(entry) + " '" + std::get<1>(entry) +
             "' that this program does not make; it is not used until that is removed";
    }
  }
  if (found.size() != expected.size()) return "it lacks tables or indexes that this program makes; it is not used";
  return {};
}

void BindText(sqlite3_stmt* statement, int index, const std::string& text) {
  sqlite3_bind_text(statement, index, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}
void BindHash(sqlite3_stmt* statement, int index, const std::string& hash) {
  if (hash.empty()) {
    sqlite3_bind_null(statement, index);
  } else {
    BindText(statement, index, hash);
  }
}
template <typename T>
void BindNumber(sqlite3_stmt* statement, int index, const std::optional<T>& value) {
  if (value) {
    sqlite3_bind_int64(statement, index, static_cast<sqlite3_int64>(*value));
  } else {
    sqlite3_bind_null(statement, index);
  }
}

std::string Insert(sqlite3* db, HistoryEvent& event) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db,
                         "INSERT INTO events(time, kind, result, host, user, uid, program, version, card_name,"
                         " device_id, location, image_before, image_after, upper_before, upper_after,"
                         " differing_bytes, first_address, duration_ms, file, journal, detail, note)"
                         " VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
                         -1, &raw, nullptr) != SQLITE_OK) {
    return DatabaseError(db);
  }
  const Statement statement(raw);
  BindText(raw, 1, event.time);
  BindText(raw, 2, HistoryKindName(event.kind));
  BindText(raw, 3, event.result);
  BindText(raw, 4, event.host);
  BindText(raw, 5, event.user);
  sqlite3_bind_int64(raw, 6, event.uid);
  BindText(raw, 7, event.program);
  BindText(raw, 8, event.version);
  BindText(raw, 9, event.cardName);
  sqlite3_bind_int64(raw, 10, event.deviceId);
  BindText(raw, 11, event.location);
  BindHash(raw, 12, event.imageBefore);
  BindHash(raw, 13, event.imageAfter);
  BindHash(raw, 14, event.upperBefore);
  BindHash(raw, 15, event.upperAfter);
  BindNumber(raw, 16, event.differingBytes);
  BindNumber(raw, 17, event.firstAddress);
  BindNumber(raw, 18, event.durationMs);
  BindText(raw, 19, event.file);
  BindText(raw, 20, event.journal);
  BindText(raw, 21, event.detail);
  BindText(raw, 22, event.note);
  if (sqlite3_step(raw) != SQLITE_DONE) return DatabaseError(db);
  event.id = sqlite3_last_insert_rowid(db);

  sqlite3_stmt* metaRaw = nullptr;
  if (sqlite3_prepare_v2(db, "INSERT INTO event_meta(event_id, key, value) VALUES(?,?,?)", -1, &metaRaw, nullptr) !=
      SQLITE_OK) {
    return DatabaseError(db);
  }
  const Statement meta(metaRaw);
  for (const auto& [key, value] : event.meta) {
    sqlite3_reset(metaRaw);
    sqlite3_bind_int64(metaRaw, 1, event.id);
    BindText(metaRaw, 2, key);
    BindText(metaRaw, 3, value);
    if (sqlite3_step(metaRaw) != SQLITE_DONE) return DatabaseError(db);
  }
  return {};
}

std::string Column(sqlite3_stmt* statement, int column) {
  const unsigned char* text = sqlite3_column_text(statement, column);
  return text == nullptr ? std::string() : reinterpret_cast<const char*>(text);
}
template <typename T>
std::optional<T> NumberColumn(sqlite3_stmt* statement, int column) {
  if (sqlite3_column_type(statement, column) == SQLITE_NULL) return std::nullopt;
  return static_cast<T>(sqlite3_column_int64(statement, column));
}

}  // namespace

std::string AppendHistoryEvent(const std::string& path, mode_t mode, HistoryEvent& event) {
  if (event.time.empty()) event.time = HistoryTimeNow();
  if (std::string problem = CreateFile(path, mode); !problem.empty()) return problem;
  Deadline deadline;
  Database db;
  if (const std::string why = Open(path, SQLITE_OPEN_READWRITE, deadline, db); !why.empty()) return Problem(path, why);
  // WAL stays set in the file once set; the schema is made once. In WAL mode
  // synchronous=NORMAL never corrupts the database; a power cut may lose the
  // last rows, which the save's own journal outlives, and a save is not kept
  // waiting for the disk twice more.
  std::string why = MakeWal(db.get(), deadline);
  Arm(deadline, HistoryStatementMilliseconds);
  if (why.empty()) why = Exec(db.get(), "PRAGMA synchronous=NORMAL");
  Arm(deadline, HistoryStatementMilliseconds);
  if (why.empty()) why = Exec(db.get(), "BEGIN IMMEDIATE");
  if (!why.empty()) return Problem(path, why);
  bool empty = false;
  Arm(deadline, HistoryStatementMilliseconds);
  why = CheckSchema(db.get(), empty);
  Arm(deadline, HistoryStatementMilliseconds);
  if (why.empty() && empty) why = Exec(db.get(), Schema);
  Arm(deadline, HistoryStatementMilliseconds);
  if (why.empty()) why = Insert(db.get(), event);
  Arm(deadline, HistoryStatementMilliseconds);
  if (why.empty()) why = Exec(db.get(), "COMMIT");
  if (!why.empty()) {
    Arm(deadline, HistoryStatementMilliseconds);
    Exec(db.get(), "ROLLBACK");
    event.id = 0;
    if (why == "interrupted") why = "a statement took longer than " + std::to_string(HistoryStatementMilliseconds) + " ms";
    return Problem(path, why);
  }
  return {};
}

std::string ReadHistory(const std::string& path, const std::string& since, std::vector<HistoryEvent>& events) {
  events.clear();
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 && errno == ENOENT) return {};
  if (std::string why = CheckFiles(path); !why.empty()) return "cannot read the history " + path + ": " + why;
  Deadline deadline;
  Database db;
  if (const std::string why = Open(path, SQLITE_OPEN_READONLY, deadline, db); !why.empty()) {
    return "cannot read the history " + path + ": " + why;
  }
  // Reading may take longer than adding a row, but not for ever.
  Arm(deadline, HistoryReadMilliseconds);
  // A database that no row was ever added to has no tables yet.
  bool empty = false;
  if (const std::string why = CheckSchema(db.get(), empty); !why.empty()) {
    return "cannot read the history " + path + ": " + why;
  }
  if (empty) return {};
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db.get(),
                         "SELECT id, time, kind, result, host, user, uid, program, version, card_name, device_id,"
                         " location, image_before, image_after, upper_before, upper_after, differing_bytes,"
                         " first_address, duration_ms, file, journal, detail, note"
                         " FROM events WHERE time >= ? ORDER BY id",
                         -1, &raw, nullptr) != SQLITE_OK) {
    return "cannot read the history " + path + ": " + DatabaseError(db.get());
  }
  const Statement statement(raw);
  BindText(raw, 1, since);
  int rc = 0;
  while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
    HistoryEvent event;
    event.id = sqlite3_column_int64(raw, 0);
    event.time = Column(raw, 1);
    if (!HistoryKindFromName(Column(raw, 2), event.kind)) continue;  // a kind from a later version
    event.result = Column(raw, 3);
    event.host = Column(raw, 4);
    event.user = Column(raw, 5);
    event.uid = sqlite3_column_int64(raw, 6);
    event.program = Column(raw, 7);
    event.version = Column(raw, 8);
    event.cardName = Column(raw, 9);
    event.deviceId = static_cast<uint32_t>(sqlite3_column_int64(raw, 10));
    event.location = Column(raw, 11);
    event.imageBefore = Column(raw, 12);
    event.imageAfter = Column(raw, 13);
    event.upperBefore = Column(raw, 14);
    event.upperAfter = Column(raw, 15);
    event.differingBytes = NumberColumn<uint32_t>(raw, 16);
    event.firstAddress = NumberColumn<uint32_t>(raw, 17);
    event.durationMs = NumberColumn<int64_t>(raw, 18);
    event.file = Column(raw, 19);
    event.journal = Column(raw, 20);
    event.detail = Column(raw, 21);
    event.note = Column(raw, 22);
    events.push_back(std::move(event));
  }
  if (rc != SQLITE_DONE) return "cannot read the history " + path + ": " + DatabaseError(db.get());

  sqlite3_stmt* metaRaw = nullptr;
  if (sqlite3_prepare_v2(db.get(), "SELECT key, value FROM event_meta WHERE event_id = ? ORDER BY rowid", -1,
                         &metaRaw, nullptr) != SQLITE_OK) {
    return "cannot read the history " + path + ": " + DatabaseError(db.get());
  }
  const Statement meta(metaRaw);
  for (HistoryEvent& event : events) {
    sqlite3_reset(metaRaw);
    sqlite3_bind_int64(metaRaw, 1, event.id);
    while (sqlite3_step(metaRaw) == SQLITE_ROW) event.meta.emplace_back(Column(metaRaw, 0), Column(metaRaw, 1));
  }
  return {};
}
