// kova-probe: started by the launcher in the tests, it reports what a
// program finds itself in as one line on its standard output (the terminal):
//
//   probe-begin pid=.. ppid=.. sid=.. pgid=.. devtty=.. ttysid=.. ctty=M:m
//   fg=.. tty=A,B,C rdev=M:m,M:m,M:m rows=.. cols=.. xpixel=.. ypixel=..
//   cwd=.. fds=N:target,.. env=NAME=value,.. probe-end
//
// on one line, fields split by single spaces. In values, bytes up to the
// space, from 0x7f up, '%' and ',' are written as %XX, so that ',' can
// separate list items. A failed call gives -1 (devtty: the errno, 0 on
// success).
//
// Options:
//   --wait            write "probe-ready" and read standard input until a line
//                     "go" (or end of file) before the report
//   --outlive PID FILE
//                     wait until the parent process is PID (the launcher has
//                     exited and PID, a subreaper, adopted the probe), then
//                     write the report to FILE instead (through FILE.tmp and
//                     a rename)
//   --on-3 ACTION     right at the start, after listing its descriptors, use
//                     descriptor 3 as a program racing the launcher would:
//                     "write" a line to it, "send-master" a pty master of its
//                     own over it as the launcher's handoff message, or
//                     "close" it
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern char** environ;

namespace {

std::string escaped(const std::string& text) {
  std::string out;
  for (const char byte : text) {
    const auto c = static_cast<unsigned char>(byte);
    if (c <= ' ' || c >= 0x7f || c == '%' || c == ',') {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    } else {
      out += byte;
    }
  }
  return out;
}

std::string device(dev_t dev) {
  return std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
}

// Every open descriptor with what it refers to, listed before the probe has
// opened anything of its own but the directory stream it reads.
std::string open_fds() {
  std::string out;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return "-1";
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd == dirfd(dir)) continue;
    char target[4096];
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    const ssize_t n = readlink(link.c_str(), target, sizeof target);
    if (!out.empty()) out += ',';
    out += std::to_string(fd) + ":" +
           escaped(n < 0 ? std::string("?") : std::string(target, static_cast<std::size_t>(n)));
  }
  closedir(dir);
  return out;
}

// The controlling terminal as the kernel records it (tty_nr in
// /proc/self/stat), as major:minor; 0:0 when there is none.
std::string controlling_tty() {
  FILE* stat = std::fopen("/proc/self/stat", "r");
  if (stat == nullptr) return "-1";
  char buf[1024];
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, stat);
  std::fclose(stat);
  buf[n] = '\0';
  // The fields after the command name, which is in parentheses and may hold
  // spaces: state, ppid, pgrp, session, tty_nr.
  const char* rest = std::strrchr(buf, ')');
  char state = 0;
  int ppid = 0, pgrp = 0, session = 0;
  unsigned tty_nr = 0;
  if (rest == nullptr ||
      std::sscanf(rest + 1, " %c %d %d %d %u", &state, &ppid, &pgrp, &session, &tty_nr) != 5)
    return "-1";
  const unsigned maj = (tty_nr >> 8) & 0xfff;
  const unsigned min = (tty_nr & 0xff) | ((tty_nr >> 12) & 0xfff00);
  return std::to_string(maj) + ":" + std::to_string(min);
}

