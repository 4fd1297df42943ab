// Completion of qoradm's command line as bash and zsh offer it: the scripts
// are checked against the tool's own help, so that a command or option
// added to the tool and not to a script shows here.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <sstream>

#include "daemon_process.hpp"
#include "qoradm_fixture.hpp"

namespace {

using qortest::Qoradm;

enum class Shell { Bash, Zsh };

std::string shell_word(const std::string &word) {
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::set<std::string> lines_of(const std::string &text) {
  std::set<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.insert(line);
  return lines;
}

// The long options a help text lists under "Options:": the names before
// the first blank ("-t,--temporary", "--repository TEXT").
std::vector<std::string> long_options_in_help(const std::string &help) {
  std::vector<std::string> options;
  auto at = help.find("Options:\n");
  if (at == std::string::npos) return options;
  std::istringstream lines(help.substr(at + 9));
  for (std::string line; std::getline(lines, line) && line.rfind("  ", 0) == 0;) {
    std::istringstream names(line.substr(2, line.find(' ', 2) - 2));
    for (std::string name; std::getline(names, name, ',');)
      if (name.rfind("--", 0) == 0) options.push_back(name);
  }
  return options;
}

class Completion : public Qoradm, public testing::WithParamInterface<Shell> {
 protected:
  void SetUp() override {
    if (GetParam() == Shell::Bash) {
      if (::access("/usr/share/bash-completion/bash_completion", R_OK) != 0)
        GTEST_SKIP() << "bash-completion is not installed";
      return;
    }
    for (const char *candidate : {"/usr/bin/zsh", "/bin/zsh", "/usr/local/bin/zsh"})
      if (::access(candidate, X_OK) == 0) zsh = candidate;
    if (zsh.empty()) GTEST_SKIP() << "zsh is not installed";
  }

  std::string zsh;

  // What the shell offers for `words`, the last of which is being typed.
  std::set<std::string> complete(const std::vector<std::string> &words) const {
    auto environment = env();
    std::string tool = QORADM_PATH;
    const char *path = std::getenv("PATH");
    environment["PATH"] = tool.substr(0, tool.rfind('/')) + ":" + (path ? path : "/usr/bin:/bin");
    std::string line;
    for (const auto &word : words) line += (line.empty() ? "" : " ") + word;
    if (GetParam() == Shell::Zsh)
      return lines_of(
          qortest::run({zsh, "-f", QORADM_ZSH_DRIVER, QORADM_COMPLETION_DIR, line}, environment)
              .out);
    // bash, with bash-completion's helpers, given the words as bash splits
    // them: ':' (in COMP_WORDBREAKS) is a word of its own.
    std::string listed;
    for (const auto &word : words) {
      std::size_t start = 0;
      for (auto colon = word.find(':'); colon != std::string::npos; colon = word.find(':', start)) {
        if (colon > start) listed += shell_word(word.substr(start, colon - start)) + " ";
        listed += "':' ";
        start = colon + 1;
      }
      if (start < word.size() || start == 0) listed += shell_word(word.substr(start)) + " ";
    }
    // What bash shows: the reply replaces the part after the word's last ':'.
    const std::string &typed = words.back();
    const std::string kept = typed.substr(0, typed.rfind(':') + 1);
    std::string script =
        "source /usr/share/bash-completion/bash_completion\n"
        "source '" QORADM_COMPLETION_DIR
        "/qoradm.bash'\n"
        "COMP_WORDS=(" +
        listed + "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n" + "COMP_LINE=" + shell_word(line) +
        "; COMP_POINT=${#COMP_LINE}\n" +
        "_qoradm; for r in \"${COMPREPLY[@]}\"; do printf '%s%s\\n' " + shell_word(kept) +
        " \"$r\"; done\n";
    return lines_of(qortest::run({"/bin/bash", "-c", script}, environment).out);
  }

  // Every one of `wanted` is offered for `words`.
  void expect_offers(const std::vector<std::string> &words,
                     const std::vector<std::string> &wanted) const {
    auto offered = complete(words);
    for (const auto &word : wanted)
      EXPECT_TRUE(offered.count(word))
          << "'" << word << "' not offered after '" << testing::PrintToString(words)
          << "': " << testing::PrintToString(offered);
  }

  std::string help(const std::vector<std::string> &command) const {
    auto args = command;
    args.push_back("--help");
    return qoradm(args).out;
  }
};

TEST_P(Completion, OffersEveryCommandAndGlobalOptionTheHelpLists) {
  auto top = help({});
  auto commands = qortest::commands_in_help(top);
  ASSERT_GT(commands.size(), 10u);
  expect_offers({"qoradm", ""}, commands);
  auto options = long_options_in_help(top);
  ASSERT_GT(options.size(), 5u);
  expect_offers({"qoradm", "--"}, options);
}

TEST_P(Completion, OffersEveryOptionOfEachCommand) {
  for (const auto &command : qortest::commands_in_help(help({}))) {
    auto subcommands = qortest::commands_in_help(help({command}));
    if (subcommands.empty()) {
      expect_offers({"qoradm", command, "--"}, long_options_in_help(help({command})));
      continue;
    }
    expect_offers({"qoradm", command, ""}, subcommands);
    for (const auto &subcommand : subcommands)
      expect_offers({"qoradm", command, subcommand, "--"},
                    long_options_in_help(help({command, subcommand})));
  }
}

TEST_P(Completion, CompletesCommandsValuesAndFmrisFromTheRepository) {
  // Unlike the default repository, the one named on the command line has
  // no network/web:staging.
  ASSERT_EQ(qoradm({"delete", "network/web:staging"}).status, 0);
  struct Case {
    std::vector<std::string> words;
    std::set<std::string> offered;  // exactly these
  };
  const Case cases[] = {
      {{"qoradm", "ex"}, {"explain", "export"}},
      {{"qoradm", "hi"}, {"history"}},
      // The words of --connect and --hosts are theirs, not the command.
      {{"qoradm", "--connect", "unix:/a", "--hosts", "hosts.txt", "dis"}, {"disable"}},
      {{"qoradm", "list", "--state", "of"}, {"offline"}},
      {{"qoradm", "list", "-o", "st"}, {"state", "stime"}},
      {{"qoradm", "prop", "get", "FMRI", "PG/PROP", "--snapshot", "r"}, {"running"}},
      {{"qoradm", "--repository", repository, "enable", "qor:/network/w"},
       {"qor:/network/web", "qor:/network/web:default"}},
      {{"qoradm", "enable", "--repository", repository, "qor:/network/w"},
       {"qor:/network/web", "qor:/network/web:default"}},
      // Past the colons of an FMRI, and before "qor:/" is typed.
      {{"qoradm", "--repository", repository, "enable", "qor:/network/web:"},
       {"qor:/network/web:default"}},
      {{"qoradm", "--repository", repository, "enable", "network/w"},
       {"network/web", "network/web:default"}},
      {{"qoradm", "--repository", repository, "enable", "network/web:"}, {"network/web:default"}},
  };
  for (const auto &entry : cases)
    EXPECT_EQ(complete(entry.words), entry.offered) << testing::PrintToString(entry.words);
}

// With --connect, FMRIs come from that daemon, not from a repository file.
TEST_P(Completion, CompletesFmrisFromTheDaemonConnectedTo) {
  qortest::TempDir daemon_dir;
  qortest::DaemonProcess daemon(daemon_dir);
  ASSERT_TRUE(daemon.running());
  auto offered = complete({"qoradm", "--connect", daemon.address(), "show", "qor:/network/w"});
  EXPECT_TRUE(offered.count("qor:/network/web:default")) << testing::PrintToString(offered);
  // The daemon's repository, not the (empty) default one under this test's state directory.
  ASSERT_EQ(qoradm({"--connect", daemon.address(), "delete", "network/web:staging"}).status, 0);
  offered = complete({"qoradm", "--connect", daemon.address(), "show", "qor:/network/w"});
  EXPECT_FALSE(offered.count("qor:/network/web:staging")) << testing::PrintToString(offered);
}

INSTANTIATE_TEST_SUITE_P(Shells, Completion, testing::Values(Shell::Bash, Shell::Zsh),
                         [](const auto &shell) {
                           return shell.param == Shell::Bash ? std::string("bash")
                                                             : std::string("zsh");
                         });

}  // namespace
