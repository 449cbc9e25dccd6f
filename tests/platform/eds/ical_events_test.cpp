// iCalendar components as calendar events, without a store: times in every form a
// calendar writes them (and forms it should not), participants, and repeating events
// expanded into the window with their detached instances.
#include "platform/eds/ical_events.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <map>
#include <tuple>

#include <gtest/gtest.h>

namespace velmor::platform::eds {
namespace {

// Times are seconds since the epoch; kHour is the unit for most offsets below.
constexpr CalendarDate kHour = 3600;
// 2026-03-10 12:00:00 UTC, a Tuesday; 21:00 in Tokyo.
constexpr CalendarDate kNow = 1773144000;

// Formats a time as the iCalendar UTC form YYYYMMDDTHHMMSSZ. It is used both to write DTSTART and
// similar lines and to build expected instance identifiers.
std::string utc(CalendarDate seconds) {
  const auto whole = static_cast<std::time_t>(seconds);
  std::tm fields{};
  gmtime_r(&whole, &fields);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &fields);
  return text;
}

// Each test reads events through IcalEvents with the process zone set to Tokyo, which has no
// daylight saving, so floating times and dates resolve at a fixed UTC+9. TearDown restores TZ and
// releases every component parsed during the test.
class IcalEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    eds_ = EdsLibrary::load(&why);
    // Without the library no test can run; why carries the reason.
    ASSERT_NE(eds_, nullptr) << why;
    const char* tz = std::getenv("TZ");
    // Records whether TZ was set at all, so TearDown can unset it rather than set it to empty.
    savedTz_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    setenv("TZ", "Asia/Tokyo", 1);  // local time: UTC+9 all year
  }
  void TearDown() override {
    // The fixture owns the parsed components until the test ends, so the components passed to read
    // stay alive after it returns.
    for (ICalComponent* component : components_) g_object_unref(component);
    if (savedTz_) {
      setenv("TZ", savedTz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
  }

  // Components from iCalendar text (lines joined by \n), each VEVENT one.
  std::vector<ICalComponent*> parse(const std::vector<std::string>& events) {
    std::vector<ICalComponent*> parsed;
    for (const auto& text : events) {
      std::string crlf;
      // Wraps the text in a VEVENT and turns each \n into \r\n, the line ending of iCalendar text,
      // so a test row gives only the properties.
      for (char c : "BEGIN:VEVENT\n" + text + "END:VEVENT\n") {
        if (c == '\n') crlf.push_back('\r');
        crlf.push_back(c);
      }
      ICalComponent* component = i_cal_component_new_from_string(crlf.c_str());
      EXPECT_NE(component, nullptr) << text;
      // A component that does not parse fails the test and is left out, so the rest can still be
      // read.
      if (!component) continue;
      components_.push_back(component);
      parsed.push_back(component);
    }
    return parsed;
  }

  // Reads the events overlapping [start, end) for a user with the given addresses. By default the
  // window runs from an hour before kNow to a day after. A failing result fails the test and gives
  // no events.
  CalendarEvents read(const std::vector<std::string>& events, CalendarDate start = kNow - kHour,
                      CalendarDate end = kNow + 24 * kHour, std::vector<std::string> addresses = {"me@example.com"}) {
    // Looks a TZID up with timezoneGetBuiltinFromTzid first and timezoneGetBuiltin second, giving
    // null when neither knows it.
    const ZoneResolver builtin = [this](const std::string& tzid) {
      ICalTimezone* zone = eds_->timezoneGetBuiltinFromTzid(tzid.c_str());
      return zone ? zone : eds_->timezoneGetBuiltin(tzid.c_str());
    };
    const IcalEvents reader(*eds_, localZone(*eds_), builtin, std::move(addresses));
    auto result = reader.eventsIn(parse(events), start, end, nullptr);
    EXPECT_TRUE(result.ok());
    return result.ok() ? result.value() : CalendarEvents{};
  }

  // Reads one VEVENT in a window of 400 days either side of kNow, wide enough for any single event
  // below, and expects exactly one event from it.
  CalendarEvent only(const std::string& text) {
    const auto found = read({text}, kNow - 400 * 24 * kHour, kNow + 400 * 24 * kHour);
    EXPECT_EQ(found.events.size(), 1u) << text;
    return found.events.empty() ? CalendarEvent{} : found.events[0];
  }

  const EdsLibrary* eds_ = nullptr;

 private:
  std::vector<ICalComponent*> components_;
  std::optional<std::string> savedTz_;
};

// One row of the times table; a nullopt start or end means the event is read without that date.
struct TimesCase {
  const char* what;
  std::string lines;
  std::optional<CalendarDate> start;
  std::optional<CalendarDate> end;
  bool allDay;
};

TEST_F(IcalEventsTest, ReadsTimesInEveryFormAndNoneFromMalformedOnes) {
  const CalendarDate tokyoMidnight = 1773068400;  // 2026-03-10 00:00 in Tokyo
  // In each row the two zone times name the same instants: 13:00 in Berlin and 09:00 in New York
  // are kNow and kNow + kHour. A floating 21:00, or one in an unknown zone, is read in Tokyo time.
  // A start that does not parse leaves both dates unset, while a bad end leaves only the end
  // unset.
  const std::vector<TimesCase> table{
      {"UTC", "DTSTART:20260310T120000Z\nDTEND:20260310T130000Z\n", kNow, kNow + kHour, false},
      {"a named zone", "DTSTART;TZID=Europe/Berlin:20260310T130000\nDTEND;TZID=America/New_York:20260310T090000\n",
       kNow, kNow + kHour, false},
      {"a zone's full identifier",
       "DTSTART;TZID=/freeassociation.sourceforge.net/Europe/Berlin:20260310T130000\n"
       "DURATION:PT30M\n",
       kNow, kNow + 1800, false},
      {"floating: local time", "DTSTART:20260310T210000\nDTEND:20260310T220000\n", kNow, kNow + kHour, false},
      {"an unknown zone: local time", "DTSTART;TZID=Nowhere/Atlantis:20260310T210000\nDURATION:PT1H\n", kNow,
       kNow + kHour, false},
      {"a date: local midnight", "DTSTART;VALUE=DATE:20260310\nDTEND;VALUE=DATE:20260312\n", tokyoMidnight,
       tokyoMidnight + 48 * kHour, true},
      {"a date without an end lasts a day", "DTSTART;VALUE=DATE:20260310\n", tokyoMidnight, tokyoMidnight + 24 * kHour,
       true},
      {"a date with a duration in days", "DTSTART;VALUE=DATE:20260310\nDURATION:P3D\n", tokyoMidnight,
       tokyoMidnight + 72 * kHour, true},
      {"a time without an end is an instant", "DTSTART:20260310T120000Z\n", kNow, kNow, false},
      {"DTEND wins over a DURATION beside it", "DTSTART:20260310T120000Z\nDTEND:20260310T130000Z\nDURATION:PT5H\n",
       kNow, kNow + kHour, false},
      {"no start", "DTEND:20260310T130000Z\n", std::nullopt, std::nullopt, false},
      {"a month 13", "DTSTART:20261310T120000Z\nDTEND:20260310T130000Z\n", std::nullopt, std::nullopt, false},
      {"an hour 25", "DTSTART:20260310T250000Z\nDTEND:20260310T130000Z\n", std::nullopt, std::nullopt, false},
      {"a 30 February", "DTSTART;VALUE=DATE:20260230\n", std::nullopt, std::nullopt, false},
      {"text for a time", "DTSTART:soon\nDTEND:20260310T130000Z\n", std::nullopt, std::nullopt, false},
      {"a bad end", "DTSTART:20260310T120000Z\nDTEND:20260399T130000Z\n", kNow, std::nullopt, false},
  };
  for (const auto& row : table) {
    // A malformed event is still read, just without dates, because only() expects exactly one
    // event for every row.
    const CalendarEvent event = only("UID:t\n" + row.lines);
    EXPECT_EQ(event.startDate, row.start) << row.what;
    EXPECT_EQ(event.endDate, row.end) << row.what;
    EXPECT_EQ(event.allDay, row.allDay) << row.what;
  }
}

TEST_F(IcalEventsTest, CopiesTheTextFieldsAndTheStatus) {
  // Backslash escapes for comma, semicolon and newline are undone, and the two DESCRIPTION
  // properties are joined with a newline.
  const CalendarEvent event = only(
      "UID:abc@example.com\nDTSTART:20260310T120000Z\nSUMMARY:\"Plan\"\\, Zoë\\; 会議\nLOCATION:Room 1\n"
      "URL:https://example.com/m\nDESCRIPTION:First\\nline\nDESCRIPTION:second part\nSTATUS:CANCELLED\n");
  EXPECT_EQ(event.identifier, "abc@example.com");
  EXPECT_EQ(event.title, "\"Plan\", Zoë; 会議");
  EXPECT_EQ(event.location, "Room 1");
  EXPECT_EQ(event.url, "https://example.com/m");
  EXPECT_EQ(event.notes, "First\nline\nsecond part");
  EXPECT_EQ(event.status, event_status::kCanceled);
  // An event with no ATTENDEE line has no attendee list at all, not an empty one.
  EXPECT_EQ(event.attendees, std::nullopt);

  const CalendarEvent bare = only("UID:b\nDTSTART:20260310T120000Z\n");
  // Absent properties are unset rather than empty strings, and a missing STATUS maps to kNone.
  EXPECT_EQ(bare.title, std::nullopt);
  EXPECT_EQ(bare.location, std::nullopt);
  EXPECT_EQ(bare.url, std::nullopt);
  EXPECT_EQ(bare.notes, std::nullopt);
  EXPECT_EQ(bare.status, event_status::kNone);
  for (const auto& [text, status] : std::vector<std::pair<std::string, int>>{{"CONFIRMED", event_status::kConfirmed},
                                                                             {"TENTATIVE", event_status::kTentative}}) {
    EXPECT_EQ(only("UID:s\nDTSTART:20260310T120000Z\nSTATUS:" + text + "\n").status, status) << text;
  }
}

struct AttendeeCase {
  std::string line;
  CalendarParticipant expected;
};

TEST_F(IcalEventsTest, MapsEachAttendeeAndFindsTheUserByAddress) {
  namespace status = participant_status;
  namespace type = participant_type;
  // A missing PARTSTAT reads as pending and a missing CUTYPE as a person. PARTSTAT matches
  // case-insensitively, and values outside the known set map to kUnknown. A MAILTO scheme comes
  // back lowercased while the rest of the address keeps its case. The user is matched
  // case-insensitively on the whole address, so an address that merely begins with the user's does
  // not match.
  const std::vector<AttendeeCase> table{
      {"ATTENDEE;CN=Ada:mailto:ada@example.com",
       {false, status::kPending, type::kPerson, "Ada", "mailto:ada@example.com"}},
      {"ATTENDEE;PARTSTAT=ACCEPTED;CUTYPE=INDIVIDUAL:MAILTO:bob@example.com",
       {false, status::kAccepted, type::kPerson, std::nullopt, "mailto:bob@example.com"}},
      {"ATTENDEE;PARTSTAT=DECLINED:mailto:Me@Example.COM",
       {true, status::kDeclined, type::kPerson, std::nullopt, "mailto:Me@Example.COM"}},
      {"ATTENDEE;PARTSTAT=TENTATIVE;CUTYPE=ROOM;CN=Room:mailto:room@example.com",
       {false, status::kTentative, type::kRoom, "Room", "mailto:room@example.com"}},
      {"ATTENDEE;PARTSTAT=DELEGATED;CUTYPE=RESOURCE:mailto:beamer@example.com",
       {false, status::kDelegated, type::kResource, std::nullopt, "mailto:beamer@example.com"}},
      {"ATTENDEE;PARTSTAT=COMPLETED;CUTYPE=GROUP;CN=Team:mailto:team@example.com",
       {false, status::kCompleted, type::kGroup, "Team", "mailto:team@example.com"}},
      {"ATTENDEE;PARTSTAT=IN-PROCESS;CUTYPE=UNKNOWN:mailto:x@example.com",
       {false, status::kInProcess, type::kUnknown, std::nullopt, "mailto:x@example.com"}},
      {"ATTENDEE;PARTSTAT=X-MAYBE;CUTYPE=X-ROBOT:urn:uuid:1234",
       {false, status::kUnknown, type::kUnknown, std::nullopt, "urn:uuid:1234"}},
      {"ATTENDEE;PARTSTAT=needs-action:mailto:me@example.com.evil.org",
       {false, status::kPending, type::kPerson, std::nullopt, "mailto:me@example.com.evil.org"}},
  };
  std::string lines = "UID:a\nDTSTART:20260310T120000Z\n";
  // All rows go into one event, so their order is also the order of the attendee list.
  for (const auto& row : table) lines += row.line + "\n";
  const CalendarEvent event = only(lines);
  ASSERT_TRUE(event.attendees);
  ASSERT_EQ(event.attendees->size(), table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    const auto& got = (*event.attendees)[i];
    const auto& want = table[i].expected;
    EXPECT_EQ(got.isCurrentUser, want.isCurrentUser) << table[i].line;
    EXPECT_EQ(got.status, want.status) << table[i].line;
    EXPECT_EQ(got.type, want.type) << table[i].line;
    EXPECT_EQ(got.name, want.name) << table[i].line;
    EXPECT_EQ(got.url, want.url) << table[i].line;
  }
  // Without the user's address nobody is the user.
  const auto anonymous = read({lines}, kNow - kHour, kNow + kHour, {});
  ASSERT_EQ(anonymous.events.size(), 1u);
  for (const auto& participant : *anonymous.events[0].attendees) EXPECT_FALSE(participant.isCurrentUser);
}

TEST_F(IcalEventsTest, KeepsWhatOverlapsTheWindow) {
  const CalendarDate start = kNow - kHour;
  // The window is [kNow - kHour, kNow + 24 * kHour). An event ending exactly at the window's start
  // is out, a zero-length one at the start is in, anything starting at the window's end is out,
  // and an event with no dates is kept.
  const auto found = read({
      "UID:running\nDTSTART:" + utc(start - kHour) + "\nDTEND:" + utc(start + 1) + "\n",
      "UID:ended-at-start\nDTSTART:" + utc(start - kHour) + "\nDTEND:" + utc(start) + "\n",
      "UID:instant-at-start\nDTSTART:" + utc(start) + "\n",
      "UID:instant-at-end\nDTSTART:" + utc(kNow + 24 * kHour) + "\n",
      "UID:starts-at-end\nDTSTART:" + utc(kNow + 24 * kHour) + "\nDURATION:PT1H\n",
      "UID:undated\nSUMMARY:No dates\n",
  });
  std::vector<std::string> ids;
  for (const auto& event : found.events) ids.push_back(event.identifier.value_or(""));
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"instant-at-start", "running", "undated"}));
}

