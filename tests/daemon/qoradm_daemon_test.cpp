// qoradm against the daemon: every command prints and exits as it does with
// the embedded manager, and the tool says which one it uses.
#include <gtest/gtest.h>

#include <fstream>

#include "daemon_process.hpp"
#include "fake_server.hpp"
#include "qoradm_times.hpp"

namespace {

using qortest::DaemonProcess;

// The order matters, since each command runs on what the earlier ones left: the prop get reads the
// port 8080 set just before it. Some entries are there to fail, such as the count "eighty" and the
// patterns that match nothing, so that errors are compared too.
const std::vector<std::vector<std::string>> kSession = {
    {"list"},
    {"show", "network/web:default"},
    {"--json", "show", "network/web:default"},
    {"disable", "network/physical:default"},
    {"list", "network/*:default"},
    {"prop", "set", "network/web", "httpd/port", "count", "8080"},
    {"prop", "get", "network/web", "httpd/port", "--layers"},
    {"prop", "set", "network/web", "httpd/port", "count", "eighty"},
    {"templates", "network/web", "--locale", "de"},
    {"pg", "create", "network/web", "extra", "application"},
    {"pg", "list", "network/web"},
    {"enable", "network/physical:default"},
    {"restart", "network/web:default"},
    {"mark", "network/ntp:default"},
    {"clear", "network/ntp:default"},
    {"log", "network/ssh:default"},
    {"show", "network/nosuch:default"},
    {"delete", "application/backup:nightly"},
    {"revert", "network/web"},
    {"--json", "list"},
    {"export"},
    {"export", "network/w*", "application/*"},
    {"export", "no/such"},
};

TEST(QoradmOverTheDaemon, EveryCommandAnswersAsEmbedded) {
  // Each side has a directory of its own, so both go through the whole session from a fresh start
  // and neither sees the other's changes.
  qortest::TempDir embedded_dir, daemon_dir;
  DaemonProcess daemon(daemon_dir);
  // One repository file serves the whole loop, so changes last from one embedded run to the next
  // as they do in the daemon.
  const std::string embedded_repository = embedded_dir.file("repository.db");
  // Both runs get the same time zone, locale and colour setting, so that these cannot make their
  // output differ.
  const qortest::Env env{{"TZ", "UTC"}, {"NO_COLOR", "1"}, {"LC_ALL", "C"}};
  for (const auto &args : kSession) {
    std::vector<std::string> embedded{QORADM_PATH, "--repository", embedded_repository};
    std::vector<std::string> remote{QORADM_PATH, "--connect", daemon.address()};
    embedded.insert(embedded.end(), args.begin(), args.end());
    remote.insert(remote.end(), args.begin(), args.end());
    const auto a = qortest::run(embedded, env);
    const auto b = qortest::run(remote, env);
    std::string shown;
    for (const auto &arg : args) shown += arg + " ";
    SCOPED_TRACE(shown);
    // The statuses are compared with each other and not with 0: a command that fails embedded must
    // fail in the same way over the daemon.
    EXPECT_EQ(b.status, a.status) << b.err;
    EXPECT_EQ(qortest::normalised(b.out), qortest::normalised(a.out));
    EXPECT_EQ(qortest::normalised(b.err), qortest::normalised(a.err));
  }
}

TEST(QoradmOverTheDaemon, VerboseSaysWhichManagerAndQorAddressPicksTheDaemon) {
  qortest::TempDir dir;
  DaemonProcess daemon(dir);
  // No --connect here: the address comes from the environment alone.
  auto result =
      qortest::run({QORADM_PATH, "--verbose", "list"}, {{"QOR_ADDRESS", daemon.address()}});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.err.find("using the daemon at " + daemon.address()), std::string::npos)
      << result.err;
  // With --repository given and no daemon address passed on, the tool has to name the embedded
  // manager and its file.
  result = qortest::run({QORADM_PATH, "--verbose", "--repository", dir.file("own.db"), "list"},
                        {{"QOR_ADDRESS", qortest::kUnset}});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.err.find("using the embedded manager on " + dir.file("own.db")),
            std::string::npos)
      << result.err;
}

// The two failures have different exit statuses: 2 for an address that cannot be understood, 3 for
// a well-formed one with nothing to connect to.
TEST(QoradmOverTheDaemon, AnAddressThatDoesNotWorkIsReported) {
  qortest::TempDir dir;
  auto result = qortest::run({QORADM_PATH, "--connect", "tcp://x", "list"}, {});
  EXPECT_EQ(result.status, 2);
  EXPECT_NE(result.err.find("bad address 'tcp://x'"), std::string::npos) << result.err;
  // Nothing creates none.sock in the new directory, so the connect fails with the system's own
  // text for a missing file.
  result = qortest::run({QORADM_PATH, "--connect", "unix:" + dir.file("none.sock"), "list"}, {});
  EXPECT_EQ(result.status, 3);
  EXPECT_NE(result.err.find("No such file or directory"), std::string::npos) << result.err;
}

