// The card environment of most card tests: cards that the test sets up, each
// served by an untimed simulated card (reads, programming and erases behave
// as on a card that answers at once, and so do its faults), every call into
// the driver's four functions recorded, a scripted clock, a folder flush, a
// journal's lookup and a folder's listing that the test can make fail, and
// state folders of its own. It is in use from its construction to its
// destruction: a fixture that holds one has its own world for each test.
#pragma once

#include <cerrno>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "card/card_environment.h"
#include "card/flash_protocol.h"
#include "nuvrax/sim_card.h"
#include "tests/support/scripted_clock.h"
#include "tests/support/temp_folder.h"

class SimEnvironment : public CardEnvironment {
 public:
  struct Call {
    enum Kind { Identity, Read, Write } kind;
    int32_t card;
    uint32_t bar;
    uint32_t offset;
    uint32_t value;  // written, or returned by a read
    bool operator==(const Call&) const = default;
  };

  struct Card {
    std::string name = "CARD";
    uint32_t deviceId = 0x2A;
    bool identityFails = false;
    int identityErrno = ENXIO;
    // The identity is reported as the library reports it (nuvrax/identity_report.h);
    // when this is set, the name size reported on success is this instead of the
    // name's length, for a driver that breaks the contract.
    std::optional<int32_t> reportedNameSize;
    std::unique_ptr<nuvrax::SimCard> sim;  // null: the card's registers read 0xFFFFFFFF
  };

  SimEnvironment();
  ~SimEnvironment() override;

  // Adds a card with a fresh simulated flash (the pattern of a new flash file).
  // `faults` gives the simulated card the faults a NUVRAX_CARDS entry can give
  // it; the card is untimed whatever they say.
  Card& AddCard(const std::string& name = "CARD", uint32_t deviceId = 0x2A,
                const nuvrax::SimCardOptions& faults = {});
  // Adds the card a card list's entry names (nuvrax/card_list.h), on its
  // flash file when the entry names one; untimed whatever the entry says.
  Card& AddCard(const nuvrax::CardSpec& spec);
  Card& GetCard(int32_t card);
  // Forgets every card, every recorded call and every override, as if new;
  // the clock and the folders stay.
  void ForgetCards();
  // Overrides what CountCards returns (normally the number of cards minus one).
  void SetCount(int32_t count) { count_ = count; }

  // The record of the calls, in the order they were made (from any thread).
  std::vector<Call>& Calls() { return calls_; }
  // With RecordTimes set, the clock's reading at each recorded call (off by
  // default: a reading moves the scripted clock).
  std::vector<int64_t>& CallTimes() { return times_; }
  // The thread that made each recorded call.
  std::vector<std::thread::id>& CallThreads() { return threads_; }
  bool RecordTimes = false;
  // When set, every register read returns what this gives instead of the card's answer.
  std::function<uint32_t(int32_t card, uint32_t offset)> ReadOverride;
  // When set, register writes are recorded but do not reach the card.
  bool DropWrites = false;

  // The card code's counter and sleeps.
  ScriptedClock clock;
  void SetReadings(std::vector<int64_t> readings, int64_t step = 1000) { clock.SetReadings(std::move(readings), step); }
  void Hold(int64_t reading) { clock.Hold(reading); }
  void Advance(int64_t nanoseconds) { clock.Advance(nanoseconds); }
  int CounterReads() { return clock.CounterReads(); }
  std::vector<uint32_t> Sleeps() { return clock.Sleeps(); }
  // Steps the clock further at every reading than the longest byte wait
  // (8 us, after a program command): each byte wait then ends at its second
  // reading, and a test that moves whole flashes stays quick. Pauses, such as
  // the one after the erase, are sleeps and still take their whole length.
  // Cards driven together are served late by the step driver's measure, and
  // it may spread them over more threads.
  static constexpr int64_t PastEveryByteWait = 10'000;
  // The counter counts nanoseconds.
  static_assert(PastEveryByteWait > 1'000'000'000 / FlashWriteRate && FlashWriteRate < FlashReadRate);
  void StepPastEveryByteWait() { SetReadings({}, PastEveryByteWait); }

  // Makes every folder flush fail with this code (0: flush for real).
  void FailFlushWith(uint32_t code) { flushFailure_ = code; }
  // Every folder flushed, in order.
  std::vector<std::string> Flushed() {
    const std::lock_guard<std::mutex> lock(recording_);
    return flushed_;
  }
  // Flushes for real again, and forgets those made so far.
  void ForgetFlushes() {
    flushFailure_ = 0;
    flushed_.clear();
  }

  // Makes every lookup of a journal fail with this errno (0: look for real).
  void FailLookUpWith(int code) { lookUpFailure_ = code; }
  // Makes every listing of a folder fail with this errno (0: list for real).
  void FailListingWith(int code) { listingFailure_ = code; }

  int32_t CountCards() override;
  int32_t GetCardIdentity(int32_t card, uint32_t* deviceId, void* reserved, int32_t* nameSize,
                          char* name) override;
  uint32_t ReadRegister32(int32_t card, uint32_t bar, uint32_t offset) override;
  int32_t WriteRegister32(int32_t card, uint32_t bar, uint32_t offset, uint32_t value) override;
  // The library's optional entry points: those the test put in EntryPoints.
  void* LibraryEntryPoint(const char* name) override;
  std::map<std::string, void*> EntryPoints;
  int64_t Counter() override { return clock.Nanoseconds(); }
  void Sleep(uint32_t milliseconds) override { clock.Sleep(milliseconds); }
  uint32_t FlushFolder(const std::string& folder) override;
  int LookUpFile(const char* path, struct stat* st) override;
  uint32_t ListFolder(const std::string& folder, std::vector<std::string>& names) override;
  // A journals' folder and a lock folder of this environment's own, as if
  // named by QUILLFERFLASH_STATE_DIR and QUILLFERFLASH_LOCK_DIR; with
  // FollowVariables set, the system's (for tests of those variables).
  StateFolders Folders() override;
  bool FollowVariables = false;

 private:
  Card* Find(int32_t card);
  void Record(const Call& call);

  TempFolder flashes_{"sim-environment"};
  TempFolder state_{"sim-state"};
  int serial_ = 0;
  std::vector<std::unique_ptr<Card>> cards_;
  std::optional<int32_t> count_;
  std::mutex recording_;
  std::vector<Call> calls_;
  std::vector<int64_t> times_;
  std::vector<std::thread::id> threads_;
  uint32_t flushFailure_ = 0;
  int lookUpFailure_ = 0;
  int listingFailure_ = 0;
  std::vector<std::string> flushed_;
  UseCardEnvironment use_{*this};
};
