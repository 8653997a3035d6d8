#include "tools/history/round_time.h"

#include <cstdio>
#include <ctime>

namespace morla_tools {
namespace {

constexpr char kShape[] = "dddd-dd-dd dd:dd:dd";
constexpr long long kSecondsPerDay = 24 * 60 * 60;

int Digits(const std::string& text, std::size_t at, std::size_t count) {
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) value = value * 10 + (text[i] - '0');
  return value;
}

bool IsLeap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysIn(int year, int month) {
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 to the date, by the proleptic Gregorian calendar (eras of 400 years,
// years counted from March so that the leap day ends them). Not timegm: the controller's 32-bit
// time_t ends in 2038, and every four-digit year must read.
long long DaysFromCivil(int year, int month, int day) {
  const int y = year - (month <= 2 ? 1 : 0);
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int year_of_era = y - era * 400;
  const int day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097LL + day_of_era - 719468;
}

// The fields of a text already in kShape's form, when the calendar has them.
bool Fields(const std::string& text, long long* seconds) {
  if (text.size() != sizeof kShape - 1) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (kShape[i] == 'd' ? !digit : text[i] != kShape[i]) return false;
  }
  const int year = Digits(text, 0, 4), month = Digits(text, 5, 2), day = Digits(text, 8, 2);
  const int hour = Digits(text, 11, 2), minute = Digits(text, 14, 2), second = Digits(text, 17, 2);
  if (month < 1 || month > 12 || day < 1 || day > DaysIn(year, month) || hour > 23 || minute > 59 ||
      second > 59) {
    return false;
  }
  *seconds = DaysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
  return true;
}

// `when` (seconds since the epoch) in this machine's local time, "YYYY-MM-DD HH:MM:SS"; "" when
// the time_t (32 bits on the controller) cannot hold it. The caller checks the year's digits.
std::string Local(long long when) {
  const time_t t = static_cast<time_t>(when);
  tm local{};
  if (static_cast<long long>(t) != when || localtime_r(&t, &local) == nullptr) return "";
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

// "-90s", "-30m", "-2h", "-7d": that many seconds.
bool RelativeSeconds(const std::string& text, long long* seconds) {
  if (text.size() < 3 || text.size() > 10 || text[0] != '-') return false;
  long long count = 0;
  for (std::size_t i = 1; i + 1 < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    count = count * 10 + (text[i] - '0');
  }
  switch (text.back()) {
    case 's':
      *seconds = count;
      return true;
    case 'm':
      *seconds = count * 60;
      return true;
    case 'h':
      *seconds = count * 3600;
      return true;
    case 'd':
      *seconds = count * kSecondsPerDay;
      return true;
    default:
      return false;
  }
}

}  // namespace

// "YYYY-MM-DDTHH:MM:SS[.fff](Z|+HH:MM|-HH:MM)" as seconds since the epoch.
bool Rfc3339Seconds(const std::string& text, long long* seconds) {
  if (text.size() < 20 || (text[10] != 'T' && text[10] != 't' && text[10] != ' ')) return false;
  std::string clock = text.substr(0, 19);
  clock[10] = ' ';
  long long local = 0;
  if (!Fields(clock, &local)) return false;
  std::size_t at = 19;
  if (text[at] == '.') {
    do ++at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9');
    if (at == 20) return false;
  }
  const std::string zone = text.substr(at);
  if (zone == "Z" || zone == "z") {
    *seconds = local;
    return true;
  }
  long long offset = 0;
  if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') ||
      !Fields("2000-01-01 " + zone.substr(1) + ":00", &offset)) {
    return false;
  }
  offset -= DaysFromCivil(2000, 1, 1) * kSecondsPerDay;
  *seconds = zone[0] == '+' ? local - offset : local + offset;
  return true;
}

bool ParseTimeArgument(const std::string& text, bool upper, long long now, std::string* limit) {
  if (ParseTimeLimit(text, upper, limit)) return true;
  long long seconds = 0;
  std::string local;
  if (text == "now") {
    local = Local(now);
  } else if (text == "today" || text == "yesterday") {
    long long midnight = 0;
    if (!Fields(Local(now).substr(0, 10) + " 00:00:00", &midnight)) return false;
    if (text == "yesterday") midnight -= kSecondsPerDay;
    local = IsoRoundTime(midnight);
    local[10] = ' ';
  } else if (RelativeSeconds(text, &seconds)) {
    local = Local(now - seconds);
  } else if (Rfc3339Seconds(text, &seconds)) {
    local = Local(seconds);
  }
  // Only a real date and time is a limit: the rows are chosen by comparing texts.
  if (!Fields(local, &seconds)) return false;
  *limit = local;
  return true;
}

bool ParseTimeLimit(const std::string& text, bool upper, std::string* limit) {
  std::string time = text;
  if (time.size() > 10 && time[10] == 'T') time[10] = ' ';
  if (time.size() == 10) time += upper ? " 23:59:59" : " 00:00:00";
  if (time.size() == 16) time += upper ? ":59" : ":00";
  long long seconds = 0;
  if (!Fields(time, &seconds)) return false;
  *limit = time;
  return true;
}

bool RoundSeconds(const std::string& round_time, long long* seconds) {
  return Fields(round_time, seconds);
}

std::string IsoRoundTime(long long seconds) {
  long long days = seconds / kSecondsPerDay;
  long long rest = seconds % kSecondsPerDay;
  if (rest < 0) {
    rest += kSecondsPerDay;
    --days;
  }
  // The inverse of DaysFromCivil.
  const long long z = days + 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const long long day_of_era = z - era * 146097;
  const long long year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const long long day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const long long mp = (5 * day_of_year + 2) / 153;
  const long long day = day_of_year - (153 * mp + 2) / 5 + 1;
  const long long month = mp < 10 ? mp + 3 : mp - 9;
  const long long year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
  char text[64];
  std::snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld", year, month, day,
                rest / 3600, rest / 60 % 60, rest % 60);
  return text;
}

}  // namespace morla_tools