// import goes through the manager's manifests object embedded as through a
// daemon: the same output, the same errors, the same exit statuses.
TEST(QoradmOverTheDaemon, ImportAnswersAsEmbedded) {
  qortest::TempDir embedded_dir, daemon_dir;
  DaemonProcess daemon(daemon_dir);
  // Both sides are given the same manifest paths, so a path that appears in a message is the same
  // in both and the output can be compared as it stands.
  const auto good = embedded_dir.file("extra.toml");
  const auto bad = embedded_dir.file("bad.toml");
  // The stream is a temporary, closed at the end of the statement, so the file is complete before
  // a tool reads it.
  std::ofstream(good) << "bundle = 'extra'\n[[service]]\nname = 'application/cache'\n"
                         "[[service.instance]]\nname = 'default'\nenabled = true\n"
                         "[[service]]\nname = 'network/web'\n";
  std::ofstream(bad) << "bundle = 'extra'\n[[service]]\nname = 'application//cache'\n";
  // The good manifest is imported twice, the second time into a repository that already holds it.
  // The export at the end compares what all the imports left behind.
  const std::vector<std::vector<std::string>> commands = {
      {"import", good},
      {"--json", "import", good},
      {"import", bad},
      {"--json", "import", bad},
      {"import", embedded_dir.file("none.toml")},
      {"export"}};
  for (const auto &args : commands) {
    std::vector<std::string> embedded{QORADM_PATH, "--repository", embedded_dir.file("r.db")};
    std::vector<std::string> remote{QORADM_PATH, "--connect", daemon.address()};
    embedded.insert(embedded.end(), args.begin(), args.end());
    remote.insert(remote.end(), args.begin(), args.end());
    const auto a = qortest::run(embedded, {});
    const auto b = qortest::run(remote, {});
    SCOPED_TRACE(args[0] + " " + args.back());
    EXPECT_EQ(b.status, a.status) << b.err;
    EXPECT_EQ(b.out, a.out);
    EXPECT_EQ(b.err, a.err);
  }
}

// watch in one process sees, pushed, what another process changes.
TEST(QoradmOverTheDaemon, WatchSeesChangesAtOnce) {
  qortest::TempDir dir;
  DaemonProcess daemon(dir);
  // --count 1 ends the watch after its first event, and --timeout keeps it from waiting for ever
  // if none comes.
  auto watcher = qortest::spawn({QORADM_PATH, "--connect", daemon.address(), "--json", "watch",
                                 "--count", "1", "--timeout", "20"},
                                {});
  // The change must not be made before the watcher says it is watching, or its event could pass
  // unseen.
  ASSERT_TRUE(qortest::wait_for_stderr(watcher, "watching for events", 10));
  auto change = qortest::run(
      {QORADM_PATH, "--connect", daemon.address(), "disable", "application/backup:nightly"}, {});
  EXPECT_EQ(change.status, 0) << change.err;
  auto result = qortest::finish(watcher, 20);
  EXPECT_EQ(result.status, 0) << result.err;
  // The watch ends after one event, so the instance and its new state are looked for in that
  // event's output.
  EXPECT_NE(result.out.find("\"fmri\":\"qor:/application/backup:nightly\""), std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("\"state\":\"DISABLED\""), std::string::npos) << result.out;
}

}  // namespace

