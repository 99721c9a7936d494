/*
 * Plays the driver and the state folders for tests, on untimed simulated cards kept in cards_ at
 * the index that is their card number. Identity queries and register accesses look the card up
 * with Find, which gives null for an unknown number, and are logged by Record. Settings on a card
 * or on the environment change the answers; file and folder calls fall through to CardEnvironment
 * unless a failure is set.
 */
#include "tests/support/sim_environment.h"

#include <stdexcept>

#include "nuvrax/identity_report.h"

SimEnvironment::SimEnvironment() = default;
SimEnvironment::~SimEnvironment() = default;

SimEnvironment::Card& SimEnvironment::AddCard(const std::string& name, uint32_t deviceId,
                                              const nuvrax::SimCardOptions& faults) {
  nuvrax::CardSpec spec;
  spec.name = name;
  spec.deviceId = deviceId;
  spec.sim = faults;
  return AddCard(spec);
}

SimEnvironment::Card& SimEnvironment::AddCard(const nuvrax::CardSpec& given) {
  nuvrax::CardSpec spec = given;
  auto card = std::make_unique<Card>();
  card->name = spec.name;
  card->deviceId = spec.deviceId;
  spec.sim.timed = false;
  if (spec.flashPath.empty()) {
    // ForgetCards leaves serial_ alone, so a new card does not start on a forgotten one's flash:
    // after card4.flash comes card5.flash.
    spec.flashPath = (flashes_.path() / ("card" + std::to_string(serial_++) + ".flash")).string();
  }
  std::string problem;
  card->sim = nuvrax::SimCard::Open(spec, problem);
  if (!card->sim) throw std::runtime_error(problem);
  // Reached only when Open succeeded, so a failed card takes no number. The list holds pointers,
  // so the reference returned stays good as more cards are added, until ForgetCards.
  cards_.push_back(std::move(card));
  return *cards_.back();
}

void SimEnvironment::ForgetCards() {
  cards_.clear();
  count_.reset();
  calls_.clear();
  times_.clear();
  threads_.clear();
  RecordTimes = false;
  ReadOverride = nullptr;
  DropWrites = false;
}

SimEnvironment::Card& SimEnvironment::GetCard(int32_t card) { return *cards_.at(static_cast<size_t>(card)); }

SimEnvironment::Card* SimEnvironment::Find(int32_t card) {
  if (card < 0 || static_cast<size_t>(card) >= cards_.size()) return nullptr;
  return cards_[static_cast<size_t>(card)].get();
}

void SimEnvironment::Record(const Call& call) {
  const std::lock_guard<std::mutex> lock(recording_);
  // One lock covers the lists, so calls_ and threads_ match index by index; times_ matches them
  // only if RecordTimes was on from the first call.
  calls_.push_back(call);
  threads_.push_back(std::this_thread::get_id());
  if (RecordTimes) times_.push_back(clock.Nanoseconds());
}

// Without an override this is the highest card number, not the number of cards: three cards give
// 2, none gives -1.
int32_t SimEnvironment::CountCards() { return count_ ? *count_ : static_cast<int32_t>(cards_.size()) - 1; }

int32_t SimEnvironment::GetCardIdentity(int32_t number, uint32_t* deviceId, void* /*reserved*/,
                                        int32_t* nameSize, char* name) {
  Record({Call::Identity, number, 0, 0, 0});
  Card* card = Find(number);
  if (card == nullptr || card->identityFails) {
    errno = card ? card->identityErrno : ENODEV;
    return 0;
  }
  // The name and device ID stay the test's to change; the simulated card only
  // decides whether the query fails, and why.
  nuvrax::CardIdentity ignored;
  if (card->sim && !card->sim->Identify(ignored)) return 0;
  nuvrax::ReportIdentity({card->deviceId, card->name}, deviceId, nameSize, name);
  if (nameSize && card->reportedNameSize) *nameSize = *card->reportedNameSize;
  return 1;
}

uint32_t SimEnvironment::ReadRegister32(int32_t number, uint32_t bar, uint32_t offset) {
  Card* card = Find(number);
  uint32_t value = 0xFFFFFFFF;
  if (card && card->sim) value = card->sim->Read32(offset);
  // The override has the last word, but the simulated card has already seen the read.
  if (ReadOverride) value = ReadOverride(number, offset);
  Record({Call::Read, number, bar, offset, value});
  return value;
}

int32_t SimEnvironment::WriteRegister32(int32_t number, uint32_t bar, uint32_t offset, uint32_t value) {
  // Logged before DropWrites is looked at, so a dropped write is in the log though the card never
  // gets it.
  Record({Call::Write, number, bar, offset, value});
  Card* card = Find(number);
  if (!card || !card->sim || DropWrites) return 0;
  return card->sim->Write32(offset, value) ? 1 : 0;
}

StateFolders SimEnvironment::Folders() {
  if (FollowVariables) return SystemStateFolders();
  StateFolders folders;
  folders.journals = {(state_.path() / "state").string(), FolderKind::Named, StateFolderVariable};
  folders.locks = {(state_.path() / "locks").string(), FolderKind::Named, LockFolderVariable};
  return folders;
}

void* SimEnvironment::LibraryEntryPoint(const char* name) {
  const auto found = EntryPoints.find(name);
  return found == EntryPoints.end() ? nullptr : found->second;
}

int SimEnvironment::LookUpFile(const char* path, struct stat* st) {
  if (lookUpFailure_ == 0) return CardEnvironment::LookUpFile(path, st);
  errno = lookUpFailure_;
  return -1;
}

uint32_t SimEnvironment::ListFolder(const std::string& folder, std::vector<std::string>& names) {
  if (listingFailure_ == 0) return CardEnvironment::ListFolder(folder, names);
  // The caller's list is emptied, so no names from an earlier listing remain beside the error.
  names.clear();
  return static_cast<uint32_t>(listingFailure_);
}

uint32_t SimEnvironment::FlushFolder(const std::string& folder) {
  {
    // Cards driven on several threads flush their journals' folder at once.
    const std::lock_guard<std::mutex> lock(recording_);
    // The lock is let go before the real flush, so flushes can overlap; one that is set to fail is
    // recorded too.
    flushed_.push_back(folder);
  }
  if (flushFailure_ != 0) return flushFailure_;
  return CardEnvironment::FlushFolder(folder);
}