TEST_F(IcalEventsTest, ExpandsARepeatingEventIntoItsInstancesInTheWindow) {
  // Daily for two hours since yesterday, 90 minutes before now: today's instance started
  // before the window and still runs; tomorrow's starts within it. Today's third series
  // instance is skipped by EXDATE.
  const CalendarDate first = kNow - 24 * kHour - 90 * 60;
  // For hourly, COUNT=4 gives starts from kNow to kNow + 3 h, and EXDATE removes kNow + kHour. For
  // days, the first day ends at Tokyo midnight, before the window opens, and the second starts at
  // kNow + 15 h.
  const auto found = read({
      "UID:standup\nDTSTART:" + utc(first) +
          "\nDURATION:PT2H\nRRULE:FREQ=DAILY\nSUMMARY:Standup\n"
          "ATTENDEE;PARTSTAT=DECLINED:mailto:me@example.com\n",
      "UID:hourly\nDTSTART:" + utc(kNow) + "\nDURATION:PT10M\nRRULE:FREQ=HOURLY;COUNT=4\nEXDATE:" + utc(kNow + kHour) +
          "\n",
      "UID:days\nDTSTART;VALUE=DATE:20260309\nRRULE:FREQ=DAILY;COUNT=3\n",
  });
  std::vector<std::pair<std::string, CalendarDate>> got;
  // An instance's identifier is the UID, a slash and its recurrence time: the UTC form for timed
  // events and a date for all-day ones.
  for (const auto& event : found.events) got.emplace_back(event.identifier.value_or(""), event.startDate.value_or(0));
  std::sort(got.begin(), got.end());
  const CalendarDate tokyoMidnight = 1773068400;
  EXPECT_EQ(got, (std::vector<std::pair<std::string, CalendarDate>>{
                     {"days/20260310", tokyoMidnight},
                     {"days/20260311", tokyoMidnight + 24 * kHour},
                     {"hourly/" + utc(kNow), kNow},
                     {"hourly/" + utc(kNow + 2 * kHour), kNow + 2 * kHour},
                     {"hourly/" + utc(kNow + 3 * kHour), kNow + 3 * kHour},
                     {"standup/" + utc(first + 24 * kHour), first + 24 * kHour},
                     {"standup/" + utc(first + 48 * kHour), first + 48 * kHour},
                 }));
  // Every standup instance carries the series' duration, title and attendees, with the user still
  // recognised.
  for (const auto& event : found.events) {
    if (event.identifier->rfind("standup/", 0) != 0) continue;
    EXPECT_EQ(*event.endDate - *event.startDate, 2 * kHour);
    EXPECT_EQ(event.title, "Standup");
    ASSERT_TRUE(event.attendees);
    EXPECT_TRUE((*event.attendees)[0].isCurrentUser);
  }
  // Nothing was cut, so no note is set.
  EXPECT_EQ(found.incomplete, std::nullopt);
}

