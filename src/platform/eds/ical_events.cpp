/*
 * Turns the store's iCalendar components into calendar events for one window. eventsIn makes two
 * passes: first the detached instances (those with a RECURRENCE-ID), recording their ids per UID
 * and keeping those that overlap; then the rest, keeping single events as they are and expanding
 * repeating ones through instancesOf, skipping any instance a detached one replaces. timesOf reads
 * start, end and all-day from DTSTART, DTEND or DURATION through secondsOf, which checks the
 * fields and picks a zone; describe and attendees fill in the other fields. Properties and times
 * fetched from the libraries are held in Owned, which releases each one when it leaves scope.
 */
#include "platform/eds/ical_events.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <set>

namespace velmor::platform::eds {
namespace {

// ASCII-only case mapping, so the result never depends on the C locale; other bytes pass
// unchanged.
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string upperCased(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), upper);
  return text;
}

// Compares only the first prefix.size() characters, ignoring ASCII case; a text shorter than the
// prefix never matches, so "mail" does not start with "mailto:".
bool startsWithNoCase(const std::string& text, const std::string& prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (lower(text[i]) != lower(prefix[i])) return false;
  }
  return true;
}

// Wraps a string the library still owns, without freeing it as takeText does; null becomes none
// rather than "".
std::optional<std::string> textOf(const gchar* text) {
  if (!text) return std::nullopt;
  return std::string(text);
}

// Gregorian rule: 2024 and 2000 are leap years, 1900 is not.
bool leapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// month must be 1 to 12, which validFields checks before it calls this: daysIn(2023, 2) is 28,
// daysIn(2024, 2) is 29.
int daysIn(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && leapYear(year) ? 29 : kDays[month - 1];
}

// libical keeps whatever digits a malformed value had; such a time is no time.
bool validFields(int year, int month, int day, int hour, int minute, int second, bool date) {
  // Example: 2023-02-29 fails because February 2023 has 28 days. A second of 60 allows a leap
  // second, and a date's time fields are not checked.
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > daysIn(year, month)) return false;
  return date || (hour >= 0 && hour <= 23 && minute >= 0 && minute <= 59 && second >= 0 && second <= 60);
}

// Example: "accepted" is upper-cased and gives kAccepted; an unlisted value such as "X-FOO" gives
// kUnknown, while a missing parameter gives kPending.
int participantStatus(const std::optional<std::string>& partstat) {
  namespace status = participant_status;
  // No PARTSTAT means NEEDS-ACTION.
  if (!partstat) return status::kPending;
  // Built on the first call; its keys are upper case because the lookup upper-cases its input.
  static const std::map<std::string, int> kStatuses{
      {"NEEDS-ACTION", status::kPending}, {"ACCEPTED", status::kAccepted},   {"DECLINED", status::kDeclined},
      {"TENTATIVE", status::kTentative},  {"DELEGATED", status::kDelegated}, {"COMPLETED", status::kCompleted},
      {"IN-PROCESS", status::kInProcess}};
  const auto found = kStatuses.find(upperCased(*partstat));
  return found == kStatuses.end() ? status::kUnknown : found->second;
}

// The same lookup as participantStatus, with its own default for a missing parameter and kUnknown
// for an unlisted one.
int participantType(const std::optional<std::string>& cutype) {
  namespace type = participant_type;
  // No CUTYPE means INDIVIDUAL.
  if (!cutype) return type::kPerson;
  static const std::map<std::string, int> kTypes{
      {"INDIVIDUAL", type::kPerson}, {"GROUP", type::kGroup}, {"RESOURCE", type::kResource}, {"ROOM", type::kRoom}};
  const auto found = kTypes.find(upperCased(*cutype));
  return found == kTypes.end() ? type::kUnknown : found->second;
}

// The window is half-open [start, end). With start 100 and end 200, an event from 150 to 250 is
// kept and one from 200 to 300 is not; an instant at 200 is not kept either.
bool overlaps(const std::optional<CalendarDate>& from, const std::optional<CalendarDate>& to, CalendarDate start,
              CalendarDate end) {
  if (!from || !to) return true;  // kept, for the reader to judge
  if (*to > *from) return *from<end&& * to> start;
  return *from >= start && *from < end;  // an instant (or a backward event): where it starts
}

}  // namespace

// Rounded down before gmtime_r: 1.7 becomes 1, and -0.5 becomes -1 rather than 0.
std::string utcText(CalendarDate seconds) {
  const auto whole = static_cast<std::time_t>(std::floor(seconds));
  std::tm fields{};
  gmtime_r(&whole, &fields);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &fields);
  return text;
}

