// The tests' simulated cards must answer as the driver library does, or a
// test could pass that the real library would fail.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "tests/support/sim_environment.h"

namespace {

TEST(SimEnvironment, ReportsIdentityUnderTheLibrarysContract) {
  SimEnvironment world_;
  world_.AddCard(std::string(300, 'N'), 0x1234A);

  std::array<char, 400> name{};
  int32_t size = 400;
  uint32_t id = 0;
  ASSERT_NE(world_.GetCardIdentity(0, &id, nullptr, &size, name.data()), 0);
  EXPECT_EQ(id, 0x1234Au);
  EXPECT_EQ(size, 256) << "never more than 256 characters, whatever room is offered";
  EXPECT_EQ(std::string(name.data()), std::string(256, 'N')) << "terminated after the 256th";

  size = 10;
  ASSERT_NE(world_.GetCardIdentity(0, nullptr, nullptr, &size, nullptr), 0) << "a null name is accepted";
  EXPECT_EQ(size, 10) << "and the size still says how much would have been written";

  size = -5;
  name.fill('x');
  ASSERT_NE(world_.GetCardIdentity(0, nullptr, nullptr, &size, name.data()), 0);
  EXPECT_EQ(size, 0);
  EXPECT_EQ(name[0], '\0');
}

}  // namespace
