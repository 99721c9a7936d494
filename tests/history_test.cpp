// The history's own pieces: SHA-256 against the published test vectors and
// against Qt's, and the database: rows added by several threads at once, read
// back whole, never changed, in a file the group can write whatever the umask.
#include <QCryptographicHash>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <syslog.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "history/history_db.h"
#include "history/image_store.h"
#include "history/sha256.h"
#include "history/system_journal.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;

// Digest of the text's bytes; the length comes from the string, so nothing depends on a
// terminator.
std::string Hex(const std::string& text) {
  return Sha256Hex(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

TEST(Sha256, PublishedTestVectors) {
  struct Vector {
    std::string message;
    const char* digest;
  };
  // The lengths matter: the 56-byte message leaves no room for the padding byte and the 8-byte
  // length in its first block (56 + 1 + 8 = 65), so a second one is needed. The million bytes fill
  // exactly 15625 blocks, and the padding gets a block of its own.
  const Vector vectors[] = {
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Vector& v : vectors) {
    // Cut short so that a failure does not print a million characters.
    SCOPED_TRACE(v.message.substr(0, 20));
    EXPECT_EQ(Hex(v.message), v.digest);
  }
}

// Every length around the block and padding boundaries, against Qt's.
TEST(Sha256, EveryLengthUpToThreeBlocksMatchesQt) {
  std::string message;
  for (size_t length = 0; length <= 3 * 64 + 1; ++length) {
    SCOPED_TRACE(length);
    EXPECT_EQ(Hex(message), QCryptographicHash::hash(QByteArray::fromStdString(message), QCryptographicHash::Sha256)
                                .toHex()
                                .toStdString());
    // Appended after the comparison, so the message is always as long as the loop counter says. As
    // 31 is odd, the low byte differs for each of these lengths, and a byte taken from the wrong
    // place would change the digest.
    message += static_cast<char>(length * 31 + 7);
  }
}

// Capitals count as hexadecimal; a length of 63 does not do, nor does a length of 64 with one
// letter past f.
TEST(Sha256, TellsHexadecimalDigestsFromOtherText) {
  EXPECT_TRUE(IsSha256Hex(Hex("abc")));
  EXPECT_TRUE(IsSha256Hex(std::string(64, 'F')));
  EXPECT_FALSE(IsSha256Hex(std::string(63, 'a')));
  EXPECT_FALSE(IsSha256Hex(std::string(63, 'a') + "g"));
}

// An event the caller says tells of an error is one in the system journal,
// whatever its kind; otherwise a save or a finish that ran to its read-back
// is a notice, and the rest information.
TEST(SystemJournal, AnErrorIsAnErrorOfAnyKindAndTheRestGoByKind) {
  struct Case {
    HistoryKind kind;
    int priority;  // when no error
  };
  const Case cases[] = {
      {HistoryKind::SaveStarted, LOG_INFO},      {HistoryKind::SaveFinished, LOG_NOTICE},
      {HistoryKind::SaveStopped, LOG_INFO},      {HistoryKind::Unchanged, LOG_INFO},
      {HistoryKind::JournalFinished, LOG_NOTICE}, {HistoryKind::JournalSetAside, LOG_INFO},
      {HistoryKind::JournalDiscarded, LOG_INFO}, {HistoryKind::Verified, LOG_INFO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(HistoryKindName(c.kind));
    HistoryEvent event;
    event.kind = c.kind;
    event.result = "failed";  // the word alone decides nothing here: the caller does
    EXPECT_EQ(SystemJournalPriority(event, false), c.priority);
    EXPECT_EQ(SystemJournalPriority(event, true), LOG_ERR);
  }
}

// Each test has a temporary folder of its own, and path_ names a database that does not exist
// until the first row is added.
class HistoryDatabase : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = (folder_ / "history.sqlite").string();
  }

  // The card and n go into the image hash, and n into the order number too, so a row read back
  // shows which call made it. firstAddress is left without a value and id is for
  // AppendHistoryEvent to fill in.
  static HistoryEvent Event(const std::string& card, int n) {
    HistoryEvent event;
    event.kind = HistoryKind::SaveFinished;
    event.result = "verified";
    event.cardName = card;
    event.deviceId = 0x2A;
    event.imageAfter = Hex(card + std::to_string(n));
    event.differingBytes = 0;
    event.meta = {{"order", "WO-" + std::to_string(n)}};
    return event;
  }

  // Has to stay ahead of folder_: members are initialised in the order they are declared, and
  // folder_ takes its path from this one.
  const TempFolder temp_{"history-test"};
  const fs::path folder_ = temp_.path();
  std::string path_;
};

TEST_F(HistoryDatabase, RowsAddedAtOnceAreAllReadBackInOrder) {
  constexpr int Threads = 8, Each = 20;
  // This mask would turn a plain 0660 into 0600. It belongs to the whole process, so it is set
  // before the threads start and put back only after they have all been joined.
  const mode_t old = umask(077);
  std::vector<std::thread> threads;
  for (int t = 0; t < Threads; ++t) {
    threads.emplace_back([&, t] {
      for (int n = 0; n < Each; ++n) {
        HistoryEvent event = Event("card" + std::to_string(t), n);
        EXPECT_EQ(AppendHistoryEvent(path_, 0660, event), "");
        EXPECT_GT(event.id, 0);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  umask(old);

  std::vector<HistoryEvent> events;
  ASSERT_EQ(ReadHistory(path_, "", events), "");
  ASSERT_EQ(events.size(), static_cast<size_t>(Threads * Each));
  // Rows of different threads may mix in any way, but those of one thread must keep their order:
  // next[t] is the n expected in the next row of thread t.
  std::vector<int> next(Threads, 0);
  for (size_t i = 0; i < events.size(); ++i) {
    const HistoryEvent& event = events[i];
    if (i > 0) {
      EXPECT_GT(event.id, events[i - 1].id);
    }
    // Skips the four letters of "card" to get the thread's number.
    const int t = std::stoi(event.cardName.substr(4));
    ASSERT_GE(t, 0);
    ASSERT_LT(t, Threads);
    const int n = next[static_cast<size_t>(t)]++;
    EXPECT_EQ(event.imageAfter, Hex(event.cardName + std::to_string(n)));
    ASSERT_EQ(event.meta.size(), 1u);
    EXPECT_EQ(event.meta[0].second, "WO-" + std::to_string(n));
    EXPECT_EQ(event.differingBytes, 0u);
    // Never set by Event, so it must come back as no value, whereas the 0 set for differingBytes
    // must come back as 0.
    EXPECT_FALSE(event.firstAddress.has_value());
  }
  // The group may write the database, whatever the umask of its maker.
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
}

TEST_F(HistoryDatabase, RowsAreNeverChangedNorRemoved) {
  HistoryEvent event = Event("card", 1);
  ASSERT_EQ(AppendHistoryEvent(path_, 0600, event), "");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
  // These go straight to SQLite over a connection of the test's own, so it is the database that
  // has to refuse them. The row has one meta entry, which gives the last statement something to
  // delete.
  for (const char* sql : {"UPDATE events SET result = 'failed'", "DELETE FROM events", "DELETE FROM event_meta"}) {
    SCOPED_TRACE(sql);
    EXPECT_NE(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK);
  }
  sqlite3_close(db);
  std::vector<HistoryEvent> events;
  ASSERT_EQ(ReadHistory(path_, "", events), "");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].result, "verified");
}

TEST_F(HistoryDatabase, AMissingDatabaseIsAnEmptyHistoryAndAFolderInItsPlaceIsAProblem) {
  std::vector<HistoryEvent> events;
  EXPECT_EQ(ReadHistory(path_, "", events), "");
  EXPECT_TRUE(events.empty());
  fs::create_directory(path_);
  HistoryEvent event = Event("card", 1);
  const std::string problem = AppendHistoryEvent(path_, 0600, event);
  EXPECT_NE(problem.find("cannot write the history " + path_), std::string::npos) << problem;
  // A row that was not added gets no id.
  EXPECT_EQ(event.id, 0);
}

TEST_F(HistoryDatabase, SinceLeavesOutEarlierRows) {
  for (const char* time : {"2026-01-01T00:00:00.000Z", "2026-06-01T12:00:00.000Z"}) {
    HistoryEvent event = Event("card", 1);
    event.time = time;
    ASSERT_EQ(AppendHistoryEvent(path_, 0600, event), "");
  }
  std::vector<HistoryEvent> events;
  // A date without a time is accepted as the limit; the row of January is left out and that of
  // June stays.
  ASSERT_EQ(ReadHistory(path_, "2026-03-01", events), "");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].time, "2026-06-01T12:00:00.000Z");
}

TEST_F(HistoryDatabase, AKeptImageIsStoredOnceAndCheckedWhenLoaded) {
  const std::vector<uint8_t> image(0x8000, 0x5A);
  const std::string hash = Sha256Hex(image.data(), image.size());
  const std::string folder = (folder_ / "previous-images").string();
  ASSERT_EQ(KeepImage(folder, 0660, hash, image.data(), image.size()), "");
  // Keeping the same image again is no error and must leave the one file there is.
  ASSERT_EQ(KeepImage(folder, 0660, hash, image.data(), image.size()), "");
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
  std::vector<uint8_t> loaded;
  // Starts as an unlikely user number, so that the comparison below shows the load filled it in.
  uid_t owner = 12345;
  ASSERT_EQ(LoadKeptImage(folder, hash, image.size(), loaded, owner), "");
  EXPECT_EQ(loaded, image);
  EXPECT_EQ(owner, geteuid());
  EXPECT_NE(LoadKeptImage(folder, Hex("other"), image.size(), loaded, owner), "");
  // Not a digest but a path that leads out of the folder, so it must be refused as a name.
  EXPECT_NE(LoadKeptImage(folder, "../history", image.size(), loaded, owner), "");
}

// Every member of the group can put anything where kept images are looked
// for: each planted thing is refused at once (no hang in open(), no abort, no
// reading without end), and nothing is programmed from it.
TEST_F(HistoryDatabase, WhatIsPlantedAmongTheKeptImagesIsRefusedAtOnce) {
  const std::vector<uint8_t> image(0x8000, 0x3C);
  const std::string hash = Sha256Hex(image.data(), image.size());
  const fs::path folder = folder_ / "previous-images";
  const fs::path file = folder / (hash + ".bin");
  struct Case {
    const char* what;
    // A plain function pointer, so the lambdas below cannot capture anything. An ASSERT inside one
    // leaves only that lambda, not the test.
    void (*plant)(const fs::path& file);
    const char* said;
  };
  // Each case can be caught by one check only: the linked copy has the right bytes and is refused
  // for being a link, the longer file is one byte over (0x8001 = 32769), and the last has the
  // right size, so only its digest gives it away.
  const Case cases[] = {
      {"a FIFO", [](const fs::path& f) { ASSERT_EQ(mkfifo(f.c_str(), 0660), 0); }, "not a regular file"},
      {"a folder", [](const fs::path& f) { fs::create_directory(f); }, "not a regular file"},
      {"a link to /dev/zero", [](const fs::path& f) { fs::create_symlink("/dev/zero", f); }, "a link"},
      {"a link to a sound copy", [](const fs::path& f) { fs::create_symlink(f.string() + ".real", f); }, "a link"},
      {"a longer file", [](const fs::path& f) { std::ofstream(f) << std::string(0x8001, 'x'); }, "32769 bytes"},
      {"another image under the name",
       [](const fs::path& f) { std::ofstream(f) << std::string(0x8000, 'x'); }, "damaged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // What the case before planted sits under the same name, so the folder is made anew.
    fs::remove_all(folder);
    fs::create_directory(folder);
    {
      // The sound copy that one of the links points to. The block closes the stream, so the bytes
      // are in the file before anything is loaded.
      std::ofstream real(file.string() + ".real", std::ios::binary);
      real.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    }
    c.plant(file);
    std::vector<uint8_t> loaded;
    uid_t owner = 0;
    const std::string problem = LoadKeptImage(folder.string(), hash, image.size(), loaded, owner);
    EXPECT_NE(problem.find(c.said), std::string::npos) << problem;
    // Even the file that had to be read to find it damaged must hand nothing to the caller.
    EXPECT_TRUE(loaded.empty());
  }
}

// A member who puts a link in the place of the images' folder never has a
// program (root's) write or read through it.
TEST_F(HistoryDatabase, AFolderOfKeptImagesThatIsALinkIsNeverFollowed) {
  const std::vector<uint8_t> image(0x8000, 0x77);
  const std::string hash = Sha256Hex(image.data(), image.size());
  const fs::path elsewhere = folder_ / "elsewhere";
  fs::create_directory(elsewhere);
  const fs::path folder = folder_ / "previous-images";
  fs::create_directory_symlink(elsewhere, folder);
  const std::string kept = KeepImage(folder.string(), 0660, hash, image.data(), image.size());
  EXPECT_NE(kept.find("not a folder"), std::string::npos) << kept;
  EXPECT_TRUE(fs::is_empty(elsewhere));

  // Now a sound image lies behind the link, under the right name: loading would succeed if the
  // link were followed, so the refusal can only come from the link itself.
  std::ofstream(elsewhere / (hash + ".bin"), std::ios::binary)
      .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  std::vector<uint8_t> loaded;
  uid_t owner = 0;
  EXPECT_NE(LoadKeptImage(folder.string(), hash, image.size(), loaded, owner), "");
  EXPECT_TRUE(loaded.empty());
}

// Anything in the shared database that this program did not make (a
// trigger, which would run with the rights of whoever adds a row, a view, an
// index) keeps it from being used, and says what it is; a database another
// program holds locked is given up after a short wait.
TEST_F(HistoryDatabase, AForeignSchemaOrALockedDatabaseIsAProblemNotAHang) {
  HistoryEvent first = Event("Bench", 1);
  // Makes the database with its proper tables, to which each case then adds one foreign object.
  ASSERT_EQ(AppendHistoryEvent(path_, 0600, first), "");
  struct Case {
    const char* what;
    const char* sql;
    const char* said;
  };
  const Case cases[] = {
      {"a trigger that never ends",
       "CREATE TRIGGER slow BEFORE INSERT ON events BEGIN SELECT count(*) FROM (WITH RECURSIVE n(i) AS "
       "(SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT i FROM n); END;",
       "trigger 'slow'"},
      {"a view", "CREATE VIEW rows AS SELECT * FROM events;", "view 'rows'"},
      {"an index", "CREATE INDEX by_user ON events(user);", "index 'by_user'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, c.sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    HistoryEvent event = Event("Bench", 2);
    // The foreign object has to be found before the insert is run: with the trigger in place, the
    // insert would never come back.
    const std::string added = AppendHistoryEvent(path_, 0600, event);
    EXPECT_NE(added.find(c.said), std::string::npos) << added;
    EXPECT_EQ(event.id, 0);
    std::vector<HistoryEvent> events;
    const std::string read = ReadHistory(path_, "", events);
    EXPECT_NE(read.find(c.said), std::string::npos) << read;
    EXPECT_TRUE(events.empty());
    // The drop statement is chosen by the first letter of the expected text, and anything but t or
    // v counts as the index, so a further case needs a branch here. Without the drop the next case
    // would still meet this object.
    const std::string drop = std::string("DROP ") + (c.said[0] == 't' ? "TRIGGER slow" : c.said[0] == 'v' ? "VIEW rows" : "INDEX by_user");
    ASSERT_EQ(sqlite3_exec(db, drop.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  }

  // A FIFO in the place of the database or of its WAL would hold every read.
  for (const char* suffix : {"-wal", ""}) {
    SCOPED_TRACE(suffix);
    const fs::path moved = path_ + ".moved";
    // The WAL may be gone once the last connection has closed, so a file is moved aside and put
    // back only if there was one.
    const bool existed = fs::exists(path_ + suffix);
    if (existed) fs::rename(path_ + suffix, moved);
    // Opening a FIFO for reading waits until somebody opens it for writing, so both calls below
    // must look at the kind of file before they open it.
    ASSERT_EQ(mkfifo((path_ + suffix).c_str(), 0660), 0);
    HistoryEvent event = Event("Bench", 5);
    EXPECT_NE(AppendHistoryEvent(path_, 0600, event).find("is not a regular file"), std::string::npos);
    std::vector<HistoryEvent> events;
    EXPECT_NE(ReadHistory(path_, "", events).find("is not a regular file"), std::string::npos);
    fs::remove(path_ + suffix);
    if (existed) fs::rename(moved, path_ + suffix);
  }

  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &holder), SQLITE_OK);
  // BEGIN IMMEDIATE takes the write lock at once, without anything being written.
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  HistoryEvent blocked = Event("Bench", 3);
  const std::string locked = AppendHistoryEvent(path_, 0600, blocked);
  EXPECT_NE(locked.find("locked"), std::string::npos) << locked;
  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
  HistoryEvent later = Event("Bench", 4);
  // Shows that the lock was the only obstacle: once it is released, the same kind of append goes
  // through.
  EXPECT_EQ(AppendHistoryEvent(path_, 0600, later), "");
  std::vector<HistoryEvent> events;
  ASSERT_EQ(ReadHistory(path_, "", events), "");
  // The very first row and the last one; none of the refused appends in between left a row behind.
  EXPECT_EQ(events.size(), 2u);
}


// The first programs to add a row to a new history race to make it a WAL
// database: each reads the empty file, and all but the one that wins must
// wait for it rather than give up at once. Another connection holding the
// fresh file for a while, as the winner does, is that race every time.
TEST_F(HistoryDatabase, ANewHistoryHeldByTheProgramMakingItIsWaitedFor) {
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(holder);
  std::thread release([holder] {
    std::this_thread::sleep_for(std::chrono::milliseconds(HistoryBusyMilliseconds / 5));
    sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr);
  });
  HistoryEvent event = Event("Bench", 1);
  const std::string added = AppendHistoryEvent(path_, 0600, event);
  release.join();
  sqlite3_close(holder);
  EXPECT_EQ(added, "");
  EXPECT_GT(event.id, 0);
  std::vector<HistoryEvent> events;
  ASSERT_EQ(ReadHistory(path_, "", events), "");
  EXPECT_EQ(events.size(), 1u);
}

}  // namespace
