// nuvrax: the card driver library. Four C functions over card numbers 0..N.
//
// Cards are numbered from 0. CountCards returns the highest card number, or a
// negative number when there is no card. A failed call of GetCardIdentity
// returns 0 and leaves the reason in errno. Register accesses are carried out,
// in call order, before the call returns.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NUVRAX_API __attribute__((visibility("default")))

// Highest card number, or -1 when there is no card.
NUVRAX_API int32_t CountCards(void);

// Fills *deviceId with the card's device ID and name[0..*nameSize) with its
// name, 8-bit characters followed by a terminating zero. On the way in
// *nameSize is the buffer's room for characters (not counting the zero; at most
// 256 are ever written); on the way out the name's length. Any pointer may be
// null. Returns nonzero on success, 0 with errno set on failure.
NUVRAX_API int32_t GetCardIdentity(int32_t card, uint32_t* deviceId, void* reserved,
                                   int32_t* nameSize, char* name);

// A 32-bit register of BAR `bar`. A card that does not answer reads as
// 0xFFFFFFFF, as an absent PCI device does, and sets errno: ENODEV for a card
// found lost (removed, powered off, being reset, behind a link that went
// down), the reason for a bad card number, BAR or offset (ENODEV, EINVAL).
// A 0xFFFFFFFF that the card really holds leaves errno untouched: a real
// card's all-ones value is checked against the device before it counts as
// data. So a caller that clears errno before the read knows that
// 0xFFFFFFFF with errno nonzero is no answer, never data. A card found lost
// stays lost (every read as above, every write failing) until a later
// successful GetCardIdentity finds it again.
NUVRAX_API uint32_t ReadRegister32(int32_t card, uint32_t bar, uint32_t offset);

// Returns nonzero when the write reached the card; a bad card, BAR or offset
// is ignored, returns 0 and sets errno. A write to a card that does not answer
// returns 0 with errno ENODEV: a real card's write is read back (which also
// waits until it has arrived), and an all-ones echo is checked as a read is.
// The erase register is not read back (a read between its two guard words
// cancels the erase), so a write there returns 0 only when the card is known
// lost already or its mapping faults.
NUVRAX_API int32_t WriteRegister32(int32_t card, uint32_t bar, uint32_t offset, uint32_t value);

#ifdef __cplusplus
}
#endif
