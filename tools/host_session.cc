/*
 * Drives one device through poll rounds, commands and waits, and prints how each one ended. A
 * round brackets the device's refresh and serve calls with the host's record count, so it counts
 * as good only when a record was handed over. A command goes in through DeviceIoControl, its
 * output bytes are decoded by command code, and a request it leaves pending is served straight
 * away. The stop flag is read here only by the wait, so a round or command under way runs to its
 * end.
 */
#include "tools/host_session.h"

#include <cstdint>
#include <cstring>
#include <ctime>
#include <iostream>
#include <string>
#include <vector>

#include "control/commands.h"
#include "tools/trace.h"

namespace morla_tools {

std::atomic<bool> g_stop_requested{false};

namespace {

// Output buffer of each command: the document text, the document's address, the write result.
std::size_t OutputSize(int code) {
  // A size of 0 makes Command pass a null output pointer, which is what the four write commands
  // get; their outcome is fetched later by a query that falls under the default.
  switch (code) {
    case morla::kRawWriteCommand:
    case morla::kRawMultiWriteCommand:
    case morla::kSetPointCommand:
    case morla::kStartStopCommand:
      return 0;
    case morla::kDocumentTextCommand:
      return 1 << 20;
    case morla::kDocumentRefCommand:
      return sizeof(void*);
    default:
      return sizeof(int32_t);
  }
}

}  // namespace

void Session::Round() {
  ++rounds_;
  // Taken before the round starts, because an unchanged count afterwards is the only sign of a
  // round that met no exchange error yet delivered nothing.
  const long sent = host_.records_sent();
  host_.StartRound();
  device_.RefreshStatus();
  const SPModbus::Outcome outcome = device_.ServeRequests();
  std::string reason;
  if (outcome.kind == SPModbus::Outcome::kFailed) {
    reason = outcome.error;
  } else if (host_.records_sent() == sent) {
    reason = "the device ended the round without handing over a record";
  }
  if (!reason.empty()) {
    std::cout << "round " << rounds_ << " failed: " << reason << std::endl;
  } else {
    std::cout << RoundSummary(rounds_, host_.last_record(), host_.round_calls()) << std::flush;
  }
}

void Session::Command(const HostAction& action) {
  std::vector<unsigned char> input = action.input;
  std::vector<unsigned char> output(OutputSize(action.code));
  int result_length = 0;
  const int result = device_.DeviceIoControl(
      action.code, input.empty() ? nullptr : input.data(), static_cast<int>(input.size()),
      output.empty() ? nullptr : output.data(), static_cast<int>(output.size()), result_length);
  std::cout << "command " << action.code << " result " << result << " length " << result_length
            << std::endl;
  const std::size_t got = result_length < 0 ? 0 : static_cast<std::size_t>(result_length);
  if (action.code == morla::kDocumentTextCommand && result == 0 && got <= output.size()) {
    std::string text(reinterpret_cast<const char*>(output.data()), got);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    std::cout << "output " << text << std::endl;
  } else if (action.code == morla::kDocumentRefCommand && result == 0 && got >= sizeof(void*)) {
    const Json::Value* document = nullptr;
    // The buffer holds an address, not text. Copying the bytes avoids a misaligned read, and the
    // document is only borrowed for printing.
    std::memcpy(&document, output.data(), sizeof document);
    std::cout << "output " << CompactJson(*document) << std::endl;
  } else if (output.size() == sizeof(int32_t) && action.code != morla::kDocumentRefCommand &&
             got == sizeof(int32_t)) {
    int32_t value;
    std::memcpy(&value, output.data(), sizeof value);
    std::cout << "output " << value << std::endl;
  }
  if (device_.HasPendingRequest()) {
    const SPModbus::Outcome outcome = device_.ServeRequests();
    if (outcome.kind == SPModbus::Outcome::kFailed) {
      std::cout << "command " << action.code << " exchange failed: " << outcome.error << std::endl;
    }
  }
}

void Session::Sleep(double seconds) {
  // In slices, so that a stop signal ends the wait promptly.
  const timespec start = [] {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
  }();
  for (;;) {
    if (g_stop_requested) return;
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Measured from the start on the monotonic clock, so an interrupted nanosleep or a changed
    // wall clock does not shift the end. A wait of 0.25 s takes slices of 0.1, 0.1 and about 0.05.
    const double elapsed = (now.tv_sec - start.tv_sec) + (now.tv_nsec - start.tv_nsec) / 1e9;
    const double left = seconds - elapsed;
    if (left <= 0) return;
    const double slice = left < 0.1 ? left : 0.1;
    timespec delay{static_cast<time_t>(slice),
                   static_cast<long>((slice - static_cast<long>(slice)) * 1e9)};
    nanosleep(&delay, nullptr);
  }
}

}  // namespace morla_tools