std::string report(const std::string& fds) {
  std::string line = "probe-begin";
  auto field = [&line](const char* key, const std::string& value) {
    line += std::string(" ") + key + "=" + value;
  };
  field("pid", std::to_string(getpid()));
  field("ppid", std::to_string(getppid()));
  field("sid", std::to_string(getsid(0)));
  field("pgid", std::to_string(getpgrp()));
  const int tty = open("/dev/tty", O_RDWR | O_CLOEXEC);
  field("devtty", std::to_string(tty < 0 ? errno : 0));
  field("ttysid", std::to_string(tty < 0 ? -1 : tcgetsid(tty)));
  if (tty >= 0) close(tty);
  field("ctty", controlling_tty());
  field("fg", std::to_string(tcgetpgrp(0)));
  std::string names, rdevs;
  for (int fd = 0; fd <= 2; ++fd) {
    const char* name = ttyname(fd);
    struct stat st {};
    names += (fd ? "," : "") + escaped(name != nullptr ? name : "-1");
    rdevs += (fd ? "," : "") + (fstat(fd, &st) == 0 ? device(st.st_rdev) : std::string("-1"));
  }
  field("tty", names);
  field("rdev", rdevs);
  winsize size{};
  const bool sized = ioctl(0, TIOCGWINSZ, &size) == 0;
  field("rows", sized ? std::to_string(size.ws_row) : "-1");
  field("cols", sized ? std::to_string(size.ws_col) : "-1");
  field("xpixel", sized ? std::to_string(size.ws_xpixel) : "-1");
  field("ypixel", sized ? std::to_string(size.ws_ypixel) : "-1");
  char cwd[4096];
  field("cwd", getcwd(cwd, sizeof cwd) != nullptr ? escaped(cwd) : "-1");
  field("fds", fds);
  std::string env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e)
    env += (env.empty() ? "" : ",") + escaped(*e);
  field("env", env);
  return line + " probe-end\n";
}

void write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// Reads standard input until a line "go" or end of file. The terminal is in
// canonical mode, so each read returns at most one line.
void wait_for_go() {
  write_all(1, "probe-ready\n");
  std::string line;
  char c;
  for (;;) {
    const ssize_t n = read(0, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    if (c == '\n') {
      if (line == "go" || line == "go\r") return;
      line.clear();
    } else {
      line += c;
    }
  }
}

// Sends a pty master of the probe's own over descriptor 3, shaped as the
// launcher's handoff message.
void send_fake_master() {
  const int fake = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fake < 0) return;
  char byte = 'x';
  iovec data{&byte, 1};
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* rights = CMSG_FIRSTHDR(&message);
  rights->cmsg_len = CMSG_LEN(sizeof(int));
  rights->cmsg_level = SOL_SOCKET;
  rights->cmsg_type = SCM_RIGHTS;
  std::memcpy(CMSG_DATA(rights), &fake, sizeof fake);
  // Failing is the expected outcome: the program should have no socket.
  const ssize_t ignored = sendmsg(3, &message, MSG_NOSIGNAL);
  (void)ignored;
  close(fake);
}

bool use_descriptor_3(const char* action) {
  if (std::strcmp(action, "write") == 0) {
    const ssize_t ignored = write(3, "log\n", 4);
    (void)ignored;
  } else if (std::strcmp(action, "send-master") == 0) {
    send_fake_master();
  } else if (std::strcmp(action, "close") == 0) {
    close(3);
  } else {
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string fds = open_fds();
  const char* outlive = nullptr;
  pid_t adopter = 0;
  bool wait = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--wait") == 0) {
      wait = true;
    } else if (std::strcmp(argv[i], "--on-3") == 0 && i + 1 < argc) {
      if (!use_descriptor_3(argv[++i])) {
        std::fprintf(stderr, "kova-probe: unknown action %s\n", argv[i]);
        return 64;
      }
    } else if (std::strcmp(argv[i], "--outlive") == 0 && i + 2 < argc) {
      adopter = static_cast<pid_t>(std::atol(argv[++i]));
      outlive = argv[++i];
    } else {
      std::fprintf(stderr, "kova-probe: unknown argument %s\n", argv[i]);
      return 64;
    }
  }
  if (outlive != nullptr) {
    // The parent the probe started with may be gone already, so the wait is
    // for the one that must adopt it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (getppid() != adopter && std::chrono::steady_clock::now() < deadline) usleep(2000);
    const std::string tmp = std::string(outlive) + ".tmp";
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return 65;
    write_all(fd, report(fds));
    close(fd);
    return std::rename(tmp.c_str(), outlive) == 0 ? 0 : 66;
  }
  if (wait) wait_for_go();
  write_all(1, report(fds));
  return 0;
}
