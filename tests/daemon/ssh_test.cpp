// ssh:// addresses: the ssh command line the runtime builds (through a
// stand-in ssh in QOR_SSH) and a real sshd on 127.0.0.1 running
// `qord --stdio` for the client.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/stat.h>

#include <filesystem>

#include "daemon_process.hpp"

namespace {

using namespace std::chrono_literals;
using qortest::Conn;
using qortest::DaemonProcess;
using qortest::Instance;

// The remote command names plain qord, so this directory has to be on the PATH of whatever shell
// runs it.
const std::string kQordDir = std::filesystem::path(QORD_PATH).parent_path().string();

// Sets an environment variable for one test.
class ScopedEnv {
 public:
  // The name is kept as a pointer, not copied, so it must outlive the object; the callers pass
  // string literals.
  ScopedEnv(const char *name, const std::string &value) : name_(name) {
    if (const char *old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  // A variable that was not set is removed again, which is not the same as setting it to an empty
  // text; the optional keeps the two apart. Nested objects for one variable unwind in reverse
  // order, so the last to be destroyed puts the original value back.
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char *name_;
  std::optional<std::string> old_;
};

void write_executable(const std::string &path, const std::string &text) {
  // The temporary stream closes at the end of this statement, so the script is complete and no
  // longer open for writing when it is run.
  std::ofstream(path) << text;
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // A newline at the end of the text adds no empty last line.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A stand-in for ssh: records its arguments and runs the remote command the
// way sshd does, through a shell.
TEST(Ssh, TheCommandLineIsQuotedAndReachesTheDaemon) {
  qortest::TempDir dir;
  // The name holds a space and a single quote, the two characters that plain quoting most easily
  // gets wrong.
  const std::string odd = dir.file("we ird'dir");
  std::filesystem::create_directory(odd);
  qortest::TempDir unused;
  // The daemon listens at a path a shell would split and unquote.
  std::vector<std::string> extra{"--listen", "unix:" + odd + "/qord.sock"};
  DaemonProcess daemon(dir, {}, extra);
  const std::string fake = dir.file("fake ssh");
  // The script writes its arguments, one on a line, to a file named args beside itself. The empty
  // loop leaves the last argument in $last, which is the remote command. exec hands the script's
  // own input and output to the shell that runs it, so the daemon's protocol passes straight
  // through.
  write_executable(fake,
                   "#!/bin/sh\n"
                   "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$(dirname \"$0\")/args\"\n"
                   "for last in \"$@\"; do :; done\n"
                   "PATH='" +
                       kQordDir + "':$PATH exec sh -c \"$last\"\n");
  // The value is itself split by quoting rules: the path with a space stays one word, and 'Opt=a
  // b' must arrive as one argument without its quotes.
  ScopedEnv ssh("QOR_SSH", "'" + fake + "' -o 'Opt=a b'");
  const std::string address = "ssh://admin@example.invalid:2222" + odd + "/qord.sock";
  {
    // The inner scope closes the connection before the recorded arguments are read.
    Conn conn(address, 10000);
    ASSERT_EQ(conn.status, ZCE_OK);
    Instance web(*conn, "network/web", "default");
    ASSERT_EQ(web.status, ZCE_OK);
    qor_QORState_t state;
    EXPECT_EQ(qortest::state_of(web.handle, &state), ZCE_OK);
  }
  // Builds the expected quoting: each ' becomes '\'', which closes the quotes, adds an escaped
  // quote and opens them again, so we ird'dir gives we ird'\''dir. The step of 4 passes the
  // inserted text, whose own quotes would otherwise be found again without end.
  std::string quoted = odd + "/qord.sock";
  for (std::size_t at = 0; (at = quoted.find('\'', at)) != std::string::npos; at += 4)
    quoted.replace(at, 1, "'\\''");
  // The options from QOR_SSH come first, then the port and user from the address as -p and -l,
  // then the host. The remote command is one argument, since ssh hands it to a shell.
  const std::vector<std::string> expected{"-o",
                                          "Opt=a b",
                                          "-p",
                                          "2222",
                                          "-l",
                                          "admin",
                                          "example.invalid",
                                          "qord --stdio '" + quoted + "'"};
  EXPECT_EQ(lines_of(qortest::read_text(dir.file("args"))), expected);
}

// A command that cannot start fails the connection: at once where the
// spawn reports it, else at the first call (under valgrind the child only
// exits).
TEST(Ssh, AnSshThatCannotRunFailsTheConnection) {
  ScopedEnv ssh("QOR_SSH", "/nonexistent/ssh");
  {
    Conn conn("ssh://host", 5000);
    if (conn.status == ZCE_OK) {
      zc_instance_t *master = nullptr;
      EXPECT_EQ(qor_Master__zav_lookup(*conn, B_FALSE, &master, 0), ZCE_CLIENT_CONNERR);
    } else {
      EXPECT_EQ(conn.status, ZCE_CLIENT_CONNERR);
    }
  }
  // Takes over from the value set above. Its quote is never closed, so it cannot be split into
  // words, and here the failure must come from zc_connect itself.
  ScopedEnv unbalanced("QOR_SSH", "ssh -o 'unterminated");
  zc_conn_t *conn = nullptr;
  EXPECT_EQ(zc_connect("ssh://host", &conn), ZCE_CLIENT_CONNERR);
}

// An ssh that exits at once (a refused login): calls fail, nothing hangs.
TEST(Ssh, ALoginThatFailsEndsTheConnection) {
  ScopedEnv ssh("QOR_SSH", "/bin/false");
  Conn conn("ssh://host", 5000);
  // Connecting succeeds because the program does start; that it has gone shows only when the first
  // call finds the stream ended.
  ASSERT_EQ(conn.status, ZCE_OK);
  zc_instance_t *master = nullptr;
  EXPECT_EQ(qor_Master__zav_lookup(*conn, B_FALSE, &master, 0), ZCE_CLIENT_CONNERR);
}

// ---- a real sshd ----------------------------------------------------------------

int free_port() {
  // The port in the zeroed address is 0, which asks the kernel to pick a free one; getsockname
  // then reads it back. The socket is closed before returning, so that sshd can bind the same
  // port.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

// A connection that is accepted proves that something listens there; it is closed at once, without
// a word sent.
bool port_answers(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// Runs a private sshd for each test, with its keys, configuration and pid file in the test's own
// directory. SetUp skips the test where the programs are missing or sshd does not come up, and
// TearDown runs even then.
class RealSsh : public testing::Test {
 protected:
  void SetUp() override {
    const char *sshd = "/usr/sbin/sshd";
    if (::access(sshd, X_OK) != 0 || ::access("/usr/bin/ssh", X_OK) != 0)
      GTEST_SKIP() << "no sshd or ssh here (scripts/ensure-deps installs openssh-server)";
    // One key identifies the server, the other logs the client in; the public half of the second
    // becomes the authorized_keys file below.
    for (const char *key : {"host_key", "user_key"}) {
      auto made = qortest::run(
          {"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", dir.file(key)}, {});
      ASSERT_EQ(made.status, 0) << made.err;
    }
    std::filesystem::copy_file(dir.file("user_key.pub"), dir.file("authorized_keys"));
    ::chmod(dir.file("authorized_keys").c_str(), 0600);
    ::chmod(dir.path().c_str(), 0700);
    ::mkdir("/run/sshd", 0755);  // privilege separation directory
    port = free_port();
    // Keys are the only login left, so nothing can stop to ask for a password. StrictModes no
    // keeps sshd from refusing the key file over the permissions of the directories above it.
    // SetEnv lets the remote shell find qord.
    std::ofstream(dir.file("sshd_config"))
        << "ListenAddress 127.0.0.1\n"
        << "Port " << port << "\n"
        << "HostKey " << dir.file("host_key") << "\n"
        << "AuthorizedKeysFile " << dir.file("authorized_keys") << "\n"
        << "PidFile " << dir.file("sshd.pid") << "\n"
        << "PasswordAuthentication no\nKbdInteractiveAuthentication no\nUsePAM no\n"
        << "StrictModes no\nPermitRootLogin prohibit-password\n"
        << "SetEnv PATH=" << kQordDir << ":/usr/bin:/bin\n";
    // -D keeps sshd in the foreground, so the child's pid is the server itself and a signal
    // reaches it. -e sends its log to standard error, which the skip message below shows.
    sshd_ = qortest::spawn({sshd, "-D", "-e", "-f", dir.file("sshd_config")}, {});
    // Up to 300 tries with 10 ms between them, so about 3 seconds at most.
    for (int k = 0; k < 300 && !port_answers(port); ++k) std::this_thread::sleep_for(10ms);
    if (!port_answers(port)) {
      ::kill(sshd_.pid, SIGTERM);
      auto result = qortest::finish(sshd_, 5);
      // The child has already been collected here; -1 tells TearDown not to signal that pid again.
      sshd_.pid = -1;
      GTEST_SKIP() << "sshd does not start here: " << result.err;
    }
  }
  void TearDown() override {
    if (sshd_.pid > 0) {
      ::kill(sshd_.pid, SIGTERM);
      qortest::finish(sshd_, 5);
    }
  }
  // BatchMode makes ssh fail rather than prompt. The host key is new for every test, so it is
  // neither checked against a known one nor remembered.
  std::string ssh_command() const {
    return "ssh -i '" + dir.file("user_key") +
           "' -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null "
           "-o LogLevel=ERROR";
  }
  // The login is for the user running the test, who owns the keys; an sshd started without root
  // can log in no one else.
  static std::string user() {
    const passwd *me = ::getpwuid(::geteuid());
    return me != nullptr ? me->pw_name : "root";
  }

  qortest::TempDir dir;
  int port = 0;
  qortest::Child sshd_;
};

TEST_F(RealSsh, ClientsReachTheHostsDaemonThroughSsh) {
  DaemonProcess daemon(dir);
  ScopedEnv ssh("QOR_SSH", ssh_command());
  // The socket's absolute path follows the port directly, and its leading slash starts the path
  // part of the address.
  const std::string address =
      "ssh://" + user() + "@127.0.0.1:" + std::to_string(port) + daemon.socket;
  Conn conn(address, 20000);
  ASSERT_EQ(conn.status, ZCE_OK);
  Instance web(*conn, "network/web", "default");
  ASSERT_EQ(web.status, ZCE_OK);
  qor_QORState_t state;
  EXPECT_EQ(qortest::state_of(web.handle, &state), ZCE_OK);
  // The tool over ssh prints what it prints against the local daemon.
  auto local = qortest::run({QORADM_PATH, "--connect", daemon.address(), "list"}, {});
  auto remote =
      qortest::run({QORADM_PATH, "--connect", address, "list"}, {{"QOR_SSH", ssh_command()}}, 30);
  EXPECT_EQ(remote.status, 0) << remote.err;
  EXPECT_EQ(remote.out, local.out);
}

}  // namespace