// TZ is read first, with a leading ':' dropped and a path such as
// "/usr/share/zoneinfo/Europe/Paris" cut to what follows "zoneinfo/". A name libical has no
// built-in zone for falls through to the system's location, then to UTC.
ICalTimezone* localZone(const EdsLibrary& eds) {
  if (const char* tz = std::getenv("TZ"); tz && *tz) {
    std::string name = tz[0] == ':' ? tz + 1 : tz;
    // at + 9 skips the nine characters of "zoneinfo/".
    if (const auto at = name.find("zoneinfo/"); at != std::string::npos) name = name.substr(at + 9);
    if (ICalTimezone* zone = eds.timezoneGetBuiltin(name.c_str())) return zone;
  }
  if (const auto location = takeText(eds, eds.systemTimezoneLocation())) {
    if (ICalTimezone* zone = eds.timezoneGetBuiltin(location->c_str())) return zone;
  }
  return eds.timezoneGetUtc();
}

std::string addressOf(const std::string& calendarAddress) {
  std::string address = startsWithNoCase(calendarAddress, "mailto:") ? calendarAddress.substr(7) : calendarAddress;
  const auto first = address.find_first_not_of(" \t");
  const auto last = address.find_last_not_of(" \t");
  address = first == std::string::npos ? std::string() : address.substr(first, last - first + 1);
  std::transform(address.begin(), address.end(), address.begin(), lower);
  return address;
}

// The zones are kept as plain pointers and never released here; UTC is looked up once.
IcalEvents::IcalEvents(const EdsLibrary& eds, ICalTimezone* local, ZoneResolver resolveZone,
                       std::vector<std::string> userAddresses)
    : eds_(eds),
      local_(local),
      utc_(eds.timezoneGetUtc()),
      resolveZone_(std::move(resolveZone)),
      userAddresses_(std::move(userAddresses)) {}

// No TZID, or one the resolver cannot find, gives null, which secondsOf counts as local time.
ICalTimezone* IcalEvents::zoneOf(ICalProperty* property) const {
  const auto tzid = takeText(eds_, eds_.propertyGetParameterAsString(property, "TZID"));
  return tzid ? resolveZone_(*tzid) : nullptr;
}

// Fields out of range, such as month 13, give none instead of a time. The zone: a DTSTART in a
// zone the resolver knows uses that zone, one written with a trailing Z uses UTC whatever its
// TZID, and a date uses local_ even when it has a TZID.
std::optional<CalendarDate> IcalEvents::secondsOf(ICalTime* time, ICalTimezone* zone) const {
  if (!time || eds_.timeIsNullTime(time)) return std::nullopt;
  gint year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  eds_.timeGetDate(time, &year, &month, &day);
  eds_.timeGetTime(time, &hour, &minute, &second);
  const bool date = eds_.timeIsDate(time);
  if (!validFields(year, month, day, hour, minute, second, date)) return std::nullopt;
  // A date, or a time without a zone (or in a zone nobody knows), is the user's local time.
  ICalTimezone* in = date ? local_ : eds_.timeIsUtc(time) ? utc_ : zone ? zone : local_;
  return static_cast<CalendarDate>(eds_.timeAsTimetWithZone(time, in));
}

// The form every recurrence id takes, so that ids from RECURRENCE-ID, EXDATE and a rule's walk
// compare as plain strings: a time becomes its UTC text, whatever zone it was written in; a date
// stays as its own date, such as "20261210".
std::optional<std::string> IcalEvents::recurrenceText(ICalTime* time, ICalTimezone* zone) const {
  const auto seconds = secondsOf(time, zone);
  if (!seconds) return std::nullopt;
  if (!eds_.timeIsDate(time)) return utcText(*seconds);
  gint year = 0, month = 0, day = 0;
  eds_.timeGetDate(time, &year, &month, &day);
  char text[16];
  std::snprintf(text, sizeof text, "%04d%02d%02d", year, month, day);
  return std::string(text);
}

