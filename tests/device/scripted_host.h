// A host whose message dialogs answer from a script and remember what they showed.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "base/host.h"

namespace salvor::test {

class ScriptedHost : public Host {
 public:
  ScriptedHost() { InstallHost(this); }
  ~ScriptedHost() override { InstallHost(nullptr); }

  // Answers of the coming dialogs: true chooses the second button. An empty script
  // answers with the first.
  std::deque<bool> answers;
  std::vector<std::u16string> shown;

  bool MessageDialog(const std::u16string& text, const std::u16string&,
                     const std::u16string&) override {
    shown.push_back(text);
    if (answers.empty()) return false;
    const bool answer = answers.front();
    answers.pop_front();
    return answer;
  }
  void ShowMessage(const std::u16string&) override {}
};

}  // namespace salvor::test
