// A fresh library on the simulated desktop for each test, with its log.
#pragma once

#include <ombrix.h>

#include "entry/state.h"
#include "platform/simulated.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

class Desk : public ::testing::Test {
protected:
  std::vector<std::string> log;

  void SetUp() override {
    ombrix::resetModuleState();
    ombrix::simulated::reset();
    ombrix::simulated::setLogSink(
        [](void *self, const char *line) { static_cast<Desk *>(self)->log.push_back(line); }, this);
    ombrix::useDesktop(&ombrix::simulated::desktop);
  }

  // Runs one line (in a writable copy) against `window`.
  OmbrixResult run(const std::string &line, uint32_t window = 0) {
    std::vector<char> buffer(line.begin(), line.end());
    buffer.push_back('\0');
    return ombrixText(ombrix::handleFromValue(window), buffer.data());
  }

  // The log lines of one kind ("keybd_event", "Sleep", ...), in order.
  std::vector<std::string> only(const std::string &operation) const {
    std::vector<std::string> lines;
    for (const auto &l : log)
      if (l.compare(0, operation.size() + 1, operation + " ") == 0 || l == operation)
        lines.push_back(l);
    return lines;
  }

  // The trace lines as a viewer shows them: "48", "push 0D", ...
  std::vector<std::string> trace() const {
    std::vector<std::string> lines;
    std::string current;
    for (const auto &l : only("OutputDebugStringA")) {
      std::string text = l.substr(sizeof "OutputDebugStringA \"" - 1);
      text.pop_back();
      if (text == "\\n") {
        lines.push_back(current);
        current.clear();
      } else {
        current += text;
      }
    }
    return lines;
  }
};

using Lines = std::vector<std::string>;