TEST_F(IcalEventsTest, ADetachedInstanceReplacesItsSeriesInstanceWhereverItMoved) {
  // Two daily instances at 13:00 UTC, kNow + kHour and kNow + 25 h, both inside the window that
  // runs to kNow + 30 h.
  const std::string series =
      "DTSTART;TZID=Europe/Berlin:20260310T140000\nDTEND;TZID=Europe/Berlin:20260310T150000\n"
      "RRULE:FREQ=DAILY;COUNT=2\nSUMMARY:Sync\n";
  // 14:00 in Berlin is 13:00 UTC; the detached instances name it in UTC and in Berlin time.
  const auto found = read(
      {
          "UID:sync\n" + series,
          "UID:sync\nRECURRENCE-ID:20260310T130000Z\nDTSTART:" + utc(kNow + 3 * kHour) +
              "\nDTEND:" + utc(kNow + 4 * kHour) + "\nSUMMARY:Sync (moved)\n",
          "UID:away\n" + series,
          "UID:away\nRECURRENCE-ID;TZID=Europe/Berlin:20260310T140000\nDTSTART:20260320T100000Z\n"
          "DTEND:20260320T110000Z\n",
      },
      kNow - kHour, kNow + 30 * kHour);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& event : found.events) got.emplace_back(event.identifier.value_or(""), event.title.value_or(""));
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"away/20260311T130000Z", "Sync"},
                                                                   {"sync/20260310T130000Z", "Sync (moved)"},
                                                                   {"sync/20260311T130000Z", "Sync"}}));
}

