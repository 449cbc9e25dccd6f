// The shipped binary's `--events` against a real calendar store on a private session bus:
// the document checked field by field for meetings of every kind, a calendar that cannot
// be read, an account that is offline, and entries no store should hold.
#include <ctime>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/eds/eds_test_store.h"
#include "support/subprocess.h"

namespace velmor {
namespace {

using testing::EdsTestStore;
using testing::ProcessOptions;
using testing::ProcessResult;

constexpr std::time_t kHour = 3600;

std::string format(std::time_t seconds, const char* pattern) {
  std::tm fields{};
  gmtime_r(&seconds, &fields);
  char text[32];
  std::strftime(text, sizeof text, pattern, &fields);
  return text;
}
std::string utc(std::time_t seconds) { return format(seconds, "%Y%m%dT%H%M%SZ"); }
// Wall-clock times in zones without daylight saving time, so that the test can write them.
std::string kolkata(std::time_t seconds) { return format(seconds + 19800, "%Y%m%dT%H%M%S"); }
std::string tokyoDate(std::time_t seconds) { return format(seconds + 9 * kHour, "%Y%m%d"); }
// Local midnight in Tokyo of the day `seconds` falls on there.
std::time_t tokyoMidnight(std::time_t seconds) { return (seconds + 9 * kHour) / 86400 * 86400 - 9 * kHour; }

std::string calendar(const std::string& events) {
  std::string ics = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//velmor//tests//EN\r\n" + events + "END:VCALENDAR\r\n";
  // iCalendar lines end in CRLF.
  std::string out;
  for (std::size_t i = 0; i < ics.size(); ++i) {
    if (ics[i] == '\n' && (i == 0 || ics[i - 1] != '\r')) out.push_back('\r');
    out.push_back(ics[i]);
  }
  return out;
}

std::string event(const std::string& uid, const std::string& lines) {
  return "BEGIN:VEVENT\nUID:" + uid + "\nDTSTAMP:20260101T000000Z\n" + lines + "END:VEVENT\n";
}

constexpr const char* kIdentity = R"([Data Source]
DisplayName=Me
Enabled=true
Parent=

[Mail Identity]
Address=me@example.com
Name=Me
)";

// A local calendar of the user's work account: it carries the account's address.
constexpr const char* kWorkSource = R"([Data Source]
DisplayName=Work
Enabled=true
Parent=local-stub

[Calendar]
BackendName=local

[WebDAV Backend]
EmailAddress=Work@Example.com
)";

// An online account's calendar whose server is out of reach: the store answers from what
// it last fetched (nothing here), at once.
constexpr const char* kOfflineSource = R"([Data Source]
DisplayName=Team (offline)
Enabled=true
Parent=caldav-stub

[Calendar]
BackendName=caldav

[Authentication]
Host=127.0.0.1
Port=9
User=me
Method=none

[Security]
Method=none

[WebDAV Backend]
ResourcePath=/calendars/team/
EmailAddress=me@example.com
)";

constexpr const char* kBrokenSource = R"([Data Source]
DisplayName=Broken
Enabled=true
Parent=

[Calendar]
BackendName=no-such-backend
)";

struct EdsEventsTest : ::testing::Test {
  EdsTestStore store;
  // Whole minutes, so that the texts written are the times expected.
  const std::time_t now = std::time(nullptr) / 60 * 60;

  ProcessResult events(const std::vector<std::string>& extra = {}) {
    ProcessOptions options;
    options.args = {"--events", "--hours", "24"};
    options.args.insert(options.args.end(), extra.begin(), extra.end());
    options.env = store.environment();
    options.env["TZ"] = "Asia/Tokyo";
    options.timeout = std::chrono::seconds(60);
    return runProcess(VELMOR_AUDIO_BINARY, options);
  }
};

