/*
 * Walks the arguments once from the left, and the first one that asks for help or the version, or
 * is not acceptable, decides the answer. Qt's options are looked up in three tables and stepped
 * over, together with a value that follows as its own argument. When the walk reaches the end, the
 * default answer opens the window.
 */
#include "app/window_arguments.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

namespace {

// The options of Qt that a Qt 6 program on Linux takes (QGuiApplication,
// QApplication and the xcb platform plugin), each written with one dash; Qt
// takes them with two dashes too.
constexpr std::array<std::string_view, 14> QtOptionsWithValue = {
    "-platform", "-platformpluginpath", "-platformtheme", "-plugin", "-qwindowgeometry", "-qwindowicon",
    "-qwindowtitle", "-session", "-style", "-stylesheet", "-display", "-geometry", "-title", "-name"};
constexpr std::array<std::string_view, 6> QtOptionsAlone = {"-reverse", "-widgetcount", "-testability",
                                                            "-sync", "-nograb", "-dograb"};
// Options whose value follows an equals sign.
constexpr std::array<std::string_view, 3> QtOptionsWithEquals = {"-style=", "-stylesheet=", "-qmljsdebugger="};

template <std::size_t N>
bool Among(const std::array<std::string_view, N>& names, std::string_view option) {
  return std::find(names.begin(), names.end(), option) != names.end();
}

// The prefix includes the equals sign, so "-style=fusion" matches and "-style" does not. An option
// shorter than the prefix gives a shorter substr and compares unequal.
bool TakesValueAfterEquals(std::string_view option) {
  return std::any_of(QtOptionsWithEquals.begin(), QtOptionsWithEquals.end(),
                     [option](std::string_view prefix) { return option.substr(0, prefix.size()) == prefix; });
}

WindowArguments Refused(std::string problem) {
  return {WindowArguments::Answer::Refused, std::move(problem)};
}

}  // namespace

WindowArguments ReadWindowArguments(const std::vector<std::string>& arguments) {
  // Order matters: "--help bogus" answers Help, while "bogus --help" is refused.
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == "-h" || argument == "--help") return {WindowArguments::Answer::Help, {}};
    if (argument == "-V" || argument == "--version") return {WindowArguments::Answer::Version, {}};
    // An empty argument and a lone "-" are refused here as well, so argument[1] below exists.
    if (argument.size() < 2 || argument[0] != '-')
      return Refused("unexpected argument '" + argument + "': the window takes no file or card names");
    // Qt reads "--platform" as "-platform".
    const std::string_view option =
        argument[1] == '-' ? std::string_view(argument).substr(1) : std::string_view(argument);
    if (Among(QtOptionsAlone, option) || TakesValueAfterEquals(option)) continue;
    if (Among(QtOptionsWithValue, option)) {
      // The value is skipped without being looked at: "-title --help" opens the window, while
      // "-title" as the last argument is refused.
      if (i + 1 == arguments.size()) return Refused("option '" + argument + "' needs a value");
      ++i;
      continue;
    }
    return Refused("unknown option '" + argument + "'");
  }
  // Value-initialised: OpenWindow with an empty problem.
  return {};
}

std::string WindowUsageLine() { return "Usage: quillferflash [-h|--help] [-V|--version] [QT-OPTION...]\n"; }

std::string WindowHelpText() {
  return WindowUsageLine() +
         "Read, edit and program the flash of Quillfer PCI Express I/O cards in a window.\n"
         "\n"
         "  -h, --help     show this help and exit\n"
         "  -V, --version  show the version and exit\n"
         "\n"
         "The options of the Qt toolkit are taken too, such as -platform NAME,\n"
         "-style NAME and -display DISPLAY. The command line is quillferflash-cli;\n"
         "see quillferflash(1) and quillferflash-cli(1).\n";
}

std::string WindowVersionText() { return std::string("quillferflash ") + QUILLFERFLASH_VERSION + "\n"; }
