// Raw mode on a real pty: what it changes, what it keeps, and the way back.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "console/terminal.h"
#include "tests/unit/console_capture.h"

namespace {

// Standard input on the slave of a fresh pty for the test's lifetime.
class ConsoleTerminal : public ::testing::Test {
protected:
  void SetUp() override {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    saved = dup(0);
    dup2(slave, 0);
    close(slave);
    ASSERT_EQ(tcgetattr(0, &original), 0);
  }
  void TearDown() override {
    dup2(saved, 0);
    close(saved);
    close(master);
  }
  struct termios now() {
    struct termios t;
    tcgetattr(0, &t);
    return t;
  }
  static bool same(const struct termios& a, const struct termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
  }
  int master = -1, saved = -1;
  struct termios original;
};

TEST_F(ConsoleTerminal, RawModeClearsOnlyLineEditingAndEcho) {
  Terminal t;
  StdoutCapture capture;
  t.setRaw();
  struct termios raw = now();
  EXPECT_TRUE(t.isRaw());
  EXPECT_EQ(raw.c_lflag, original.c_lflag & ~tcflag_t(ICANON | ECHO));
  EXPECT_EQ(original.c_lflag & 0xA, tcflag_t(0xA));  // both were set before
  EXPECT_EQ(raw.c_iflag, original.c_iflag);          // CR still arrives as NL
  EXPECT_EQ(raw.c_oflag, original.c_oflag);
  EXPECT_NE(raw.c_lflag & ISIG, 0u);                 // Ctrl-C still raises SIGINT
  EXPECT_EQ(raw.c_cc[VMIN], 1);
  EXPECT_EQ(raw.c_cc[VTIME], 0);
  EXPECT_EQ(capture.text(), "");
}

TEST_F(ConsoleTerminal, SetRawTwiceThenRestoreGivesTheFirstSettings) {
  Terminal t;
  StdoutCapture capture;
  t.setRaw();
  // Someone changes the raw terminal; a second setRaw must not take that as the way back.
  struct termios changed = now();
  changed.c_lflag &= ~tcflag_t(ISIG);
  ASSERT_EQ(tcsetattr(0, TCSANOW, &changed), 0);
  t.setRaw();
  t.restore();
  EXPECT_FALSE(t.isRaw());
  EXPECT_TRUE(same(now(), original));
  EXPECT_EQ(capture.text(), "\x1b[?25h");
}

TEST_F(ConsoleTerminal, RestoreOfANewTerminalOnlyShowsTheCursor) {
  struct termios changed = original;
  changed.c_lflag &= ~tcflag_t(ECHO);
  ASSERT_EQ(tcsetattr(0, TCSANOW, &changed), 0);
  Terminal t;
  StdoutCapture capture;
  t.restore();
  EXPECT_TRUE(same(now(), changed));
  EXPECT_EQ(capture.text(), "\x1b[?25h");
}

TEST_F(ConsoleTerminal, EnteringRawModeDiscardsPendingInput) {
  ASSERT_EQ(write(master, "typed ahead\n", 12), 12);
  struct pollfd p = {0, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  Terminal t;
  t.setRaw();
  int pending = -1;
  ASSERT_EQ(ioctl(0, FIONREAD, &pending), 0);
  EXPECT_EQ(pending, 0);
  StdoutCapture capture;
  t.restore();
}

}  // namespace
