# Precompiled headers for the tests and for the program's Qt libraries.
#
# Most of the build's time goes to the tests, and most of each test file's time
# to reading GoogleTest's and Qt's headers again: about 2 s of processor time
# for gtest.h alone, and 4 s or more for the widgets a window test includes.
# The command line's and the window's own files spent more than half of theirs
# reading Qt's headers (their build took 54 s and 36 s of processor time, 23 s
# and 11 s with them precompiled; the whole tested build 263 s, then 225 s).
# Each kind of precompiled header below is built once per build folder, by a
# small holder library, and every target that asks for that kind reuses it.
#
# GCC uses a precompiled header only where it was made with the same options
# and the same macros as the file that includes it; otherwise it reads the
# headers as text again, slower but just as correct. Three kinds cover the
# option sets the tests have, two those of the program's libraries:
#   qf_precompile_gtest(TARGET...)             GoogleTest, no Qt
#   qf_precompile_gtest_qt_core(TARGET...)     GoogleTest and Qt Core
#   qf_precompile_gtest_qt_widgets(TARGET...)  GoogleTest, Qt Widgets and Qt Test
#   qf_precompile_qt_core(TARGET...)           Qt Core (frontend, the command line)
#   qf_precompile_qt_widgets(TARGET...)        Qt Widgets (the window)
# A target belongs to the kind of the Qt it links, directly or through our
# libraries (frontend and app_files bring Qt Core, app_window Qt Widgets).
# -Winvalid-pch makes a wrong choice a warning (an error under QF_WERROR)
# instead of a silently slower build.
#
# The Release build goes without them: tools/release-build.sh says why.
#
# QF_PRECOMPILE=OFF builds without them, to compare times or to see that every
# file still includes what it uses (the precompiled header is included ahead
# of every source file of a target, so a missing include goes unnoticed).

option(QF_PRECOMPILE "Precompile GoogleTest's and Qt's headers for the tests and the Qt libraries" ON)

# The headers of the standard library that most tests include.
set(qf_pch_std_headers
  <algorithm> <chrono> <cstdint> <filesystem> <fstream> <functional> <memory>
  <optional> <string> <thread> <vector>)
set(qf_pch_gtest_headers <gtest/gtest.h> ${qf_pch_std_headers})
set(qf_pch_qt_core_headers
  <QByteArray> <QDir> <QFile> <QFileInfo> <QJsonArray> <QJsonDocument> <QJsonObject>
  <QString> <QStringList> <QTemporaryDir>)
set(qf_pch_qt_widgets_headers
  ${qf_pch_qt_core_headers}
  <QApplication> <QComboBox> <QFileDialog> <QHBoxLayout> <QLabel> <QLineEdit> <QMessageBox>
  <QPlainTextEdit> <QPushButton> <QTimer> <QVBoxLayout> <QWidget>)

# The holder of one kind: a library of one empty file, made on first use in the
# folder of the targets that use it, with the libraries that give the headers
# their include folders and macros.
function(qf_pch_holder kind)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "HEADERS;LINK")
  set(holder qf_pch_${kind})
  if(TARGET ${holder})
    return()
  endif()
  set(source ${CMAKE_CURRENT_BINARY_DIR}/${holder}.cpp)
  file(CONFIGURE OUTPUT ${source} CONTENT "// Holds the precompiled headers that other targets reuse.\n")
  add_library(${holder} STATIC ${source})
  target_link_libraries(${holder} PRIVATE ${arg_LINK})
  target_precompile_headers(${holder} PRIVATE ${arg_HEADERS})
endfunction()

function(qf_precompile kind)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "TARGETS;HEADERS;LINK")
  if(NOT QF_PRECOMPILE OR NOT arg_TARGETS)
    return()
  endif()
  qf_pch_holder(${kind} HEADERS ${arg_HEADERS} LINK ${arg_LINK})
  foreach(target IN LISTS arg_TARGETS)
    target_precompile_headers(${target} REUSE_FROM qf_pch_${kind})
    target_compile_options(${target} PRIVATE -Winvalid-pch)
  endforeach()
endfunction()

# The program's own libraries whose files read Qt's headers: Qt Core, or Qt
# Widgets, and no GoogleTest. Their holders are made in the folder of the
# first library that asks, which must have the program's options (not the
# tests', which are compiled without optimisation). The fuzz build compiles
# only the few libraries its targets need, where the headers would cost more
# to precompile than they save.
function(qf_precompile_qt_core)
  if(NOT QF_FUZZ)
    qf_precompile(qt_core TARGETS ${ARGN} HEADERS ${qf_pch_std_headers} ${qf_pch_qt_core_headers} LINK Qt6::Core)
  endif()
endfunction()

function(qf_precompile_qt_widgets)
  if(NOT QF_FUZZ)
    qf_precompile(qt_widgets TARGETS ${ARGN} HEADERS ${qf_pch_std_headers} ${qf_pch_qt_widgets_headers}
                  LINK Qt6::Widgets)
  endif()
endfunction()

function(qf_precompile_gtest)
  qf_precompile(gtest TARGETS ${ARGN} HEADERS ${qf_pch_gtest_headers} LINK GTest::gtest)
endfunction()

function(qf_precompile_gtest_qt_core)
  qf_precompile(gtest_qt_core TARGETS ${ARGN} HEADERS ${qf_pch_gtest_headers} ${qf_pch_qt_core_headers}
                LINK GTest::gtest Qt6::Core)
endfunction()

function(qf_precompile_gtest_qt_widgets)
  qf_precompile(gtest_qt_widgets TARGETS ${ARGN}
                HEADERS ${qf_pch_gtest_headers} ${qf_pch_qt_widgets_headers} <QTest>
                LINK GTest::gtest Qt6::Widgets Qt6::Test)
endfunction()