nlohmann::json meeting(const std::string& id, const std::string& title, std::time_t start, std::time_t end, bool allDay,
                       bool cancelled, bool declined, bool online, const nlohmann::json& attendees) {
  return {{"id", id},
          {"title", title},
          {"start", static_cast<long long>(start) * 1000},
          {"end", static_cast<long long>(end) * 1000},
          {"allDay", allDay},
          {"cancelled", cancelled},
          {"declined", declined},
          {"online", online},
          {"attendees", attendees}};
}

TEST_F(EdsEventsTest, ListsEveryMeetingOfTheWindowFieldByField) {
  const std::time_t h = kHour;
  store.writeSource("me-identity", kIdentity);
  store.writeSource("work", kWorkSource);
  store.writeSource("team-offline", kOfflineSource);
  store.writeCalendar(
      "system-calendar",
      calendar(event("weekly-sync",
                     "DTSTART:" + utc(now + 2 * h) + "\nDTEND:" + utc(now + 3 * h) +
                         "\nSUMMARY:Weekly sync\nDESCRIPTION:Agenda\\nJoin: https://meet.google.com/abc-defg-hij\n"
                         "ORGANIZER;CN=Me:mailto:me@example.com\n"
                         "ATTENDEE;CN=Me;PARTSTAT=ACCEPTED:mailto:ME@example.com\n"
                         "ATTENDEE;CN=Ada Lovelace;PARTSTAT=ACCEPTED:mailto:ada@example.com\n"
                         "ATTENDEE;PARTSTAT=NEEDS-ACTION:MAILTO:bob@example.com\n"
                         "ATTENDEE;CUTYPE=ROOM;CN=Room 4.01:mailto:room401@example.com\n"
                         "ATTENDEE;CUTYPE=RESOURCE;CN=Projector:mailto:projector@example.com\n"
                         "ATTENDEE;CUTYPE=GROUP;CN=Design team:mailto:design@example.com\n"
                         "ATTENDEE;CN=Ada Lovelace:mailto:ada.lovelace@example.org\n") +
               // Started yesterday, every day for two hours: today's began 90 minutes ago, before the
               // window, and still runs; tomorrow's starts before the window ends.
               event("standup", "DTSTART:" + utc(now - 24 * h - 90 * 60) +
                                    "\nDURATION:PT2H\nRRULE:FREQ=DAILY\nSUMMARY:Daily standup\n"
                                    "LOCATION:https://us02web.zoom.us/j/123\n") +
               event("holiday", "DTSTART;VALUE=DATE:" + tokyoDate(now) + "\nSUMMARY:Company holiday\n") +
               event("cancelled", "DTSTART:" + utc(now + 4 * h) + "\nDTEND:" + utc(now + 5 * h) +
                                      "\nSUMMARY:Cancelled sync\nSTATUS:CANCELLED\n") +
               event("budget", "DTSTART;TZID=Asia/Kolkata:" + kolkata(now + 6 * h) +
                                   "\nDTEND;TZID=Asia/Kolkata:" + kolkata(now + 7 * h) +
                                   "\nSUMMARY:Budget review\nURL:https://teams.microsoft.com/l/meetup-join/x\n"
                                   "ATTENDEE;CN=Me;PARTSTAT=DECLINED:mailto:me@example.com\n"
                                   "ATTENDEE;CN=Carol:mailto:carol@example.com\n") +
               event("awkward", "DTSTART:" + utc(now + 8 * h) + "\nDTEND:" + utc(now + 8 * h + 1800) +
                                    "\nSUMMARY:\"Design\" review\\, Zoë\\; 会議\n") +
               event("far", "DTSTART:" + utc(now + 30 * h) + "\nDTEND:" + utc(now + 31 * h) + "\nSUMMARY:Far away\n") +
               event("over", "DTSTART:" + utc(now - 3 * h) + "\nDTEND:" + utc(now - 2 * h) + "\nSUMMARY:Over\n") +
               // A series whose first instance moved later the same day, and one whose first
               // instance moved out of the window: the moved one is listed where it went.
               event("focus", "DTSTART:" + utc(now + 10 * h) + "\nDTEND:" + utc(now + 11 * h) +
                                  "\nRRULE:FREQ=DAILY;COUNT=3\nSUMMARY:Focus time\n") +
               event("focus", "RECURRENCE-ID:" + utc(now + 10 * h) + "\nDTSTART:" + utc(now + 12 * h) +
                                  "\nDTEND:" + utc(now + 13 * h) + "\nSUMMARY:Focus time (moved)\n") +
               event("retro", "DTSTART:" + utc(now + 14 * h) + "\nDTEND:" + utc(now + 15 * h) +
                                  "\nRRULE:FREQ=DAILY;COUNT=3\nSUMMARY:Retro\n") +
               event("retro", "RECURRENCE-ID:" + utc(now + 14 * h) + "\nDTSTART:" + utc(now + 50 * h) +
                                  "\nDTEND:" + utc(now + 51 * h) + "\nSUMMARY:Retro (moved)\n")));
  // In the work calendar the user is the work address; the personal one is anyone's.
  store.writeCalendar("work",
                      calendar(event("quarterly", "DTSTART:" + utc(now + 9 * h) + "\nDTEND:" + utc(now + 10 * h) +
                                                      "\nSUMMARY:Quarterly review\n"
                                                      "ATTENDEE;PARTSTAT=DECLINED:mailto:work@example.com\n"
                                                      "ATTENDEE;CN=Me at home:mailto:me@example.com\n")));
  store.start();

  const ProcessResult result = events();
  ASSERT_FALSE(result.timedOut);
  EXPECT_EQ(result.status, 0) << result.stderrBytes;
  EXPECT_EQ(result.stderrBytes, "");
  ASSERT_FALSE(result.stdoutBytes.empty());
  EXPECT_EQ(result.stdoutBytes.back(), '\n');
  const auto document = nlohmann::json::parse(result.stdoutBytes);

  std::vector<nlohmann::json> expected{
      meeting("system-calendar:weekly-sync", "Weekly sync", now + 2 * h, now + 3 * h, false, false, false, true,
              {"Ada Lovelace", "bob@example.com", "Design team"}),
      meeting("system-calendar:standup/" + utc(now - 90 * 60), "Daily standup", now - 90 * 60, now + 30 * 60, false,
              false, false, true, nlohmann::json::array()),
      meeting("system-calendar:standup/" + utc(now + 24 * h - 90 * 60), "Daily standup", now + 24 * h - 90 * 60,
              now + 24 * h + 30 * 60, false, false, false, true, nlohmann::json::array()),
      meeting("system-calendar:holiday", "Company holiday", tokyoMidnight(now), tokyoMidnight(now) + 24 * h, true,
              false, false, false, nlohmann::json::array()),
      meeting("system-calendar:cancelled", "Cancelled sync", now + 4 * h, now + 5 * h, false, true, false, false,
              nlohmann::json::array()),
      meeting("system-calendar:budget", "Budget review", now + 6 * h, now + 7 * h, false, false, true, true, {"Carol"}),
      meeting("system-calendar:awkward", "\"Design\" review, Zoë; 会議", now + 8 * h, now + 8 * h + 1800, false, false,
              false, false, nlohmann::json::array()),
      meeting("work:quarterly", "Quarterly review", now + 9 * h, now + 10 * h, false, false, true, false,
              {"Me at home"}),
      meeting("system-calendar:focus/" + utc(now + 10 * h), "Focus time (moved)", now + 12 * h, now + 13 * h, false,
              false, false, false, nlohmann::json::array()),
  };
  // The store's order: by start, then identifier.
  std::sort(expected.begin(), expected.end(), [](const nlohmann::json& a, const nlohmann::json& b) {
    return std::make_pair(a["start"].get<long long>(), a["id"].get<std::string>()) <
           std::make_pair(b["start"].get<long long>(), b["id"].get<std::string>());
  });
  EXPECT_EQ(document["type"], "events");
  EXPECT_EQ(document["access"], "granted");
  ASSERT_EQ(document["events"].size(), expected.size()) << document.dump(2);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(document["events"][i], expected[i]) << "event " << i;
  }
}

