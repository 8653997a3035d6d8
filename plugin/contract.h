// The numbers of the device's contract with its host: the codes a host passes to
// DeviceIoControl and what they return, and the record the device hands over each round. A host
// compiles against these instead of writing the numbers out; they are fixed within a major
// version, since hosts built against them and stored records depend on them.
#ifndef PLUGIN_CONTRACT_H_
#define PLUGIN_CONTRACT_H_

#include <cstddef>
#include <cstdint>

namespace morla {

// Command codes of DeviceIoControl. Every code without a command of its own is the write-result
// query; kWriteResultQuery is the one a host should use.
constexpr int kRawWriteCommand = 206;       // input: register address, value (16-bit each)
constexpr int kRawMultiWriteCommand = 210;  // input: start address, then the values
constexpr int kSetPointCommand = 310;       // input: JSON with "signal_id" and "SetValue"
constexpr int kStartStopCommand = 320;      // input: signal ID text, or JSON with "signal_id"
constexpr int kDocumentTextCommand = 801;   // output: the data document as compact JSON text
constexpr int kDocumentRefCommand = 803;    // output: the address of the live data document
constexpr int kWriteResultQuery = 0;        // output: the last write's result, a 32-bit integer

// What DeviceIoControl returns for the device's own commands (206, 210, 801, 803). For those it
// passes on (310, 320, the result query) it returns the host's HostServices::DeviceIoControl
// result instead, unless the device refused the input first.
constexpr int kCommandDone = 0;
constexpr int kCommandRefused = -1;

// Write results, as the result query hands them out.
constexpr int32_t kWritePending = -1;  // a write awaits its echo, or none was issued yet
constexpr int32_t kWriteConfirmed = 1;
constexpr int32_t kWriteFailed = 3;  // the echo did not carry what was written

// An output buffer of this size always holds the document text of 801.
constexpr std::size_t kDocumentTextCapacity = std::size_t{1} << 20;  // 1 MiB

// The record of a round, as SendSP and SaveDeviceHistory hand it to the host and LoadFromCache
// takes it back: its type code (SendSP's code), its size, and its three fields.
constexpr int kRecordCode = 5156;
constexpr std::size_t kRecordDataIdBytes = 4;          // data id, little-endian
constexpr std::size_t kRecordRegisterBytes = 2 * 510;  // the 510 registers of a round
constexpr std::size_t kRecordTimeBytes = 2 + 5 * 1;    // the round's local time (ttime)
constexpr std::size_t kRecordBytes = kRecordDataIdBytes + kRecordRegisterBytes + kRecordTimeBytes;
static_assert(kRecordBytes == 1031, "stored records are 1031 bytes");

}  // namespace morla

#endif  // PLUGIN_CONTRACT_H_