// Rules no meeting has: one every minute for two days is cut short at the cap, one every
// second (which would take minutes to expand) is left out; both are said.
TEST_F(IcalEventsTest, AFloodOfInstancesIsCutShortAndSaidSo) {
  // MINUTELY over 48 hours would give about 2880 instances, which are cut to
  // kMaxInstancesPerEvent. A rule every 59 seconds repeats less than a minute apart, so that
  // series is dropped whole, and calm adds one event. The two notes are joined with "; " in the
  // order of the events.
  const auto found = read({"UID:minutes\nDTSTART:" + utc(kNow) + "\nDURATION:PT1S\nRRULE:FREQ=MINUTELY\n",
                           "UID:seconds\nDTSTART:" + utc(kNow) + "\nDURATION:PT1S\nRRULE:FREQ=SECONDLY;INTERVAL=59\n",
                           "UID:calm\nDTSTART:" + utc(kNow) + "\nDURATION:PT1H\n"},
                          kNow - kHour, kNow + 48 * kHour);
  std::size_t minutes = 0;
  for (const auto& event : found.events) minutes += event.identifier->rfind("minutes/", 0) == 0;
  EXPECT_EQ(minutes, kMaxInstancesPerEvent);
  EXPECT_EQ(found.events.size(), kMaxInstancesPerEvent + 1);
  EXPECT_EQ(found.incomplete,
            "the repeating event minutes has more than 2000 instances in the window; the rest are left out; the "
            "repeating event seconds repeats more often than once a minute and is left out");
}