// An online account (a collection, as GNOME Online Accounts makes them) whose calendar and
// mail identity are its children: the user in that calendar is that identity, and only that
// one.
constexpr const char* kTeamAccount = R"([Data Source]
DisplayName=Team account
Enabled=true
Parent=

[Collection]
BackendName=none
CalendarEnabled=true
MailEnabled=true
)";
constexpr const char* kTeamSource = R"([Data Source]
DisplayName=Team
Enabled=true
Parent=team-account

[Calendar]
BackendName=local
)";
constexpr const char* kTeamIdentity = R"([Data Source]
DisplayName=Me at the team
Enabled=true
Parent=team-account

[Mail Identity]
Address=Team.Me@example.com
)";

// One invitation in three calendars: each copy has an id of its own, the same from run to
// run, and its own answer, given by whoever the user is in that calendar.
TEST_F(EdsEventsTest, OneInvitationInSeveralCalendarsIsOneMeetingInEach) {
  store.writeSource("me-identity", kIdentity);
  store.writeSource("work", kWorkSource);
  store.writeSource("team-account", kTeamAccount);
  store.writeSource("team", kTeamSource);
  store.writeSource("team-identity", kTeamIdentity);
  const std::string invitation =
      event("shared-1", "DTSTART:" + utc(now + kHour) + "\nDTEND:" + utc(now + 2 * kHour) +
                            "\nSUMMARY:Planning\n"
                            "ATTENDEE;CN=Me;PARTSTAT=ACCEPTED:mailto:me@example.com\n"
                            "ATTENDEE;CN=Work me;PARTSTAT=DECLINED:mailto:work@example.com\n"
                            "ATTENDEE;CN=Team me;PARTSTAT=TENTATIVE:mailto:team.me@example.com\n");
  for (const char* uid : {"system-calendar", "work", "team"}) store.writeCalendar(uid, calendar(invitation));
  store.start();

  const auto planning = [&](const std::string& id, bool declined, const nlohmann::json& attendees) {
    return meeting(id, "Planning", now + kHour, now + 2 * kHour, false, false, declined, false, attendees);
  };
  // The personal calendar belongs to no account: every identity of the user is the user.
  const std::vector<nlohmann::json> expected{
      planning("system-calendar:shared-1", false, {"Work me"}),
      planning("team:shared-1", false, {"Me", "Work me"}),
      planning("work:shared-1", true, {"Me", "Team me"}),
  };
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run == 0 ? "first run" : "second run");
    const ProcessResult result = events();
    EXPECT_EQ(result.status, 0) << result.stderrBytes;
    EXPECT_EQ(result.stderrBytes, "");
    const auto document = nlohmann::json::parse(result.stdoutBytes);
    EXPECT_EQ(document["events"], nlohmann::json(expected)) << document.dump(2);
  }
}

