// A repeating event's instances in the window, expanded here from its rules (RRULE, RDATE,
// EXDATE, EXRULE) with libical's iterator, so that the work one event costs is bounded
// whatever its rules say: the store is never asked to expand anything.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>

#include "platform/eds/ical_events.h"

namespace velmor::platform::eds {
namespace {

// Instances are compared with the window's end a day late: a rule walks in its zone's wall
// clock, which goes back an hour where daylight saving time ends.
constexpr CalendarDate kWalkMargin = 86400;
// How often a long walk looks whether the read was given up.
constexpr std::size_t kCancelCheckSteps = 4096;

std::int64_t unitSeconds(ICalRecurrenceFrequency frequency) {
  switch (frequency) {
    case I_CAL_SECONDLY_RECURRENCE: return 1;
    case I_CAL_MINUTELY_RECURRENCE: return 60;
    case I_CAL_HOURLY_RECURRENCE: return 3600;
    default: return 0;  // a day or longer
  }
}

}  // namespace

IcalEvents::Walked IcalEvents::walkRule(ICalRecurrence* rule, ICalTime* first, ICalTimezone* zone, CalendarDate from,
                                        CalendarDate end, const std::function<bool(ICalTime*, CalendarDate)>& visit,
                                        GCancellable* cancellable) const {
  const ICalRecurrenceFrequency frequency = eds_.recurrenceGetFreq(rule);
  const std::int64_t interval = std::max(1, static_cast<int>(eds_.recurrenceGetInterval(rule)));
  const std::int64_t unit = unitSeconds(frequency);
  if (unit == 1 && interval < kShortestRepeat) return Walked::tooOften;
  if (unit != 0) {
    // libical looks for the next instance of such a rule one hour (or minute) at a time:
    // limited to some days of the year, that is seconds to minutes of work for one
    // instance (and for ever, for a day that never comes), and no meeting does it.
    const auto limited = [&](auto get) { return get(rule, 0) != I_CAL_RECURRENCE_ARRAY_MAX; };
    if (limited(eds_.recurrenceGetByMonth) || limited(eds_.recurrenceGetByMonthDay) ||
        limited(eds_.recurrenceGetByYearDay) || limited(eds_.recurrenceGetByWeekNo)) {
      return Walked::rareDays;
    }
  }

  const Owned<ICalTime> start(eds_.timeClone(first), Unref{&eds_});
  const auto firstSeconds = secondsOf(first, zone);
  if (!start || !firstSeconds) return Walked::unreadable;
  if (unit != 0 && eds_.recurrenceGetCount(rule) == 0) {
    // Its instances are the first one plus whole periods, on the wall clock: the walk starts
    // at the last of them a day or more before `from`, as the rule would have reached it.
    const std::int64_t period = interval * unit;
    const auto before = static_cast<std::int64_t>(std::floor(from - kWalkMargin - *firstSeconds));
    if (before > period) {
      const std::int64_t skipped = before / period * period;
      eds_.timeAdjust(start.get(), static_cast<gint>(skipped / 86400), 0, 0, static_cast<gint>(skipped % 86400));
    }
  }
  const Owned<ICalRecurIterator> iterator(eds_.recurIteratorNew(rule, start.get()), Unref{&eds_});
  if (!iterator) return Walked::unreadable;

  std::optional<CalendarDate> previous;
  for (std::size_t steps = 1;; ++steps) {
    if (steps > kMaxRuleSteps) return Walked::tooManySteps;
    if (steps % kCancelCheckSteps == 0 && cancellable && eds_.cancellableIsCancelled(cancellable)) {
      return Walked::cancelled;
    }
    const Owned<ICalTime> next(eds_.recurIteratorNext(iterator.get()), Unref{&eds_});
    if (!next || eds_.timeIsNullTime(next.get())) return Walked::whole;
    const auto seconds = secondsOf(next.get(), zone);
    if (!seconds) continue;
    if (*seconds >= end + kWalkMargin) return Walked::whole;
    if (previous && *seconds > *previous && *seconds - *previous < kShortestRepeat) return Walked::tooOften;
    previous = seconds;
    if (!visit(next.get(), *seconds)) return Walked::capped;
  }
}

Result<IcalEvents::Expansion> IcalEvents::instancesOf(ICalComponent* series, CalendarDate start, CalendarDate end,
                                                      GCancellable* cancellable) const {
  Expansion expansion;
  const Owned<ICalProperty> startProperty(eds_.componentGetFirstProperty(series, I_CAL_DTSTART_PROPERTY), Unref{&eds_});
  const Times times = timesOf(series);
  if (!startProperty || !times.start) return expansion;  // no start: no instance has one
  ICalTimezone* zone = zoneOf(startProperty.get());
  const Owned<ICalTime> first(eds_.propertyGetDtstart(startProperty.get()), Unref{&eds_});
  // Every instance lasts as long as the first: whole days for a date, else exact seconds.
  const CalendarDate length = times.end && *times.end > *times.start ? *times.end - *times.start : 0;
  const auto days = static_cast<gint>(std::lround(length / 86400));

  const auto dateText = [&](ICalTime* time) {
    gint year = 0, month = 0, day = 0;
    eds_.timeGetDate(time, &year, &month, &day);
    char text[16];
    std::snprintf(text, sizeof text, "%04d%02d%02d", year, month, day);
    return std::string(text);
  };

  // Excluded instances, by recurrence id, or by day for an EXDATE that is a date.
  std::set<std::string> excluded;
  std::set<std::string> excludedDays;
  for (Owned<ICalProperty> property(eds_.componentGetFirstProperty(series, I_CAL_EXDATE_PROPERTY), Unref{&eds_});
       property; property.reset(eds_.componentGetNextProperty(series, I_CAL_EXDATE_PROPERTY))) {
    const Owned<ICalTime> time(eds_.propertyGetExdate(property.get()), Unref{&eds_});
    if (!time || eds_.timeIsNullTime(time.get())) continue;
    if (eds_.timeIsDate(time.get())) {
      excludedDays.insert(dateText(time.get()));
    } else if (const auto id = recurrenceText(time.get(), zoneOf(property.get()))) {
      excluded.insert(*id);
    }
  }

  std::set<std::string> seen;
  bool capped = false;
  // Keeps an instance that overlaps the window, once; false once the cap is reached.
  const auto take = [&](ICalTime* time, ICalTimezone* in, std::optional<CalendarDate> until) {
    const auto id = recurrenceText(time, in);
    if (!id || excluded.count(*id) || excludedDays.count(dateText(time)) || !seen.insert(*id).second) return true;
    Instance instance;
    instance.recurrenceId = *id;
    instance.times.start = secondsOf(time, in);
    instance.times.allDay = eds_.timeIsDate(time);
    if (until) {
      instance.times.end = until;
    } else if (instance.times.allDay) {
      const Owned<ICalTime> last(eds_.timeClone(time), Unref{&eds_});
      eds_.timeAdjust(last.get(), days, 0, 0, 0);
      instance.times.end = secondsOf(last.get(), in);
    } else {
      instance.times.end = *instance.times.start + length;
    }
    const CalendarDate from = *instance.times.start;
    const CalendarDate to = instance.times.end.value_or(from);
    if (to > from ? from < end && to > start : from >= start && from < end) {
      expansion.instances.push_back(std::move(instance));
      if (expansion.instances.size() >= kMaxInstancesPerEvent) capped = true;
    }
    return !capped;
  };
  const auto walkAll = [&](ICalPropertyKind kind, auto ruleOf,
                           const std::function<bool(ICalTime*, CalendarDate)>& visit) {
    for (Owned<ICalProperty> property(eds_.componentGetFirstProperty(series, kind), Unref{&eds_}); property;
         property.reset(eds_.componentGetNextProperty(series, kind))) {
      const Owned<ICalRecurrence> rule(ruleOf(property.get()), Unref{&eds_});
      if (!rule) continue;
      const Walked walked = walkRule(rule.get(), first.get(), zone, start - length, end, visit, cancellable);
      if (walked != Walked::whole) return walked;
    }
    return Walked::whole;
  };

  // The rules that take instances out come first; one that cannot be walked in full takes
  // out what it reached.
  Walked walked = walkAll(I_CAL_EXRULE_PROPERTY, eds_.propertyGetExrule, [&](ICalTime* time, CalendarDate) {
    if (const auto id = recurrenceText(time, zone)) excluded.insert(*id);
    return true;
  });
  if (walked == Walked::cancelled) return PlatformError{kEdsErrorDomain, 0, "cancelled"};
  // The first instance is the series' start, whatever its rules say.
  if (take(first.get(), zone, std::nullopt)) {
    walked = walkAll(I_CAL_RRULE_PROPERTY, eds_.propertyGetRrule,
                     [&](ICalTime* time, CalendarDate) { return take(time, zone, std::nullopt); });
  } else {
    walked = Walked::capped;
  }
  if (walked == Walked::cancelled) return PlatformError{kEdsErrorDomain, 0, "cancelled"};
  if (walked == Walked::whole) {
    for (Owned<ICalProperty> property(eds_.componentGetFirstProperty(series, I_CAL_RDATE_PROPERTY), Unref{&eds_});
         property && !capped; property.reset(eds_.componentGetNextProperty(series, I_CAL_RDATE_PROPERTY))) {
      const Owned<ICalDatetimeperiod> value(eds_.propertyGetRdate(property.get()), Unref{&eds_});
      if (!value) continue;
      ICalTimezone* in = zoneOf(property.get());
      Owned<ICalTime> time(eds_.datetimeperiodGetTime(value.get()), Unref{&eds_});
      if (time && !eds_.timeIsNullTime(time.get())) {
        take(time.get(), in, std::nullopt);
        continue;
      }
      // A period: its own start, and its end or length.
      const Owned<ICalPeriod> period(eds_.datetimeperiodGetPeriod(value.get()), Unref{&eds_});
      if (!period) continue;
      time.reset(eds_.periodGetStart(period.get()));
      if (!time || eds_.timeIsNullTime(time.get())) continue;
      const auto from = secondsOf(time.get(), in);
      const Owned<ICalTime> until(eds_.periodGetEnd(period.get()), Unref{&eds_});
      std::optional<CalendarDate> to = until ? secondsOf(until.get(), in) : std::nullopt;
      if (!to && from) {
        const Owned<ICalDuration> duration(eds_.periodGetDuration(period.get()), Unref{&eds_});
        if (duration) to = *from + eds_.durationAsInt(duration.get());
      }
      take(time.get(), in, to ? to : from);
    }
  }
  if (capped) walked = Walked::capped;

  switch (walked) {
    case Walked::whole: break;
    case Walked::capped:
      expansion.leftOut =
          "has more than " + std::to_string(kMaxInstancesPerEvent) + " instances in the window; the rest are left out";
      break;
    case Walked::tooOften: expansion.leftOut = "repeats more often than once a minute and is left out"; break;
    case Walked::tooManySteps:
      expansion.leftOut =
          "repeats more than " + std::to_string(kMaxRuleSteps) + " times before the end of the window and is left out";
      break;
    case Walked::rareDays:
      expansion.leftOut = "repeats by the hour or faster on some days of the year only and is left out";
      break;
    case Walked::unreadable: expansion.leftOut = "has a rule that cannot be read and is left out"; break;
    case Walked::cancelled: break;
  }
  // An event left out is left out whole.
  if (walked != Walked::whole && walked != Walked::capped) expansion.instances.clear();
  std::sort(expansion.instances.begin(), expansion.instances.end(),
            [](const Instance& a, const Instance& b) { return a.times.start < b.times.start; });
  return expansion;
}

}  // namespace velmor::platform::eds
