// quillferflash-cli as it would be without the card lock: the same command
// line in a card environment that locks no card. Built for the tests only, to
// show what two programs do to one card without the lock; never installed.
#include "card/card_environment.h"
#include "cli/command_line.h"

namespace {

class NoLocks final : public CardEnvironment {
 public:
  bool LocksCards() override { return false; }
};

}  // namespace

int main(int argc, char** argv) {
  NoLocks environment;
  const UseCardEnvironment use(environment);
  return RunCommandLine(argc, argv);
}
