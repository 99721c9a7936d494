/*
 * The driver's C functions find a card by its index in a shared list, record the call and pass
 * register accesses on to that card's simulated card. Tests fill the list with AddCard() and empty
 * it, along with the record and the overrides, with Reset(). Recording takes a mutex, but Reset()
 * and the accessors do not, so they belong where no other thread is calling the driver.
 */
#include "tests/support/fake_driver.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "nuvrax/identity_report.h"
#include "nuvrax/nuvrax.h"
#include "platform/clock.h"
#include "tests/support/temp_folder.h"

namespace fake_driver {
namespace {

// Held by pointer so that references from AddCard() and GetCard() stay valid as the list grows,
// until Reset().
std::vector<std::unique_ptr<Card>> cards;
std::optional<int32_t> count;
// The card code may call from several threads at once: the record of the
// calls is kept in the order they were made, each with its time and thread.
std::mutex recording;
std::vector<Call> calls;
std::vector<int64_t> times;
std::vector<std::thread::id> threads;

const std::filesystem::path& FlashFolder() {
  static const TempFolder folder("fake-driver");
  return folder.path();
}

Card* Find(int32_t card) {
  if (card < 0 || static_cast<size_t>(card) >= cards.size()) return nullptr;
  return cards[static_cast<size_t>(card)].get();
}

// Reset() leaves this alone: the folder lasts as long as the process, so a reused number would
// give a new card an earlier card's flash file.
int serial = 0;

void Record(const Call& call) {
  const std::lock_guard<std::mutex> lock(recording);
  calls.push_back(call);
  threads.push_back(std::this_thread::get_id());
  // Read under the lock, so times keep the order of the calls. They match the calls by index only
  // if RecordTimes was on from the first one.
  if (RecordTimes) times.push_back(MonotonicNanoseconds());
}

}  // namespace

std::function<uint32_t(int32_t, uint32_t)> ReadOverride;
bool DropWrites = false;
bool RecordTimes = false;

void Reset() {
  cards.clear();
  count.reset();
  calls.clear();
  times.clear();
  threads.clear();
  RecordTimes = false;
  ReadOverride = nullptr;
  DropWrites = false;
}

Card& AddCard(const std::string& name, uint32_t deviceId, const nuvrax::SimCardOptions& faults) {
  auto card = std::make_unique<Card>();
  card->name = name;
  card->deviceId = deviceId;
  nuvrax::CardSpec spec;
  spec.name = name;
  spec.deviceId = deviceId;
  spec.sim = faults;
  // Set after the faults are copied in, so that it wins over whatever they say.
  spec.sim.timed = false;
  spec.flashPath = (FlashFolder() / ("card" + std::to_string(serial++) + ".flash")).string();
  std::string problem;
  card->sim = nuvrax::SimCard::Open(spec, problem);
  // Thrown before the card joins the list, so a card that failed to open takes no index.
  if (!card->sim) throw std::runtime_error(problem);
  cards.push_back(std::move(card));
  return *cards.back();
}

Card& GetCard(int32_t card) { return *cards.at(static_cast<size_t>(card)); }
void SetCount(int32_t value) { count = value; }
std::vector<Call>& Calls() { return calls; }
std::vector<int64_t>& CallTimes() { return times; }
std::vector<std::thread::id>& CallThreads() { return threads; }

}  // namespace fake_driver

using namespace fake_driver;

extern "C" int32_t CountCards(void) {
  // This is the highest index, not a count: two cards give 1 and none gives -1.
  return count ? *count : static_cast<int32_t>(cards.size()) - 1;
}

extern "C" int32_t GetCardIdentity(int32_t number, uint32_t* deviceId, void* /*reserved*/,
                                   int32_t* nameSize, char* name) {
  Record({Call::Identity, number, 0, 0, 0});
  Card* card = Find(number);
  if (card == nullptr || card->identityFails) {
    // Set after Record(), whose own calls could change errno.
    errno = card ? card->identityErrno : ENODEV;
    return 0;
  }
  // The name and device ID stay the test's to change; the simulated card only
  // decides whether the query fails, and why.
  nuvrax::CardIdentity ignored;
  if (card->sim && !card->sim->Identify(ignored)) return 0;
  nuvrax::ReportIdentity({card->deviceId, card->name}, deviceId, nameSize, name);
  // Comes last, to replace the size ReportIdentity() has just stored.
  if (nameSize && card->reportedNameSize) *nameSize = *card->reportedNameSize;
  return 1;
}

extern "C" uint32_t ReadRegister32(int32_t number, uint32_t bar, uint32_t offset) {
  Card* card = Find(number);
  uint32_t value = 0xFFFFFFFF;
  // The simulated card is read even when ReadOverride then replaces the value, so any effect of
  // the read on it still happens. Recording waits until the returned value is known.
  if (card && card->sim) value = card->sim->Read32(offset);
  if (ReadOverride) value = ReadOverride(number, offset);
  Record({Call::Read, number, bar, offset, value});
  return value;
}

extern "C" int32_t WriteRegister32(int32_t number, uint32_t bar, uint32_t offset, uint32_t value) {
  Record({Call::Write, number, bar, offset, value});
  Card* card = Find(number);
  // The write is already recorded here, so a dropped one still shows among the calls, though it
  // returns 0.
  if (!card || !card->sim || DropWrites) return 0;
  return card->sim->Write32(offset, value) ? 1 : 0;
}
