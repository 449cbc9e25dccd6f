#include "platform/eds/calendar_source.h"

#include "platform/eds/thread_context.h"

#include <cmath>
#include <ctime>
#include <map>

namespace velmor::platform::eds {
namespace {

// The store reads dates and floating times in a zone of its own: ask a day wider on each
// side, and keep what overlaps the window once the times are read in the user's zone.
constexpr double kQueryMargin = 86400;

// A list of components the store returned, released with it.
class ComponentList {
 public:
  explicit ComponentList(const EdsLibrary& eds) : eds_(eds) {}
  ~ComponentList() {
    if (list_) eds_.slistFreeFull(list_, eds_.objectUnref);
  }
  ComponentList(const ComponentList&) = delete;
  ComponentList& operator=(const ComponentList&) = delete;
  GSList** out() { return &list_; }
  std::vector<ICalComponent*> items() const {
    std::vector<ICalComponent*> components;
    for (GSList* item = list_; item; item = item->next) components.push_back(static_cast<ICalComponent*>(item->data));
    return components;
  }

 private:
  const EdsLibrary& eds_;
  GSList* list_ = nullptr;
};

PlatformError storeError(const EdsLibrary& eds, const std::string& what, GError* error) {
  const gint code = error ? error->code : 0;
  return PlatformError{kEdsErrorDomain, code, what + takeErrorText(eds, error)};
}

}  // namespace

std::string singleEventsQuery(CalendarDate start, CalendarDate end) {
  // "and" stops at the first false term: the store never expands a repeating event's rules.
  return "(and (not (has-recurrences?)) (occur-in-time-range? (make-time \"" + utcText(withinCalendarRange(start)) +
         "\") (make-time \"" + utcText(withinCalendarRange(end)) + "\")))";
}

std::string repeatingEventsQuery() { return "(has-recurrences?)"; }

Result<CalendarEvents> readCalendarSource(const EdsLibrary& eds, ESource* source,
                                          const std::vector<std::string>& userAddresses, CalendarDate start,
                                          CalendarDate end, GCancellable* cancellable) {
  const ThreadContext context(eds);
  GError* error = nullptr;
  // No wait for the calendar to come online: with one, a calendar whose account is offline
  // sits out the whole wait, and a wait of 0 never ends. Offline, the store answers from
  // what it last fetched.
  const Owned<EClient> client(
      eds.calClientConnectSync(source, E_CAL_CLIENT_SOURCE_TYPE_EVENTS, static_cast<guint32>(-1), cancellable, &error),
      Unref{&eds});
  if (!client) return storeError(eds, "could not be opened: ", error);
  auto* calendar = reinterpret_cast<ECalClient*>(client.get());

  // The single events of the window, and every repeating event whole, with its detached
  // instances (wherever they moved): those are expanded here, so that no rule, however
  // often it repeats, keeps the store busy.
  ComponentList singles(eds);
  if (!eds.calClientGetObjectListSync(calendar, singleEventsQuery(start - kQueryMargin, end + kQueryMargin).c_str(),
                                      singles.out(), cancellable, &error)) {
    return storeError(eds, "could not be read: ", error);
  }
  ComponentList repeating(eds);
  if (!eds.calClientGetObjectListSync(calendar, repeatingEventsQuery().c_str(), repeating.out(), cancellable, &error)) {
    return storeError(eds, "could not be read: ", error);
  }
  std::vector<ICalComponent*> components = singles.items();
  for (ICalComponent* component : repeating.items()) components.push_back(component);

  // Zones the components name but libical does not know are the calendar's own; asked for
  // once each.
  std::map<std::string, ICalTimezone*> zones;
  const ZoneResolver resolve = [&](const std::string& tzid) -> ICalTimezone* {
    if (const auto known = zones.find(tzid); known != zones.end()) return known->second;
    ICalTimezone* zone = eds.timezoneGetBuiltinFromTzid(tzid.c_str());
    if (!zone) zone = eds.timezoneGetBuiltin(tzid.c_str());
    if (!zone) {
      GError* ignored = nullptr;
      if (!eds.calClientGetTimezoneSync(calendar, tzid.c_str(), &zone, cancellable, &ignored)) zone = nullptr;
      if (ignored) eds.errorFree(ignored);
    }
    zones.emplace(tzid, zone);
    return zone;
  };
  const IcalEvents events(eds, localZone(eds), resolve, userAddresses);
  return events.eventsIn(components, start, end, cancellable);
}

}  // namespace velmor::platform::eds
