#include "tools/bench_host/http/api_routes.h"

#include <json/reader.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <future>
#include <limits>
#include <memory>
#include <sstream>
#include <utility>

#include "tools/bench_host/cli/set_points.h"
#include "tools/bench_host/outputs/result_json.h"
#include "tools/common/cli_support.h"
#include "tools/common/number_text.h"
#include "tools/common/signal_names.h"
#include "tools/history/round_time.h"

namespace morla_tools {
namespace {

enum Handler {
  kUnits,
  kUnit,
  kHistory,
  kNames,
  kEvents,
  kToken,
  kStart,
  kStop,
  kTemperature,
  kHumidity
};

struct ApiRoute {
  const char* pattern;  // under /api/v1/; {unit} is a slave address
  const char* method;
  Handler handler;
  const char* words;  // writes: the named action, before its value
};

// clang-format off
constexpr ApiRoute kRoutes[] = {
    // pattern                                 method  handler       words
    {"units",                                  "GET",  kUnits,       nullptr},
    {"units/{unit}",                           "GET",  kUnit,        nullptr},
    {"units/{unit}/history",                   "GET",  kHistory,     nullptr},
    {"units/{unit}/start",                     "POST", kStart,       "start"},
    {"units/{unit}/stop",                      "POST", kStop,        "stop"},
    {"units/{unit}/set-points/temperature",    "PUT",  kTemperature, "set temperature"},
    {"units/{unit}/set-points/humidity",       "PUT",  kHumidity,    "set humidity"},
    {"names",                                  "GET",  kNames,       nullptr},
    {"events",                                 "GET",  kEvents,      nullptr},
    {"token",                                  "GET",  kToken,       nullptr},
};
// clang-format on

// Query arguments that would carry a token in the URL, where logs and histories keep it.
constexpr const char* kTokenArguments[] = {"access_token", "token", "bearer", "api_key"};

std::vector<std::string> Segments(const std::string& path) {
  std::vector<std::string> segments;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t slash = path.find('/', start);
    const std::size_t end = slash == std::string::npos ? path.size() : slash;
    segments.push_back(path.substr(start, end - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return segments;
}

// Whether `segments` fit `pattern`; the {unit} segment's text in `*unit`.
bool Matches(const char* pattern, const std::vector<std::string>& segments, std::string* unit) {
  const std::vector<std::string> wanted = Segments(pattern);
  if (wanted.size() != segments.size()) return false;
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    if (wanted[i] == "{unit}") {
      *unit = segments[i];
    } else if (wanted[i] != segments[i]) {
      return false;
    }
  }
  return true;
}

HttpAnswer JsonAnswer(unsigned status, const Json::Value& value) {
  HttpAnswer answer;
  answer.status = status;
  answer.body = ToolJson(value) + "\n";
  answer.headers.push_back({"Cache-Control", "no-store"});
  return answer;
}

Json::Value Names() {
  Json::Value all(Json::objectValue);
  Json::Value& names = all["names"] = Json::Value(Json::arrayValue);
  for (const MemberName& member : MemberNames()) {
    Json::Value row(Json::objectValue);
    row["name"] = member.name;
    row["type"] = member.kind;
    row["unit"] = member.units != nullptr ? member.units : "";
    row["register"] = member.reg;
    row["gloss"] = member.gloss;
    names.append(row);
  }
  return all;
}

// The set point's value of a PUT body, {"value": NUMBER}, as the text a named write takes; false
// with the status and reason.
bool ValueOf(const std::string& body, const char* words, std::string* text, unsigned* status,
             std::string* error) {
  *status = 400;
  if (body.empty()) {
    *error = "the body must be a JSON object {\"value\": NUMBER}; it is empty";
    return false;
  }
  if (!ValidUtf8(body)) {
    *error = "the body is not UTF-8";
    return false;
  }
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  builder["stackLimit"] = 20;
  Json::Value value;
  std::string why;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  bool parsed = false;
  try {
    parsed = reader->parse(body.data(), body.data() + body.size(), &value, &why);
  } catch (const std::exception& e) {  // jsoncpp throws past its stack limit
    why = e.what();
  }
  if (!parsed) {
    *error = "the body is not JSON: " + Shortened(why, 120);
    return false;
  }
  if (!value.isObject() || value.size() != 1 || !value.isMember("value")) {
    *error = "the body must be a JSON object with one member, {\"value\": NUMBER}";
    return false;
  }
  *status = 422;
  if (!value["value"].isNumeric() || value["value"].isBool()) {
    *error = "value must be a JSON number such as 23.5";
    return false;
  }
  const double number = value["value"].asDouble();
  const SetPointRange* range = RangeOf(words);
  if (range != nullptr && !(number >= range->low && number <= range->high)) {
    *error = std::string(words) + " " + NumberText(number) + ": outside " + NumberText(range->low) +
             " to " + NumberText(range->high) + " " + range->unit +
             " (a remote write is never forced)";
    return false;
  }
  *text = NumberText(number);
  return true;
}

unsigned StatusOf(WriteOutcome outcome) {
  switch (outcome) {
    case WriteOutcome::kConfirmed:
    case WriteOutcome::kNone:
      return 200;
    case WriteOutcome::kFailed:
    case WriteOutcome::kNotSent:
      return 409;
    case WriteOutcome::kNotAnswering:
      return 503;
  }
  return 409;
}

HttpAnswer CommandAnswer(const CommandResult& result) {
  Json::Value line = CommandJson(result);
  line["unit"] = result.unit;
  line["data_id"] = result.data_id;
  line["source"] = result.requester.source;
  line["principal"] = result.requester.principal;
  line["outcome"] = OutcomeName(result.write);
  if (!result.reason.empty()) line["reason"] = result.reason;
  return JsonAnswer(StatusOf(result.write), line);
}

// "2026-12-19T09:00:00Z", "...+01:00" or "...-05:30", with optional fractions of a second.
bool ParseRfc3339(const std::string& text, std::time_t* t) {
  long long seconds = 0;
  if (!Rfc3339Seconds(text, &seconds)) return false;
  // A time past what this machine's time_t holds (2038 on a 32-bit controller) limits nothing.
  const long long least = std::numeric_limits<std::time_t>::min();
  const long long most = std::numeric_limits<std::time_t>::max();
  *t = static_cast<std::time_t>(std::clamp(seconds, least, most));
  return true;
}

std::string Argument(const HttpRequest& request, const char* name) {
  const auto found = request.query.find(name);
  return found == request.query.end() ? std::string() : found->second;
}

// A write's answer, once the session judged its echo; the unit's gate opens with it.
class CommandLater : public LaterAnswer {
 public:
  CommandLater(std::future<CommandResult> result, WriteGate* gate, int unit, unsigned data_id)
      : result_(std::move(result)), gate_(gate), unit_(unit), data_id_(data_id) {}

  bool Ready(std::chrono::milliseconds limit) override {
    return result_.wait_for(limit) == std::future_status::ready;
  }
  HttpAnswer Take() override {
    CommandResult done = result_.get();
    gate_->Done(unit_);
    done.unit = unit_;
    done.data_id = data_id_;
    return CommandAnswer(done);
  }

 private:
  std::future<CommandResult> result_;
  WriteGate* gate_;
  int unit_;
  unsigned data_id_;
};

HttpAnswer Unauthorized(const std::string& text) {
  HttpAnswer answer = ErrorAnswer(401, text);
  answer.headers.push_back({"WWW-Authenticate", "Bearer"});
  return answer;
}

// The name and role of the bearer token the request carries, so that a page shows the controls
// its token may use; 401 without a token the host knows.
HttpAnswer TokenAnswer(const HttpRequest& request, const BearerTokens* tokens) {
  if (tokens == nullptr) {
    return Unauthorized("the host knows no tokens: it was started without --http-tokens");
  }
  const std::string authorization = request.Header("authorization");
  if (authorization.empty()) return Unauthorized("send the token as Authorization: Bearer TOKEN");
  const BearerToken* token = tokens->Find(BearerOf(authorization));
  if (token == nullptr) return Unauthorized("the bearer token is not one of the host's");
  Json::Value answer(Json::objectValue);
  answer["name"] = token->name;
  answer["role"] = token->role == TokenRole::kWrite ? "write" : "read";
  return JsonAnswer(200, answer);
}

}  // namespace

HttpAnswer ErrorAnswer(unsigned status, const std::string& text) {
  Json::Value error(Json::objectValue);
  error["error"] = text;
  return JsonAnswer(status, error);
}

HttpAnswer ApiRoutes::Stopping() { return ErrorAnswer(503, "the host is stopping"); }

HttpReply ApiRoutes::Route(const HttpRequest& request) {
  HttpReply reply;
  for (const char* name : kTokenArguments) {
    if (request.query.count(name) != 0) {
      reply.now = ErrorAnswer(400, std::string("a token goes in the Authorization header (Bearer), "
                                               "never in the URL: drop ") +
                                       name);
      return reply;
    }
  }
  const std::vector<std::string> segments = Segments(request.path.substr(std::strlen("/api/v1/")));
  std::string allow;
  for (const ApiRoute& route : kRoutes) {
    std::string unit_text;
    if (!Matches(route.pattern, segments, &unit_text)) continue;
    const bool get = std::strcmp(route.method, "GET") == 0;
    if (request.method != route.method && !(get && request.method == "HEAD")) {
      allow += (allow.empty() ? "" : ", ") + std::string(get ? "GET, HEAD" : route.method);
      continue;
    }
    int64_t unit = 0;
    if (std::strstr(route.pattern, "{unit}") != nullptr &&
        (!ParseInt(unit_text, 1, 247, &unit) || !parts_.board->Has(static_cast<int>(unit)))) {
      reply.now = ErrorAnswer(404, "no unit " + Quoted(unit_text) + " on this host");
      return reply;
    }
    return Dispatch(request, static_cast<int>(&route - kRoutes), static_cast<int>(unit));
  }
  if (!allow.empty()) {
    reply.now = ErrorAnswer(405, "this path takes " + allow);
    reply.now.headers.push_back({"Allow", allow});
  } else {
    reply.now = ErrorAnswer(404, "no such path in the API: " + Shortened(request.path));
  }
  return reply;
}

HttpReply ApiRoutes::Dispatch(const HttpRequest& request, int route_index, int unit) {
  HttpReply reply;
  switch (kRoutes[route_index].handler) {
    case kUnits:
      reply.now = JsonAnswer(200, parts_.board->Units());
      break;
    case kUnit:
      reply.now = JsonAnswer(200, parts_.board->UnitJson(unit));
      break;
    case kHistory:
      reply.now = History(request, unit);
      break;
    case kNames:
      reply.now = JsonAnswer(200, Names());
      break;
    case kToken:
      reply.now = TokenAnswer(request, parts_.tokens);
      break;
    case kEvents:
      reply.stream = parts_.board->Subscribe();
      if (!reply.stream) reply.now = ErrorAnswer(503, "too many event streams are open");
      break;
    default:
      return Write(request, route_index, unit);
  }
  return reply;
}

// Who sent a write, from its Authorization header; `refusal` set when it may not write.
struct ApiRoutes::Caller {
  const BearerToken* token = nullptr;
  HttpAnswer refusal;
  bool refused = false;
};

HttpReply ApiRoutes::Write(const HttpRequest& request, int route_index, int unit) {
  const ApiRoute& route = kRoutes[route_index];
  HttpReply reply;
  const auto refuse = [&reply](unsigned status, const std::string& text) {
    reply.now = ErrorAnswer(status, text);
    if (status == 401) reply.now.headers.push_back({"WWW-Authenticate", "Bearer"});
    return std::move(reply);
  };
  if (parts_.tokens == nullptr || parts_.queue == nullptr) {
    return refuse(403, "the API is read-only: the host was started without --http-tokens");
  }
  const std::string authorization = request.Header("authorization");
  if (authorization.empty()) return refuse(401, "a write needs Authorization: Bearer TOKEN");
  const BearerToken* token = parts_.tokens->Find(BearerOf(authorization));
  if (token == nullptr) return refuse(401, "the bearer token is not one of the host's");
  if (token->role != TokenRole::kWrite) {
    return refuse(403, "the token " + token->name + " may read, not write");
  }
  std::vector<std::string> words = {route.words};
  if (route.handler == kTemperature || route.handler == kHumidity) {
    std::string value, why;
    unsigned status = 0;
    if (!ValueOf(request.body, route.words, &value, &status, &why)) return refuse(status, why);
    words = {"set", route.handler == kTemperature ? "temperature" : "humidity", value};
  }
  std::vector<HostAction> actions;
  std::string why;
  const auto mode = parts_.settings_modes.find(unit);
  if (!ParseActions(words, &actions, &why,
                    mode != parts_.settings_modes.end() ? mode->second : morla::kFileMode, false) ||
      actions.size() != 1) {
    return refuse(422, why);
  }
  const std::string busy = parts_.gate->Admit(unit, WriteGate::Clock::now());
  if (!busy.empty()) {
    reply.now = ErrorAnswer(429, busy);
    reply.now.headers.push_back({"Retry-After", "1"});
    return reply;
  }
  std::future<CommandResult> result =
      parts_.queue->Submit(actions.front(), Requester{"http", token->name}, unit);
  reply.later = std::make_unique<CommandLater>(std::move(result), parts_.gate, unit,
                                               parts_.board->DataIdOf(unit));
  return reply;
}

HttpAnswer ApiRoutes::History(const HttpRequest& request, int unit) const {
  if (!parts_.history)
    return ErrorAnswer(404, "the host keeps no history (start it with --history)");
  ChartQuery query;
  query.unit = unit;
  query.data_id = parts_.board->DataIdOf(unit);
  query.to = std::time(nullptr);
  query.from = query.to - 24 * 3600;
  query.columns = 600;
  const std::string from = Argument(request, "from"), to = Argument(request, "to");
  if ((!from.empty() && !ParseRfc3339(from, &query.from)) ||
      (!to.empty() && !ParseRfc3339(to, &query.to))) {
    return ErrorAnswer(400, "from and to are RFC 3339 times, such as 2026-12-19T09:00:00Z");
  }
  if (query.from >= query.to) return ErrorAnswer(400, "from must be before to");
  const std::string columns = Argument(request, "columns");
  int64_t count = 0;
  if (!columns.empty()) {
    if (!ParseInt(columns, 1, 4000, &count)) {
      return ErrorAnswer(400, "columns is a count from 1 to 4000");
    }
    query.columns = static_cast<int>(count);
  }
  std::stringstream names(Argument(request, "signals"));
  for (std::string name; std::getline(names, name, ',');) {
    if (!name.empty()) query.signals.push_back(name);
  }
  Json::Value answer;
  std::string error;
  if (!parts_.history(query, &answer, &error)) return ErrorAnswer(400, error);
  return JsonAnswer(200, answer);
}

}  // namespace morla_tools