// Local time in Berlin, as the C library has it, while in scope.
class BerlinTime {
 public:
  BerlinTime() {
    const char* tz = std::getenv("TZ");
    saved_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
  }
  ~BerlinTime() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  BerlinTime(const BerlinTime&) = delete;
  BerlinTime& operator=(const BerlinTime&) = delete;

  static long offset(std::time_t at) {
    std::tm fields{};
    localtime_r(&at, &fields);
    return fields.tm_gmtoff;
  }
  // The moment of `day` days after the local date of `at`, at `hour`:00 local time.
  static std::time_t at(std::time_t at, int day, int hour) {
    std::tm fields{};
    localtime_r(&at, &fields);
    fields.tm_mday += day;
    fields.tm_hour = hour;
    fields.tm_min = 0;
    fields.tm_sec = 0;
    fields.tm_isdst = -1;
    return std::mktime(&fields);
  }
  static std::string date(std::time_t at) { return format(at + offset(at), "%Y%m%d"); }

 private:
  std::optional<std::string> saved_;
};

// The next change of daylight saving time in Berlin: meetings at 09:00 stay at 09:00 on the
// wall clock, and the day of the change lasts from midnight to midnight, 23 or 25 hours, as
// an instance and as a single event. The window ends on that day, and begins in the middle
// of a day-long event that began before it.
TEST_F(EdsEventsTest, MeetingsAndDaysAcrossTheNextChangeOfDaylightSavingTime) {
  const BerlinTime berlin;
  std::time_t change = now;
  while (BerlinTime::offset(change + kHour) == BerlinTime::offset(now)) change += kHour;
  const std::time_t changeDay = BerlinTime::at(change + kHour, 0, 0);
  const std::string first = BerlinTime::date(BerlinTime::at(changeDay, -3, 12));
  store.writeCalendar(
      "system-calendar",
      calendar(
          event("meeting", "DTSTART;TZID=Europe/Berlin:" + first + "T090000\nDTEND;TZID=Europe/Berlin:" + first +
                               "T100000\nRRULE:FREQ=DAILY;COUNT=7\nSUMMARY:Meeting\n") +
          event("days", "DTSTART;VALUE=DATE:" + first + "\nRRULE:FREQ=DAILY;COUNT=7\nSUMMARY:Days\n") +
          event("change", "DTSTART;VALUE=DATE:" + BerlinTime::date(changeDay + 12 * kHour) + "\nSUMMARY:Change\n") +
          event("since-yesterday", "DTSTART;VALUE=DATE:" + BerlinTime::date(BerlinTime::at(now, -1, 12)) +
                                       "\nRRULE:FREQ=DAILY;COUNT=3\nSUMMARY:Since yesterday\n")));
  store.start();
  // The window ends between noon and one o'clock on the day of the change.
  const auto hours = (changeDay + 12 * kHour - now + kHour - 1) / kHour;
  ProcessOptions options;
  options.args = {"--events", "--hours", std::to_string(hours)};
  options.env = store.environment();
  options.env["TZ"] = "Europe/Berlin";
  options.timeout = std::chrono::seconds(60);
  const ProcessResult result = runProcess(VELMOR_AUDIO_BINARY, options);
  EXPECT_EQ(result.status, 0) << result.stderrBytes;
  EXPECT_EQ(result.stderrBytes, "");
  const auto document = nlohmann::json::parse(result.stdoutBytes);

  const std::time_t windowStart = now - kHour;
  const std::time_t windowEnd = now + hours * kHour;
  std::set<std::pair<std::string, std::pair<long long, long long>>> expected;
  const auto expect = [&](const std::string& id, std::time_t start, std::time_t end) {
    if (end > windowStart && start < windowEnd)
      expected.insert({"system-calendar:" + id, {start * 1000LL, end * 1000LL}});
  };
  for (int day = -3; day <= 3; ++day) {
    const std::time_t meeting = BerlinTime::at(changeDay + 12 * kHour, day, 9);
    const std::time_t midnight = BerlinTime::at(changeDay + 12 * kHour, day, 0);
    const std::time_t nextMidnight = BerlinTime::at(changeDay + 12 * kHour, day + 1, 0);
    expect("meeting/" + utc(meeting), meeting, meeting + kHour);
    expect("days/" + BerlinTime::date(midnight + 12 * kHour), midnight, nextMidnight);
  }
  expect("change", changeDay, BerlinTime::at(changeDay + 12 * kHour, 1, 0));
  for (int day = -1; day <= 1; ++day) {
    const std::time_t midnight = BerlinTime::at(now, day, 0);
    expect("since-yesterday/" + BerlinTime::date(midnight + 12 * kHour), midnight, BerlinTime::at(now, day + 1, 0));
  }
  std::set<std::pair<std::string, std::pair<long long, long long>>> got;
  for (const auto& meeting : document["events"]) {
    got.insert({meeting["id"], {meeting["start"].get<long long>(), meeting["end"].get<long long>()}});
  }
  EXPECT_EQ(got, expected);
  // Whenever the test runs, the day of the change is in the window, and is not 24 hours long.
  const std::time_t changeMeeting = BerlinTime::at(changeDay + 12 * kHour, 0, 9);
  EXPECT_EQ(expected.count({"system-calendar:meeting/" + utc(changeMeeting),
                            {changeMeeting * 1000LL, (changeMeeting + kHour) * 1000LL}}),
            1u);
  EXPECT_NE(BerlinTime::at(changeDay + 12 * kHour, 1, 0) - changeDay, 24 * kHour);
}

