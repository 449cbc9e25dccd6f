/*
 * Checks parseArguments and channelCount against a table of argument vectors and a few direct
 * cases. The parameterized test puts a program path in front of each case's argv, parses it and
 * compares the whole Arguments record with one built by `with`, so every field a case does not set
 * must keep its default. Across the cases the parser follows a few rules: an option that wants a
 * value takes the next argument whatever it is, an option with nothing after it changes nothing,
 * and the last occurrence wins. A rate or hours value that does not parse in full resets that
 * field to its default.
 */
#include "app/arguments.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace velmor {
namespace {

// `name` becomes the test's suffix, so it must be unique and use only letters and digits.
struct Case {
  const char* name;
  std::vector<std::string> argv;  // without the program path
  // Compared with the parser's result through operator==, so every field of the record counts.
  Arguments expected;
};

// Starts from a default Arguments and applies the lambda, so a case names only the fields that
// differ from the defaults.
Arguments with(auto&& change) {
  Arguments a;
  change(a);
  return a;
}

class ArgumentsTest : public ::testing::TestWithParam<Case> {};

TEST_P(ArgumentsTest, ParsesToTheExpectedRecord) {
  // The parser skips the first element, so the cases leave it out and get it here.
  std::vector<std::string> argv{"/usr/bin/velmor-audio"};
  argv.insert(argv.end(), GetParam().argv.begin(), GetParam().argv.end());
  EXPECT_EQ(parseArguments(argv), GetParam().expected);
}

const Case cases[] = {
    {"NoArguments", {}, Arguments{}},
    {"MicAtTheEndHasNoEffect", {"--mic"}, Arguments{}},
    {"MicAtTheEndKeepsEarlierMic", {"--mic", "a", "--mic"}, with([](auto& a) { a.micDevice = "a"; })},
    {"MicTakesAnOptionAsItsValue", {"--mic", "--system"}, with([](auto& a) { a.micDevice = "--system"; })},
    {"MicTakesAnEmptyValue", {"--mic", ""}, with([](auto& a) { a.micDevice = ""; })},
    {"LastMicWins", {"--mic", "a", "--mic", "b"}, with([](auto& a) { a.micDevice = "b"; })},
    {"Flags", {"--system", "--list-devices", "--watch", "--events", "--ask", "--access-only"}, with([](auto& a) {
       a.system = a.listDevices = a.watch = a.events = a.ask = a.accessOnly = true;
     })},
    {"RepeatedFlag", {"--system", "--system"}, with([](auto& a) { a.system = true; })},
    {"BadRateResetsAnEarlierRate", {"--rate", "8000", "--rate", "fast"}, Arguments{}},
    {"RateExponent", {"--rate", "8e3"}, with([](auto& a) { a.rate = 8000; })},
    {"RateHex", {"--rate", "0x1F40"}, with([](auto& a) { a.rate = 8000; })},
    {"RateHexFloat", {"--rate", "0x1p13"}, with([](auto& a) { a.rate = 8192; })},
    {"RateSignAndFraction", {"--rate", "+22050.5"}, with([](auto& a) { a.rate = 22050.5; })},
    {"RateNegative", {"--rate", "-5"}, with([](auto& a) { a.rate = -5; })},
    {"RateTrailingSpace", {"--rate", "8000 "}, Arguments{}},
    {"RateLeadingSpace", {"--rate", " 8000"}, Arguments{}},
    {"RateLeadingTab", {"--rate", "\t8000"}, Arguments{}},
    {"RateTrailingJunk", {"--rate", "8000Hz"}, Arguments{}},
    {"RateEmpty", {"--rate", ""}, Arguments{}},
    {"RateDecimalComma", {"--rate", "8000,5"}, Arguments{}},
    {"RateEmbeddedNul",
     {"--rate", std::string("8000\0"
                            "1",
                            6)},
     Arguments{}},
    {"RateAtTheEnd", {"--rate", "8000", "--rate"}, with([](auto& a) { a.rate = 8000; })},
    {"HoursNegative", {"--hours", "-5"}, with([](auto& a) { a.hours = -5; })},
    {"HoursAtTheEnd", {"--hours"}, Arguments{}},
    {"HoursNotANumber", {"--hours", "12", "--hours", "x"}, Arguments{}},
    {"CapitalOptionAndItsValueAreSkipped", {"--RATE", "8000"}, Arguments{}},
    {"EqualsFormIsSkipped", {"--rate=8000", "--mic=x"}, Arguments{}},
    {"UnknownOptionsSkipped", {"-r", "--verbose", "stray", "--", "--system"}, with([](auto& a) { a.system = true; })},
    {"ValueConsumedEvenIfAnOption", {"--rate", "--list-devices"}, Arguments{}},
    {"NonUtf8Value", {"--mic", "\xff\xfe"}, with([](auto& a) { a.micDevice = "\xff\xfe"; })},
    {"EchoCancelFlag", {"--echo-cancel", "--echo-cancel"}, with([](auto& a) { a.echoCancel = true; })},
    {"ChannelsKeepsItsText", {"--channels", "2", "--channels", "two"}, with([](auto& a) { a.channels = "two"; })},
    {"ChannelsAtTheEndHasNoEffect", {"--channels", "2", "--channels"}, with([](auto& a) { a.channels = "2"; })},
    {"ChannelsTakesAnOptionAsItsValue", {"--channels", "--echo-cancel"}, with([](auto& a) {
       // The next argument is taken as text, so echoCancel stays false even though its flag is
       // written.
       a.channels = "--echo-cancel";
     })},
};

// Names each instance after Case::name rather than its index.
INSTANTIATE_TEST_SUITE_P(Table, ArgumentsTest, ::testing::ValuesIn(cases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

TEST(ArgumentsNumbers, NonFiniteFormsAreStoredAsRead) {
  // The "p" stands in the program-path slot the parser skips.
  const auto rate = [](const std::string& value) { return parseArguments({"p", "--rate", value}).rate; };
  EXPECT_TRUE(std::isinf(rate("inf")) && rate("inf") > 0);
  EXPECT_TRUE(std::isinf(rate("-Infinity")) && rate("-Infinity") < 0);
  EXPECT_TRUE(std::isnan(rate("nan")));
  // A parenthesized payload after nan is accepted, as the C library's strtod does.
  EXPECT_TRUE(std::isnan(rate("NAN(123)")));
  EXPECT_TRUE(std::isinf(rate("1e999")));  // overflow reads as infinity, as the C library does
  EXPECT_EQ(rate("infinit"), 16000);       // not the whole text
}

TEST(ArgumentsChannels, OneOrTwoInTheNumbersSyntaxAndNothingElse) {
  const auto count = [](std::optional<std::string> text) {
    Arguments args;
    args.channels = std::move(text);
    return channelCount(args);
  };
  EXPECT_EQ(count(std::nullopt), 1);
  // The text is read in the same number syntax as --rate, and only values exactly equal to 1 or 2
  // count: 1.5, -2, padded text, empty text and non-finite values all give nullopt.
  for (const char* one : {"1", "1.0", "+1", "1e0", "0x1"}) EXPECT_EQ(count(one), 1) << one;
  for (const char* two : {"2", "2.0", "0x2", "20e-1"}) EXPECT_EQ(count(two), 2) << two;
  for (const char* other : {"0", "3", "-2", "1.5", "2 ", " 2", "", "two", "stereo", "nan", "inf"}) {
    EXPECT_EQ(count(other), std::nullopt) << other;
  }
}

TEST(ArgumentsNumbers, ProgramPathIsNeverExamined) {
  // An option in the first slot is ignored, and an empty vector also parses to the defaults.
  EXPECT_EQ(parseArguments({"--system"}), Arguments{});
  EXPECT_EQ(parseArguments({}), Arguments{});
}

TEST(ArgumentsNumbers, HugeArgumentVectorsParse) {
  std::vector<std::string> argv{"p"};
  // Even i gives "8000" and odd i gives "--rate": the first "8000" is a stray, each "--rate" takes
  // the "8000" after it (49,999 pairs), and the vector ends on "--rate".
  for (int i = 0; i < 100000; ++i) argv.push_back(i % 2 ? "--rate" : "8000");
  argv.push_back(std::string(1 << 20, 'x'));  // the last "--rate" takes it: not a number
  // One failed value resets the rate to its default of 16000, whatever good values came before it.
  EXPECT_EQ(parseArguments(argv).rate, 16000);
  argv.emplace_back("--rate");
  argv.emplace_back("8000");
  EXPECT_EQ(parseArguments(argv).rate, 8000);
}

}  // namespace
}  // namespace velmor
