// main() for card tests without a window: the state folders in a temporary
// folder of this run's own.
#include <gtest/gtest.h>

#include "tests/support/temp_state_home.h"

int main(int argc, char** argv) {
  const TempStateHome home;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
