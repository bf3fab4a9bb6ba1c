// Where the history file is, from the environment.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "Harness.h"
#include "HistoryFile.h"

namespace {

using namespace harness;

// One environment and the place that fromEnvironment() must make of it. A field that a case leaves
// out keeps its default, so an unnamed variable is unset, whatever the test runner's own
// environment holds.
struct PlaceCase {
  const char* name;
  // The variables MOCK_MARKET_HISTFILE, XDG_STATE_HOME and HOME; nullopt:
  // unset.
  std::optional<std::string> histfile = std::nullopt, stateHome = std::nullopt, home = std::nullopt;
  // Only its path, createDirectory and problem are compared; a new member of Place goes unchecked
  // until the test asks for it.
  HistoryFile::Place place = {};
};
PRINTS_ITS_NAME(PlaceCase);

// Sets or unsets an environment variable for one test, and puts it back.
class Variable {
 public:
  Variable(const char* name, const std::optional<std::string>& value) : name_(name) {
    // The old value is copied before set() runs, since setenv and unsetenv may invalidate what
    // getenv returned. A variable that was unset leaves was_ empty, and the destructor then unsets
    // it again.
    if (const char* was = getenv(name))
      was_ = was;
    set(value);
  }
  ~Variable() { set(was_); }
  // A copy would put the old value back a second time, perhaps in the middle of another test.
  Variable(const Variable&) = delete;
  Variable& operator=(const Variable&) = delete;

 private:
  void set(const std::optional<std::string>& value) {
    // An empty string still sets the variable; only nullopt removes it.
    if (value)
      setenv(name_, value->c_str(), 1);
    else
      unsetenv(name_);
  }
  // Not copied, so the name must outlive the object; the test passes string literals.
  const char* name_;
  std::optional<std::string> was_;
};

class HistoryPlace : public testing::TestWithParam<PlaceCase> {};

TEST_P(HistoryPlace, ComesFromTheEnvironment) {
  const PlaceCase& c = GetParam();
  // All three are set or unset in every case, and put back in reverse order when the test ends,
  // even after a failed expectation.
  Variable histfile("MOCK_MARKET_HISTFILE", c.histfile);
  Variable stateHome("XDG_STATE_HOME", c.stateHome);
  Variable home("HOME", c.home);
  HistoryFile::Place place = HistoryFile::fromEnvironment();
  EXPECT_EQ(place.path, c.place.path);
  EXPECT_EQ(place.createDirectory, c.place.createDirectory);
  EXPECT_EQ(place.problem, c.place.problem);
}

// An outright name wins over both directories. Otherwise XDG_STATE_HOME "/s" gives
// /s/mock-market/history and HOME is passed over; HOME "/home/u" alone gives
// /home/u/.local/state/mock-market/history. Only these derived paths ask for createDirectory.
INSTANTIATE_TEST_SUITE_P(
    History, HistoryPlace,
    testing::Values(PlaceCase{.name = "NamedOutright",
                              .histfile = "/h/file",
                              .stateHome = "/s",
                              .home = "/home/u",
                              .place = {.path = "/h/file"}},
                    PlaceCase{.name = "SetAndEmptyIsNone",
                              .histfile = "",
                              .stateHome = "/s",
                              .home = "/home/u",
                              .place = {.path = ""}},
                    PlaceCase{.name = "TheStateDirectory",
                              .stateHome = "/s",
                              .home = "/home/u",
                              .place = {.path = "/s/mock-market/history", .createDirectory = true}},
                    PlaceCase{.name = "StateDirectoryUnset",
                              .home = "/home/u",
                              .place = {.path = "/home/u/.local/state/mock-market/history",
                                        .createDirectory = true}},
                    PlaceCase{.name = "StateDirectoryEmpty",
                              .stateHome = "",
                              .home = "/home/u",
                              .place = {.path = "/home/u/.local/state/mock-market/history",
                                        .createDirectory = true}},
                    PlaceCase{.name = "NeitherSet",
                              .place = {.problem = "neither XDG_STATE_HOME nor HOME is set"}},
                    PlaceCase{.name = "BothEmpty",
                              .stateHome = "",
                              .home = "",
                              .place = {.problem = "neither XDG_STATE_HOME nor HOME is set"}}),
    CaseName());

}  // namespace