// Asking for the access alone opens no calendar.
TEST_F(EdsEventsTest, TheAccessAloneReadsNoCalendar) {
  store.writeCalendar("system-calendar", calendar(event("soon", "DTSTART:" + utc(now + kHour) +
                                                                    "\nDTEND:" + utc(now + 2 * kHour) + "\n")));
  store.start();
  const ProcessResult result = events({"--access-only"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.stderrBytes, "");
  EXPECT_EQ(nlohmann::json::parse(result.stdoutBytes),
            (nlohmann::json{{"type", "events"}, {"access", "granted"}, {"events", nlohmann::json::array()}}));
  EXPECT_TRUE(store.processes("evolution-calendar-factory").empty());
  // --ask has nobody to ask: the same answer.
  const ProcessResult asked = events({"--access-only", "--ask"});
  EXPECT_EQ(asked.stdoutBytes, result.stdoutBytes);
}

// One calendar that cannot be opened is named; the others are listed.
TEST_F(EdsEventsTest, ACalendarThatCannotBeOpenedIsNamedAndTheOthersListed) {
  store.writeSource("broken", kBrokenSource);
  store.writeCalendar(
      "system-calendar",
      calendar(event("kept", "DTSTART:" + utc(now + kHour) + "\nDTEND:" + utc(now + 2 * kHour) + "\nSUMMARY:Kept\n")));
  store.start();
  const ProcessResult result = events();
  EXPECT_EQ(result.status, 0);
  const auto errors = result.events();
  ASSERT_EQ(errors.size(), 1u) << result.stderrBytes;
  EXPECT_EQ(errors[0]["type"], "error");
  EXPECT_EQ(errors[0]["message"].get<std::string>().rfind("Calendar unavailable: \"Broken\" (broken): could not be "
                                                          "opened: ",
                                                          0),
            0u)
      << errors[0];
  const auto document = nlohmann::json::parse(result.stdoutBytes);
  ASSERT_EQ(document["events"].size(), 1u);
  EXPECT_EQ(document["events"][0]["title"], "Kept");
}

constexpr const char* kStormSource = R"([Data Source]
DisplayName=Storm
Enabled=true
Parent=local-stub

[Calendar]
BackendName=local
)";

