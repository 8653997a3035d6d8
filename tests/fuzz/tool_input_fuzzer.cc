// What a person types or writes for the tools, chosen by the first byte modulo 3: the
// simulator's register file (0), the bench host's action words (1) and the tools' --fault
// arguments (2); words are separated by NUL bytes. A refusal must leave the result untouched;
// whatever is accepted must read back the same when written out again.
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "tests/fuzz/fuzz_support.h"
#include "tools/bench_host/cli/host_actions.h"
#include "tools/common/unit_registers.h"
#include "tools/simulator/fault_triggers.h"

namespace {

using morla_fuzz::Check;
using morla_tools::HostAction;

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

void RegisterFile(const std::string& text) {
  static const std::string path = morla_fuzz::PrivateDir() + "/fuzz.registers";
  WriteFile(path, text);
  morla_tools::RegisterValues values = {{1, 7}};
  std::string error;
  if (!morla_tools::ReadRegisterFile(path, &values, &error)) {
    Check(error.rfind(path + ":", 0) == 0, "a refusal names the file");
    Check(values == morla_tools::RegisterValues{{1, 7}}, "a refused file changes no value");
    return;
  }
  std::string written;
  for (const auto& [reg, value] : values) {
    Check(morla_tools::IsServedRegister(reg), "only served registers are accepted");
    written += std::to_string(reg) + "=" + std::to_string(value) + "\n";
  }
  WriteFile(path, written);
  morla_tools::RegisterValues again;
  Check(morla_tools::ReadRegisterFile(path, &again, &error), "written values read back");
  Check(again == values, "written values read back the same");
}

// The words that give `action` back.
void Render(const HostAction& action, std::vector<std::string>* words) {
  switch (action.kind) {
    case HostAction::kRound:
      words->push_back("round");
      return;
    case HostAction::kSleep: {
      char text[64];
      std::snprintf(text, sizeof text, "%.17g", action.seconds);
      words->insert(words->end(), {"sleep", text});
      return;
    }
    case HostAction::kCommand: {
      std::string argument = std::to_string(action.code);
      if (action.code == 206 || action.code == 210) {
        Check(action.input.size() % 2 == 0, "16-bit inputs have whole words");
        for (std::size_t i = 0; i < action.input.size(); i += 2) {
          argument += i == 0 ? ":" : ",";
          argument += std::to_string(action.input[i] | action.input[i + 1] << 8);
        }
      } else if (!action.input.empty()) {
        Check(action.code == 310 || action.code == 320, "only 310 and 320 take a text");
        argument += ":" + std::string(action.input.begin(), action.input.end());
      }
      words->insert(words->end(), {"cmd", argument});
      return;
    }
    case HostAction::kGet:
    case HostAction::kValue:
      words->insert(words->end(), {action.name, action.argument});
      return;
    case HostAction::kCommands:
      words->push_back("commands");
      return;
    case HostAction::kNames:
      words->push_back("names");
      return;
    case HostAction::kUnit:
      words->insert(words->end(), {"unit", std::to_string(action.code)});
      return;
  }
  Check(false, "an action of a known kind");
}

bool SameActions(const std::vector<HostAction>& a, const std::vector<HostAction>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].kind != b[i].kind || a[i].code != b[i].code || a[i].input != b[i].input ||
        a[i].seconds != b[i].seconds ||
        (a[i].kind != HostAction::kCommand && a[i].argument != b[i].argument)) {
      return false;
    }
  }
  return true;
}

bool SameFaults(const morla_tools::Faults& a, const morla_tools::Faults& b) {
  return a.drop_every == b.drop_every && a.wrong_echo == b.wrong_echo &&
         a.exception_registers == b.exception_registers && a.delay_ms == b.delay_ms &&
         a.damaged_crc == b.damaged_crc && a.truncated == b.truncated && a.garbage == b.garbage &&
         a.other_slave == b.other_slave && a.every == b.every;
}

// Each accepted --fault argument, written out again from the trigger table, gives the same
// faults.
void FaultWords(const std::string& text) {
  morla_tools::Faults faults;
  for (const std::string& word : morla_fuzz::NulSeparated(text)) {
    morla_tools::Faults before = faults;
    std::string error;
    if (!morla_tools::ParseFault(word, &faults, &error)) {
      Check(!error.empty(), "a refusal gives a reason");
      Check(SameFaults(before, faults), "a refused fault changes nothing");
      continue;
    }
    Check(faults.drop_every >= 0 && faults.delay_ms >= 0 && faults.every >= 1,
          "numbers inside their ranges");
    const std::size_t colon = word.find(':');
    const std::string name = word.substr(0, colon);
    for (const morla_tools::FaultTrigger& t : morla_tools::kFaultTriggers) {
      if (name != t.name) continue;
      const int number = t.argument == nullptr ? 0 : std::stoi(word.substr(colon + 1));
      Check(number >= t.min && number <= t.max, "the number inside the trigger's range");
      morla_tools::Faults again = before;
      Check(morla_tools::ParseFault(morla_tools::FaultArgument(t.kind, number), &again, &error),
            "a written-out fault parses");
      Check(SameFaults(again, faults), "a written-out fault parses the same");
    }
  }
}

void ActionWords(const std::string& text) {
  const std::vector<std::string> words = morla_fuzz::NulSeparated(text);
  std::vector<HostAction> actions(1);
  std::string error;
  if (!morla_tools::ParseActions(words, &actions, &error)) {
    Check(!error.empty(), "a refusal gives a reason");
    Check(actions.size() == 1 && actions[0].kind == HostAction::kRound,
          "a refusal leaves the actions untouched");
    return;
  }
  Check(actions.size() <= words.size(), "at most one action a word");
  std::vector<std::string> rendered;
  for (const HostAction& action : actions) {
    if (action.kind == HostAction::kSleep) {
      Check(action.seconds >= 0 && action.seconds <= 86400.0 * 365, "waits of up to a year");
    }
    Render(action, &rendered);
  }
  std::vector<HostAction> again;
  Check(morla_tools::ParseActions(rendered, &again, &error), "rendered actions parse");
  Check(SameActions(actions, again), "rendered actions parse the same");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      RegisterFile(text);
      break;
    case 1:
      ActionWords(text);
      break;
    default:
      FaultWords(text);
      break;
  }
  return 0;
}
