// The fixture of qoradm's end-to-end tests: the binary driven as a user
// would, each test on a repository of its own.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "process.hpp"
#include "qoradm_times.hpp"
#include "temp_dir.hpp"

namespace qortest {

using nlohmann::json;

// Runs the qoradm binary as a child process and turns what it prints into values a test can
// compare. In Qoradm, command() builds the argument list around the test's temporary repository,
// qoradm() runs it under the fixed environment of env(), and qoradm_json() and state_of() build on
// that. GoldenOutput passes the output through normalised() before holding it against the recorded
// file, so that times do not count as differences. commands_in_help() stands apart: it takes
// command names from a help text already fetched.
inline std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The commands `qoradm --help` lists, in order.
inline std::vector<std::string> commands_in_help(const std::string &help) {
  std::vector<std::string> commands;
  auto at = help.find("Subcommands:\n");
  if (at == std::string::npos) return commands;
  std::istringstream lines(help.substr(at + 13));
  std::string line;
  // The list ends at the first line not indented by two blanks. A name runs from column 2 to the
  // next blank, or to the line's end if there is none.
  while (std::getline(lines, line) && line.rfind("  ", 0) == 0)
    commands.push_back(line.substr(2, line.find(' ', 2) - 2));
  return commands;
}

class Qoradm : public testing::Test {
 protected:
  qortest::Env env() const {
    return {{"TZ", "UTC"},
            {"NO_COLOR", "1"},
            {"LC_ALL", "C"},
            {"LANG", qortest::kUnset},
            {"LC_MESSAGES", qortest::kUnset},
            {"XDG_STATE_HOME", dir.file("state")},
            {"HOME", dir.file("home")}};
  }
  std::vector<std::string> command(const std::vector<std::string> &args,
                                   bool with_repository = true) const {
    std::vector<std::string> argv{QORADM_PATH};
    if (with_repository) {
      argv.push_back("--repository");
      argv.push_back(repository);
    }
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  Result qoradm(const std::vector<std::string> &args) const {
    return qortest::run(command(args), env());
  }
  json qoradm_json(std::vector<std::string> args) const {
    // A global option, so it goes before the command's name; command() then puts --repository
    // before both.
    args.insert(args.begin(), "--json");
    auto result = qoradm(args);
    EXPECT_EQ(result.status, 0) << result.err;
    return json::parse(result.out);
  }
  std::string state_of(const std::string &fmri) const {
    return qoradm_json({"show", fmri})["state"];
  }

  qortest::TempDir dir;
  // Must stay below dir: members are initialised in order of declaration, and this one calls
  // dir.file().
  std::string repository = dir.file("repository.db");
};

// One command whose output is recorded in golden/NAME.txt.
struct Golden {
  const char *name;
  std::vector<std::string> args;
};

class GoldenOutput : public Qoradm, public testing::WithParamInterface<Golden> {
 protected:
  // Runs the case's command and compares what it prints, times normalised,
  // with the recorded text; QORADM_UPDATE_GOLDEN=1 records it instead.
  void expect_golden() const {
    const auto &golden = GetParam();
    auto result = qoradm(golden.args);
    // Returns from here on failure, so a failed command's output is never recorded as golden.
    ASSERT_EQ(result.status, 0) << result.err;
    auto path = std::string(QORADM_GOLDEN_DIR) + "/" + golden.name + ".txt";
    auto actual = normalised(result.out);
    // Only the variable's presence counts: even "0" or an empty value records.
    if (std::getenv("QORADM_UPDATE_GOLDEN")) {
      std::ofstream(path, std::ios::binary) << actual;
      GTEST_SKIP() << "rewrote " << path;
    }
    EXPECT_EQ(actual, read_file(path)) << "golden file " << path;
  }
};

}  // namespace qortest