// Bytes that are not UTF-8, a field of megabytes and times that are no times: the entries
// that can be read are listed, the rest left out. A rule that repeats every second (which
// the store would take minutes to expand) is left out and named, and the other meetings of
// its calendar are listed, among them one every minute for a year (the store: seconds).
TEST_F(EdsEventsTest, EntriesNoStoreShouldHoldNeitherCrashNorEmptyTheDocument) {
  const std::string start = utc(now + kHour);
  const std::string end = utc(now + 2 * kHour);
  const std::string huge(4 << 20, 'x');
  store.writeCalendar(
      "system-calendar",
      calendar(event("bad-bytes", "DTSTART:" + start + "\nDTEND:" + end +
                                      "\nSUMMARY:caf\xe9 \xff\xfe ok\nATTENDEE;CN=Jos\xe9:mailto:jose@example.com\n") +
               event("huge", "DTSTART:" + start + "\nDTEND:" + end + "\nSUMMARY:Huge\nDESCRIPTION:" + huge +
                                 " https://zoom.us/j/1\n") +
               event("no-time", "DTSTART:notatime\nDTEND:" + end + "\nSUMMARY:No time\n") +
               event("bad-date", "DTSTART:20261399T999999Z\nDTEND:" + end + "\nSUMMARY:Bad date\n") +
               event("bad-zone", "DTSTART;TZID=Nowhere/Atlantis:" + kolkata(now + 5 * kHour) +
                                     "\nDTEND;TZID=Nowhere/Atlantis:" + kolkata(now + 6 * kHour) +
                                     "\nSUMMARY:Unknown zone\n") +
               event("fine", "DTSTART:" + start + "\nDTEND:" + end + "\nSUMMARY:Fine\n")));
  store.writeSource("storm", kStormSource);
  store.writeCalendar(
      "storm", calendar(event("storm", "DTSTART:" + start + "\nDURATION:PT1S\nRRULE:FREQ=SECONDLY\nSUMMARY:Storm\n") +
                        event("minutes", "DTSTART:" + utc(now - 365 * 24 * kHour) +
                                             "\nDURATION:PT1S\nRRULE:FREQ=MINUTELY\nSUMMARY:Minutes\n") +
                        event("calm", "DTSTART:" + start + "\nDTEND:" + end + "\nSUMMARY:Calm\n")));
  store.start();
  const std::time_t before = std::time(nullptr);
  const ProcessResult result = events();
  const std::time_t after = std::time(nullptr) + 1;
  ASSERT_FALSE(result.timedOut);
  EXPECT_EQ(result.status, 0) << result.stderrBytes;
  // The minutes that overlap the window, for a program that read its clock at `at`: 1500 or
  // 1501, as the window's ends fall between two of them or on one.
  const std::time_t firstMinute = now - 365 * 24 * kHour;
  auto minutesIn = [&](double at) {
    std::size_t count = 0;
    for (std::time_t s = firstMinute; static_cast<double>(s) < at + 24.0 * kHour; s += 60) {
      count += static_cast<double>(s + 1) > at - kHour;
    }
    return count;
  };
  std::set<std::size_t> expectedMinutes;
  for (double at = static_cast<double>(before); at <= static_cast<double>(after); at += 0.25) {
    expectedMinutes.insert(minutesIn(at));
  }
  const auto errors = result.events();
  ASSERT_EQ(errors.size(), 1u) << result.stderrBytes;
  EXPECT_EQ(errors[0]["message"],
            "Calendar unavailable: \"Storm\" (storm): the repeating event storm repeats more often than once a minute "
            "and is left out");
  const auto document = nlohmann::json::parse(result.stdoutBytes);
  std::map<std::string, nlohmann::json> byId;
  std::size_t minutes = 0;
  for (const auto& meeting : document["events"]) {
    byId[meeting["id"]] = meeting;
    minutes += meeting["id"].get<std::string>().rfind("storm:minutes/", 0) == 0;
  }
  EXPECT_EQ(byId.count("storm:calm"), 1u);
  EXPECT_EQ(expectedMinutes.count(minutes), 1u) << minutes << ": one a minute from an hour ago to a day ahead";
  EXPECT_EQ(byId.count("storm:storm"), 0u);
  ASSERT_EQ(byId.count("system-calendar:fine"), 1u);
  ASSERT_EQ(byId.count("system-calendar:bad-bytes"), 1u);
  // The store itself puts U+FFFD in place of what is not UTF-8.
  EXPECT_EQ(byId["system-calendar:bad-bytes"]["title"], "caf\uFFFD \uFFFD\uFFFD ok");
  EXPECT_EQ(byId["system-calendar:bad-bytes"]["attendees"], nlohmann::json::array({"Jos\uFFFD"}));
  ASSERT_EQ(byId.count("system-calendar:huge"), 1u);
  EXPECT_EQ(byId["system-calendar:huge"]["online"], true);
  // A zone nobody knows is read as local time, Tokyo here.
  ASSERT_EQ(byId.count("system-calendar:bad-zone"), 1u);
  EXPECT_EQ(byId["system-calendar:bad-zone"]["start"],
            (static_cast<long long>(now + 5 * kHour) + 19800 - 9 * kHour) * 1000);
  // Without a readable start an event has no place in the window.
  EXPECT_EQ(byId.count("system-calendar:no-time"), 0u);
  EXPECT_EQ(byId.count("system-calendar:bad-date"), 0u);
}

}  // namespace
}  // namespace velmor
