// The driver library's optional entry point that says which card list it read
// (nuvrax/nuvrax_card_list.h), for a test binary that links the recording
// driver, which lacks it. The binary must export its symbols (ENABLE_EXPORTS)
// for the entry point to be found as the library's is, at run time.
#pragma once

namespace fake_card_list_source {

// What the entry point reports; the test sets them.
extern const char* Description;
extern const char* File;
// How often it was asked.
extern int Calls;

}  // namespace fake_card_list_source
