/*
 * Converts between nanosecond instants and text: RFC 3339 in both directions, and local time for
 * people. A ZonedTime holds its instant in UTC; the formatter adds the offset to get the
 * wall-clock fields, and the parser subtracts it again. Both count in whole seconds and carry the
 * fraction separately, because seconds reach far beyond the range of 64-bit nanoseconds. The
 * local-time functions take the zone rules from localtime_r.
 */
#include "base/time.h"

#include <ctime>

namespace ombrelyte {
namespace {

using namespace std::chrono;

// Reads exactly n digits and returns false instead of reading past the end. After a failure `out`
// may hold a partial value, so callers must not use it.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// Appends v, zeros in front up to `width` digits.
void appendPadded(std::string& out, long long v, std::size_t width) {
  const std::string digits = std::to_string(v);
  if (digits.size() < width) out.append(width - digits.size(), '0');
  out += digits;
}

}  // namespace

std::int32_t localOffsetAt(SysNanos instant) {
  const std::time_t t = system_clock::to_time_t(time_point_cast<system_clock::duration>(instant));
  std::tm tm{};
  localtime_r(&t, &tm);
  // Seconds east of UTC with daylight saving included, so one zone can give 3600 in winter and
  // 7200 in summer.
  return static_cast<std::int32_t>(tm.tm_gmtoff);
}

std::string formatRfc3339(const ZonedTime& t) {
  // The wall-clock time is counted in whole seconds: near either end of what nanoseconds hold,
  // the offset carries it past that range, and it must still be written as the same instant.
  // duration_cast truncates towards zero, so neither part leaves the range on its way.
  auto whole = duration_cast<seconds>(t.utc.time_since_epoch());
  auto fraction = t.utc.time_since_epoch() - whole;
  // Before 1970 truncation leaves a negative fraction. -0.25 s gives whole = 0 and fraction =
  // -0.25 s, which becomes -1 s and +0.75 s, so the fraction can be printed as digits.
  if (fraction < nanoseconds::zero()) {
    fraction += seconds(1);
    whole -= seconds(1);
  }
  const sys_seconds local = sys_seconds(whole) + seconds(t.offsetSeconds);
  const auto day = floor<days>(local);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> tod{local - day};

  std::string out;
  appendPadded(out, static_cast<int>(ymd.year()), 4);
  out += '-';
  appendPadded(out, static_cast<unsigned>(ymd.month()), 2);
  out += '-';
  appendPadded(out, static_cast<unsigned>(ymd.day()), 2);
  out += 'T';
  appendPadded(out, tod.hours().count(), 2);
  out += ':';
  appendPadded(out, tod.minutes().count(), 2);
  out += ':';
  appendPadded(out, tod.seconds().count(), 2);
  // Written as nine digits, then stripped: 250000000 ns ends as ".25". The fraction is not zero
  // here, so stripping stops at a digit before it reaches the point.
  if (fraction != nanoseconds::zero()) {
    out += '.';
    appendPadded(out, fraction.count(), 9);
    while (out.back() == '0') out.pop_back();
  }
  if (t.offsetSeconds == 0) {
    out += 'Z';
    return out;
  }
  // The sign is written separately, so hours and minutes come from the absolute value: -12600
  // gives 3 and 30, hence "-03:30".
  const int abs = t.offsetSeconds < 0 ? -t.offsetSeconds : t.offsetSeconds;
  out += t.offsetSeconds < 0 ? '-' : '+';
  appendPadded(out, abs / 3600, 2);
  out += ':';
  appendPadded(out, abs % 3600 / 60, 2);
  return out;
}

std::optional<ZonedTime> parseRfc3339(std::string_view s) {
  int y, mo, d, h, mi, se;
  // The length check has to come before the direct indexing. Twenty characters are the shortest
  // form: nineteen up to the seconds, plus "Z".
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || s[10] != 'T' || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se)) {
    return std::nullopt;
  }
  const year_month_day ymd{year(y), month(static_cast<unsigned>(mo)),
                           day(static_cast<unsigned>(d))};
  // ok() refuses dates such as 30 February; a leap second written as :60 is refused too.
  if (!ymd.ok() || h > 23 || mi > 59 || se > 59) return std::nullopt;

  std::size_t pos = 19;
  long long frac = 0;
  if (pos < s.size() && s[pos] == '.') {
    std::size_t n = 0;
    while (pos + 1 + n < s.size() && s[pos + 1 + n] >= '0' && s[pos + 1 + n] <= '9') ++n;
    if (n == 0 || n > 9) return std::nullopt;
    // Pads on the right to nanoseconds: ".25" becomes 250000000.
    for (std::size_t i = 0; i < 9; ++i) frac = frac * 10 + (i < n ? s[pos + 1 + i] - '0' : 0);
    pos += 1 + n;
  }

  int offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else {
    int oh, om;
    // Exactly six characters must remain, which also keeps the accesses to s[pos] and s[pos + 3]
    // in range.
    if (pos + 6 != s.size() || (s[pos] != '+' && s[pos] != '-') || !digits(s, pos + 1, 2, oh) ||
        s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  }
  if (pos != s.size()) return std::nullopt;

  // Whole seconds first: a time outside what 64-bit nanoseconds hold (about 1678 to 2262) is
  // refused rather than wrapped into another year.
  const sys_seconds utcSeconds =
      sys_days(ymd) + hours(h) + minutes(mi) + seconds(se) - seconds(offset);
  // One second of margin leaves room for the fraction added at the end.
  constexpr auto kLimit = duration_cast<seconds>(nanoseconds::max()) - seconds(1);
  if (utcSeconds.time_since_epoch() > kLimit || utcSeconds.time_since_epoch() < -kLimit) {
    return std::nullopt;
  }
  return ZonedTime{SysNanos(utcSeconds) + nanoseconds(frac), offset};
}

std::string formatLocal(SysNanos instant) {
  const std::time_t t = system_clock::to_time_t(time_point_cast<system_clock::duration>(instant));
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

}  // namespace ombrelyte
