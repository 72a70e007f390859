// Started through the launcher by the client tests: does what argv[1] says
// with descriptor 3 (where older launchers leave their end of the handoff
// socket), then writes "real" on its terminal and exits.
//   write: writes a byte to it; send: sends a pty master of its own, whose
//   terminal holds "impostor", as a handoff message; close: closes it.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const char* mode = argv[1];
  if (std::strcmp(mode, "write") == 0) {
    (void)!write(3, "x", 1);
  } else if (std::strcmp(mode, "send") == 0) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) < 0 || unlockpt(master) < 0) return 2;
    const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    if (slave < 0) return 2;
    (void)!write(slave, "impostor\n", 9);
    char byte = 'x';
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* rights = CMSG_FIRSTHDR(&message);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(rights), &master, sizeof master);
    (void)!sendmsg(3, &message, 0);
  } else if (std::strcmp(mode, "close") == 0) {
    close(3);
  } else {
    return 2;
  }
  (void)!write(1, "real\n", 5);
  return 0;
}
