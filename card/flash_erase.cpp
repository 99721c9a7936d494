#include "card/flash_erase.h"

std::vector<bool> EraseAllowed;