// Rules whose expansion by the store (or by a walk from their first instance) would take
// seconds to minutes: each costs a bounded walk here, and is listed whole, cut at the cap or
// left out, and said so.
TEST_F(IcalEventsTest, EveryRuleCostsABoundedWalk) {
  // 365 days in seconds.
  const CalendarDate year = 365 * 24 * kHour;
  // The first start at or after the window's start of a rule every `period` from `first`.
  const auto firstInWindow = [](CalendarDate first, CalendarDate period) {
    // For example, with first 12 h before the window's start and a period of 5 h, ceil(2.4) = 3
    // periods, so the first start in the window is 3 h after the window's start.
    return first + std::ceil((kNow - kHour - first) / period) * period;
  };
  const CalendarDate since2001 = 978307620;  // 2001-01-01 00:07 UTC
  struct Case {
    const char* name;
    std::string lines;
    std::size_t instances;
    CalendarDate first;  // the first instance's start, when there are any
    std::optional<std::string> said;
  };
  // The default window is 25 hours: 1500 minutes, or 5 periods of 5 hours. firstInWindow fixes
  // where the 7-minute steps fall, and 1051200 is two years of minutes. A daily rule that matches
  // no day still lists its DTSTART, while the matching hourly rule is dropped with a note.
  const std::vector<Case> cases{
      {"every minute for a year", "DTSTART:" + utc(kNow - year) + "\nRRULE:FREQ=MINUTELY\n", 25 * 60, kNow - kHour,
       std::nullopt},
      // 5 hours do not divide a day: the walk must start where the rule would have reached.
      {"every 5 hours since 2001", "DTSTART:" + utc(since2001) + "\nRRULE:FREQ=HOURLY;INTERVAL=5\n", 5,
       firstInWindow(since2001, 5 * kHour), std::nullopt},
      {"every 7 minutes until next week, from a year back",
       "DTSTART:" + utc(kNow - year + 60) + "\nRRULE:FREQ=MINUTELY;INTERVAL=7;UNTIL=" + utc(kNow + 7 * 24 * kHour) +
           "\n",
       215, firstInWindow(kNow - year + 60, 7 * 60), std::nullopt},
      {"a counted minute for two years", "DTSTART:" + utc(kNow - year) + "\nRRULE:FREQ=MINUTELY;COUNT=1051200\n", 0, 0,
       "repeats more than 100000 times before the end of the window and is left out"},
      {"twice a minute", "DTSTART:" + utc(kNow) + "\nRRULE:FREQ=MINUTELY;BYSECOND=0,30\n", 0, 0,
       "repeats more often than once a minute and is left out"},
      {"hourly on the 30th of February", "DTSTART:" + utc(kNow) + "\nRRULE:FREQ=HOURLY;BYMONTH=2;BYMONTHDAY=30\n", 0, 0,
       "repeats by the hour or faster on some days of the year only and is left out"},
      {"daily on the 30th of February", "DTSTART:" + utc(kNow) + "\nRRULE:FREQ=DAILY;BYMONTH=2;BYMONTHDAY=30\n", 1,
       kNow, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets a one-second duration and read's default window.
    const auto found = read({"UID:x\nDURATION:PT1S\n" + c.lines});
    EXPECT_EQ(found.events.size(), c.instances);
    if (!found.events.empty()) {
      EXPECT_EQ(found.events.front().startDate, c.first);
    }
    for (std::size_t i = 1; i < found.events.size(); ++i) {
      // No two listed instances start less than a minute apart.
      EXPECT_GE(*found.events[i].startDate - *found.events[i - 1].startDate, 60) << "instance " << i;
    }
    // The note names the UID, here x.
    EXPECT_EQ(found.incomplete, c.said ? std::optional<std::string>("the repeating event x " + *c.said) : std::nullopt);
  }
}

// Across a change of daylight saving time, at the start of the window or at its end: a
// meeting at 09:00 stays at 09:00 on the wall clock, in its zone or in the user's, and a day
// lasts from midnight to midnight, 23 or 25 hours.
TEST_F(IcalEventsTest, RepeatingAndAllDayEventsFollowTheWallClockAcrossDaylightSavingTime) {
  // Overrides the Tokyo zone set in SetUp; TearDown still restores the original TZ.
  setenv("TZ", "Europe/Berlin", 1);
  struct Case {
    const char* name;
    CalendarDate windowStart;
    CalendarDate windowEnd;
    CalendarDate changeDay;  // local midnight of the day the clocks change
    CalendarDate offsetBefore;
    CalendarDate offsetAfter;
  };
  // 2026-03-29 (CET to CEST) and 2026-10-25 (CEST to CET).
  const CalendarDate march29 = 1774738800;
  const CalendarDate october25 = 1792879200;
  // Berlin is one hour ahead of UTC in winter and two in summer. The spring window starts two
  // hours after the change day's midnight, and the autumn window ends 20 hours after it.
  const std::vector<Case> cases{
      {"spring, near the window's start", march29 + 2 * kHour, march29 + 4 * 24 * kHour, march29, kHour, 2 * kHour},
      {"autumn, near the window's end", october25 - 3 * 24 * kHour, october25 + 20 * kHour, october25, 2 * kHour,
       kHour},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto found =
        read({"UID:zoned\nDTSTART;TZID=Europe/Berlin:20260101T090000\nDTEND;TZID=Europe/Berlin:20260101T100000\n"
              "RRULE:FREQ=DAILY\n",
              "UID:floating\nDTSTART:20260101T090000\nDURATION:PT1H\nRRULE:FREQ=WEEKLY;BYDAY=MO,TU,WE,TH,FR,SA,SU\n",
              "UID:days\nDTSTART;VALUE=DATE:20260101\nRRULE:FREQ=DAILY\n",
              "UID:once\nDTSTART;VALUE=DATE:" + utc(c.changeDay + 12 * kHour).substr(0, 8) + "\n"},
             c.windowStart, c.windowEnd);
    std::map<std::string, std::vector<std::pair<CalendarDate, CalendarDate>>> byEvent;
    for (const auto& event : found.events) {
      const std::string id = event.identifier.value_or("");
      // Instances are grouped by the UID before the slash.
      byEvent[id.substr(0, id.find('/'))].emplace_back(*event.startDate, *event.endDate);
    }
    for (auto& [id, times] : byEvent) std::sort(times.begin(), times.end());
    // The meetings: 09:00 local each day from the window's first day to its last.
    for (const char* id : {"zoned", "floating"}) {
      SCOPED_TRACE(id);
      std::vector<std::pair<CalendarDate, CalendarDate>> expected;
      for (CalendarDate day = c.changeDay - 3 * 24 * kHour; day < c.changeDay + 5 * 24 * kHour; day += 24 * kHour) {
        // `day` is a midnight before the change, 24 hours apart: from the change day on, 09:00
        // comes the change's hour earlier (or later) than 9 hours after it.
        const CalendarDate start = day + 9 * kHour - (day < c.changeDay ? 0 : c.offsetAfter - c.offsetBefore);
        // The same overlap rule as the window: an instance must end after the window's start and
        // start before its end.
        if (start + kHour > c.windowStart && start < c.windowEnd) expected.emplace_back(start, start + kHour);
      }
      EXPECT_EQ(byEvent[id], expected);
    }
    // The change day, as an instance and as a single all-day event.
    const CalendarDate dayLength = 24 * kHour + c.offsetBefore - c.offsetAfter;
    const std::pair<CalendarDate, CalendarDate> changeDay{c.changeDay, c.changeDay + dayLength};
    // The daily all-day series must include the change day with that length.
    EXPECT_NE(std::find(byEvent["days"].begin(), byEvent["days"].end(), changeDay), byEvent["days"].end());
    EXPECT_EQ(byEvent["once"], (std::vector<std::pair<CalendarDate, CalendarDate>>{changeDay}));
    EXPECT_EQ(found.incomplete, std::nullopt);
  }
}

// Instances added by RDATE (a time in a zone, a date, a period) and taken out by EXDATE (a
// time, or a whole day) or EXRULE.
TEST_F(IcalEventsTest, AddedAndExcludedDatesInEveryForm) {
  // For meet, COUNT=6 gives starts from kNow to kNow + 5 h. EXDATE removes kNow + kHour, and the
  // EXRULE, counting from DTSTART, removes kNow and kNow + 4 h, leaving +2, +3 and +5 h. Each
  // RDATE adds one instance: 20:00 in Kolkata (UTC+5:30) with the 30-minute duration, and a PERIOD
  // that keeps its own two hours. For days, the three days from DTSTART lose the middle one and
  // gain one four days after the start.
  const auto found = read(
      {
          "UID:meet\nDTSTART:" + utc(kNow) +
              "\nDURATION:PT30M\nRRULE:FREQ=HOURLY;COUNT=6\n"
              "EXDATE:" +
              utc(kNow + kHour) +
              "\nEXRULE:FREQ=HOURLY;INTERVAL=4;COUNT=2\n"
              "RDATE;TZID=Asia/Kolkata:20260310T200000\nRDATE;VALUE=PERIOD:20260311T000000Z/PT2H\n",
          "UID:days\nDTSTART;VALUE=DATE:20260310\nRRULE:FREQ=DAILY;COUNT=3\nEXDATE;VALUE=DATE:20260311\n"
          "RDATE;VALUE=DATE:20260314\n",
      },
      kNow - kHour, kNow + 5 * 24 * kHour);
  std::vector<std::tuple<std::string, CalendarDate, CalendarDate>> got;
  for (const auto& event : found.events) got.emplace_back(*event.identifier, *event.startDate, *event.endDate);
  std::sort(got.begin(), got.end());
  const CalendarDate tokyoMidnight = 1773068400;  // 2026-03-10
  using T = std::tuple<std::string, CalendarDate, CalendarDate>;
  std::vector<T> expected{
      {"days/20260310", tokyoMidnight, tokyoMidnight + 24 * kHour},
      {"days/20260312", tokyoMidnight + 48 * kHour, tokyoMidnight + 72 * kHour},
      {"days/20260314", tokyoMidnight + 96 * kHour, tokyoMidnight + 120 * kHour},
      {"meet/" + utc(kNow + 2 * kHour), kNow + 2 * kHour, kNow + 2 * kHour + 1800},
      {"meet/" + utc(kNow + 3 * kHour), kNow + 3 * kHour, kNow + 3 * kHour + 1800},
      {"meet/" + utc(kNow + 5 * kHour), kNow + 5 * kHour, kNow + 5 * kHour + 1800},
      // 20:00 in Kolkata is 14:30 UTC.
      {"meet/20260310T143000Z", kNow + 2.5 * kHour, kNow + 3 * kHour},
      {"meet/20260311T000000Z", kNow + 12 * kHour, kNow + 14 * kHour},
  };
  // Sorted like got, so the comparison ignores order.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(got, expected);
  EXPECT_EQ(found.incomplete, std::nullopt);
}

// A window beyond what the calendar can write is read up to where it can.
TEST_F(IcalEventsTest, AWindowBeyondTheYear9999EndsThere) {
  const auto found =
      read({"UID:daily\nDTSTART:" + utc(kNow) + "\nDURATION:PT1H\nRRULE:FREQ=DAILY;COUNT=3\n"}, kNow - kHour, 1e300);
  EXPECT_EQ(found.events.size(), 3u);
  EXPECT_EQ(found.incomplete, std::nullopt);
}

TEST(CalendarAddress, IsTheMailAddressInLowerCase) {
  // The mailto scheme is dropped whatever its case, surrounding spaces are trimmed and the address
  // is lowercased. Other URIs are lowercased whole, and an empty string stays empty.
  EXPECT_EQ(addressOf("mailto:Ada@Example.com"), "ada@example.com");
  EXPECT_EQ(addressOf("MAILTO: bob@example.com "), "bob@example.com");
  EXPECT_EQ(addressOf("urn:uuid:AB"), "urn:uuid:ab");
  EXPECT_EQ(addressOf(""), "");
}

}  // namespace
}  // namespace velmor::platform::eds