// No DTSTART leaves every field empty; an unreadable start also leaves the end empty and allDay
// false.
IcalEvents::Times IcalEvents::timesOf(ICalComponent* component) const {
  Times times;
  const Owned<ICalProperty> startProperty(eds_.componentGetFirstProperty(component, I_CAL_DTSTART_PROPERTY),
                                          Unref{&eds_});
  if (!startProperty) return times;
  ICalTimezone* startZone = zoneOf(startProperty.get());
  const Owned<ICalTime> start(eds_.propertyGetDtstart(startProperty.get()), Unref{&eds_});
  times.start = secondsOf(start.get(), startZone);
  if (!times.start) return times;
  times.allDay = eds_.timeIsDate(start.get());

  // DTEND wins over DURATION; a DTEND that cannot be read leaves the end empty, with no fallback
  // to DURATION.
  if (const Owned<ICalProperty> endProperty(eds_.componentGetFirstProperty(component, I_CAL_DTEND_PROPERTY),
                                            Unref{&eds_});
      endProperty) {
    const Owned<ICalTime> end(eds_.propertyGetDtend(endProperty.get()), Unref{&eds_});
    times.end = secondsOf(end.get(), zoneOf(endProperty.get()));
    return times;
  }
  gint length = 0;  // seconds; without DTEND or DURATION a date lasts a day, a time an instant
  bool lasting = false;
  if (const Owned<ICalProperty> durationProperty(eds_.componentGetFirstProperty(component, I_CAL_DURATION_PROPERTY),
                                                 Unref{&eds_});
      durationProperty) {
    const Owned<ICalDuration> duration(eds_.propertyGetDuration(durationProperty.get()), Unref{&eds_});
    // A DURATION that cannot be read counts as none: a date then lasts one day, a time an instant.
    if (duration) {
      length = eds_.durationAsInt(duration.get());
      lasting = true;
    }
  }
  if (times.allDay) {
    // Whole days from midnight to midnight in local time, whatever the clocks do between.
    const Owned<ICalTime> end(eds_.propertyGetDtstart(startProperty.get()), Unref{&eds_});
    // Only whole days count for a date: PT36H gives one day, and less than a day gives zero, so
    // the event ends where it starts.
    eds_.timeAdjust(end.get(), lasting ? static_cast<gint>(length / 86400) : 1, 0, 0, 0);
    times.end = secondsOf(end.get(), startZone);
  } else {
    // Exact seconds: a timed event at 1000 with PT1H ends at 4600, whatever the clocks do in
    // between.
    times.end = *times.start + length;
  }
  return times;
}

// The id is read with the RECURRENCE-ID's own TZID, so an instance written in another zone still
// matches its series' UTC id.
std::optional<std::string> IcalEvents::recurrenceIdOf(ICalComponent* component) const {
  const Owned<ICalProperty> property(eds_.componentGetFirstProperty(component, I_CAL_RECURRENCEID_PROPERTY),
                                     Unref{&eds_});
  if (!property) return std::nullopt;
  const Owned<ICalTime> time(eds_.propertyGetRecurrenceid(property.get()), Unref{&eds_});
  return recurrenceText(time.get(), zoneOf(property.get()));
}

// Walks the ATTENDEE properties from the first to the next of the same kind; reset releases each
// one before moving on.
std::vector<CalendarParticipant> IcalEvents::attendees(ICalComponent* component) const {
  std::vector<CalendarParticipant> list;
  for (Owned<ICalProperty> property(eds_.componentGetFirstProperty(component, I_CAL_ATTENDEE_PROPERTY), Unref{&eds_});
       property; property.reset(eds_.componentGetNextProperty(component, I_CAL_ATTENDEE_PROPERTY))) {
    const auto parameter = [&](const char* name) {
      return takeText(eds_, eds_.propertyGetParameterAsString(property.get(), name));
    };
    CalendarParticipant participant;
    participant.name = parameter("CN");
    participant.type = participantType(parameter("CUTYPE"));
    participant.status = participantStatus(parameter("PARTSTAT"));
    if (const auto value = textOf(eds_.propertyGetAttendee(property.get()))) {
      // The scheme in one spelling, so that a mail link reads as one whatever its case.
      participant.url = startsWithNoCase(*value, "mailto:") ? "mailto:" + value->substr(7) : *value;
      const std::string address = addressOf(*value);
      // Only a non-empty address can match, compared exactly with userAddresses_, which the caller
      // gives in lower case.
      participant.isCurrentUser =
          !address.empty() && std::find(userAddresses_.begin(), userAddresses_.end(), address) != userAddresses_.end();
    }
    list.push_back(std::move(participant));
  }
  return list;
}

