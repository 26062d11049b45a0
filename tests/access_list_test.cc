// SPDX-License-Identifier: MIT
// What the Windows host reads from an owner and an access list, and the list
// it gives each file it makes: run in the host's own code (SECPROBE.EXE) on
// lists that Wine never lets a file have (a NULL list, a deny entry, other
// users' SIDs). What tilmor.exe does with real files' lists is in the tables
// of the journal, the restore, the read-back and the lock.
#include <gtest/gtest.h>

#include "tests/helpers/harness.h"
#include "tests/helpers/table.h"

namespace tilmor {
namespace {

using testing::Only;
using testing::Platform;
using testing::ScratchDir;

// SIDs no Wine prefix gives anyone: two users of another machine's domain.
const std::string kBob = "S-1-5-21-1-2-3-1005";
const std::string kAlice = "S-1-5-21-1-2-3-1006";

struct AccessCase {
  std::string what;
  const char* mode;                    // the probe's: "read" a descriptor, or the list of a "new" file
  std::vector<std::string> arguments;  // the descriptor (SDDL; no D: part is a NULL list), or the readers and those
                                       // denied
  std::string expected;                // what the probe prints, the user's SID as @ME@
  Only only = Only::kWindows;
};

std::string read_as(const std::string& owner, bool others_write, const std::vector<std::string>& readers,
                    const std::vector<std::string>& denied = {}) {
  std::string text = "secured 1\nowner " + owner + "\nothers_may_write " + (others_write ? "1" : "0") + "\n";
  for (const std::string& reader : readers) text += "reader " + reader + "\n";
  for (const std::string& sid : denied) text += "denied " + sid + "\n";
  return text;
}

// A list where only the owner (Bob), SYSTEM and Administrators have full
// control, and Alice gets `mask`.
std::string alice_gets(const std::string& mask) {
  return "O:" + kBob + "D:(A;;FA;;;" + kBob + ")(A;;FA;;;SY)(A;;FA;;;BA)(A;;" + mask + ";;;" + kAlice + ")";
}

std::vector<AccessCase> access_cases() {
  const std::vector<std::string> all_read = {kBob, "S-1-5-18", "S-1-5-32-544", kAlice};
  std::vector<AccessCase> cases = {
      {"no access list at all", "read", {"O:SY"}, read_as("system", true, {"S-1-1-0"})},
      {"only the owner, SYSTEM and Administrators may write",
       "read",
       {alice_gets("FR")},
       read_as("other", false, all_read)},
      {"another user may change attributes only", "read", {alice_gets("0x120189")}, read_as("other", false, all_read)},
      {"a write entry only for files made inside",
       "read",
       {alice_gets("FR") + "(A;OICIIO;FA;;;WD)"},
       read_as("other", false, all_read)},
      {"reading denied before it is allowed",
       "read",
       {"O:" + kBob + "D:(D;;FR;;;" + kAlice + ")(A;;FA;;;" + kBob + ")(A;;FR;;;" + kAlice + ")(A;;FR;;;WD)"},
       read_as("other", false, {kBob, "S-1-1-0"}, {kAlice})},
      {"owned by this user", "read", {"O:@ME@D:(A;;FA;;;@ME@)"}, read_as("user", false, {"@ME@"})},
      {"owned by SYSTEM", "read", {"O:SYD:(A;;FA;;;SY)"}, read_as("system", false, {"S-1-5-18"})},
      {"owned by Administrators", "read", {"O:BAD:(A;;FA;;;BA)"}, read_as("administrators", false, {"S-1-5-32-544"})},
      {"a new file that others may read",
       "new",
       {kAlice + ",S-1-1-0,S-1-5-18"},
       read_as("user", false, {"@ME@", "S-1-5-18", "S-1-5-32-544", kAlice, "S-1-1-0"}) + "protected 1\n"},
      // Alice may not read the mapping file, though Everyone may.
      {"a new file that denies what the mapping file denies",
       "new",
       {"S-1-1-0", kAlice + ",@ME@"},
       read_as("user", false, {"@ME@", "S-1-5-18", "S-1-5-32-544", "S-1-1-0"}, {kAlice}) + "protected 1\n"},
      {"a new file of the user alone", "new", {"-", kAlice}, read_as("user", false, {"@ME@"}) + "protected 1\n"},
  };
  // Each right that lets Alice change the file, or put another in its place.
  const std::pair<const char*, const char*> rights[] = {{"write its data", "0x2"},      {"append to it", "0x4"},
                                                        {"delete it", "0x10000"},       {"change its list", "0x40000"},
                                                        {"take it over", "0x80000"},    {"write (generic)", "GW"},
                                                        {"do anything (generic)", "GA"}};
  const std::vector<std::string> no_alice = {kBob, "S-1-5-18", "S-1-5-32-544"};
  for (const auto& [what, mask] : rights) {
    // Only the generic "anything" lets her read too.
    cases.push_back({std::string("another user may ") + what,
                     "read",
                     {alice_gets(mask)},
                     read_as("other", true, std::string(mask) == "GA" ? all_read : no_alice)});
  }
  return cases;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

class AccessList : public testing::Table<AccessCase> {};

TEST_P(AccessList, SaysWhoOwnsAndWhoMayWriteOrRead) {
  const AccessCase& c = row();
  ScratchDir dir;
  testing::write_file(dir / "MINE", "");
  std::optional<testing::Security> mine = testing::windows_security(dir / "MINE");
  ASSERT_TRUE(mine);
  std::vector<std::string> args = {c.mode};
  for (const std::string& argument : c.arguments) args.push_back(replaced(argument, "@ME@", mine->owner));
  testing::Outcome outcome = testing::run_tilmor(
      {.args = args, .cwd = dir.path(), .program = testing::security_probe(), .platform = platform()});
  EXPECT_EQ(outcome.status, 0) << outcome.out;
  EXPECT_EQ(outcome.out, testing::lines(platform(), replaced(c.expected, "@ME@", mine->owner)));
}

TILMOR_TABLE(AccessList, access_cases());

}  // namespace
}  // namespace tilmor
