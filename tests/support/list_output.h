// The list command run inside the test binary, over the recording driver,
// with what it writes to standard output and standard error caught.
#pragma once

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <cstdio>
#include <string>

#include "cli/commands.h"
#include "cli/options.h"

struct ListOutput {
  int exitCode = -1;
  std::string out;
  std::string err;
  QJsonObject Json() const { return QJsonDocument::fromJson(QByteArray::fromStdString(out)).object(); }
};

inline ListOutput RunList(bool json) {
  CliOptions options;
  options.json = json;
  ListOutput output;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  output.exitCode = ListCommand(options);
  std::fflush(stdout);
  std::fflush(stderr);
  output.out = testing::internal::GetCapturedStdout();
  output.err = testing::internal::GetCapturedStderr();
  return output;
}