CalendarEvent IcalEvents::describe(ICalComponent* component, const Times& times,
                                   std::optional<std::string> identifier) const {
  CalendarEvent event;
  event.identifier = std::move(identifier);
  event.title = textOf(eds_.componentGetSummary(component));
  event.startDate = times.start;
  event.endDate = times.end;
  event.allDay = times.allDay;
  // Any other status, or none, becomes kNone.
  switch (eds_.componentGetStatus(component)) {
    case I_CAL_STATUS_CONFIRMED: event.status = event_status::kConfirmed; break;
    case I_CAL_STATUS_TENTATIVE: event.status = event_status::kTentative; break;
    case I_CAL_STATUS_CANCELLED: event.status = event_status::kCanceled; break;
    default: event.status = event_status::kNone; break;
  }
  event.location = textOf(eds_.componentGetLocation(component));
  if (const Owned<ICalProperty> url(eds_.componentGetFirstProperty(component, I_CAL_URL_PROPERTY), Unref{&eds_}); url) {
    event.url = textOf(eds_.propertyGetUrl(url.get()));
  }
  // Several DESCRIPTION properties are joined with newlines in their order, skipping those without
  // text: "a" and "b" give "a\nb".
  for (Owned<ICalProperty> description(eds_.componentGetFirstProperty(component, I_CAL_DESCRIPTION_PROPERTY),
                                       Unref{&eds_});
       description; description.reset(eds_.componentGetNextProperty(component, I_CAL_DESCRIPTION_PROPERTY))) {
    const auto text = textOf(eds_.propertyGetDescription(description.get()));
    if (!text) continue;
    event.notes = event.notes ? *event.notes + "\n" + *text : *text;
  }
  auto list = attendees(component);
  // No attendees leaves the field empty rather than holding an empty list.
  if (!list.empty()) event.attendees = std::move(list);
  return event;
}

// A single event's identifier is its UID, or none without one; an instance's is "UID/recurrence
// id", such as "abc/20261210T093000Z". Detached instances are read first so that their ids are
// known before any series is expanded.
Result<CalendarEvents> IcalEvents::eventsIn(const std::vector<ICalComponent*>& components, CalendarDate start,
                                            CalendarDate end, GCancellable* cancellable) const {
  CalendarEvents found;
  std::vector<std::string> problems;
  const auto keep = [&](ICalComponent* component, const Times& times, std::optional<std::string> identifier) {
    if (overlaps(times.start, times.end, start, end)) {
      found.events.push_back(describe(component, times, std::move(identifier)));
    }
  };

  // A detached instance replaces its series' instance with the same recurrence id, wherever
  // it moved to.
  std::map<std::string, std::set<std::string>> detachedIds;  // UID -> recurrence ids
  for (ICalComponent* component : components) {
    const auto recurrenceId = recurrenceIdOf(component);
    if (!recurrenceId) continue;
    // A missing UID counts as "", so such a detached instance can still replace an instance of a
    // series that has no UID either.
    const auto uid = textOf(eds_.componentGetUid(component)).value_or("");
    detachedIds[uid].insert(*recurrenceId);
    keep(component, timesOf(component), uid + "/" + *recurrenceId);
  }
  for (ICalComponent* component : components) {
    // Detached instances were already handled in the first pass.
    if (recurrenceIdOf(component)) continue;
    const auto uid = textOf(eds_.componentGetUid(component));
    if (!eds_.componentHasRecurrences(component)) {
      keep(component, timesOf(component), uid);
      continue;
    }
    // Each instance's overlap is checked again by keep before it is listed.
    auto expansion = instancesOf(component, start, end, cancellable);
    // Cancelled: the calendar is given up as a whole.
    if (!expansion) return expansion.error();
    if (expansion.value().leftOut)
      problems.push_back("the repeating event " + uid.value_or("") + " " + *expansion.value().leftOut);
    // A series without detached instances finds an empty set here, so none of its instances is
    // skipped.
    const auto& replaced = detachedIds[uid.value_or("")];
    for (const Instance& instance : expansion.value().instances) {
      // The series' instance is dropped even when its detached replacement moved outside the
      // window.
      if (replaced.count(instance.recurrenceId)) continue;
      keep(component, instance.times, uid.value_or("") + "/" + instance.recurrenceId);
    }
  }
  // Problems are joined with "; ", so "a" and "b" give "a; b"; the events that were found are
  // returned with them.
  if (!problems.empty()) {
    std::string text;
    for (const auto& problem : problems) text += (text.empty() ? "" : "; ") + problem;
    found.incomplete = text;
  }
  return found;
}

}  // namespace velmor::platform::eds
