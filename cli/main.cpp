// quillferflash-cli: the flash utility for Quillfer PCI Express I/O cards, for
// scripts and production lines. The window is quillferflash.
#include "cli/command_line.h"

int main(int argc, char** argv) { return RunCommandLine(argc, argv); }
