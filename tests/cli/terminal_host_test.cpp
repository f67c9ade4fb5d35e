#include "cli/terminal_host.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>

namespace salvor::cli {
namespace {

// A FILE* holding `input`, read by the host as a person's answers.
std::FILE* InputOf(const std::string& input) {
  std::FILE* f = std::tmpfile();
  std::fputs(input.c_str(), f);
  std::rewind(f);
  return f;
}

std::string Contents(std::FILE* f) {
  std::rewind(f);
  std::string s;
  for (int c; (c = std::fgetc(f)) != EOF;) s.push_back(static_cast<char>(c));
  return s;
}

TEST(TerminalHost, InteractiveAnswerPicksTheButton) {
  struct Case {
    const char* input;
    bool second;
  };
  const Case cases[] = {
      {"2\n", true},
      {"1\n", false},
      {"x\n\n2\n", true},  // asks again until it gets an answer it knows
      {"", false},         // end of input counts as the first button
  };
  for (const auto& c : cases) {
    std::FILE* in = InputOf(c.input);
    std::FILE* out = std::tmpfile();
    TerminalHost host(in, out, true);
    EXPECT_EQ(host.MessageDialog(u"Device gone", u"Cancel", u"Retry"), c.second) << c.input;
    EXPECT_NE(Contents(out).find("1) Cancel  2) Retry"), std::string::npos);
    std::fclose(in);
    std::fclose(out);
  }
}

TEST(TerminalHost, NonInteractiveTakesFirstButtonWithoutReading) {
  std::FILE* in = InputOf("2\n");
  std::FILE* out = std::tmpfile();
  TerminalHost host(in, out, false);
  EXPECT_FALSE(host.MessageDialog(u"Out of memory", u"Exit", u"Retry"));
  EXPECT_EQ(Contents(out), "Out of memory\n[Exit]\n");
  EXPECT_EQ(std::fgetc(in), '2');  // the input was left alone
  std::fclose(in);
  std::fclose(out);
}

TEST(TerminalHost, ALostDeviceIsTakenOnceWhateverElseHappened) {
  TerminalHost host(stdin, stderr, false);
  EXPECT_FALSE(host.TakeDeviceLost());
  host.DeviceLost();
  host.EndProcessingStarts();
  host.DeviceLost();  // reported again after a failed reopen
  host.SlotAdded(7, 4);
  EXPECT_TRUE(host.TakeDeviceLost());
  EXPECT_FALSE(host.TakeDeviceLost());
}

TEST(TerminalHost, TheImagePathIsAnsweredOnlyWhileACommandGaveOne) {
  TerminalHost host(stdin, stderr, false);
  EXPECT_FALSE(host.AskImagePath());
  host.SetImagePath(u"/tmp/disk.img");
  EXPECT_EQ(host.AskImagePath(), std::optional<std::u16string>(u"/tmp/disk.img"));
  host.SetImagePath(std::nullopt);
  EXPECT_FALSE(host.AskImagePath());
}

}  // namespace
}  // namespace salvor::cli
