// What the card code adds to the machine's history (history/): one row per
// event of a card's transfer, also sent to the systemd journal, and the image
// a card held before a save kept for putting it back. The history is for
// people looking back; it never decides anything about a card, and a history
// that cannot be written never stops or fails a save: the transfer goes on
// and its `historyProblem` says what went wrong.
//
// The database is history.sqlite in the journals' folder (state_folders.h),
// made with the folder's file mode; kept images are in previous-images/
// there. QUILLFERFLASH_HISTORY=off keeps no history (a benchmark's baseline,
// or a machine that wants none).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "card/card_identity.h"
#include "card/flash_image.h"
#include "card/journal.h"
#include "history/history_event.h"

struct CardRun;
struct CardTransfer;

inline constexpr const char* HistoryVariable = "QUILLFERFLASH_HISTORY";

// Whether this process keeps history (QUILLFERFLASH_HISTORY is not "off").
bool HistoryKept();

// The history database and the kept images' folder; empty when there is no
// state folder.
std::string HistoryDatabasePath();
std::string KeptImagesFolder();

// What the caller adds to every row this process writes (the command line's
// --note and --meta).
void SetHistoryNote(const std::string& note, const std::vector<std::pair<std::string, std::string>>& meta);

// The transfer's hooks, each given the card's run (step.h), which the
// transfer fills with who the card is (its identity query, made before the
// card's lock) and with this history's record of the transfer. None of them
// talks to the card nor reads a file the transfer handled, so that keeping
// the history never changes a card's traffic; a run without a record (a save
// outside a transfer) keeps no history.
// The start of the transfer, once the card is held: the record begins;
void BeginTransferHistory(CardRun& run, const CardTransfer& transfer);
// a save's image as the card held it, read before anything else;
void NoteImageBefore(CardRun& run, const TFlashBuf& before);
// the whole flash the card is to hold, from the image or from the journal
// being finished, as the save decided it, once the card has passed the
// batch's gate before its erase;
void NoteIntendedFlash(CardRun& run, const TWholeFlash& intended);
// once a save's journal is written, before the last check for a stop: the
// image the card held kept (a file written at once, so that it is kept before
// the erase);
void KeepImageBefore(CardRun& run);
// then the row "save-started".
void NoteSaveStarting(CardRun& run);
// Whether rows of the card's transfer are still waiting to be added: the save
// gives "save-started" a moment (HistoryRowWaitMilliseconds) to be in the
// history before its erase, so that a program killed during the erase leaves
// it, without holding up the card for a database that does not answer.
bool HistoryRowsWaiting(const CardRun& run);
inline constexpr uint32_t HistoryRowWaitMilliseconds = 300;
// the transfer's end: its rows. A save that was refused before its journal
// without keepImageBefore (so that nothing of the card was read) adds no row.
void EndTransferHistory(CardRun& run, CardTransfer& transfer);

// The rows of a batch of transfers are added on a thread of their own, so
// that no card and no stop ever waits for the database. The batch begins
// before the first transfer; its end waits for the rows (each under a
// deadline, history_db.h) and fills each transfer's `historyRow` and
// `historyProblem` from its run's record (runs[i] is transfers[i]'s).
void BeginHistoryBatch();
inline constexpr int HistoryBatchEndMilliseconds = 3000;
void EndHistoryBatch(std::vector<CardTransfer>& transfers, const std::vector<CardRun>& runs);

// A verify's result (the command line compares). Returns the problem, or empty.
std::string RecordVerify(const CardId& identity, const TFlashBuf& read, const std::string& file, uint32_t differing,
                         uint32_t firstAddress);

// Every row from `since` on (see ReadHistory). Returns the problem, or empty.
std::string ReadCardHistory(const std::string& since, std::vector<HistoryEvent>& events);

// The kept image with `hash`, and the user who kept it. Returns the problem,
// or empty.
std::string LoadPreviousImage(const std::string& hash, TFlashBuf& image, uid_t& keptBy);
