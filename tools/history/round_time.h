// The history's local times as text: the limits a person gives for --from and --to, and the
// round times the history stores ("YYYY-MM-DD HH:MM:SS"), checked against the calendar and
// turned into seconds for the plot's columns. Pure functions, no time zone involved: the
// seconds count local clock time as if it were UTC, so a day is always 86,400 of them.
#ifndef TOOLS_HISTORY_ROUND_TIME_H_
#define TOOLS_HISTORY_ROUND_TIME_H_

#include <string>

namespace morla_tools {

// "2026-12-18", "2026-12-18 18:05" or "2026-12-18T18:05:09" in round_time's form; a missing
// time is the start of the day, or its end for an upper limit. False for any other text and for
// a date or time the calendar does not have (2026-02-30, 25:61); `limit` is then untouched.
bool ParseTimeLimit(const std::string& text, bool upper, std::string* limit);

// A stored round time in seconds of local clock time; false when it is not a whole
// "YYYY-MM-DD HH:MM:SS" of a real date and time.
bool RoundSeconds(const std::string& round_time, long long* seconds);
// "YYYY-MM-DDTHH:MM:SS[.fff](Z|+HH:MM|-HH:MM)" as seconds since the epoch, for any four-digit
// year (not through time_t, which ends in 2038 on the controller); false for another text.
bool Rfc3339Seconds(const std::string& text, long long* seconds);

// What --from and --to take, as a limit in round_time's form: the local forms of
// ParseTimeLimit; an RFC 3339 time with its offset ("2026-12-18T18:05:09+01:00", "...Z", a
// fraction of a second dropped), the form the CSV prints, turned into this machine's local
// time; "now", "today" and "yesterday" (the start of the day); "-N" with s, m, h or d, that long
// before `now` (seconds since the epoch). Unlike the rest of this file it reads the local time
// zone. False for anything else, leaving `limit` untouched.
bool ParseTimeArgument(const std::string& text, bool upper, long long now, std::string* limit);

// The inverse of RoundSeconds, with 'T' between date and time: "2026-12-18T18:05:09".
std::string IsoRoundTime(long long seconds);

}  // namespace morla_tools

#endif  // TOOLS_HISTORY_ROUND_TIME_H_
