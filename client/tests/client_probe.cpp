// Started through the launcher by the client tests: writes what it was given
// as one line on its terminal, every string hex-encoded so that no terminal
// processing can change it:
//   ARGV <hex> <hex>...|CWD <hex>|ENV <hex>...|FDS <n>:<target>...|SIG <blk> <ign>
//   |WINSIZE <cols> <rows> <xpixel> <ypixel>|TERMIOS <iflag> <oflag> <lflag> <cc hex>
//   |SESSION <leads its session> <leads its group> <its group in the foreground>
//   |UMASK <umask>
// The terminal's modes are read before anything is written.
#include <dirent.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// Gathers the arguments, working directory, environment, open descriptors and signal masks into
// one string and writes it with a single fputs at the end. Strings that came from the caller go
// through hex(); descriptor targets and signal masks are copied as /proc/self shows them. The
// closing "|END" lets a reader tell a whole line from a cut one.
extern char** environ;

namespace {

// An empty string becomes "-", so that it still counts as a word when the line is split at spaces:
// "a" gives "61", "" gives "-".
std::string hex(const char* text) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (const char* p = text; *p != '\0'; ++p) {
    const auto byte = static_cast<unsigned char>(*p);
    out += digits[byte >> 4];
    out += digits[byte & 15];
  }
  return out.empty() ? "-" : out;
}

std::string status_field(const char* name) {
  FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return "?";
  char line[256];
  std::string value = "?";
  const std::size_t len = std::strlen(name);
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::strncmp(line, name, len) == 0 && line[len] == ':') {
      value = line + len + 1;
      value.erase(0, value.find_first_not_of(" \t"));
      value.erase(value.find_last_not_of("\n") + 1);
    }
  }
  std::fclose(status);
  return value;
}

std::string hex_bytes(const unsigned char* bytes, std::size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  termios modes{};
  const bool have_modes = tcgetattr(0, &modes) == 0;
  winsize size{};
  const bool have_size = ioctl(0, TIOCGWINSZ, &size) == 0;
  std::string line = "ARGV";
  for (int i = 0; i < argc; ++i) line += " " + hex(argv[i]);
  char cwd[PATH_MAX];
  line += "|CWD " + hex(getcwd(cwd, sizeof cwd) != nullptr ? cwd : "");
  line += "|ENV";
  for (char** e = environ; *e != nullptr; ++e) line += " " + hex(*e);
  line += "|FDS";
  DIR* dir = opendir("/proc/self/fd");
  if (dir != nullptr) {
    while (const dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == dirfd(dir)) continue;
      char target[256] = {};
      const std::string path = std::string("/proc/self/fd/") + entry->d_name;
      if (readlink(path.c_str(), target, sizeof target - 1) < 0) std::strcpy(target, "?");
      line += std::string(" ") + entry->d_name + ":" + target;
    }
    closedir(dir);
  }
  line += "|SIG " + status_field("SigBlk") + " " + status_field("SigIgn");
  line += "|WINSIZE";
  if (have_size) {
    for (const unsigned value : {size.ws_col, size.ws_row, size.ws_xpixel, size.ws_ypixel})
      line += " " + std::to_string(value);
  }
  line += "|TERMIOS";
  if (have_modes) {
    for (const tcflag_t flags : {modes.c_iflag, modes.c_oflag, modes.c_lflag})
      line += " " + std::to_string(flags);
    line += " " + hex_bytes(modes.c_cc, sizeof modes.c_cc);
  }
  const pid_t self = getpid();
  line += "|SESSION " + std::to_string(getsid(0) == self) + " " + std::to_string(getpgrp() == self) +
          " " + std::to_string(tcgetpgrp(0) == self);
  line += "|UMASK " + status_field("Umask") + "|END\n";
  std::fputs(line.c_str(), stdout);
  return 0;
}
