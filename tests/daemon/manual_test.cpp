// qord(8): renders without a warning and documents every option and
// subcommand the daemon's help lists.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "daemon_process.hpp"

namespace {

// The long options a help text lists ("--listen TEXT ..." gives --listen).
std::set<std::string> long_options(const std::string &help) {
  std::set<std::string> options;
  // The dashes count only after the start of the text, a space or a comma, so a double dash inside
  // a word is not taken for an option. Group 2 leaves that leading character out.
  static const std::regex option("(^|[ ,])(--[a-z][a-z-]*)");
  for (std::sregex_iterator it(help.begin(), help.end(), option), end; it != end; ++it)
    options.insert((*it)[2]);
  // The page is not asked to document --help, though both help texts may list it.
  options.erase("--help");
  return options;
}

TEST(QordManual, RendersAndDocumentsEveryOptionAndSubcommand) {
  const std::string page = qortest::read_text(QORD_MANPAGE);
  auto daemon_help = qortest::run({QORD_PATH, "--help"}, {});
  auto import_help = qortest::run({QORD_PATH, "import", "--help"}, {});
  ASSERT_EQ(daemon_help.status, 0);
  ASSERT_EQ(import_help.status, 0);
  auto options = long_options(daemon_help.out);
  auto import_options = long_options(import_help.out);
  options.insert(import_options.begin(), import_options.end());
  // Guards against passing on nothing: if the help's layout changed and the pattern matched no
  // option, the loop below would check nothing.
  ASSERT_GE(options.size(), 7u) << daemon_help.out;
  // roff writes a minus as \-.
  for (const auto &option : options)
    EXPECT_NE(page.find("\\-\\-" + option.substr(2)), std::string::npos)
        << option << " is not in qord(8)";
  EXPECT_NE(page.find(".SH IMPORT"), std::string::npos);
  EXPECT_NE(page.find(".B qord import"), std::string::npos);
  for (const char *section : {"SIGNALS", "FILES", "EXIT STATUS", "SEE ALSO"})
    EXPECT_NE(page.find(std::string(".SH ") + section), std::string::npos) << section;
  EXPECT_NE(page.find(".BR qoradm (1)"), std::string::npos);

  // This comes last because GTEST_SKIP returns from the test; by then the checks on the page's
  // text have run, with or without groff.
  if (std::system("command -v groff >/dev/null 2>&1") != 0) GTEST_SKIP() << "no groff";
  // -z drops the formatted page and -ww turns on all warnings. 2>&1 moves them to standard output,
  // so anything in rendered.out is a complaint.
  auto rendered = qortest::run(
      {"/bin/sh", "-c", std::string("groff -man -Tutf8 -ww -z '") + QORD_MANPAGE + "' 2>&1"}, {});
  EXPECT_EQ(rendered.status, 0);
  EXPECT_EQ(rendered.out, "") << "groff warns";
}

}  // namespace
