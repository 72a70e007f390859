/* kova driven from C in the wait mode, for client_start_bench. */
#ifndef KOVA_BENCH_CLIENT_START_C_H
#define KOVA_BENCH_CLIENT_START_C_H

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* What a launch gave: the launcher, the program's pid, the master and the
 * program's pidfd (-1 when the message held only the master). */
struct c_started {
  pid_t launcher;
  int pid;
  int fds[2];
};

/* Spawns `kova`, sends `request`, reads the success line and receives the
 * handoff; 0, or -1 on any failure. */
int c_start(const char* kova, const char* request, struct c_started* out);

#ifdef __cplusplus
}
#endif

#endif