namespace {

// A daemon that does not answer (stopped) is told from one that is gone,
// the wait is the user's to choose, and a change whose answer was lost may
// have been made.
TEST(QoradmOverTheDaemon, NoAnswerIsToldFromALostConnection) {
  qortest::TempDir dir;
  DaemonProcess daemon(dir);
  // Checked before the signal is sent, because kill with a pid of 0 or -1 would reach a whole
  // group of processes.
  ASSERT_TRUE(daemon.running());
  // Copied, as it is still needed after the daemon has been killed.
  const std::string address = daemon.address();
  ::kill(daemon.pid(), SIGSTOP);
  struct Case {
    const char *name;
    std::vector<std::string> args;
    qortest::Env env;
    std::string says;
  };
  const Case cases[] = {
      {"a read, timeout by option",
       {"--connect", address, "--call-timeout", "0.3", "list"},
       {},
       "qoradm: list: no answer from " + address + " within 0.3 s\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv{QORADM_PATH};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto result = qortest::run(argv, c.env, 10);
    // Status 1, unlike the 3 of a failed connect: a stopped process's socket still takes
    // connections, so it is the call that fails, for want of an answer.
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
  }
  // Gone while a call waits: lost, not late.
  auto waiting =
      qortest::spawn({QORADM_PATH, "--connect", address, "--call-timeout", "20", "list"}, {});
  // Gives the tool time to connect and send its call; killed sooner, the daemon might be gone
  // before the connect. The call's own limit of 20 s is far off, so it cannot be what ends the
  // wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // SIGKILL ends a stopped process too, so no SIGCONT is needed first.
  daemon.stop(SIGKILL);
  const auto lost = qortest::finish(waiting, 10);
  EXPECT_EQ(lost.status, 1);
  // The line must end right after "lost": list changes nothing, so there is no word of a change
  // that may have been made.
  EXPECT_NE(lost.err.find("qoradm: list: connection to " + address + " lost\n"), std::string::npos)
      << lost.err;
}

// A change whose answer does not come, or whose connection goes before it,
// may have been made: a server that answers lookups and nothing else.
TEST(QoradmOverTheDaemon, AChangeWhoseAnswerWasLostMayHaveBeenMade) {
  struct Case {
    const char *name;
    bool hang_up;  // at the change, else no answer
    std::string says;
  };
  // Only the ends of the messages are given, since each server's address is known only inside the
  // loop.
  const Case cases[] = {
      {"no answer", false, "within 0.3 s; the change may have been made\n"},
      {"connection lost", true, " lost; the change may have been made\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Takes the frames of a connection one by one until an empty one ends the loop.
    qortest::FakeServer server([&c](int fd, const std::vector<uint8_t> &first) {
      for (std::vector<uint8_t> frame = first; !frame.empty();
           frame = qortest::FakeServer::next_frame(fd)) {
        // A frame with 1 in byte 8 is answered as a lookup, under the frame's own id so that the
        // client can match it. The tool needs that answer to get as far as sending its change.
        if (frame[8] == 1) {
          qortest::FakeServer::write_all(fd, qortest::lookup_answer(qortest::id_of(frame)));
        } else if (c.hang_up) {
          // Returning ends the connection in place of an answer. Without hang_up the change is
          // read and dropped, and the tool waits out its 0.3 s.
          return;
        }
      }
    });
    const auto result = qortest::run({QORADM_PATH, "--connect", server.address(), "--call-timeout",
                                      "0.3", "disable", "--force", "network/ntp:default"},
                                     {}, 10);
    EXPECT_EQ(result.status, 1);
    // A failed change is reported under the instance it was meant for, where a failed list is
    // reported under the tool's name.
    EXPECT_NE(result.err.find("qor:/network/ntp:default: disable: "), std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
  }
}

}  // namespace

namespace {

// A watch outlives a paused daemon by itself and, with --reconnect, a lost
// one: it says when it reconnects and goes on with the new daemon's events.
TEST(QoradmOverTheDaemon, AWatchOutlivesAPauseAndWithReconnectALoss) {
  qortest::TempDir dir;
  // Held by pointer so that a second daemon can take the first one's place on the same directory.
  auto daemon = std::make_unique<DaemonProcess>(dir);
  ASSERT_TRUE(daemon->running());
  const std::string address = daemon->address();
  // The 0.5 s limit on calls is kept far below the pause that follows, and --count 1 lets the
  // watch end with the first event after the reconnection.
  auto watch =
      qortest::spawn({QORADM_PATH, "--connect", address, "--call-timeout", "0.5", "watch",
                      "--reconnect", "--count", "1", "--timeout", "30", "network/ntp:default"},
                     {{"LC_ALL", "C"}, {"TZ", "UTC"}});
  ASSERT_TRUE(qortest::wait_for_stderr(watch, "watching for events", 10)) << watch.err;
  // Paused past a probe of the connection: no answer is no loss.
  ::kill(daemon->pid(), SIGSTOP);
  // Six times the call timeout, so that a call made early in the pause runs out of time before the
  // daemon goes on.
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));
  ::kill(daemon->pid(), SIGCONT);
  EXPECT_EQ(watch.err.find("lost"), std::string::npos) << watch.err;
  // Lost, and back.
  daemon->stop(SIGKILL);
  // The new daemon is started only after the watch has noticed the loss and begun its attempts.
  ASSERT_TRUE(qortest::wait_for_stderr(watch, "reconnecting to " + address, 10)) << watch.err;
  // The new daemon starts before the assignment destroys the old object, whose process has been
  // stopped by then. It has to come up at the same address, which the watch keeps trying.
  daemon = std::make_unique<DaemonProcess>(dir);
  // The change below waits for this line, as an event sent before the watch is back could be
  // missed.
  ASSERT_TRUE(qortest::wait_for_stderr(watch, "reconnected to " + address, 10)) << watch.err;
  const auto changed =
      qortest::run({QORADM_PATH, "--connect", address, "enable", "network/ntp:default"}, {});
  ASSERT_EQ(changed.status, 0) << changed.err;
  const auto result = qortest::finish(watch, 20);
  // A loss the watch recovered from does not count as a failure: it still exits with 0 once it has
  // its event.
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("statechange  qor:/network/ntp:default"), std::string::npos)
      << result.out;
  // The loss is told on the error stream, apart from the events on standard output.
  EXPECT_NE(result.err.find("connection to " + address + " lost"), std::string::npos) << result.err;
}

}  // namespace
