#include "presentation/document.h"

#include <json/writer.h>

#include <mutex>

#include "device/morla.h"

namespace morla {

void BuildDocument(const MORLA_Data_t&, Json::Value&) {}

std::string DocumentText(const Json::Value& document) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, document);
}

}  // namespace morla

void MORLA::GenJsonData() {
  std::lock_guard<std::mutex> lock(documentMutex_);
  if (last_round_time_ == documentTime_ && completedRounds_ == documentRound_) return;
  documentTime_ = last_round_time_;
  documentRound_ = completedRounds_;
  morla::BuildDocument(data_, document_);
}
