// The driver library's optional entry point that says which card list it read
// (nuvrax/nuvrax_card_list.h), as a test puts it among a simulated
// environment's entry points (SimEnvironment::EntryPoints).
#pragma once

namespace fake_card_list_source {

// What the entry point reports; the test sets them.
extern const char* Description;
extern const char* File;
// How often it was asked.
extern int Calls;

// The entry point, as a library's lookup would give it.
void* EntryPoint();

}  // namespace fake_card_list_source
